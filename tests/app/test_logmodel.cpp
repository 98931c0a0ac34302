// The message pane: rows and texts of the model, deferral, emptying, the
// pane's form and controls, and messages written from several threads.
#include "AppTestSupport.h"

#include "Application/TrellanUiLoader.h"
#include "LogModel/LogModel.h"
#include "LogModel/LogTableView.h"
#include "LogModel/LogView.h"
#include "Preferences/TrellanPreferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

#include <thread>
#include <vector>

// Drives the model of the message pane through the C logging calls: a Pane joins a log, a source
// and a LogModel, and the tests write messages into the source and check the rows, texts and
// signals that come out. The later tests put a LogView or LogTableView on the same model and use
// it with mouse clicks and menu actions. Messages written on the GUI thread are rows as soon as
// the call returns, unless updates are deferred; other threads' rows need the event loop. The
// position format lives in the shared preferences object, so tests that depend on it set it
// themselves.
class LogTableViewTest
{
public:
    // Gives the tests the menu for a point without popping it up. The result is null away from the
    // position column, and the caller deletes it.
    static QMenu *menu(LogTableView *view, const QPoint &point) { return view->positionMenu(point); }
};

namespace {

// The members are destroyed after the destructor's body has run, so the source and the log are
// gone before the model whose destination they use. modelGoesBeforeItsLog needs the opposite order
// and therefore builds its log by hand.
struct Pane {
    Log *log = nullptr;
    LogSrc *source = nullptr;
    LogModel model;
    Pane()
    {
        LogCreate(&log);
        // The log itself holds nothing back, so what is missing from the rows was filtered by the
        // model's own mask.
        LogSetSeverityMask(log, LOG_MASK_EVERYTHING);
        LogSrcCreate(&source);
        LogAttachSrc(log, source);
        LogAttachDest(log, model.logDest());
    }
    ~Pane()
    {
        LogSrcDestroy(source);
        LogDestroy(log);
    }
    // The text goes through "%s" and is not itself the format, so percent signs in it stay as
    // written. The module "MAP" and the number 7 are fixed, and texts() expects them in columns 1
    // and 2.
    void write(LOG_SEVERITY severity, const char *text, const LOG_POS *position = nullptr, int flags = 0)
    {
        LogSrcMessage(source, flags, position, "MAP", 7, severity, "%s", text);
    }
    QString cell(int row, int column) const { return model.data(model.index(row, column)).toString(); }
};

} // namespace

class LogModelTest : public QObject
{
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void decimalPositions();
    void headersAndAlignment();
    void errorsOpenThePaneAndHighlightsSelect();
    void deferral();
    void clearDuringDeferral();
    void severityFilter();
    void messagesFromFourThreads();
    void modelGoesBeforeItsLog();
    void paneForm();
    void positionMenu();
};

void LogModelTest::texts_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("unit"); // -1: no position
    QTest::addColumn<int>("severity");
    QTest::addColumn<QString>("positionText");
    QTest::addColumn<QString>("severityText");
    // 19 = 2 * 8 + 3, which gives byte 2 and bit 3.
    QTest::newRow("bit 19 is byte 2 bit 3") << qint64(19) << int(LENGTH_UNIT_BITS) << 1 << "2:3" << "FATAL";
    // 16 = 2 * 8 with nothing left over, and then the colon and the bit are left out.
    QTest::newRow("bit 16 is byte 2") << qint64(16) << int(LENGTH_UNIT_BITS) << 2 << "2" << "ERROR";
    QTest::newRow("byte 255 in hex") << qint64(255) << int(LENGTH_UNIT_BYTES) << 3 << "FF" << "WARNING";
    QTest::newRow("no position") << qint64(0) << -1 << 4 << "0" << "INFO";
    // 8 * 4096 + 1 bits is byte 4096, hex 1000, and bit 1. Only the byte is large enough here to
    // show that it is written in hex.
    QTest::newRow("verbose") << qint64(8 * 4096 + 1) << int(LENGTH_UNIT_BITS) << 5 << "1000:1" << "VERBOSE";
    QTest::newRow("debug") << qint64(1) << int(LENGTH_UNIT_BYTES) << 6 << "1" << "DEBUG";
}

