// A grammar window's save keeps what its strings map: a string set to fixed
// length with a length typed, then back to zero-terminated (the length field
// greyed out), maps the same before the save and after the file is opened
// again; a derived string that inherits its type (and its parent's "actual"
// length) still inherits it from the saved file, maps as before, and a
// second save writes the first one's bytes.
#include "AppTestSupport.h"
#include "EditorTestSupport.h"

#include "GrammarDocumentQT/GrammarOptionsWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QRegularExpression>

namespace {

const char *const kTerminated = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<tgrm version=\"1.17\"><grammar name=\"a\" start=\"file\">"
                                "<structure name=\"file\"><string name=\"s\" type=\"zero-terminated\"/></structure>"
                                "</grammar></tgrm>\n";

const char *const kDerived = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<tgrm version=\"1.17\"><grammar name=\"b\" start=\"C\">"
                             "<structure name=\"P\"><number name=\"n\" type=\"integer\" length=\"1\"/>"
                             "<string name=\"s\" type=\"fixed-length\" length=\"actual\"/>"
                             "<number name=\"after\" type=\"integer\" length=\"1\"/></structure>"
                             "<structure name=\"C\" extends=\"P\"><string name=\"s\" fillcolor=\"FF0000\"/></structure>"
                             "</grammar></tgrm>\n";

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

} // namespace

class SavedStringsTest : public QObject {
    Q_OBJECT

private slots:
    void savedGrammarMapsAsBefore_data();
    void savedGrammarMapsAsBefore();
};

void SavedStringsTest::savedGrammarMapsAsBefore_data()
{
    QTest::addColumn<QByteArray>("grammar");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("retype");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fixed length 8, then zero-terminated again")
        << QByteArray(kTerminated) << QByteArray("ab\0", 3) << QStringLiteral("file/s") << true
        << QStringLiteral("s: \"ab\"");
    QTest::newRow("derived string inheriting its type and an actual length")
        << QByteArray(kDerived) << QByteArray::fromHex("03616263646566") << QStringLiteral("C/s") << false
        << QStringLiteral("after: 97");
}

void SavedStringsTest::savedGrammarMapsAsBefore()
{
    QFETCH(QByteArray, grammar);
    QFETCH(QByteArray, data);
    QFETCH(QString, row);
    QFETCH(bool, retype);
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
    const OptionsStringWidgets &page = document->stringOptions();
    const bool typeDerived = page.checkBoxStringTypeDerived->isChecked();
    if (retype) {
        // As the user does: fixed length, a length of 8, zero-terminated again.
        QVERIFY(chooseInCombo(page.comboBoxStringType, QStringLiteral("Fixed length")));
        QVERIFY(page.lineEditStringLength->isEnabled());
        typeInto(page.lineEditStringLength, QStringLiteral("8"));
        QVERIFY(chooseInCombo(page.comboBoxStringType, QStringLiteral("Zero terminated")));
        QVERIFY(!page.lineEditStringLength->isEnabled());
        QCOMPARE(page.lineEditStringLength->text(), QStringLiteral("8"));
    }
    bool failed = true;
    const QString before = mapped(document->grammar(), dataPath, &failed);
    QVERIFY2(before.contains(expected), qPrintable(before));
    const bool failedBefore = failed;

    // Saved through Save As, as the user does, and opened again.
    answerSaveDialog(folder.path(), QStringLiteral("saved"));
    document->slotMenuFileSaveAs();
    const QString saved = folder.filePath(QStringLiteral("saved.grammar"));
    QVERIFY(QFileInfo::exists(saved));
    QVERIFY(!document->isModified());
    auto reopened = openGrammar(saved);
    QVERIFY(reopened);
    reopened->show();
    selectRow(reopened.get(), row);
    QCOMPARE(reopened->stringOptions().checkBoxStringTypeDerived->isChecked(), typeDerived);
    QCOMPARE(mapped(reopened->grammar(), dataPath, &failed), before);
    QCOMPARE(failed, failedBefore);

    // Saved once more: the same text, but for the identifiers' numbers.
    answerSaveDialog(folder.path(), QStringLiteral("again"));
    reopened->slotMenuFileSaveAs();
    const QString again = folder.filePath(QStringLiteral("again.grammar"));
    QVERIFY(QFileInfo::exists(again));
    QCOMPARE(idsInOrder(readFile(again)), idsInOrder(readFile(saved)));
}

TRELLAN_APP_TEST_MAIN(SavedStringsTest)
#include "test_saved_strings.moc"
