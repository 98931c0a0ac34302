// How the document controller makes the documents of one kind.  The binary,
// grammar and comparison documents each register one factory; a kind
// without a factory cannot be opened.
#ifndef TRELLAN_DOCUMENTFACTORY_H
#define TRELLAN_DOCUMENTFACTORY_H

#include <QString>

class DocumentController;
class TrellanDocument;

enum class DocumentKind { Binary, Grammar, Comparison };

class DocumentFactory
{
public:
    virtual ~DocumentFactory() = default;
    // A new document without parent, not yet shown, or null.
    virtual TrellanDocument *create() = 0;
    // A new, untitled document; grammar documents take the file extension
    // they are meant for.  Base: create().
    virtual TrellanDocument *createNew(const QString &fileExtension);
    // The kind's own connections to the controller, after the common ones.
    virtual void connectDocument(DocumentController *controller, TrellanDocument *document);
};

#endif
