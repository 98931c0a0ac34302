// The data inspector's rows against python3 struct in both byte orders, at
// the end of the file and in an empty file; edits written back.
#include "findtest.h"

#include "DataPanel/DataPanel.h"

#include "bytearray.h"
#include "commalocale.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTableWidget>
#include <QTextLayout>
#include <QtEndian>

namespace {

// Checks the DataPanel table, whose rows 0 to 10 are numbers, 11 and 12 colours and 13 the raw
// bytes, with big endian in column 1 and little endian in column 2. Bytes go into a ByteArray,
// showValuesAt points the panel at a position, and the cell texts are compared with fixed strings
// or with the output of this script, which prints position|row|column|text for each cell. The
// editing tests go the other way: text enters a cell and bytesOf reads the array back to see what
// was written. ModalAnswerer collects the messages shown meanwhile, so tests that check them clear
// it first.
const char *const kExpected = R"PY(
import sys,struct,math
d=open(sys.argv[1],'rb').read()
rows=[('B',1),('b',1),('H',2),('h',2),('I',4),('i',4),('Q',8),('q',8),('e',2),('f',4),('d',8)]
def packs(e,c,t,raw):
    try:
        return struct.pack(e+c,float(t))==raw
    except OverflowError:
        return False
def shown(e,c,raw,v):
    if math.isnan(v):
        return '-nan' if math.copysign(1,v)<0 else 'nan'
    f='%f'%v
    if math.isinf(v) or ((v==0 or abs(v)>=0.1) and packs(e,c,f,raw)):
        return f
    return next(g for g in ('%.*g'%(p,v) for p in range(1,18)) if packs(e,c,g,raw))
for p in map(int,sys.argv[2:]):
    left=d[p:]
    for r,(c,n) in enumerate(rows):
        for o,e in ((1,'>'),(2,'<')):
            t=''
            if len(left)>=n:
                v=struct.unpack(e+c,left[:n])[0]
                if c in 'efd':
                    t=shown(e,c,left[:n],v)
                else:
                    t='%d'%v
            print('%d|%d|%d|%s'%(p,r,o,t))
    for r,n in ((11,3),(12,4)):
        for o in (1,2):
            b=left[:n] if o==1 else left[:n][::-1]
            print('%d|%d|%d|%s'%(p,r,o,b.hex().upper() if len(left)>=n else ''))
    for o in (1,2):
        print('%d|13|%d|%s'%(p,o,' '.join('%02X'%x for x in left[:100])))
)PY";

// Reads the whole array through a temporary view. An empty array returns early, and a failed read
// also gives an empty result. The QByteArray takes its own copy, so the buffer and the view can be
// released before returning.
QByteArray bytesOf(ByteArray *array)
{
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    QByteArray out;
    if (!length)
        return out;
    ByteView *view = nullptr;
    ByteViewCreate(&view, array);
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE all = {0, length};
    if (ByteViewReadRange(view, &all, &buffer) == RC_SUCCESS)
        out = QByteArray(static_cast<const char *>(buffer.items), int(buffer.count));
    GrowArrayEmpty(&buffer);
    ByteViewDestroy(view);
    return out;
}

// The caller owns the array and must pass it to ByteArrayDestroy. Empty input skips the insertion
// and leaves the array as created.
ByteArray *memoryArray(const QByteArray &bytes)
{
    ByteArray *array = nullptr;
    ByteArrayCreate(&array);
    if (!bytes.isEmpty())
        ByteArrayInsertBytes(array, 0, bytes.constData(), quint64(bytes.size()));
    return array;
}

// Types the text into the cell as a user does: the cell chosen, F2 edits it,
// Return ends the edit.
void typeIntoCell(QTableWidget *table, int row, int column, const QString &text)
{
    table->setCurrentItem(table->item(row, column));
    QTest::keyClick(table, Qt::Key_F2);
    // The editor exists only while the cell is being edited. QPointer turns null once it is
    // deleted, which the last line of this function waits for.
    QPointer<QLineEdit> editor = table->viewport()->findChild<QLineEdit *>();
    // A failing QVERIFY returns from this helper only, not from the test that called it, so
    // callers must look at QTest::currentTestFailed() afterwards.
    QVERIFY(editor);
    // The editor opens with the cell's present text; without clearing it the typed characters
    // could mix with the old ones.
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The view deletes its editor through the event loop, so this check has to keep processing
    // events until the pointer is null.
    QTRY_VERIFY(editor.isNull());
}

} // namespace

