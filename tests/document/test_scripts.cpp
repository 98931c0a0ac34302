// Scripts run from a binary document, in Lua and in Python: File and
// Selection scripts from the Script menu change the bytes as python3 changes
// a copy (and one undo takes the change back); Process Results scripts from
// the results-script box print what python3's struct reads; a data-type
// script reads and writes the bytes of custom elements; Generic scripts
// print.  A failing script names itself and its line in the message pane;
// an endless one leaves the window serving events and stops from its
// dialog, leaving the bytes as they were.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Comparison/DiffDocument.h"
#include "HexEditor/Selection.h"
#include "ReferenceDocumentQT/ReferenceDocumentForm.h"
#include "TrellanDocument/DocumentScriptRun.h"
#include "TrellanDocument/DocumentSeams.h"

#include "scriptmodule.h"

#include <QAction>
#include <QComboBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace mappingtest;

namespace {

// The two spellings do double duty: they are the language attribute in the test grammars and the
// prefix that printed lines carry in the message pane. Whatever is not Lua is taken as Python.
QString languageName(SCRIPT_LANGUAGE language)
{
    return language == SCRIPT_LANGUAGE_LUA ? QStringLiteral("Lua") : QStringLiteral("Python");
}

// A File or Selection script and what python3 does to a copy of the bytes
// (data: the bytes; s, n: the selection).
struct ByteScript {
    // Serves as the row name, the script's own name and the text by which byteScripts() finds the
    // menu entry, so it has to differ from row to row.
    const char *name;
    // Picks the global list the script is added to, and with it the entry function the source has
    // to define: processByteArray for File, processByteRange for Selection.
    SCRIPT_TYPE type;
    SCRIPT_LANGUAGE language;
    const char *source;
    // Offset and length in bytes. Both are 0 for File scripts; byteScripts() selects nothing when
    // the length is 0.
    qint64 selectionStart;
    qint64 selectionLength;
    // Statements on a single line, since they are pasted as they stand into a larger python3
    // program at the outermost indent. They change the bytearray in place.
    const char *python;
};

// The order of edits is part of each case, because offsets shift once bytes go in or out. In the
// first row 3735928559 is 0xDEADBEEF, put at 4 to 7; bytes 60 to 63 are cut next, and only then
// does 170 (0xAA) go in at the front, which leaves the file 3 bytes shorter. In the second row 04
// 03 02 01 lands at 40 and ends up at 38 after the cut. The last row sums bytes 20 to 24, old last
// byte included, before it overwrites byte 24.
const ByteScript kByteScripts[] = {
    {"File Lua: patch and cut", SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_LUA,
     "function processByteArray(a)\n"
     "  a:writeUnsignedInt(3735928559, 4, 4, ostrix.ENDIAN_BIG)\n"
     "  a:deleteRange(60, 4)\n"
     "  a:insertByte(0, 170)\n"
     "  print('patched ' .. a:getLength())\n"
     "end\n",
     0, 0, "data[4:8] = (0xDEADBEEF).to_bytes(4, 'big'); del data[60:64]; data.insert(0, 0xAA)"},
    {"File Python: patch and cut", SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_PYTHON,
     "def processByteArray(a):\n"
     "    a.writeUnsignedInt(0x01020304, 40, 4, ostrix.ENDIAN_LITTLE)\n"
     "    a.deleteRange(0, 2)\n"
     "    print('patched %d' % a.getLength())\n",
     0, 0, "data[40:44] = (0x01020304).to_bytes(4, 'little'); del data[0:2]"},
    {"Selection Lua: invert", SCRIPT_TYPE_SELECTION, SCRIPT_LANGUAGE_LUA,
     "function processByteRange(view, a, pos, len)\n"
     "  for i = pos, pos + len - 1 do\n"
     "    a:writeUnsignedInt(255 - view:readByte(i), i, 1, ostrix.ENDIAN_BIG)\n"
     "  end\n"
     "  print('inverted ' .. len)\n"
     "end\n",
     8, 8, "data[s:s+n] = bytes(255 - b for b in data[s:s+n])"},
    {"Selection Python: sum into last byte", SCRIPT_TYPE_SELECTION, SCRIPT_LANGUAGE_PYTHON,
     "def processByteRange(view, a, pos, length):\n"
     "    total = sum(view.readByte(pos + i) for i in range(length)) & 0xFF\n"
     "    a.writeUnsignedInt(total, pos + length - 1, 1, ostrix.ENDIAN_BIG)\n"
     "    print('sum %d' % total)\n",
     20, 5, "data[s+n-1] = sum(data[s:s+n]) & 0xFF"},
};

// The directory macro must expand to a string literal, as it is joined to the file name at compile
// time. processResults() relies on this grammar reading each 16 bytes as four little-endian 32-bit
// numbers named a, b, c and d, in that order.
const char kRecordsGrammar[] = TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar";

// A grammar with one script of its own (id 7, named so) and the elements
// of its structure "File".
QString scriptGrammar(const QString &name, const QString &type, const QString &language, const QString &source,
                      const QString &elements)
{
    // The source sits in a CDATA section, so that operators such as << in a Python script need no
    // escaping; a source holding the end mark of such a section would break the grammar. All five
    // texts go in with one arg() call, which does not search inserted text again, so a percent
    // sign in a script stays as written. The start structure is found by id 1 and the script by id
    // 7, so the elements passed in need other ids.
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<tgrm version="1.12">
    <grammar name="Scripted" start="id:1">
        <scripts>
            <script name="%1" type="%2" id="7"><source language="%3"><![CDATA[%4]]></source></script>
        </scripts>
        <structures>
            <structure name="File" id="1">%5</structure>
        </structures>
    </grammar>
</tgrm>
)")
        .arg(name, type, language, source, elements);
}

