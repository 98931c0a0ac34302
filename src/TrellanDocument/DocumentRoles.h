// What the document controller asks of a document beyond the base window,
// by kind.  A binary document implements BinaryDocumentRole, a grammar
// document GrammarDocumentRole; the controller finds them with dynamic_cast.
#ifndef TRELLAN_DOCUMENTROLES_H
#define TRELLAN_DOCUMENTROLES_H

#include "qogrammar.h"
#include "qoscript.h"

class BinaryDocumentRole {
public:
    virtual ~BinaryDocumentRole() = default;
    // The chosen grammar, or null.
    virtual HGRAMMAR grammar() const = 0;
    virtual void setGrammar(HGRAMMAR grammar) = 0;
    virtual void suggestGrammar() = 0;
    // The grammar's document changed it: map again (or ask).
    virtual void grammarModified() = 0;
    virtual void procResultsScriptAdded(HSCRIPT script) = 0;
    // The installed or open grammars changed: refresh the choices.
    virtual void grammarListChanged() = 0;
    // The global scripts changed: refresh the lists of them the document keeps.
    virtual void globalScriptsChanged() {}
    virtual void switchToInsertMode() = 0;
};

class GrammarDocumentRole {
public:
    virtual ~GrammarDocumentRole() = default;
    virtual HGRAMMAR grammar() const = 0;
};

#endif
