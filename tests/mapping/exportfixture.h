// Shared set-up of the export, write-back and dump tests: grammars built
// through the model with the real element kinds, results built directly or by
// mapping bytes, and the text that an export or a dump writes.
#ifndef TRELLAN_TEST_EXPORTFIXTURE_H
#define TRELLAN_TEST_EXPORTFIXTURE_H

#include "bytearray.h"
#include "element.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "structure.h"
#include "value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace exporttest {

// A core string that releases itself.
class Text {
public:
    explicit Text(const std::string &utf8);
    ~Text();
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    operator HSTRING() const { return handle_; }

private:
    HSTRING handle_ = nullptr;
};

// A grammar whose structures and elements the tests add; everything made is
// released with the fixture.
class GrammarFixture {
public:
    GrammarFixture();
    ~GrammarFixture();
    GrammarFixture(const GrammarFixture &) = delete;
    GrammarFixture &operator=(const GrammarFixture &) = delete;

    HSTRUCTURE structure(const std::string &name, bool start = false);
    StructureElement *element(HSTRUCTURE s, STRUCTURE_ELEMENT_TYPE kind, const std::string &name);
    // An integer of `bits` bits in the byte order, unsigned unless signedType says otherwise.
    StructureElement *number(HSTRUCTURE s, const std::string &name, int64_t bits, ENDIAN_TYPE order,
                             SIGNED_TYPE signedType = SIGNED_TYPE_UNSIGNED);
    StructureElement *string(HSTRUCTURE s, const std::string &name, STRING_LENGTH_TYPE type, int64_t bytes,
                             const char *encoding = "UTF-8");
    StructureElement *embed(HSTRUCTURE s, HSTRUCTURE inner);
    // A named fixed value of an element.
    void fixedValue(StructureElement *e, uint64_t number, const std::string &name);
    Mask *mask(StructureElement *e, const std::string &name, uint64_t bits);

    HGRAMMAR grammar = nullptr;

private:
    std::vector<HSTRUCTURE> structures_;
    std::vector<StructureElement *> elements_;
    std::vector<Mask *> masks_;
};

// Values made by the tests; each call gives a new reference the caller owns.
Value *Unsigned(uint64_t number);
Value *Signed(int64_t number);
Value *Float(double number);
Value *String(const std::string &utf8);
Value *Binary(const std::vector<uint8_t> &bytes);

// The bytes of a byte array.
std::vector<uint8_t> Contents(ByteArray *array);
ByteArray *ArrayOf(const std::vector<uint8_t> &bytes);

// Maps the grammar's start structure onto the array into new results (with
// the array set in them); fails the test when the run fails.  dynamic: the
// byte order a script would have set for elements of dynamic order.
HPARSINGRESULTS Map(HGRAMMAR grammar, ByteArray *array, ENDIAN_TYPE dynamic = ENDIAN_UNDEFINED);
// Every element result of the element, in the order of addition.
std::vector<HPARSINGRESULT> ResultsOf(HPARSINGRESULTS results, StructureElement *element);
std::string ValueText(HPARSINGRESULT result, bool quote = false);

// Exports to a file and gives what was written; rc receives the export's code.
// With progress, through the export that tells it.
std::string Export(HPARSINGRESULTS results, RESULTS_EXPORT_FORMAT format, RC *rc = nullptr,
                   const std::string &path = "", FNFINDPROGRESS progress = nullptr, void *progressContext = nullptr);
// Walks the results with the dump callback into a stream and gives the text.
std::string Dump(HPARSINGRESULTS results);
// xmllint's verdict on a document: empty when it is well-formed.
std::string XmlLint(const std::string &document);

} // namespace exporttest

#endif
