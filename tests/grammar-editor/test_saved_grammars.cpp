// A grammar window's save keeps what its elements map, as the pages show it,
// and a second save writes the first one's bytes:
// - a string set to fixed length with a length typed, then back to
//   zero-terminated (the length field greyed out); a derived string that
//   inherits its type (and its parent's "actual" length);
// - a number whose bounds were typed, then its signedness changed: the page
//   shows the bounds as the number's new signedness takes them, and the
//   mapping and the saved file take them so;
// - a derived number's own bound left empty where its parent has one, a
//   derived float whose length is made inherited, and a five-byte integer
//   made a float (a float's eight bytes);
// - an offset's length switched to bits.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "GrammarDocumentQT/GrammarOptionsWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QRegularExpression>

namespace {

QByteArray grammarOf(const char *start, const char *structures)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" start=\"") +
           start + "\">" + structures + "</grammar></tgrm>\n";
}

const char *const kTerminated = "<structure name=\"file\"><string name=\"s\" type=\"zero-terminated\"/></structure>";

const char *const kDerivedString = "<structure name=\"P\"><number name=\"n\" type=\"integer\" length=\"1\"/>"
                                   "<string name=\"s\" type=\"fixed-length\" length=\"actual\"/>"
                                   "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>"
                                   "<structure name=\"C\" extends=\"P\"><string name=\"s\" fillcolor=\"FF0000\"/>"
                                   "</structure>";

// A number that may be left out (its bounds must hold), then another.
const char *const kSignedNumber = "<structure name=\"file\"><number name=\"n\" type=\"integer\" length=\"1\" "
                                  "signed=\"yes\" repeatmin=\"0\" mustmatch=\"yes\"/>"
                                  "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>";

const char *const kUnsignedNumber = "<structure name=\"file\"><number name=\"n\" type=\"integer\" length=\"1\" "
                                    "signed=\"no\" repeatmin=\"0\" mustmatch=\"yes\"/>"
                                    "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>";

const char *const kDerivedBound = "<structure name=\"P\"><number name=\"n\" type=\"integer\" length=\"1\" "
                                  "repeatmin=\"0\" mustmatch=\"yes\" minval=\"10\"/>"
                                  "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>"
                                  "<structure name=\"C\" extends=\"P\"><number name=\"n\" fillcolor=\"FF0000\"/>"
                                  "</structure>";

const char *const kDerivedFloat = "<structure name=\"P\"><number name=\"f\" type=\"integer\" length=\"2\"/>"
                                  "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>"
                                  "<structure name=\"C\" extends=\"P\"><number name=\"f\" type=\"float\" "
                                  "length=\"32\" lengthunit=\"bit\"/></structure>";

const char *const kWideNumber = "<structure name=\"file\"><number name=\"f\" type=\"integer\" length=\"5\"/>"
                                "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>";

const char *const kWideOffset = "<structure name=\"T\"><number name=\"t\" type=\"integer\" length=\"1\"/></structure>"
                                "<structure name=\"file\"><offset name=\"o\" length=\"3\" references=\"T\"/>"
                                "</structure>";

// A written grammar with its identifiers numbered in the order they first
// appear: each reading gives its objects new ones.
QString idsInOrder(const QByteArray &written)
{
    QString text = QString::fromUtf8(written);
    QHash<QString, int> ordinals;
    const QRegularExpression id(QStringLiteral("(id=\"|id:)(\\d+)"));
    QString out;
    int last = 0;
    for (auto match = id.globalMatch(text); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        const int ordinal = ordinals.value(found.captured(2), ordinals.size() + 1);
        ordinals.insert(found.captured(2), ordinal);
        out += text.mid(last, found.capturedStart(2) - last) + QString::number(ordinal);
        last = found.capturedEnd(2);
    }
    return out + text.mid(last);
}

// Empties the field as the user does, and ends the edit.
void empty(QLineEdit *field)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Return);
}

