// The byte view record, shared by the view's files (reads and find).
#ifndef TRELLAN_BYTEVIEWIMPL_H
#define TRELLAN_BYTEVIEWIMPL_H

#include "bytearrayimpl.h"

struct _ByteView {
    BYTEVIEW_WINDOW window = {nullptr, 0, 0, 0, nullptr}; // first: ByteViewAccess reads it inline
    std::atomic<int32_t> refCount{1};
    ByteArray *array = nullptr;
    GROW_ARRAY64 cache;
    BYTEARRAYRANGE cached = {0, 0};
    bool cacheValid = false;
    uint64_t stamp = 0;
    // A second window, for reads away from the first (an offset followed),
    // so a window survives the jump and the way back.
    GROW_ARRAY64 jump;
    BYTEARRAYRANGE jumped = {0, 0};
    bool jumpValid = false;
    bool jumpNewer = false; // the second window was used more recently
    uint64_t jumpStamp = 0;
    GROW_ARRAY64 bits;
    uint64_t windowSize = BYTEVIEW_DEFAULT_WINDOW;
    uint64_t readAhead = BYTEVIEW_DEFAULT_READ_AHEAD;
    // The piece found by the last lookup, so that sequential reads skip the
    // search of the piece table.
    bool pieceValid = false;
    uint64_t pieceStamp = 0;
    uint64_t pieceIndex = 0;
    uint64_t pieceStart = 0;
    uint64_t pieceLength = 0;
    // For a memory piece: its first byte, so that reads inside it need no
    // storage call.
    const uint8_t *pieceBytes = nullptr;
};

// Whether the cache holds [pos, pos + len) of the array as it is now.
inline bool ByteViewCacheCovers(const ByteView *view, uint64_t pos, uint64_t len)
{
    return view->cacheValid && view->stamp == view->array->changeCounter && view->cached.pos <= pos &&
           pos - view->cached.pos <= view->cached.len && len <= view->cached.len - (pos - view->cached.pos);
}

inline bool ByteViewJumpCovers(const ByteView *view, uint64_t pos, uint64_t len)
{
    return view->jumpValid && view->jumpStamp == view->array->changeCounter && view->jumped.pos <= pos &&
           pos - view->jumped.pos <= view->jumped.len && len <= view->jumped.len - (pos - view->jumped.pos);
}

#endif
