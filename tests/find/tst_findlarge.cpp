// A search for a single byte over a 10 GiB sparse file of zero bytes (and one
// 01 as its last byte), typed into the find dialog: 00 stops at the hit cap
// with its message, 01 reads the whole file for its one hit; the process's
// peak resident memory stays bounded either way.  A program of its own, so
// that the peak is these searches' alone.
#include "findtest.h"

#include "FindDialog/FindDialog.h"
#include "FindDialog/FindWorker.h"
#include "FindDialog/SearchResultsModel.h"

#include "bytearray.h"

#include <QLabel>
#include <QLineEdit>

namespace {

const qint64 kFileSize = qint64(10) << 30;
const qint64 kPeakLimitKiB = 300 * 1024;

// VmHWM of /proc/self/status, in KiB; -1 when it cannot be read.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

class FindLargeTest : public QObject
{
    Q_OBJECT

    QString path;
    ByteArray *array = nullptr;

private slots:
    void initTestCase()
    {
        path = findtest::writeFixture(QStringLiteral("sparse10g.bin"), QByteArray());
        QVERIFY(!path.isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(kFileSize - 1)); // a hole: no disk used
        QVERIFY(file.seek(kFileSize - 1));
        QCOMPARE(file.write("\x01", 1), qint64(1));
        file.close();
        array = findtest::openFile(path);
        QVERIFY(array);
    }
    void cleanupTestCase()
    {
        if (array)
            ByteArrayDestroy(array);
        QFile::remove(path);
    }

    void singleByteOverTenGiB_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<int>("hits");
        QTest::addColumn<quint64>("lastHit");
        QTest::addColumn<QString>("message");
        QTest::newRow("00 stops at the cap")
            << "00" << int(FindWorker::maximumHits) << quint64(FindWorker::maximumHits - 1)
            << QStringLiteral("The search stopped after %1 hits.").arg(FindWorker::maximumHits);
        QTest::newRow("01 only as the last byte") << "01" << 1 << quint64(kFileSize - 1) << QString();
    }
    void singleByteOverTenGiB()
    {
        QFETCH(QString, hex);
        QFETCH(int, hits);
        QFETCH(quint64, lastHit);
        QFETCH(QString, message);
        FindDialog d;
        d.setByteArray(array);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.lineEditTextHex->setFocus();
        QTest::keyClicks(d.lineEditTextHex, hex);
        QVERIFY(QTest::qWaitFor([&]() { return !d.findWorker()->isRunning(); }, 300000));
        QTest::qWait(50);
        QCOMPARE(d.labelFindMessage->text(), message);
        QCOMPARE(d.labelSearchResultsCount->text(), QString::number(hits));
        SearchResultsModel *model = d.resultsModel();
        QCOMPARE(model->rowCount(), hits);
        const QString last = model->data(model->index(model->rowCount() - 1, 0), Qt::DisplayRole).toString();
        QCOMPARE(last.toULongLong(nullptr, 16), lastHit);
        const qint64 peak = peakResidentKiB();
        qInfo("peak resident memory: %lld KiB", peak);
        QVERIFY(peak > 0);
        QVERIFY2(peak < kPeakLimitKiB, qPrintable(QString::number(peak)));
    }
};

FIND_TEST_MAIN(FindLargeTest)
#include "tst_findlarge.moc"
