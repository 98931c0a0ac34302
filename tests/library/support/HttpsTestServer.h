// A small HTTPS (or plain HTTP) server on 127.0.0.1 inside the test process,
// with certificates made for the run by the openssl program: an authority
// the tests trust, a server certificate it signed for 127.0.0.1 and
// localhost, one it signed for another host name, and a self-signed one.
// It answers each GET by its path, one request per connection.
#ifndef TRELLAN_HTTPSTESTSERVER_H
#define TRELLAN_HTTPSTESTSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class QSslSocket;

class TestCertificates
{
public:
    // Makes every certificate in the folder; false (with the openssl output
    // on standard error) when openssl failed.
    bool make(const QString &folder);

    QSslCertificate authority;
    struct Identity {
        QSslCertificate certificate;
        QSslKey key;
    };
    Identity trusted;   // signed by the authority for 127.0.0.1 and localhost
    Identity wrongHost; // signed by the authority for another host name
    Identity selfSigned;
};

struct TestResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 generatedSize = -1;   // when not negative: that many bytes made while sending
    bool sendLength = true;      // a Content-Length header
    bool neverAnswer = false;    // read the request and stay silent
    bool holdOpen = false;       // send the body and stay connected: a transfer still under way
};

class HttpsTestServer : public QTcpServer
{
    Q_OBJECT
public:
    enum Kind { Trusted, WrongHost, SelfSigned, PlainHttp };

    HttpsTestServer(const TestCertificates &certificates, Kind kind = Trusted);
    bool start();
    // https (or http) on 127.0.0.1 at this server's port; host may name another name for it.
    QUrl url(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const;

    void route(const QString &path, const TestResponse &response);
    void routeFile(const QString &path, const QByteArray &body) { route(path, TestResponse{200, body, {}}); }
    void routeRedirect(const QString &path, const QUrl &target, int status = 302);
    int requests(const QString &path) const { return m_requests.value(path); }
    qint64 bytesSent() const { return m_bytesSent; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readRequest(QSslSocket *socket);
    void answer(QSslSocket *socket, const QString &path);
    void sendMore(QSslSocket *socket);

    TestCertificates::Identity m_identity;
    Kind m_kind;
    QHash<QString, TestResponse> m_routes;
    QHash<QString, int> m_requests;
    qint64 m_bytesSent = 0;
};

#endif
