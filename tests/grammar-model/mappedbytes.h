// A real structure mapper over bytes of memory or of a file, for the tests
// that read single elements the way a mapping run does.
#ifndef TRELLAN_MAPPEDBYTES_H
#define TRELLAN_MAPPEDBYTES_H

#include "bytearray.h"
#include "logcapture.h"
#include "qogrammar.h"
#include "results.h"
#include "structuremapper.h"
#include "value.h"

#include <string>
#include <vector>

namespace grammartest {

// A mapper over bytes of memory or of a file, on an empty grammar of its own.
class MappedBytes {
public:
    explicit MappedBytes(const std::string &bytes);
    MappedBytes(const char *path, bool file);
    ~MappedBytes();
    // Makes the element a result holding the number, as an earlier element of
    // a run would be: expressions then find it by the element's name.
    void AddResult(StructureElement *element, int64_t number);
    // every severity; summaries() gives "CAT/number/severity[/h]: text"
    testsupport::CapturedLog log{LOG_MASK_ALL_SEVERITIES};
    ByteArray *array = nullptr;
    HGRAMMAR grammar = nullptr;
    StructureMapper *mapper = nullptr;

private:
    void Finish();
    HPARSINGRESULTS results = nullptr;
};

} // namespace grammartest

#endif
