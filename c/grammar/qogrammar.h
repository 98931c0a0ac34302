// A grammar: the root structure with the top-level structures, the start
// structure, descriptive metadata, grammar scripts and the change callbacks
// through which every change of its structures and elements is announced.
#ifndef TRELLAN_QOGRAMMAR_H
#define TRELLAN_QOGRAMMAR_H

#include "array.h"
#include "log.h"
#include "qorstring.h"
#include "qortypes.h"
#include "qoscript.h"

struct _Grammar;
typedef struct _Grammar Grammar;
typedef Grammar *HGRAMMAR;
struct _Structure;
typedef struct _Structure Structure;
typedef Structure *HSTRUCTURE;
struct _StructureElement;
typedef struct _StructureElement StructureElement;
struct _GrammarMgr;
typedef struct _GrammarMgr GrammarMgr;

// A GROW_ARRAY of ScriptCollection pointers held without references.
typedef GROW_ARRAY SCRIPT_COLLECTION_ARRAY;

typedef enum _GRAMMAR_CHANGE {
    GRAMMAR_CHANGE_STRUCTURE_COMMENT = 0,
    GRAMMAR_CHANGE_NAME = 1,
    GRAMMAR_CHANGE_FILE_EXTENSION = 2,
    GRAMMAR_CHANGE_UTI = 3,
    GRAMMAR_CHANGE_AUTHOR = 4,
    GRAMMAR_CHANGE_EMAIL = 5,
    GRAMMAR_CHANGE_COMPLETE = 6,
    GRAMMAR_CHANGE_DESCRIPTION = 7,
    GRAMMAR_CHANGE_FILE_PATH = 8,
    GRAMMAR_CHANGE_START_NODE = 9,
    GRAMMAR_CHANGE_STRUCTURE_TEXT = 11,
    GRAMMAR_CHANGE_STRUCTURE = 12,
    GRAMMAR_CHANGE_COLOR = 13,
    GRAMMAR_CHANGE_NODES = 14,
    GRAMMAR_CHANGE_ELEMENT_ADDED = 15,
    GRAMMAR_CHANGE_SCRIPT = 16,
    GRAMMAR_CHANGE_SCRIPT_ADDED = 17,
    GRAMMAR_CHANGE_STRUCTURE_NAME = 18,
} GRAMMAR_CHANGE;

// Flag bits of a grammar change notice.
enum {
    GRAMMAR_CHANGE_FLAG_TEXT = 1,
    GRAMMAR_CHANGE_FLAG_STRUCTURE = 2,
    GRAMMAR_CHANGE_FLAG_COLOR = 4,
    GRAMMAR_CHANGE_FLAG_NAME = 8,
};

typedef struct _GRAMMAR_CHANGE_DATA {
    bool before;
    int32_t code;   // GRAMMAR_CHANGE
    int32_t flags;  // less the grammar's withheld flags mask
    uint64_t value; // the placed StructureElement for GRAMMAR_CHANGE_ELEMENT_ADDED, else 0
} GRAMMAR_CHANGE_DATA;

typedef RC (*FNGRAMMARCHANGE)(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *context);

// Lifecycle: owner references keep the contents, structure back-references
// (weak) keep only the record.
RC GrammarCreate(HGRAMMAR *grammar, GrammarMgr *registry);
RC GrammarCreateReference(HGRAMMAR *reference, HGRAMMAR grammar);
RC GrammarDestroy(HGRAMMAR grammar);
RC GrammarCreateWeakReference(HGRAMMAR *reference, HGRAMMAR grammar);
RC GrammarDestroyWeakReference(HGRAMMAR grammar);
// Makes the offset and structure-reference elements of the structure, and of
// the structures embedded in it, let go of the structures they refer to.  A
// structure that is thrown away without its grammar (a failed reading) may
// refer to itself; this breaks such cycles.
RC GrammarDropStructureReferences(HSTRUCTURE structure);
RC GrammarCreateUniqueID(HGRAMMAR grammar, UNIQUE_ID *id);

