// Values the user types into a binary document's fixed-width fields: the
// results tree's Value column, written back into the bytes through the
// tree's editor, and the go-to field over a 20 GiB sparse file.  What a field
// can hold reaches it whole; text that is no value, or a number the field
// cannot hold, is refused with a message and nothing is written.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "ReferenceDocumentQT/ResultsTreeView.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

using namespace mappingtest;

namespace {

// Little endian: count u32 at 0, small u8 at 4, delta i8 at 5, ratio float
// at 6, pair (2 bytes) at 10, tag (4 characters) at 12, big u64 at 16, flags
// u16 shown in hexadecimal at 24.
const char kGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.17">
<grammar name="Values" start="id:1" fileextension="values">
<structure name="file" id="1" endian="little" signed="no" encoding="ISO-8859-1">
    <number name="count" id="2" type="integer" length="4"/>
    <number name="small" id="3" type="integer" length="1"/>
    <number name="delta" id="4" type="integer" length="1" signed="yes"/>
    <number name="ratio" id="5" type="float" length="4"/>
    <binary name="pair" id="6" length="2"/>
    <string name="tag" id="7" type="fixed-length" length="4"/>
    <number name="big" id="8" type="integer" length="8"/>
    <number name="flags" id="9" type="integer" length="2" display="hex"/>
</structure>
</grammar>
</tgrm>
)";

QByteArray fixture()
{
    return QByteArray::fromHex("01000000"
                               "02"
                               "03"
                               "0000803f"
                               "aabb") +
           QByteArray("TAG1") +
           QByteArray::fromHex("0500000000000000"
                               "3412");
}

} // namespace

class TypedNumbersTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void resultValues_data();
    void resultValues();
    void goToOnAHugeFile();

private:
    // Types the text into the Value cell of the named row, as a user does.
    void typeValue(const QString &name, const QString &text);

    QTemporaryDir m_dir;
    GrammarDocument *m_grammar = nullptr;
    TestDocument *m_document = nullptr;
    QString m_path;
};

void TypedNumbersTest::initTestCase()
{
    const QString grammarPath = m_dir.filePath(QStringLiteral("values.grammar"));
    writeFile(grammarPath, kGrammar);
    m_grammar = openGrammar(grammarPath);
    QVERIFY(m_grammar);
}

void TypedNumbersTest::cleanupTestCase()
{
    discard(m_document);
    m_document = nullptr;
    delete m_grammar;
}

void TypedNumbersTest::init()
{
    ModalAnswerer::clear();
    ModalAnswerer::setAnswer(QMessageBox::Ok);
}

void TypedNumbersTest::typeValue(const QString &name, const QString &text)
{
    ResultsTreeView *view = m_document->form()->resultsTreeView;
    view->expandAll();
    const QModelIndex row = findRow(m_document->resultsModel(), name);
    QVERIFY2(row.isValid(), qPrintable(name));
    const QModelIndex value = row.siblingAtColumn(5);
    QVERIFY(value.flags() & Qt::ItemIsEditable);
    view->scrollTo(value);
    const QPoint cell = view->visualRect(value).center();
    // The row is chosen with the mouse; Return opens its value's editor.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell);
    QTest::keyClick(view, Qt::Key_Return);
    auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    QVERIFY(editor);
    QCOMPARE(editor->parentWidget(), view->viewport());
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClicks(editor, text);
    // The delegate commits and closes the editor from the event loop.
    QPointer<QLineEdit> open(editor);
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_VERIFY(open.isNull());
}

