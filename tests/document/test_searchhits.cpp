// The find window's hits follow the edits of the bytes, made as a user makes
// them: after insertions, deletions, overwrites, pastes, fills and an undo,
// the find list and the hex view's marks hold exactly the places of the
// pattern in the edited bytes (no edit here makes a new one), so no mark
// stands on bytes that do not match.  A search still running while the user
// edits delivers hits that followed those edits.  A save keeps the hits; a
// file read again, or changed in place by another program, drops them with a
// word in the find window.
#include "DocumentTestSupport.h"

#include "FindDialog/FindDialog.h"
#include "FindDialog/SearchResultsModel.h"
#include "HexEditor/HexEditorCoreQT.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QtTest>

namespace {

const QByteArray kPattern("abc");

// The ranges the hex view marks.
QList<qint64> markedHits(TestDocument *document, qint64 length)
{
    QList<qint64> hits;
    HSORTCOL marks = document->hexEditorCore()->searchHits();
    uint32_t count = 0;
    if (!marks || SortcolQueryCount(marks, &count))
        return hits;
    for (uint32_t i = 0; i < count; ++i) {
        void *value = nullptr;
        SortcolQueryByIndex(marks, i, &value);
        const auto *hit = static_cast<const BYTEARRAYRANGE *>(value);
        hits << (qint64(hit->len) == length ? qint64(hit->pos) : -1);
    }
    return hits;
}

// High bytes only: no "abc" but the ones placed, and none that an edit of
// these tests makes.
QByteArray fixture()
{
    QRandomGenerator random(64);
    QByteArray bytes(4096, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(0x80 + random.bounded(128));
    for (int at : {0x20, 0x100, 0x200, 0x203, 0x800, 0xFFD})
        bytes.replace(at, 3, kPattern);
    return bytes;
}

} // namespace

class SearchHitsTest : public QObject {
    Q_OBJECT
private:
    // The document over the fixture with the find window's hits for "abc",
    // typed into its Text field.
    TestDocument *searched(FindDialog **dialog)
    {
        writeFile(m_path, fixture());
        TestDocument *document = openTestDocument(m_path);
        if (!document)
            return nullptr;
        document->showFindDialog();
        *dialog = document->findChild<FindDialog *>();
        if (!*dialog)
            return document;
        QTest::keyClicks((*dialog)->lineEditTextValue, QString::fromLatin1(kPattern));
        // The caller checks the hits found.
        (void)QTest::qWaitFor([&] { return !(*dialog)->findWorker()->isRunning() && listedHits(*dialog).size() == 6; },
                              30000);
        return document;
    }

    // What the window shows is what a new search of the bytes finds.
    static void verifyHitsMatch(TestDocument *document, FindDialog *dialog)
    {
        const QByteArray bytes = documentBytes(document);
        const QList<qint64> places = placesOf(bytes, kPattern);
        QCOMPARE(listedHits(dialog), places);
        QCOMPARE(markedHits(document, kPattern.size()), places);
        QCOMPARE(dialog->labelSearchResultsCount->text(), QString::number(places.size()));
        // The Position column names the moved places.
        for (int row = 0; row < places.size(); ++row)
            QCOMPARE(dialog->resultsModel()->index(row, 0).data().toString(),
                     QString::number(places.at(row), 16).toUpper());
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("data.bin"));
        ModalAnswerer::clear();
    }

