// Shows a file in the hex view alone, with its column header and scroll bar,
// until the binary document uses the view: "hexview_show FILE".
#include "hexview_bench_support.h"

#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cstdio>

// Lays out a header above a row of hex view and scroll bar, connects both to the view, then hands
// it the file and runs the event loop until the window closes. Returns 2 on wrong usage, 1 when
// the file can't be opened, otherwise the event loop's code.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: hexview_show FILE\n");
        return 2;
    }
    benchview::ShownFile file;
    if (!file.open(argv[1]))
        return 1;
    // Declared after the file, so it is destroyed first, along with the widgets its layout has
    // made its children.
    QWidget window;
    window.setWindowTitle(QStringLiteral("%1 - Trellan").arg(QString::fromLocal8Bit(argv[1])));
    auto *header = new HexViewHeader;
    auto *view = new QorHexEditor;
    auto *scrollBar = new ProgressScrollBar;
    auto *rows = new QHBoxLayout;
    rows->setSpacing(0);
    rows->addWidget(view);
    rows->addWidget(scrollBar);
    auto *column = new QVBoxLayout(&window);
    column->setSpacing(3);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(header);
    column->addLayout(rows);
    header->setHexEditorCore(view->hexEditorCore());
    header->setHeaderFont(view->font());
    view->setVerticalScrollBar(scrollBar);
    file.showIn(view);
    window.resize(900, 600);
    window.show();
    view->setFocus();
    const int code = app.exec();

    // The view still exists here, as the window is destroyed only on return.
    file.takeFrom(view);
    return code;
}
