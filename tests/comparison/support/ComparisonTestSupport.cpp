/*
 * Builds comparison and patch windows for the tests, waits for their background work, and reads
 * back what they show. The waits keep the event loop running and check a deadline, because results
 * only reach a window through its events. The other helpers get the same answers without a window,
 * from the diff engine directly or from cmp and xmllint, so that a test can compare the two. A
 * test creates a window, waits, reads its sides or rows, and hands it to discard.
 */
#include "ComparisonTestSupport.h"

#include "Comparison/DiffDocumentForm.h"
#include "Helpers/QOstrixString.h"
#include "HexEditor/HexEditorCoreQT.h"
#include "HexEditor/QorHexEditor.h"

#include "bytearray.h"
#include "gio.h"

#include <bzlib.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryFile>
#include <QtTest>

TickWatch::TickWatch()
{
    m_clock.start();
    // The timer fires only when the GUI thread returns to its event loop, so a blocked thread
    // shows as a late tick. The connection ends with m_timer, a member, so the captured pointer
    // cannot outlive the object.
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_timer.start(50);
}

qint64 TickWatch::longestGap()
{
    // Counts the stretch since the last tick too; a block that lasted right up to this call would
    // otherwise be missed.
    tick();
    return m_longest;
}

void TickWatch::tick()
{
    const qint64 now = m_clock.elapsed();
    // With ticks at 50, 100 and 480 ms the longest gap is 380. An idle thread still gives about
    // 50, the timer's own interval.
    m_longest = std::max(m_longest, now - m_last);
    m_last = now;
}

TestDiffDocument *newComparison()
{
    auto *document = new TestDiffDocument;
    document->resize(1000, 640);
    document->show();
    // A window that is not exposed in time only causes a warning; the caller gets it all the same
    // and owns it.
    if (!QTest::qWaitForWindowExposed(document))
        qWarning("the comparison window was not exposed");
    return document;
}

void discard(DiffDocument *document)
{
    if (!document)
        return;
    document->setUnmodified();
    delete document;
}

bool waitForResult(DiffDocument *document, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // A result may be laid out again for the width the views fit once it is
    // shown: that, too, is waited for.
    do {
        // One timer covers both loops, so timeoutMs limits the whole wait and not each round.
        while (document->isComparing() && timer.elapsed() < timeoutMs)
            QTest::qWait(5);
        // Delivers the pending events that may start another layout; without it isComparing()
        // could be false just before that begins.
        QCoreApplication::processEvents();
    } while (document->isComparing() && timer.elapsed() < timeoutMs);
    return !document->isComparing();
}

TestDiffDocument *openedPatch(const QString &path, bool waitForRead)
{
    auto *document = new TestDiffDocument;
    QOstrixString corePath(path);
    // loadDocument runs only if openFile succeeded. On failure the window is deleted here, so a
    // null result leaves the caller nothing to discard.
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString())) {
        delete document;
        return nullptr;
    }
    document->setWindowFilePath(path);
    document->show();
    QElapsedTimer timer;
    timer.start();
    // Gives up after 20 seconds and returns the window even if it is still reading.
    while (waitForRead && document->patchApplication()->isReading() && timer.elapsed() < 20000)
        QTest::qWait(5);
    return document;
}

QByteArray bzip2(const QByteArray &bytes)
{
    // bzip2 can enlarge its input by up to 1% plus 600 bytes, so 1000 bytes get a buffer of 1610.
    // The call replaces size with the length really used, and the buffer is then cut to it.
    unsigned int size = static_cast<unsigned int>(bytes.size() + bytes.size() / 100 + 600);
    QByteArray out(static_cast<int>(size), '\0');
    // Gives empty input a valid address with length 0; the result is still a complete bzip2
    // stream, not an empty array.
    char none = 0;
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, bytes.isEmpty() ? &none : const_cast<char *>(bytes.constData()),
                                 static_cast<unsigned int>(bytes.size()), 9, 0, 0) != BZ_OK)
        return QByteArray();
    out.resize(static_cast<int>(size));
    return out;
}

