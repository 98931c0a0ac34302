// A patch's window while the patch is read and applied: the GUI thread
// answers a 50 ms timer throughout (patches of millions of operations, of
// many literals, and one of triples that make nothing), the progress is
// shown with a Cancel button that stops the read, a refused patch says
// why, and one whose bzip2 end is cut off is applied as bspatch applies it.
#include "ComparisonTestSupport.h"

#include "Comparison/DiffDocumentForm.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

namespace {

qint64 resident()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

qint64 peakResident()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

bool waitWhile(const std::function<bool()> &busy, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (busy() && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return !busy();
}

} // namespace

class PatchTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Opens the patch file, which is to be refused, and waits for its read:
    // the window answers its timer meanwhile, holds no patch after, and
    // offers no Cancel.  What the window says ("" when any of that fails).
    QString refusal(const QString &name)
    {
        TickWatch watch;
        TestDiffDocument *document = openedPatch(path(name), false);
        if (!document)
            return QString();
        const bool refused = waitWhile([document] { return document->patchApplication()->isReading(); }) &&
                             watch.longestGap() < 1000 && !document->patch() &&
                             !document->form()->pushButtonPatchCancel->isVisible();
        const QString said = document->form()->labelPatch->text();
        discard(document);
        return refused ? said : QString();
    }

    struct Files {
        QByteArray base, patch, expected;
    };
    // Made once: compressing its blocks takes seconds.
    const Files &relocated()
    {
        static Files files;
        if (!files.patch.isEmpty())
            return files;
        const int size = 32 << 20;
        files.base.resize(size);
        quint32 state = 9;
        for (char &c : files.base) {
            state = state * 1103515245u + 12345u;
            c = char(state >> 24);
        }
        QByteArray diff(size, '\0');
        files.expected = files.base;
        for (int at = 5; at < size; at += 32) {
            diff[at] = char(1 + at / 32 % 255);
            files.expected[at] = char(files.expected[at] + diff[at]);
        }
        files.patch = bsdiffFile(quint64(size), {{size, 0, 0}}, diff, QByteArray());
        return files;
    }

private slots:
    void init() { ModalAnswerer::clear(); }

    // A patch the fuzzer found, its control block damaged some eight
    // million triples in: refused from that block alone, the window saying
    // why, the program's memory grown by little.  (First, so that no test
    // before it has raised the peak it is measured against.)
    void aDamagedControlBlockIsRefusedFromItAlone()
    {
        QVERIFY(QFile::copy(QStringLiteral(TRELLAN_SOURCE_DIR
                                           "/fuzz/regressions/bsdiff/control-block-damaged-after-eight-million-triples"),
                            path("damaged.bsdiff")));
        const qint64 before = std::max(resident(), peakResident());
        QCOMPARE(refusal("damaged.bsdiff"),
                 QStringLiteral("'damaged.bsdiff' can't be read as a bsdiff patch: The control block of the bsdiff "
                                "patch does not decompress: the data is damaged"));
        const qint64 grown = peakResident() - before;
        QVERIFY2(grown < (64 << 20), qPrintable(QStringLiteral("grew by %1 bytes").arg(grown)));
    }

