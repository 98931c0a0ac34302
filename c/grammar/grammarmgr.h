// The grammar registry: the grammars one application or script has loaded,
// indexed by the path each was read from, and the identifiers of structures
// and elements shared by all of its grammars.
#ifndef TRELLAN_GRAMMARMGR_H
#define TRELLAN_GRAMMARMGR_H

#include "log.h"
#include "qogrammar.h"
#include "qorstring.h"

// Asked for a grammar file when no registered grammar has the wanted UTI or
// file extension; exactly one of the two is given.  *path: a new string the
// registry releases, or none.
typedef RC (*FNQUERYGRAMMAR)(void *context, HSTRING uti, HSTRING extension, HSTRING *path);

// Size of the version buffer the grammar reader fills.
enum { GRAMMAR_VERSION_BUFFER_SIZE = 20 };

RC GrammarMgrCreate(GrammarMgr **registry);
RC GrammarMgrCreateReference(GrammarMgr **reference, GrammarMgr *registry);
RC GrammarMgrDestroy(GrammarMgr *registry);
// Keeps a copy; none clears it.
RC GrammarMgrSetGrammarFolder(GrammarMgr *registry, HSTRING folder);
RC GrammarMgrQueryGrammarFolder(GrammarMgr *registry, HSTRING *folder);
// Grammars read by the registry are validated against this schema (none: not).
RC GrammarMgrSetSchemaPath(GrammarMgr *registry, HSTRING schemaPath);
RC GrammarMgrSetQueryCallback(GrammarMgr *registry, FNQUERYGRAMMAR callback, void *context);
RC GrammarMgrCreateUniqueID(GrammarMgr *registry, UNIQUE_ID *id);
RC GrammarMgrQueryGrammarCount(GrammarMgr *registry, int32_t *count);
// Without a new reference.
RC GrammarMgrQueryGrammarByIndex(GrammarMgr *registry, int32_t index, HGRAMMAR *grammar);

// Registering takes an owner reference; registering again leaves one entry.
// (The functions from GrammarMgrReadGrammarFile on read grammar files and
// live with the grammar file reader, in grammarmgrfiles.cpp.)
RC GrammarMgrRegisterGrammar(GrammarMgr *registry, HSTRING path, HGRAMMAR grammar);
RC GrammarMgrUnregisterGrammar(GrammarMgr *registry, HSTRING path, HGRAMMAR grammar);
// Reads and registers a grammar file; the caller owns the creation reference.
// version: GRAMMAR_VERSION_BUFFER_SIZE bytes or null.
RC GrammarMgrReadGrammarFile(GrammarMgr *registry, char *version, HSTRING path, LogSrc *logSrc, HGRAMMAR *grammar);

// The lookups hand out the registry's grammar without a new reference; none
// (and 0) when nothing is found.
// A file name with a folder part is tried as given; then beside the referring
// grammar's file, then in the grammar folder.  '\' is read as '/'.
RC GrammarMgrLoadGrammar(GrammarMgr *registry, HSTRING fileName, HSTRING referringPath, HGRAMMAR *grammar);
RC GrammarMgrQueryGrammarForUTI(GrammarMgr *registry, HSTRING uti, HGRAMMAR *grammar);
// The whole text is compared: a grammar listing several extensions matches
// only that same list.
RC GrammarMgrQueryGrammarForFileExtension(GrammarMgr *registry, HSTRING extension, HGRAMMAR *grammar);

#endif
