// The find worker's hits against grep, strings and python3 on fixtures made
// here; refused hex input, the hit cap, restarts and edits during a search.
#include "findtest.h"

#include "FindDialog/FindWorker.h"
#include "FindDialog/SearchResultsModel.h"
#include "Helpers/HexStrConverter.h"

#include "bytearray.h"
#include "sortcol.h"

#include <QSignalSpy>

#include <functional>
#include <vector>

using Hits = QVector<QPair<quint64, quint64>>;

namespace {

// The fixture places a pattern around this offset. Expected hits come from outside tools, so a
// wrong value here would not fail a test; the edge would just no longer be exercised.
const quint64 kWindow = 4194304; // the core's search window

// A linear congruential generator with 32-bit wraparound: the same seed gives the same bytes on
// each run, so a failure can be repeated. The top byte of the state is used because the low bits
// of such a generator repeat after short periods.
QByteArray mixedBytes(int size, quint32 seed)
{
    QByteArray d(size, '\0');
    quint32 x = seed;
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        char c = static_cast<char>(x >> 24);
        if (c == '\t') // GNU strings counts tabs as characters, the search does not
            c = '\n';
        d[i] = c;
    }
    return d;
}

// Overwrites as many bytes as it writes, so the size and all other offsets stay. The caller keeps
// the position plus the length inside the array.
void plant(QByteArray &d, quint64 at, const QByteArray &bytes)
{
    d.replace(static_cast<int>(at), bytes.size(), bytes);
}

// Copies position and length out by value, so the list stays usable whatever happens to the
// collection. A null handle or a failed count gives an empty list. The index order is kept, and
// the comparisons depend on it.
Hits collect(HSORTCOL hits)
{
    Hits out;
    uint32_t count = 0;
    if (!hits || SortcolQueryCount(hits, &count) != RC_SUCCESS)
        return out;
    for (uint32_t i = 0; i < count; ++i) {
        void *value = nullptr;
        SortcolQueryByIndex(hits, i, &value);
        const auto *r = static_cast<const BYTEARRAYRANGE *>(value);
        out.append({r->pos, r->len});
    }
    return out;
}

// Reads one decimal offset per line and gives each the same length. Output ending in a newline
// leaves an empty last piece after the split, which is skipped rather than read as position 0.
Hits positions(const QByteArray &lines, quint64 length)
{
    Hits out;
    for (const QByteArray &line : lines.split('\n'))
        if (!line.trimmed().isEmpty())
            out.append({line.trimmed().toULongLong(), length});
    return out;
}

QString grepPattern(const QByteArray &bytes)
{
    QString p;
    // The unsigned type matters: a signed char holding de would be widened to ffffffde and print
    // eight digits. Escaping each byte also keeps characters such as a dot from acting as regular
    // expression syntax, so de ad becomes \xde\xad.
    for (unsigned char b : bytes)
        p += QString::asprintf("\\x%02x", b);
    return p;
}

// Positions of non-overlapping matches as grep reports them.
Hits grep(const QString &path, const QByteArray &bytes)
{
    // The C locale makes grep match single bytes instead of UTF-8 characters. Of the options, o
    // and b print the byte offset of each match, a reads binary data as text, U leaves line ends
    // alone and P allows the \x escapes.
    const QByteArray out = findtest::run(QStringLiteral("env"), {QStringLiteral("LC_ALL=C"), QStringLiteral("grep"),
                                                                 QStringLiteral("-obUaP"), grepPattern(bytes), path});
    Hits hits;
    for (const QByteArray &line : out.split('\n')) {
        // The first colon ends the offset; later ones can belong to the matched bytes. Pieces
        // without a number in front, such as the empty one at the end, are dropped.
        const int colon = line.indexOf(':');
        if (colon > 0)
            hits.append({line.left(colon).toULongLong(), quint64(bytes.size())});
    }
    return hits;
}

} // namespace

