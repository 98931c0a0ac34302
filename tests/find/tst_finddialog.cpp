// The find dialog driven by keystrokes: fields kept in step, searches
// started per keystroke, hits in the table, grouping of the hex fields.
#include "findtest.h"

#include "DataPanel/DataPanel.h"
#include "FindDialog/FindDialog.h"
#include "FindDialog/SearchResultsModel.h"

#include "bytearray.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>

// Drives a find dialog with simulated keys and clicks over a small array whose contents are known
// byte by byte. Qt Test runs init before and cleanup after each test function and data row, so the
// array is fresh each time, and a dialog local to a test is gone before its array is destroyed. A
// test types into a field, waits for the worker to go idle, then compares fields, labels and the
// result model with offsets that follow from the fixture.
class FindDialogTest : public QObject
{
    Q_OBJECT

    ByteArray *array = nullptr;

    // Saves a picture of the window when TRELLAN_FIND_SHOTS names a folder.
    static void shot(QWidget *w, const char *name)
    {
        const QString dir = qEnvironmentVariable("TRELLAN_FIND_SHOTS");
        if (!dir.isEmpty())
            w->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QLatin1String(".png"));
    }

    // Polls with the event loop running for up to 20 seconds, then gives signals still queued
    // another 30 ms to reach the dialog. The comma operator makes the second half yield true, so
    // the result is false only on a timeout.
    static bool waitIdle(FindDialog &d)
    {
        return QTest::qWaitFor([&]() { return !d.findWorker()->isRunning(); }, 20000) && (QTest::qWait(30), true);
    }