// Qt Test runs each private slot as a test and, where a slot with the same name plus _data exists,
// runs it once per row which that slot adds. Arrays are created and destroyed inside each run, so
// no bytes carry over from one row to the next.
class DataPanelTest : public QObject {
    Q_OBJECT

private slots:
    // Every cell at several positions, the last ones with fewer bytes left
    // than the wider types need.
    void rowsAgainstPythonStruct_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray mixed(160, '\0');
        quint32 x = 120;
        for (char &c : mixed) {
            // A linear congruential step modulo 2^32 from a fixed start, so the bytes are the same
            // on each run. The top eight bits are used because the low bits of such a generator
            // repeat with short periods.
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        // Puts known patterns at the tested positions: 3c00 at 0 is a big-endian half of 1, and
        // c000 at 2 is -2.
        mixed.replace(0, 12, QByteArray::fromHex("3c00c0003f800000fff0ff7f"));
        QTest::newRow("mixed") << mixed;
        // These 30 bytes hold infinities, NaNs and extremes. Position 0 starts with 7c00, a
        // big-endian half infinity, and 2 with fc00, its negative. Eight bytes before the end, at
        // 22, 00000001 is the smallest single subnormal.
        QTest::newRow("specials") << QByteArray::fromHex(
            "7c00fc007e007f800000ff800000ffffffff80000000000000017fffffff");
        QTest::newRow("empty file") << QByteArray();
    }
    void rowsAgainstPythonStruct()
    {
        QFETCH(QByteArray, bytes);
        const QString path = findtest::writeFixture(QStringLiteral("inspect.bin"), bytes);
        QStringList positions;
        for (int p : {0, 1, 2, 3, 5, 9, 60}) {
            if (p < bytes.size())
                positions << QString::number(p);
        }
        // Leaves eight down to one bytes after the position, so each width is met both just
        // fitting and one byte short: at 8 the 64-bit rows still have a value, at 7 they must be
        // empty.
        for (int back = 8; back >= 1; --back)
            if (bytes.size() - back >= 0)
                positions << QString::number(bytes.size() - back);
        // An empty file has no valid position, yet the panel must still cope with one. Asking for
        // 0 makes the script print 28 lines with empty texts to compare with.
        if (bytes.isEmpty())
            positions = QStringList{QStringLiteral("0")};
        positions.removeDuplicates();
        const QByteArray out = findtest::python(QString::fromLatin1(kExpected), QStringList{path} + positions);
        // findtest::run returns an empty array when the tool does not start or crashes, and a
        // script that stops early prints little or nothing. This catches the empty case before any
        // cell is compared.
        QVERIFY(!out.isEmpty());

        ByteArray *array = findtest::openFile(path);
        QVERIFY(array);
        {
            // The inner block ends the panel's life before ByteArrayDestroy, because the panel was
            // built on that array.
            DataPanel panel(array);
            int checked = 0;
            qint64 shownAt = -1;
            for (const QByteArray &line : out.split('\n')) {
                const QList<QByteArray> f = line.split('|');
                // Splitting at newlines leaves an empty piece after the last one, which has a
                // single field and is skipped here.
                if (f.size() != 4)
                    continue;
                const qint64 p = f[0].toLongLong();
                // The script prints the lines of one position together, so the panel moves only
                // when the position changes. The start value -1 matches no position and forces the
                // first call.
                if (p != shownAt) {
                    panel.showValuesAt(BYTEARRAYRANGE{quint64(p), 1});
                    shownAt = p;
                }
                const QTableWidgetItem *cell = panel.table()->item(f[1].toInt(), f[2].toInt());
                QVERIFY(cell);
                if (cell->text() != QString::fromLatin1(f[3]))
                    QFAIL(qPrintable(QStringLiteral("at %1 row %2 column %3: %4, python: %5")
                                         .arg(p)
                                         .arg(QString(f[1]), QString(f[2]), cell->text(), QString(f[3]))));
                ++checked;
            }
            // Fourteen rows in two byte orders make 28 cells per position. Without this count,
            // output that was cut short or badly formed would pass, since such lines are skipped
            // above.
            QCOMPARE(checked, positions.size() * 28);
        }
        ByteArrayDestroy(array);
    }

