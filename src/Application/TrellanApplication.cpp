#include "Application/TrellanApplication.h"

#include "Application/AboutPanel.h"
#include "Application/ApplicationResources.h"
#include "Application/ApplicationSeams.h"
#include "Application/CommandLine.h"
#include "Application/DocumentController.h"
#include "Application/InstanceMessage.h"
#include "Application/Lifecycle.h"
#include "Application/StartWindows.h"
#include "Application/StartupTimer.h"
#include "Comparison/DiffDocument.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "Helpers/DetachedRuns.h"
#include "Helpers/MessageBoxWidth.h"
#include "Helpers/MetaTypes.h"
#include "Helpers/QOstrixString.h"
#include "Helpers/ScreenFit.h"
#include "Helpers/WindowHelpers.h"
#include "Platform/DesktopIntegration.h"
#include "Platform/RuntimeFolder.h"
#include "Platform/UpdateChecker.h"
#include "Preferences/PreferencesDialog.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocument.h"
#include "ScriptEditor/ScriptEditor.h"

#include "fileutil.h"
#include "qorenv.h"
#include "trace.h"

#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a later start keeps trying to reach the first one, which may
// still be starting its server.
const int kHandOverMs = 3000;

// Only the same user may talk to the server; the socket's folder and mode
// already keep others out, this checks the peer itself.
bool peerIsSameUser(QLocalSocket *socket)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

void releaseString(HSTRING string, const char *what)
{
    if (string && StringDestroy(string))
        REPORT_DESTROY(what, "StringDestroy");
}

// Qt gets the program name only: it would take arguments that look like its
// options ("-reverse", "-style x") for itself, and every argument is ours.
int QtArgumentCount = 0;
QList<QByteArray> PassedArguments;

int &programNameOnly(int argc, char **argv)
{
    PassedArguments = CommandLine::arguments(argc, argv);
    QtArgumentCount = argc > 0 ? 1 : 0;
    return QtArgumentCount;
}

} // namespace

TrellanApplication::TrellanApplication(int &argc, char **argv) : QApplication(programNameOnly(argc, argv), argv)
{
    m_arguments = PassedArguments;
    PassedArguments.clear();
    construct();
    m_constructed = true;
}

TrellanApplication *TrellanApplication::instance() { return qobject_cast<TrellanApplication *>(qApp); }

const char TrellanApplication::kPortableMark[] = "Trellan.portable";

bool TrellanApplication::isPortable() { return !portableFolder().isEmpty(); }

QString TrellanApplication::portableFolder()
{
    HSTRING programFolder = nullptr;
    if (EnvQueryApplicationDir(&programFolder) || !programFolder)
        return QString();
    const QString folder = QOstrixString(programFolder).text();
    releaseString(programFolder, "program folder");
    return portableFolder(folder);
}

QString TrellanApplication::portableFolder(const QString &programFolder)
{
    const QFileInfo folder(programFolder);
    if (programFolder.isEmpty() || !QFileInfo::exists(QDir(programFolder).filePath(QLatin1String(kPortableMark))))
        return QString();
    if (!folder.isWritable()) {
        TRACE_ERROR("The portable copy's folder '%s' cannot be written: settings go to the user's folders",
                    programFolder.toUtf8().constData());
        return QString();
    }
    return folder.absoluteFilePath();
}

void TrellanApplication::failStartup(const QString &step, RC rc)
{
    if (rc)
        REPORT_RC(rc);
    const char *text = nullptr;
    RCQueryText(rc, &text);
    std::fprintf(stderr, "Trellan cannot start: %s failed (%s).\n", step.toUtf8().constData(),
                 rc ? text : "see the trace");
    m_runsEventLoop = false;
    m_exitCode = 1;
}

