// A stand-in for the mapping engine while element reads are tested: it holds
// what the element kinds ask a mapper for.  Its functions are weak, so the
// real mapper's take over once that module is linked; tests that need more
// than these queries then use a real StructureMapper.
#ifndef TRELLAN_MAPPERDOUBLE_H
#define TRELLAN_MAPPERDOUBLE_H

#include "bytearray.h"
#include "log.h"
#include "structuremapper.h"
#include "value.h"

#include <string>
#include <vector>

struct _STRUCTURE_MAPPER {
    ByteView *view = nullptr;
    LogSrc *logSrc = nullptr;
    Value *scratch = nullptr;
    // What variable lookups answer: every variable has this value.
    int64_t variableValue = 0;
};

namespace grammartest {

// A log whose messages are kept as "CAT/number/severity/highlight: text".
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    Log *log = nullptr;
    LogSrc *source = nullptr;
    std::vector<std::string> messages;
};

// A mapper over bytes of memory or of a file.
class MapperDouble {
public:
    explicit MapperDouble(const std::string &bytes);
    MapperDouble(const char *path, bool file);
    ~MapperDouble();
    StructureMapper mapper;
    LogCapture log;
    ByteArray *array = nullptr;

private:
    void Finish();
};

} // namespace grammartest

#endif
