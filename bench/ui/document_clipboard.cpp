// Copy and paste of the most the clipboard takes (64 MiB) in a binary
// document: copied from the hex column (the bytes and their hex text) and
// from the text column (decoded), and pasted back over the file's start.
// Each prints its time and the longest the GUI thread left a 10 ms timer
// unanswered meanwhile, and checks the bytes that came back.  The file
// (65 MiB) is made here and removed at the end.
//
//   document_clipboard [folder]      ($TMPDIR or /tmp)
#include "document_bench_support.h"

#include "HexEditor/QorHexEditor.h"
#include "HexEditor/SelectionManagerQT.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>

using namespace benchdoc;

namespace {

QByteArray bytesOf(ReferenceDocument *document, BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    QByteArray bytes;
    ByteView *view = nullptr;
    GROW_ARRAY64 buffer;
    GrowArrayInit(&buffer, 1, nullptr);
    const BYTEARRAYRANGE range{position, length};
    if (ByteViewCreate(&view, document->byteArray()) == 0 && ByteViewReadRange(view, &range, &buffer) == 0)
        bytes = QByteArray(static_cast<const char *>(buffer.items), static_cast<int>(buffer.count));
    GrowArrayEmpty(&buffer);
    if (view)
        ByteViewDestroy(view);
    return bytes;
}

// Runs the action from the event loop while a 10 ms timer ticks; prints its
// time and the longest wait between two ticks.
void timed(const char *name, const std::function<void()> &action)
{
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    bool done = false;
    QElapsedTimer took;
    QTimer::singleShot(0, [&] {
        took.start();
        action();
        done = true;
    });
    ticker.start();
    sinceTick.start();
    while (!done)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 ms = took.elapsed();
    const qint64 until = sinceTick.elapsed() + 30;
    while (sinceTick.elapsed() < until && sinceTick.elapsed() > 0)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    longest = std::max(longest, sinceTick.elapsed());
    std::printf("%-34s %8lld ms, GUI thread answered the timer within %lld ms, resident %s\n", name,
                static_cast<long long>(ms), static_cast<long long>(longest), status("VmRSS:").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    auto home = privateHome();
    QApplication app(argc, argv);
    const std::string folder = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string path = folder + "/document_clipboard_" + std::to_string(getpid()) + ".bin";
    const qint64 size = ReferenceDocument::ClipboardLimit;
    if (!makeDenseFile(path, static_cast<unsigned long long>(size) + (1 << 20)))
        return 1;
    ReferenceDocument *document = openDocument(path);
    if (!document)
        return 1;
    QApplication::processEvents();
    QorHexEditor *view = document->hexView();
    const QByteArray original = bytesOf(document, 1 << 20, static_cast<BYTEARRAYLENGTH>(size));
    std::printf("64 MiB copied and pasted in a binary document of 65 MiB\n");
    int failures = 0;
    const auto select = [&] {
        document->selectionManager()->setSinglePosition(1 << 20);
        document->selectionManager()->extendSelectionTo((1 << 20) + size - 1);
    };
    const auto check = [&](const char *what, bool good) {
        if (!good) {
            std::printf("  wrong: %s\n", what);
            ++failures;
        }
    };

    select();
    timed("copied from the hex column:", [&] { document->slotMenuEditCopyTriggered(); });
    const QMimeData *data = QApplication::clipboard()->mimeData();
    check("the copied bytes", data && data->data(QStringLiteral("application/octet-stream")) == original);
    check("the copied hex text", data && (data->text().size() == 3 * size - 1 || data->text().size() == 2 * size));

    document->selectionManager()->setSinglePosition(0);
    timed("pasted (the bytes):", [&] { document->slotMenuEditPasteTriggered(); });
    check("the pasted bytes", bytesOf(document, 0, static_cast<BYTEARRAYLENGTH>(size)) == original);
    document->undoStack()->undo();

    QTest::keyClick(view, Qt::Key_Tab);
    select();
    timed("copied from the text column:", [&] { document->slotMenuEditCopyTriggered(); });
    check("the copied text", QApplication::clipboard()->text().size() == size);

    document->selectionManager()->setSinglePosition(0);
    timed("pasted (the text, encoded):", [&] { document->slotMenuEditPasteTriggered(); });
    check("the pasted text's bytes", bytesOf(document, 0, static_cast<BYTEARRAYLENGTH>(size)) == original);

    std::printf("peak resident memory %s\n", status("VmHWM:").c_str());
    document->setUnmodified();
    delete document;
    unlink(path.c_str());
    return failures ? 1 : 0;
}
