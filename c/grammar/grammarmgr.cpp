// The grammar registry: registered grammars in order of registration with an
// index by file path, and the identifier counter shared by the registry's
// grammars.  Reading grammar files into it is grammarmgrfiles.cpp's part.
#include "grammarmgr.h"

#include "grammarmgrimpl.h"

#include <cstring>
#include <new>

namespace {

// Ordering for the path index. Keys arrive as untyped const pointers, so constness is cast away to
// get the handles StringCompareLocking takes.
int ComparePaths(const void *a, const void *b)
{
    return StringCompareLocking(static_cast<HSTRING>(const_cast<void *>(a)),
                                static_cast<HSTRING>(const_cast<void *>(b)));
}

// Adapter that lets the grammar array give back its owner reference for an entry through an
// untyped callback.
RC ReleaseGrammar(void *grammar) { return GrammarDestroy(static_cast<HGRAMMAR>(grammar)); }

} // namespace

RC GrammarMgrCreate(GrammarMgr **registry)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The parentheses matter: they zero the record, so folder, schemaPath and the query callback
    // start out null. The setters and GrammarMgrDestroy test those strings for null before
    // releasing them.
    GrammarMgr *created = new (std::nothrow) GrammarMgr();
    if (created == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    // Four bytes without a terminator, so the tag can't be read as a C string.
    memcpy(created->tag, "GRMA", 4);
    created->references = 1;
    created->lastId = 0;
    GrowArrayInit(&created->grammars, sizeof(HGRAMMAR), ReleaseGrammar);
    // The index destroys its path keys but gets no callback for the grammars, because only the
    // array owns references to them.
    RC rc = SortcolCreate(&created->paths, ComparePaths, StringDestroyCallback, nullptr);
    if (rc != RC_SUCCESS) {
        delete created;
        return FAIL(rc);
    }
    *registry = created;
    return RC_SUCCESS;
}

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
    // The atomic decrement yields the new count, so just one caller sees it reach 0 and goes on to
    // the teardown.
    if (--registry->references > 0)
        return RC_SUCCESS;
    GrammarMgrReleaseString(&registry->schemaPath);
    GrammarMgrReleaseString(&registry->folder);
    // The index goes before the array: its grammar pointers are borrowed and would dangle once the
    // array releases its references.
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
    // Copying before releasing keeps the old folder if the copy fails, and allows a caller to pass
    // in the very string GrammarMgrQueryGrammarFolder handed out.
    HSTRING copy = nullptr;
    if (folder && StringCreateCopy(&copy, folder) != RC_SUCCESS)
        return FAIL(RC_OUT_OF_MEMORY);
    GrammarMgrReleaseString(&registry->folder);
    registry->folder = copy;
    return RC_SUCCESS;
}

// Hands out the registry's own string, or null if none is set. It is not a copy, so it must not be
// used after the next set or the registry's destruction.
RC GrammarMgrQueryGrammarFolder(GrammarMgr *registry, HSTRING *folder)
{
    if (registry == nullptr || folder == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *folder = registry->folder;
    return RC_SUCCESS;
}

RC GrammarMgrSetSchemaPath(GrammarMgr *registry, HSTRING schemaPath)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRING copy = nullptr;
    if (schemaPath && StringCreateCopy(&copy, schemaPath) != RC_SUCCESS)
        return FAIL(RC_OUT_OF_MEMORY);
    GrammarMgrReleaseString(&registry->schemaPath);
    registry->schemaPath = copy;
    return RC_SUCCESS;
}

// The context is stored as given and never released here, so it must outlive its use by the
// callback.
RC GrammarMgrSetQueryCallback(GrammarMgr *registry, FNQUERYGRAMMAR callback, void *context)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    registry->query = callback;
    registry->queryContext = context;
    return RC_SUCCESS;
}

// Increments first, so a new registry gives out 1, then 2. The counter is atomic, so concurrent
// calls get different values.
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

RC GrammarMgrQueryGrammarByIndex(GrammarMgr *registry, int32_t index, HGRAMMAR *grammar)
{
    if (registry == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // With three grammars, 0 to 2 are accepted. Indexes shift when a grammar is unregistered or
    // registered again.
    if (index < 0 || static_cast<uint32_t>(index) >= registry->grammars.count)
        return FAIL(RC_OUT_OF_RANGE);
    *grammar = GROW_ARRAY_ITEM(&registry->grammars, HGRAMMAR, index);
    return RC_SUCCESS;
}

RC GrammarMgrRegisterGrammar(GrammarMgr *registry, HSTRING path, HGRAMMAR grammar)
{
    if (registry == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The grammar may be held only by the registry: keep it alive meanwhile.
    HGRAMMAR reference = nullptr;
    RC rc = GrammarCreateReference(&reference, grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Clears earlier entries for both the path and the grammar, which keeps each listed once.
    // Registering A again in the list A, B therefore gives B, A.
    rc = GrammarMgrUnregisterGrammar(registry, path, grammar);
    // On success the array takes over this reference, so it is released here only on failure.
    if (rc == RC_SUCCESS)
        rc = GrowArrayAppend(&registry->grammars, &reference, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        GrammarDestroy(reference);
        return rc;
    }
    // A grammar without a path is still listed, but gets no entry in the index.
    if (path) {
        HSTRING key = nullptr;
        rc = StringCreateCopy(&key, path);
        // Once inserted, the key belongs to the index; until then it must be destroyed here.
        if (rc == RC_SUCCESS && (rc = SortcolInsert(registry->paths, key, grammar, nullptr)) != RC_SUCCESS)
            StringDestroy(key);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC GrammarMgrUnregisterGrammar(GrammarMgr *registry, HSTRING path, HGRAMMAR grammar)
{
    if (registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    bool found = false;
    if (path && (rc = SortcolDeleteByKey(registry->paths, path, nullptr, &found)) != RC_SUCCESS)
        return FAIL(rc);
    // With a path alone, just the index entry goes; the grammar stays in the list.
    if (grammar == nullptr)
        return RC_SUCCESS;
    // Done before the array removal below, which may drop the last reference and destroy the
    // grammar.
    if ((rc = SortcolDeleteByValue(registry->paths, grammar, nullptr, &found)) != RC_SUCCESS)
        return FAIL(rc);
    for (uint32_t i = 0; i < registry->grammars.count; i++) {
        if (GROW_ARRAY_ITEM(&registry->grammars, HGRAMMAR, i) == grammar) {
            rc = GrowArrayRemove(&registry->grammars, i, 1);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            // Registration leaves at most one entry per grammar, so the search can stop. Finding
            // none is also a success, which first-time registration relies on.
            break;
        }
    }
    return RC_SUCCESS;
}