    void headersAndColours()
    {
        ByteArray *array = memoryArray(QByteArray::fromHex("ffff80000080ff"));
        DataPanel panel(array);
        QCOMPARE(panel.windowTitle(), QString("Data Panel"));
        QCOMPARE(panel.table()->horizontalHeaderItem(1)->text(), QString("Value (Big Endian)"));
        QCOMPARE(panel.table()->item(8, 0)->text(), QString("16 bit Float"));
        panel.showValuesAt({0, 0});
        // These pointers are read again after later showValuesAt calls, so the test relies on the
        // panel updating its items in place and not replacing them.
        const QTableWidgetItem *rgbBig = panel.table()->item(11, 1);
        const QTableWidgetItem *rgbLittle = panel.table()->item(11, 2);
        QCOMPARE(rgbBig->text(), QString("FFFF80"));
        QCOMPARE(rgbBig->background().color(), QColor(255, 255, 128));
        QCOMPARE(rgbBig->foreground().color(), QColor(Qt::black));
        // Little endian takes the same three bytes in reverse, so ff ff 80 becomes 80FFFF.
        QCOMPARE(rgbLittle->text(), QString("80FFFF"));
        panel.showValuesAt({3, 0});
        QCOMPARE(rgbBig->text(), QString("000080"));
        QCOMPARE(rgbBig->foreground().color(), QColor(Qt::white)); // lightness 0.25
        // The four bytes from position 3 are 00 00 80 ff, taken in order as cyan, magenta, yellow
        // and black.
        QCOMPARE(panel.table()->item(12, 1)->background().color(), QColor::fromCmyk(0, 0, 0x80, 0xff, 255));
        panel.showValuesAt({5, 0}); // too few bytes for a colour: white, empty
        QCOMPARE(rgbBig->text(), QString());
        QCOMPARE(rgbBig->background().color(), QColor(Qt::white));
        // The raw bytes in row 13 are for display only, while the number rows can be edited.
        QVERIFY(!(panel.table()->item(13, 1)->flags() & Qt::ItemIsEditable));
        QVERIFY(panel.table()->item(0, 1)->flags() & Qt::ItemIsEditable);
        ByteArrayDestroy(array);
    }

    // Floats are shown with a decimal point, as values are typed into the
    // panel and shown everywhere else, also in a comma-decimal locale (which
    // Qt makes the process's from the user's settings).
    void floatsInACommaDecimalLocale()
    {
        // Holds three values end to end, all big endian: the half 3e00 at 0 is 1.5, the single
        // bfc00000 at 2 is -1.5 and the double 3ff8000000000000 at 6 is 1.5.
        ByteArray *array = memoryArray(QByteArray::fromHex("3e00bfc000003ff8000000000000"));
        {
            // Declared before the panel, so it outlives it: locals are destroyed in reverse order.
            testsupport::CommaDecimalLocale comma;
            if (!comma.active()) {
                // QSKIP returns from the function, so the array has to be released before it.
                ByteArrayDestroy(array);
                QSKIP(qPrintable(QStringLiteral("no comma-decimal locale: ") + QString::fromStdString(comma.why())));
            }
            DataPanel panel(array);
            panel.showValuesAt({0, 0});
            QCOMPARE(panel.table()->item(8, 1)->text(), QString("1.500000"));
            panel.showValuesAt({2, 0});
            QCOMPARE(panel.table()->item(9, 1)->text(), QString("-1.500000"));
            panel.showValuesAt({6, 0});
            QCOMPARE(panel.table()->item(10, 1)->text(), QString("1.500000"));
        }
        ByteArrayDestroy(array);
    }

