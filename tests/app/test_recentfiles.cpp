// The recent-files list and its file "RecentFiles.txt".
#include "AppTestSupport.h"

#include "Application/RecentFiles.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

// Drives the recent-files list through its public calls and compares both the list in memory and
// the bytes of RecentFiles.txt. Every test works in a folder of its own, which init() empties, and
// takes its paths from file(), which puts real files on disk because entries for missing files are
// dropped on reading. Several tests end the life of one RecentFiles object, or open a second one
// on the same folder, since open flags reach the disk only with a save or at destruction. Signal
// counts show which calls changed the list.
class RecentFilesTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void roundTrip();
    void readingRules_data();
    void readingRules();
    void addFile();
    void pathsWithLineBreaksAreNotRecorded();
    void failedSaveKeepsTheOldFile();
    void openFlagsAreWrittenAtTheEnd();

private:
    QString file(const QString &name);
    QString m_folder;
};

// Qt Test calls this before each test function and before each data row, so the row's tag is part
// of the folder name, with spaces turned into hyphens. Without the removal, a RecentFiles.txt left
// by an earlier run would be read as the starting list.
void RecentFilesTest::init()
{
    m_folder = TestEnvironment::path(QStringLiteral("recent-") + QString::fromLatin1(QTest::currentTestFunction()) +
                                     QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    QDir(m_folder).removeRecursively();
    QDir().mkpath(m_folder + QStringLiteral("/files"));
}

QString RecentFilesTest::file(const QString &name)
{
    const QString path = m_folder + QStringLiteral("/files/") + name;
    if (!QFile::exists(path))
        writeFile(path, "data");
    return path;
}

void RecentFilesTest::roundTrip()
{
    const QString a = file(QString::fromUtf8("a-Ω-𝄞.bin"));
    const QString b = file(QStringLiteral("b.bin"));
    {
        RecentFiles recent(m_folder);
        QVERIFY(!recent.fileExists());
        recent.addFile(a);
        QVERIFY(recent.fileExists());
        recent.addFile(b);
        // The lengths are given because the state begins with a zero byte: built from the literal
        // alone it would be empty. Setting the geometry of a does not move it in front of b.
        recent.setWindowGeometryAndState(a, QByteArray("\x01\xAB\xFF", 3), QByteArray("\x00\x10", 2));
        recent.setOpen(b, true);
    } // the open flag is written at the end
    const QByteArray text = readFile(m_folder + QStringLiteral("/RecentFiles.txt"));
    // Tags stand before the FILE line they belong to, the newest file comes first, and bytes are
    // written as lower-case hex: 01 AB FF becomes 01abff.
    const QByteArray expected = "OPEN:yes\nFILE:" + b.toUtf8() + "\nGEOMETRY:01abff\nSTATE:0010\nFILE:" + a.toUtf8() + "\n";
    QCOMPARE(text, expected);
    RecentFiles again(m_folder);
    const QList<RecentFileEntry> entries = again.files();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].path, b);
    QVERIFY(entries[0].open);
    QCOMPARE(entries[1].path, a);
    QCOMPARE(entries[1].geometry, QByteArray("\x01\xAB\xFF", 3));
    QCOMPARE(entries[1].state, QByteArray("\x00\x10", 2));
    QVERIFY(!entries[1].open);
}

// Each @ in a text is replaced by the folder of the test files before the text is written, so "@a"
// becomes a full path that exists.
void RecentFilesTest::readingRules_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("firstOpen");
    QTest::newRow("bare paths, one per line, missing ones dropped")
        << QByteArray("@a\n\n@missing\n@b\n") << QStringList{"a", "b"} << false;
    // A tag counts for the next FILE line. Here none follows, so a gets neither the geometry nor
    // the open flag.
    QTest::newRow("tags after the last FILE are ignored")
        << QByteArray("FILE:@a\nGEOMETRY:ff\nOPEN:yes\n") << QStringList{"a"} << false;
    // The capital in "Yes" leaves a closed, and a is the entry that firstOpen looks at.
    QTest::newRow("OPEN must begin with yes") << QByteArray("OPEN:Yes\nFILE:@a\nOPEN:yesterday\nFILE:@b\n")
                                             << QStringList{"a", "b"} << false;
    // The second FILE line for a adds no entry, and the first one keeps its place and its open
    // flag.
    QTest::newRow("paths differing in case are two files")
        << QByteArray("OPEN:yes\nFILE:@a\nFILE:@A\nFILE:@a\n") << QStringList{"a", "A"} << true;
    QTest::newRow("CR LF and upper-case hex") << QByteArray("GEOMETRY:0A0B\r\nFILE:@a\r\n") << QStringList{"a"}
                                              << false;
    // The whole line is taken as a path beginning with "file:", which does not exist, so the list
    // stays empty.
    QTest::newRow("lower-case tags are paths") << QByteArray("file:@a\n") << QStringList{} << false;
}