void TrellanApplication::construct()
{
    installEventFilter(new MessageBoxWidth(this));
    installEventFilter(new ScreenFit(this));
    registerTrellanMetaTypes();
    StartupTimer::installIfAsked(this);
    initApplicationResources();
    m_windowIcon = QIcon(QStringLiteral(":/Images/Trellan_512x512.png"));
    m_documentController = std::make_unique<DocumentController>();
    m_documentController->registerFactory(DocumentKind::Binary, std::make_unique<ReferenceDocumentFactory>());
    m_documentController->registerFactory(DocumentKind::Comparison, std::make_unique<DiffDocumentFactory>());
    m_documentController->registerFactory(DocumentKind::Grammar, std::make_unique<GrammarDocumentFactory>());

    // The trace first: every later step may report to it.  Its file starts
    // anew (the old one deleted) only once the lock has shown that no other
    // instance runs: the trace file of a running instance is its record of
    // what failed.  Until then, and in a later start, it goes to standard error.
    const TRACE_PARAMS earlyTrace{nullptr, 0, &TrellanApplication::traceToStandardError, nullptr};
    RC rc = Lifecycle::attempt(QStringLiteral("trace")) ? TraceInit(nullptr, &earlyTrace) : RC_UNKNOWN_ERROR;
    if (rc) {
        failStartup(QStringLiteral("starting the trace"), rc);
        return;
    }
    m_traceStarted = true;

    m_instanceKey = organizationName() + QLatin1Char('_') + applicationName();
    m_lockFileName = m_instanceKey + QStringLiteral("_lock_file");
    m_serverName = m_instanceKey + QStringLiteral("_local_server");
    if (!takeSingleInstanceLock())
        return;
    if (m_secondaryInstance) {
        sendArgumentsToPrimary(m_arguments);
        return;
    }
    rc = startTraceFile();
    if (rc) {
        failStartup(QStringLiteral("starting the trace"), rc);
        return;
    }
    startLocalServer();

    Lifecycle::record(QStringLiteral("window icon"));
    setWindowIcon(m_windowIcon);

    // Text conversion, before any core string of a document is made.
    const QString dataFolder = QDir::toNativeSeparators(
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absolutePath());
    HSTRING coreDataFolder = nullptr;
    rc = Lifecycle::attempt(QStringLiteral("text conversion")) ? RC(0) : RC_INIT_ICU;
    if (!rc)
        rc = StringCreateFromUtf8String(&coreDataFolder, nullptr, dataFolder.toUtf8().constData());
    if (!rc)
        rc = StringFactoryInitICU(&m_icuSetup, coreDataFolder, true);
    releaseString(coreDataFolder, "ICU data folder");
    if (rc) {
        m_icuSetup = nullptr;
        failStartup(QStringLiteral("setting up text conversion"), rc);
        return;
    }

    HSTRING programFolder = nullptr;
    rc = Lifecycle::attempt(QStringLiteral("program folder")) ? EnvQueryApplicationDir(&programFolder)
                                                              : RC_ERROR_GETTING_MODULE_FILE_NAME;
    if (rc) {
        failStartup(QStringLiteral("finding the program's folder"), rc);
        return;
    }
    for (int language : {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON, SCRIPT_LANGUAGE_BINARY_TEMPLATE}) {
        rc = ApplicationSeams::createScriptModule(language, programFolder);
        if (rc) {
            releaseString(programFolder, "program folder");
            failStartup(QStringLiteral("starting a script module"), rc);
            return;
        }
    }

    Lifecycle::record(QStringLiteral("keep running without windows"));
    setQuitOnLastWindowClosed(false);

    Lifecycle::record(QStringLiteral("URL handlers"));
    QDesktopServices::setUrlHandler(QStringLiteral("grammar"), this, "handleGrammarUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("script"), this, "handleScriptUrl");

    registerWithDesktop();
    ApplicationSeams::connectShellOpenRequests(m_documentController.get());

    handleCommandLine(m_arguments);

    if (m_showsWindows) {
        Lifecycle::record(QStringLiteral("update checker"));
        UpdateChecker &checker = UpdateChecker::instance();
        const QByteArray appcast = qgetenv("APPCAST_URL");
        if (!appcast.isEmpty())
            checker.setAppcastUrl(QString::fromUtf8(appcast));
        if (isPortable())
            checker.setRegistryPath(QStringLiteral("Software\\WinSparkle\\Updates"));
        checker.setCanShutdownCallback([] { return 1; });
        checker.setShutdownRequestCallback(&TrellanApplication::updaterShutdownRequest);
        checker.init();
    } else if (m_pendingDownloads == 0) {
        // Nothing shows and nothing is on its way: a process without windows
        // would only linger.  Named files that did not open, or downloads
        // that failed at once, end it with 1.
        m_runsEventLoop = false;
        m_exitCode = failureExitCode();
    }

    Lifecycle::record(QStringLiteral("release program folder"));
    releaseString(programFolder, "program folder");
}

void TrellanApplication::setUpWindowSide()
{
    // A window the start opens lists the installed grammars, is offered
    // them and reaches the one script editor, as one opened later does.
    if (m_windowSideSetUp)
        return;
    m_windowSideSetUp = true;
    ApplicationSeams::connectScriptEditor(m_documentController.get(), scriptEditor());
    Lifecycle::record(QStringLiteral("connect document controller"));
    connect(m_documentController.get(), &DocumentController::sigAllDocumentsClosed, this,
            &TrellanApplication::slotAllDocumentsClosed);
    connect(m_documentController.get(), &DocumentController::sigShowScriptEditor, this,
            &TrellanApplication::slotShowScriptEditor);
    connect(m_documentController.get(), &DocumentController::sigApplicationDelegate, this,
            &TrellanApplication::slotApplicationDelegate);
    ApplicationSeams::connectGrammarLibrary(this, m_documentController.get());
}

void TrellanApplication::registerWithDesktop()
{
    // Repaired at every start, as the user may have moved the program; the
    // files are only written when they differ.
    DesktopIntegration desktop(DesktopIntegration::userDataHome(), applicationFilePath());
    const DesktopIntegration::Type types[] = {
        {QStringLiteral("Trellan.Grammar"), tr("Trellan Grammar Document"), QStringLiteral(".grammar"), false},
        {QStringLiteral("Trellan.Script"), tr("Trellan Script Document"), QStringLiteral(".script"), false},
        {QStringLiteral("grammar"), tr("Trellan Grammar Protocol"), QString(), true},
        {QStringLiteral("vardexascript"), tr("Trellan Script Protocol"), QString(), true},
    };
    for (const DesktopIntegration::Type &type : types) {
        Lifecycle::record(QStringLiteral("shell registration %1").arg(type.typeKey));
        desktop.addType(type);
    }
    // A desktop that does not know the program is no reason not to start.
    if (!desktop.apply())
        TRACE_ERROR("Error in setting the desktop registration: %s", desktop.error().toUtf8().constData());
}

RC TrellanApplication::traceToStandardError(void *, const char *format, va_list args)
{
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return 0;
}

RC TrellanApplication::startTraceFile()
{
    QString traceFile = RuntimeFolder::filePath(QStringLiteral(TRACE_FILE_NAME));
    if (traceFile.isEmpty())
        traceFile = QStringLiteral(TRACE_FILE_NAME);
    const QByteArray traceName = traceFile.toUtf8();
    const TRACE_PARAMS traceParams{traceName.constData(), 0, nullptr, nullptr};
    TraceExit(nullptr);
    RC rc = TraceInit(nullptr, &traceParams);
    if (rc) {
        m_traceStarted = false;
        return rc;
    }
    TraceSetAutoFlush(nullptr, true);
    return 0;
}

bool TrellanApplication::takeSingleInstanceLock()
{
    const QString folder = RuntimeFolder::path();
    if (!Lifecycle::attempt(QStringLiteral("single-instance lock")) || folder.isEmpty()) {
        failStartup(QStringLiteral("making the private runtime folder"), 0);
        return false;
    }
    m_lockFilePath = folder + m_lockFileName;
    m_serverPath = folder + m_serverName;
    m_lockFile = std::make_unique<QLockFile>(m_lockFilePath);
    // Held for the whole run: it must never count as stale by age, only when
    // its process is gone.
    m_lockFile->setStaleLockTime(0);
    if (m_lockFile->tryLock(0))
        return true;
    if (m_lockFile->error() == QLockFile::LockFailedError) {
        m_secondaryInstance = true;
        return true;
    }
    failStartup(QStringLiteral("taking the single-instance lock"), 0);
    return false;
}

void TrellanApplication::startLocalServer()
{
    Lifecycle::record(QStringLiteral("local server"));
    m_localServer = new QLocalServer(this);
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_localServer, &QLocalServer::newConnection, this, &TrellanApplication::receiveMessage);
    // A socket left by a crashed instance; the lock is ours, so it is stale.
    QLocalServer::removeServer(m_serverPath);
    if (m_localServer->listen(m_serverPath)) {
        connect(this, &TrellanApplication::messageAvailable, this, &TrellanApplication::processMessage);
    } else {
        TRACE_ERROR("Error listening to local server (for single app instance): '%s'",
                    m_localServer->errorString().toUtf8().constData());
    }
}

