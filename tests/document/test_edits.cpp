// Edits made through the binary document's window (keys in the hex view,
// Delete, Cut, Paste, the fill dialog), saved, and compared with cmp against
// the same edits made by python3 on a copy of the file: at the start, in the
// middle, at the end, across the shared blocks of a long fill, and on a
// sparse file of more than 4 GiB.
#include "DocumentTestSupport.h"

#include <QStorageInfo>
#include <QtTest>

#include <sys/stat.h>

namespace {

const qint64 kSmall = 4096;
const qint64 kSparse = (qint64(4) << 30) + 4096;

qint64 allocatedBytes(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : -1;
}

QByteArray patternBytes(qint64 size)
{
    QByteArray bytes;
    bytes.reserve(static_cast<int>(size));
    quint32 x = 12345;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes.append(static_cast<char>(x >> 24));
    }
    return bytes;
}

} // namespace

class EditsTest : public QObject {
    Q_OBJECT
private slots:
    void editsMatchTheReference_data();
    void editsMatchTheReference();
};

void EditsTest::editsMatchTheReference_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("sparse");
    QTest::addColumn<QString>("edits");
    QTest::newRow("insert at 0") << kSmall << false << "ins 0 41424344";
    QTest::newRow("insert at the end") << kSmall << false << "ins 4096 ff00ff";
    QTest::newRow("overwrite the first and the last byte") << kSmall << false << "ovr 0 dead; ovr 4095 ee";
    QTest::newRow("delete at 0, in the middle and the last byte")
        << kSmall << false << "del 0 1; del 100 17; del 4077 1";
    QTest::newRow("cut") << kSmall << false << "cut 10 20; cut 0 5; cut 4060 11";
    QTest::newRow("paste onto the caret, one byte and a range")
        << kSmall << false << "pst 0 0 0102; pst 50 1 a1a2a3a4; pst 200 10 b1b2b3b4; pst 4092 0 77; pst 4089 5 88";
    QTest::newRow("fill at 0 and up to the end") << kSmall << false << "fil 0 16 abcd; fil 4000 96 ee";
    QTest::newRow("every byte deleted, then typed again") << kSmall << false << "del 0 4096; ins 0 3132; ins 1 33";
    QTest::newRow("a long fill over shared blocks")
        << qint64(16 << 20) << true << "fil 3 10000000 0102030405; ovr 4194303 aa; del 8388600 9";
    QTest::newRow("mixed") << kSmall << false
                           << "ins 10 0001; ovr 12 ffff; del 0 2; cut 30 3; pst 40 0 99; fil 60 7 7a; ins 4094 2021";
    QTest::newRow("sparse file ending in a hole")
        << qint64(64 << 20) << true << "del 67108860 4; ins 0 01; ovr 33554432 7f";
    QTest::newRow("sparse file over 4 GiB")
        << kSparse << true
        << "ovr 4294967296 cafe; ins 4294967300 0102; del 0 3; fil 4294967290 12 55; pst 100 0 abab; ins 4294971393 77";
}

void EditsTest::editsMatchTheReference()
{
    QFETCH(qint64, size);
    QFETCH(bool, sparse);
    QFETCH(QString, edits);
    const QString source = TestEnvironment::path(QStringLiteral("source.bin"));
    const QString opened = TestEnvironment::path(QStringLiteral("opened.bin"));
    const QString saved = TestEnvironment::path(QStringLiteral("saved.bin"));
    const QString expected = TestEnvironment::path(QStringLiteral("expected.bin"));
    for (const QString &path : {source, opened, saved, expected})
        QFile::remove(path);
    if (size > (qint64(1) << 30)) {
        // The saved file is written out in full; the reference stays sparse.
        const QStorageInfo disk(TestEnvironment::root());
        if (disk.bytesAvailable() < 3 * size)
            QSKIP("not enough free disk space for a file over 4 GiB");
        if (disk.fileSystemType() == "tmpfs")
            QSKIP("the temporary folder is in memory: no file over 4 GiB written there");
    }
    if (sparse) {
        QList<QPair<qint64, QByteArray>> marks = {{0, "start"}, {size / 2, "middle"}, {size - 4, "end!"}};
        if (size > (qint64(4) << 30) + 64)
            marks.append({qint64(4) << 30, patternBytes(64)});
        makeSparseFile(source, size, marks);
        makeSparseFile(opened, size, marks);
    } else {
        writeFile(source, patternBytes(size));
        QVERIFY(QFile::copy(source, opened));
    }

    TestDocument *document = openTestDocument(opened);
    QVERIFY(document);
    applyEdits(document, edits);
    QVERIFY(document->isModified());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(saveAndWait(document, saved));
    qInfo("saved %lld bytes in %lld ms", size, timer.elapsed());
    QVERIFY(!document->isModified());
    QCOMPARE(document->filePath(), QFileInfo(saved).canonicalFilePath());
    discard(document);

    timer.restart();
    QVERIFY(applyEditsWithPython(source, expected, edits));
    qInfo("reference made in %lld ms", timer.elapsed());
    timer.restart();
    QVERIFY(filesEqual(saved, expected));
    qInfo("compared in %lld ms", timer.elapsed());
    // A long save copies the file's pieces in the kernel: their holes stay
    // holes (where the file system has them at all).
    if (sparse && size > qint64(ByteArrayWriter::directLimit()) && allocatedBytes(source) < size / 4)
        QVERIFY2(allocatedBytes(saved) < size / 2, qPrintable(QString::number(allocatedBytes(saved))));
    // The file the document was opened from is untouched.
    if (size < (qint64(1) << 30))
        QVERIFY(filesEqual(opened, source));
    for (const QString &path : {source, opened, saved, expected})
        QFile::remove(path);
}

TRELLAN_APP_TEST_MAIN(EditsTest)
#include "test_edits.moc"