// The row's edit on its page, as the user makes it; false when a step could
// not be taken.
bool edit(GrammarDocument *document, const QString &steps)
{
    const OptionsStringWidgets &text = document->stringOptions();
    const OptionsNumberWidgets &number = document->numberOptions();
    const OptionsOffsetWidgets &offset = document->offsetOptions();
    if (steps == QLatin1String("retype string")) {
        // Fixed length, a length of 8, zero-terminated again.
        if (!chooseInCombo(text.comboBoxStringType, QStringLiteral("Fixed length")))
            return false;
        typeInto(text.lineEditStringLength, QStringLiteral("8"));
        return chooseInCombo(text.comboBoxStringType, QStringLiteral("Zero terminated"));
    }
    if (steps == QLatin1String("bounds, then unsigned")) {
        typeInto(number.lineEditNumberMinValue, QStringLiteral("-5"));
        typeInto(number.lineEditNumberMaxValue, QStringLiteral("-1"));
        return chooseInCombo(number.comboBoxNumberSigned, QStringLiteral("No"));
    }
    if (steps == QLatin1String("minimum, then signed")) {
        typeInto(number.lineEditNumberMinValue, QStringLiteral("1"));
        return chooseInCombo(number.comboBoxNumberSigned, QStringLiteral("Yes"));
    }
    if (steps == QLatin1String("own minimum emptied")) {
        takeOver(number.checkBoxNumberMinDerived);
        typeInto(number.lineEditNumberMinValue, QStringLiteral("3"));
        empty(number.lineEditNumberMinValue);
    } else if (steps == QLatin1String("length inherited")) {
        number.checkBoxNumberLengthDerived->click();
    } else if (steps == QLatin1String("made a float")) {
        // The length box follows at once.
        return chooseInCombo(number.comboBoxNumberType, QStringLiteral("Floating point")) &&
               number.comboBoxNumberLenSize->currentText() == QLatin1String("8");
    } else if (steps == QLatin1String("length in bits")) {
        return chooseInCombo(offset.comboBoxOffsetLenType, QStringLiteral("Bits")) &&
               offset.comboBoxOffsetLenSize->currentText() == QLatin1String("8");
    }
    return true;
}

// What the row's page shows of what the steps change.
QString shownOn(GrammarDocument *document, const QString &steps)
{
    const OptionsStringWidgets &text = document->stringOptions();
    const OptionsNumberWidgets &number = document->numberOptions();
    const OptionsOffsetWidgets &offset = document->offsetOptions();
    auto derived = [](QCheckBox *box) { return box->isChecked() ? QStringLiteral(" inherited") : QStringLiteral(" own"); };
    if (steps == QLatin1String("retype string"))
        return text.lineEditStringLength->text() + (text.lineEditStringLength->isEnabled() ? " on" : " off") +
               derived(text.checkBoxStringTypeDerived);
    if (steps == QLatin1String("inherited string"))
        return (text.lineEditStringLength->isEnabled() ? "on" : "off") + derived(text.checkBoxStringTypeDerived);
    if (steps.contains(QLatin1String("imum")) || steps.contains(QLatin1String("bounds")))
        return number.lineEditNumberMinValue->text() + QLatin1Char(' ') + number.lineEditNumberMaxValue->text() +
               derived(number.checkBoxNumberMinDerived);
    if (steps == QLatin1String("length inherited") || steps == QLatin1String("made a float"))
        return number.comboBoxNumberLenSize->currentText() + QLatin1Char(' ') +
               number.comboBoxNumberLenType->currentText() + derived(number.checkBoxNumberLengthDerived);
    if (steps == QLatin1String("length in bits"))
        return offset.comboBoxOffsetLenSize->currentText() + QLatin1Char(' ') +
               offset.comboBoxOffsetLenType->currentText();
    return QString();
}

} // namespace

class SavedGrammarsTest : public QObject {
    Q_OBJECT

private slots:
    void savedGrammarMapsAsBefore_data();
    void savedGrammarMapsAsBefore();
};

