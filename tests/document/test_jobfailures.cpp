// A mapping that fails because its reads fail reaches the user with why: the
// message pane opens and says that the file changed while it was mapped
// (another program cut it short under a window with changes of its own,
// which therefore does not read it again), rather than leaving the grammar
// box at "<none>" without a word.  A mapping that ran and found the grammar
// does not fit says what the mapper says, as before, and nothing more.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "Helpers/MachineMemory.h"
#include "ReferenceDocumentQT/MappingThread.h"
#include "TrellanDocument/FileNoticeBar.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <unistd.h>

#include <cstring>

using namespace mappingtest;

namespace {

const QString kStopped = QStringLiteral("The mapping stopped: the file changed while it was mapped.");

// The bounds of a mapping's memory the tests set.
enum { BoundOf4MiB, MachineWith4MiBToSpare, MachineWith4MiBToSpareAfterAnother, MachineRunningShort };

// A machine of 4 GiB, whose system keeps a tenth of it.
constexpr int64_t kMachineTotal = int64_t(4) << 30;
constexpr int64_t kMachineKeeps = kMachineTotal / 10;

int64_t machineWith4MiBToSpare(const char *key, int)
{
    return std::strcmp(key, "MemTotal:") == 0 ? kMachineTotal : kMachineKeeps + (int64_t(4) << 20);
}

// Plenty available when the mapping begins (the first two questions), less
// than the system keeps from then on.
int64_t machineRunningShort(const char *key, int asked)
{
    if (std::strcmp(key, "MemTotal:") == 0)
        return kMachineTotal;
    return asked < 2 ? kMachineTotal / 2 : kMachineKeeps - 1;
}

} // namespace

class JobFailuresTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    GrammarDocument *m_grammar = nullptr;

