// Undo and redo of a binary document: every edit kind undone gives the bytes
// before it and redone the bytes after it; one step per edit bracket, named
// by its kind; the modified flag follows the saved state; a save starts a
// new history; each document keeps its own open bracket; a bracket nobody
// ended becomes a step of its own.
#include "DocumentTestSupport.h"

#include "HexEditor/QorHexEditor.h"
#include "TrellanDocument/TrellanDocumentForm.h"

#include <QAction>
#include <QMenu>

#include <QUndoStack>
#include <QtTest>

namespace {

// Repeats a to z, so the bytes around an edit tell where they came from: sample(64) has 'a' again
// at 26 and ends with 'l' at 63. Tests call it anew to get the expected bytes, without reading the
// file.
QByteArray sample(int size)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>('a' + i % 26));
    return bytes;
}

// Only writes the file and returns its path; the caller opens it. The bytes are written afresh on
// each call, so what one test saved does not reach the next. The window title test relies on the
// name undo.bin.
QString openSample(int size = 64)
{
    const QString path = TestEnvironment::path(QStringLiteral("undo.bin"));
    writeFile(path, sample(size));
    return path;
}

} // namespace

// Each test opens its own document into m_document, edits it by the text commands of applyEdit or
// directly through the byte array, and then reads the undo stack and the bytes.
class UndoTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void everyEditKindUndoneAndRedone_data();
    void everyEditKindUndoneAndRedone();
    void stepsAndTheirRecords();
    void undoingNeverRecords();
    void modifiedFlagFollowsTheSavedState();
    void undoAcrossASave();
    void undoAfterAFailedSaveReachesTheOriginal();
    void eachDocumentHasItsOwnBracket();
    void nestedBracketIsOneStep();
    void strayBracketBecomesAStep();
    void undoActionsInTheEditMenu();

private:
    TestDocument *m_document = nullptr;
};

// Qt Test runs this after each test function and each data row, also when a failed check has
// returned early, so the tests need no closing code for m_document.
void UndoTest::cleanup()
{
    discard(m_document);
    m_document = nullptr;
}

// Each row pairs one edit with the texts of the steps it must leave, in the order undo meets them.
void UndoTest::everyEditKindUndoneAndRedone_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("steps"); // undo texts, the last step first
    // The four hexadecimal digits of 4142 are four steps: two for the byte at 5, then two for the
    // one at 6. Undo meets those at 6 first.
    QTest::newRow("typed in insert mode") << "ins 5 4142"
                                          << QStringList{"insert text at position 6", "insert text at position 6",
                                                         "insert text at position 5", "insert text at position 5"};
    QTest::newRow("typed over bytes") << "ovr 0 ff"
                                      << QStringList{"overwrite text at position 0", "overwrite text at position 0"};
    QTest::newRow("one byte deleted") << "del 7 1" << QStringList{"delete at position 7 with length 1"};
    QTest::newRow("three bytes deleted at 0") << "del 0 3" << QStringList{"delete at position 0 with length 3"};
    QTest::newRow("the last bytes cut") << "cut 60 4" << QStringList{"cut at position 60 with length 4"};
    QTest::newRow("pasted onto the caret") << "pst 10 0 010203" << QStringList{"paste at position 10 with length 3"};
    // The length in the step's text is that of the pasted bytes, 2, and not the 8 given in the
    // edit.
    QTest::newRow("pasted over a range") << "pst 10 8 0102" << QStringList{"paste at position 10 with length 2"};
    QTest::newRow("filled") << "fil 2 20 5a5b" << QStringList{"fill range at position 2"};
}

