// The rows of a densely different pair: laid out away from the GUI thread
// after the comparison and for a new width, and, when memory for them runs out, no comparison shown and the message
// pane saying why, never some of the rows as if they were all.  The memory
// that runs out is this program's allocation-failure seam.
#include "ComparisonTestSupport.h"

#include "Comparison/DiffDocumentForm.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"
#include "LogModel/LogModel.h"

#include "lineproducer.h"

#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../support/refusingnew.h"

class LayoutTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    static QStringList messages(DiffDocument *document)
    {
        QStringList texts;
        LogModel *model = document->logModel();
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, LogModel::ColumnMessage).data().toString();
        return texts;
    }

private slots:
    // 8 MiB differing at every other byte, byte by byte: eight million
    // entries.  With allocations of 12 MiB or more failing, the comparison
    // itself fits and its rows do not; disarmed, every row is there.
    void aDenseComparisonIsWholeOrSaysWhy()
    {
        const int size = 8 << 20;
        QByteArray a(size, 'a'), b(size, 'a');
        for (int i = 1; i < size; i += 2)
            b[i] = 'b';
        writeFile(path("dense-a"), a);
        writeFile(path("dense-b"), b);
        TestDiffDocument *document = newComparison();
        document->selectDiffAlgorithm(algorithmIndex(document, "Byte by Byte"));
        document->loadReferenceFile(path("dense-a"));
        gRefuseFrom = 12 << 20;
        document->loadCandidateFile(path("dense-b"));
        const bool finished = waitForResult(document, 120000);
        gRefuseFrom = SIZE_MAX;
        QVERIFY(finished);
        QTRY_VERIFY2(messages(document).contains(QStringLiteral("The comparison stopped: %1.")
                                                     .arg(QStringLiteral("Out of Memory"))),
                     qPrintable(messages(document).join('\n')));
        QorHexEditor *views[2] = {document->form()->hexViewReference, document->form()->hexViewCandidate};
        for (int side = 0; side < 2; ++side)
            QCOMPARE(views[side]->hexEditorCore()->lineProducer(), document->plainProducer(side));

        document->restartDiff();
        QVERIFY(waitForResult(document, 120000));
        uint64_t rows = 0;
        QCOMPARE(DiffLineMapQueryLineCount(document->lineMap(), &rows), RC_SUCCESS);
        int32_t width = 0;
        QCOMPARE(DiffLineMapQueryWidth(document->lineMap(), &width), RC_SUCCESS);
        QVERIFY(width > 0);
        QCOMPARE(rows, quint64((size + width - 1) / width));
        for (int side = 0; side < 2; ++side)
            QCOMPARE(views[side]->hexEditorCore()->lineProducer(), document->comparisonProducer(side));
        discard(document);
    }

    // A comparison of sixteen million entries shown, then the window made
    // wider: the rows are laid out again for the new width on the
    // comparison thread, the window answering its timer meanwhile.
    void aWiderWindowLaysTheRowsOutAwayFromTheWindow()
    {
        const int size = 16 << 20;
        QByteArray a(size, 'a'), b(size, 'a');
        for (int i = 1; i < size; i += 2)
            b[i] = 'b';
        writeFile(path("wide-a"), a);
        writeFile(path("wide-b"), b);
        TestDiffDocument *document = newComparison();
        document->selectDiffAlgorithm(algorithmIndex(document, "Byte by Byte"));
        document->loadReferenceFile(path("wide-a"));
        document->loadCandidateFile(path("wide-b"));
        QVERIFY(waitForResult(document, 120000));
        int32_t before = 0;
        QCOMPARE(DiffLineMapQueryWidth(document->lineMap(), &before), RC_SUCCESS);
        const auto mapWidth = [document] {
            int32_t width = 0;
            DiffLineMapQueryWidth(document->lineMap(), &width);
            return width;
        };

        TickWatch watch;
        document->resize(document->width() + 500, document->height());
        QTRY_VERIFY_WITH_TIMEOUT(!document->isComparing() && mapWidth() > before, 60000);
        const qint64 longest = watch.longestGap();
        QVERIFY2(longest < 1000, qPrintable(QStringLiteral("the window did not answer for %1 ms").arg(longest)));
        const int32_t width = mapWidth();
        uint64_t rows = 0;
        QCOMPARE(DiffLineMapQueryLineCount(document->lineMap(), &rows), RC_SUCCESS);
        QCOMPARE(rows, quint64((size + width - 1) / width));
        QCOMPARE(document->form()->hexViewReference->hexEditorCore()->lineProducer(), document->comparisonProducer(0));
        discard(document);
    }
};

TRELLAN_APP_TEST_MAIN(LayoutTest)
#include "test_layout.moc"
