// Shows a file in the hex view with the checksums, histogram and encoding
// comparison windows following its selection, as a binary document wires
// them: "analysis_show FILE [all]" (all: the whole file selected at start).
#include "hexview_bench_support.h"

#include "CodePageCmp/CodePageCmp.h"
#include "HashValuePanel/HashValuePanel.h"
#include "HexEditor/Selection.h"
#include "HistogramPanel/HistogramPanel.h"

#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: analysis_show FILE [all]\n");
        return 2;
    }
    benchview::ShownFile file;
    if (!file.open(argv[1]))
        return 1;
    ByteArray *array = file.array();
    // Set outside the block so that the event loop's result outlives the view and the panels,
    // which are destroyed at its end, before the file whose array they read.
    int code = 0;
    {
        QorHexEditor view;
        QScrollBar scrollBar;
        view.setWindowTitle(QString::fromLocal8Bit(argv[1]));
        view.setVerticalScrollBar(&scrollBar);
        file.showIn(&view);

        HashValuePanel checksums(array, &view);
        HistogramPanel histogram(&view);
        CodePageCmp comparison(&view);
        histogram.setByteArray(array);
        comparison.setEncoding(QStringLiteral("windows-1252"));

        // Reads the selection afresh on every call, so both signals and the first call below can
        // share it. With nothing selected the range is empty and sits at the cursor: {cursor, 0}.
        const auto follow = [&] {
            const Selection *selection = view.selectionManager()->currentSelection();
            BYTEARRAYRANGE range{static_cast<uint64_t>(view.selectionManager()->cursorPosition()), 0};
            if (selection)
                range = {static_cast<uint64_t>(selection->start()), static_cast<uint64_t>(selection->length())};
            checksums.computeForRange(range);
            histogram.computeForRange(range);
            // The comparison then keeps the bytes of the last selection, while the other two have
            // already been given the empty range.
            if (!selection)
                return;
            ByteView *bytes = nullptr;
            const uint8_t *pointer = nullptr;
            // At most the first 100 bytes: a selection of 5000 at 4096 gives {4096, 100}, one of
            // 40 gives {4096, 40}.
            const BYTEARRAYRANGE first{range.pos, std::min<uint64_t>(range.len, 100)};
            if (ByteViewCreate(&bytes, array) == RC_SUCCESS && ByteViewAccess(bytes, &first, &pointer) == RC_SUCCESS)
                comparison.setBytes(pointer, static_cast<int>(first.len));
            ByteViewDestroy(bytes);
        };
        // A new current selection, and a selection that grows or moves.
        QObject::connect(view.hexEditorCore(), &HexEditorCoreQT::sigSelectionChanged, &view, follow);
        QObject::connect(view.hexEditorCore(), &HexEditorCoreQT::sigSelectionContentChanged, &view, follow);
        view.resize(720, 480);
        view.show();
        checksums.show();
        histogram.show();
        comparison.show();
        // Another third argument is accepted and changes nothing.
        if (argc == 3 && QByteArray(argv[2]) == "all")
            view.selectionManager()->selectAll();
        // Gives the panels their first range even if no signal has come since the connections were
        // made.
        follow();
        code = app.exec();
        // Has to come before the block ends, while the view still exists.
        file.takeFrom(&view);
    }
    return code;
}
