// The comparison thread under a running comparison: closing the window, new
// requests of every kind while it runs (files, algorithm, many in a row),
// saving while it runs, as a table; and the progress it reports.
#include "ComparisonTestSupport.h"

#include "Comparison/DiffDocumentForm.h"

#include "Preferences/TrellanPreferences.h"

#include <QComboBox>
#include <QLabel>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

namespace {

// Random bytes of four values: every window of the advanced comparison
// finds common runs and builds its chains, so a few MiB take many seconds.
QByteArray fewValues(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>('a' + (random.generate() & 3));
    return bytes;
}

QStringList labelTexts(DiffDocument *document)
{
    QStringList texts;
    for (QLabel *label : document->statisticsLabels())
        texts << label->text();
    return texts.mid(0, 5);
}

} // namespace

class ThreadTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A window in the middle of a long advanced comparison.
    TestDiffDocument *busyComparison()
    {
        TrellanPreferences::instance()->setDiffAlgorithm(QStringLiteral("Advanced"));
        TestDiffDocument *document = newComparison();
        document->loadReferenceFile(path("slow-a"));
        document->loadCandidateFile(path("slow-b"));
        QTest::qWait(300);
        return document;
    }

private slots:
    void initTestCase()
    {
        writeFile(path("slow-a"), fewValues(6 << 20, 1));
        writeFile(path("slow-b"), fewValues(6 << 20, 2));
        writeFile(path("small-a"), "The quick brown fox jumps over the lazy dog");
        writeFile(path("small-b"), "The quick brown cat jumps over the lazy dog!");
        writeFile(path("small-c"), "The quick brown fox jumps over the lazy dog");
    }
    void init() { ModalAnswerer::clear(); }

    void duringARun_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("close the window") << "close";
        QTest::newRow("load the candidate") << "candidate";
        QTest::newRow("ten loads in a row") << "ten";
        QTest::newRow("choose another algorithm") << "algorithm";
        QTest::newRow("save") << "save";
    }
    void duringARun()
    {
        QFETCH(QString, action);
        QPointer<TestDiffDocument> document = busyComparison();
        QVERIFY(document->isComparing());
        QVERIFY(document->progressBar()->isVisible());
        QElapsedTimer timer;
        timer.start();
        if (action == "close") {
            // The window goes at the run's next progress report.
            QVERIFY(document->close());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(document.isNull());
            QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
            return;
        }
        if (action == "candidate") {
            document->loadCandidateFile(path("small-a"));
            document->loadReferenceFile(path("small-b"));
            QVERIFY(waitForResult(document, 5000));
            QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
            QCOMPARE(document->appliedResults(), 1);
            QCOMPARE(labelTexts(document), engineStatistics(path("small-b"), path("small-a"), DIFF_ALGORITHM_ADVANCED));
        } else if (action == "ten") {
            for (int i = 0; i < 10; ++i) {
                document->loadCandidateFile(path(i % 2 ? "small-a" : "small-b"));
                document->loadReferenceFile(path(i % 2 ? "small-c" : "slow-b"));
            }
            QVERIFY(waitForResult(document, 5000));
            QTest::qWait(100);
            // Only the last request's result is shown: small-c against small-a.
            QCOMPARE(document->appliedResults(), 1);
            QCOMPARE(labelTexts(document),
                     engineStatistics(path("small-c"), path("small-a"), DIFF_ALGORITHM_ADVANCED));
            QCOMPARE(labelTexts(document).at(2), QStringLiteral("Changes: 0  "));
        } else if (action == "algorithm") {
            document->form()->comboBoxAlgorithm->setCurrentIndex(algorithmIndex(document, "Byte by Byte"));
            QVERIFY(waitForResult(document, 10000));
            QCOMPARE(document->appliedResults(), 1);
            QCOMPARE(labelTexts(document),
                     engineStatistics(path("slow-a"), path("slow-b"), DIFF_ALGORITHM_BYTE_BY_BYTE));
        } else if (action == "save") {
            document->saveAnswer = path("during-run.xml");
            finishSave(document, [&] { document->slotMenuFileSave(); });
            QVERIFY(!QFileInfo::exists(path("during-run.xml")));
            QCOMPARE(ModalAnswerer::texts().size(), 1);
            QVERIFY(document->isComparing());
            QVERIFY(document->progressBar()->isVisible());
        } else {
            QVERIFY(!document->progressBar()->isVisible());
        }
        discard(document);
    }

    // Each progress report shows the mean of the two sides, truncated.
    void progressIsTheMeanOfBothSides()
    {
        DiffThread thread;
        QSignalSpy spy(&thread, &DiffThread::progress);
        bool cancel = true;
        QCOMPARE(DiffThread::progressCallback(&thread, nullptr, 40.0, 60.0, &cancel), RC_SUCCESS);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toDouble(), 50.0);
        QVERIFY(!cancel);

        TestDiffDocument *document = newComparison();
        document->slotDiffProgress(57.9);
        // Idle: a late report changes nothing.
        QVERIFY(!document->progressBar()->isVisible());
        discard(document);
    }

    // Requests after the thread was shut down are refused; the thread ends
    // at once when nothing runs.
    void shutdownRefusesRequests()
    {
        DiffThread thread;
        thread.shutdown();
        Diff *diff = nullptr;
        ByteArray *a = nullptr;
        QCOMPARE(DiffCreate(&diff, nullptr), RC_SUCCESS);
        QCOMPARE(ByteArrayCreate(&a), RC_SUCCESS);
        QCOMPARE(thread.startDiff(diff, DIFF_ALGORITHM_ADVANCED, a, a), quint64(0));
        QVERIFY(!thread.isRunning());
        ByteArrayDestroy(a);
        DiffDestroy(diff);
    }
};

TRELLAN_APP_TEST_MAIN(ThreadTest)
#include "test_thread.moc"