void TypedNumbersTest::resultValues_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("at");
    QTest::addColumn<QByteArray>("written"); // empty: refused
    QTest::addColumn<QString>("message");
    const QByteArray none;
    QTest::newRow("u32 decimal") << "count"
                                 << "305419896" << 0 << QByteArray::fromHex("78563412") << "";
    QTest::newRow("u32 0xDEADBEEF") << "count"
                                    << "0xDEADBEEF" << 0 << QByteArray::fromHex("efbeadde") << "";
    QTest::newRow("u32 notanumber") << "count"
                                    << "notanumber" << 0 << none << "'notanumber' is not a number.";
    QTest::newRow("u32 12abc") << "count"
                               << "12abc" << 0 << none << "'12abc' is not a number.";
    QTest::newRow("u32 2^32") << "count"
                              << "4294967296" << 0 << none
                              << "4294967296 does not fit a 32 bit unsigned integer (0 to 4294967295).";
    QTest::newRow("u8 255") << "small"
                            << "255" << 4 << QByteArray::fromHex("ff") << "";
    QTest::newRow("u8 300") << "small"
                            << "300" << 4 << none << "300 does not fit an 8 bit unsigned integer (0 to 255).";
    QTest::newRow("u8 -1") << "small"
                           << "-1" << 4 << none << "-1 does not fit an 8 bit unsigned integer (0 to 255).";
    QTest::newRow("i8 -1") << "delta"
                           << "-1" << 5 << QByteArray::fromHex("ff") << "";
    QTest::newRow("i8 -129") << "delta"
                             << "-129" << 5 << none << "-129 does not fit an 8 bit signed integer (-128 to 127).";
    QTest::newRow("float 1.5") << "ratio"
                               << "1.5" << 6 << QByteArray::fromHex("0000c03f") << "";
    QTest::newRow("float abc") << "ratio"
                               << "abc" << 6 << none << "'abc' is not a number.";
    // Beyond the field's range: refused, not written as infinity.
    QTest::newRow("float 1e39") << "ratio"
                                << "1e39" << 6 << none
                                << "1e39 does not fit a 32 bit float (0, and magnitudes from 1e-45 to 3.4028235e+38).";
    QTest::newRow("float 1e400") << "ratio"
                                 << "1e400" << 6 << none
                                 << "1e400 does not fit a 32 bit float (0, and magnitudes from 1e-45 to "
                                    "3.4028235e+38).";
    QTest::newRow("float inf") << "ratio"
                               << "inf" << 6 << QByteArray::fromHex("0000807f") << "";
    QTest::newRow("float nan") << "ratio"
                               << "nan" << 6 << QByteArray::fromHex("0000c07f") << "";
    QTest::newRow("binary 1F 20") << "pair"
                                  << "1F 20" << 10 << QByteArray::fromHex("1f20") << "";
    QTest::newRow("binary zz") << "pair"
                               << "zz" << 10 << none << "'zz' is not hexadecimal bytes.";
    QTest::newRow("binary empty") << "pair"
                                  << "" << 10 << none << "'' is not hexadecimal bytes.";
    QTest::newRow("string") << "tag"
                            << "WXYZ" << 12 << QByteArray("WXYZ") << "";
    QTest::newRow("u64 all ones") << "big"
                                  << "18446744073709551615" << 16 << QByteArray::fromHex("ffffffffffffffff") << "";
    QTest::newRow("u64 2^64") << "big"
                              << "18446744073709551616" << 16 << none
                              << "18446744073709551616 does not fit a 64 bit unsigned integer (0 to "
                                 "18446744073709551615).";
    QTest::newRow("hex display, digits") << "flags"
                                         << "BEEF" << 24 << QByteArray::fromHex("efbe") << "";
    QTest::newRow("hex display, 0x") << "flags"
                                     << "0x12" << 24 << QByteArray::fromHex("1200") << "";
    QTest::newRow("hex display, xyz") << "flags"
                                      << "xyz" << 24 << none << "'xyz' is not a number.";
}

