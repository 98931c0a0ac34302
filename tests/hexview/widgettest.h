// Shared set-up of the hex view's window tests: each program runs in its own
// temporary HOME and XDG folders under the offscreen platform, and a small
// fixture puts a byte array and its line producer into a QorHexEditor.
#ifndef TRELLAN_TEST_HEXVIEW_WIDGETTEST_H
#define TRELLAN_TEST_HEXVIEW_WIDGETTEST_H

#include "HexEditor/QorHexEditor.h"

#include "AppTestSupport.h"

#include "bytearray.h"
#include "lineproducer.h"
#include "stringfactory.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace hexviewtest {

// A byte array over memory shown in a view with a plain line producer.
class ViewFixture {
public:
    explicit ViewFixture(const std::vector<uint8_t> &bytes, QorHexEditor *view) : view_(view)
    {
        ByteArrayCreate(&array);
        if (!bytes.empty())
            ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size());
        StringFactoryCreate(&factory, nullptr, 0);
        LineProducerCreateSimple(&producer, array, factory);
        view->setByteArray(array);
        view->hexEditorCore()->setLineProducer(producer);
    }
    ~ViewFixture()
    {
        view_->setByteArray(nullptr);
        view_->hexEditorCore()->setLineProducer(nullptr);
        LineProducerDestroy(producer);
        StringFactoryDestroy(factory);
        ByteArrayDestroy(array);
    }
    ViewFixture(const ViewFixture &) = delete;
    ViewFixture &operator=(const ViewFixture &) = delete;

    QByteArray bytes() const
    {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array, &length);
        QByteArray out;
        if (length == 0)
            return out;
        ByteView *view = nullptr;
        ByteViewCreate(&view, array);
        const BYTEARRAYRANGE all{0, length};
        const uint8_t *p = nullptr;
        if (ByteViewAccess(view, &all, &p) == RC_SUCCESS)
            out = QByteArray(reinterpret_cast<const char *>(p), static_cast<int>(length));
        ByteViewDestroy(view);
        return out;
    }

    ByteArray *array = nullptr;
    StringFactory *factory = nullptr;
    LineProducer *producer = nullptr;

private:
    QorHexEditor *view_;
};

} // namespace hexviewtest

#define HEXVIEW_TEST_MAIN(TestObject) TRELLAN_APP_TEST_MAIN(TestObject)

#endif
