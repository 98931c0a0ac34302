// The grammar registry: registered grammars in order of registration with an
// index by file path, lookups by file name, type identifier and extension, and
// the identifier counter shared by the registry's grammars.
#include "grammarmgr.h"

#include "array.h"
#include "fileutil.h"
#include "sortcol.h"
#include "structurereader.h"

#include <atomic>
#include <initializer_list>
#include <cstring>
#include <new>

// A counted handle: GrammarMgrCreate starts it at one reference, and GrammarMgrDestroy frees it
// when the last goes. The array owns the grammars, while the index only points at them, so an
// entry has to leave the index before the array lets its grammar go. A grammar registered without
// a path stands in the array alone and cannot be found by path.
struct _GrammarMgr {
    char tag[4];
    std::atomic<int32_t> references;
    std::atomic<int32_t> lastId;
    HSTRING folder;
    HSTRING schemaPath;
    // Asked by QueryByText when no registered grammar matches; null means there is nobody to ask.
    FNQUERYGRAMMAR query;
    void *queryContext;
    GROW_ARRAY grammars; // owner references, in order of registration
    Sortcol *paths;      // path (own copy) -> grammar (no reference of its own)
};

namespace {

// Orders the index by the text of the paths, so two spellings of one file are two different keys.
int ComparePaths(const void *a, const void *b)
{
    return StringCompareLocking(static_cast<HSTRING>(const_cast<void *>(a)), static_cast<HSTRING>(const_cast<void *>(b)));
}

RC ReleaseGrammar(void *grammar)
{
    return GrammarDestroy(static_cast<HGRAMMAR>(grammar));
}

// Takes a null string and leaves null behind, so a second call on the same variable does nothing.
// A failed destroy is reported but does not stop the caller's own clean-up.
void ReleaseString(HSTRING *text)
{
    if (*text && StringDestroy(*text) != RC_SUCCESS)
        REPORT_DESTROY("string", "StringDestroy");
    *text = nullptr;
}

RC Exists(HSTRING path, bool *exists)
{
    *exists = false;
    RC rc = FileExists(path, exists);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// folder + '/' + name as a new string.
RC JoinPath(HSTRING folder, HSTRING name, HSTRING *joined)
{
    // FilePathAppend changes its first argument in place, so it works on a copy and the caller's
    // folder stays as it was.
    RC rc = StringCreateCopy(joined, folder);
    if (rc == RC_SUCCESS)
        rc = FilePathAppend(*joined, name);
    // A half-made path is released and set to null here, so a caller that releases it again after
    // the failure does no harm.
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        ReleaseString(joined);
        return rc;
    }
    return RC_SUCCESS;
}

// The first existing file for a referenced name, as a new string, or none.
RC ChooseFile(GrammarMgr *registry, HSTRING name, HSTRING referringPath, HSTRING *chosen)
{
    *chosen = nullptr;
    // Three places are tried in order. For the name "sub/a.x", referred to from "/g/main.x" with
    // registry folder "/lib", they are "sub/a.x" as it stands, then "/g/sub/a.x", then
    // "/lib/sub/a.x".
    HSTRING folder = nullptr;
    RC rc = FilePathSplit(&folder, nullptr, name);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    bool hasFolder = !StringIsEmpty(folder);
    ReleaseString(&folder);
    bool exists = false;
    // A bare name such as "a.x" skips this step, as the system would look it up in the process's
    // working directory, whatever file refers to it.
    if (hasFolder) {
        if ((rc = Exists(name, &exists)) != RC_SUCCESS)
            return REPORT_RC(rc), rc;
        if (exists)
            return StringCreateCopy(chosen, name) == RC_SUCCESS ? RC_SUCCESS : FAIL(RC_OUT_OF_MEMORY);
    }
    HSTRING candidates[2] = {nullptr, nullptr};
    // Only the first slot is filled and owned here. The loop borrows the registry's folder beside
    // it, which must not be released.
    if (referringPath && (rc = FilePathSplit(&candidates[0], nullptr, referringPath)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    for (HSTRING base : {candidates[0], registry->folder}) {
        // A referring path without a folder part splits into an empty folder. Joining onto that
        // would give "/a.x", a file in the root, so it is passed over like a missing one.
        if (base == nullptr || StringIsEmpty(base))
            continue;
        HSTRING path = nullptr;
        rc = JoinPath(base, name, &path);
        if (rc == RC_SUCCESS)
            rc = Exists(path, &exists);
        // Both ways out of the loop release the referring folder. A found path is handed to the
        // caller as its own string, and a failed one is released.
        if (rc != RC_SUCCESS || exists) {
            ReleaseString(&candidates[0]);
            if (rc != RC_SUCCESS) {
                ReleaseString(&path);
                return REPORT_RC(rc), rc;
            }
            *chosen = path;
            return RC_SUCCESS;
        }
        ReleaseString(&path);
    }
    // Finding nothing is a success with a null result, which GrammarMgrLoadGrammar passes on as
    // "no grammar".
    ReleaseString(&candidates[0]);
    return RC_SUCCESS;
}

// Walks the registered grammars for the first whose text equals the given one.
HGRAMMAR FindByText(GrammarMgr *registry, HSTRING text, RC (*query)(HGRAMMAR, HSTRING *))
{
    // Goes in order of registration, so of two grammars with the same text the one registered
    // earlier wins.
    for (uint32_t i = 0; i < registry->grammars.count; i++) {
        HGRAMMAR grammar = GROW_ARRAY_ITEM(&registry->grammars, HGRAMMAR, i);
        HSTRING own = nullptr;
        if (query(grammar, &own) != RC_SUCCESS)
            return nullptr;
        // A grammar that states no such text leaves this null and is passed over.
        if (own && StringCompare(own, text) == 0)
            return grammar;
    }
    return nullptr;
}

// Looks among the registered grammars first, then lets the callback name a file and loads that. No
// match and no file named is a success with a null grammar. A grammar loaded this way is returned
// without comparing its own text with the one asked for.
RC QueryByText(GrammarMgr *registry, HSTRING text, bool uti, HGRAMMAR *grammar)
{
    if (registry == nullptr || text == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = FindByText(registry, text, uti ? GrammarQueryUTI : GrammarQueryFileExtension);
    if (*grammar || registry->query == nullptr)
        return RC_SUCCESS;
    HSTRING path = nullptr;
    // Exactly one of the two texts is passed, which tells the callback what is being looked up:
    // for the extension "abc" it gets a null type identifier and "abc". The path it returns is
    // released here, so it must hand over a string of its own.
    RC rc = registry->query(registry->queryContext, uti ? text : nullptr, uti ? nullptr : text, &path);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (path == nullptr)
        return RC_SUCCESS;
    // There is no referring file, so a relative path is tried as it stands if it has a folder, and
    // then under the registry's folder.
    rc = GrammarMgrLoadGrammar(registry, path, nullptr, grammar);
    ReleaseString(&path);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

} // namespace

RC GrammarMgrCreate(GrammarMgr **registry)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The parentheses zero the fields, so folder, schema path and callback start out as null,
    // which the rest of the code reads as "not set".
    GrammarMgr *created = new (std::nothrow) GrammarMgr();
    if (created == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    memcpy(created->tag, "GRMA", 4);
    created->references = 1;
    created->lastId = 0;
    // The release functions settle ownership: the array gives back its grammar references through
    // ReleaseGrammar, and the index destroys its path copies but has no function for its values.
    GrowArrayInit(&created->grammars, sizeof(HGRAMMAR), ReleaseGrammar);
    RC rc = SortcolCreate(&created->paths, ComparePaths, StringDestroyCallback, nullptr);
    if (rc != RC_SUCCESS) {
        delete created;
        return REPORT_RC(rc), rc;
    }
    *registry = created;
    return RC_SUCCESS;
}

// Hands out the same pointer with the count raised; GrammarMgrDestroy has to be called once for
// it.
RC GrammarMgrCreateReference(GrammarMgr **reference, GrammarMgr *registry)
{
    if (reference == nullptr || registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    registry->references++;
    *reference = registry;
    return RC_SUCCESS;
}

RC GrammarMgrDestroy(GrammarMgr *registry)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The result of the atomic decrement itself is tested, so of several threads letting go at
    // once just one sees zero and goes on to free the registry.
    if (--registry->references > 0)
        return RC_SUCCESS;
    ReleaseString(&registry->schemaPath);
    ReleaseString(&registry->folder);
    // The index goes before the grammars, since its values are bare pointers to them.
    if (SortcolDestroy(registry->paths) != RC_SUCCESS)
        REPORT_DESTROY("path index", "SortcolDestroy");
    registry->paths = nullptr;
    if (GrowArrayEmpty(&registry->grammars) != RC_SUCCESS)
        REPORT_DESTROY("grammar", "GrammarDestroy");
    delete registry;
    return RC_SUCCESS;
}

RC GrammarMgrSetGrammarFolder(GrammarMgr *registry, HSTRING folder)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The copy is made before the old folder is released. Running out of memory therefore keeps
    // the old setting, and the string that GrammarMgrQueryGrammarFolder returned may be passed
    // back in. Null clears the setting.
    HSTRING copy = nullptr;
    if (folder && StringCreateCopy(&copy, folder) != RC_SUCCESS)
        return FAIL(RC_OUT_OF_MEMORY);
    ReleaseString(&registry->folder);
    registry->folder = copy;
    return RC_SUCCESS;
}

// Returns the registry's own string, or null if none is set. The caller must not destroy it, and
// it ends with the next change of folder.
RC GrammarMgrQueryGrammarFolder(GrammarMgr *registry, HSTRING *folder)
{
    if (registry == nullptr || folder == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *folder = registry->folder;
    return RC_SUCCESS;
}

// Works as the folder setter does; GrammarMgrReadGrammarFile hands the path to the grammar reader
// as UTF-8.
RC GrammarMgrSetSchemaPath(GrammarMgr *registry, HSTRING schemaPath)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING copy = nullptr;
    if (schemaPath && StringCreateCopy(&copy, schemaPath) != RC_SUCCESS)
        return FAIL(RC_OUT_OF_MEMORY);
    ReleaseString(&registry->schemaPath);
    registry->schemaPath = copy;
    return RC_SUCCESS;
}

// The context is kept as a bare pointer, so it must stay valid for as long as the callback is set.
RC GrammarMgrSetQueryCallback(GrammarMgr *registry, FNQUERYGRAMMAR callback, void *context)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    registry->query = callback;
    registry->queryContext = context;
    return RC_SUCCESS;
}

// The counter starts at 0 and is raised before it is read, so the first identifiers are 1 and 2.
// Being atomic, it gives threads different numbers without a lock.
RC GrammarMgrCreateUniqueID(GrammarMgr *registry, UNIQUE_ID *id)
{
    if (registry == nullptr || id == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *id = static_cast<UNIQUE_ID>(++registry->lastId);
    return RC_SUCCESS;
}

RC GrammarMgrQueryGrammarCount(GrammarMgr *registry, int32_t *count)
{
    if (registry == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *count = static_cast<int32_t>(registry->grammars.count);
    return RC_SUCCESS;
}

// With three grammars the indexes 0 to 2 are valid, and -1 or 3 gives RC_OUT_OF_RANGE. The grammar
// is returned without a reference of its own, and unregistering an earlier one shifts the indexes.
RC GrammarMgrQueryGrammarByIndex(GrammarMgr *registry, int32_t index, HGRAMMAR *grammar)
{
    if (registry == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || static_cast<uint32_t>(index) >= registry->grammars.count)
        return FAIL(RC_OUT_OF_RANGE);
    *grammar = GROW_ARRAY_ITEM(&registry->grammars, HGRAMMAR, index);
    return RC_SUCCESS;
}

// Takes the grammar out first and then appends it, so registering it again moves it to the end
// rather than listing it twice. The registry takes its own reference, and the caller keeps the one
// it had.
RC GrammarMgrRegisterGrammar(GrammarMgr *registry, HSTRING path, HGRAMMAR grammar)
{
    if (registry == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The grammar may be held only by the registry: keep it alive meanwhile.
    HGRAMMAR reference = nullptr;
    RC rc = GrammarCreateReference(&reference, grammar);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    rc = GrammarMgrUnregisterGrammar(registry, path, grammar);
    // On success the reference taken above becomes the array's, which is why it is given back only
    // on the failure path.
    if (rc == RC_SUCCESS)
        rc = GrowArrayAppend(&registry->grammars, &reference, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        GrammarDestroy(reference);
        return rc;
    }
    if (path) {
        HSTRING key = nullptr;
        rc = StringCreateCopy(&key, path);
        // The index owns the key once it is inserted; until then the copy has to be destroyed
        // here.
        if (rc == RC_SUCCESS && (rc = SortcolInsert(registry->paths, key, grammar, nullptr)) != RC_SUCCESS)
            StringDestroy(key);
        if (rc != RC_SUCCESS)
            return REPORT_RC(rc), rc;
    }
    return RC_SUCCESS;
}

// Removes the index entry of the path, whichever grammar it names, then the entry and the array
// item of the given grammar. With a null grammar just the path's entry goes. Nothing found is no
// error.
RC GrammarMgrUnregisterGrammar(GrammarMgr *registry, HSTRING path, HGRAMMAR grammar)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    bool found = false;
    if (path && (rc = SortcolDeleteByKey(registry->paths, path, nullptr, &found)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    if (grammar == nullptr)
        return RC_SUCCESS;
    // Finds the grammar under a path other than the one given, or when none was given. It must
    // come before the array removal, which may free the grammar and leave the index pointing at
    // it.
    if ((rc = SortcolDeleteByValue(registry->paths, grammar, nullptr, &found)) != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    for (uint32_t i = 0; i < registry->grammars.count; i++) {
        if (GROW_ARRAY_ITEM(&registry->grammars, HGRAMMAR, i) == grammar) {
            rc = GrowArrayRemove(&registry->grammars, i, 1);
            if (rc != RC_SUCCESS)
                return REPORT_RC(rc), rc;
            // Registration keeps a grammar in the array once at most, so the search can end here.
            break;
        }
    }
    return RC_SUCCESS;
}

// Reads the file anew even if its path is registered already; GrammarMgrLoadGrammar is the one
// that looks first. On success the caller owns a reference beside the registry's, and on failure
// its variable is left untouched.
RC GrammarMgrReadGrammarFile(GrammarMgr *registry, char *version, HSTRING path, LogSrc *logSrc, HGRAMMAR *grammar)
{
    if (registry == nullptr || path == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR created = nullptr;
    RC rc = GrammarCreate(&created, registry);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    const char *schema = nullptr;
    if (registry->schemaPath)
        schema = StringGetUTF8String(registry->schemaPath);
    Log *log = nullptr;
    if (logSrc)
        LogSrcQueryLog(logSrc, &log);
    rc = GrammarReadFromFile(created, version, path, schema, log, false);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    // Registration waits for a successful read, so a grammar whose file failed is not entered
    // here.
    if (rc == RC_SUCCESS && (rc = GrammarMgrRegisterGrammar(registry, path, created)) != RC_SUCCESS)
        REPORT_RC(rc);
    if (rc != RC_SUCCESS) {
        // The grammar stays registered under no path; the caller gets none.
        GrammarDestroy(created);
        return rc;
    }
    *grammar = created;
    return RC_SUCCESS;
}

// Resolves the name to a file and returns the grammar registered under that path, reading it on
// first use. No file found is a success with a null grammar. The result is borrowed from the
// registry, so a caller that keeps it needs its own reference.
RC GrammarMgrLoadGrammar(GrammarMgr *registry, HSTRING fileName, HSTRING referringPath, HGRAMMAR *grammar)
{
    if (registry == nullptr || fileName == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = nullptr;
    // Grammars made on Windows separate folders with '\'.
    HSTRING name = nullptr;
    RC rc = StringCreateCopy(&name, fileName);
    if (rc == RC_SUCCESS)
        rc = StringReplaceChar(name, u'\\', u'/');
    HSTRING chosen = nullptr;
    if (rc == RC_SUCCESS)
        rc = ChooseFile(registry, name, referringPath, &chosen);
    ReleaseString(&name);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    if (chosen == nullptr)
        return RC_SUCCESS;
    void *known = nullptr;
    bool found = false;
    // The key is the path as ChooseFile built it, so a second load that resolves to the same text
    // gets the same grammar without reading again.
    rc = SortcolQueryByKey(registry->paths, chosen, &known, nullptr, &found);
    if (rc == RC_SUCCESS && found) {
        *grammar = static_cast<HGRAMMAR>(known);
        ReleaseString(&chosen);
        return RC_SUCCESS;
    }
    HGRAMMAR read = nullptr;
    if (rc == RC_SUCCESS)
        rc = GrammarMgrReadGrammarFile(registry, nullptr, chosen, nullptr, &read);
    ReleaseString(&chosen);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    // The registry now holds the grammar alone.
    GrammarDestroy(read);
    *grammar = read;
    return RC_SUCCESS;
}

// Null arguments are refused in QueryByText; success with a null grammar means that nothing was
// found.
RC GrammarMgrQueryGrammarForUTI(GrammarMgr *registry, HSTRING uti, HGRAMMAR *grammar)
{
    RC rc = QueryByText(registry, uti, true, grammar);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}

// The extension is compared as it stands, so it must be written, dot included or not, as the
// grammars state theirs.
RC GrammarMgrQueryGrammarForFileExtension(GrammarMgr *registry, HSTRING extension, HGRAMMAR *grammar)
{
    RC rc = QueryByText(registry, extension, false, grammar);
    if (rc != RC_SUCCESS)
        return REPORT_RC(rc), rc;
    return RC_SUCCESS;
}