void LogModelTest::texts()
{
    QFETCH(qint64, position);
    QFETCH(int, unit);
    QFETCH(int, severity);
    QFETCH(QString, positionText);
    QFETCH(QString, severityText);
    TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_HEX);
    Pane pane;
    // The verbose and debug rows must give one row like the others, so the model's mask has to let
    // them in.
    pane.model.setSeverityMask(LOG_MASK_ALL_SEVERITIES);
    // -1 is only the table's mark for no position; it is replaced by 0 before the cast, and the
    // struct is then not passed on at all.
    LOG_POS where{position, static_cast<LENGTH_UNIT>(unit < 0 ? 0 : unit), 0, 0};
    pane.write(static_cast<LOG_SEVERITY>(severity), "Grüße, '%s' stays", unit < 0 ? nullptr : &where);
    QCOMPARE(pane.model.rowCount(), 1);
    QCOMPARE(pane.cell(0, 0), positionText);
    QCOMPARE(pane.cell(0, 1), QStringLiteral("MAP"));
    QCOMPARE(pane.cell(0, 2), QStringLiteral("7"));
    QCOMPARE(pane.cell(0, 3), severityText);
    QCOMPARE(pane.cell(0, 4), QString::fromUtf8("Grüße, '%s' stays"));
    // The kind is the unit's number where there is a position, and 2 where there is none.
    QCOMPARE(pane.model.message(0).positionKind, unit < 0 ? 2 : unit);
}

void LogModelTest::decimalPositions()
{
    Pane pane;
    LOG_POS bits{27, LENGTH_UNIT_BITS, 0, 0};
    LOG_POS bytes{255, LENGTH_UNIT_BYTES, 0, 0};
    pane.write(SEVERITY_INFO, "a", &bits);
    pane.write(SEVERITY_INFO, "b", &bytes);
    // The format changes after both rows were written. The cells must follow it, so a position's
    // text has to come from the current preference and not from the time of writing: 255 reads
    // "255" here and "FF" after the switch below. 27 bits are 3 * 8 + 3, hence "3:3".
    TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_DECIMAL);
    QCOMPARE(pane.cell(0, 0), QStringLiteral("3:3"));
    QCOMPARE(pane.cell(1, 0), QStringLiteral("255"));
    TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_HEX);
    QCOMPARE(pane.cell(1, 0), QStringLiteral("FF"));
    // 9 lies beyond the severities 1 to 6 that texts() names.
    QCOMPARE(LogModel::severityText(9), QStringLiteral("UNKNOWN"));
}

void LogModelTest::headersAndAlignment()
{
    LogModel model;
    QStringList headers;
    for (int column = 0; column < model.columnCount(); ++column)
        headers << model.headerData(column, Qt::Horizontal).toString();
    QCOMPARE(headers, (QStringList{"Position", "Module", "Number", "Severity", "Message"}));
    QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
    Pane pane;
    pane.write(SEVERITY_INFO, "x");
    // The number column is aligned right, while the severity next to it is aligned left.
    QCOMPARE(pane.model.data(pane.model.index(0, 2), Qt::TextAlignmentRole).toInt(),
             int(Qt::AlignRight | Qt::AlignVCenter));
    QCOMPARE(pane.model.data(pane.model.index(0, 3), Qt::TextAlignmentRole).toInt(),
             int(Qt::AlignLeft | Qt::AlignVCenter));
    QVERIFY(!pane.model.data(pane.model.index(0, 4), Qt::ToolTipRole).isValid());
}

void LogModelTest::errorsOpenThePaneAndHighlightsSelect()
{
    Pane pane;
    QSignalSpy errors(&pane.model, &LogModel::errorMessageWritten);
    QSignalSpy selected(&pane.model, &LogModel::selectMessage);
    pane.write(SEVERITY_WARNING, "w");
    pane.write(SEVERITY_ERROR, "e");
    pane.write(SEVERITY_INFO, "h", nullptr, LOG_FLAG_HIGHLIGHT);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(selected.count(), 1);
    // Rows count from 0, so the third message is row 2. It was written without a position, which a
    // highlight does not need.
    QCOMPARE(selected.at(0).at(0).toInt(), 2);
}

void LogModelTest::deferral()
{
    Pane pane;
    pane.write(SEVERITY_INFO, "before");
    // Made after the first message, so that only the rows of the deferral are counted.
    QSignalSpy inserted(&pane.model, &QAbstractItemModel::rowsInserted);
    QSignalSpy errors(&pane.model, &LogModel::errorMessageWritten);
    pane.model.setUpdatesDeferred(true);
    pane.write(SEVERITY_INFO, "one");
    pane.write(SEVERITY_ERROR, "two");
    pane.write(SEVERITY_FATAL, "three");
    // The three new messages are held back: neither the row count nor the error signal shows them
    // yet.
    QCOMPARE(pane.model.rowCount(), 1);
    QCOMPARE(errors.count(), 0);
    pane.model.setUpdatesDeferred(false);
    QCOMPARE(pane.model.rowCount(), 4);
    QCOMPARE(inserted.count(), 1); // one step
    // Arguments 1 and 2 of rowsInserted are the first and last new row. With "before" in row 0,
    // the three messages become rows 1 to 3.
    QCOMPARE(inserted.at(0).at(1).toInt(), 1);
    QCOMPARE(inserted.at(0).at(2).toInt(), 3);
    QCOMPARE(errors.count(), 1); // once for both
    // A quiet deferral after one with errors does not open the pane.
    pane.model.setUpdatesDeferred(true);
    pane.write(SEVERITY_INFO, "quiet");
    pane.model.setUpdatesDeferred(false);
    QCOMPARE(errors.count(), 1);
    pane.model.setUpdatesDeferred(false); // already off: nothing
    QCOMPARE(pane.model.rowCount(), 5);
}

