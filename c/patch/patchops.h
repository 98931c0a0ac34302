// Private to the patch area: operations that own their bytes, appended by a
// format's reader without a copy, and taken back when a read fails half way.
#ifndef TRELLAN_PATCHOPS_H
#define TRELLAN_PATCHOPS_H

#include "qopatch.h"

#include <cstdint>
#include <vector>

// A literal (bytes only) or an addition (the source range and as many bytes).
RC PatchAppendBytesOperation(Patch *patch, int32_t kind, const BYTEARRAYRANGE &range, std::vector<uint8_t> &&bytes);
// Releases the operations from index count on.
RC PatchTruncateOperations(Patch *patch, int32_t count);

#endif