// Top-level structures.
RC GrammarQueryRootNode(HGRAMMAR grammar, HSTRUCTURE *root);
RC GrammarQueryNodeCount(HGRAMMAR grammar, int32_t *count);
RC GrammarQueryNodeByIndex(HGRAMMAR grammar, int32_t index, HSTRUCTURE *structure);
RC GrammarQueryNodeByName(HGRAMMAR grammar, HSTRING name, HSTRUCTURE *structure, bool *found);
RC GrammarAddNode(HGRAMMAR grammar, HSTRUCTURE structure);
RC GrammarInsertNodeAtIndex(HGRAMMAR grammar, HSTRUCTURE structure, int32_t index);
RC GrammarDeleteNodeAtIndex(HGRAMMAR grammar, int32_t index);
RC GrammarCreateUniqueStructureName(HGRAMMAR grammar, const char *baseName, HSTRING *name);
RC GrammarQueryStartNode(HGRAMMAR grammar, HSTRUCTURE *structure);
RC GrammarSetStartNode(HGRAMMAR grammar, HSTRUCTURE structure);
RC GrammarQueryStartNodeName(HGRAMMAR grammar, HSTRING *name);

// Metadata; texts are handed out without a new reference, setters keep a
// reference to the caller's handle.
RC GrammarQueryName(HGRAMMAR grammar, HSTRING *name);
RC GrammarSetName(HGRAMMAR grammar, HSTRING name);
RC GrammarQueryFileExtension(HGRAMMAR grammar, HSTRING *extension);
RC GrammarSetFileExtension(HGRAMMAR grammar, HSTRING extension);
RC GrammarQueryUTI(HGRAMMAR grammar, HSTRING *uti);
RC GrammarSetUTI(HGRAMMAR grammar, HSTRING uti);
RC GrammarQueryAuthor(HGRAMMAR grammar, HSTRING *author);
RC GrammarSetAuthor(HGRAMMAR grammar, HSTRING author);
RC GrammarQueryEmail(HGRAMMAR grammar, HSTRING *email);
RC GrammarSetEmail(HGRAMMAR grammar, HSTRING email);
RC GrammarQueryComplete(HGRAMMAR grammar, bool *complete);
RC GrammarSetComplete(HGRAMMAR grammar, bool complete);
RC GrammarQueryDescription(HGRAMMAR grammar, HSTRING *description);
RC GrammarSetDescription(HGRAMMAR grammar, HSTRING description);
RC GrammarQueryFilePath(HGRAMMAR grammar, HSTRING *path);
RC GrammarSetFilePath(HGRAMMAR grammar, HSTRING path);
// The contents the grammar was read from, as GrammarReadFromFile sets them:
// the SHA-256 of the file's bytes as the reader took them (64 lower-case
// hexadecimal digits; null for a grammar not read from a file) and whether
// they held a script.  Edits and a new file path leave them as they are.
RC GrammarQueryFileDigest(HGRAMMAR grammar, const char **sha256);
RC GrammarQueryFileHeldScripts(HGRAMMAR grammar, bool *scripts);
// sha256: 64 characters, or null for none.
RC GrammarSetFileDigest(HGRAMMAR grammar, const char *sha256, bool heldScripts);
// The file those bytes were read from, as the reader had it open (device and
// inode, whatever name or link led to it); known is false for a grammar not
// read from a file.  Set with the digest; edits leave it as it is.
RC GrammarQueryFileIdentity(HGRAMMAR grammar, uint64_t *device, uint64_t *inode, bool *known);
RC GrammarSetFileIdentity(HGRAMMAR grammar, uint64_t device, uint64_t inode, bool known);
// When that file was made (its birth time), where the file system tells it:
// a number freed by a removed file is given to the next new one, so device
// and inode alone do not name one file for ever.  Setting the identity
// forgets the birth.
RC GrammarQueryFileBirth(HGRAMMAR grammar, int64_t *seconds, uint32_t *nanoseconds, bool *known);
RC GrammarSetFileBirth(HGRAMMAR grammar, int64_t seconds, uint32_t nanoseconds, bool known);
// Where the bytes the grammar was read from were downloaded from (a URL as
// UTF-8 text), or null for bytes of no download.  Nothing in the core sets it:
// whoever judged the bytes a download does, and it stays through edits and a
// new file path.
RC GrammarQueryFileOrigin(HGRAMMAR grammar, const char **origin);
RC GrammarSetFileOrigin(HGRAMMAR grammar, const char *origin);