void LogModelTest::clearDuringDeferral()
{
    Pane pane;
    pane.write(SEVERITY_INFO, "a");
    pane.model.setUpdatesDeferred(true);
    pane.write(SEVERITY_INFO, "b");
    // At this point "a" is a row and "b" is still waiting. Clearing has to drop both, or "b" would
    // turn up when the deferral ends.
    pane.model.clear();
    QCOMPARE(pane.model.rowCount(), 0);
    pane.write(SEVERITY_INFO, "c");
    pane.model.setUpdatesDeferred(false);
    QCOMPARE(pane.model.rowCount(), 1);
    QCOMPARE(pane.cell(0, 4), QStringLiteral("c"));
}

void LogModelTest::severityFilter()
{
    // Index 0 lets only one of the two messages through, 1 and 2 let both. 7 is beyond the three
    // entries of the pane's combo box and must also let both through.
    for (int index : {0, 1, 2, 7}) {
        Pane pane;
        pane.model.setSeverityMask(LogView::severityMaskForIndex(index));
        pane.write(SEVERITY_VERBOSE, "verbose");
        pane.write(SEVERITY_DEBUG, "debug");
        QCOMPARE(pane.model.rowCount(), index == 0 ? 1 : 2);
    }
}

// Rows of other threads are appended under the lock and announced on the
// GUI thread, each thread's in its order (run under ThreadSanitizer too).
void LogModelTest::messagesFromFourThreads()
{
    Pane pane;
    int announcedOnOtherThreads = 0;
    connect(&pane.model, &QAbstractItemModel::rowsInserted, this, [&] {
        if (QThread::currentThread() != thread())
            ++announcedOnOtherThreads;
    });
    const int perThread = 2000;
    std::vector<std::thread> writers;
    // The number t is copied into the thread, because the loop changes it while the thread starts.
    // It is also sent as the message number, which tells the writers apart in the check below.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&pane, t] {
            for (int i = 0; i < perThread; ++i)
                LogSrcMessage(pane.source, 0, nullptr, "THR", t, SEVERITY_INFO, "%d", i);
        });
    // The GUI thread reads while they write.
    while (pane.model.rowCount() < 4 * perThread) {
        // Announcing the rows is the GUI thread's work, so it has to handle events while it waits.
        QCoreApplication::processEvents();
        // Until the first row arrives there is no last row to read.
        if (pane.model.rowCount() > 0)
            pane.cell(pane.model.rowCount() - 1, 4);
    }
    // Destroying a std::thread that was not joined ends the program, so all are joined before the
    // checks, which can return early.
    for (std::thread &writer : writers)
        writer.join();
    QCoreApplication::processEvents();
    QCOMPARE(pane.model.rowCount(), 4 * perThread);
    QCOMPARE(announcedOnOtherThreads, 0);
    // For each writer, the text its next row must have.
    int next[4] = {0, 0, 0, 0};
    for (int row = 0; row < pane.model.rowCount(); ++row) {
        const LogMessage message = pane.model.message(row);
        // Rows of different writers may mix freely, but each writer's own must count up without
        // gaps: 0 from writer 1, 0 from writer 3, 1 from writer 1 passes, while 0 followed by 2
        // from the same writer fails.
        QCOMPARE(message.text.toInt(), next[message.number]++);
    }
    for (int count : next)
        QCOMPARE(count, perThread);
}