    // A floating-point value shows as "%f" while that keeps six significant
    // digits and reads back, otherwise in the fewest digits that read back:
    // typed into its cell (the bytes cleared first), each text writes the
    // same bytes again, in every width.  NaN reads back a NaN of its sign.
    void floatsReadBack_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // little endian
        QTest::addColumn<QString>("shown");    // empty: the text is not checked
        // The hex text gives the bytes as stored, lowest first: 003c is the half 0x3C00, which is
        // 1.
        auto row = [](const char *name, const char *hex, const char *shown) {
            QTest::newRow(name) << QByteArray::fromHex(hex) << QString::fromLatin1(shown);
        };
        row("double 1.25e-7", "8dedb5a0f7c6803e", "1.25e-07");
        row("double 0.1", "9a9999999999b93f", "0.100000");
        // "%f" would give 0.062500, which also reads back, but values below 0.1 take the shortest
        // form. The row for 0.1 sits on the other side of that limit and keeps its six decimals.
        row("double 0.0625", "000000000000b03f", "0.0625");
        // Here "%f" gives 3.141593, which reads back as another double, so as many digits are
        // shown as the value needs.
        row("double pi", "182d4454fb210940", "3.141592653589793");
        row("double 123456.789", "c976be9f0c24fe40", "123456.789000");
        row("double 1e300", "9c7500883ce4377e", "");
        row("double largest", "ffffffffffffef7f", "");
        row("double smallest subnormal", "0100000000000000", "5e-324");
        row("double largest subnormal", "ffffffffffff0f00", "2.225073858507201e-308");
        row("double -0", "0000000000000080", "-0.000000");
        row("double inf", "000000000000f07f", "inf");
        row("double -inf", "000000000000f0ff", "-inf");
        row("double NaN", "000000000000f87f", "nan");
        row("double -NaN", "000000000000f8ff", "-nan");
        row("single -3.08e-19", "a5cfb5a0", "-3.08e-19");
        row("single 0.1", "cdcccc3d", "0.100000");
        row("single largest", "ffff7f7f", "340282346638528859811704183484516925440.000000");
        row("single smallest subnormal", "01000000", "1e-45");
        row("single -0", "00000080", "-0.000000");
        row("single -inf", "000080ff", "-inf");
        row("single NaN", "0000c07f", "nan");
        row("half 1", "003c", "1.000000");
        row("half 1/3", "5535", "0.333252");
        row("half smallest subnormal", "0100", "6e-08");
        row("half largest", "ff7b", "65504.000000");
        row("half -inf", "00fc", "-inf");
    }
    void floatsReadBack()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        const int size = bytes.size();
        // The width of the value picks its row: 2 bytes the half, 4 the single and 8 the double.
        const int row = size == 2 ? 8 : size == 4 ? 9 : 10;
        ByteArray *array = memoryArray(bytes);
        ModalAnswerer::clear();
        {
            DataPanel panel(array);
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
            panel.showValuesAt({0, quint64(size)});
            QTableWidget *table = panel.table();
            const QString text = table->item(row, 2)->text();
            if (!shown.isEmpty())
                QCOMPARE(text, shown);
            // Zeroes replace the original bytes before the text is typed back. If they stayed, an
            // edit that wrote nothing would pass the comparison below.
            const BYTEARRAYRANGE all = {0, quint64(size)};
            QCOMPARE(ByteArrayDeleteRange(array, &all), RC_SUCCESS);
            QCOMPARE(ByteArrayInsertBytes(array, 0, QByteArray(size, '\0').constData(), quint64(size)), RC_SUCCESS);
            panel.showValuesAt({0, quint64(size)});
            typeIntoCell(table, row, 2, text);
            if (QTest::currentTestFailed())
                return;
            const QByteArray written = bytesOf(array);
            // Matches both nan and -nan. The text does not carry a NaN's fraction bits, so the
            // bytes cannot be compared whole.
            if (text.endsWith(QLatin1String("nan"))) {
                // Exponent all ones, a fraction, the sign kept.
                const quint64 bits = qFromLittleEndian<quint64>((written + QByteArray(8, '\0')).constData());
                const int mantissa = size == 2 ? 10 : size == 4 ? 23 : 52;
                // For a half the mask is 0x1F << 10, or 0x7C00. Exponent bits all set mean
                // infinity or NaN, and the nonzero fraction required next rules out infinity.
                const quint64 exponent = (size == 2 ? 0x1Full : size == 4 ? 0xFFull : 0x7FFull) << mantissa;
                QCOMPARE(bits & exponent, exponent);
                QVERIFY(bits & ((quint64(1) << mantissa) - 1));
                // In little-endian storage the last byte holds the sign, in its top bit.
                QCOMPARE(written.back() & 0x80, bytes.back() & 0x80);
            } else {
                QCOMPARE(written.toHex(), bytes.toHex());
            }
            panel.showValuesAt({0, quint64(size)});
            QCOMPARE(table->item(row, 2)->text(), text);
            // Gives a delayed message time to appear; checked at once, the list could be empty too
            // early.
            QTest::qWait(20);
            QCOMPARE(ModalAnswerer::texts(), QStringList());
        }
        ByteArrayDestroy(array);
    }

    // At its default size the panel shows every cell's whole text, at the
    // values whose texts are longest: each fits its cell by the view's font
    // metrics, on one line or, longer than the column is wide, on lines
    // broken at blanks or else anywhere; and each is drawn whole (without
    // its last character the cell looks different, which a text cut short
    // or ended with "..." does not).
    void cellsShowTheirWholeText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Each row starts with the bytes of an extreme value, whose decimal text is among the
        // longest for its type. The test appends more bytes, so the wider cells are filled as
        // well.
        QTest::newRow("-1.8e308 big endian") << QByteArray::fromHex("ffefffffffffffff");
        QTest::newRow("-1.8e308 little endian") << QByteArray::fromHex("ffffffffffffefff");
        QTest::newRow("-3.4e38 big endian") << QByteArray::fromHex("ff7fffff");
        QTest::newRow("-3.4e38 little endian") << QByteArray::fromHex("ffff7fff");
        QTest::newRow("-65504 big endian") << QByteArray::fromHex("fbff");
        QTest::newRow("-65504 little endian") << QByteArray::fromHex("fffb");
        QTest::newRow("-2^63 big endian") << QByteArray::fromHex("8000000000000000");
        QTest::newRow("-2^63 little endian") << QByteArray::fromHex("0000000000000080");
        QTest::newRow("2^64-1") << QByteArray::fromHex("ffffffffffffffff");
    }
    void cellsShowTheirWholeText()
    {
        QFETCH(QByteArray, bytes);
        // The binary row shows its 100 bytes, all sixteen digits among them.
        for (int i = 0; i < 120; ++i)
            bytes.append(char(i * 37));
        ByteArray *array = memoryArray(bytes);
        {
            DataPanel panel(array);
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
            panel.showValuesAt({0, 1});
            QCoreApplication::processEvents(); // the columns follow the panel's width
            QTableWidget *table = panel.table();
            // The text area is narrower than the cell by this margin on both sides, so the
            // measurement below uses the width left for drawing.
            const int margin = table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
            for (int row = 0; row < DataPanel::rowCount; ++row)
                for (int column = 0; column < 3; ++column) {
                    QTableWidgetItem *cell = table->item(row, column);
                    const QString text = cell->text();
                    if (text.isEmpty())
                        continue;
                    const QString where = QStringLiteral("row %1 column %2: %3").arg(row).arg(column).arg(text);
                    const QRect rect = table->visualRect(table->model()->index(row, column));
                    QVERIFY2(table->viewport()->rect().contains(rect),
                             qPrintable(where + QStringLiteral(" not shown")));
                    // The cell's rectangle, within the grid; the style keeps
                    // a margin left and right of the text.
                    const qreal width = rect.width() - 2 * margin;
                    QTextLayout layout(text, table->font());
                    QTextOption wrap;
                    // Repeats the wrapping expected of the view: break at word boundaries where
                    // possible and inside a word otherwise, so that a long digit string can still
                    // be folded.
                    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                    layout.setTextOption(wrap);
                    qreal height = 0, widest = 0;
                    layout.beginLayout();
                    // createLine returns an invalid line once the text is used up. Each line needs
                    // its width set before its size is read, because the width decides how much
                    // text it takes and where the next line starts.
                    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                        line.setLineWidth(width);
                        widest = std::max(widest, line.naturalTextWidth());
                        height += line.height();
                    }
                    layout.endLayout();
                    // Fails if a line is wider than the text area or the lines stacked together
                    // are taller than the cell.
                    QVERIFY2(widest <= width && height <= rect.height(),
                             qPrintable(QStringLiteral("%1 needs %2 x %3 in %4 x %5")
                                            .arg(where)
                                            .arg(widest)
                                            .arg(height)
                                            .arg(width)
                                            .arg(rect.height())));
                    // Compares two pictures of the cell, with the whole text and without its last
                    // character. Had the view cut the text short, that character would not be
                    // visible and both pictures would be equal. The text is put back before the
                    // check, so later cells are measured with the table as it was.
                    const QImage whole = table->viewport()->grab(rect).toImage();
                    cell->setText(text.chopped(1));
                    const QImage shorter = table->viewport()->grab(rect).toImage();
                    cell->setText(text);
                    QVERIFY2(whole != shorter, qPrintable(where + QStringLiteral(" is not drawn whole")));
                }
        }
        ByteArrayDestroy(array);
    }

    // With "Use only selected data" a 1-byte selection shows only the 8-bit rows.
    void useOnlySelected()
    {
        ByteArray *array = memoryArray(QByteArray(64, '\x01'));
        DataPanel panel(array);
        panel.showValuesAt({3, 1});
        // With the box unchecked the selection's length does not limit the rows: eight bytes of 01
        // are read from position 3, and 0x0101010101010101 is 72340172838076673.
        QCOMPARE(panel.table()->item(6, 1)->text(), QString("72340172838076673"));
        // No showValuesAt follows, so the panel must refresh itself when the box changes.
        panel.useOnlySelectedBox()->setChecked(true);
        QCOMPARE(panel.table()->item(0, 1)->text(), QString("1"));
        QCOMPARE(panel.table()->item(2, 1)->text(), QString());
        QCOMPARE(panel.table()->item(6, 1)->text(), QString());
        QCOMPARE(panel.table()->item(13, 1)->text(), QString("01"));
        // A selection reaching past the end (the file shrank) reads nothing past it.
        panel.showValuesAt({62, 10});
        // Only two bytes remain from position 62, so the 16-bit row shows 0x0101, or 257, and the
        // 32-bit row stays empty although ten bytes are selected.
        QCOMPARE(panel.table()->item(2, 1)->text(), QString("257"));
        QCOMPARE(panel.table()->item(4, 1)->text(), QString());
        ByteArrayDestroy(array);
    }

    void edits_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        // Rows expected to change nothing use this value. It must equal the array that edits()
        // creates.
        const QByteArray start = QByteArray::fromHex("aabbccddeeff0102");
        // The expression gives 17, written as 00 11 over bb cc at position 1.
        QTest::newRow("16+1 unsigned BE") << 2 << 1 << "16+1" << QByteArray::fromHex("aa0011ddeeff0102");
        QTest::newRow("-2 signed 32 LE") << 5 << 2 << "-2" << QByteArray::fromHex("aafeffffffff0102");
        QTest::newRow("float 1.5 BE") << 9 << 1 << "1.5" << QByteArray::fromHex("aa3fc00000ff0102");
        QTest::newRow("RGB too short") << 11 << 1 << "FF00" << start;
        QTest::newRow("RGB BE") << 11 << 1 << "FF0000" << QByteArray::fromHex("aaff0000eeff0102");
        // The digits are typed in the cell's own order, so little endian stores FF0000 reversed as
        // 00 00 ff.
        QTest::newRow("RGB LE") << 11 << 2 << "FF0000" << QByteArray::fromHex("aa0000ffeeff0102");
        QTest::newRow("CMYK LE") << 12 << 2 << "01020304" << QByteArray::fromHex("aa04030201ff0102");
        QTest::newRow("binary") << 13 << 1 << "00" << start;
    }
    void edits()
    {
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        ByteArray *array = memoryArray(QByteArray::fromHex("aabbccddeeff0102"));
        {
            DataPanel panel(array);
            // Two bytes are selected, yet the 32-bit rows are expected to write four: the cell's
            // type sets how much is written, not the selection.
            panel.showValuesAt({1, 2});
            QTableWidget *table = panel.table();
            // Setting the data through the model bypasses the editor and the item's flags, so the
            // binary row shows that such a write leaves the array alone too.
            table->model()->setData(table->model()->index(row, column), text, Qt::EditRole);
            QCOMPARE(bytesOf(array).toHex(), expected.toHex());
        }
        ByteArrayDestroy(array);
    }

    // Typed into a cell's editor as a user does.  Plain numbers reach their
    // cell whole in every width; what a cell cannot hold, what is no number
    // and what the expression language would cut or round is refused with a
    // message, and nothing is written.
    void typedValues_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("written"); // the 8 bytes from position 1, or empty: refused
        QTest::addColumn<QString>("message");
        const QByteArray none;
        // Completes a value to the eight bytes from position 1 with the old bytes it leaves in
        // place. For "deadbeef", eight digits are four bytes, so 05060708 follows; a 64-bit value
        // leaves nothing to add.
        auto at1 = [](const char *hex) {
            return QByteArray::fromHex(hex) + QByteArray::fromHex("0102030405060708").mid(int(qstrlen(hex)) / 2);
        };
        QTest::newRow("u32 BE 0xDEADBEEF") << 4 << 1 << "0xDEADBEEF" << at1("deadbeef") << "";
        QTest::newRow("u32 LE 0xDEADBEEF") << 4 << 2 << "0xDEADBEEF" << at1("efbeadde") << "";
        QTest::newRow("u32 BE 4294967295") << 4 << 1 << "4294967295" << at1("ffffffff") << "";
        QTest::newRow("i32 BE 0x80000000 is too big") << 5 << 1 << "0x80000000" << none
                                                      << "0x80000000 does not fit a 32 bit signed integer "
                                                         "(-2147483648 to 2147483647).";
        QTest::newRow("u64 BE all ones, hex") << 6 << 1 << "0xFFFFFFFFFFFFFFFF" << at1("ffffffffffffffff") << "";
        QTest::newRow("u64 LE 0x4FFFFF000") << 6 << 2 << "0x4FFFFF000" << at1("00f0ffff04000000") << "";
        QTest::newRow("u64 BE all ones, decimal") << 6 << 1 << "18446744073709551615" << at1("ffffffffffffffff") << "";
        // The magnitude, 2^63, is one more than the largest positive value of this type, so the
        // number has to be taken together with its sign.
        QTest::newRow("i64 BE smallest") << 7 << 1 << "-9223372036854775808" << at1("8000000000000000") << "";
        QTest::newRow("u64 2^64") << 6 << 1 << "18446744073709551616" << none
                                  << "18446744073709551616 does not fit a 64 bit unsigned integer (0 to "
                                     "18446744073709551615).";
        QTest::newRow("u8 255") << 0 << 1 << "255" << at1("ff") << "";
        QTest::newRow("u8 300") << 0 << 1 << "300" << none << "300 does not fit an 8 bit unsigned integer (0 to 255).";
        QTest::newRow("u8 -1") << 0 << 1 << "-1" << none << "-1 does not fit an 8 bit unsigned integer (0 to 255).";
        QTest::newRow("i8 -128") << 1 << 1 << "-128" << at1("80") << "";
        QTest::newRow("i8 -129") << 1 << 1 << "-129" << none
                                 << "-129 does not fit an 8 bit signed integer (-128 to 127).";
        QTest::newRow("i16 expression 16+1") << 3 << 1 << "16+1" << at1("0011") << "";
        // 0x100*2 is 512, or 0x0200, stored little endian as 00 02.
        QTest::newRow("u16 expression 0x100*2") << 2 << 2 << "0x100*2" << at1("0002") << "";
        QTest::newRow("u16 expression out of range")
            << 2 << 1 << "256*256" << none << "256*256 does not fit a 16 bit unsigned integer (0 to 65535).";
        // The same number is accepted when typed alone, as in the first row; only as part of an
        // expression does the lower limit for hexadecimal numbers apply.
        QTest::newRow("u32 expression with a cut hex number")
            << 4 << 1 << "0xDEADBEEF+1" << none
            << "The hexadecimal number 0xDEADBEEF is above 0x7FFFFFFF, the largest an expression holds: type the "
               "number alone to use it whole.";
        // Doubles hold consecutive integers only up to 2^53, so 2^60+1 would lose its 1. The
        // result is refused although it would fit the cell.
        QTest::newRow("u64 expression beyond 2^53") << 6 << 1 << "2^60+1" << none
                                                    << "The value of '2^60+1' is beyond what an expression computes "
                                                       "exactly (2^53): type the number itself.";
        QTest::newRow("u32 abc") << 4 << 1 << "abc" << none << "'abc' is not a number.";
        QTest::newRow("u8 1+") << 0 << 1 << "1+" << none << "'1+' is not a number.";
        QTest::newRow("float 0xDEADBEEF") << 9 << 1 << "0xDEADBEEF" << none
                                          << "The hexadecimal number 0xDEADBEEF is above 0x7FFFFFFF, the largest an "
                                             "expression holds: type the number alone to use it whole.";
        QTest::newRow("float -2.5 LE") << 9 << 2 << "-2.5" << at1("000020c0") << "";
        // A number beyond a float cell's range is refused, not written as
        // infinity or 0; infinity and NaN named as such are written.
        const QString float16 = QStringLiteral(" does not fit a 16 bit float (0, and magnitudes from 6e-08 to 65504).");
        const QString float32 =
            QStringLiteral(" does not fit a 32 bit float (0, and magnitudes from 1e-45 to 3.4028235e+38).");
        const QString float64 =
            QStringLiteral(" does not fit a 64 bit float (0, and magnitudes from 5e-324 to 1.7976931348623157e+308).");
        QTest::newRow("float 1e39") << 9 << 1 << "1e39" << none << "1e39" + float32;
        QTest::newRow("float -1e39 LE") << 9 << 2 << "-1e39" << none << "-1e39" + float32;
        QTest::newRow("float 1e-50") << 9 << 1 << "1e-50" << none << "1e-50" + float32;
        // Singles end just below 2^128, so this result is too large for the cell although a double
        // holds it.
        QTest::newRow("float expression 2^130") << 9 << 1 << "2^130" << none << "2^130" + float32;
        QTest::newRow("float largest") << 9 << 1 << "3.4028235e+38" << at1("7f7fffff") << "";
        QTest::newRow("float smallest") << 9 << 2 << "1e-45" << at1("01000000") << "";
        QTest::newRow("float inf") << 9 << 1 << "inf" << at1("7f800000") << "";
        QTest::newRow("float -inf LE") << 9 << 2 << "-inf" << at1("000080ff") << "";
        QTest::newRow("float nan") << 9 << 1 << "nan" << at1("7fc00000") << "";
        QTest::newRow("float +1.5") << 9 << 1 << "+1.5" << at1("3fc00000") << "";
        QTest::newRow("double 1e400") << 10 << 1 << "1e400" << none << "1e400" + float64;
        QTest::newRow("double -1e400 LE") << 10 << 2 << "-1e400" << none << "-1e400" + float64;
        QTest::newRow("double 1e-400") << 10 << 1 << "1e-400" << none << "1e-400" + float64;
        // The value refused for a single above fits a double, so the range depends on the cell.
        QTest::newRow("double 1e39") << 10 << 1 << "1e39" << at1("48078287f49c4a1d") << "";
        QTest::newRow("double inf") << 10 << 1 << "inf" << at1("7ff0000000000000") << "";
        QTest::newRow("double nan LE") << 10 << 2 << "nan" << at1("000000000000f87f") << "";
        QTest::newRow("half 70000") << 8 << 1 << "70000" << none << "70000" + float16;
        QTest::newRow("half 65504") << 8 << 1 << "65504" << at1("7bff") << "";
        QTest::newRow("half inf LE") << 8 << 2 << "inf" << at1("007c") << "";
    }
    void typedValues()
    {
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(QString, text);
        QFETCH(QByteArray, written);
        QFETCH(QString, message);
        // The eight bytes under edit lie between aa and bb cc, which must survive unchanged. A
        // write that started too early or ran too far would show there.
        const QByteArray start = QByteArray::fromHex("aa0102030405060708bbcc");
        ByteArray *array = memoryArray(start);
        ModalAnswerer::clear();
        {
            DataPanel panel(array);
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
            panel.showValuesAt({1, 8});
            QTableWidget *table = panel.table();
            typeIntoCell(table, row, column, text);
            // Stops after a failure inside typeIntoCell, since the checks below would only report
            // its consequences.
            if (QTest::currentTestFailed())
                return;
            if (written.isEmpty()) {
                // The message may come up after the editor has closed, so this waits for it. The
                // list must hold exactly this one text; a second message would fail the test.
                QTRY_COMPARE(ModalAnswerer::texts(),
                             QStringList{"Value not written: " + message + " Nothing was written."});
                QCOMPARE(bytesOf(array).toHex(), start.toHex());
            } else {
                // The expected array is the first byte, the eight from the table and the last two,
                // so the untouched bytes are compared along with the value.
                QCOMPARE(bytesOf(array).toHex(), (start.left(1) + written + start.mid(9)).toHex());
                QTest::qWait(50);
                QCOMPARE(ModalAnswerer::texts(), QStringList());
            }
        }
        ByteArrayDestroy(array);
    }
};

// The class carries Q_OBJECT in a source file, so its generated meta-object code comes from the
// .moc include below, which has to follow the class definition.
FIND_TEST_MAIN(DataPanelTest)
#include "tst_datapanel.moc"
