// Shared set-up of the element kind tests: a grammar with one structure, data
// in a byte array, a real structure mapper over it, the mapping messages and
// the trace lines the code writes.
#ifndef TRELLAN_TEST_KINDTEST_H
#define TRELLAN_TEST_KINDTEST_H

#include "bytearray.h"
#include "element.h"
#include "logcapture.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "structure.h"
#include "structuremapper.h"
#include "tracecapture.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kindtest {

// A core string that releases itself.
class Text {
public:
    explicit Text(const char *utf8);
    explicit Text(const std::string &utf8) : Text(utf8.c_str()) {}
    ~Text();
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    HSTRING get() const { return handle_; }
    operator HSTRING() const { return handle_; }

private:
    HSTRING handle_ = nullptr;
};

std::string Utf8(HSTRING text);

// One message that reached the mapping log.
using Message = testsupport::LoggedMessage;

// A grammar with a start structure "S" whose elements the tests append, data
// in a byte array, and a mapper over both with a log that keeps its messages.
class MappingFixture {
public:
    // registry: the grammar registers with it (may be null).
    explicit MappingFixture(GrammarMgr *registry = nullptr);
    ~MappingFixture();
    MappingFixture(const MappingFixture &) = delete;
    MappingFixture &operator=(const MappingFixture &) = delete;

    // Replaces the data; the mapper is made again over it.
    void setData(const std::vector<uint8_t> &bytes);
    // Data from a file, read through a file storage.
    void setFile(const std::string &path);
    // A new element in the structure (with defaults); the fixture owns it.
    StructureElement *add(STRUCTURE_ELEMENT_TYPE kind, const char *name);
    // Reads one element at a bit position with the given bits available
    // (negative: all bits from the position to the end).
    RC read(StructureElement *element, int64_t position, int64_t available = -1);

    HGRAMMAR grammar = nullptr;
    HSTRUCTURE structure = nullptr;
    ByteArray *array = nullptr;
    StructureMapper *mapper = nullptr;
    Results *results = nullptr;
    // every severity passes; the mapper writes through its source
    testsupport::CapturedLog log;
    std::vector<Message> &messages = log.messages;

    // Outputs of the last read.
    Value *value = nullptr;
    int64_t length = 0;
    bool outOfData = false;
    bool enabled = false;

    uint64_t unsignedValue() const;
    int64_t signedValue() const;
    double floatValue() const;
    std::string stringValue() const;
    bool hasMessage(const std::string &fragment) const;

private:
    void makeMapper();
    void dropValue();
    std::vector<StructureElement *> elements_;
};

} // namespace kindtest

#endif
