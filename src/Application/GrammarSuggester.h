// Proposes a grammar for a file opened as a binary document, by the file's
// extension, and applies it when the user agrees: first a grammar open in a
// grammar document, then an installed grammar, then one of the grammar web
// site's catalogue (offered for download, not applied).  It also offers a
// newly opened grammar to a binary document that has none.  The binary
// document makes one on the stack for each use.
//
// The choice itself (decide) is free of windows: a table of the file name and
// the grammars at hand gives the suggestion.
#ifndef TRELLAN_GRAMMARSUGGESTER_H
#define TRELLAN_GRAMMARSUGGESTER_H

#include "qogrammar.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

class DocumentController;
class QWidget;
class TrellanDocument;

// A grammar the suggestion can pick.
struct SuggestionCandidate {
    QString id;         // the grammar's file path (or URL); open grammars without a file: any text of their own
    QString extensions; // as the grammar lists them
    QString name;       // the grammar's, as the questions name it
};

struct SuggestionInput {
    QString fileName;                     // of the opened file; its suffix is the extension
    QList<SuggestionCandidate> opened;    // grammars of the grammar documents, in the controller's order
    QList<SuggestionCandidate> installed; // in the library's order
    QList<SuggestionCandidate> remote;    // in the catalogue's order
    bool showRemote = true;               // the preference ShowGrammarsAvailableOnTheWebsite
};

struct Suggestion {
    enum Source { None, Opened, Installed, Remote };
    Source source = None;
    QList<int> opened; // indexes into SuggestionInput::opened, one per distinct grammar, in order
    QString installed; // id of the installed grammar
    QUrl remote;       // of the catalogue grammar
    QString name;      // of the installed or catalogue grammar
};

class GrammarSuggester
{
public:
    explicit GrammarSuggester(DocumentController *controller);

    // The full suggestion after the document was opened (when the preference
    // SuggestGrammars is on).
    void suggest(TrellanDocument *document);
    // Offers a newly opened grammar to a document that has none.
    void grammarOpened(TrellanDocument *document, HGRAMMAR grammar);
    // True without asking when ApplyGrammarsWithoutAsking is on.  The box
    // stands over parent and names the grammar offered (offered: its name
    // and where it comes from, as describeGrammar says).
    static bool askApplyGrammar(QWidget *parent, const QString &question, const QString &offered = QString());
    // "ELF" from /its/file.grammar; a grammar not saved yet has no file.
    static QString describeGrammar(const QString &name, const QString &file);
    // Letter case counts; the empty extension matches an empty part of the
    // list (GrammarExtensions::matches).
    static bool extensionMatches(const QString &extension, const QString &extensionList);

    static Suggestion decide(const SuggestionInput &input);
    // What suggest would decide for the document now.
    SuggestionInput inputFor(TrellanDocument *document) const;
    // A suggestion is being made for the document (its questions are open).
    static bool isSuggesting(const TrellanDocument *document);

private:
    SuggestionInput inputFor(TrellanDocument *document, QList<QPointer<TrellanDocument>> *opened) const;

    DocumentController *m_controller;
};

#endif