void UndoTest::everyEditKindUndoneAndRedone()
{
    QFETCH(QString, edit);
    QFETCH(QStringList, steps);
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    QUndoStack *stack = m_document->undoStack();
    // A first edit, so that undoing the one under test does not reach the
    // saved state.
    applyEdit(m_document, QStringLiteral("ovr 40 00"));
    // The first edit leaves steps of its own, so the steps of the edit under test are counted from
    // here and not from zero.
    const int before = stack->count();
    const QByteArray original = documentBytes(m_document);
    applyEdit(m_document, edit);
    const QByteArray edited = documentBytes(m_document);
    // An edit that changed nothing would pass the comparisons of bytes below without proving
    // anything.
    QVERIFY(edited != original);
    QCOMPARE(stack->count() - before, steps.size());
    // undoText() names the step that the next undo() takes back, so it has to be read before the
    // call.
    for (const QString &text : steps) {
        QCOMPARE(stack->undoText(), text);
        stack->undo();
    }
    QCOMPARE(documentBytes(m_document), original);
    // The bytes are those before the tested edit, but the first edit still stands, so the document
    // differs from its file.
    QVERIFY(m_document->isModified());
    for (int i = 0; i < steps.size(); ++i)
        stack->redo();
    QCOMPARE(documentBytes(m_document), edited);
    // All the way back: the file's own bytes, unmodified, and still redoable.
    while (stack->canUndo())
        stack->undo();
    QCOMPARE(documentBytes(m_document), sample(64));
    QVERIFY(!m_document->isModified());
    QVERIFY(stack->canRedo());
    while (stack->canRedo())
        stack->redo();
    // The edited bytes were read with the first edit already in them, so redoing the whole stack
    // has to end there.
    QCOMPARE(documentBytes(m_document), edited);
    QVERIFY(m_document->isModified());
}

// A step holds one record per insertion and deletion, named for the change
// that undoes it.
void UndoTest::stepsAndTheirRecords()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("del 0 3"));
    // Positions count in the document as it is by then: with three bytes gone from the front,
    // position 10 is the sample's byte 13.
    applyEdit(m_document, QStringLiteral("pst 10 1 0102030405"));
    applyEdit(m_document, QStringLiteral("del 5 1"));
    QUndoStack *stack = m_document->undoStack();
    QCOMPARE(stack->count(), 3);
    // Index 0 is the oldest step, the opposite order to the texts in the data rows above.
    const QUndoCommand *deleted = stack->command(0);
    QCOMPARE(deleted->childCount(), 1);
    QCOMPARE(deleted->child(0)->text(), QStringLiteral("insert 3 bytes at position 0"));
    const QUndoCommand *pasted = stack->command(1);
    // The paste took five bytes out and then put five in, one record for each. Undo has to work
    // from the last record to the first: delete the pasted five, then insert the old five. The
    // other way round, the deletion at 10 would remove the old bytes just brought back.
    QCOMPARE(pasted->childCount(), 2);
    QCOMPARE(pasted->child(0)->text(), QStringLiteral("insert 5 bytes at position 10"));
    QCOMPARE(pasted->child(1)->text(), QStringLiteral("delete 5 bytes at position 10"));
    QCOMPARE(stack->command(2)->child(0)->text(), QStringLiteral("insert byte at position 5"));
    // Undo of the deletion at 0 brings the three bytes back there.
    stack->undo();
    stack->undo();
    stack->undo();
    QCOMPARE(documentBytes(m_document), sample(64));
    // All three steps are undone, so a single redo replays just the oldest, the deletion of the
    // first three bytes.
    stack->redo();
    QCOMPARE(documentBytes(m_document), sample(64).mid(3));
}

// Undo and redo change the document's bytes as well. Were those changes recorded, the stack would
// grow or lose its redoable steps; the count has to stay at 1 through three rounds.
void UndoTest::undoingNeverRecords()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    ByteArray *array = m_document->byteArray();
    const BYTEARRAYRANGE range{10, 4};
    QCOMPARE(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_INSERT_BYTE, &range), 0);
    QCOMPARE(ByteArrayInsertBytes(array, 10, "WXYZ", 4), 0);
    QCOMPARE(ByteArrayEndEditing(array), 0);
    QUndoStack *stack = m_document->undoStack();
    QCOMPARE(stack->count(), 1);
    // The name comes from the kind and the position given when the bracket was opened: it says
    // "byte" although four bytes went in.
    QCOMPARE(stack->undoText(), QStringLiteral("insert byte at position 10"));
    const QByteArray edited = documentBytes(m_document);
    for (int round = 0; round < 3; ++round) {
        stack->undo();
        QCOMPARE(documentBytes(m_document), sample(64));
        // An undone step stays on the stack for redo, so the count does not drop to 0.
        QCOMPARE(stack->count(), 1);
        stack->redo();
        QCOMPARE(documentBytes(m_document), edited);
        QCOMPARE(stack->count(), 1);
    }
}

