// A file that another program holds by a lease (fcntl F_SETLEASE) and does
// not let go of, opened every way a user opens a file: File > Open (of a
// binary file and of a grammar), Open Recent, a drop on a window, the
// strip's Reload, the hand-over from a second start, and a comparison's
// file.  The system makes an open of such a file wait until
// the program lets go, or until it breaks the lease 45 seconds later.  No
// window waits in the kernel meanwhile: another window goes on answering,
// a dialog over the window that asked (or of its own) says that another
// program holds the file and offers Cancel; the file opens once the program
// lets go, and a Cancel leaves nothing opened and no window half made.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "LeaseHolder.h"

#include "Comparison/DiffDocument.h"
#include "Comparison/DiffDocumentForm.h"
#include "Helpers/FileLineEdit.h"
#include "Helpers/LeaseWait.h"
#include "HexEditor/QorHexEditor.h"
#include "TrellanDocument/FileNoticeBar.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QWindow>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// How long the window's thread may leave a key typed into another window
// unanswered before the row counts it as stuck in the kernel.  Only a
// failing row waits this long; the lease would keep it stuck for 45 s.
const int kStuckMs = 10000;

// A key typed into another window while an open meets the lease.  A
// thread waits until the system has asked the holder to let go (the open
// reached the file), then types a digit into the other window's hex view
// as the window system hands a key over, and waits for the view to get
// it.  A thread stuck in the kernel's open (or in a wait that takes no
// input) answers no key: after kStuckMs the probe lets go of the lease
// itself, so that the stuck open returns and the row fails at once.
class OtherWindowProbe : public QObject {
public:
    OtherWindowProbe(LeaseHolder *holder, QWidget *view) : m_holder(holder), m_window(view->window()->windowHandle())
    {
        view->setFocus();
        view->installEventFilter(this);
        m_thread = std::thread([this] { run(); });
    }
    ~OtherWindowProbe() override
    {
        m_stop = true;
        m_thread.join();
    }
    bool finished() const { return m_answered || m_stuck || m_neverMet; }
    // What went wrong; empty when the other window answered.
    QString failure() const
    {
        if (m_neverMet)
            return QStringLiteral("the open never met the lease");
        if (m_stuck)
            return QStringLiteral("no other window answered a key while the open met the lease");
        return m_answered ? QString() : QStringLiteral("not over");
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_7)
            m_answered = true;
        return false;
    }

private:
    void run()
    {
        using namespace std::chrono;
        const auto begun = steady_clock::now();
        while (!m_holder->breaking()) {
            if (m_stop || steady_clock::now() - begun > milliseconds(kStuckMs)) {
                m_neverMet = true;
                return;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                m_window, type, Qt::Key_7, Qt::NoModifier, QStringLiteral("7"));
        const auto typed = steady_clock::now();
        while (!m_answered && !m_stop) {
            if (steady_clock::now() - typed > milliseconds(kStuckMs)) {
                m_stuck = true;
                m_holder->release();
                return;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

    LeaseHolder *m_holder;
    QWindow *m_window;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answered{false};
    std::atomic<bool> m_stuck{false};
    std::atomic<bool> m_neverMet{false};
};

QList<QWidget *> documentWindows()
{
    QList<QWidget *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<TrellanDocument *>(widget))
            windows << widget;
    std::sort(windows.begin(), windows.end());
    return windows;
}

// The dialog of the wait, shown.
QProgressDialog *waitDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QProgressDialog *>(widget))
            if (dialog->isVisible())
                return dialog;
    return nullptr;
}

QByteArray arrayBytes(ByteArray *array)
{
    BYTEARRAYLENGTH length = 0;
    ByteView *view = nullptr;
    if (!array || ByteArrayQueryLength(array, &length) || ByteViewCreate(&view, array))
        return QByteArray();
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE range{0, length};
    QByteArray bytes;
    if (length > 0 && !ByteViewReadRange(view, &range, &buffer))
        bytes = QByteArray(static_cast<const char *>(buffer.items), static_cast<int>(buffer.count));
    GrowArrayEmpty(&buffer);
    ByteViewDestroy(view);
    return bytes;
}

