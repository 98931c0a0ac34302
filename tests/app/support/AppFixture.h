// The application object of a test case over a command line, and documents
// whose opening and closing the test controls.
#ifndef TRELLAN_APPFIXTURE_H
#define TRELLAN_APPFIXTURE_H

#include "AppTestSupport.h"

#include "Application/DocumentController.h"
#include "Application/DocumentFactory.h"
#include "Application/Lifecycle.h"
#include "Application/TrellanApplication.h"
#include "Helpers/QOstrixString.h"
#include "TrellanDocument/TrellanDocument.h"

#include <QCloseEvent>

#include <functional>
#include <memory>
#include <vector>

// A document whose opening and closing the test controls.
class FakeDocument : public TrellanDocument {
public:
    // Shared by the fake documents and kept from one App to the next until a test clears it; holds
    // refused paths too, in the order they were asked for.
    static inline QStringList opened;
    // Runs inside openFile, after the path is recorded and before the result is decided, so a test
    // can act while a document is still opening.
    static inline std::function<void(const QString &)> onOpen;

    bool refuseClose = false;

    // Emitted in this class's own destructor, while the object is still a FakeDocument and its
    // virtual calls still reach the overrides here.
    ~FakeDocument() override { emit sigDocumentClosed(this); }
    bool openFile(HSTRING path) override
    {
        const QString text = QOstrixString(path).text();
        opened << text;
        if (onOpen)
            onOpen(text);
        // A path with "unreadable" anywhere in it, such as /tmp/unreadable.bin, fails without
        // reaching the base class.
        return !text.contains(QLatin1String("unreadable")) && TrellanDocument::openFile(path);
    }
    void closeFile() override {}
    QString displayName() const override { return filePath().isEmpty() ? QStringLiteral("fake") : filePath(); }
    QList<QAction *> scriptActions() override { return {}; }
    QWidget *messagesFrame() override { return nullptr; }
    QString getSaveFileName(const QString &) override { return QString(); }
    QString fileTypeName() const override { return QStringLiteral("fake"); }
    // Calls done before returning, with success and nothing written.
    void writeContents(Gio *, WriteDone done) override { done(true); }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (refuseClose)
            event->ignore();
        else
            event->accept();
    }
};

class FakeFactory : public DocumentFactory {
public:
    TrellanDocument *create() override { return new FakeDocument; }
};

// One application object over a command line.
struct App {
    QList<QByteArray> arguments;
    // Points into the bytes of arguments, which must therefore stay unchanged while the
    // application lives.
    std::vector<char *> argv;
    int argc = 0;
    std::unique_ptr<TrellanApplication> application;

    // The unused int only tells the two constructors apart.
    explicit App(const QStringList &args = {}) : App(utf8(args), 0) {}
    // The arguments as bytes, as the system passes them (any byte but zero).
    App(const QList<QByteArray> &args, int)
    {
        // Cleared before the application exists, so the steps of its construction are kept. The
        // box inspector goes as well: a test sets its own after making the App.
        Lifecycle::clear();
        ModalAnswerer::clear();
        arguments << QByteArray("trellan") << args;
        for (QByteArray &argument : arguments)
            argv.push_back(argument.data());
        // The closing null is not counted: two arguments give argc 3 and four entries in argv.
        argv.push_back(nullptr);
        argc = arguments.size();
        application = std::make_unique<TrellanApplication>(argc, argv.data());
    }
    ~App() { destroy(); }
    static QList<QByteArray> utf8(const QStringList &args)
    {
        QList<QByteArray> bytes;
        for (const QString &arg : args)
            bytes << arg.toUtf8();
        return bytes;
    }
    // Returns just the steps recorded while the application was destroyed: with 5 before and 8
    // after, the last 3. A second call, such as the destructor's, finds no application and returns
    // an empty list.
    QStringList destroy()
    {
        if (!application)
            return {};
        const int before = Lifecycle::steps().size();
        application.reset();
        return Lifecycle::steps().mid(before);
    }
    // Not to be called after destroy(), which leaves application null.
    DocumentController *controller() const { return application->documentController(); }
    void useFakeDocuments()
    {
        controller()->registerFactory(DocumentKind::Binary, std::make_unique<FakeFactory>());
        controller()->registerFactory(DocumentKind::Grammar, std::make_unique<FakeFactory>());
        controller()->registerFactory(DocumentKind::Comparison, std::make_unique<FakeFactory>());
    }
};

#endif