void UndoTest::modifiedFlagFollowsTheSavedState()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    QVERIFY(!m_document->isModified());
    // The [*] is Qt's placeholder for the modified mark. It stays in the title text whatever the
    // state, which is why the state is read from isWindowModified().
    QCOMPARE(m_document->windowTitle(), QStringLiteral("undo.bin[*] - Trellan"));
    QVERIFY(!m_document->isWindowModified());
    applyEdit(m_document, QStringLiteral("del 1 1"));
    QVERIFY(m_document->isModified());
    QVERIFY(m_document->isWindowModified());
    m_document->undoStack()->undo();
    QVERIFY(!m_document->isModified());
    QVERIFY(!m_document->isWindowModified());
    m_document->undoStack()->redo();
    QVERIFY(m_document->isModified());
}

// A save starts a new history: what is undone after it leads back to the
// saved bytes, which are then unmodified.
void UndoTest::undoAcrossASave()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("del 0 2; ins 3 ee; fil 20 4 00"));
    const QByteArray saved = documentBytes(m_document);
    QVERIFY(saveAndWait(m_document, m_document->filePath()));
    QCOMPARE(readFile(m_document->filePath()), saved);
    QUndoStack *stack = m_document->undoStack();
    // The steps from before the save are gone, so undo cannot go behind the saved bytes.
    QCOMPARE(stack->count(), 0);
    QVERIFY(!m_document->isModified());
    applyEdits(m_document, QStringLiteral("ovr 0 11; cut 5 5"));
    QVERIFY(m_document->isModified());
    while (stack->canUndo())
        stack->undo();
    QCOMPARE(documentBytes(m_document), saved);
    QVERIFY(!m_document->isModified());
    // The saved file is what the document reads now.
    applyEdit(m_document, QStringLiteral("del 0 1"));
    QCOMPARE(documentBytes(m_document), saved.mid(1));
}

// The counterpart of a successful save: when writing fails, the history and the modified flag
// stay, and undo still leads back to the bytes first opened.
void UndoTest::undoAfterAFailedSaveReachesTheOriginal()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    applyEdits(m_document, QStringLiteral("del 0 2; ins 3 ee"));
    const int steps = m_document->undoStack()->count();
    ModalAnswerer::clear();
    // A target in a folder that does not exist cannot be written.
    QVERIFY(!saveAndWait(m_document, TestEnvironment::path(QStringLiteral("missing/folder/undo.bin"))));
    QCOMPARE(m_document->undoStack()->count(), steps);
    QVERIFY(m_document->isModified());
    while (m_document->undoStack()->canUndo())
        m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document), sample(64));
}

// A bracket open on one document does not swallow another's edits.
void UndoTest::eachDocumentHasItsOwnBracket()
{
    m_document = openTestDocument(openSample());
    const QString otherPath = TestEnvironment::path(QStringLiteral("other.bin"));
    writeFile(otherPath, "0123456789");
    TestDocument *other = openTestDocument(otherPath);
    QVERIFY(m_document && other);
    ByteArray *array = m_document->byteArray();
    const BYTEARRAYRANGE range{0, 2};
    QCOMPARE(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_PASTE, &range), 0);
    QCOMPARE(ByteArrayInsertBytes(array, 0, "!!", 2), 0);
    // These edits fall between the two insertions of the bracket open on the first document. They
    // must land on the other document's stack, and the insertion after them must still join the
    // open bracket.
    applyEdits(other, QStringLiteral("del 0 1; ovr 3 aa"));
    QCOMPARE(ByteArrayInsertBytes(array, 5, "??", 2), 0);
    QCOMPARE(ByteArrayEndEditing(array), 0);
    QCOMPARE(m_document->undoStack()->count(), 1);
    // Two insertions make four new bytes, but the text repeats the range {0, 2} the bracket was
    // opened with.
    QCOMPARE(m_document->undoStack()->undoText(), QStringLiteral("paste at position 0 with length 2"));
    // One step for the deletion and two for the two digits typed over position 3.
    QCOMPARE(other->undoStack()->count(), 3);
    m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document), sample(64));
    while (other->undoStack()->canUndo())
        other->undoStack()->undo();
    QCOMPARE(documentBytes(other), QByteArray("0123456789"));
    // cleanup() knows only m_document, so the second document is discarded here.
    discard(other);
}