// The Log holds the destination after the model is gone; later messages
// must not reach the deleted model.
void LogModelTest::modelGoesBeforeItsLog()
{
    Log *log = nullptr;
    LogSrc *source = nullptr;
    LogCreate(&log);
    LogSetSeverityMask(log, LOG_MASK_EVERYTHING);
    LogSrcCreate(&source);
    LogAttachSrc(log, source);
    {
        // The inner block ends the model's life while the log and the source go on.
        LogModel model;
        LogAttachDest(log, model.logDest());
        LogSrcMessage(source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", "while it lives");
        QCOMPARE(model.rowCount(), 1);
    }
    // The destination was never detached, so this message still goes to the log; the call must
    // return 0 without the model.
    QCOMPARE(LogSrcMessage(source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", "after"), 0);
    LogSrcDestroy(source);
    LogDestroy(log);
}

void LogModelTest::paneForm()
{
    Pane pane;
    LogView view(&pane.model);
    QWidget *widget = view.widget();
    QVERIFY(qobject_cast<LogTableView *>(view.table()));
    QCOMPARE(view.table()->model(), &pane.model);
    auto *empty = widget->findChild<QPushButton *>(QStringLiteral("pushButtonEmpty"));
    auto *hide = widget->findChild<QCheckBox *>(QStringLiteral("checkBoxHideIfSuccessful"));
    auto *severity = widget->findChild<QComboBox *>(QStringLiteral("comboBoxSeverity"));
    // findChild gives null for a name or type that the form does not have, so this comes before
    // the first use.
    QVERIFY(empty && hide && severity);
    QCOMPARE(empty->text(), QStringLiteral("Empty"));
    QCOMPARE(hide->text(), QStringLiteral("Hide if successful"));
    QVERIFY(hide->isChecked());
    QCOMPARE(severity->count(), 3);
    QCOMPARE(severity->itemText(1), QStringLiteral("Debug Messages Since Error"));
    widget->resize(600, 200);
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget));

    QTest::mouseClick(hide, Qt::LeftButton);
    QVERIFY(!view.hideIfSuccessful());
    // Choosing an entry must reach the model's mask at once; the last one lets everything through.
    severity->setCurrentIndex(2);
    QCOMPARE(pane.model.severityMask(), int(LOG_MASK_EVERYTHING));

    // Bit 80 is byte 10, and the double click below must report the byte.
    LOG_POS bits{80, LENGTH_UNIT_BITS, 0, 0};
    pane.write(SEVERITY_ERROR, "at byte ten", &bits);
    QSignalSpy clicked(&view, &LogView::sigItemDoubleClicked);
    QCoreApplication::processEvents();
    const QRect cell = view.table()->visualRect(pane.model.index(0, 4));
    QTest::mouseClick(view.table()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(view.table()->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    // The single click before it must not send the signal, or the count would be 2.
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).value<FILEPOS>(), FILEPOS(10));

    pane.write(SEVERITY_INFO, "highlighted", nullptr, LOG_FLAG_HIGHLIGHT);
    // "at byte ten" is row 0, so the highlighted message is row 1. With nothing selected, value(0)
    // gives an invalid index with row -1, and the comparison fails without reading past the list.
    QCOMPARE(view.table()->selectionModel()->selectedRows().value(0).row(), 1);
    QTest::mouseClick(empty, Qt::LeftButton);
    QCOMPARE(pane.model.rowCount(), 0);

    // A form with standard widgets only loads as with a plain loader.
    QBuffer form;
    form.setData("<ui version=\"4.0\"><class>F</class><widget class=\"QWidget\" name=\"F\">"
                 "<layout class=\"QVBoxLayout\"><item><widget class=\"QTableView\" name=\"t\"/></item></layout>"
                 "</widget></ui>");
    TrellanUiLoader loader;
    std::unique_ptr<QWidget> plain(loader.load(&form));
    QVERIFY(plain);
    QVERIFY(!qobject_cast<LogTableView *>(plain->findChild<QTableView *>(QStringLiteral("t"))));
}

void LogModelTest::positionMenu()
{
    LogTableView view;
    Pane pane;
    pane.write(SEVERITY_INFO, "x");
    view.setModel(&pane.model);
    view.resize(500, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_HEX);
    // Both points are in viewport coordinates, two pixels inside the left edge of their column.
    const QPoint overPosition(view.columnViewportPosition(0) + 2, 5);
    const QPoint overMessage(view.columnViewportPosition(4) + 2, 5);
    QVERIFY(!LogTableViewTest::menu(&view, overMessage));
    std::unique_ptr<QMenu> menu(LogTableViewTest::menu(&view, overPosition));
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    // The first entry is hex, checked because the format was set to hex before the menu was built.
    QVERIFY(menu->actions().at(0)->isChecked());
    menu->actions().at(1)->trigger();
    QCOMPARE(TrellanPreferences::instance()->logPositionFormat(), LINE_NUMBER_FORMAT_DECIMAL);
    // The preferences object outlives this test, so the format is put back.
    TrellanPreferences::instance()->setLogPositionFormat(LINE_NUMBER_FORMAT_HEX);
}

TRELLAN_APP_TEST_MAIN(LogModelTest)
#include "test_logmodel.moc"
