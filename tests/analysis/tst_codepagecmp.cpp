// The encoding comparison window driven through its fields: the two sides
// in step, hex input cleaned, the latest input winning over a running
// comparison, and a stop that ends within a second.
#include "paneltest.h"

#include "CodePageCmp/CodePageCmp.h"
#include "Helpers/HexStrConverter.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>

namespace {

// Types text of any script: each character as a key event carrying it.
void Type(QWidget *widget, const QString &text)
{
    // Goes by UTF-16 units, so a character outside the basic plane would arrive as two events.
    for (QChar c : text) {
        // For ASCII letters and digits Qt's key code is the upper-case character code. Other
        // characters have no key given here; the field takes them from the event's text.
        const int key = c.unicode() < 128 ? static_cast<int>(QChar(c).toUpper().unicode()) : int(Qt::Key_unknown);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        // sendEvent returns after the widget has handled the key, which is why tests may read the
        // fields right after Type.
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

bool TableShown(CodePageCmp &window)
{
    // Waits at most 600 times 50 ms, about 30 seconds. qWait keeps the event loop running, so the
    // window can take in its results meanwhile. isHidden is asked and not isVisible, because some
    // tests never show the window and its table would then never count as visible.
    for (int i = 0; i < 600 && (window.isComparing() || window.resultsTable()->isHidden()); ++i)
        QTest::qWait(50);
    return !window.isComparing() && !window.resultsTable()->isHidden();
}

// Finds a row by its code page in column 0, since sorting moves rows about. Gives -1 if there is
// none.
int RowOf(QTableWidget *table, const QString &codePage)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 0)->text() == codePage)
            return row;
    return -1;
}

// Column 1 holds the confidence, 2 the text and 3 the hex. A missing row and a missing item both
// give a null string instead of a crash.
QString Cell(QTableWidget *table, const QString &codePage, int column)
{
    const int row = RowOf(table, codePage);
    const QTableWidgetItem *item = row >= 0 ? table->item(row, column) : nullptr;
    return item ? item->text() : QString();
}

} // namespace

// Qt Test runs each private slot as a test of its own. Each one builds its own window, so no input
// or sort order carries over.
class CodePageCmpTest : public QObject {
    Q_OBJECT
private slots:
    void typingTextFillsTheHexSide()
    {
        CodePageCmp window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Encoding Comparison"));
        // Lower case on purpose: the name must be found regardless of case and shown in the list's
        // own spelling.
        window.setEncoding(QStringLiteral("utf-8"));
        QCOMPARE(window.encodingBox()->currentText(), QStringLiteral("UTF-8"));
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::mouseClick(window.textField(), Qt::LeftButton);
        Type(window.textField(), QString::fromUtf8("Aé"));
        // The other field follows each key at once, while the table has to be waited for.
        QCOMPARE(window.hexField()->text(), QStringLiteral("41 C3 A9"));
        QVERIFY(TableShown(window));
        QTableWidget *table = window.resultsTable();
        QCOMPARE(Cell(table, QStringLiteral("UTF-8"), 3), QStringLiteral("41 C3 A9"));
        QCOMPARE(Cell(table, QStringLiteral("UTF-8"), 2), QString::fromUtf8("Aé"));
        QCOMPARE(Cell(table, QStringLiteral("UTF-16BE"), 3), QStringLiteral("00 41 00 E9"));
        // The column shows the hex side read in each code page: C3 A9 is one character in UTF-8
        // but two in Latin-1.
        QCOMPARE(Cell(table, QStringLiteral("ISO_8859-1:1987"), 2), QString::fromUtf8("AÃ©"));
    }

