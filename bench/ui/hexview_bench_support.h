// What the drivers that show a file in a bare hex view share: the file read
// on demand, with a string factory and the simple line producer over it,
// handed to a view and taken back from it before all is released.
#ifndef TRELLAN_HEXVIEW_BENCH_SUPPORT_H
#define TRELLAN_HEXVIEW_BENCH_SUPPORT_H

#include "HexEditor/HexViewFile.h"
#include "HexEditor/QorHexEditor.h"

#include "bytearray.h"
#include "lineproducer.h"
#include "stringfactory.h"

#include <cstdio>

namespace benchview {

class ShownFile {
public:
    ShownFile() = default;
    ShownFile(const ShownFile &) = delete;
    ShownFile &operator=(const ShownFile &) = delete;
    ~ShownFile()
    {
        if (m_producer)
            LineProducerDestroy(m_producer);
        if (m_factory)
            StringFactoryDestroy(m_factory);
        if (m_array)
            ByteArrayDestroy(m_array);
    }

    // False, with the reason on standard error, when the file can't be
    // opened or the view's line producer made.
    bool open(const char *path)
    {
        if (HexViewOpenFile(path, &m_array) != RC_SUCCESS) {
            std::fprintf(stderr, "File '%s' can't be opened\n", path);
            return false;
        }
        if (StringFactoryCreate(&m_factory, nullptr, 0) != RC_SUCCESS ||
            LineProducerCreateSimple(&m_producer, m_array, m_factory) != RC_SUCCESS) {
            std::fprintf(stderr, "The hex view can't be set up\n");
            return false;
        }
        return true;
    }

    ByteArray *array() const { return m_array; }

    // The view shows the file with its caret at the start.
    void showIn(QorHexEditor *view) const
    {
        view->setByteArray(m_array);
        view->hexEditorCore()->setLineProducer(m_producer);
        view->selectionManager()->ensureSelection();
    }

    // The view lets go of the file, which may then be released.
    void takeFrom(QorHexEditor *view) const
    {
        view->setByteArray(nullptr);
        view->hexEditorCore()->setLineProducer(nullptr);
    }

private:
    ByteArray *m_array = nullptr;
    StringFactory *m_factory = nullptr;
    LineProducer *m_producer = nullptr;
};

} // namespace benchview

#endif
