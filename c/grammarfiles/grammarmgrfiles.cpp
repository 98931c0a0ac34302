// The grammar registry's file side: reading a grammar file into the registry,
// finding the file a grammar reference names, and the look-ups by type
// identifier and extension that may ask for a file to read.
#include "grammarmgr.h"

#include "fileutil.h"
#include "grammarmgrimpl.h"
#include "structurereader.h"

#include <initializer_list>

namespace {

// The explicit false covers a failing FileExists, so callers see a defined answer next to the
// error code.
RC Exists(HSTRING path, bool *exists)
{
    *exists = false;
    RC rc = FileExists(path, exists);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// folder + '/' + name as a new string.
RC JoinPath(HSTRING folder, HSTRING name, HSTRING *joined)
{
    // The copy is made first because FilePathAppend changes its string in place; the caller's
    // folder stays as it was.
    RC rc = StringCreateCopy(joined, folder);
    if (rc == RC_SUCCESS)
        rc = FilePathAppend(*joined, name);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // A half-built path is released here, so after a failure the caller has nothing to free.
        GrammarMgrReleaseString(joined);
        return rc;
    }
    return RC_SUCCESS;
}

// The first existing file for a referenced name, as a new string, or none.
RC ChooseFile(GrammarMgr *registry, HSTRING name, HSTRING referringPath, HSTRING *chosen)
{
    *chosen = nullptr;
    HSTRING folder = nullptr;
    RC rc = FilePathSplit(&folder, nullptr, name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    bool hasFolder = !StringIsEmpty(folder);
    GrammarMgrReleaseString(&folder);
    bool exists = false;
    // A name with a folder part is first tried exactly as written, before it is joined to any base
    // folder. With referring path "/g/main.x", the name "sub/a.x" is looked for as "sub/a.x", then
    // under "/g", then under the registry's folder. A bare "a.x" skips the first try.
    if (hasFolder) {
        if ((rc = Exists(name, &exists)) != RC_SUCCESS)
            return FAIL(rc);
        if (exists)
            return StringCreateCopy(chosen, name) == RC_SUCCESS ? RC_SUCCESS : FAIL(RC_OUT_OF_MEMORY);
    }
    HSTRING candidates[2] = {nullptr, nullptr};
    if (referringPath && (rc = FilePathSplit(&candidates[0], nullptr, referringPath)) != RC_SUCCESS)
        return FAIL(rc);
    // The order sets the precedence: a file beside the referring grammar wins over one of the same
    // name in the registry's folder. A base that is null or empty is passed over.
    for (HSTRING base : {candidates[0], registry->folder}) {
        if (base == nullptr || StringIsEmpty(base))
            continue;
        HSTRING path = nullptr;
        rc = JoinPath(base, name, &path);
        if (rc == RC_SUCCESS)
            rc = Exists(path, &exists);
        // An error ends the search at once instead of moving on to the next base, so a failed
        // check is not mistaken for a missing file.
        if (rc != RC_SUCCESS || exists) {
            GrammarMgrReleaseString(&candidates[0]);
            if (rc != RC_SUCCESS) {
                GrammarMgrReleaseString(&path);
                return FAIL(rc);
            }
            *chosen = path;
            return RC_SUCCESS;
        }
        GrammarMgrReleaseString(&path);
    }
    GrammarMgrReleaseString(&candidates[0]);
    return RC_SUCCESS;
}

// Walks the registered grammars for the first whose text equals the given one.
HGRAMMAR FindByText(GrammarMgr *registry, HSTRING text, RC (*query)(HGRAMMAR, HSTRING *))
{
    for (uint32_t i = 0; i < registry->grammars.count; i++) {
        HGRAMMAR grammar = GROW_ARRAY_ITEM(&registry->grammars, HGRAMMAR, i);
        HSTRING own = nullptr;
        // A failing query ends the whole walk and counts as no match, which lets QueryByText go on
        // to ask for a file.
        if (query(grammar, &own) != RC_SUCCESS)
            return nullptr;
        if (own && StringCompare(own, text) == 0)
            return grammar;
    }
    return nullptr;
}

// Registered grammars are tried first, and the registry's query callback is asked only when none
// matches. Success with a null grammar means that nothing was found, so callers must check both
// the code and the pointer.
RC QueryByText(GrammarMgr *registry, HSTRING text, bool uti, HGRAMMAR *grammar)
{
    if (registry == nullptr || text == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = FindByText(registry, text, uti ? GrammarQueryUTI : GrammarQueryFileExtension);
    if (*grammar || registry->query == nullptr)
        return RC_SUCCESS;
    HSTRING path = nullptr;
    // The callback gets two text places and exactly one is filled, which tells it whether an
    // identifier or an extension is wanted. The path it hands back is released here.
    RC rc = registry->query(registry->queryContext, uti ? text : nullptr, uti ? nullptr : text, &path);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (path == nullptr)
        return RC_SUCCESS;
    // There is no referring grammar here, so a relative path is resolved only as given or against
    // the registry's folder.
    rc = GrammarMgrLoadGrammar(registry, path, nullptr, grammar);
    GrammarMgrReleaseString(&path);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// Creates, reads and registers a grammar in that order, and sets *grammar only when all three
// succeed. On success the creator's hold passes to the caller, who must release it, as
// GrammarMgrLoadGrammar does.
RC GrammarMgrReadGrammarFile(GrammarMgr *registry, char *version, HSTRING path, LogSrc *logSrc, HGRAMMAR *grammar)
{
    if (registry == nullptr || path == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR created = nullptr;
    RC rc = GrammarCreate(&created, registry);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    const char *schema = nullptr;
    if (registry->schemaPath)
        schema = StringGetUTF8String(registry->schemaPath);
    Log *log = nullptr;
    if (logSrc)
        LogSrcQueryLog(logSrc, &log);
    rc = GrammarReadFromFile(created, version, path, schema, log, false);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (rc == RC_SUCCESS && (rc = GrammarMgrRegisterGrammar(registry, path, created)) != RC_SUCCESS)
        REPORT_RC(rc);
    if (rc != RC_SUCCESS) {
        // A grammar that failed to read is offered to no one, and the
        // registry's hold on it would keep both alive.
        if (GrammarMgrUnregisterGrammar(registry, nullptr, created) != RC_SUCCESS)
            REPORT_DESTROY("grammar registration", "GrammarMgrUnregisterGrammar");
        GrammarDestroy(created);
        return rc;
    }
    *grammar = created;
    return RC_SUCCESS;
}

// Success with a null *grammar means that no file was found. A grammar that is returned is lent:
// the caller gets no hold and must not destroy it.
RC GrammarMgrLoadGrammar(GrammarMgr *registry, HSTRING fileName, HSTRING referringPath, HGRAMMAR *grammar)
{
    if (registry == nullptr || fileName == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = nullptr;
    // Grammars made on Windows separate folders with '\'.
    HSTRING name = nullptr;
    RC rc = StringCreateCopy(&name, fileName);
    // The replacement works on the copy, so the caller's fileName keeps its backslashes.
    if (rc == RC_SUCCESS)
        rc = StringReplaceChar(name, u'\\', u'/');
    HSTRING chosen = nullptr;
    if (rc == RC_SUCCESS)
        rc = ChooseFile(registry, name, referringPath, &chosen);
    GrammarMgrReleaseString(&name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (chosen == nullptr)
        return RC_SUCCESS;
    void *known = nullptr;
    bool found = false;
    // The look-up uses the chosen path, not the reference as written, so "sub\a.x" and "sub/a.x"
    // lead to one grammar and the file is not read twice.
    rc = SortcolQueryByKey(registry->paths, chosen, &known, nullptr, &found);
    if (rc == RC_SUCCESS && found) {
        *grammar = static_cast<HGRAMMAR>(known);
        GrammarMgrReleaseString(&chosen);
        return RC_SUCCESS;
    }
    HGRAMMAR read = nullptr;
    if (rc == RC_SUCCESS)
        rc = GrammarMgrReadGrammarFile(registry, nullptr, chosen, nullptr, &read);
    GrammarMgrReleaseString(&chosen);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The registry now holds the grammar alone.
    GrammarDestroy(read);
    *grammar = read;
    return RC_SUCCESS;
}

RC GrammarMgrQueryGrammarForUTI(GrammarMgr *registry, HSTRING uti, HGRAMMAR *grammar)
{
    RC rc = QueryByText(registry, uti, true, grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarMgrQueryGrammarForFileExtension(GrammarMgr *registry, HSTRING extension, HGRAMMAR *grammar)
{
    RC rc = QueryByText(registry, extension, false, grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
