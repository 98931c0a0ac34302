// The data inspector's rows against python3 struct in both byte orders, at
// the end of the file and in an empty file; edits written back.
#include "findtest.h"

#include "DataPanel/DataPanel.h"

#include "bytearray.h"
#include "commalocale.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTableWidget>

namespace {

const char *const kExpected = R"PY(
import sys,struct,math
d=open(sys.argv[1],'rb').read()
rows=[('B',1),('b',1),('H',2),('h',2),('I',4),('i',4),('Q',8),('q',8),('e',2),('f',4),('d',8)]
for p in map(int,sys.argv[2:]):
    left=d[p:]
    for r,(c,n) in enumerate(rows):
        for o,e in ((1,'>'),(2,'<')):
            t=''
            if len(left)>=n:
                v=struct.unpack(e+c,left[:n])[0]
                if c in 'efd':
                    t=('-nan' if math.copysign(1,v)<0 else 'nan') if math.isnan(v) else '%f'%v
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

ByteArray *memoryArray(const QByteArray &bytes)
{
    ByteArray *array = nullptr;
    ByteArrayCreate(&array);
    if (!bytes.isEmpty())
        ByteArrayInsertBytes(array, 0, bytes.constData(), quint64(bytes.size()));
    return array;
}

} // namespace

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
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        mixed.replace(0, 12, QByteArray::fromHex("3c00c0003f800000fff0ff7f"));
        QTest::newRow("mixed") << mixed;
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
        for (int back = 8; back >= 1; --back)
            if (bytes.size() - back >= 0)
                positions << QString::number(bytes.size() - back);
        if (bytes.isEmpty())
            positions = QStringList{QStringLiteral("0")};
        positions.removeDuplicates();
        const QByteArray out = findtest::python(QString::fromLatin1(kExpected), QStringList{path} + positions);
        QVERIFY(!out.isEmpty());

        ByteArray *array = findtest::openFile(path);
        QVERIFY(array);
        {
            DataPanel panel(array);
            int checked = 0;
            qint64 shownAt = -1;
            for (const QByteArray &line : out.split('\n')) {
                const QList<QByteArray> f = line.split('|');
                if (f.size() != 4)
                    continue;
                const qint64 p = f[0].toLongLong();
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
        const QTableWidgetItem *rgbBig = panel.table()->item(11, 1);
        const QTableWidgetItem *rgbLittle = panel.table()->item(11, 2);
        QCOMPARE(rgbBig->text(), QString("FFFF80"));
        QCOMPARE(rgbBig->background().color(), QColor(255, 255, 128));
        QCOMPARE(rgbBig->foreground().color(), QColor(Qt::black));
        QCOMPARE(rgbLittle->text(), QString("80FFFF"));
        panel.showValuesAt({3, 0});
        QCOMPARE(rgbBig->text(), QString("000080"));
        QCOMPARE(rgbBig->foreground().color(), QColor(Qt::white)); // lightness 0.25
        QCOMPARE(panel.table()->item(12, 1)->background().color(), QColor::fromCmyk(0, 0, 0x80, 0xff, 255));
        panel.showValuesAt({5, 0}); // too few bytes for a colour: white, empty
        QCOMPARE(rgbBig->text(), QString());
        QCOMPARE(rgbBig->background().color(), QColor(Qt::white));
        QVERIFY(!(panel.table()->item(13, 1)->flags() & Qt::ItemIsEditable));
        QVERIFY(panel.table()->item(0, 1)->flags() & Qt::ItemIsEditable);
        ByteArrayDestroy(array);
    }

    // Floats are shown with a decimal point, as values are typed into the
    // panel and shown everywhere else, also in a comma-decimal locale (which
    // Qt makes the process's from the user's settings).
    void floatsInACommaDecimalLocale()
    {
        ByteArray *array = memoryArray(QByteArray::fromHex("3e00bfc000003ff8000000000000"));
        {
            testsupport::CommaDecimalLocale comma;
            if (!comma.active()) {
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

    // With "Use only selected data" a 1-byte selection shows only the 8-bit rows.
    void useOnlySelected()
    {
        ByteArray *array = memoryArray(QByteArray(64, '\x01'));
        DataPanel panel(array);
        panel.showValuesAt({3, 1});
        QCOMPARE(panel.table()->item(6, 1)->text(), QString("72340172838076673"));
        panel.useOnlySelectedBox()->setChecked(true);
        QCOMPARE(panel.table()->item(0, 1)->text(), QString("1"));
        QCOMPARE(panel.table()->item(2, 1)->text(), QString());
        QCOMPARE(panel.table()->item(6, 1)->text(), QString());
        QCOMPARE(panel.table()->item(13, 1)->text(), QString("01"));
        // A selection reaching past the end (the file shrank) reads nothing past it.
        panel.showValuesAt({62, 10});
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
        const QByteArray start = QByteArray::fromHex("aabbccddeeff0102");
        QTest::newRow("16+1 unsigned BE") << 2 << 1 << "16+1" << QByteArray::fromHex("aa0011ddeeff0102");
        QTest::newRow("-2 signed 32 LE") << 5 << 2 << "-2" << QByteArray::fromHex("aafeffffffff0102");
        QTest::newRow("float 1.5 BE") << 9 << 1 << "1.5" << QByteArray::fromHex("aa3fc00000ff0102");
        QTest::newRow("RGB too short") << 11 << 1 << "FF00" << start;
        QTest::newRow("RGB BE") << 11 << 1 << "FF0000" << QByteArray::fromHex("aaff0000eeff0102");
        QTest::newRow("RGB LE") << 11 << 2 << "FF0000" << QByteArray::fromHex("aa0000ffeeff0102");
        QTest::newRow("CMYK LE") << 12 << 2 << "01020304" << QByteArray::fromHex("aa04030201ff0102");
        QTest::newRow("binary") << 13 << 1 << "00" << start;
        QTest::newRow("bad expression") << 0 << 1 << "1+" << start;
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
            panel.showValuesAt({1, 2});
            QTableWidget *table = panel.table();
            table->model()->setData(table->model()->index(row, column), text, Qt::EditRole);
            QCOMPARE(bytesOf(array).toHex(), expected.toHex());
        }
        ByteArrayDestroy(array);
    }
};

FIND_TEST_MAIN(DataPanelTest)
#include "tst_datapanel.moc"