// As an editor saves: another file renamed over the path.
void replace(const QString &path, const QByteArray &bytes)
{
    const QString other = path + QStringLiteral(".other");
    writeFile(other, bytes);
    QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
}

} // namespace

class LeasedOpensTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void openWaitsForTheHolder_data();
    void openWaitsForTheHolder();
};

void LeasedOpensTest::init()
{
    TestEnvironment::clearUserState();
    ModalAnswerer::clear();
}

void LeasedOpensTest::openWaitsForTheHolder_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("cancel");
    for (const char *way : {"File > Open", "File > Open of a grammar", "Open Recent", "dropped on a window", "Reload",
                            "hand-over", "comparison's file"}) {
        QTest::addRow("%s, let go", way) << QString::fromLatin1(way) << false;
        QTest::addRow("%s, cancelled", way) << QString::fromLatin1(way) << true;
    }
}

void LeasedOpensTest::openWaitsForTheHolder()
{
    QFETCH(QString, way);
    QFETCH(bool, cancel);
    const bool grammar = way.endsWith(QStringLiteral("grammar"));
    const QString name = grammar ? QStringLiteral("z.grammar") : QStringLiteral("z.bin");
    const QString z = QFileInfo(TestEnvironment::path(name)).absoluteFilePath();
    const QByteArray before("the bytes first read");
    const QByteArray held = grammar ? oneStructureGrammar(QStringLiteral("Held"), QString()).toUtf8()
                                    : QByteArray("the bytes of the held file");
    writeFile(z, way == QLatin1String("Reload") ? before : held);
    const QString other = TestEnvironment::path(QStringLiteral("other.bin"));
    writeFile(other, QByteArray(64, '\0'));

    App app;
    DocumentController *controller = app.controller();
    auto *otherWindow = qobject_cast<ReferenceDocument *>(controller->openDocument(other, false));
    QVERIFY(otherWindow);
    // The window that asks for the file (none for a hand-over).
    TrellanDocument *asking = nullptr;
    DiffDocument *comparison = nullptr;
    if (way == QLatin1String("Reload")) {
        asking = qobject_cast<TrellanDocument *>(controller->openDocument(z, false));
        QVERIFY(asking);
        QTest::qWait(20); // a modification time of its own
        replace(z, held);
        QVERIFY(QTest::qWaitFor([asking] { return asking->fileNoticeBar()->button(QStringLiteral("Reload")); }, 5000));
    } else if (way == QLatin1String("comparison's file")) {
        comparison = qobject_cast<DiffDocument *>(controller->newDiffDocument());
        QVERIFY(comparison);
        const QString left = TestEnvironment::path(QStringLiteral("left.bin"));
        writeFile(left, "left");
        comparison->loadReferenceFile(left);
        asking = comparison;
    } else if (way != QLatin1String("hand-over")) {
        const QString mine = TestEnvironment::path(QStringLiteral("mine.bin"));
        writeFile(mine, "mine");
        asking = qobject_cast<TrellanDocument *>(controller->openDocument(mine, false));
        QVERIFY(asking);
        controller->addRecentFile(z);
    }
    const QList<QWidget *> windowsBefore = documentWindows();

    LeaseHolder holder(z, F_WRLCK);
    if (!holder.held())
        QSKIP("no lease can be taken on a file here");
    {
        OtherWindowProbe probe(&holder, otherWindow->hexView());
        if (way.startsWith(QStringLiteral("File > Open"))) {
            QVERIFY(openWithFileOpen(asking, z));
        } else if (way == QLatin1String("Open Recent")) {
            QMenu *recent = asking->menuForm()->menuOpen_recent;
            emit recent->aboutToShow();
            QAction *entry = nullptr;
            for (QAction *action : recent->actions())
                if (action->text().endsWith(QStringLiteral("/z.bin")))
                    entry = action;
            QVERIFY(entry);
            entry->trigger();
        } else if (way == QLatin1String("dropped on a window")) {
            QMimeData dropped;
            dropped.setUrls({QUrl::fromLocalFile(z)});
            // Straight to the window: the application passes a drop on only
            // to the target of a real drag.
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
            static_cast<QObject *>(asking)->event(&enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
            static_cast<QObject *>(asking)->event(&drop);
        } else if (way == QLatin1String("Reload")) {
            asking->fileNoticeBar()->button(QStringLiteral("Reload"))->click();
        } else if (way == QLatin1String("hand-over")) {
            app.application->processMessage(z);
        } else {
            QLineEdit *field = comparison->form()->lineEditDiffFileCandidate;
            field->setText(z);
            QTest::keyClick(field, Qt::Key_Return);
        }
        QTRY_VERIFY_WITH_TIMEOUT(probe.finished(), 2 * kStuckMs);
        QVERIFY2(probe.failure().isEmpty(), qPrintable(probe.failure()));
    }
    // The key typed into the other window meanwhile took effect there.
    QVERIFY(documentBytes(otherWindow, 0, 1) != QByteArray(1, '\0'));

    QProgressDialog *dialog = waitDialog();
    QVERIFY(dialog);
    QVERIFY2(dialog->labelText().startsWith(QStringLiteral("Waiting for another program to release ") + name + "..."),
             qPrintable(dialog->labelText()));
    QVERIFY2(dialog->labelText().contains(QStringLiteral("It holds a lease on the file")),
             qPrintable(dialog->labelText()));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    // Over the window that asked; one of its own for a hand-over.
    QCOMPARE(dialog->parentWidget(), static_cast<QWidget *>(asking));
    auto *cancelButton = dialog->findChild<QPushButton *>();
    QVERIFY(cancelButton && cancelButton->isVisible());
    QCOMPARE(cancelButton->text(), QStringLiteral("Cancel"));
    // Nothing of the file shows yet, and no box told of a failure.
    QCOMPARE(documentWindows(), windowsBefore);
    QCOMPARE(ModalAnswerer::texts(), QStringList());

    const auto opened = [&]() -> TrellanDocument * { return controller->findReferenceDocument(z); };
    if (cancel) {
        cancelButton->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        holder.release();
        QVERIFY(!waitDialog());
        QCOMPARE(controller->waitingOpens(), 0);
        QCOMPARE(documentWindows(), windowsBefore);
        QCOMPARE(ModalAnswerer::texts(), QStringList());
        if (way == QLatin1String("Reload")) {
            QCOMPARE(documentBytes(qobject_cast<ReferenceDocument *>(asking)), before);
            QVERIFY2(asking->fileNoticeBar()->isVisible() &&
                         asking->fileNoticeBar()->text().contains(QStringLiteral("was not read again")),
                     qPrintable(asking->fileNoticeBar()->text()));
        } else if (comparison) {
            QCOMPARE(comparison->candidateFile(), QString());
            QCOMPARE(arrayBytes(comparison->candidateArray()), QByteArray());
        } else {
            QVERIFY(!opened());
        }
        // Nothing is left to open the file once it is let go.
        QVERIFY(controller->findChildren<LeaseWait *>().isEmpty());
        QVERIFY(!asking || asking->findChildren<LeaseWait *>().isEmpty());
        return;
    }
    holder.release();
    if (way == QLatin1String("Reload")) {
        auto *document = qobject_cast<ReferenceDocument *>(asking);
        QTRY_COMPARE(documentBytes(document), held);
    } else if (comparison) {
        QTRY_COMPARE(comparison->candidateFile(), z);
        QCOMPARE(arrayBytes(comparison->candidateArray()), held);
    } else {
        QTRY_VERIFY(opened());
        QVERIFY(opened()->isVisible());
        QCOMPARE(controller->grammarDocuments().size(), grammar ? 1 : 0);
        if (!grammar)
            QCOMPARE(documentBytes(qobject_cast<ReferenceDocument *>(opened())), held);
        QCOMPARE(documentWindows().size(), windowsBefore.size() + 1);
    }
    QTRY_VERIFY(!waitDialog());
    QCOMPARE(ModalAnswerer::texts(), QStringList());
}

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(LeasedOpensTest)
#include "test_leasedopens.moc"
