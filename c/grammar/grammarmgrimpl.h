// Inside the grammar registry: its record, shared by the registry itself
// (grammarmgr.cpp) and its file side (grammarmgrfiles.cpp, with the grammar
// file reader).
#ifndef TRELLAN_GRAMMARMGRIMPL_H
#define TRELLAN_GRAMMARMGRIMPL_H

#include "array.h"
#include "grammarmgr.h"
#include "sortcol.h"

#include <atomic>

struct _GrammarMgr {
    char tag[4];
    std::atomic<int32_t> references;
    std::atomic<int32_t> lastId;
    HSTRING folder;
    HSTRING schemaPath;
    FNQUERYGRAMMAR query;
    void *queryContext;
    GROW_ARRAY grammars; // owner references, in order of registration
    Sortcol *paths;      // path (own copy) -> grammar (no reference of its own)
};

// Releases a string the registry holds, and forgets it.
inline void GrammarMgrReleaseString(HSTRING *text)
{
    if (*text && StringDestroy(*text) != RC_SUCCESS)
        REPORT_DESTROY("string", "StringDestroy");
    *text = nullptr;
}

#endif
