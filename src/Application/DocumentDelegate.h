// Application-level commands that travel from documents and start windows to
// the application, each inside a QSharedPointer.
#ifndef TRELLAN_DOCUMENTDELEGATE_H
#define TRELLAN_DOCUMENTDELEGATE_H

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QUrl>
#include <QVariant>

class TrellanDocument;

// kind: 1 show the welcome window, 2 show the About panel, 4 open the
// preferences (document: the sender), 7 a grammar document's grammar changed,
// 8 a grammar was renamed (data: the new name).
struct DocumentDelegate {
    enum Kind { ShowWelcome = 1, ShowAbout = 2, ShowPreferences = 4, GrammarChanged = 7, GrammarRenamed = 8 };

    DocumentDelegate(int kind, TrellanDocument *document) : document(document), kind(kind) {}

    TrellanDocument *document;
    int kind;
    QVariant data;
};

// A start-window button: 0 open, 1 new binary, 2 new grammar, 3 new
// comparison, 4 quit, 5 open the URLs of a DlgtOpenFileInfo.
struct GUIInfoDelegate {
    explicit GUIInfoDelegate(int buttonName) : buttonName(buttonName) {}
    virtual ~GUIInfoDelegate() = default;

    int buttonName;
};

struct DlgtOpenFileInfo : GUIInfoDelegate {
    explicit DlgtOpenFileInfo(const QList<QUrl> &urls) : GUIInfoDelegate(5), urls(urls) {}

    QList<QUrl> urls;
};

Q_DECLARE_METATYPE(QSharedPointer<DocumentDelegate>)
Q_DECLARE_METATYPE(QSharedPointer<GUIInfoDelegate>)

#endif
