/*
 * Makes short-lived certificates by running the openssl program in a folder, reads them back, and
 * answers HTTP requests from a table of prepared responses. The certificates must be made before a
 * server is constructed, since the constructor copies the identity it will present. A connection
 * goes from incomingConnection() to readRequest(), which gathers bytes until the header is
 * complete, then to answer(), and for generated bodies on to sendMore(). What belongs to one
 * connection is kept as dynamic properties on its socket, while routes and counters are shared by
 * all connections of the server.
 */
#include "HttpsTestServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslSocket>

#include <cstdio>

namespace {

// Blocks until the program ends, 60 seconds at the longest. It runs inside the folder, so callers
// pass bare file names such as ca.pem.
bool openssl(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the program could not be started, and the exit code
    // means something only after a normal exit, hence the order of the tests.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "openssl %s failed:\n%s\n", arguments.join(QLatin1Char(' ')).toUtf8().constData(),
                     process.readAll().constData());
        return false;
    }
    return true;
}

// An unreadable file gives an empty array, from which a null certificate or key is built; the
// isNull() tests of the callers turn that into a failure.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Inserted after "req -new" and "req -x509" alike. -nodes leaves the key file unencrypted, so
// QSslKey can read it without a passphrase.
const QStringList kEcKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

// A key and a certificate for the names, signed by the authority in the folder.
bool makeSigned(const QString &folder, const QString &name, const QString &commonName, const QString &altNames)
{
    // The names go into a file of their own because "x509 -req" takes the extensions to sign from
    // -extfile.
    QFile extensions(folder + QLatin1Char('/') + name + QStringLiteral(".ext"));
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write(QStringLiteral("subjectAltName=%1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n")
                         .arg(altNames)
                         .toUtf8());
    // Closing flushes the text to disk; openssl, a separate process, could otherwise read an empty
    // or partial file.
    extensions.close();
    // The request has to exist before it can be signed, and && skips the signing when the first
    // step fails. ca.pem and ca.key must already be in the folder.
    return openssl(folder, QStringList{QStringLiteral("req"), QStringLiteral("-new")} + kEcKey +
                               QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                           QStringLiteral("-out"), name + QStringLiteral(".csr"),
                                           QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName}) &&
           openssl(folder, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                            name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                            QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-out"),
                            name + QStringLiteral(".pem"), QStringLiteral("-extfile"), name + QStringLiteral(".ext")});
}