// A core edit that brackets itself inside an edit of the window is part of
// the window's step.
void UndoTest::nestedBracketIsOneStep()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    ByteArray *array = m_document->byteArray();
    // The range covers bytes 4 to 11, which the two writes below fill in halves, 4 to 7 and 8 to
    // 11.
    const BYTEARRAYRANGE outer{4, 8};
    QCOMPARE(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_FILL_RANGE, &outer), 0);
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    GrowArrayAppend(&buffer, "XYZW", 4);
    const BYTEARRAYRANGE first{4, 4};
    const BYTEARRAYRANGE second{8, 4};
    QCOMPARE(ByteArrayWrite(array, &first, &buffer), 0);
    QCOMPARE(ByteArrayWrite(array, &second, &buffer), 0);
    // Both writes take their bytes from this buffer, so it is emptied only after the second.
    GrowArrayEmpty(&buffer);
    QCOMPARE(ByteArrayEndEditing(array), 0);
    QCOMPARE(m_document->undoStack()->count(), 1);
    // The outer bracket names the step: the kind is the fill and the position its own start, with
    // no trace of the write at 8.
    QCOMPARE(m_document->undoStack()->undoText(), QStringLiteral("fill range at position 4"));
    m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document), sample(64));
}

// The bracket is opened and deliberately never ended by the test. The insertion is no step while
// the bracket is open and becomes one once the event loop has run.
void UndoTest::strayBracketBecomesAStep()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    ByteArray *array = m_document->byteArray();
    const BYTEARRAYRANGE range{0, 1};
    QCOMPARE(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_INSERT_BYTE, &range), 0);
    QCOMPARE(ByteArrayInsertBytes(array, 0, "#", 1), 0);
    QCOMPARE(m_document->undoStack()->count(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(m_document->undoStack()->count(), 1);
    QVERIFY(m_document->isModified());
    // Later edits are steps of their own again.
    applyEdit(m_document, QStringLiteral("del 10 1"));
    QCOMPARE(m_document->undoStack()->count(), 2);
    m_document->undoStack()->undo();
    m_document->undoStack()->undo();
    QCOMPARE(documentBytes(m_document), sample(64));
}

void UndoTest::undoActionsInTheEditMenu()
{
    m_document = openTestDocument(openSample());
    QVERIFY(m_document);
    applyEdit(m_document, QStringLiteral("del 7 1"));
    QAction *undo = nullptr;
    QAction *redo = nullptr;
    // The entries are found by how their text begins, because the rest names the step. The same
    // two actions are then kept and read again after each trigger, as their text and state follow
    // the stack.
    for (QAction *action : m_document->menuForm()->menuEdit->actions()) {
        if (action->text().startsWith(QLatin1String("Undo")))
            undo = action;
        if (action->text().startsWith(QLatin1String("Redo")))
            redo = action;
    }
    QVERIFY(undo && redo);
    QCOMPARE(undo->text(), QStringLiteral("Undo delete at position 7 with length 1"));
    QVERIFY(undo->isEnabled());
    QVERIFY(!redo->isEnabled());
    // A platform may have several key sequences for undo, so the standard one need only be among
    // the action's shortcuts.
    QVERIFY(undo->shortcuts().contains(QKeySequence(QKeySequence::Undo)));
    undo->trigger();
    QCOMPARE(documentBytes(m_document), sample(64));
    QVERIFY(redo->isEnabled());
    QCOMPARE(redo->text(), QStringLiteral("Redo delete at position 7 with length 1"));
    redo->trigger();
    QCOMPARE(documentBytes(m_document), sample(64).remove(7, 1));
}

TRELLAN_APP_TEST_MAIN(UndoTest)
#include "test_undo.moc"