bool TrellanApplication::sendToPrimaryInstance(const QString &message)
{
    return sendToPrimaryInstance(message.toUtf8());
}

bool TrellanApplication::sendToPrimaryInstance(const QByteArray &message)
{
    if (!m_secondaryInstance)
        return false;
    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        socket.connectToServer(m_serverPath, QIODevice::WriteOnly);
        if (socket.waitForConnected(1000))
            break;
        if (waited.elapsed() >= kHandOverMs)
            return false;
        socket.abort();
        QThread::msleep(100);
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(1000))
            return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(1000);
    return true;
}

void TrellanApplication::sendArgumentsToPrimary(const QList<QByteArray> &arguments)
{
    m_runsEventLoop = false;
    for (const QByteArray &argument : arguments) {
        // A name that is not UTF-8 goes over as its bytes; the running
        // instance says what it can do with it.
        const QByteArray message = CommandLine::isUtf8(argument)
                                       ? InstanceMessage::handOver(QString::fromUtf8(argument)).toUtf8()
                                       : CommandLine::absolutePath(argument);
        if (!sendToPrimaryInstance(message)) {
            std::fprintf(stderr,
                         "Trellan: the running Trellan did not answer within %d seconds; '%s' and the arguments "
                         "after it were not handed over.\n",
                         kHandOverMs / 1000, CommandLine::displayName(message).toUtf8().constData());
            m_exitCode = 2;
            return;
        }
    }
}