// Compares the worker with independent tools: a test takes its expected hits from grep, strings,
// python3 or a hand-made array, runs the worker through search() and compares both lists in order.
// The two large fixtures are written once, before the first test, and shared by the tests that
// follow.
class FindWorkerTest : public QObject
{
    Q_OBJECT

private:
    // Runs one search to its end and returns its hits.
    Hits search(ByteArray *array, const std::function<void(FindWorker &)> &start, QString *message = nullptr,
                int *results = nullptr)
    {
        FindWorker worker;
        worker.setByteArray(array);
        Hits hits;
        int ready = 0;
        // Connected before the search starts, so that no result can slip past. The counter lets
        // callers check that results were delivered even when the list is empty.
        connect(&worker, &FindWorker::sigFindResultsReady, this, [&](HSORTCOL h, FIND_TYPE) {
            hits = collect(h);
            ++ready;
        });
        QString said;
        connect(&worker, &FindWorker::sigFindMessage, this, [&](const QString &m) {
            // Empty messages are passed over, so a later one does not wipe out the text a caller
            // wants to check.
            if (!m.isEmpty())
                said = m;
        });
        start(worker);
        // Waits for the first delivery of results, with an empty list counting too. On a timeout
        // it only warns and hands back an empty list, which the caller's comparison has to catch.
        if (!QTest::qWaitFor([&]() { return ready > 0; }, 120000))
            qWarning("search did not end");
        // Leaves time for a message or a second delivery that arrives after the first.
        QTest::qWait(20);
        if (message)
            *message = said;
        if (results)
            *results = ready;
        return hits;
    }

    QByteArray mixed;
    QString mixedPath;
    // Holds the same bytes as the file at mixedPath. Tests must leave it unedited, or the worker
    // and the outside tools would search different data.
    ByteArray *mixedArray = nullptr;
    QString sevenPath;
    ByteArray *sevenArray = nullptr;

private slots:
    void initTestCase()
    {
        // One full window, 1 MiB and 123 bytes make 5243003 bytes, so a search has to go on past
        // the first window and end at an uneven offset.
        mixed = mixedBytes(int(kWindow) + 1048576 + 123, 26);
        plant(mixed, 0, "Trellan find");
        plant(mixed, 1000, "Trellan find");
        plant(mixed, kWindow - 5, "Trellan find"); // across the first window's edge
        // The 64-bit test value in big endian order; the next line plants it reversed for little
        // endian. The 32-bit and 16-bit values deadbeef and beef are found inside these as well.
        plant(mixed, 2000000, QByteArray::fromHex("deadbeefdeadbeef"));
        plant(mixed, 3000000, QByteArray::fromHex("efbeaddeefbeadde"));
        // The byte de falls on the window's last offset, kWindow - 1, and ad be ef on the first
        // three of the next window, so this hit exists only for a search that joins the two.
        plant(mixed, kWindow - 2, QByteArray::fromHex("00deadbeef00"));
        // The length is given because the text starts with a zero byte, where a plain C string
        // would end.
        plant(mixed, kWindow + 100, QByteArray("\0STRINGACROSS", 13));
        // A string right at the end of the file, after a non-character.
        plant(mixed, mixed.size() - 22, QByteArray("\0Trellan find ENDSTRNG", 22));
        mixedPath = findtest::writeFixture(QStringLiteral("mixed.bin"), mixed);
        QVERIFY(!mixedPath.isEmpty());
        mixedArray = findtest::openFile(mixedPath);
        QVERIFY(mixedArray);
        // strings(1) counts 7-bit characters only; the same bytes without
        // their top bits make the strings fixture.
        QByteArray seven = mixed;
        // Clearing the top bit can create new tabs: 89 becomes 09. Those are turned into newlines
        // as well, so that both sides split strings at the same places.
        for (char &c : seven)
            c = (c & 0x7f) == '\t' ? '\n' : char(c & 0x7f);
        sevenPath = findtest::writeFixture(QStringLiteral("seven.bin"), seven);
        sevenArray = findtest::openFile(sevenPath);
        QVERIFY(sevenArray);
    }

    void cleanupTestCase()
    {
        ByteArrayDestroy(mixedArray);
        ByteArrayDestroy(sevenArray);
    }

