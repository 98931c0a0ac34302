// Shows a file in the hex view alone, with its column header and scroll bar,
// until the binary document uses the view: "hexview_show FILE".
#include "HexEditor/HexViewFile.h"
#include "HexEditor/HexViewHeader.h"
#include "HexEditor/ProgressScrollBar.h"
#include "HexEditor/QorHexEditor.h"

#include "bytearray.h"
#include "lineproducer.h"
#include "stringfactory.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: hexview_show FILE\n");
        return 2;
    }
    ByteArray *array = nullptr;
    if (HexViewOpenFile(argv[1], &array) != RC_SUCCESS) {
        std::fprintf(stderr, "File '%s' can't be opened\n", argv[1]);
        return 1;
    }
    StringFactory *factory = nullptr;
    LineProducer *producer = nullptr;
    if (StringFactoryCreate(&factory, nullptr, 0) != RC_SUCCESS ||
        LineProducerCreateSimple(&producer, array, factory) != RC_SUCCESS) {
        std::fprintf(stderr, "The hex view can't be set up\n");
        return 1;
    }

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
    view->setByteArray(array);
    view->hexEditorCore()->setLineProducer(producer);
    view->selectionManager()->ensureSelection();
    window.resize(900, 600);
    window.show();
    view->setFocus();
    const int code = app.exec();

    view->setByteArray(nullptr);
    view->hexEditorCore()->setLineProducer(nullptr);
    LineProducerDestroy(producer);
    StringFactoryDestroy(factory);
    ByteArrayDestroy(array);
    return code;
}