    void hitsFollowEdits_data()
    {
        QTest::addColumn<QString>("edits");
        QTest::addColumn<bool>("undone");
        QTest::addColumn<QList<qint64>>("expected");
        const QList<qint64> all{0x20, 0x100, 0x200, 0x203, 0x800, 0xFFD};
        auto moved = [&all](qint64 from, qint64 by, QList<qint64> dropped) {
            QList<qint64> places;
            for (qint64 at : all)
                if (!dropped.contains(at))
                    places << (at >= from ? at + by : at);
            return places;
        };
        QTest::newRow("an insertion before them") << "ins 0 00" << false << moved(0, 1, {});
        QTest::newRow("a deletion before them") << "del 16 4" << false << moved(0x20, -4, {});
        QTest::newRow("an insertion at a hit's start") << "ins 256 0000" << false << moved(0x100, 2, {});
        QTest::newRow("an insertion inside a hit") << "ins 513 00" << false << moved(0x201, 1, {0x200});
        QTest::newRow("an overwrite inside a hit") << "ovr 2049 ff" << false << moved(0, 0, {0x800});
        QTest::newRow("a deletion across two hits") << "del 513 4" << false << moved(0x205, -4, {0x200, 0x203});
        QTest::newRow("a deletion up to a hit") << "del 250 6" << false << moved(0x100, -6, {});
        // The boundary rows: a hit that ends where an insertion starts stays
        // whole where it is, the hit starting there moves; a hit that ends
        // where a deletion starts stays, the one starting right after it
        // moves back.
        QTest::newRow("an insertion where a hit ends and another starts")
            << "ins 515 00" << false << moved(0x203, 1, {});
        QTest::newRow("an insertion right after the last hit") << "ins 4096 00" << false << moved(0, 0, {});
        QTest::newRow("a deletion from a hit's end") << "del 259 2" << false << moved(0x103, -2, {});
        QTest::newRow("a deletion from a hit's end up to the next") << "del 259 253" << false << moved(0x103, -253, {});
        QTest::newRow("a deletion from a hit's end into the next")
            << "del 259 254" << false << moved(0x103, -254, {0x200});
        QTest::newRow("a paste over a hit's first byte") << "pst 32 1 00" << false << moved(0, 0, {0x20});
        QTest::newRow("a fill over the last hit's end") << "fil 4095 1 00" << false << moved(0, 0, {0xFFD});
        QTest::newRow("several edits") << "ins 0 00; del 100 2; ovr 1000 ff; ins 4000 aabb" << false
                                       << QList<qint64>{0x21, 0xFF, 0x1FF, 0x202, 0x7FF, 0xFFE};
        QTest::newRow("an insertion undone") << "ins 0 00" << true << all;
    }
    void hitsFollowEdits()
    {
        QFETCH(QString, edits);
        QFETCH(bool, undone);
        QFETCH(QList<qint64>, expected);
        FindDialog *dialog = nullptr;
        TestDocument *document = searched(&dialog);
        QVERIFY(document);
        QVERIFY(dialog);
        QCOMPARE(listedHits(dialog), (QList<qint64>{0x20, 0x100, 0x200, 0x203, 0x800, 0xFFD}));
        applyEdits(document, edits);
        while (undone && document->undoStack()->canUndo())
            document->undoStack()->undo();
        verifyHitsMatch(document, dialog);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(listedHits(dialog), expected);
        QVERIFY(ModalAnswerer::texts().isEmpty());
        discard(document);
    }

    // The search reads the bytes as they were when it started; edits made
    // before its hits arrive move them (and drop one) all the same.
    void hitsOfARunningSearchFollowEditsMadeMeanwhile()
    {
        writeFile(m_path, fixture());
        TestDocument *document = openTestDocument(m_path);
        QVERIFY(document);
        document->showFindDialog();
        auto *dialog = document->findChild<FindDialog *>();
        QVERIFY(dialog);
        // No event is served between the typing and the edits: the hits come
        // after both.
        QTest::keyClicks(dialog->lineEditTextValue, QString::fromLatin1(kPattern));
        QVERIFY(dialog->findWorker()->isRunning() || listedHits(dialog).isEmpty());
        applyEdits(document, QStringLiteral("ins 0 00; ovr 2049 ff"));
        QVERIFY(listedHits(dialog).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->findWorker()->isRunning() && !listedHits(dialog).isEmpty(), 30000);
        verifyHitsMatch(document, dialog);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(listedHits(dialog), (QList<qint64>{0x21, 0x101, 0x201, 0x204, 0xFFE}));
        discard(document);
    }

    // A saved file holds the bytes the hits followed: they stay.  A file
    // read again, or written over by another program while the window has
    // changes of its own (it shows the other program's bytes there now), may
    // hold others: the hits go, and the window says why.
    void theFileChangedAsAWholeDropsTheHits_data()
    {
        QTest::addColumn<bool>("readAgain");
        QTest::addColumn<QString>("message");
        QTest::newRow("saved, then read again")
            << true << QStringLiteral("The file was read again: the hits found before were cleared.");
        QTest::newRow("written over by another program")
            << false << QStringLiteral("Another program changed the file: the hits found before were cleared.");
    }
    void theFileChangedAsAWholeDropsTheHits()
    {
        QFETCH(bool, readAgain);
        QFETCH(QString, message);
        FindDialog *dialog = nullptr;
        TestDocument *document = searched(&dialog);
        QVERIFY(document);
        QVERIFY(dialog);
        applyEdit(document, QStringLiteral("ins 0 00"));
        if (readAgain) {
            QVERIFY(saveAndWait(document, m_path));
            verifyHitsMatch(document, dialog);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(listedHits(dialog).size(), 6);
            QVERIFY(dialog->labelFindMessage->text().isEmpty());
            QVERIFY(document->reloadFromDisk());
        } else {
            QFile file(m_path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(0x800));
            QCOMPARE(file.write("xyz"), qint64(3));
            file.close();
        }
        QTRY_COMPARE_WITH_TIMEOUT(dialog->labelFindMessage->text(), message, 20000);
        QCOMPARE(listedHits(dialog), QList<qint64>());
        QCOMPARE(markedHits(document, kPattern.size()), QList<qint64>());
        QCOMPARE(dialog->labelSearchResultsCount->text(), QStringLiteral("0"));
        discard(document);
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

TRELLAN_APP_TEST_MAIN(SearchHitsTest)
#include "test_searchhits.moc"