    void nonHexCharactersAreDropped()
    {
        CodePageCmp window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QLineEdit *hex = window.hexField();
        QTest::mouseClick(hex, Qt::LeftButton);
        Type(hex, QStringLiteral("4g1"));
        // The g leaves no trace, and the cursor stands behind the two digits that remain.
        QCOMPARE(hex->text(), QStringLiteral("41"));
        QCOMPARE(hex->cursorPosition(), 2);
        // Puts the cursor between the digits, to show that a dropped character does not push it to
        // the end.
        QTest::keyClick(hex, Qt::Key_Left);
        Type(hex, QStringLiteral("x"));
        QCOMPARE(hex->text(), QStringLiteral("41"));
        QCOMPARE(hex->cursorPosition(), 1);
        QVERIFY(hex->hasFocus());
        // Without the focus the digits are shown in pairs.
        QTest::mouseClick(window.textField(), Qt::LeftButton);
        // One pair needs no blank, so the text is the same with and without the focus.
        QTRY_COMPARE(hex->text(), QStringLiteral("41"));
        QTest::mouseClick(hex, Qt::LeftButton);
        QTest::keyClick(hex, Qt::Key_End);
        Type(hex, QStringLiteral("4243"));
        QTest::mouseClick(window.textField(), Qt::LeftButton);
        // The blanks appear only once the focus has left; typed without any, 414243 becomes three
        // pairs.
        QTRY_COMPARE(hex->text(), QStringLiteral("41 42 43"));
        QCOMPARE(window.textField()->text(), QStringLiteral("ABC"));
    }

    void theLatestInputWins()
    {
        CodePageCmp window;
        window.setEncoding(QStringLiteral("UTF-8"));
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTableWidget *table = window.resultsTable();
        // Sorted by text, so rows move between comparisons.
        table->sortItems(2);
        QTest::mouseClick(window.textField(), Qt::LeftButton);
        const QString typed = QString::fromUtf8("Ünïcödé tëxt, typed fast");
        // Every character is an edit of its own, so new input arrives while an earlier comparison
        // may still be running.
        Type(window.textField(), typed);
        QVERIFY(TableShown(window));
        std::atomic<bool> stop{false};
        StringFactoryQT factory;
        // The expected rows come from a direct run on the final text. It needs no detector, as
        // only text and hex are compared.
        const QVector<CodePageRow> expected =
            CodePageComparison::run(factory.availableEncodings(), typed,
                                    HexStrConverter::textToHex(typed, QStringLiteral("UTF-8")), nullptr, stop);
        QCOMPARE(table->rowCount(), expected.size());
        // Looked up by code page and not by index, because the table is in the order of its text
        // column.
        for (const CodePageRow &row : expected) {
            QCOMPARE(Cell(table, row.codePage, 2), row.text);
            QCOMPARE(Cell(table, row.codePage, 3), row.hex);
        }
    }

    void switchingTheCodePageConvertsTheSideNotEditedLast()
    {
        CodePageCmp window;
        window.setEncoding(QStringLiteral("windows-1252"));
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Hex edited last: the text is the bytes read in the new code page.
        QTest::mouseClick(window.hexField(), Qt::LeftButton);
        Type(window.hexField(), QStringLiteral("C4E4"));
        QCOMPARE(window.textField()->text(), QString::fromUtf8("Ää"));
        // The bytes C4 E4 stay as they are and read as Cyrillic letters in this code page.
        window.setEncoding(QStringLiteral("ISO_8859-5:1988"));
        QCOMPARE(window.textField()->text(), QString::fromUtf8("Фф"));
        // Blanks are removed first, so the check does not depend on whether the field shows pairs
        // at the moment.
        QCOMPARE(window.hexField()->text().remove(QLatin1Char(' ')), QStringLiteral("C4E4"));
        // Text edited last: the bytes are the text written in the new code page.
        QTest::mouseClick(window.textField(), Qt::LeftButton);
        // With everything selected, the first typed character replaces the old text.
        window.textField()->selectAll();
        Type(window.textField(), QString::fromUtf8("Жж"));
        QCOMPARE(window.hexField()->text(), QStringLiteral("B6 D6"));
        window.setEncoding(QStringLiteral("KOI8-R"));
        // Only the first byte changes, from B6 to F6; the small letter is D6 in both code pages.
        QCOMPARE(window.hexField()->text(), QStringLiteral("F6 D6"));
        QCOMPARE(window.textField()->text(), QString::fromUtf8("Жж"));
        QVERIFY(TableShown(window));
    }