// A grammar of custom elements read and written by a data-type script.
QString customGrammar(const QString &language, const QString &source)
{
    // Eight bytes in all: lead at offset 0, first at 1 to 3, second at 4 to 6 and tail at 7. The
    // plain numbers on either side show whether the custom elements take up exactly their three
    // bytes. The script name BE24 turns up again in the message that
    // dataTypeWriteOverAChangedFile() waits for.
    return scriptGrammar(QStringLiteral("BE24"), QStringLiteral("DataType"), language, source, QStringLiteral(R"(
                <number name="lead" id="2" type="integer" length="1"/>
                <custom name="first" id="3" script="id:7" length="3"/>
                <custom name="second" id="4" script="id:7" length="3"/>
                <number name="tail" id="5" type="integer" length="1"/>
            )"));
}

// The custom grammar with the data-type script, opened, and the fixture
// mapped with it; false when any step fails.
bool mapCustomFixture(const QTemporaryDir &dir, const QString &language, const QString &source,
                      GrammarDocument **grammar, TestDocument **document)
{
    // Both files live in the caller's temporary directory, which therefore has to outlast the two
    // documents.
    const QString grammarPath = dir.filePath(QStringLiteral("custom.grammar"));
    const QString path = dir.filePath(QStringLiteral("fixture.bin"));
    writeFile(grammarPath, customGrammar(language, source).toUtf8());
    // fromHex skips the spaces. With the layout of customGrammar() lead is 09, first is 01 02 03,
    // second is a0 b0 c0 and tail is 07.
    writeFile(path, QByteArray::fromHex("090102 03a0b0c0 07"));
    *grammar = openGrammar(grammarPath);
    *document = *grammar ? openTestDocument(path) : nullptr;
    // Covers both failures, since the document is left null when the grammar did not open. The
    // grammar pointer may still be set when the result is false.
    if (!*document)
        return false;
    (*document)->setGrammar((*grammar)->grammar());
    // Returns only after the mapping has ended, so the caller can look up rows in the results tree
    // at once.
    return waitMapped(*document);
}

// A grammar with one Generic script of its own, "own".
QString genericGrammar(const QString &language, const QString &source)
{
    // The structure stays empty, as a Generic script needs no mapped element to run.
    return scriptGrammar(QStringLiteral("own"), QStringLiteral("Generic"), language, source, QString());
}

} // namespace