// Each case on the fixture as it was: the bytes of the field afterwards (in
// the window and, saved, on disk), and the message of a refusal.
void TypedNumbersTest::resultValues()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(int, at);
    QFETCH(QByteArray, written);
    QFETCH(QString, message);
    discard(m_document);
    m_path = m_dir.filePath(QStringLiteral("fixture.values"));
    writeFile(m_path, fixture());
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    m_document->setGrammar(m_grammar->grammar());
    QVERIFY(waitMapped(m_document));
    typeValue(name, text);
    QByteArray expected = fixture();
    if (written.isEmpty()) {
        QTRY_COMPARE(ModalAnswerer::texts(), QStringList{"Value not written: " + message + " Nothing was written."});
        QCOMPARE(documentBytes(m_document).toHex(), expected.toHex());
        QVERIFY(!m_document->isModified());
        return;
    }
    expected.replace(at, written.size(), written);
    QCOMPARE(documentBytes(m_document).toHex(), expected.toHex());
    QVERIFY(m_document->isModified());
    QVERIFY(saveAndWait(m_document, m_path));
    QCOMPARE(readFile(m_path).toHex(), expected.toHex());
    QTest::qWait(50);
    QCOMPARE(ModalAnswerer::texts(), QStringList());
}

// Positions past 0x7FFFFFFF reach the caret whole; an expression whose
// hexadecimal number the expression language would cut is refused, and so is
// a text that names no number, each with a word that says why.
void TypedNumbersTest::goToOnAHugeFile()
{
    discard(m_document);
    m_path = m_dir.filePath(QStringLiteral("huge.bin"));
    const qint64 size = qint64(20) << 30;
    makeSparseFile(m_path, size, {{0x4FFFFF000, "mark"}});
    m_document = openTestDocument(m_path);
    QVERIFY(m_document);
    QLineEdit *field = m_document->form()->lineEditGotoPosition;
    SelectionManagerQT *selections = m_document->selectionManager();
    auto go = [field](const QString &text) {
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    };
    struct Case {
        const char *text;
        qint64 position; // -1: refused, the caret stays
        const char *message;
    };
    const Case cases[] = {
        {"0x4FFFFF000", 0x4FFFFF000, ""},
        {"+0x10", 0x4FFFFF010, ""},
        {"-16", 0x4FFFFF000, ""},
        {"21474836479", size - 1, ""},
        {"20*1024*1024*1024-2", size - 2, ""},
        {"0x4FFFFF000+1", -1,
         "Go to position: The hexadecimal number 0x4FFFFF000 is above 0x7FFFFFFF, the largest an expression holds: "
         "type the number alone to use it whole. The caret stays where it is."},
        {"99999999999999999999", -1,
         "Go to position: 99999999999999999999 does not fit a position (-9223372036854775808 to "
         "9223372036854775807). The caret stays where it is."},
        {"0x7FFFFFFF", 0x7FFFFFFF, ""},
        // A name is no position, nor is what cannot be read.
        {"zz", -1, "Go to position: 'zz' is not a number. The caret stays where it is."},
        {"0x10+zz", -1, "Go to position: '0x10+zz' is not a number. The caret stays where it is."},
        {"3+", -1, "Go to position: '3+' is not a number. The caret stays where it is."},
    };
    for (const Case &c : cases) {
        ModalAnswerer::clear();
        const qint64 before = selections->cursorPosition();
        go(QString::fromLatin1(c.text));
        if (c.position < 0) {
            QCOMPARE(ModalAnswerer::texts(), QStringList{QString::fromLatin1(c.message)});
            QCOMPARE(selections->cursorPosition(), before);
        } else {
            QVERIFY2(ModalAnswerer::texts().isEmpty(), c.text);
            QCOMPARE(selections->cursorPosition(), c.position);
        }
    }
    go(QStringLiteral("0x4FFFFF000"));
    QCOMPARE(m_document->currentPosition(), BYTEARRAYPOS(0x4FFFFF000));
    QCOMPARE(documentBytes(m_document, 0x4FFFFF000, 4), QByteArray("mark"));
}

TRELLAN_APP_TEST_MAIN(TypedNumbersTest)
#include "test_typednumbers.moc"
