// "Check for Updates...": this build has no update service.  The command
// says so, and neither it nor an automatic check that is due at start reaches
// the address an update feed would be read from; the user's choices for the
// automatic check stay as they were.
#include "AppFixture.h"

#include "Platform/UpdateChecker.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QMenu>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket on the loopback that counts the connections made to it,
// whether or not an event loop runs (the kernel queues them).
class Listener
{
public:
    Listener()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_socket, 16) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    int port() const { return m_port; }
    int connections()
    {
        int client;
        while ((client = ::accept(m_socket, nullptr, nullptr)) >= 0) {
            ::close(client);
            ++m_connections;
        }
        return m_connections;
    }

private:
    int m_socket = -1;
    int m_port = 0;
    int m_connections = 0;
};

} // namespace

class UpdateCheckerTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestEnvironment::clearUserState(); }
    void checkForUpdatesDownloadsNothing();
};

void UpdateCheckerTest::checkForUpdatesDownloadsNothing()
{
    // A feed address that would accept a request, and an hourly automatic
    // check that is due.
    Listener feed;
    QVERIFY(feed.port() > 0);
    qputenv("APPCAST_URL", QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(feed.port()).toUtf8());
    UpdateChecker &checker = UpdateChecker::instance();
    checker.setAutomaticCheckForUpdates(true);
    checker.setUpdateCheckInterval(3600);
    {
        App app;
        app.useFakeDocuments();
        QVERIFY(app.application->runsEventLoop());
        TrellanDocument *document = app.controller()->newEmptyDocument();
        QVERIFY(document);
        QAction *command = nullptr;
        for (QAction *action : document->menuForm()->menuHelp->actions())
            if (action->text() == QLatin1String("Check for Updates..."))
                command = action;
        QVERIFY(command);
        command->trigger();
        QCOMPARE(ModalAnswerer::texts(),
                 QStringList{QStringLiteral("Check for Updates: This build of Trellan has no update service: updates "
                                            "come with the system's packages.")});
        QTest::qWait(1500);
        QCOMPARE(feed.connections(), 0);
    }
    qunsetenv("APPCAST_URL");
    QCOMPARE(feed.connections(), 0);
    QVERIFY(checker.automaticCheckForUpdates());
    QCOMPARE(checker.updateCheckInterval(), qint64(3600));
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(UpdateCheckerTest)
#include "test_updatechecker.moc"