// QtTest runs the private slots in order, calling a method once for every row its _data partner
// adds. The global script lists are shared by all cases, so each case adds its scripts, runs them
// in a document of its own and takes them off again; a script left behind would show up in the
// menus of later cases. Most runs go through the same menu entries and buttons a user has, and are
// judged by the document's bytes and its message pane.
class ScriptsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The global lists have to stand before any case adds to them. If this check fails QtTest
        // skips the test methods.
        QVERIFY(TestGlobalScripts::install());
        // endless() starts its measurement only when the Stop dialog shows, so a short delay keeps
        // that case short.
        DocumentScriptRun::setDialogDelayMs(50);
    }
    void cleanupTestCase() { TestGlobalScripts::remove(); }

    void byteScripts_data()
    {
        // Rows carry only an index, because a plain int needs no metatype of its own;
        // byteScripts() looks the case up in the table again.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(sizeof kByteScripts / sizeof kByteScripts[0]); ++i)
            QTest::newRow(kByteScripts[i].name) << i;
    }
    // Chosen in the Script menu, each changes the bytes as python3 changes a
    // copy; its print reaches the message pane; one undo restores the file.
    void byteScripts()
    {
        QFETCH(int, index);
        const ByteScript &s = kByteScripts[index];
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.bin"));
        const QString expected = dir.filePath(QStringLiteral("expected.bin"));
        writeFile(path, fixtureBytes());
        // The expected bytes are worked out from the file on disk, before any script touches the
        // document. The script's statements are filled in last, so that nothing in them can be
        // taken for a placeholder. The closing print tells success from failure: a program that
        // stops on an exception never gets to it, and the output stays empty.
        QVERIFY(!python(QStringLiteral("import sys\ndata = bytearray(open(sys.argv[1], 'rb').read())\n"
                                       "s, n = %1, %2\n%3\nopen(sys.argv[2], 'wb').write(data)\nprint('ok')")
                            .arg(s.selectionStart)
                            .arg(s.selectionLength)
                            .arg(QString::fromLatin1(s.python)),
                        {path, expected})
                     .isEmpty());
        OwnScript script(QString::fromLatin1(s.name), s.type, s.language, QString::fromLatin1(s.source));
        // Listed before the document is opened, so that the Script menu can offer it.
        ScriptCollectionAddScript(TestGlobalScripts::of(s.type), script.get());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        if (s.selectionLength)
            selectRange(document, s.selectionStart, s.selectionLength);
        QAction *action = scriptAction(document, QString::fromLatin1(s.name));
        QVERIFY(action);
        // The bytes are compared straight afterwards without waiting, so the run has to be over
        // when trigger() returns.
        action->trigger();
        // Taken once here, so that the checks below judge the same text and can show it when they
        // fail.
        const QString pane = messages(document);
        QCOMPARE(documentBytes(document), readFile(expected));
        // Both File scripts print "patched", while the Selection scripts differ by language: the
        // Lua one prints "inverted 8" and the Python one "sum" and a number. A new row in the
        // table has to print the word chosen here for its type and language.
        const QString said = s.type == SCRIPT_TYPE_FILE          ? QStringLiteral("patched")
                             : s.language == SCRIPT_LANGUAGE_LUA ? QStringLiteral("inverted")
                                                                 : QStringLiteral("sum");
        QVERIFY2(pane.contains(said), qPrintable(pane));
        // Matching bytes alone would not show that a script reported an error after its last edit.
        QVERIFY(!pane.contains(QStringLiteral("failed")));
        QVERIFY(document->isModified());
        // One step takes the script's work back.
        document->undoStack()->undo();
        // The Lua File script makes three separate edits, so getting the fixture back from a
        // single undo shows that they were recorded as one step.
        QCOMPARE(documentBytes(document), fixtureBytes());
        ScriptCollectionRemoveScript(TestGlobalScripts::of(s.type), script.get());
        discard(document);
    }

    // A Selection script with no byte selected (the caret's byte counts as
    // selected, so: an empty file) does nothing.
    void selectionScriptWithoutSelection()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("empty.bin"));
        writeFile(path, QByteArray());
        // The script leaves two traces, an inserted byte and a printed line, so a run would be
        // noticed even if its change to the bytes were thrown away.
        OwnScript script(QStringLiteral("wipe"), SCRIPT_TYPE_SELECTION, SCRIPT_LANGUAGE_LUA,
                         QStringLiteral("function processByteRange(v, a, p, n) a:insertByte(0, 1) print('ran') end"));
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_SELECTION), script.get());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        scriptAction(document, QStringLiteral("wipe"))->trigger();
        // Taken off the list before the checks, because a failing check returns from the method at
        // once.
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_SELECTION), script.get());
        QCOMPARE(documentBytes(document), QByteArray());
        QVERIFY(!messages(document).contains(QStringLiteral("ran")));
        discard(document);
    }

    void processResults_data()
    {
        // The language travels as an int, and the test method casts it back to the enum.
        QTest::addColumn<int>("language");
        QTest::newRow("Lua") << int(SCRIPT_LANGUAGE_LUA);
        QTest::newRow("Python") << int(SCRIPT_LANGUAGE_PYTHON);
    }
    // Chosen in the results-script box, Process Results prints each number
    // of the records; python3's struct reads the same numbers.
    void processResults()
    {
        QFETCH(int, language);
        const auto lang = static_cast<SCRIPT_LANGUAGE>(language);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.records"));
        writeFile(path, fixtureBytes());
        // Results of other types are passed over, so only the elements of a structure are printed.
        // The N at the start marks these lines for the pattern used further down. The Lua source
        // takes the type constant from the ostrix table, whereas the Python source uses it without
        // a prefix and so depends on the name being there directly.
        const QString source =
            lang == SCRIPT_LANGUAGE_LUA
                ? QStringLiteral("function processResult(r)\n"
                                 "  if r:getType() == ostrix.RESULT_STRUCTURE_ELEMENT_TYPE then\n"
                                 "    print('N ' .. r:getName() .. '=' .. r:getValue():getUnsigned())\n"
                                 "  end\n"
                                 "end\n")
                : QStringLiteral("def processResult(r):\n"
                                 "    if r.getType() == RESULT_STRUCTURE_ELEMENT_TYPE:\n"
                                 "        print('N %s=%d' % (r.getName(), r.getValue().getUnsigned()))\n");
        // The language is part of the name, so the two rows look for different entries in the box.
        OwnScript script(QStringLiteral("numbers ") + languageName(lang), SCRIPT_TYPE_PROCESS_RESULTS, lang, source);
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_PROCESS_RESULTS), script.get());
        GrammarDocument *grammar = openGrammar(QString::fromLatin1(kRecordsGrammar));
        QVERIFY(grammar);
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        document->setGrammar(grammar->grammar());
        QVERIFY(waitMapped(document));
        QComboBox *box = document->form()->comboBoxResultsScript;
        // With the grammar mapped but no script chosen the action must be off; it comes on once an
        // entry is picked.
        QVERIFY(!document->form()->actionProcessResults->isEnabled());
        const int entry = box->findText(QStringLiteral("numbers ") + languageName(lang));
        // findText gives -1 for a missing text. The bound asks for more than presence: at least
        // four other entries, 0 to 3, must stand before the script.
        QVERIFY(entry > 3);
        box->setCurrentIndex(entry);
        QVERIFY(document->form()->actionProcessResults->isEnabled());
        document->form()->actionProcessResults->trigger();
        QStringList printed;
        // Printed lines reach the pane as <language>: '<text>'.
        const QRegularExpression line(QStringLiteral("^(Lua|Python): '(N .*)'$"));
        // The pane may hold other messages too, so only lines that match are kept. From Lua: 'N
        // a=5' the first group is Lua and the second N a=5. Comparing the first group with the
        // row's language also checks that the pane credits the line to the right one.
        for (const QString &text : messages(document).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = line.match(text);
            if (match.hasMatch() && match.captured(1) == languageName(lang))
                printed << match.captured(2);
        }
        // Reads four little-endian unsigned 32-bit numbers from every 16 bytes and prints them in
        // the script's own format. The texts are compared whole, so a missing, repeated or
        // misplaced number fails as surely as a wrong one.
        const QString expected =
            python(QStringLiteral("import struct, sys\ndata = open(sys.argv[1], 'rb').read()\n"
                                  "for i in range(0, len(data), 16):\n"
                                  "    for name, v in zip('abcd', struct.unpack_from('<4I', data, i)):\n"
                                  "        print('N %s=%d' % (name, v))"),
                   {path});
        // Shows the whole pane on failure, since an error message from the script explains more
        // than two unequal lists.
        QVERIFY2(printed.join(QLatin1Char('\n')) == expected, qPrintable(messages(document)));
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_PROCESS_RESULTS), script.get());
        discard(document);
        grammar->setUnmodified();
        // Deleted after the document, which was given this grammar to map with.
        delete grammar;
    }

    void dataTypeScript_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("source");
        // The parse function puts three bytes together with the highest first: 01 02 03 gives 1 *
        // 65536 + 2 * 256 + 3 = 66051. Positions arrive in bits, and division in Lua may give a
        // fraction type, hence math.floor. For the element called second, bit position 32 becomes
        // byte 4 and the length of 24 bits becomes 3 bytes.
        QTest::newRow("Lua") << QStringLiteral("Lua")
                             << QStringLiteral(
                                    "function parseByteRange(element, view, bitPos, bitLength, results)\n"
                                    "  local pos = math.floor(bitPos / 8)\n"
                                    "  local v = ostrix.Value()\n"
                                    "  v:setUnsigned(view:readByte(pos) * 65536 + view:readByte(pos + 1) * 256 + "
                                    "view:readByte(pos + 2))\n"
                                    "  results:addElement(element, 3, 0, v)\n"
                                    "  return 3\n"
                                    "end\n"
                                    "function fillByteRange(value, array, bitPos, bitLength)\n"
                                    "  array:writeUnsignedInt(value:getUnsigned(), math.floor(bitPos / 8), "
                                    "math.floor(bitLength / 8), ostrix.ENDIAN_BIG)\n"
                                    "end\n");
        // This row defines fillBitRange where the Lua row defines fillByteRange, so between them
        // both forms of the fill function are used. Here position and length are passed on in
        // bits, 32 and 24 for the second element, with no conversion to bytes. The shifts need no
        // brackets, as they bind tighter than | in Python.
        QTest::newRow("Python") << QStringLiteral("Python")
                                << QStringLiteral(
                                       "def parseByteRange(element, view, bitPos, bitLength, results):\n"
                                       "    pos = bitPos // 8\n"
                                       "    v = ostrix.Value()\n"
                                       "    v.setUnsigned(view.readByte(pos) << 16 | view.readByte(pos + 1) << 8 | "
                                       "view.readByte(pos + 2))\n"
                                       "    results.addElement(element, 3, 0, v)\n"
                                       "    return 3\n"
                                       "def fillBitRange(value, array, bitPos, bitLength):\n"
                                       "    array.writeUnsignedIntBits(value.getUnsigned(), bitPos, bitLength, "
                                       "ostrix.ENDIAN_BIG)\n");
    }
    // The grammar's data-type script maps the custom elements in the
    // document; a value typed into the results tree goes back through its
    // fill function.
    void dataTypeScript()
    {
        QFETCH(QString, language);
        QFETCH(QString, source);
        QTemporaryDir dir;
        GrammarDocument *grammar = nullptr;
        TestDocument *document = nullptr;
        // The pointers start as null and are filled in by the helper; none of them may be used if
        // this check fails.
        QVERIFY(mapCustomFixture(dir, language, source, &grammar, &document));
        QAbstractItemModel *model = document->resultsModel();
        const QModelIndex first = findRow(model, QStringLiteral("first"));
        const QModelIndex second = findRow(model, QStringLiteral("second"));
        // An invalid row most likely means the parse function failed, so the pane is shown to tell
        // why.
        QVERIFY2(first.isValid() && second.isValid(), qPrintable(messages(document)));
        // Column 5 holds the value as decimal text, so 0x010203 is expected as 66051. A script
        // reading the bytes in the wrong order would give 0x030201 instead.
        QCOMPARE(first.siblingAtColumn(5).data().toString(), QString::number(0x010203));
        QCOMPARE(second.siblingAtColumn(5).data().toString(), QString::number(0xA0B0C0));
        // Column 0 is the position, read here as hexadecimal. The second element starts at 4: one
        // byte of lead and three of the first element come before it.
        QCOMPARE(second.siblingAtColumn(0).data().toString().toInt(nullptr, 16), 4);
        // Learnt on a script thread, as the value is written.
        QTRY_VERIFY(model->flags(second.siblingAtColumn(5)) & Qt::ItemIsEditable);
        // Typing into the cell is imitated by setting the edit role. The write goes through the
        // fill function and is not done when setData returns, so the next checks wait for it.
        model->setData(second.siblingAtColumn(5), QString::number(0x123456), Qt::EditRole);
        // Only bytes 4 to 6 may change. The 03 before them and the 07 after them would give away a
        // fill function that writes at the wrong place or with the wrong length.
        QTRY_COMPARE(documentBytes(document), QByteArray::fromHex("090102 03123456 07"));
        // The bytes being right is not enough: the tree has to show the new value too.
        QTRY_COMPARE(second.siblingAtColumn(5).data().toString(), QString::number(0x123456));
        // One step of the undo history takes it back.
        document->undoStack()->undo();
        QCOMPARE(documentBytes(document), QByteArray::fromHex("090102 03a0b0c0 07"));
        discard(document);
        grammar->setUnmodified();
        delete grammar;
    }

    // The file changes while the fill function writes an edited value: the
    // value is not written over the other change, and the window says why.
    void dataTypeWriteOverAChangedFile()
    {
        QTemporaryDir dir;
        GrammarDocument *grammar = nullptr;
        TestDocument *document = nullptr;
        // The parse function reads just the first of the three bytes, because no check here looks
        // at the value. What matters is the sleep of 0.6 seconds in the fill function, placed
        // before its write, which leaves time for the file to change in between.
        QVERIFY(mapCustomFixture(dir, QStringLiteral("Python"),
                                 QStringLiteral("import time\n"
                                                "def parseByteRange(element, view, bitPos, bitLength, results):\n"
                                                "    v = ostrix.Value()\n"
                                                "    v.setUnsigned(view.readByte(bitPos // 8))\n"
                                                "    results.addElement(element, 3, 0, v)\n"
                                                "    return 3\n"
                                                "def fillByteRange(value, array, bitPos, bitLength):\n"
                                                "    time.sleep(0.6)\n"
                                                "    array.writeUnsignedInt(value.getUnsigned(), bitPos // 8, 3, "
                                                "ostrix.ENDIAN_BIG)\n"),
                                 &grammar, &document));
        QAbstractItemModel *model = document->resultsModel();
        const QModelIndex second = findRow(model, QStringLiteral("second")).siblingAtColumn(5);
        // The edit makes sense only once the cell can be edited, and that is found out some time
        // after the mapping.
        QTRY_VERIFY(model->flags(second) & Qt::ItemIsEditable);
        // Another change of the window's bytes while the script writes.
        QTimer::singleShot(300, [document] { ByteArrayInsertBytes(document->byteArray(), 0, "\xee", 1); });
        model->setData(second, QString::number(0x123456), Qt::EditRole);
        // Allows 10 seconds, more than the usual 5 of QTRY_VERIFY, as the message comes only after
        // the fill function has slept and ended.
        QTRY_VERIFY_WITH_TIMEOUT(
            messages(document).contains(QStringLiteral("The file changed while script 'BE24' ran")), 10000);
        // The inserted ee is kept and the eight original bytes follow it untouched, so the late
        // value 12 34 56 was dropped altogether.
        QCOMPARE(documentBytes(document), QByteArray::fromHex("ee 090102 03a0b0c0 07"));
        discard(document);
        grammar->setUnmodified();
        delete grammar;
    }

    void generic_data()
    {
        QTest::addColumn<int>("language");
        QTest::newRow("Lua") << int(SCRIPT_LANGUAGE_LUA);
        QTest::newRow("Python") << int(SCRIPT_LANGUAGE_PYTHON);
    }
    void generic()
    {
        QFETCH(int, language);
        const auto lang = static_cast<SCRIPT_LANGUAGE>(language);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        // A Generic script is plain code at the outermost level, with no entry function to define.
        // This print is valid in both languages, so one source does for both rows. The number is
        // filled in here, before the script runs, and the script prints it as fixed text.
        OwnScript script(QStringLiteral("hello"), SCRIPT_TYPE_GENERIC, lang,
                         QStringLiteral("print('generic says %1')").arg(6 * 7));
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_GENERIC), script.get());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        // Started directly and not from the menu, because only this call hands back the outcome of
        // the run.
        QCOMPARE(document->runDocumentScript(script.get(), SCRIPT_TYPE_GENERIC), DocumentScriptRun::Done);
        QVERIFY(messages(document).contains(QStringLiteral("generic says 42")));
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_GENERIC), script.get());
        discard(document);
    }

    // Generic scripts chosen in the Script menu of a grammar document (its
    // grammar's own and the global ones) and of a comparison window run as
    // from a binary document.
    void genericFromEveryDocument_data() { generic_data(); }
    void genericFromEveryDocument()
    {
        QFETCH(int, language);
        const auto lang = static_cast<SCRIPT_LANGUAGE>(language);
        QTemporaryDir dir;
        const QString grammarPath = dir.filePath(QStringLiteral("generic.grammar"));
        // This script belongs to the grammar file itself, whereas the one below is put on the
        // global list. They print different numbers, 42 and 48, so neither can be mistaken for the
        // other.
        writeFile(grammarPath,
                  genericGrammar(languageName(lang), QStringLiteral("print('own says %1')").arg(6 * 7)).toUtf8());
        OwnScript global(QStringLiteral("global"), SCRIPT_TYPE_GENERIC, lang,
                         QStringLiteral("print('global says %1')").arg(6 * 8));
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_GENERIC), global.get());
        GrammarDocument *grammar = openGrammar(grammarPath);
        QVERIFY(grammar);
        auto *comparison = new DiffDocument;
        // The comparison window has no grammar of its own here, so it is asked for the global
        // script only.
        const QList<std::pair<TrellanDocument *, QStringList>> cases = {
            {grammar, {QStringLiteral("own"), QStringLiteral("global")}},
            {comparison, {QStringLiteral("global")}},
        };
        for (const auto &[document, names] : cases)
            for (const QString &name : names) {
                QVERIFY2(chooseScript(document, name), qPrintable(name));
                const QString said = QStringLiteral("%1 says %2").arg(name).arg(name == "own" ? 42 : 48);
                // Waits for the text, so the test does not depend on the run being over when
                // chooseScript() returns.
                QTRY_VERIFY2(messages(document).contains(said), qPrintable(messages(document)));
            }
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_GENERIC), global.get());
        delete comparison;
        grammar->setUnmodified();
        delete grammar;
    }

    void failures_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("located");
        QTest::newRow("Lua runtime error") << int(SCRIPT_LANGUAGE_LUA)
                                           << QStringLiteral("function processByteArray(a)\n"
                                                             "  local x = 1\n"
                                                             "  error('no good')\n"
                                                             "end\n")
                                           << QStringLiteral("broken:3: no good");
        QTest::newRow("Lua syntax error")
            << int(SCRIPT_LANGUAGE_LUA) << QStringLiteral("function processByteArray(a)\n  x = = 1\nend\n")
            << QStringLiteral("broken:2:");
        // Writes byte 0 before it raises, so this row is the one that shows a failed script's
        // earlier edits being dropped.
        QTest::newRow("Python exception") << int(SCRIPT_LANGUAGE_PYTHON)
                                          << QStringLiteral("def processByteArray(a):\n"
                                                            "    a.writeUnsignedInt(1, 0, 1, ostrix.ENDIAN_BIG)\n"
                                                            "    raise ValueError('no good')\n")
                                          << QStringLiteral("File \"broken\", line 3");
        QTest::newRow("Python syntax error")
            << int(SCRIPT_LANGUAGE_PYTHON) << QStringLiteral("def processByteArray(a):\n    pass\n  x = (\n")
            << QStringLiteral("File \"broken\", line 3");
    }
    // The pane names the script and the line; the bytes stay as they were,
    // even what the script wrote before it failed.
    void failures()
    {
        QFETCH(int, language);
        QFETCH(QString, source);
        QFETCH(QString, located);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        OwnScript script(QStringLiteral("broken"), SCRIPT_TYPE_FILE, static_cast<SCRIPT_LANGUAGE>(language), source);
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), script.get());
        // Used as a scope guard: its deleter takes the script off the global list and does not
        // free it, as the script belongs to the OwnScript above. Declared after that object, it is
        // destroyed first, while the script still exists. It also works when a check fails and
        // returns early.
        const std::unique_ptr<Script, std::function<void(Script *)>> listed(script.get(), [](Script *added) {
            ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), added);
        });
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        // Called directly to get at the outcome, which a menu action would not return.
        QCOMPARE(document->runDocumentScript(script.get(), SCRIPT_TYPE_FILE), DocumentScriptRun::Failed);
        const QString pane = messages(document);
        QVERIFY2(pane.contains(located), qPrintable(pane));
        QVERIFY2(pane.contains(QStringLiteral("Script 'broken' failed; the file is unchanged")), qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        // An undone change would give the same bytes, so the modified mark is checked as well.
        QVERIFY(!document->isModified());
        discard(document);
    }

    void endless_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("source");
        // Both sources delete a byte before they loop, so the final comparison shows that a
        // stopped script's edits are dropped and not merely that it made none.
        QTest::newRow("Lua") << int(SCRIPT_LANGUAGE_LUA)
                             << QStringLiteral("function processByteArray(a)\n"
                                               "  a:deleteRange(0, 1)\n"
                                               "  while true do end\n"
                                               "end\n");
        QTest::newRow("Python") << int(SCRIPT_LANGUAGE_PYTHON)
                                << QStringLiteral("def processByteArray(a):\n"
                                                  "    a.deleteRange(0, 1)\n"
                                                  "    while True:\n"
                                                  "        pass\n");
    }
    // While it loops the window keeps serving events (a timer ticks, the
    // hex view repaints); Stop in its dialog ends it at once (the bounds
    // leave room for a loaded machine).
    void endless()
    {
        QFETCH(int, language);
        QFETCH(QString, source);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        OwnScript script(QStringLiteral("forever"), SCRIPT_TYPE_FILE, static_cast<SCRIPT_LANGUAGE>(language), source);
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), script.get());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        // Ticks are counted from the moment the Stop dialog shows, so that
        // what is measured is the window while the script loops.
        int ticks = 0;
        // These stay invalid until started, and isValid() serves as the state of the test: dialog
        // seen, then Stop clicked.
        QElapsedTimer shown, stopped;
        QString dialogText;
        bool modal = false;
        // Called from the ticker and from the 20 second fallback, so it does nothing after the
        // first click. Without a dialog it returns before starting the stopped timer, which lets a
        // later call try again.
        auto stopIt = [&] {
            if (stopped.isValid())
                return;
            auto *dialog = qobject_cast<QProgressDialog *>(DocumentScriptRun::activeDialog());
            if (!dialog)
                return;
            // Text and modality are read before the click, because the dialog may be gone once the
            // script has ended.
            dialogText = dialog->labelText();
            screenShot(QStringLiteral("script-stop-dialog"));
            modal = dialog->isVisible() && dialog->windowModality() == Qt::WindowModal;
            auto *stop = dialog->findChild<QPushButton *>();
            // Started before the click, so that the time measured includes whatever the click
            // itself sets off.
            stopped.start();
            if (stop)
                QTest::mouseClick(stop, Qt::LeftButton);
        };
        QTimer ticker;
        // Runs while trigger() below is still busy, which is possible only if the window goes on
        // serving events. The first tick that finds the dialog visible starts the count and is
        // itself counted; once a second has passed, the next tick clicks Stop.
        connect(&ticker, &QTimer::timeout, [&] {
            auto *dialog = DocumentScriptRun::activeDialog();
            if (!shown.isValid() && dialog && dialog->isVisible())
                shown.start();
            if (!shown.isValid() || stopped.isValid())
                return;
            ++ticks;
            if (shown.elapsed() >= 1000)
                stopIt();
        });
        // Has to be running before the script starts, since trigger() does not return until the
        // script has ended.
        ticker.start(20);
        // Should the dialog never show, the run is stopped all the same (and
        // the checks below fail).
        QTimer::singleShot(20000, stopIt);
        QElapsedTimer whole;
        whole.start();
        scriptAction(document, QStringLiteral("forever"))->trigger();
        // Stays -1 when Stop was never clicked, which the lower bound in the check below turns
        // into a failure.
        const qint64 afterStop = stopped.isValid() ? stopped.elapsed() : -1;
        QCOMPARE(dialogText, QStringLiteral("Running script 'forever'..."));
        QVERIFY(modal);
        // The upper bound of 5 seconds is measured from the click to the return of trigger(), so
        // it covers both ending the script and closing the run.
        QVERIFY2(afterStop >= 0 && afterStop < 5000, qPrintable(QString::number(afterStop)));
        // About 50 ticks in the second the script ran; a busy machine skips some.
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        const QString pane = messages(document);
        QVERIFY2(pane.contains(QStringLiteral("Script 'forever' was stopped; the file is unchanged")),
                 qPrintable(pane));
        QCOMPARE(documentBytes(document), fixtureBytes());
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), script.get());
        discard(document);
    }

    void printOpensThePane_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("prints");
        // Inside this method python is a language number and hides the helper function of the same
        // name.
        const int lua = SCRIPT_LANGUAGE_LUA;
        const int python = SCRIPT_LANGUAGE_PYTHON;
        // Valid in both languages. The rows wrap it in the entry function their script type calls,
        // and the Generic rows use it bare. The Python functions put it on an indented line of its
        // own.
        const QString say = QStringLiteral("print('to the pane')");
        QTest::newRow("binary, Generic, Lua") << "binary" << int(SCRIPT_TYPE_GENERIC) << lua << say << true;
        QTest::newRow("binary, Generic, Python") << "binary" << int(SCRIPT_TYPE_GENERIC) << python << say << true;
        QTest::newRow("binary, File, Lua")
            << "binary" << int(SCRIPT_TYPE_FILE) << lua << "function processByteArray(a) " + say + " end" << true;
        QTest::newRow("binary, Selection, Python") << "binary" << int(SCRIPT_TYPE_SELECTION) << python
                                                   << "def processByteRange(view, a, pos, length):\n    " + say + "\n"
                                                   << true;
        QTest::newRow("binary, Process Results, Lua") << "binary" << int(SCRIPT_TYPE_PROCESS_RESULTS) << lua
                                                      << "function processResult(r) " + say + " end" << true;
        // The counterpart of the other rows: it runs without error but prints nothing, so the pane
        // must not open just because a script was run.
        QTest::newRow("binary, Generic that prints nothing")
            << "binary" << int(SCRIPT_TYPE_GENERIC) << lua << QStringLiteral("local quiet = 1") << false;
        QTest::newRow("grammar, Grammar, Python")
            << "grammar" << int(SCRIPT_TYPE_GRAMMAR) << python << "def processGrammar(g):\n    " + say + "\n"
            << true;
        QTest::newRow("grammar, Generic, Lua") << "grammar" << int(SCRIPT_TYPE_GENERIC) << lua << say << true;
        QTest::newRow("comparison, Generic, Python")
            << "comparison" << int(SCRIPT_TYPE_GENERIC) << python << say << true;
    }
    // A script the user starts (from the Script menu, or Process Results)
    // that prints opens the window's message pane, which a mapping left
    // hidden; a script that says nothing leaves it hidden.
    void printOpensThePane()
    {
        QFETCH(QString, window);
        QFETCH(int, type);
        QFETCH(int, language);
        QFETCH(QString, source);
        QFETCH(bool, prints);
        const QString name = QStringLiteral("to the pane");
        OwnScript script(name, static_cast<SCRIPT_TYPE>(type), static_cast<SCRIPT_LANGUAGE>(language), source);
        ScriptCollectionAddScript(TestGlobalScripts::of(static_cast<SCRIPT_TYPE>(type)), script.get());
        // Off the list however the case ends, so that no later case finds it.
        const std::unique_ptr<Script, std::function<void(Script *)>> listed(script.get(), [type](Script *added) {
            ScriptCollectionRemoveScript(TestGlobalScripts::of(static_cast<SCRIPT_TYPE>(type)), added);
        });
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        // The three kinds of window are kept apart because each is cleaned up differently;
        // document points to whichever one the row uses and owns nothing.
        GrammarDocument *grammar = nullptr;
        TestDocument *binary = nullptr;
        std::unique_ptr<DiffDocument> comparison;
        TrellanDocument *document = nullptr;
        if (window == QLatin1String("comparison")) {
            comparison = std::make_unique<DiffDocument>();
            // A child widget counts as visible only when its window is shown, so without this the
            // check on the messages frame could not succeed.
            comparison->show();
            document = comparison.get();
        } else if (window == QLatin1String("grammar")) {
            grammar = openGrammar(QString::fromLatin1(kRecordsGrammar));
            QVERIFY(grammar);
            grammar->show();
            document = grammar;
        } else {
            binary = openTestDocument(path);
            QVERIFY(binary);
            document = binary;
            // Process Results works on mapped results, so this row alone needs a grammar for the
            // binary document. The mapping also adds its own messages, which must not open the
            // pane.
            if (type == SCRIPT_TYPE_PROCESS_RESULTS) {
                grammar = openGrammar(QString::fromLatin1(kRecordsGrammar));
                QVERIFY(grammar);
                binary->setGrammar(grammar->grammar());
                QVERIFY(waitMapped(binary));
            }
        }
        // Without a hidden pane to begin with, finding it open afterwards would prove nothing.
        QVERIFY2(!document->messagesShown(), qPrintable(messages(document)));
        if (type == SCRIPT_TYPE_PROCESS_RESULTS) {
            QComboBox *box = binary->form()->comboBoxResultsScript;
            box->setCurrentIndex(box->findText(name));
            // Process Results scripts are started from their box and button, whereas the other
            // types are picked from the Script menu.
            binary->form()->actionProcessResults->trigger();
        } else {
            QVERIFY(chooseScript(document, name));
        }
        const QString pane = messages(document);
        // Three things have to agree: the text is in the pane, the document says the pane is
        // shown, and the widget is really visible. For the quiet script all three must be false.
        QCOMPARE(pane.contains(QStringLiteral("'to the pane'")), prints);
        QCOMPARE(document->messagesShown(), prints);
        QCOMPARE(document->messagesFrame()->isVisible(), prints);
        if (binary)
            discard(binary);
        // Set for the grammar window and for the Process Results row. In the latter the binary
        // document that uses the grammar has been discarded just above.
        if (grammar) {
            grammar->setUnmodified();
            delete grammar;
        }
    }

    // Without a grammar the Script menu lists the global Selection, File
    // and Generic scripts (the Generic ones by the menu itself).
    void scriptMenuWithoutGrammar()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fixture.bin"));
        writeFile(path, fixtureBytes());
        // The sources are empty because these scripts are only listed and never run.
        OwnScript selection(QStringLiteral("sel"), SCRIPT_TYPE_SELECTION, SCRIPT_LANGUAGE_LUA, QString());
        OwnScript file(QStringLiteral("file"), SCRIPT_TYPE_FILE, SCRIPT_LANGUAGE_LUA, QString());
        // Added as the odd one out: a Process Results script belongs in the results box, so it
        // must not appear among the menu's names.
        OwnScript results(QStringLiteral("results"), SCRIPT_TYPE_PROCESS_RESULTS, SCRIPT_LANGUAGE_LUA, QString());
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_SELECTION), selection.get());
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), file.get());
        ScriptCollectionAddScript(TestGlobalScripts::of(SCRIPT_TYPE_PROCESS_RESULTS), results.get());
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        QStringList names;
        for (QAction *action : document->scriptActions())
            names << action->text();
        // Compares the whole list, so the order counts, Selection before File. A script left on
        // either list by an earlier case would fail here too.
        QCOMPARE(names, (QStringList{QStringLiteral("sel"), QStringLiteral("file")}));
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_SELECTION), selection.get());
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_FILE), file.get());
        ScriptCollectionRemoveScript(TestGlobalScripts::of(SCRIPT_TYPE_PROCESS_RESULTS), results.get());
        discard(document);
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included below it for the test slots to be found and the program to link.
TRELLAN_APP_TEST_MAIN(ScriptsTest)
#include "test_scripts.moc"
