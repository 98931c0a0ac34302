// The application object: starts the program as one instance per user,
// handles its command line and the arguments handed over by later starts,
// owns the document controller and the application windows, and ends the
// program in order.
#ifndef TRELLAN_TRELLANAPPLICATION_H
#define TRELLAN_TRELLANAPPLICATION_H

#include "Application/DocumentDelegate.h"

#include "stringfactory.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <cstdarg>
#include <memory>

class AboutPanel;
class DocumentController;
class FirstRunWindow;
class PreferencesDialog;
class QLocalServer;
class QLocalSocket;
class QLockFile;
class QSystemTrayIcon;
class WelcomeWindow;

class TrellanApplication : public QApplication {
    Q_OBJECT
public:
    TrellanApplication(int &argc, char **argv);
    ~TrellanApplication() override;

    static TrellanApplication *instance();

    bool isSecondaryInstance() const { return m_secondaryInstance; }
    // Whether main runs the event loop; when not, it returns exitCode().
    bool runsEventLoop() const { return m_runsEventLoop; }
    int exitCode() const { return m_exitCode; }
    bool showsWindows() const { return m_showsWindows; }
    DocumentController *documentController() const { return m_documentController.get(); }

    // A copy is portable when a file of this name lies beside the program
    // and the user can write the program's folder: the settings and the
    // recent files then live there.  Otherwise they live under the XDG
    // folders, so that a program in a folder the user cannot write works.
    static const char kPortableMark[];
    static bool isPortable();
    // The program's folder of a portable copy, else empty.
    static QString portableFolder();
    static QString portableFolder(const QString &programFolder);

    // The single-instance lock and socket, in the private runtime folder.
    QString lockFilePath() const { return m_lockFilePath; }
    QString serverName() const { return m_serverPath; }
    QLocalServer *localServer() const { return m_localServer; }

    // A secondary instance hands one argument to the primary.
    bool sendToPrimaryInstance(const QString &message);
    bool sendToPrimaryInstance(const QByteArray &message);
    bool classifyMessage(const QString &argument);
    // Opens the queued files one by one; a hand-over that arrives meanwhile
    // joins the queue of the pass already running.
    bool openQueuedFiles();
    QStringList pendingFiles() const { return m_pendingFiles; }

    void showWelcomeWindow();
    void showFirstRunWindow();
    WelcomeWindow *welcomeWindow() const;
    FirstRunWindow *firstRunWindow() const;
    AboutPanel *aboutPanel() const;
    PreferencesDialog *preferencesDialog() const;
    QWidget *scriptEditor();
    void showTrayMessage(const QString &title, const QString &text);
    void waitThreeSeconds();
    // The update checker's request, on its own thread: queues exitApplication.
    static void updaterShutdownRequest();

signals:
    void messageAvailable(QString message);
    void scriptAdded(QString scriptFileName);

public slots:
    void slotAllDocumentsClosed();
    void slotShowScriptEditor();
    void exitApplication();
    void handleGrammarUrl(QUrl url);
    void handleScriptUrl(QUrl url);
    void receiveMessage();
    bool open(QString filePath);
    bool open();
    void save();
    void saveAs();
    void showPreferences();
    void firstRunScreenButtonClicked(int button_name);
    void slotApplicationDelegate(QSharedPointer<DocumentDelegate> delegate);
    void slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate> dlgt);
    void slotDownloadedGrammar(QString &grammarFileName);
    void slotDownloadedScript(QString scriptFileName);
    void slotScriptDownloadFailed(QUrl url, QString reason);
    void slotGrammarDownloaded(QString &localGrammarFile);
    void slotGrammarDownloadFailed(QString &remoteGrammarPath);
    void processMessage(QString message);

protected:
    bool event(QEvent *event) override;

private:
    void construct();
    void registerWithDesktop();
    bool takeSingleInstanceLock();
    // The trace's lines on standard error, before it has its file.
    static RC traceToStandardError(void *context, const char *format, va_list args);
    // The trace to its file in the runtime folder, an old file deleted.
    RC startTraceFile();
    void startLocalServer();
    void sendArgumentsToPrimary(const QList<QByteArray> &arguments);
    void handleCommandLine(const QList<QByteArray> &arguments);
    // The script editor, the document controller's connections and the
    // grammar library, made once, before the first window opens.
    void setUpWindowSide();
    // Says that a file whose name is not UTF-8 is not opened.
    void refuseUnreadableName(const QByteArray &path);
    void failStartup(const QString &step, RC rc);
    void finishMessage(QLocalSocket *socket);
    void downloadEnded(bool succeeded);
    void shutDown();

    QList<QByteArray> m_arguments; // after the program name, as passed
    bool m_secondaryInstance = false;
    bool m_runsEventLoop = true;
    int m_exitCode = 0;
    bool m_constructed = false;
    QString m_instanceKey;
    QString m_serverName;
    QString m_serverPath;
    QString m_lockFileName;
    QString m_lockFilePath;
    std::unique_ptr<QLockFile> m_lockFile;
    QLocalServer *m_localServer = nullptr;
    bool m_showsWindows = false;
    bool m_windowSideSetUp = false;
    bool m_exiting = false;
    bool m_openingQueue = false;
    int m_pendingDownloads = 0;
    bool m_downloadFailed = false;
    bool m_argumentFailed = false;
    // A process that shows no window ends with 1 when a named file or a
    // download failed, so that a calling script can tell.
    int failureExitCode() const { return m_argumentFailed || m_downloadFailed ? 1 : 0; }
    QPointer<FirstRunWindow> m_firstRunWindow;
    QPointer<WelcomeWindow> m_welcomeWindow;
    QPointer<AboutPanel> m_aboutPanel;
    QPointer<PreferencesDialog> m_preferencesDialog;
    QIcon m_windowIcon;
    QSystemTrayIcon *m_trayIcon = nullptr;
    std::unique_ptr<DocumentController> m_documentController;
    QPointer<QWidget> m_scriptEditor;
    CodepageList *m_icuSetup = nullptr;
    bool m_traceStarted = false;
    QStringList m_pendingFiles;
};

#endif