QByteArray bsdiffFile(quint64 newLength, const QVector<BsdiffTriple> &triples, const QByteArray &diff,
                      const QByteArray &extra)
{
    // Eight bytes, lowest first, with the sign in the top bit instead of two's complement: 5 is 05
    // and seven zero bytes, and -5 is the same with 80 as its last byte.
    auto number = [](qint64 value) {
        quint64 magnitude = value < 0 ? quint64(-value) | (1ull << 63) : quint64(value);
        QByteArray bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[i] = char(magnitude >> (8 * i));
        return bytes;
    };
    QByteArray control;
    for (const BsdiffTriple &triple : triples)
        control += number(triple.copy) + number(triple.extra) + number(triple.seek);
    // Both are packed before the header is put together, because it states their compressed sizes.
    // The extra block needs no size: it runs to the end of the file.
    const QByteArray packedControl = bzip2(control), packedDiff = bzip2(diff);
    return QByteArray("BSDIFF40") + number(packedControl.size()) + number(packedDiff.size()) +
           number(qint64(newLength)) + packedControl + packedDiff + bzip2(extra);
}

bool waitForPatched(DiffDocument *document, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (document->patchApplication()->isRunning() && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    // Comparing gets only the time that applying the patch left over. If that took 20010 of 20000
    // ms the rest would be negative, so at least 1 ms is passed on.
    return !document->patchApplication()->isRunning() &&
           waitForResult(document, static_cast<int>(std::max<qint64>(1, timeoutMs - timer.elapsed())));
}

QByteArray sideBytes(DiffDocument *document, int side)
{
    ByteArray *array = side == 0 ? document->referenceArray() : document->candidateArray();
    BYTEARRAYLENGTH length = 0;
    ByteView *view = nullptr;
    if (ByteArrayQueryLength(array, &length) || ByteViewCreate(&view, array))
        return QByteArray();
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE range{0, length};
    QByteArray bytes;
    // An RC of zero means success, hence the negation. An empty side skips the read, and a failed
    // read leaves bytes empty, so both give an empty result. The bytes are copied before the
    // buffer is released.
    if (length == 0 || !ByteViewReadRange(view, &range, &buffer))
        bytes = QByteArray(static_cast<const char *>(buffer.items), static_cast<int>(buffer.count));
    GrowArrayEmpty(&buffer);
    ByteViewDestroy(view);
    return bytes;
}

int algorithmIndex(DiffDocument *document, const char *name)
{
    // Gives -1 when the box has no such entry.
    return document->form()->comboBoxAlgorithm->findText(QString::fromUtf8(name));
}

ShownRow shownRow(DiffDocument *document, int side, quint64 row)
{
    ShownRow shown;
    QorHexEditor *view = side == 0 ? document->form()->hexViewReference : document->form()->hexViewCandidate;
    LineProducer *producer = view->hexEditorCore()->lineProducer();
    LINE_PRODUCER_LINE *line = nullptr;
    // A row that cannot be produced gives an empty ShownRow, not an error.
    if (!producer || LineProducerQueryLine(producer, row, &line) != RC_SUCCESS || !line)
        return shown;
    shown.text = QString::fromUtf16(static_cast<const char16_t *>(line->text.items), line->text.count);
    const auto *attributes = static_cast<const int32_t *>(line->attributes.items);
    for (uint32_t i = 0; i < line->attributes.count; ++i)
        shown.attributes.append(attributes[i]);
    return shown;
}

quint64 firstVisibleRow(DiffDocument *document, int side)
{
    QorHexEditor *view = side == 0 ? document->form()->hexViewReference : document->form()->hexViewCandidate;
    HexEditorCoreQT *core = view->hexEditorCore();
    // The cast drops the fraction, so a row scrolled partly out of view still counts as the first:
    // an offset of 50 with lines of 20 gives row 2.
    return static_cast<quint64>(core->scrollY() / core->lineHeight());
}

QList<qint64> cmpDifferences(const QString &a, const QString &b)
{
    QProcess cmp;
    cmp.start(QStringLiteral("cmp"), {QStringLiteral("-l"), a, b});
    cmp.waitForFinished(120000);
    QList<qint64> positions;
    for (const QByteArray &line : cmp.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A line of cmp -l holds the position, counted from 1, and the two byte values. "5 101
        // 102" gives 4; the empty piece after the last newline has no three fields and is skipped.
        if (fields.size() == 3)
            positions.append(fields.at(0).toLongLong() - 1);
    }
    return positions;
}

namespace {

// Opens the file, wraps it as storage and appends that to a new array, stopping at the first
// failure. The stream and storage handles are released here; the caller destroys the array.
ByteArray *arrayOver(const QString &path)
{
    Gio *stream = nullptr;
    ByteStorage *storage = nullptr;
    ByteArray *array = nullptr;
    RC rc = GioCreateFile(&stream);
    if (!rc)
        rc = GioOpenFile(stream, GIO_MODE_READ, path.toUtf8().constData());
    if (!rc)
        rc = ByteStorageCreateFromFile(&storage, stream);
    if (!rc)
        rc = ByteArrayCreate(&array);
    if (!rc)
        rc = ByteArrayAppend(array, storage);
    if (storage)
        ByteStorageDestroy(storage);
    if (stream)
        GioDestroy(stream);
    return array;
}

} // namespace

QStringList engineStatistics(const QString &reference, const QString &candidate, int algorithm)
{
    ByteArray *a = arrayOver(reference), *b = arrayOver(candidate);
    Diff *diff = nullptr;
    QStringList texts;
    const DIFF_STATISTICS *statistics = nullptr;
    // Each call returns zero on success, so the chain stops at the first failure and leaves the
    // list empty. The texts are made before DiffDestroy, while the diff behind the statistics
    // still exists.
    if (!DiffCreate(&diff, nullptr) && !DiffCompute(diff, algorithm, a, b) && !DiffQueryStatistics(diff, &statistics))
        texts = DiffDocument::statisticsTexts(*statistics).mid(0, 5);
    if (diff)
        DiffDestroy(diff);
    if (a)
        ByteArrayDestroy(a);
    if (b)
        ByteArrayDestroy(b);
    return texts;
}

QByteArray engineExport(const QString &reference, const QString &candidate, int algorithm)
{
    ByteArray *a = arrayOver(reference), *b = arrayOver(candidate);
    Diff *diff = nullptr;
    QTemporaryFile out;
    // Opening creates the file and its unique name, which the engine's stream then opens by path.
    // The file is removed when out goes out of scope.
    out.open();
    Gio *stream = nullptr;
    RC rc = DiffCreate(&diff, nullptr);
    if (!rc)
        rc = DiffCompute(diff, algorithm, a, b);
    if (!rc)
        rc = GioCreateFile(&stream);
    if (!rc)
        rc = GioOpenFile(stream, GIO_MODE_WRITE | GIO_MODE_TRUNCATE, out.fileName().toUtf8().constData());
    if (!rc)
        rc = DiffExportToStream(diff, stream);
    if (stream) {
        // Closed before the file is read back, so that everything written has reached it.
        GioClose(stream);
        GioDestroy(stream);
    }
    if (diff)
        DiffDestroy(diff);
    if (a)
        ByteArrayDestroy(a);
    if (b)
        ByteArrayDestroy(b);
    return rc ? QByteArray() : readFile(out.fileName());
}

bool xmllintAccepts(const QString &path)
{
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), path});
    // False also when xmllint cannot be started, crashes or needs more than 60 seconds, so false
    // alone does not prove bad XML.
    return lint.waitForFinished(60000) && lint.exitStatus() == QProcess::NormalExit && lint.exitCode() == 0;
}