void TrellanApplication::receiveMessage()
{
    while (QLocalSocket *socket = m_localServer->nextPendingConnection()) {
        if (!peerIsSameUser(socket)) {
            TRACE_ERROR("Refused a single-instance connection of another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The sender writes one argument and disconnects; what arrived until
        // then (or within a second) is the message.
        socket->setProperty("message", QByteArray());
        connect(socket, &QLocalSocket::readyRead, socket, [socket] {
            socket->setProperty("message", socket->property("message").toByteArray() + socket->readAll());
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { finishMessage(socket); });
        QTimer::singleShot(1000, socket, [this, socket] { finishMessage(socket); });
        if (socket->state() != QLocalSocket::ConnectedState)
            finishMessage(socket);
    }
}

void TrellanApplication::finishMessage(QLocalSocket *socket)
{
    if (socket->property("finished").toBool())
        return;
    socket->setProperty("finished", true);
    const QByteArray bytes = socket->property("message").toByteArray() + socket->readAll();
    socket->disconnect(this);
    socket->disconnectFromServer();
    socket->deleteLater();
    if (bytes.isEmpty())
        return;
    if (CommandLine::isUtf8(bytes))
        emit messageAvailable(QString::fromUtf8(bytes));
    else
        refuseUnreadableName(bytes);
}

void TrellanApplication::refuseUnreadableName(const QByteArray &path)
{
    // The file cannot be named to Qt or to the core, which take names as
    // text: said with the name as it is, byte for byte.
    m_argumentFailed = true;
    struct stat status {};
    const QString name = CommandLine::displayName(path);
    const QString text = ::stat(path.constData(), &status) == 0
                             ? tr("File '%1' can't be opened: its name is not valid UTF-8").arg(name)
                             : QStringLiteral("Passed file '%1' doesn't exist").arg(name);
    QMessageBox::warning(nullptr, tr("Error opening file"), text);
}

void TrellanApplication::processMessage(QString message)
{
    classifyMessage(message);
    openQueuedFiles();
}

bool TrellanApplication::classifyMessage(const QString &argument)
{
    const InstanceMessage message = InstanceMessage::parse(argument);
    if (message.kind == InstanceMessage::GrammarUrl) {
        handleGrammarUrl(message.url);
    } else if (message.kind == InstanceMessage::ScriptUrl) {
        handleScriptUrl(message.url);
    } else if (message.kind == InstanceMessage::CreateGrammar) {
        setUpWindowSide();
        if (QWidget *document = m_documentController->newGrammarDocument(QString()))
            activateAndShow(document);
        else
            m_argumentFailed = true;
    } else if (message.kind == InstanceMessage::ForeignFile) {
        m_argumentFailed = true;
        QMessageBox::warning(nullptr, tr("Error opening file"),
                             tr("'%1' is no file of this computer: only local files are opened.").arg(argument));
    } else if (QFileInfo::exists(message.path)) {
        // Every other argument is a path, also one that begins with '/'.
        m_pendingFiles.append(QFileInfo(message.path).absoluteFilePath());
    } else {
        m_argumentFailed = true;
        QMessageBox::warning(
            nullptr, tr("Error opening file"),
            QStringLiteral("Passed file '%1' doesn't exist").arg(message.path.isEmpty() ? argument : message.path));
    }
    return true;
}

bool TrellanApplication::openQueuedFiles()
{
    // A hand-over that arrives while a warning of this pass is open only
    // queues its file: this pass opens it.
    if (m_openingQueue || m_pendingFiles.isEmpty())
        return false;
    m_openingQueue = true;
    setUpWindowSide();
    bool opened = false;
    while (!m_pendingFiles.isEmpty()) {
        const QString path = m_pendingFiles.takeFirst();
        // A file another program holds opens once it lets go: its dialog
        // says so meanwhile.
        if (m_documentController->openDocument(path, true) || m_documentController->lastOpenWaits()) {
            opened = true;
        } else {
            m_argumentFailed = true;
            // Unless the document said why already.
            if (!m_documentController->lastOpenFailureShown())
                QMessageBox::warning(nullptr, tr("Error opening file"),
                                     QStringLiteral("File '%1' can't be opened").arg(path));
        }
    }
    m_openingQueue = false;
    return opened;
}

void TrellanApplication::handleCommandLine(const QList<QByteArray> &arguments)
{
    Lifecycle::record(QStringLiteral("command line"));
    if (arguments.isEmpty()) {
        m_showsWindows = true;
        setUpWindowSide();
        if (TrellanPreferences::instance()->showWelcomePanel()) {
            Lifecycle::record(QStringLiteral("start window"));
            slotAllDocumentsClosed();
        } else {
            Lifecycle::record(QStringLiteral("new empty document"));
            m_documentController->newEmptyDocument();
        }
        return;
    }
    for (const QByteArray &argument : arguments) {
        if (CommandLine::isUtf8(argument))
            classifyMessage(QString::fromUtf8(argument));
        else
            refuseUnreadableName(argument);
    }
    Lifecycle::record(QStringLiteral("open queued files"));
    openQueuedFiles();
    // A document made by an option counts too, and so does one that waits
    // for another program: the process then shows windows.
    if (m_documentController->documentCount() > 0 || m_documentController->waitingOpens() > 0)
        m_showsWindows = true;
}

bool TrellanApplication::open(QString filePath)
{
    if (filePath.isEmpty())
        return m_documentController->openFileDialog();
    return m_documentController->openDocument(filePath, true) != nullptr || m_documentController->lastOpenWaits();
}

bool TrellanApplication::open() { return open(QString()); }

void TrellanApplication::save() {}

void TrellanApplication::saveAs() {}

void TrellanApplication::exitApplication()
{
    // Closing the windows closes a start window, which asks to quit again.
    if (m_exiting)
        return;
    m_exiting = true;
    TrellanDocument *saving = nullptr;
    if (!m_documentController->closeAllDocuments(&saving)) {
        m_exiting = false;
        // The quit goes on once the save that window asked for closed it; a
        // save that failed or was cancelled keeps the window, and ends it.
        if (saving) {
            auto once = std::make_shared<QMetaObject::Connection>();
            *once = connect(saving, &TrellanDocument::closeAfterSaveEnded, this, [this, once](bool closed) {
                disconnect(*once);
                if (closed)
                    QMetaObject::invokeMethod(this, "exitApplication", Qt::QueuedConnection);
            });
        }
        return;
    }
    setQuitOnLastWindowClosed(true);
    closeAllWindows();
    QCoreApplication::exit(m_exitCode);
}

bool TrellanApplication::event(QEvent *event)
{
    if (event->type() == QEvent::Close) {
        if (m_documentController && m_documentController->closeAllDocuments())
            event->accept();
        else
            event->ignore();
        return true;
    }
    return QApplication::event(event);
}

void TrellanApplication::slotAllDocumentsClosed()
{
    if (m_documentController->recentFilesExist()) {
        // Quietly: a hidden first-run window would otherwise say it was
        // closed, which with no document open ends the program.
        if (m_firstRunWindow && m_firstRunWindow->isVisible())
            m_firstRunWindow->hideQuietly();
        showWelcomeWindow();
    } else {
        showFirstRunWindow();
    }
}

WelcomeWindow *TrellanApplication::welcomeWindow() const { return m_welcomeWindow; }

FirstRunWindow *TrellanApplication::firstRunWindow() const { return m_firstRunWindow; }

AboutPanel *TrellanApplication::aboutPanel() const { return m_aboutPanel; }

void TrellanApplication::showWelcomeWindow()
{
    if (!m_welcomeWindow) {
        m_welcomeWindow = new WelcomeWindow;
        connect(m_welcomeWindow, &WelcomeWindow::sigButtonClicked, this,
                &TrellanApplication::slotWelcomeScreenButtonClicked);
    }
    m_welcomeWindow->showWindow();
}

void TrellanApplication::showFirstRunWindow()
{
    if (!m_firstRunWindow) {
        m_firstRunWindow = new FirstRunWindow;
        connect(m_firstRunWindow, &FirstRunWindow::sigButtonClicked, this,
                &TrellanApplication::firstRunScreenButtonClicked);
    }
    activateAndShow(m_firstRunWindow);
    // The first start is over once its window showed: an empty list marks
    // it, and the next start shows the welcome window.
    if (!m_documentController->recentFilesExist())
        m_documentController->recentFiles()->save();
}

void TrellanApplication::slotWelcomeScreenButtonClicked(QSharedPointer<GUIInfoDelegate> dlgt)
{
    if (!dlgt)
        return;
    bool hide = true;
    switch (dlgt->buttonName) {
    case 0:
        hide = open();
        break;
    case 1:
        m_documentController->newEmptyDocument();
        break;
    case 2:
        activateAndShow(m_documentController->newGrammarDocument(QString()));
        break;
    case 3:
        activateAndShow(m_documentController->createDiffDocument());
        break;
    case 4:
        hide = m_documentController->documentCount() > 0;
        if (!hide)
            exitApplication();
        break;
    case 5: {
        auto *info = dynamic_cast<DlgtOpenFileInfo *>(dlgt.data());
        hide = info && !info->urls.isEmpty();
        for (const QUrl &url : info ? info->urls : QList<QUrl>()) {
            if (url.isLocalFile())
                hide = open(url.toLocalFile()) && hide;
            else
                m_documentController->downloadUrl(url);
        }
        break;
    }
    default:
        throw std::runtime_error("Error: undefined welcome screen button_id.");
    }
    if (hide && m_welcomeWindow)
        m_welcomeWindow->hide();
}

void TrellanApplication::firstRunScreenButtonClicked(int button_name)
{
    bool hide = true;
    switch (button_name) {
    case FirstRunWindow::NewGrammar:
        activateAndShow(m_documentController->newGrammarDocument(QString()));
        break;
    case FirstRunWindow::NewComparison:
        activateAndShow(m_documentController->createDiffDocument());
        break;
    case FirstRunWindow::Closed:
        hide = m_documentController->documentCount() > 0;
        if (!hide)
            exitApplication();
        break;
    case FirstRunWindow::Open:
        hide = open();
        break;
    default:
        throw std::runtime_error("Error: undefined first run screen button_name id.");
    }
    if (hide && m_firstRunWindow)
        m_firstRunWindow->hideQuietly();
}

void TrellanApplication::slotApplicationDelegate(QSharedPointer<DocumentDelegate> delegate)
{
    if (!delegate)
        return;
    switch (delegate->kind) {
    case DocumentDelegate::ShowWelcome:
        showWelcomeWindow();
        break;
    case DocumentDelegate::ShowAbout:
        if (!m_aboutPanel)
            m_aboutPanel = new AboutPanel(nullptr);
        activateAndShow(m_aboutPanel);
        break;
    case DocumentDelegate::ShowPreferences:
        showPreferences();
        break;
    case DocumentDelegate::GrammarRenamed:
        Lifecycle::record(QStringLiteral("grammar renamed"));
        if (auto *editor = qobject_cast<ScriptEditor *>(m_scriptEditor))
            editor->slotGrammarNameChanged(delegate->document, delegate->data.toString());
        break;
    default:
        break;
    }
}

void TrellanApplication::showPreferences()
{
    if (!m_preferencesDialog)
        m_preferencesDialog = new PreferencesDialog(nullptr);
    activateAndShow(m_preferencesDialog);
}

PreferencesDialog *TrellanApplication::preferencesDialog() const { return m_preferencesDialog; }

QWidget *TrellanApplication::scriptEditor()
{
    if (!m_scriptEditor)
        m_scriptEditor = ApplicationSeams::createScriptEditor(this);
    return m_scriptEditor;
}

void TrellanApplication::slotShowScriptEditor() { activateAndShow(scriptEditor()); }

void TrellanApplication::handleGrammarUrl(QUrl url)
{
    QUrl remote = url;
    remote.setScheme(QStringLiteral("https"));
    ++m_pendingDownloads;
    // This download's own outcome, not any other grammar's: the success
    // notice, or (when no windows show the library's failure notice) the
    // failure; either ends a process started only for it.
    ApplicationSeams::downloadGrammar(remote, [this, remote](bool succeeded, const QString &fileOrReason) {
        if (succeeded) {
            QString file = fileOrReason;
            slotDownloadedGrammar(file);
            return;
        }
        if (!m_showsWindows) {
            QString path = remote.toString() + QStringLiteral(" (") + fileOrReason + QLatin1Char(')');
            slotGrammarDownloadFailed(path);
        }
        downloadEnded(false);
    });
}

void TrellanApplication::handleScriptUrl(QUrl url)
{
    QUrl remote = url;
    remote.setScheme(QStringLiteral("https"));
    ++m_pendingDownloads;
    if (!ApplicationSeams::downloadScript(remote)) {
        const QString text = tr("Script couldn't be downloaded from ") + remote.toString();
        showTrayMessage(tr("Download failed"), text);
        if (!m_showsWindows)
            std::fprintf(stderr, "Trellan: %s\n", text.toUtf8().constData());
        downloadEnded(false);
    }
}

void TrellanApplication::downloadEnded(bool succeeded)
{
    --m_pendingDownloads;
    if (!succeeded)
        m_downloadFailed = true;
    // A process started only for downloads ends when the last one ended,
    // with 1 when one of them (or a named file) failed, so that a calling
    // script can tell; during start-up the constructor decides instead.
    if (m_constructed && m_pendingDownloads == 0 && !m_showsWindows) {
        m_exitCode = failureExitCode();
        waitThreeSeconds();
        exitApplication();
    }
}

void TrellanApplication::showTrayMessage(const QString &title, const QString &text)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!m_trayIcon)
        m_trayIcon = new QSystemTrayIcon(m_windowIcon, this);
    m_trayIcon->setVisible(true);
    m_trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 5000);
}