void SavedGrammarsTest::savedGrammarMapsAsBefore_data()
{
    QTest::addColumn<QByteArray>("grammar");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fixed length 8, then zero-terminated again")
        << grammarOf("file", kTerminated) << QByteArray("ab\0", 3) << QStringLiteral("file/s")
        << QStringLiteral("retype string") << QStringLiteral("8 off own") << QStringLiteral("s: \"ab\"");
    QTest::newRow("derived string inheriting its type and an actual length")
        << grammarOf("C", kDerivedString) << QByteArray::fromHex("03616263646566") << QStringLiteral("C/s")
        << QStringLiteral("inherited string") << QStringLiteral("off inherited") << QStringLiteral("after: 97");
    // The bounds -5 and -1 of a signed byte, which no unsigned number reaches.
    QTest::newRow("signed bounds -5 and -1, then unsigned")
        << grammarOf("file", kSignedNumber) << QByteArray::fromHex("FD07") << QStringLiteral("file/n")
        << QStringLiteral("bounds, then unsigned")
        << QStringLiteral("18446744073709551611 18446744073709551615 own") << QStringLiteral("after: 253");
    // A minimum of 1, which the signed byte -3 is below.
    QTest::newRow("unsigned minimum 1, then signed, a negative number")
        << grammarOf("file", kUnsignedNumber) << QByteArray::fromHex("FD07") << QStringLiteral("file/n")
        << QStringLiteral("minimum, then signed") << QStringLiteral("1  own") << QStringLiteral("after: 253");
    // No minimum of its own, where its parent's is 10.
    QTest::newRow("derived number's own minimum emptied")
        << grammarOf("C", kDerivedBound) << QByteArray::fromHex("0507") << QStringLiteral("C/n")
        << QStringLiteral("own minimum emptied") << QStringLiteral("  own") << QStringLiteral("after: 7");
    // Its parent's two bytes: a half float.
    QTest::newRow("derived float's length made inherited")
        << grammarOf("C", kDerivedFloat) << QByteArray::fromHex("3C0007000000") << QStringLiteral("C/f")
        << QStringLiteral("length inherited") << QStringLiteral("2 Bytes inherited") << QStringLiteral("after: 7");
    // Five bytes are no float's: a double's eight.
    QTest::newRow("five-byte integer made a float")
        << grammarOf("file", kWideNumber) << QByteArray::fromHex("3FF000000000000007") << QStringLiteral("file/f")
        << QStringLiteral("made a float") << QStringLiteral("8 Bytes own") << QStringLiteral("after: 7");
    // Three bytes are 24 bits, more than an offset has.
    QTest::newRow("offset of three bytes, then in bits")
        << grammarOf("file", kWideOffset) << QByteArray::fromHex("020507") << QStringLiteral("file/o")
        << QStringLiteral("length in bits") << QStringLiteral("8 Bits") << QStringLiteral("t: 7");
}

void SavedGrammarsTest::savedGrammarMapsAsBefore()
{
    QFETCH(QByteArray, grammar);
    QFETCH(QByteArray, data);
    QFETCH(QString, row);
    QFETCH(QString, steps);
    QFETCH(QString, shown);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source.grammar"));
    const QString dataPath = folder.filePath(QStringLiteral("data.bin"));
    writeFile(source, grammar);
    writeFile(dataPath, data);
    auto document = openGrammar(source);
    QVERIFY(document);
    document->show();
    selectRow(document.get(), row);
    QVERIFY(edit(document.get(), steps));
    // As the page shows it once the user comes back to the row.
    selectRow(document.get(), row.section(QLatin1Char('/'), 0, 0));
    selectRow(document.get(), row);
    QCOMPARE(shownOn(document.get(), steps), shown);
    bool failed = true;
    const QString before = mapped(document->grammar(), dataPath, &failed);
    QVERIFY2(before.contains(expected), qPrintable(before + readFile(source)));
    const bool failedBefore = failed;

    // Saved through Save As, as the user does, and opened again: the page
    // shows what it showed, and the grammar maps as before.
    answerSaveDialog(folder.path(), QStringLiteral("saved"));
    finishSave(document.get(), [&] { document->slotMenuFileSaveAs(); });
    const QString saved = folder.filePath(QStringLiteral("saved.grammar"));
    QVERIFY(QFileInfo::exists(saved));
    QVERIFY(!document->isModified());
    auto reopened = openGrammar(saved);
    QVERIFY(reopened);
    reopened->show();
    selectRow(reopened.get(), row);
    QCOMPARE(shownOn(reopened.get(), steps), shown);
    QCOMPARE(mapped(reopened->grammar(), dataPath, &failed), before);
    QCOMPARE(failed, failedBefore);

    // Saved once more: the same text, but for the identifiers' numbers.
    answerSaveDialog(folder.path(), QStringLiteral("again"));
    finishSave(reopened.get(), [&] { reopened->slotMenuFileSaveAs(); });
    const QString again = folder.filePath(QStringLiteral("again.grammar"));
    QVERIFY(QFileInfo::exists(again));
    QCOMPARE(idsInOrder(readFile(again)), idsInOrder(readFile(saved)));
}

TRELLAN_APP_TEST_MAIN(SavedGrammarsTest)
#include "test_saved_grammars.moc"
