// The binary document's stand-in until the hex view comes: a window for one
// file (or an untitled one) that names the file and its size, with the
// document base's title, recent-files entry, message pane and close protocol.
#ifndef TRELLAN_PLACEHOLDERDOCUMENT_H
#define TRELLAN_PLACEHOLDERDOCUMENT_H

#include "Application/DocumentFactory.h"
#include "TrellanDocument/DocumentRoles.h"
#include "TrellanDocument/TrellanDocument.h"

class QFrame;
class QLabel;

class PlaceholderDocument : public TrellanDocument, public BinaryDocumentRole
{
    Q_OBJECT
public:
    explicit PlaceholderDocument(QWidget *parent = nullptr);
    ~PlaceholderDocument() override;

    bool openFile(HSTRING path) override;
    void closeFile() override {}
    QString displayName() const override;
    QList<QAction *> scriptActions() override { return {}; }
    QWidget *messagesFrame() override;
    QString getSaveFileName(const QString &startPath) override;
    QString fileTypeName() const override { return tr("binary"); }
    bool writeContents(Gio *stream) override;

    HGRAMMAR grammar() const override { return nullptr; }
    void setGrammar(HGRAMMAR) override {}
    void suggestGrammar() override {}
    void grammarModified() override {}
    void procResultsScriptAdded(HSCRIPT) override {}
    void grammarListChanged() override {}
    void switchToInsertMode() override {}

    QString infoText() const;

private:
    QLabel *m_info = nullptr;
    QFrame *m_messages = nullptr;
    qint64 m_size = 0;
};

class PlaceholderDocumentFactory : public DocumentFactory
{
public:
    TrellanDocument *create() override;
};

#endif
