// Shared set-up of the hex view's window tests: each program runs in its own
// temporary HOME and XDG folders under the offscreen platform, and a small
// fixture puts a byte array and its line producer into a QorHexEditor.
#ifndef TRELLAN_TEST_HEXVIEW_WIDGETTEST_H
#define TRELLAN_TEST_HEXVIEW_WIDGETTEST_H

#include "HexEditor/QorHexEditor.h"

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

// Environment variables must be set before QApplication exists.
class PrivateHome {
public:
    PrivateHome()
    {
        char pattern[] = "/tmp/trellan-hexview-XXXXXX";
        const char *dir = mkdtemp(pattern);
        if (!dir)
            std::abort();
        root_ = QString::fromLocal8Bit(dir);
        const struct {
            const char *variable;
            const char *folder;
        } folders[] = {{"HOME", "home"},
                       {"XDG_CONFIG_HOME", "config"},
                       {"XDG_DATA_HOME", "data"},
                       {"XDG_CACHE_HOME", "cache"},
                       {"XDG_RUNTIME_DIR", "runtime"}};
        for (const auto &f : folders) {
            const QString path = root_ + QLatin1Char('/') + QLatin1String(f.folder);
            QDir().mkpath(path);
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            qputenv(f.variable, path.toLocal8Bit());
        }
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ~PrivateHome() { QDir(root_).removeRecursively(); }

private:
    QString root_;
};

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

#define HEXVIEW_TEST_MAIN(TestObject)                                                                              \
    int main(int argc, char **argv)                                                                                \
    {                                                                                                              \
        hexviewtest::PrivateHome home;                                                                             \
        QApplication app(argc, argv);                                                                              \
        TestObject test;                                                                                           \
        return QTest::qExec(&test, argc, argv);                                                                    \
    }

#endif