// The algorithm is passed because QSslKey has to be told it; it must stay in step with the key
// type in kEcKey.
bool load(const QString &folder, const QString &name, TestCertificates::Identity *identity)
{
    identity->certificate = QSslCertificate(readAll(folder + QLatin1Char('/') + name + QStringLiteral(".pem")));
    identity->key = QSslKey(readAll(folder + QLatin1Char('/') + name + QStringLiteral(".key")), QSsl::Ec);
    return !identity->certificate.isNull() && !identity->key.isNull();
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

// The authority comes first, since makeSigned() signs with its files. The && chain stops at the
// first failing step, and the members are filled only after all four certificates exist.
bool TestCertificates::make(const QString &folder)
{
    QDir().mkpath(folder);
    const bool made =
        openssl(folder, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kEcKey +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                        QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=Trellan Test Authority"),
                                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                        QStringLiteral("-addext"),
                                        QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}) &&
        makeSigned(folder, QStringLiteral("trusted"), QStringLiteral("127.0.0.1"),
                   QStringLiteral("IP:127.0.0.1,DNS:localhost")) &&
        makeSigned(folder, QStringLiteral("wronghost"), QStringLiteral("elsewhere.example"),
                   QStringLiteral("DNS:elsewhere.example")) &&
        openssl(folder, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kEcKey +
                            QStringList{QStringLiteral("-keyout"), QStringLiteral("selfsigned.key"),
                                        QStringLiteral("-out"), QStringLiteral("selfsigned.pem"),
                                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                        QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    if (!made)
        return false;
    // Only the authority's certificate is loaded; its key stays in the folder, where openssl used
    // it for signing.
    authority = QSslCertificate(readAll(folder + QStringLiteral("/ca.pem")));
    return !authority.isNull() && load(folder, QStringLiteral("trusted"), &trusted) &&
           load(folder, QStringLiteral("wronghost"), &wrongHost) &&
           load(folder, QStringLiteral("selfsigned"), &selfSigned);
}

// The identity is copied, so the certificates object need not outlive the server. PlainHttp is
// given one too, but incomingConnection() does not use it for that kind.
HttpsTestServer::HttpsTestServer(const TestCertificates &certificates, Kind kind) : m_kind(kind)
{
    switch (kind) {
    case Trusted:
    case PlainHttp:
        m_identity = certificates.trusted;
        break;
    case WrongHost:
        m_identity = certificates.wrongHost;
        break;
    case SelfSigned:
        m_identity = certificates.selfSigned;
        break;
    }
}

// Port 0 lets the system pick a free port, so url() gives a usable address only after this has
// succeeded.
bool HttpsTestServer::start() { return listen(QHostAddress::LocalHost, 0); }

QUrl HttpsTestServer::url(const QString &path, const QString &host) const
{
    QUrl url;
    url.setScheme(m_kind == PlainHttp ? QStringLiteral("http") : QStringLiteral("https"));
    url.setHost(host);
    url.setPort(serverPort());
    url.setPath(path, QUrl::TolerantMode);
    return url;
}

// Replaces an earlier response for the same path. The key is compared with the percent-encoded
// path without its query: a request for "/a%20b?x=1" looks up "/a%20b".
void HttpsTestServer::route(const QString &path, const TestResponse &response) { m_routes.insert(path, response); }

void HttpsTestServer::routeRedirect(const QString &path, const QUrl &target, int status)
{
    TestResponse response;
    response.status = status;
    response.headers << qMakePair(QByteArray("Location"), target.toEncoded());
    route(path, response);
}

// Taking over the descriptor here means QTcpServer queues no pending connection of its own. The
// socket is a child of the server and is deleted earlier when it disconnects.
void HttpsTestServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // A client that refuses the certificate ends the handshake: nothing to answer.
    connect(socket, &QAbstractSocket::errorOccurred, socket,
            [socket](QAbstractSocket::SocketError) { socket->abort(); });
    // Without encryption started, a QSslSocket behaves as a plain TCP socket, so both kinds share
    // the reading and writing code. Certificate and key must be set before the handshake begins.
    if (m_kind != PlainHttp) {
        socket->setLocalCertificate(m_identity.certificate);
        socket->setPrivateKey(m_identity.key);
        socket->setProtocol(QSsl::TlsV1_2OrLater);
        socket->startServerEncryption();
    }
}

void HttpsTestServer::readRequest(QSslSocket *socket)
{
    // A header may arrive in several pieces, so the bytes so far are kept on the socket and
    // searched again as a whole.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    // Once answered, further bytes on the connection are collected but cause no second response.
    if (socket->property("answered").toBool() || !request.contains("\r\n\r\n"))
        return;
    socket->setProperty("answered", true);
    // "GET /a HTTP/1.1" splits into three parts, of which the second is the target. A line with
    // fewer than two parts leads to an empty path.
    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    const QString target = line.size() >= 2 ? QString::fromLatin1(line.at(1)) : QString();
    answer(socket, QUrl(target).path(QUrl::FullyEncoded));
}

void HttpsTestServer::answer(QSslSocket *socket, const QString &path)
{
    // Counted before the lookup, so requests() includes paths without a route and requests that
    // get no answer.
    m_requests[path] += 1;
    TestResponse response = m_routes.value(path, TestResponse{404, QByteArray("not here\n"), {}});
    if (response.neverAnswer)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    // A generatedSize of 0 or more takes precedence over body, so 0 announces an empty answer even
    // when body is filled.
    const qint64 length = response.generatedSize >= 0 ? response.generatedSize : response.body.size();
    if (response.sendLength)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // With sendLength off, closing the connection is what marks the end of the body.
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (response.generatedSize < 0) {
        socket->write(response.body);
        m_bytesSent += response.body.size();
        // disconnectFromHost() first lets the queued bytes go out, so the body is not cut short.
        if (!response.holdOpen)
            socket->disconnectFromHost();
        return;
    }
    // Made while sending, so that a large answer never sits in memory.
    socket->setProperty("left", response.generatedSize);
    // Both signals are needed to refill the queue: under TLS the bytes reaching the network are
    // reported by encryptedBytesWritten, on a plain connection by bytesWritten.
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { sendMore(socket); });
    connect(socket, &QSslSocket::bytesWritten, this, [this, socket] { sendMore(socket); });
    sendMore(socket);
}

// Tops up the queue while fewer than 4 * 65536 = 262144 bytes wait, counting plain and encrypted
// ones. A size of 100000 goes out as 65536 and then 34464 bytes, after which left is 0. If the
// client disconnects, the loop stops with left above 0.
void HttpsTestServer::sendMore(QSslSocket *socket)
{
    static const QByteArray chunk(64 * 1024, 'x');
    qint64 left = socket->property("left").toLongLong();
    while (left > 0 && socket->state() == QAbstractSocket::ConnectedState &&
           socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * chunk.size()) {
        const qint64 size = qMin<qint64>(left, chunk.size());
        socket->write(chunk.constData(), size);
        left -= size;
        // Counts body bytes handed to the socket, which may be more than the client received.
        m_bytesSent += size;
    }
    socket->setProperty("left", left);
    // Signals for the last chunks still arrive after left has reached 0; the property makes the
    // closing happen once.
    if (left == 0 && !socket->property("closing").toBool()) {
        socket->setProperty("closing", true);
        socket->disconnectFromHost();
    }
}