void TrellanApplication::slotDownloadedGrammar(QString &grammarFileName)
{
    showTrayMessage(tr("Download succeeded"), tr("Downloaded grammar to ") + grammarFileName);
    downloadEnded(true);
}

void TrellanApplication::slotDownloadedScript(QString scriptFileName)
{
    showTrayMessage(tr("Download succeeded"), tr("Downloaded script to ") + scriptFileName);
    if (m_showsWindows)
        emit scriptAdded(scriptFileName);
    downloadEnded(true);
}

void TrellanApplication::slotScriptDownloadFailed(QUrl url, QString reason)
{
    const QString text =
        tr("Script couldn't be downloaded from ") + url.toString() + QStringLiteral(" (") + reason + QLatin1Char(')');
    showTrayMessage(tr("Download failed"), text);
    if (!m_showsWindows)
        std::fprintf(stderr, "Trellan: %s\n", text.toUtf8().constData());
    downloadEnded(false);
}

void TrellanApplication::slotGrammarDownloaded(QString &localGrammarFile)
{
    showTrayMessage(tr("Download succeeded"), tr("Downloaded grammar to ") + localGrammarFile);
}

void TrellanApplication::slotGrammarDownloadFailed(QString &remoteGrammarPath)
{
    const QString text = tr("Grammar couldn't be downloaded from ") + remoteGrammarPath;
    showTrayMessage(tr("Download failed"), text);
    if (!m_showsWindows)
        std::fprintf(stderr, "Trellan: %s\n", text.toUtf8().constData());
}

