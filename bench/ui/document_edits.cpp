// 10,000 single-byte edits typed into a binary document's hex view, each an
// edit bracket of its own that the document records as an undo step: in the
// text column over existing bytes, and as hex digits inserted in insert
// mode; then all of them undone and redone.  The file (1 MiB) is made here
// and removed at the end.
//
//   document_edits [edits [folder]]      (default 10000, $TMPDIR or /tmp)
#include "document_bench_support.h"

#include "HexEditor/QorHexEditor.h"

#include <QApplication>
#include <QUndoStack>
#include <QtTest/QTest>

using namespace benchdoc;

int main(int argc, char **argv)
{
    auto home = privateHome();
    QApplication app(argc, argv);
    const int edits = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string folder = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string path = folder + "/document_edits_" + std::to_string(getpid()) + ".bin";
    if (!makeDenseFile(path, 1 << 20))
        return 1;
    ReferenceDocument *document = openDocument(path);
    if (!document)
        return 1;
    QApplication::processEvents();
    QorHexEditor *view = document->hexView();
    QUndoStack *stack = document->undoStack();
    std::printf("%d single-byte edits typed into the hex view of a 1 MiB file, one undo step each\n", edits);

    // Over existing bytes, in the text column: one byte per key.
    QTest::keyClick(view, Qt::Key_Tab);
    document->selectionManager()->setSinglePosition(1000);
    auto start = Clock::now();
    for (int i = 0; i < edits; ++i)
        QTest::keyClick(view, static_cast<char>('a' + i % 26));
    QApplication::processEvents();
    double ms = milliseconds(Clock::now() - start);
    std::printf("typed over bytes:          %8.1f ms (%.1f us an edit), %d undo steps\n", ms, ms * 1000 / edits,
                stack->count());
    start = Clock::now();
    while (stack->canUndo())
        stack->undo();
    QApplication::processEvents();
    ms = milliseconds(Clock::now() - start);
    std::printf("all undone:                %8.1f ms\n", ms);
    start = Clock::now();
    while (stack->canRedo())
        stack->redo();
    QApplication::processEvents();
    ms = milliseconds(Clock::now() - start);
    std::printf("all redone:                %8.1f ms\n", ms);

    // Inserted in the hex column: each byte is two digits, two steps.
    QTest::keyClick(view, Qt::Key_Tab);
    document->slotMenuEditInsertModeTriggered();
    document->selectionManager()->setCursorPosition(5000);
    const int before = stack->count();
    start = Clock::now();
    for (int i = 0; i < edits / 2; ++i) {
        QTest::keyClick(view, '4');
        QTest::keyClick(view, '1');
    }
    QApplication::processEvents();
    ms = milliseconds(Clock::now() - start);
    std::printf("inserted as hex digits:    %8.1f ms for %d keys (%.1f us a key), %d undo steps\n", ms, edits,
                ms * 1000 / edits, stack->count() - before);
    std::printf("resident memory: %s, peak %s\n", status("VmRSS:").c_str(), status("VmHWM:").c_str());
    document->setUnmodified();
    delete document;
    unlink(path.c_str());
    return 0;
}