// Environment.
RC GrammarQueryGrammarMgr(HGRAMMAR grammar, GrammarMgr **registry);
RC GrammarQueryLogSrc(HGRAMMAR grammar, LogSrc **logSrc);
RC GrammarQueryStringFactory(HGRAMMAR grammar, StringFactory **factory);
RC GrammarSetLog(HGRAMMAR grammar, Log *log);

// A bound on the elements that filling structures from their parents may
// make (StructureFillDerivedElements, the elements of derived nested
// structures included): past it a fill fails with RC_OUT_OF_RANGE.  0, the
// default, sets none.  Setting one starts the count again.  The grammar
// reader sets one while it reads: inheritance makes a file of a few hundred
// KB into millions of elements.
RC GrammarSetDerivedElementLimit(HGRAMMAR grammar, int64_t limit);
// The elements derived since the limit was set, and whether it refused one.
RC GrammarQueryDerivedElements(HGRAMMAR grammar, int64_t *count, bool *refused);
// Counts one element about to be derived; false (and nothing counted) past
// the limit.  A null grammar has none.
bool GrammarCountDerivedElement(HGRAMMAR grammar);

// Change callbacks and notices.
RC GrammarAddChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *context);
RC GrammarRemoveChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *context);
RC GrammarDisableChangeCallback(HGRAMMAR grammar);
RC GrammarEnableChangeCallback(HGRAMMAR grammar, bool emit);
RC GrammarQueryChangeCallbackEnabled(HGRAMMAR grammar, bool *enabled);
// The number of changes made so far, on any thread, announced or silenced.
RC GrammarQueryChangeCount(HGRAMMAR grammar, uint64_t *count);
// Keeps the notices of changes made on the calling thread from the callbacks
// until the matching end, leaving other threads' changes announced.
RC GrammarSilenceChangesOnThisThread(HGRAMMAR grammar);
RC GrammarEndSilenceOnThisThread(HGRAMMAR grammar);
RC GrammarSetChangeFlagsMask(HGRAMMAR grammar, int32_t mask);
RC GrammarNotifyBeforeChange(HGRAMMAR grammar, int32_t code, int32_t flags);
RC GrammarNotifyAfterChange(HGRAMMAR grammar, int32_t code, int32_t flags);
RC GrammarNotifyElementAdded(HGRAMMAR grammar, StructureElement *element);

// Grammar scripts, one collection per script type (none for SCRIPT_TYPE_ELEMENT).
RC GrammarAddScript(HGRAMMAR grammar, HSCRIPT script);
RC GrammarRemoveScript(HGRAMMAR grammar, HSCRIPT script);
RC GrammarQueryScriptCollection(HGRAMMAR grammar, int32_t type, ScriptCollection **collection);
RC GrammarQueryScriptCollectionSlot(HGRAMMAR grammar, int32_t type, ScriptCollection ***slot);
// Fills a new array (the caller frees it with GrowArrayClear).
RC GrammarQueryScriptCollections(HGRAMMAR grammar, SCRIPT_COLLECTION_ARRAY *collections);
// Fills a new array of Script pointers without references.
RC GrammarQueryScripts(HGRAMMAR grammar, GROW_ARRAY *scripts);
RC GrammarQueryScriptCount(HGRAMMAR grammar, int32_t *count);
RC GrammarQueryScriptByIndex(HGRAMMAR grammar, int32_t index, HSCRIPT *script);
RC GrammarQueryScriptByID(HGRAMMAR grammar, int32_t id, HSCRIPT *script);
RC GrammarAppendCollectionScripts(GROW_ARRAY *scripts, ScriptCollection *collection);
// The change callback the grammar installs on each of its scripts.
RC GrammarScriptChangeCallback(void *grammar, HSCRIPT script);

#endif