private slots:
    void init()
    {
        // Equal-length replacements keep the size at 4096 and the offsets fixed: AB at 16 and 20,
        // 2c 01 at 255, the text at 600 and ff at 700. Changing any of them changes the hit counts
        // expected below.
        QByteArray bytes(4096, '.');
        bytes.replace(16, 8, "AB..AB..");
        bytes.replace(255, 2, QByteArray::fromHex("2c01"));
        bytes.replace(600, 14, "embedded text!");
        bytes.replace(700, 1, QByteArray::fromHex("ff"));
        ByteArrayCreate(&array);
        ByteArrayInsertBytes(array, 0, bytes.constData(), quint64(bytes.size()));
    }
    void cleanup() { ByteArrayDestroy(array); }

    void typingTextFindsEveryOccurrence()
    {
        FindDialog d;
        d.setByteArray(array);
        d.setEncoding("ISO-8859-1");
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // The spy has to exist before the first key, or signals from early searches would be
        // missed.
        QSignalSpy changed(&d, &FindDialog::sigSearchResultsChanged);
        d.lineEditTextValue->setFocus();
        QTest::keyClicks(d.lineEditTextValue, "AB");
        QVERIFY(waitIdle(d));
        QCOMPARE(d.lineEditTextHex->text(), QString("41 42"));
        QCOMPARE(d.resultsModel()->rowCount(), 2);
        QCOMPARE(d.labelSearchResultsCount->text(), QString("2"));
        // The second AB starts at 16 + 4 = 20, which the position column shows in hex as 14.
        QCOMPARE(d.resultsModel()->data(d.resultsModel()->index(1, 0), Qt::DisplayRole).toString(), QString("14"));
        // A search may start for each key, so the number of signals depends on timing and only a
        // lower bound is checked.
        QVERIFY(changed.count() >= 1);
        shot(&d, "find-text");
        // Double-clicking a hit asks the hex view to go there.
        QList<FILEPOS> go;
        connect(&d, &FindDialog::sigHexEditorGotoPosition, this, [&](FILEPOS p) { go.append(p); });
        QTableView *table = d.tableViewSearchResults;
        // visualRect answers in viewport coordinates, so the clicks must go to the viewport and
        // not to the table itself.
        const QRect cell = table->visualRect(d.resultsModel()->index(1, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        // Exactly one entry is expected: a jump on the single click before it would add a second
        // 20 and fail here.
        QCOMPARE(go, QList<FILEPOS>{20});
    }

    // The hex field is free of blanks while edited and grouped after; an odd
    // number of digits is refused with a message.
    void hexFieldGroupingAndOddDigits()
    {
        FindDialog d;
        d.setByteArray(array);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.lineEditTextHex->setFocus();
        // Three digits leave half a byte, so nothing may be found; the 2 typed next completes 41
        // 42, which matches at 16 and 20.
        QTest::keyClicks(d.lineEditTextHex, "41 4");
        QVERIFY(waitIdle(d));
        QCOMPARE(d.resultsModel()->rowCount(), 0);
        QVERIFY(!d.labelFindMessage->text().isEmpty());
        QTest::keyClicks(d.lineEditTextHex, "2");
        QVERIFY(waitIdle(d));
        QCOMPARE(d.resultsModel()->rowCount(), 2);
        QVERIFY(d.labelFindMessage->text().isEmpty());
        d.activateWindow();
        d.lineEditTextValue->setFocus();
        // Grouping follows the loss of focus, which may be handled a little later, hence the
        // retrying comparison.
        QTRY_COMPARE(d.lineEditTextHex->text(), QString("41 42"));
        d.lineEditTextHex->setFocus();
        QTRY_COMPARE(d.lineEditTextHex->text(), QString("4142"));
    }

    void numbersPickTheirWidth_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("endianness");
        QTest::addColumn<QString>("sign");
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<int>("hits");
        // The byte FF stands once, at 700. 300 is 0x012C, so index 1 (little endian) gives 2C 01,
        // planted at 255, while index 0 gives 01 2C, which occurs nowhere. 70000 is 0x11170, too
        // large for 16 bits, and is widened to four bytes.
        QTest::newRow("-1") << "-1" << 0 << "Signed" << "8 Bit" << "FF" << 1;
        QTest::newRow("300 LE") << "300" << 1 << "Unsigned" << "16 Bit" << "2C 01" << 1;
        QTest::newRow("300 BE") << "300" << 0 << "Unsigned" << "16 Bit" << "01 2C" << 0;
        QTest::newRow("70000") << "70000" << 0 << "Unsigned" << "32 Bit" << "00 01 11 70" << 0;
    }
    void numbersPickTheirWidth()
    {
        QFETCH(QString, value);
        QFETCH(int, endianness);
        QFETCH(QString, sign);
        QFETCH(QString, width);
        QFETCH(QString, hex);
        QFETCH(int, hits);
        FindDialog d;
        d.setByteArray(array);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.tabWidgetStrings->setCurrentIndex(1);
        // Set before typing, so the digits are converted in the wanted byte order from the first
        // key on.
        d.comboBoxNumberFormatEndianness->setCurrentIndex(endianness);
        d.lineEditNumberValue->setFocus();
        QTest::keyClicks(d.lineEditNumberValue, value);
        QVERIFY(waitIdle(d));
        // The test sets neither sign nor width; both must have followed from the typed value.
        QCOMPARE(d.comboBoxNumberFormatSign->currentText(), sign);
        QCOMPARE(d.comboBoxNumberFormatBit->currentText(), width);
        QCOMPARE(d.lineEditNumberHex->text(), hex);
        QCOMPARE(d.resultsModel()->rowCount(), hits);
        if (value == "300" && endianness == 1)
            shot(&d, "find-number");
    }

    void stringsTabSearchesAtOnce()
    {
        FindDialog d;
        d.setByteArray(array);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // Chosen before the tab is changed, because changing the tab is what starts the search.
        d.comboBoxStringsEncoding->setCurrentText("US-ASCII");
        d.tabWidgetStrings->setCurrentIndex(3);
        QVERIFY(waitIdle(d));
        // The dots fill the rest of the file: one long run each side of the others.
        QVERIFY(d.resultsModel()->rowCount() >= 1);
        QCOMPARE(d.comboBoxStringsLength->currentText(), QString("8"));
        shot(&d, "find-strings");
        d.tabWidgetStrings->setCurrentIndex(2);
        d.lineEditMaskHex->setFocus();
        QTest::keyClicks(d.lineEditMaskHex, "80");
        QVERIFY(waitIdle(d));
        QCOMPARE(d.lineEditMaskBinary->text(), QString("10000000"));
        QCOMPARE(d.resultsModel()->rowCount(), 1); // only the FF byte has its top bit set
        shot(&d, "find-mask");
    }

    // Ctrl+F and typing: the keys reach the value field of the tab that is
    // up, on every opening, and a value typed before is replaced.
    void typingAfterOpeningGoesToTheValue()
    {
        FindDialog d;
        d.setByteArray(array);
        d.setEncoding("ISO-8859-1");
        d.show();
        d.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&d));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(d.lineEditTextValue));
        QTest::keyClicks(QApplication::focusWidget(), "AB");
        QVERIFY(waitIdle(d));
        QCOMPARE(d.resultsModel()->rowCount(), 2);

        d.hide();
        d.show();
        // The offscreen platform does not hand a window shown again the
        // activation a window manager gives it.
        QApplication::setActiveWindow(&d);
        QVERIFY(QTest::qWaitForWindowActive(&d));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(d.lineEditTextValue));
        // The whole old value must be selected, so that the first key replaces it instead of
        // adding to it.
        QCOMPARE(d.lineEditTextValue->selectedText(), QString("AB"));
        QTest::keyClicks(QApplication::focusWidget(), "embedded");
        QVERIFY(waitIdle(d));
        QCOMPARE(d.lineEditTextValue->text(), QString("embedded"));
        QCOMPARE(d.resultsModel()->rowCount(), 1);

        // Another tab: its first field takes the keys.
        const QList<QPair<int, QWidget *>> tabs{
            {1, d.lineEditNumberValue}, {2, d.lineEditMaskHex}, {3, d.comboBoxStringsLength}, {0, d.lineEditTextValue}};
        // Starts at tab 1 because tab 0 is already up and setting the same index again changes
        // nothing; tab 0 comes last, when it is a real change.
        for (const auto &tab : tabs) {
            d.tabWidgetStrings->setCurrentIndex(tab.first);
            QCOMPARE(QApplication::focusWidget(), tab.second);
        }
        // Passing through the strings tab can start a search, so it is left to finish before the
        // dialog goes out of scope.
        QVERIFY(waitIdle(d));
    }

    void dataPanelPicture()
    {
        DataPanel panel(array);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // Shows the two bytes 2c 01 at 255; beyond the window appearing, this test checks nothing
        // and serves the picture.
        panel.showValuesAt({255, 2});
        QTest::qWait(50);
        shot(&panel, "data-panel");
    }
};

FIND_TEST_MAIN(FindDialogTest)
#include "tst_finddialog.moc"
