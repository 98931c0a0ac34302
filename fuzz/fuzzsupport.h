// Helpers shared by the fuzz targets: input split into parts, memory streams,
// and a check that aborts (a finding) when an invariant does not hold.
#ifndef TRELLAN_FUZZSUPPORT_H
#define TRELLAN_FUZZSUPPORT_H

#include "gio.h"
#include "qorstring.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// An invariant of the target: when it fails the input is a finding.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::fuzz::Fail(#condition, __FILE__, __LINE__);                                                              \
    } while (0)
[[noreturn]] void Fail(const char *condition, const char *file, int line);

// Failure reports are expected by the thousand: they go nowhere (without a
// started trace each would print a line).  Every target calls it first.
void QuietTrace();

// The input cut at every occurrence of the separator (at most `parts` parts;
// the last keeps the rest).
std::vector<std::string> Split(const uint8_t *data, size_t size, const std::string &separator, size_t parts);

// The separator between the parts of a two-part input (grammar and data, two
// files to compare); written into the seeds and the dictionaries.
extern const char kSeparator[];

// A memory stream that reads the bytes.
Gio *ReadStream(const std::string &bytes);
// An empty memory stream open for writing.
Gio *WriteStream();
// Everything written to a memory stream.
std::string StreamBytes(Gio *stream);

// UTF-8 text (with its NULs cut off) as a string of the default factory.
HSTRING Text(const std::string &utf8);

} // namespace fuzz

#endif
