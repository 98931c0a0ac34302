// Every window and page of the program fits a 1366 x 768 screen, with room
// for the window manager's title bar and a panel: as it opens and at its
// smallest.  Each opens with its frame wholly inside the screen's available
// area (here beside a panel at the top and a dock at the left), also where
// the recent files put it on a larger screen or its parent stands in a
// corner.  New binary windows leave the title bars of those opened before
// them in sight.  Message boxes are wide enough for their titles, and the
// grammar window's tree shows every element's kind whole.
//
// With TRELLAN_DOCUMENT_SHOTS naming a folder and a real display (Xvfb at
// 1366x768), a picture of the screen is kept for each window and page.
#include "AppFixture.h"
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Application/AboutPanel.h"
#include "Application/StartWindows.h"
#include "Comparison/DiffDocument.h"
#include "GrammarDocumentQT/FixedValuesDialog.h"
#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarInfo.h"
#include "Helpers/MessageBoxWidth.h"
#include "Helpers/WindowHelpers.h"
#include "Preferences/PreferencesDialog.h"
#include "Preferences/TrellanPreferences.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ScriptEditor/ScriptEditor.h"

#include <QAction>
#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <QtTest>
#include <qpa/qwindowsysteminterface.h>

using mappingtest::screenShot;

namespace {

// What a window may take of a 1366 x 768 screen: the title bar and a
// desktop panel take some 65 pixels of the height.
const QSize kRoom(1366 - 16, 768 - 65);

const QByteArray kGrammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Kinds" start="id:1" fileextension="kinds">
<structure name="file" id="1" endian="little" signed="no">
    <binary name="magic" id="2" length="4"/>
    <custom name="custom" id="3" length="2"/>
    <grammarref name="nested" id="4" filename="other.grammar"/>
    <number name="count" id="5" type="integer" length="2"/>
    <offset name="where" id="6" length="4" references="id:20" follownullreference="no"/>
    <scriptelement name="computed" id="7"/>
    <string name="label" id="8" type="fixed-length" length="4"/>
    <structref name="link" id="9" structure="id:20" repeatmin="0"/>
</structure>
<structure name="tail" id="20">
    <number name="value" id="21" type="integer" length="1"/>
</structure>
</grammar>
</tgrm>
)";

// The screen as the window system reports it: the offscreen platform's
// own is 800 x 600 without panels.  With a real display it is that one's.
void useScreen(const QRect &geometry, const QRect &available)
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        return;
    QWindowSystemInterface::handleScreenGeometryChange(QGuiApplication::primaryScreen(), geometry, available);
    QWindowSystemInterface::flushWindowSystemEvents();
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), available);
}

// 1366 x 768 with a panel of 27 pixels at the top and a dock of 64 at the left.
void useLaptopScreen() { useScreen(QRect(0, 0, 1366, 768), QRect(64, 27, 1366 - 64, 768 - 27)); }

// Its frame, title bar and size grip within the area windows may take.
void checkOnScreen(const QWidget *window, const QString &name)
{
    QVERIFY2(window && window->isVisible(), qPrintable(name));
    const QRect available = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    QString outside;
    QDebug(&outside) << name << "frame" << frame << "outside" << available;
    QVERIFY2(available.contains(frame), qPrintable(outside));
}

// The window fits as it opens and can be made no larger than the room.
void checkFits(QWidget *window, const QString &name)
{
    QVERIFY2(window && window->isVisible(), qPrintable(name));
    QCoreApplication::processEvents();
    checkOnScreen(window, name);
    const QSize smallest = window->minimumSizeHint().expandedTo(window->minimumSize());
    QVERIFY2(
        smallest.width() <= kRoom.width() && smallest.height() <= kRoom.height(),
        qPrintable(QStringLiteral("%1 needs at least %2 x %3").arg(name).arg(smallest.width()).arg(smallest.height())));
    QVERIFY2(window->width() <= kRoom.width() && window->height() <= kRoom.height(),
             qPrintable(QStringLiteral("%1 opens at %2 x %3").arg(name).arg(window->width()).arg(window->height())));
    screenShot(name);
}

// A file of 5000 bytes in a binary document, opened as the user does.
ReferenceDocument *openBinary(App &app, const QString &name)
{
    const QString path = TestEnvironment::path(name);
    if (!QFileInfo::exists(path))
        writeFile(path, QByteArray(5000, 'x'));
    return qobject_cast<ReferenceDocument *>(app.controller()->openDocument(path, false));
}

