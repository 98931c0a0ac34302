// A mapping that fails because its reads fail reaches the user with why: the
// message pane opens and says that the file changed while it was mapped
// (another program cut it short under a window with changes of its own,
// which therefore does not read it again), rather than leaving the grammar
// box at "<none>" without a word.  A mapping that ran and found the grammar
// does not fit says what the mapper says, as before, and nothing more.
#include "DocumentTestSupport.h"
#include "MappingTestHelpers.h"

#include "TrellanDocument/FileNoticeBar.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace mappingtest;

namespace {

const QString kStopped = QStringLiteral("The mapping stopped: the file changed while it was mapped.");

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
};

TRELLAN_APP_TEST_MAIN(JobFailuresTest)
#include "test_jobfailures.moc"
