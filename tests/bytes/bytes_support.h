// Shared helpers of the byte tests: arrays over files, a stream back end
// that counts its reads, and a capture of trace lines.
#ifndef TRELLAN_TESTS_BYTES_SUPPORT_H
#define TRELLAN_TESTS_BYTES_SUPPORT_H

#include "bytearray.h"
#include "gio.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bytestest {

// A file stream whose reads are counted (count and bytes), for tests of how
// often the file is touched.
struct ReadCounter {
    uint64_t reads = 0;
    uint64_t bytes = 0;
};
ReadCounter &Counter();
extern const GioOps CountingFileOps;

// Opens path for reading (through the counting back end when counted).
Gio *OpenFile(const std::string &path, bool counted = false);
// A new array holding one file storage over the whole file.
ByteArray *ArrayOverFile(const std::string &path, bool counted = false);
ByteArray *ArrayOverBytes(const std::string &bytes);
// The array's content, read through a fresh view.
std::string Content(ByteArray *array);

struct PieceRow {
    uint64_t position, offset, length;
    BYTE_STORAGE_TYPE type;
    bool operator==(const PieceRow &o) const
    {
        return position == o.position && offset == o.offset && length == o.length && type == o.type;
    }
};
std::vector<PieceRow> Pieces(ByteArray *array);
std::string Describe(const std::vector<PieceRow> &rows);

GROW_ARRAY64 Buffer(const std::string &bytes); // owns a copy; free with FreeBuffer
void FreeBuffer(GROW_ARRAY64 *buffer);

} // namespace bytestest

#endif