QAction *actionNamed(QWidget *window, const char *name)
{
    return window->findChild<QAction *>(QString::fromLatin1(name));
}

} // namespace

class WindowSizesTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        TestEnvironment::clearUserState();
        ModalAnswerer::clear();
    }

    void startWindows()
    {
        App app;
        // The first start showed it as the application started, on the
        // screen of then: it opens again on this one.
        useLaptopScreen();
        app.application->firstRunWindow()->hide();
        app.application->firstRunWindow()->move(900, 500);
        activateAndShow(app.application->firstRunWindow());
        checkFits(app.application->firstRunWindow(), QStringLiteral("first-run"));
        app.application->showWelcomeWindow();
        checkFits(app.application->welcomeWindow(), QStringLiteral("welcome"));
        auto about = QSharedPointer<DocumentDelegate>::create(DocumentDelegate::ShowAbout, nullptr);
        emit app.controller()->sigApplicationDelegate(about);
        checkFits(app.application->aboutPanel(), QStringLiteral("about"));
        QTest::mouseClick(app.application->aboutPanel()->findChild<QPushButton *>(QStringLiteral("pushButtonLicenses")),
                          Qt::LeftButton);
        checkFits(app.application->aboutPanel()->licensesDialog(), QStringLiteral("licences"));
    }

    void preferencesPages()
    {
        App app;
        useLaptopScreen();
        app.application->showPreferences();
        PreferencesDialog *preferences = app.application->preferencesDialog();
        QVERIFY(preferences);
        for (const char *page :
             {"actionGrammars", "actionHexEditor", "actionMessages", "actionColors", "actionUpdates"}) {
            QAction *action = actionNamed(preferences, page);
            QVERIFY2(action, page);
            action->trigger();
            checkFits(preferences, QStringLiteral("preferences-%1").arg(QLatin1String(page + 6)));
        }
    }

    void binaryDocumentAndItsTools()
    {
        App app;
        useLaptopScreen();
        ReferenceDocument *document = openBinary(app, QStringLiteral("tools.bin"));
        QVERIFY(document);
        checkFits(document, QStringLiteral("binary-document"));
        ReferenceDocumentForm *form = document->form();
        const QList<std::pair<QAction *, const char *>> tools = {
            {form->actionFind, "FindDialog"},
            {form->actionShow_Data_Panel, "DataPanel"},
            {form->actionShow_Histogram, "HistogramPanel"},
            {form->actionShow_Checksums, "HashValuePanel"},
            {form->actionShow_Codepage_Compare, "CodePageCmp"},
        };
        selectRange(document, 10, 100);
        for (const auto &tool : tools) {
            tool.first->trigger();
            QWidget *window = nullptr;
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (widget->isVisible() && widget->inherits(tool.second))
                    window = widget;
            checkFits(window, QString::fromLatin1(tool.second));
            window->close();
        }
        document->showFillDialog();
        QWidget *fill = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->inherits("FillSelectionDialog"))
                fill = widget;
        checkFits(fill, QStringLiteral("fill-selection"));
        fill->close();
        discard(document);
    }

    // The grammar window with each option page, the grammar information and
    // the fixed values dialog.
    void grammarDocumentPages()
    {
        App app;
        useLaptopScreen();
        const QString path = TestEnvironment::path(QStringLiteral("kinds.grammar"));
        writeFile(path, kGrammar);
        auto *document = qobject_cast<GrammarDocument *>(app.controller()->openDocument(path, false));
        QVERIFY(document);
        QTreeView *tree = document->form()->grammarTreeView;
        tree->expandAll();
        const QModelIndex file = tree->model()->index(0, 0);
        checkFits(document, QStringLiteral("grammar-file"));
        for (int row = 0; row < tree->model()->rowCount(file); ++row) {
            const QModelIndex index = tree->model()->index(row, 0, file);
            tree->setCurrentIndex(index);
            checkFits(document, QStringLiteral("grammar-") + index.data().toString());
        }
        document->slotGrammarInfoClicked();
        checkFits(document->findChild<GrammarInfo *>(), QStringLiteral("grammar-information"));
        document->findChild<GrammarInfo *>()->close();
        auto *values = document->findChild<FixedValuesDialog *>();
        QVERIFY(values);
        values->show();
        checkFits(values, QStringLiteral("fixed-values"));
        values->close();
        document->setUnmodified();
        document->close();
    }

    // The grammar's tree shows each element's kind whole beside its name,
    // with the scroll bar of a long grammar taking its part of the width.
    void grammarTreeShowsEveryKindWhole()
    {
        App app;
        useLaptopScreen();
        auto *document = qobject_cast<GrammarDocument *>(
            app.controller()->openDocument(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/elf.grammar"), false));
        QVERIFY(document);
        QTreeView *tree = document->form()->grammarTreeView;
        tree->expandAll();
        QCoreApplication::processEvents();
        QVERIFY(tree->verticalScrollBar()->isVisible());
        screenShot(QStringLiteral("grammar-tree-kinds"));
        const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
        QStringList kinds;
        for (QModelIndex row = tree->model()->index(0, 0); row.isValid(); row = tree->indexBelow(row)) {
            const QModelIndex kind = row.sibling(row.row(), 1);
            const QRect cell = tree->visualRect(kind);
            const int end = cell.left() + tree->fontMetrics().horizontalAdvance(kind.data().toString()) + margin;
            QVERIFY2(end <= cell.right() + 1 && cell.right() < tree->viewport()->width(),
                     qPrintable(QStringLiteral("%1 ends at %2 in %3 to %4 of %5")
                                    .arg(kind.data().toString())
                                    .arg(end)
                                    .arg(cell.left())
                                    .arg(cell.right())
                                    .arg(tree->viewport()->width())));
            kinds << kind.data().toString();
        }
        QVERIFY2(kinds.contains(QStringLiteral("Structure Ref")), qPrintable(kinds.join(QLatin1Char(' '))));
        document->close();
    }

    void comparisonAndScriptWindows()
    {
        App app;
        useLaptopScreen();
        checkFits(app.controller()->newDiffDocument(), QStringLiteral("comparison"));
        app.application->slotShowScriptEditor();
        auto *editor = qobject_cast<ScriptEditor *>(app.application->scriptEditor());
        QVERIFY(editor);
        checkFits(editor, QStringLiteral("script-editor"));
        app.controller()->closeAllDocuments();
    }

    // A document placed and sized on a large screen, closed (the recent
    // files keep its place) and opened again on the small one.
    void placeFromALargerScreen()
    {
        App app;
        useScreen(QRect(0, 0, 2560, 1440), QRect(0, 0, 2560, 1440));
        ReferenceDocument *document = openBinary(app, QStringLiteral("placed.bin"));
        QVERIFY(document);
        // Partly on the small screen's area, partly beyond it.
        document->setGeometry(700, 300, 1000, 700);
        QTRY_COMPARE(document->geometry(), QRect(700, 300, 1000, 700));
        QVERIFY(document->close());
        QCoreApplication::processEvents();

        useLaptopScreen();
        document = openBinary(app, QStringLiteral("placed.bin"));
        QVERIFY(document);
        checkFits(document, QStringLiteral("binary-document-placed-on-a-larger-screen"));
        discard(document);
    }

    // A document in the screen's bottom right corner: its tools, centred on
    // it, stay inside.
    void toolsOfADocumentInTheCorner()
    {
        App app;
        useLaptopScreen();
        ReferenceDocument *document = openBinary(app, QStringLiteral("corner.bin"));
        QVERIFY(document);
        const QRect available = document->screen()->availableGeometry();
        document->resize(500, 400);
        document->move(available.right() - document->frameGeometry().width() + 1,
                       available.bottom() - document->frameGeometry().height() + 1);
        checkOnScreen(document, QStringLiteral("binary-document-in-the-corner"));
        ReferenceDocumentForm *form = document->form();
        for (QAction *tool : {form->actionFind, form->actionShow_Data_Panel, form->actionShow_Histogram,
                              form->actionShow_Checksums, form->actionShow_Codepage_Compare}) {
            tool->trigger();
            QWidget *window = QApplication::activeWindow();
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (widget->isVisible() && widget != document && widget->parentWidget() == document)
                    window = widget;
            checkOnScreen(window, tool->text());
            window->close();
        }
        discard(document);
    }

    // Binary windows at their opening size, nearly the whole screen, opened
    // one by one (handed over by later starts, or chosen with File > Open)
    // or in one pass as the command line opens them: each is wholly on the
    // screen and at least half its height, and none covers the title bar
    // (here the top 20 pixels of a window, which has no frame) of one opened
    // before it, nor puts its own within 20 pixels of another's.  More than
    // the screen has room for: the first dozen still keep their title bars
    // in sight, and no window opens on another's place.
    void newWindowsLeaveTitleBarsInSight_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("inSight");
        for (int count : {4, 6}) {
            QTest::addRow("%d handed over one by one", count) << count << "hand-over" << count;
            QTest::addRow("%d chosen with File > Open", count) << count << "file-open" << count;
            QTest::addRow("%d in one pass", count) << count << "together" << count;
        }
        QTest::newRow("24 handed over one by one") << 24 << "hand-over" << 12;
        QTest::newRow("24 in one pass") << 24 << "together" << 12;
    }
    void newWindowsLeaveTitleBarsInSight()
    {
        QFETCH(int, count);
        QFETCH(QString, how);
        QFETCH(int, inSight);
        App app;
        useScreen(QRect(0, 0, 1366, 768), QRect(0, 0, 1366, 768));
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            paths << TestEnvironment::path(QStringLiteral("cascade%1.bin").arg(i));
            writeFile(paths.last(), QByteArray(5000, 'x'));
        }
        for (int i = 0; i < count; ++i) {
            if (how != QLatin1String("file-open") || i == 0)
                app.application->processMessage(paths.at(i));
            else
                QVERIFY(openWithFileOpen(app.controller()->findReferenceDocument(paths.at(i - 1)), paths.at(i)));
            // The start windows go once a document shows (with none, the
            // program would quit).
            for (QWidget *window : {static_cast<QWidget *>(app.application->welcomeWindow()),
                                    static_cast<QWidget *>(app.application->firstRunWindow())})
                if (window)
                    window->hide();
            if (how != QLatin1String("together"))
                QTest::qWait(20);
        }
        QCoreApplication::processEvents();
        QList<QRect> frames;
        for (const QString &path : paths) {
            QWidget *window = app.controller()->findReferenceDocument(path);
            QVERIFY(window && window->isVisible());
            checkOnScreen(window, path);
            frames << window->frameGeometry();
        }
        QString text;
        QDebug(&text) << frames;
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        for (const QRect &frame : frames)
            QVERIFY2(frame.width() > available.width() * 9 / 10 && frame.height() >= available.height() / 2,
                     qPrintable(text));
        const QStringList hidden = hiddenTitleBars(frames.mid(0, inSight), QVector<int>(inSight, 20).toList());
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QLatin1Char('\n'))));
        for (int i = 0; i < count; ++i)
            for (int j = i + 1; j < count; ++j)
                QVERIFY2(std::max(std::abs(frames.at(i).left() - frames.at(j).left()),
                                  std::abs(frames.at(i).top() - frames.at(j).top())) >= 10,
                         qPrintable(QStringLiteral("%1 and %2 of ").arg(i).arg(j) + text));
        app.controller()->closeAllDocuments();
    }

    // A box whose text is shorter than its title still shows the title and
    // the title bar's buttons.
    void messageBoxesShowTheirTitles()
    {
        App app;
        useLaptopScreen();
        for (const QString &title : {QStringLiteral("Error opening file"), QStringLiteral("Version mismatch"),
                                     QStringLiteral("Download grammar from another site?")}) {
            QMessageBox box(QMessageBox::Warning, title, QStringLiteral("x"), QMessageBox::Ok);
            box.setModal(false); // not answered at once: it stays for the look
            box.show();
            // The box sizes itself again as its layout settles.
            QTest::qWait(100);
            QFont bold = QApplication::font();
            bold.setBold(true);
            const int buttons = 3 * box.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &box);
            QVERIFY2(box.width() >= QFontMetrics(bold).horizontalAdvance(title) + buttons,
                     qPrintable(QStringLiteral("%1: %2 pixels").arg(title).arg(box.width())));
            checkOnScreen(&box, title);
            screenShot(QStringLiteral("message-box-") + QString::number(title.size()));
            box.close();
        }
    }
};

TRELLAN_APP_TEST_MAIN_WITHOUT_APPLICATION(WindowSizesTest)
#include "test_windowsizes.moc"