void TrellanApplication::waitThreeSeconds()
{
    // A loop of its own rather than processEvents() in a loop, which returns at
    // once when nothing is pending and so kept a core busy for the 3 seconds.
    QEventLoop loop;
    QTimer::singleShot(3000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void TrellanApplication::updaterShutdownRequest()
{
    if (TrellanApplication *application = instance())
        QMetaObject::invokeMethod(application, "exitApplication", Qt::QueuedConnection);
}

TrellanApplication::~TrellanApplication() { shutDown(); }

void TrellanApplication::shutDown()
{
    // Documents closed in the last moments still have their deletion queued;
    // they must go while the controller that lists them is there.
    sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_documentController) {
        m_documentController->disconnect(this); // no start window while the program ends
        for (QList<TrellanDocument *> documents :
             {m_documentController->diffDocuments(), m_documentController->grammarDocuments(),
              m_documentController->referenceDocuments()})
            for (TrellanDocument *document : documents)
                delete document;
    }
    // A script stuck in one call of its interpreter's own C code still runs
    // on a thread that its closed window let go of: what it may use stays,
    // and the process ends below, without waiting for it.
    const bool runsLeft = DetachedRuns::count() > 0;
    const bool primary = !m_secondaryInstance && m_localServer;
    if (primary) {
        Lifecycle::record(QStringLiteral("update checker cleanup"));
        UpdateChecker::instance().cleanup();
        Lifecycle::record(QStringLiteral("preferences sync"));
        TrellanPreferences::instance()->sync();
        ApplicationSeams::deleteGrammarLibrary();
        Lifecycle::record(QStringLiteral("delete windows"));
        delete m_scriptEditor;
        delete m_trayIcon;
        m_trayIcon = nullptr;
        delete m_aboutPanel;
        delete m_preferencesDialog;
        delete m_welcomeWindow;
        delete m_firstRunWindow;
    }
    if (m_icuSetup && !runsLeft) {
        Lifecycle::record(QStringLiteral("text conversion release"));
        if (StringFactoryTermICU(m_icuSetup))
            REPORT_DESTROY("ICU set-up", "StringFactoryTermICU");
        m_icuSetup = nullptr;
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("grammar"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("script"));
    if (m_traceStarted && !runsLeft) {
        Lifecycle::record(QStringLiteral("trace end"));
        TraceExit(nullptr);
        m_traceStarted = false;
    }
    if (m_localServer) {
        // Closing removes the socket file, so no later start finds a stale one.
        m_localServer->close();
        delete m_localServer;
        m_localServer = nullptr;
    }
    if (m_lockFile) {
        Lifecycle::record(QStringLiteral("single-instance lock release"));
        m_lockFile.reset();
    }
    if (m_documentController) {
        Lifecycle::record(QStringLiteral("document controller"));
        m_documentController.reset();
    }
    if (runsLeft) {
        Lifecycle::record(QStringLiteral("end without waiting for scripts"));
        DetachedRuns::endProcessIfAnyRun(m_exitCode);
    }
}