void RecentFilesTest::readingRules()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, paths);
    QFETCH(bool, firstOpen);
    const QString files = m_folder + QStringLiteral("/files/");
    file(QStringLiteral("a"));
    file(QStringLiteral("A"));
    file(QStringLiteral("b"));
    writeFile(m_folder + QStringLiteral("/RecentFiles.txt"), text.replace('@', files.toUtf8()));
    RecentFiles recent(m_folder);
    // The spy is connected after construction and still sees one signal, because the text is read
    // only when files() is first called. An empty result sends none.
    QSignalSpy changed(&recent, &RecentFiles::sigChanged);
    QStringList read;
    for (const RecentFileEntry &entry : recent.files())
        read << entry.path.mid(files.size());
    QCOMPARE(read, paths);
    QCOMPARE(changed.count(), paths.isEmpty() ? 0 : 1);
    if (!paths.isEmpty())
        QCOMPARE(recent.files().first().open, firstOpen);
    if (text.contains("GEOMETRY:0A0B"))
        QCOMPARE(recent.files().first().geometry, QByteArray("\x0A\x0B"));
}

// Two additions give two signals; storing the window geometry in between gives none.
void RecentFilesTest::addFile()
{
    const QString a = file(QStringLiteral("a"));
    const QString b = file(QStringLiteral("b"));
    RecentFiles recent(m_folder);
    QSignalSpy changed(&recent, &RecentFiles::sigChanged);
    recent.addFile(a);
    recent.addFile(b);
    recent.setWindowGeometryAndState(a, "geo", "sta");
    QCOMPARE(changed.count(), 2);
    // With the file gone, any save by the next call would show up as a new file.
    QFile::remove(recent.filePath());
    recent.addFile(b); // already first: no save, no signal
    QCOMPARE(changed.count(), 2);
    QVERIFY(!recent.fileExists());
    recent.addFile(a); // moves to the front with what it had
    QCOMPARE(changed.count(), 3);
    QCOMPARE(recent.files().first().path, a);
    QCOMPARE(recent.files().first().geometry, QByteArray("geo"));
    // Looked up as given: a path differing in case is another file.
    QVERIFY(!recent.entry(a.toUpper()).has_value());
    QVERIFY(recent.entry(a).has_value());
    // An empty path is ignored, so the count stays at two.
    recent.addFile(QString());
    QCOMPARE(recent.files().size(), 2);
    recent.clear();
    QVERIFY(recent.files().isEmpty());
    QCOMPARE(readFile(recent.filePath()), QByteArray());
}

// The format holds one path per line, so a path containing LF or CR could not be read back whole.
// Such paths are left out of the list itself, and the second object confirms the same for the
// file.
void RecentFilesTest::pathsWithLineBreaksAreNotRecorded()
{
    const QString normal = file(QStringLiteral("normal"));
    const QString broken = file(QStringLiteral("two\nlines"));
    RecentFiles recent(m_folder);
    recent.addFile(normal);
    recent.addFile(broken);
    recent.addFile(file(QStringLiteral("cr\rhere")));
    QCOMPARE(recent.files().size(), 1);
    RecentFiles again(m_folder);
    QCOMPARE(again.files().size(), 1);
    QCOMPARE(again.files().first().path, normal);
}

void RecentFilesTest::failedSaveKeepsTheOldFile()
{
    const QString a = file(QStringLiteral("a"));
    RecentFiles recent(m_folder);
    recent.addFile(a);
    // Taken before the open flag is set, so these bytes must come back unchanged after the failed
    // save.
    const QByteArray before = readFile(recent.filePath());
    // A folder in the way of the temporary file and of the rename: the save fails.
    QVERIFY(QFile::rename(recent.filePath(), recent.filePath() + QStringLiteral(".keep")));
    QDir().mkpath(recent.filePath() + QStringLiteral("/inside"));
    recent.setOpen(a, true);
    QVERIFY(!recent.save());
    // A failed save leaves the list marked as modified, which lets the later save() write the same
    // change once the folder is out of the way.
    QVERIFY(recent.isModified());
    QDir(recent.filePath()).removeRecursively();
    QVERIFY(QFile::rename(recent.filePath() + QStringLiteral(".keep"), recent.filePath()));
    QCOMPARE(readFile(recent.filePath()), before);
    QVERIFY(recent.save());
    QVERIFY(!recent.isModified());
}

void RecentFilesTest::openFlagsAreWrittenAtTheEnd()
{
    const QString a = file(QStringLiteral("a"));
    {
        RecentFiles recent(m_folder);
        recent.addFile(a);
        recent.setOpen(a, true);
        // setOpen() changes only the list in memory; the file still holds what addFile() wrote.
        QVERIFY(!readFile(recent.filePath()).contains("OPEN"));
        // Clearing and setting again checks that the destructor writes the last state of the flag.
        recent.clearOpenFlags();
        recent.setOpen(a, true);
    }
    QVERIFY(readFile(m_folder + QStringLiteral("/RecentFiles.txt")).startsWith("OPEN:yes\n"));
}

TRELLAN_APP_TEST_MAIN(RecentFilesTest)
#include "test_recentfiles.moc"