    // Text and hex patterns that cannot overlap themselves: grep's
    // non-overlapping matches are all the matches.
    void textAndHexAgainstGrep_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("hex");
        QTest::newRow("text") << "Trellan find" << "ISO-8859-1" << QString();
        QTest::newRow("text end of file") << "ENDSTRNG" << "ISO-8859-1" << QString();
        QTest::newRow("hex") << QString() << QString() << "de ad be ef";
        QTest::newRow("hex one byte") << QString() << QString() << "7f";
        QTest::newRow("utf-16le") << "Tr" << "UTF-16LE" << QString();
    }
    void textAndHexAgainstGrep()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoding);
        QFETCH(QString, hex);
        // Rows fill either text and encoding or hex. The worker's text search takes hex digits, so
        // text is converted first and both kinds take the same path from here.
        if (hex.isEmpty())
            hex = HexStrConverter::textToHex(text, encoding);
        QVERIFY(!hex.isEmpty());
        const QByteArray bytes = HexStrConverter::hexToBytes(hex);
        const Hits expected = grep(mixedPath, bytes);
        // Two empty lists would agree without proving anything, so hits are required. The UTF-16LE
        // row is exempt because 54 00 72 00 is not planted and may not occur.
        QVERIFY(!expected.isEmpty() || text == "Tr");
        const Hits hits = search(mixedArray, [&](FindWorker &w) { w.findText(hex); });
        QCOMPARE(hits, expected);
    }

    // Overlapping hits are all found.
    void overlappingHits()
    {
        ByteArray *array = nullptr;
        ByteArrayCreate(&array);
        ByteArrayInsertBytes(array, 0, "AAA", 3);
        // The second hit begins inside the first: a search that resumed behind a match would
        // report position 0 and miss 1.
        const Hits hits = search(array, [](FindWorker &w) { w.findText("41 41"); });
        // Destroyed before the comparison, because a failing QCOMPARE returns from the test at
        // once.
        ByteArrayDestroy(array);
        QCOMPARE(hits, (Hits{{0, 2}, {1, 2}}));
    }

    void numbersAgainstPython_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("isSigned");
        QTest::addColumn<bool>("bigEndian");
        const struct {
            const char *value;
            int bits;
        } values[] = {{"200", 8}, {"-3", 8}, {"48879", 16}, {"-2", 16}, {"3735928559", 32}, {"-559038737", 32},
                      {"16045690984833335023", 64}, {"-2401053088876216593", 64}};
        for (const auto &v : values)
            for (bool big : {true, false}) {
                // The sign is read from the text, so eight values in two byte orders make 16 rows.
                // For 8 bits both orders give the same byte.
                const bool isSigned = v.value[0] == '-';
                QTest::addRow("%s %d %s", v.value, v.bits, big ? "BE" : "LE") << v.value << v.bits << isSigned << big;
            }
    }
    void numbersAgainstPython()
    {
        QFETCH(QString, value);
        QFETCH(int, bits);
        QFETCH(bool, isSigned);
        QFETCH(bool, bigEndian);
        NumberFormat format;
        format.bits = bits;
        format.isSigned = isSigned;
        format.bigEndian = bigEndian;
        const QString hex = HexStrConverter::numberToHex(value, format);
        // Format letters of Python's struct module, lower case for signed and upper case for
        // unsigned. An unsigned 48879 in 16 bits, big endian, becomes >H and packs to be ef.
        const char *codes[] = {"bB", "hH", "iI", "qQ"};
        const int w = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
        const QString fmt = QString(bigEndian ? ">" : "<") + QChar(codes[w][isSigned ? 0 : 1]);
        // Continues at i+1 after a match, so overlapping matches are listed, as the worker is
        // expected to do.
        const QByteArray out = findtest::python(
            "import sys,struct\n"
            "d=open(sys.argv[1],'rb').read()\n"
            "p=struct.pack(sys.argv[2],int(sys.argv[3]))\n"
            "i=d.find(p)\n"
            "while i>=0:\n"
            "    print(i)\n"
            "    i=d.find(p,i+1)\n",
            {mixedPath, fmt, value});
        const Hits expected = positions(out, quint64(bits / 8));
        QVERIFY(!expected.isEmpty());
        const Hits hits = search(mixedArray, [&](FindWorker &w) { w.findHex(hex); });
        QCOMPARE(hits, expected);
    }

    void masksAgainstPython_data()
    {
        QTest::addColumn<QString>("mask");
        QTest::newRow("top bit") << "80";
        QTest::newRow("nibbles") << "0F F0";
        QTest::newRow("three bytes") << "01 00 C3";
    }
    void masksAgainstPython()
    {
        QFETCH(QString, mask);
        // Kept to 64 KiB because the script tests each offset in an interpreted loop.
        const QByteArray small = mixedBytes(65536, 7);
        const QString path = findtest::writeFixture(QStringLiteral("mask.bin"), small);
        // A position matches when each mask bit is set in the data; the other bits are free. With
        // 0F F0 the bytes 3f f1 match, since 3f & 0f is 0f and f1 & f0 is f0. A mask byte 00
        // accepts any value but still counts towards the length.
        const QByteArray out = findtest::python(
            "import sys\n"
            "d=open(sys.argv[1],'rb').read()\n"
            "p=bytes.fromhex(sys.argv[2])\n"
            "m=len(p)\n"
            "for i in range(len(d)-m+1):\n"
            "    if all(d[i+k]&p[k]==p[k] for k in range(m)): print(i)\n",
            {path, mask});
        QVERIFY(!out.isNull());
        ByteArray *array = findtest::openFile(path);
        QVERIFY(array);
        const Hits hits = search(array, [&](FindWorker &w) { w.findMask(mask); });
        ByteArrayDestroy(array);
        QCOMPARE(hits, positions(out, quint64(HexStrConverter::hexToBytes(mask).size())));
    }

    // Embedded strings against strings(1): also a run across the search
    // window's edge and one that ends with the last byte of the file.  In
    // the file with bytes 0x80-0xFF those bytes are no US-ASCII characters
    // and end a string.
    void stringsAgainstStrings_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("andLonger");
        QTest::addColumn<bool>("highBytes");
        QTest::newRow("8 and longer") << 8 << true << false;
        QTest::newRow("exactly 8") << 8 << false << false;
        QTest::newRow("4 and longer") << 4 << true << false;
        QTest::newRow("12 and longer") << 12 << true << false;
        QTest::newRow("high bytes, 4 and longer") << 4 << true << true;
        QTest::newRow("high bytes, exactly 5") << 5 << false << true;
    }
    void stringsAgainstStrings()
    {
        QFETCH(int, length);
        QFETCH(bool, andLonger);
        QFETCH(bool, highBytes);
        const QString path = highBytes ? mixedPath : sevenPath;
        // Scans the whole file and prints decimal offsets. The option n is only a minimum, so the
        // rows for an exact length are filtered from the output below.
        const QByteArray out =
            findtest::run(QStringLiteral("strings"), {"-a", "-t", "d", "-n", QString::number(length), path});
        QVERIFY(!out.isEmpty());
        Hits expected;
        for (const QByteArray &line : out.split('\n')) {
            const QByteArray l = line.trimmed();
            const int blank = l.indexOf(' ');
            if (blank <= 0)
                continue;
            // Lines end before a newline in the data: the text after the first blank is the string.
            const quint64 n = quint64(line.size() - (line.indexOf(l) + blank + 1));
            if (andLonger || n == quint64(length))
                expected.append({l.left(blank).toULongLong(), n});
        }
        QVERIFY(expected.size() > 10);
        // The planted end string has 21 characters and runs to the last byte. It is longer than
        // each minimum used, but fits none of the exact lengths, so it is checked only here.
        if (andLonger)
            QCOMPARE(expected.last(), (QPair<quint64, quint64>{quint64(mixed.size() - 21), 21}));
        FindWorker::stringsSettings s;
        s.minimumLength = unsigned(length);
        s.andLonger = andLonger;
        s.encoding = QStringLiteral("US-ASCII");
        const Hits hits = search(highBytes ? mixedArray : sevenArray, [&](FindWorker &w) { w.findStrings(s); });
        // Names the first differing pair with both positions, which a comparison of long lists
        // would not show. It stops at the shorter list; a difference in length is left to the
        // comparison after it.
        for (int i = 0; i < std::min(hits.size(), expected.size()); ++i)
            if (hits[i] != expected[i])
                QFAIL(qPrintable(QString("hit %1: %2+%3, strings: %4+%5").arg(i).arg(hits[i].first).arg(hits[i].second).arg(expected[i].first).arg(expected[i].second)));
        QCOMPARE(hits, expected);
    }

    // A string that fills the whole file ends exactly at its end.
    void stringFillingTheFile()
    {
        ByteArray *array = nullptr;
        ByteArrayCreate(&array);
        ByteArrayInsertBytes(array, 0, "ABCDEFGH", 8);
        FindWorker::stringsSettings s;
        s.encoding = QStringLiteral("US-ASCII");
        const Hits hits = search(array, [&](FindWorker &w) { w.findStrings(s); });
        ByteArrayDestroy(array);
        QCOMPARE(hits, (Hits{{0, 8}}));
    }

    // Blanks are ignored; an odd number of digits or another character is
    // refused with a message instead of being read as a shifted value.
    void hexFieldInput_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<int>("hitCount");
        QTest::addColumn<bool>("refused");
        // Without its blanks this is 4142, the text AB, which stands at 0 and 3 in the array
        // below.
        QTest::newRow("blanks inside a byte") << "4 1 4\t2" << 2 << false;
        QTest::newRow("odd digits") << "414" << 0 << true;
        QTest::newRow("one digit") << "4" << 0 << true;
        QTest::newRow("not hex") << "41 4G" << 0 << true;
        QTest::newRow("empty") << "" << 0 << false;
    }
    void hexFieldInput()
    {
        QFETCH(QString, hex);
        QFETCH(int, hitCount);
        QFETCH(bool, refused);
        ByteArray *array = nullptr;
        ByteArrayCreate(&array);
        // The last two bytes are bait: 414 padded to 04 14, or 4 padded to 04, would match at
        // position 6 and show up as a hit instead of a refusal.
        ByteArrayInsertBytes(array, 0, "AB.AB.\x04\x14", 8);
        QString message;
        int results = 0;
        const Hits hits = search(array, [&](FindWorker &w) { w.findText(hex); }, &message, &results);
        ByteArrayDestroy(array);
        QCOMPARE(results, 1); // the table is emptied even when nothing is searched
        QCOMPARE(hits.size(), hitCount);
        // An empty field is no error: it delivers an empty list like the refused rows, but without
        // a message.
        QCOMPARE(!message.isEmpty(), refused);
    }

    // Past the cap the search stops with a message and keeps what it found.
    void hitCap()
    {
        // Each zero byte is a hit, so there are 4096 more than the cap allows. Hit number i lies
        // at offset i, which puts the last one kept at the cap minus 1.
        const QByteArray zeros(int(FindWorker::maximumHits) + 4096, '\0');
        const QString path = findtest::writeFixture(QStringLiteral("zeros.bin"), zeros);
        ByteArray *array = findtest::openFile(path);
        QVERIFY(array);
        QString message;
        const Hits hits = search(array, [](FindWorker &w) { w.findHex("00"); }, &message);
        ByteArrayDestroy(array);
        QCOMPARE(hits.size(), int(FindWorker::maximumHits));
        QCOMPARE(hits.last().first, quint64(FindWorker::maximumHits - 1));
        QVERIFY(message.contains(QString::number(FindWorker::maximumHits)));
    }

    // Each new value cancels the running search at once; only the newest
    // search hands over hits, and no count or progress of an older one
    // arrives after it started.
    void restartShowsOnlyTheNewestValue()
    {
        FindWorker worker;
        worker.setByteArray(mixedArray);
        QVector<FIND_TYPE> types;
        Hits hits;
        connect(&worker, &FindWorker::sigFindResultsReady, this, [&](HSORTCOL h, FIND_TYPE t) {
            types.append(t);
            hits = collect(h);
        });
        FindWorker::stringsSettings s;
        s.minimumLength = 4;
        s.encoding = QStringLiteral("US-ASCII");
        // Three searches are started without returning to the event loop in between. They differ
        // in type, so the recorded types tell which of them delivered results; the last looks for
        // the bytes of Trellan.
        worker.findStrings(s);
        worker.findMask("01");
        worker.findText("54 72 65 6c 6c 61 6e");
        QVERIFY(QTest::qWaitFor([&]() { return !types.isEmpty() && !worker.isRunning(); }, 60000));
        // Gives a late delivery from a cancelled search time to arrive and spoil the list of
        // types.
        QTest::qWait(50);
        QCOMPARE(types, QVector<FIND_TYPE>{FIND_TYPE_TEXT});
        QCOMPARE(hits, grep(mixedPath, "Trellan"));
    }

    // The search reads a snapshot: bytes deleted and inserted while it runs
    // change nothing in its hits, and nothing crashes.
    void editsDuringASearch()
    {
        // 64 MiB with needle at offset 7 of each MiB, large enough to give the search work while
        // the edits below go on.
        QByteArray big(64 * 1048576, 'x');
        for (int i = 0; i < big.size(); i += 1048576)
            plant(big, quint64(i) + 7, "needle");
        ByteArray *array = nullptr;
        ByteArrayCreate(&array);
        ByteArrayInsertBytes(array, 0, big.constData(), quint64(big.size()));
        FindWorker worker;
        worker.setByteArray(array);
        Hits hits;
        bool ready = false;
        connect(&worker, &FindWorker::sigFindResultsReady, this, [&](HSORTCOL h, FIND_TYPE) {
            hits = collect(h);
            ready = true;
        });
        worker.findText("6e 65 65 64 6c 65");
        // Each round removes 1 MiB at the front and inserts 12 bytes, so 64 rounds leave 64 * 12 =
        // 768 bytes. A search reading the edited data would find shifted positions and the
        // inserted needles, neither of which is in the expected list.
        for (int k = 0; k < 64; ++k) {
            const BYTEARRAYRANGE first = {0, 1048576};
            QCOMPARE(int(ByteArrayDeleteRange(array, &first)), int(RC_SUCCESS));
            QCOMPARE(int(ByteArrayInsertBytes(array, 3, "needleneedle", 12)), int(RC_SUCCESS));
        }
        QVERIFY(QTest::qWaitFor([&]() { return ready; }, 60000));
        ByteArrayDestroy(array);
        Hits expected;
        for (int i = 0; i < 64; ++i)
            expected.append({quint64(i) * 1048576 + 7, 6});
        QCOMPARE(hits, expected);
    }

    // The model takes the hits over and shows them.
    void resultsModel()
    {
        ByteArray *array = nullptr;
        ByteArrayCreate(&array);
        QByteArray bytes(300, '.');
        plant(bytes, 255, QByteArray::fromHex("cafe"));
        ByteArrayInsertBytes(array, 0, bytes.constData(), quint64(bytes.size()));
        FindWorker worker;
        SearchResultsModel model;
        worker.setByteArray(array);
        model.setByteArray(array);
        bool ready = false;
        connect(&worker, &FindWorker::sigFindResultsReady, this, [&](HSORTCOL h, FIND_TYPE t) {
            // The type is set first, so the model already has it when the hits arrive.
            model.setFindType(t);
            model.setResults(h);
            ready = true;
        });
        worker.findHex("CA FE");
        QVERIFY(QTest::qWaitFor([&]() { return ready; }, 10000));
        // The test gives up its handle before asking the model for rows, so the checks below also
        // require that the model can answer without it.
        ByteArrayDestroy(array);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Position"));
        QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Result"));
        QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QString("FF"));
        QCOMPARE(model.data(model.index(0, 1), Qt::DisplayRole).toString(), QString("ca fe "));
        // A byte takes three characters, two digits and a blank, so a width of 6 yields two bytes.
        QCOMPARE(model.contextText(0, 0, 6), QString("2e 2e "));
        // The hit covers 255 and 256, so 257 to 299 remain: 43 bytes, fewer than the width asked
        // for, and the text ends with the data.
        QCOMPARE(model.contextText(0, 2, 300), QString("2e ").repeated(43));
        QCOMPARE(model.hitPosition(0), FILEPOS(255));
    }
};

FIND_TEST_MAIN(FindWorkerTest)
#include "tst_findworker.moc"