    void bytesFromTheDocument()
    {
        CodePageCmp window;
        window.setEncoding(QStringLiteral("UTF-8"));
        const unsigned char bytes[] = {'H', 'e', 'l', 'l', 'o', 0xC3, 0xA9};
        // Fills both fields and starts a comparison with no typing and without the window being
        // shown. The bytes then count as the side edited last.
        window.setBytes(bytes, sizeof bytes);
        QCOMPARE(window.hexField()->text(), QStringLiteral("48 65 6C 6C 6F C3 A9"));
        QCOMPARE(window.textField()->text(), QString::fromUtf8("Helloé"));
        QVERIFY(TableShown(window));
        QCOMPARE(Cell(window.resultsTable(), QStringLiteral("UTF-8"), 2), QString::fromUtf8("Helloé"));
        // A change of code page reads the same bytes anew.
        window.setEncoding(QStringLiteral("ISO_8859-1:1987"));
        QCOMPARE(window.textField()->text(), QString::fromUtf8("HelloÃ©"));
    }

    void anOddFirstDigitIsAByteOfItsOwn()
    {
        CodePageCmp window;
        window.setEncoding(QStringLiteral("UTF-8"));
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::mouseClick(window.hexField(), Qt::LeftButton);
        // Seven digits again, now through the field. The text field keeps the control byte as a
        // tab, where a comparison row shows a blank.
        Type(window.hexField(), QStringLiteral("9414243"));
        // 09 41 42 43
        QCOMPARE(window.textField()->text(), QStringLiteral("\tABC"));
    }

    void closingHidesAndAStopEndsWithinASecond()
    {
        // On the heap, so that the destructor can be run and timed at a chosen moment.
        auto *window = new CodePageCmp;
        window->show();
        // Closing must only hide the window, as it is used again below.
        QVERIFY(window->close());
        QVERIFY(window->isHidden());
        // A comparison long enough to run for seconds.
        const QString text = QString::fromUtf8("Größe ✓ ").repeated(40000);
        window->textField()->setText(text);
        // setText does not send textEdited, so the slot is called by hand, as if the user had
        // typed the text.
        window->slotTextEdited(text);
        QTRY_VERIFY(window->isComparing());
        QTest::qWait(100);
        // Makes sure the destructor meets a running comparison; a finished one would make the time
        // limit meaningless.
        QVERIFY(window->isComparing());
        QElapsedTimer timer;
        timer.start();
        delete window; // stops the comparison and waits for it
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    }

    void confidenceSortsAsANumber()
    {
        CodePageCmp window;
        window.setEncoding(QStringLiteral("UTF-8"));
        const QByteArray text = QString::fromUtf8("Ein Text über Größen, Maße und Gewichte für die Prüfung.").toUtf8();
        window.setBytes(reinterpret_cast<const unsigned char *>(text.constData()), text.size());
        QVERIFY(TableShown(window));
        QTableWidget *table = window.resultsTable();
        // Sorted as text, 9 would come before 85; the loop below would catch that.
        table->sortItems(1, Qt::DescendingOrder);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("UTF-8"));
        // Larger than any confidence, so the first row passes.
        double previous = 1e9;
        for (int row = 0; row < table->rowCount(); ++row) {
            const double confidence = table->item(row, 1)->data(Qt::DisplayRole).toDouble();
            QVERIFY(confidence <= previous);
            previous = confidence;
        }
    }
};

// The moc file below is included because the Q_OBJECT class is defined in this source file and not
// in a header.
ANALYSIS_TEST_MAIN(CodePageCmpTest)
#include "tst_codepagecmp.moc"