    // Opened, read, then applied to a base the user picks and compared with
    // it: the window answers its timer within a second the whole time, and
    // shows the bytes the patch makes.
    void theWindowAnswersWhileAPatchIsReadAndApplied_data()
    {
        QTest::addColumn<QByteArray>("base");
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<QByteArray>("expected");

        // A relocated binary of 32 MiB, one byte in 32 changed: a single
        // triple whose difference bytes make two million operations.
        QTest::newRow("relocated") << relocated().base << relocated().patch << relocated().expected;

        // A thousand literals of 64 bytes inserted into 4 MB.
        QByteArray large(4096000, '\0');
        quint32 state = 3;
        for (char &c : large) {
            state = state * 1103515245u + 12345u;
            c = char(state >> 24);
        }
        QVector<BsdiffTriple> triples;
        QByteArray extra, expected;
        for (int k = 0; k < 1000; ++k) {
            triples.append({4096, 64, 0});
            QByteArray literal(64, '\0');
            for (char &c : literal) {
                state = state * 1103515245u + 12345u;
                c = char(state >> 24);
            }
            extra += literal;
            expected += large.mid(4096 * k, 4096) + literal;
        }
        QTest::newRow("1000 literals") << large
                                       << bsdiffFile(quint64(expected.size()), triples,
                                                     QByteArray(large.size(), '\0'), extra)
                                       << expected;

        // Five literals of a thousand bytes, the patch's last ten bytes (the
        // end of its extra block's bzip2 stream) cut off, its data all
        // there: bspatch applies it.  The literals' bytes are asked for in
        // pieces, the last once all the stream's input is taken.
        QByteArray base = large.left(300000), literals = extra.left(5000), made;
        triples.clear();
        for (int k = 0; k < 5; ++k) {
            triples.append({60000, 1000, 0});
            made += base.mid(60000 * k, 60000) + literals.mid(1000 * k, 1000);
        }
        QByteArray cut = bsdiffFile(quint64(made.size()), triples, QByteArray(base.size(), '\0'), literals);
        cut.chop(10);
        QTest::newRow("cut short at its bzip2 end") << base << cut << made;
    }
    void theWindowAnswersWhileAPatchIsReadAndApplied()
    {
        QFETCH(QByteArray, base);
        QFETCH(QByteArray, patch);
        QFETCH(QByteArray, expected);
        QVERIFY(!patch.isEmpty());
        writeFile(path("base"), base);
        writeFile(path("p.bsdiff"), patch);
        TickWatch watch;
        TestDiffDocument *document = openedPatch(path("p.bsdiff"), false);
        QVERIFY(document);
        QVERIFY(waitWhile([document] { return document->patchApplication()->isReading(); }));
        QVERIFY2(document->patch(), qPrintable(document->form()->labelPatch->text()));
        document->selectDiffAlgorithm(algorithmIndex(document, "Byte by Byte"));
        document->openAnswer = QStringList{path("base")};
        QTest::mouseClick(document->form()->pushButtonOpenReferenceFile, Qt::LeftButton);
        QVERIFY(waitForPatched(document, 60000));
        const qint64 longest = watch.longestGap();
        QVERIFY2(longest < 1000, qPrintable(QStringLiteral("the window did not answer for %1 ms").arg(longest)));
        QVERIFY(sideBytes(document, 1) == expected);
        QCOMPARE(document->form()->labelPatch->text(),
                 QStringLiteral("Left: the base file 'base'. Right: its bytes with the patch 'p.bsdiff' applied."));
        QVERIFY(!document->form()->pushButtonPatchCancel->isVisible());
        discard(document);
    }

    // A few kilobytes whose control block unpacks to millions of triples
    // that make nothing: refused at once, the window saying why.
    void aPatchOfTriplesThatMakeNothingIsRefused()
    {
        writeFile(path("idle.bsdiff"),
                  bsdiffFile(1, QVector<BsdiffTriple>(2000000, BsdiffTriple{0, 0, 0}) + QVector<BsdiffTriple>{{0, 1, 0}},
                             QByteArray(), QByteArray("x")));
        QCOMPARE(refusal("idle.bsdiff"),
                 QStringLiteral("'idle.bsdiff' can't be read as a bsdiff patch: The control block of the bsdiff patch "
                                "holds 4097 triples that make nothing, after 0 bytes made: it is not read"));
    }

    // Cancel stops the read at once, and the window says so: while it makes
    // operations (a relocated binary of 32 MiB), and while it checks the
    // control block first (fifty million triples, which take seconds).
    void cancelStopsTheRead_data()
    {
        QTest::addColumn<QByteArray>("patch");
        QTest::newRow("making operations") << relocated().patch;
        QFile fifty(QStringLiteral(TRELLAN_SOURCE_DIR "/fuzz/regressions/bsdiff/control-block-of-fifty-million-triples"));
        QVERIFY(fifty.open(QIODevice::ReadOnly));
        QTest::newRow("checking the control block") << fifty.readAll();
    }
    void cancelStopsTheRead()
    {
        QFETCH(QByteArray, patch);
        writeFile(path("big.bsdiff"), patch);
        TickWatch watch;
        TestDiffDocument *document = openedPatch(path("big.bsdiff"), false);
        QVERIFY(document);
        DiffDocumentForm *form = document->form();
        QVERIFY(document->patchApplication()->isReading());
        QTRY_VERIFY(form->labelPatch->text().startsWith(QStringLiteral("Reading the patch 'big.bsdiff': ")));
        QVERIFY(form->pushButtonPatchCancel->isVisible());
        QTest::mouseClick(form->pushButtonPatchCancel, Qt::LeftButton);
        QVERIFY(!document->patchApplication()->isRunning());
        QCOMPARE(form->labelPatch->text(), QStringLiteral("Reading the patch 'big.bsdiff' was canceled."));
        QVERIFY(!form->pushButtonPatchCancel->isVisible());
        QVERIFY(!document->patch());
        QVERIFY(watch.longestGap() < 1000);
        discard(document);
    }
};

TRELLAN_APP_TEST_MAIN(PatchTest)
#include "test_patch.moc"
