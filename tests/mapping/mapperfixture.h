// Grammars built through the model's API (or read from grammar-file text),
// mapped onto bytes made in the test, with the messages of the run captured.
// Every element is the real kind except script elements (no script engine
// runs yet): for those a stand-in does what their script would do.
#ifndef TRELLAN_TEST_MAPPERFIXTURE_H
#define TRELLAN_TEST_MAPPERFIXTURE_H

#include "bytearray.h"
#include "coreobjects.h"
#include "element.h"
#include "elementstructure.h"
#include "gio.h"
#include "logcapture.h"
#include "mapperinternal.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "results.h"
#include "structure.h"
#include "structuremapper.h"
#include "tracecapture.h"
#include "value.h"

#include <map>
#include <string>
#include <vector>

namespace mappertest {

using Message = testsupport::LoggedMessage;

// Where an offset element points and how.
struct OffsetTarget {
    HSTRUCTURE structure = nullptr;
    StructureElement *relativeTo = nullptr;
    bool relativeToSelf = false;
    StructureElement *sizeElement = nullptr;
    bool followNull = false;
    int64_t additional = 0;
};

class MapperFixture {
public:
    MapperFixture();
    ~MapperFixture();

    HSTRING Text(const std::string &text);
    HSTRUCTURE NewStructure(const std::string &name, bool start = false);
    StructureElement *Binary(HSTRUCTURE s, const std::string &name, int64_t bytes);
    // An unsigned number of width bytes, big-endian unless little is set.
    StructureElement *Number(HSTRUCTURE s, const std::string &name, int width, bool little = false);
    StructureElement *Offset(HSTRUCTURE s, const std::string &name, int width, const OffsetTarget &target,
                             bool little = false);
    StructureElement *Embed(HSTRUCTURE s, HSTRUCTURE inner);
    StructureElement *Reference(HSTRUCTURE s, HSTRUCTURE target, const std::string &name);
    // The start structure "file" embedding "rec", which holds one number "v"
    // of width bytes; gives rec and, when asked, v and the embedding element.
    HSTRUCTURE Records(int width, uint64_t repeatMax, StructureElement **v = nullptr,
                       StructureElement **embed = nullptr);
    StructureElement *Script(HSTRUCTURE s, HSTRUCTURE mapped, const std::string &name);
    // A mask of a number element; the value names are given as (value, name).
    Mask *AddMask(StructureElement *number, const std::string &name, uint64_t bits,
                  const std::vector<std::pair<uint64_t, std::string>> &named = {});

    // Replaces the grammar with one read from grammar-file text by the
    // product's reader; returns the reader's RC.
    RC ReadGrammar(const std::string &xml);
    // Replaces the grammar with one the registry reads from a file (grammar
    // references find their grammars through it).
    RC ReadGrammarFile(GrammarMgr *registry, const std::string &path);
    // Maps the grammar onto the bytes; returns the RC and sets failed.
    RC Map(const std::vector<uint8_t> &bytes, bool *failed = nullptr, bool keepResults = true);
    // Maps a file through a file storage (it is not read whole).
    RC MapFile(const std::string &path, bool *failed = nullptr);
    // One line per result in the order of addition: level, type, name, start and
    // length in bits ("1 S rec 0+16").
    std::vector<std::string> Lines() const;
    bool HasMessage(const std::string &text) const;
    int CountMessages(const std::string &prefix) const;

    HGRAMMAR grammar = nullptr;
    // no severity passes until a run sets the mask
    testsupport::CapturedLog captured{0};
    Log *log = captured.log();
    LogSrc *logSrc = captured.source();
    HPARSINGRESULTS results = nullptr;
    StructureMapper *mapper = nullptr;
    std::vector<Message> &messages = captured.messages;
    std::vector<double> progress;
    // cancel when the progress report with this index (0 = the first) arrives
    int cancelAt = -1;
    // cancel at the first progress report after this many structure mappings
    // (0: never), a watchdog for runs that could take long
    uint64_t cancelAfterMappings = 0;
    bool debugLog = false; // let debug messages through the log's mask
    // the mapper recalls the outcomes of mappings asked for again
    bool remember = true;
    // it finds the outcomes of structures that hold themselves ahead of their results
    bool probe = true;
    // the nesting level the start structure is mapped at, as a nested
    // grammar's is: the nesting limit is that much nearer
    int32_t baseLevel = 0;
    // the structure mappings the last run took (recalled ones among them)
    uint64_t Mappings() const;
    MAPPER_KIND_ACCESS kinds;

    // script elements whose script maps a structure through the mapper's entry point
    static std::map<StructureElement *, HSTRUCTURE> scripts;

private:
    void Reset();
    RC Run(bool *failed, bool keepResults);
    std::vector<HSTRING> strings_;
    std::vector<Mask *> masks_;
    Gio *stream_ = nullptr;
    ByteStorage *storage_ = nullptr;
    ByteArray *array_ = nullptr;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values);

using testsupport::DestroyRegistry;

} // namespace mappertest

#endif