private slots:
    void initTestCase()
    {
        m_grammar = openGrammar(QStringLiteral(TRELLAN_DOCUMENT_TEST_DIR "/data/records.grammar"));
        QVERIFY(m_grammar);
    }
    void cleanupTestCase()
    {
        m_grammar->setUnmodified();
        delete m_grammar;
    }
    void init() { ModalAnswerer::clear(); }

    // The window has a change of its own, so the cut is told on the strip
    // and the window goes on reading the file; the mapping then reads past
    // its new end.
    void mappingOfAFileCutShort()
    {
        const QString path = m_dir.filePath(QStringLiteral("cut.records"));
        makeRecords(path, 4096);
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        applyEdit(document, QStringLiteral("ovr 0 11"));
        QVERIFY(document->isModified());
        QTest::qWait(20);
        QCOMPARE(::truncate(QFile::encodeName(path).constData(), 1000), 0);
        QVERIFY(QTest::qWaitFor([document] { return document->fileNoticeBar()->isVisible(); }, 5000));
        QVERIFY(!messages(document).contains(kStopped));
        document->setGrammar(m_grammar->grammar());
        QVERIFY2(QTest::qWaitFor([document] { return messages(document).contains(kStopped); }, 20000),
                 qPrintable(messages(document)));
        QVERIFY(document->messagesShown());
        QVERIFY(!document->results());
        discard(document);
    }

    // The same file whole maps, and no such message shows.
    void mappingOfAWholeFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("whole.records"));
        makeRecords(path, 4096);
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        document->setGrammar(m_grammar->grammar());
        QVERIFY(waitMapped(document));
        QVERIFY(document->results());
        QVERIFY(!messages(document).contains(QStringLiteral("The mapping stopped")));
        discard(document);
    }

    void mappingStopsBeforeTheMemoryRunsOut_data()
    {
        QTest::addColumn<int>("bound");
        QTest::newRow("a bound of 4 MiB") << int(BoundOf4MiB);
        QTest::newRow("a machine with 4 MiB available beyond what its system keeps") << int(MachineWith4MiBToSpare);
        QTest::newRow("the same, once another window's results were let go") << int(MachineWith4MiBToSpareAfterAnother);
        QTest::newRow("a machine whose available memory falls below what its system keeps") << int(MachineRunningShort);
    }
    // A mapping whose results would take more memory than it may stops short
    // of the file's end and says so; the window shows the records it mapped.
    // What it may take: a bound set for the mapping, or what the machine had
    // available when it began less what the system keeps for itself (a tenth
    // of the machine's memory), or nothing more once what the machine has
    // available falls below what the system keeps.  What the process lets go
    // of meanwhile does not count: the results of another window, mapped
    // whole and let go of before, leave memory the process keeps and the
    // mapping reuses.
    void mappingStopsBeforeTheMemoryRunsOut()
    {
        QFETCH(int, bound);
        const QString path = m_dir.filePath(QStringLiteral("many.records"));
        const qint64 records = 1 << 20;
        makeRecords(path, records);
        if (bound == MachineWith4MiBToSpareAfterAnother) {
            const QString otherPath = m_dir.filePath(QStringLiteral("other.records"));
            makeRecords(otherPath, records);
            TestDocument *other = openTestDocument(otherPath);
            QVERIFY(other);
            other->setGrammar(m_grammar->grammar());
            QVERIFY(waitMapped(other));
            discard(other);
            // its results are let go of on the pool's threads
            QThreadPool::globalInstance()->waitForDone();
        }
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        if (bound == BoundOf4MiB)
            MappingThread::setResultsMemoryBound(int64_t(4) << 20);
        else
            machinememory::setMachineReading(bound == MachineRunningShort ? machineRunningShort
                                                                          : machineWith4MiBToSpare);
        document->setGrammar(m_grammar->grammar());
        const bool mapped = waitMapped(document);
        MappingThread::setResultsMemoryBound(0);
        machinememory::setMachineReading(nullptr);
        QVERIFY2(mapped, qPrintable(messages(document)));
        const QString text = messages(document);
        QVERIFY2(text.contains(QRegularExpression(
                     QStringLiteral("The mapping stopped at \\d+ %: its results had taken \\d+ MiB, and more would "
                                    "have taken the memory the machine has available. The results mapped so far are "
                                    "kept."))),
                 qPrintable(text));
        QVERIFY(document->messagesShown());
        // The records so far, each with its four numbers, under the file's structure.
        int64_t count = 0;
        QCOMPARE(ResultsQueryResultCount(document->results(), &count), RC_SUCCESS);
        QVERIFY2(count > 5 * 1000 && count < 1 + 5 * records, qPrintable(QString::number(count)));
        QAbstractItemModel *model = document->resultsModel();
        const QModelIndex file = model->index(0, 0);
        QCOMPARE(file.siblingAtColumn(4).data().toString(), QStringLiteral("records"));
        const int shown = model->rowCount(file);
        QVERIFY2(shown > 1000 && shown < records, qPrintable(QString::number(shown)));
        const QModelIndex last = model->index(shown - 1, 0, file);
        QCOMPARE(model->rowCount(last), 4);
        QCOMPARE(model->index(3, 5, last).data().toString(), QString::number(quint32((shown - 1) * 4)));
        discard(document);
    }

    // The same file under the machine's own bound maps whole, without a word.
    void mappingWithinTheMachinesMemory()
    {
        const QString path = m_dir.filePath(QStringLiteral("many-whole.records"));
        const qint64 records = 1 << 20;
        makeRecords(path, records);
        TestDocument *document = openTestDocument(path);
        QVERIFY(document);
        document->setGrammar(m_grammar->grammar());
        QVERIFY(waitMapped(document));
        QVERIFY2(!messages(document).contains(QStringLiteral("The mapping stopped")), qPrintable(messages(document)));
        QCOMPARE(document->resultsModel()->rowCount(document->resultsModel()->index(0, 0)), int(records));
        discard(document);
    }
};

TRELLAN_APP_TEST_MAIN(JobFailuresTest)
#include "test_jobfailures.moc"
