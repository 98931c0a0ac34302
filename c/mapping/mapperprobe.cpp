// Outcomes found ahead of results.  A structure that holds itself is tried
// at every place and level its repetitions reach, and most of those tries
// fail; the ones that hold are cut again by a failing level above.  Mapping
// each try for its results costs the results of every try: a structure
// repeated without limit inside itself makes results over every later place
// at every third level, the square of the bytes times the levels.
//
// So a structure whose outcome follows from its request and the bytes alone
// (no length, count, value or target it reads from results, no script, no
// grammar reference) and that holds itself is probed first: mapped for its
// outcome alone, with the outcome of each request and of each rest of an
// element's repetitions from a place kept, and its results taken back.  A
// request the probe found failing is not mapped; one that holds is mapped
// for its results, its nested requests answered the same way.  The probe
// touches each place at each level once, and the results are made only for
// what holds.
#include "element.h"
#include "elementnumber.h"
#include "elementscript.h"
#include "elementstructure.h"
#include "expression.h"
#include "mapperloopparts.h"
#include "results.h"
#include "structure.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace mapperloop {

namespace {

// Each table holds this many entries at most (the four some 100 MB); when the
// newer is full it becomes the older, and the older goes.  An outcome
// forgotten is probed again when asked for.
const size_t kMostProbed = size_t(1) << 18;
// The outcomes kept for one key at most, each found by other reads; a key
// that holds more begins again.
const size_t kMostProbedPerKey = 1024;
// The reads a rest of repetitions keeps at most; one that made more is not kept.
const size_t kMostReadsOfARest = 32;

// Whether a script reads and changes nothing beyond itself at any run: it
// runs again, the same, when a mapping found first for its outcome is mapped
// for its results.  (A run that reaches out all the same, or fails, is told
// by the engine: nothing is remembered across it.)
bool StaysAlone(Script *script)
{
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    bool alone = false;
    return scripting->queryStaysAlone && scripting->queryStaysAlone(script, &alone) == RC_SUCCESS && alone;
}

// Whether a structure's own settings and elements read what a probe can
// tell again: its request, its bytes and what its mapping notes as read
// (results by name or element, where the mapping began, offset targets).
// Its scripts read nothing beyond themselves, it maps no other grammar,
// meets no floating structure and says nothing more when debugged.  The
// structures it maps one level deeper go to next.
bool ProbeCanTell(MapperState *mapper, HSTRUCTURE structure, std::vector<HSTRUCTURE> *next)
{
    bool debug = false, placeholder = false;
    if (StructureQueryDebug(structure, &debug) != RC_SUCCESS || debug ||
        StructureQueryIsPlaceholder(structure, &placeholder) != RC_SUCCESS || placeholder)
        return false;
    int32_t elements = 0;
    if (StructureQueryElementCount(structure, &elements) != RC_SUCCESS)
        return false;
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    for (int32_t i = 0; i < elements; i++) {
        StructureElement *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        bool disabled = false;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || !element ||
            StructureElementQueryType(element, &kind) != RC_SUCCESS)
            return false;
        StructureElementQueryDisabled(element, &disabled);
        if (disabled)
            continue;
        HSCRIPT script = nullptr;
        if (StructureElementQueryScript(element, &script) != RC_SUCCESS || (script && !StaysAlone(script)))
            return false;
        HSTRUCTURE nested = nullptr;
        switch (kind) {
        case ELEMENT_SCRIPT:
            if (StructureElementScriptQueryScript(element, &script) != RC_SUCCESS || !script || !StaysAlone(script))
                return false;
            continue;
        case ELEMENT_NUMBER: {
            // a byte order a script sets is the mapper's own state
            NUMBER_READ_PLAN plan = {};
            if (StructureElementNumberQueryReadPlan(element, &plan) != RC_SUCCESS || plan.endianness == ENDIAN_DYNAMIC)
                return false;
            continue;
        }
        case ELEMENT_BINARY:
        case ELEMENT_STRING:
            continue;
        case ELEMENT_OFFSET:
            if (!k->offsetReferencedStructure || k->offsetReferencedStructure(element, &nested) != RC_SUCCESS)
                return false;
            if (!nested)
                continue;
            break;
        case ELEMENT_STRUCTURE:
            if (StructureElementStructureQueryStructure(element, &nested) != RC_SUCCESS || !nested)
                return false;
            break;
        case ELEMENT_STRUCTURE_REF: {
            // floating structures are searched for before a reference
            bool floating = false;
            if (FloatingStructuresBefore(structure, &floating) != RC_SUCCESS || floating)
                return false;
            if (!k->structureRefStructure || k->structureRefStructure(element, &nested) != RC_SUCCESS || !nested)
                return false;
            break;
        }
        default:
            return false;
        }
        next->push_back(nested);
    }
    return true;
}

// Whether the structure and every structure it reaches are ones a probe
// can tell, and whether it reaches itself.
bool HoldsItselfAsAProbeCanTell(MapperState *mapper, HSTRUCTURE structure)
{
    std::unordered_set<HSTRUCTURE> seen;
    std::vector<HSTRUCTURE> open;
    if (!ProbeCanTell(mapper, structure, &open))
        return false;
    bool holdsItself = false;
    while (!open.empty()) {
        HSTRUCTURE s = open.back();
        open.pop_back();
        if (s == structure)
            holdsItself = true;
        if (!seen.insert(s).second)
            continue;
        if (s != structure && !ProbeCanTell(mapper, s, &open))
            return false;
    }
    return holdsItself;
}

const std::vector<MappingRead> &ReadsOf(const std::unique_ptr<ProbedBeyond> &beyond)
{
    static const std::vector<MappingRead> none;
    return beyond ? beyond->reads : none;
}

const std::vector<OffsetLeft> &OffsetsOf(const std::unique_ptr<ProbedBeyond> &beyond)
{
    static const std::vector<OffsetLeft> none;
    return beyond ? beyond->offsets : none;
}

// None when both are empty.
std::unique_ptr<ProbedBeyond> Beyond(std::vector<MappingRead> reads, std::vector<OffsetLeft> offsets)
{
    if (reads.empty() && offsets.empty())
        return nullptr;
    return std::unique_ptr<ProbedBeyond>(new ProbedBeyond{std::move(reads), std::move(offsets)});
}

// The read a branch stands for: one of the reads of the outcome that made it.
template <typename Kept>
const MappingRead &ReadOf(const ProbedChoices<Kept> &choices, const typename ProbedChoices<Kept>::Branch &branch)
{
    return ReadsOf(choices.At(branch.kept).beyond)[branch.read];
}

// An outcome of the node or below whose reads find now what they found,
// each read made once for the branches that share it; null when none.
template <typename Kept>
const Kept *ChooseFrom(MapperState *mapper, const ProbedChoices<Kept> &choices, uint32_t node)
{
    const typename ProbedChoices<Kept>::Node &at = choices.tree->nodes[node];
    if (at.kept >= 0)
        return &choices.At(static_cast<uint32_t>(at.kept));
    const MappingRead *made = nullptr;
    MappingRead now;
    bool madeAgain = false;
    for (const auto &branch : at.branches) {
        const MappingRead &read = ReadOf(choices, branch);
        if (!made || !made->SameRead(read)) {
            made = &read;
            madeAgain = ReadAgain(mapper, read, &now);
        }
        if (madeAgain && FoundNowAsThen(now, read))
            if (const Kept *found = ChooseFrom(mapper, choices, branch.child))
                return found;
    }
    return nullptr;
}

template <typename Kept> const Kept *Choose(MapperState *mapper, const ProbedChoices<Kept> &choices)
{
    if (choices.tree)
        return ChooseFrom(mapper, choices, 0);
    return choices.count == 1 && ReadsFindTheSame(mapper, ReadsOf(choices.first.beyond)) ? &choices.first : nullptr;
}

// The outcome kept for the key whose reads find what they found.
template <typename Table, typename Key>
const typename Table::Outcome *FindIn(MapperState *mapper, Table (&tables)[2], const Key &key)
{
    for (Table &table : tables) {
        auto at = table.outcomes.find(key);
        if (at != table.outcomes.end())
            if (const typename Table::Outcome *found = Choose(mapper, at->second))
                return found;
    }
    return nullptr;
}

// How far down the tree the reads were found alike: the node, and how many
// reads led there.
template <typename Kept>
std::pair<uint32_t, size_t> AlikeAlong(const ProbedChoices<Kept> &choices, const std::vector<MappingRead> &reads)
{
    uint32_t node = 0;
    size_t i = 0;
    for (; i < reads.size(); i++) {
        uint32_t next = UINT32_MAX;
        for (const auto &branch : choices.tree->nodes[node].branches) {
            const MappingRead &read = ReadOf(choices, branch);
            if (read.SameRead(reads[i]) && read.SameFinding(reads[i])) {
                next = branch.child;
                break;
            }
        }
        if (next == UINT32_MAX)
            break;
        node = next;
    }
    return {node, i};
}

// The rest of the reads from there on a path of their own, to the outcome
// kept at index (already there); a path cut short by a failed allocation
// leads nowhere.
template <typename Kept>
void AddPath(ProbedChoices<Kept> &choices, const std::vector<MappingRead> &reads, uint32_t index,
             std::pair<uint32_t, size_t> from)
{
    auto &nodes = choices.tree->nodes;
    auto [node, i] = from;
    for (; i < reads.size(); i++) {
        const uint32_t child = static_cast<uint32_t>(nodes.size());
        nodes.emplace_back();
        nodes[node].branches.push_back({index, static_cast<uint32_t>(i), child});
        node = child;
    }
    nodes[node].kept = static_cast<int32_t>(index);
}

// How many outcomes the key holds with it (0: none could be kept).
template <typename Table, typename Key, typename Outcome>
size_t KeepIn(Table (&tables)[2], const Key &key, Outcome entry)
{
    try {
        if (tables[0].kept >= kMostProbed) {
            std::swap(tables[1], tables[0]);
            tables[0] = Table();
        }
        ProbedChoices<Outcome> &choices = tables[0].outcomes[key];
        if (choices.count >= kMostProbedPerKey) {
            tables[0].kept -= choices.count;
            choices = ProbedChoices<Outcome>();
        }
        const std::vector<MappingRead> &reads = ReadsOf(entry.beyond);
        if (choices.count == 0 || (!choices.tree && FoundAlike(ReadsOf(choices.first.beyond), reads))) {
            if (choices.count == 0)
                tables[0].kept++;
            choices.count = 1;
            choices.first = std::move(entry);
            return 1;
        }
        // the first goes in the tree as the second comes
        if (!choices.tree) {
            // with its root before a look-up can see it
            std::unique_ptr<typename ProbedChoices<Outcome>::Tree> tree(new typename ProbedChoices<Outcome>::Tree);
            tree->nodes.emplace_back();
            choices.tree = std::move(tree);
            AddPath(choices, ReadsOf(choices.first.beyond), 0, {0, 0});
        }
        const auto alike = AlikeAlong(choices, reads);
        const int32_t there = choices.tree->nodes[alike.first].kept;
        if (alike.second == reads.size() && there >= 0) {
            choices.At(static_cast<uint32_t>(there)) = std::move(entry);
            return choices.count;
        }
        // kept before its path leads to it; its reads stay where they are as it moves
        choices.tree->more.push_back(std::move(entry));
        const uint32_t index = choices.count++;
        tables[0].kept++;
        AddPath(choices, reads, index, alike);
        return choices.count;
    } catch (const std::bad_alloc &) {
        // probed again when asked for
        return 0;
    }
}

// The first of each read passed on since `from` beyond what the rest added
// itself (its own results, from the order ownFrom on); false when that is
// too much to keep.
bool ReadsOfARest(const PassedReads &passed, size_t from, uint64_t ownFrom, std::vector<MappingRead> *reads)
{
    for (size_t i = from; i < passed.reads.size(); i++) {
        const MappingRead &read = passed.reads[i];
        if (read.OfResult() && read.found && read.order >= ownFrom)
            continue;
        bool known = false;
        for (const MappingRead &kept : *reads)
            known = known || kept.SameRead(read);
        if (known)
            continue;
        if (reads->size() == kMostReadsOfARest)
            return false;
        try {
            reads->push_back(read);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    return true;
}

RememberedRequest ExactKeyOf(const StructureRequest &request)
{
    return RememberedRequest{request.structure, request.startBits, request.availableBits, request.level, request.fill};
}

// The memory is the mapper's that began the run, and holds for the grammar
// as it is: a script that changes it, or may change what a mapping reads,
// empties it.
bool Probing(MapperState *mapper, MapperState *memory)
{
    return memory->remember && memory->probe && memory->scriptsRunning == 0 && !mapper->debugMessages;
}

} // namespace

bool ProbeFirst(MapperState *mapper, HSTRUCTURE structure)
{
    if (!Probing(mapper, FirstMapperOf(mapper)))
        return false;
    StructurePlan *plan = nullptr;
    try {
        plan = &mapper->structurePlans[structure];
    } catch (const std::bad_alloc &) {
        return false;
    }
    uint64_t generation = GrammarModelGeneration();
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    uint64_t verdicts = scripting->verdictsLearnt ? scripting->verdictsLearnt() : 0;
    if (!plan->probeKnown || plan->probeGeneration != generation || plan->probeVerdicts != verdicts) {
        plan->probeFirst = HoldsItselfAsAProbeCanTell(mapper, structure);
        plan->probeKnown = true;
        plan->probeGeneration = generation;
        plan->probeVerdicts = verdicts;
    }
    return plan->probeFirst;
}

namespace {

bool NameOf(HSTRING text, std::string *name)
{
    const char *utf8 = nullptr;
    if (!text || StringQueryUTF8String(text, &utf8) != RC_SUCCESS || !utf8)
        return false;
    name->assign(utf8);
    return true;
}

// The objects a structure's results and those nested in them can be made
// by: its elements and the masks of its numbers, and those of every
// structure it reaches, as a probe walks them.
ResultsMade MadeBy(MapperState *mapper, HSTRUCTURE structure)
{
    ResultsMade made;
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    std::unordered_set<HSTRUCTURE> seen;
    std::vector<HSTRUCTURE> open{structure};
    while (!open.empty() && !made.any) {
        HSTRUCTURE s = open.back();
        open.pop_back();
        if (!seen.insert(s).second)
            continue;
        int32_t elements = 0;
        if (!ProbeCanTell(mapper, s, &open) || StructureQueryElementCount(s, &elements) != RC_SUCCESS) {
            made.any = true;
            break;
        }
        for (int32_t i = 0; i < elements && !made.any; i++) {
            StructureElement *element = nullptr;
            HSTRING text = nullptr;
            std::string name;
            STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
            if (StructureQueryElementByIndex(s, i, &element) != RC_SUCCESS || !element ||
                StructureElementQueryType(element, &kind) != RC_SUCCESS ||
                StructureElementQueryName(element, &text) != RC_SUCCESS || !NameOf(text, &name)) {
                made.any = true;
                break;
            }
            made.elements.insert(element);
            made.names.insert(name);
            int32_t masks = 0;
            if (kind != ELEMENT_NUMBER || !k->numberMaskCount || k->numberMaskCount(element, &masks) != RC_SUCCESS)
                continue;
            for (int32_t m = 0; m < masks; m++) {
                Mask *mask = nullptr;
                if (!k->numberMaskByIndex || k->numberMaskByIndex(element, m, &mask) != RC_SUCCESS || !mask ||
                    MaskQueryName(mask, &text) != RC_SUCCESS || !NameOf(text, &name)) {
                    made.any = true;
                    break;
                }
                made.names.insert(name);
            }
        }
    }
    return made;
}

// Whether a result the structure's mappings make can be what the read finds.
bool MayMake(MapperState *mapper, HSTRUCTURE structure, const MappingRead &read)
{
    auto plan = mapper->structurePlans.find(structure);
    if (plan == mapper->structurePlans.end())
        return true;
    if (!plan->second.made)
        plan->second.made = std::make_shared<const ResultsMade>(MadeBy(mapper, structure));
    const ResultsMade &made = *plan->second.made;
    switch (read.kind) {
    case MappingRead::ByName:
    case MappingRead::ByNameOrMask:
        return made.any || made.names.count(read.name) > 0;
    case MappingRead::OfElement:
        return made.any || made.elements.count(read.object) > 0;
    default:
        return false;
    }
}

} // namespace

uint64_t NextAdditionOrder(MapperState *mapper)
{
    Result *last = nullptr;
    uint64_t lastOrder = 0;
    return ResultsQueryLastResult(mapper->results, &last) == RC_SUCCESS && last &&
                   ResultQueryAdditionOrder(last, &lastOrder) == RC_SUCCESS
               ? lastOrder + 1
               : 0;
}

namespace {

// Puts the newest results a recalled success made in place, each where it
// was, in the open structure; false when one cannot be (it would not begin
// where it began).
bool PutNewestInPlace(MapperState *mapper, const NewestMade &newest)
{
    for (const NewestMade::Made &made : newest.made) {
        Result *open = nullptr;
        uint64_t start = 0;
        int64_t length = 0;
        if (ResultsQueryOpenStructure(mapper->results, &open) != RC_SUCCESS || !open ||
            ResultQueryStartBits(open, &start) != RC_SUCCESS || ResultQueryLengthBits(open, &length) != RC_SUCCESS ||
            length < 0 || made.startBits < start + static_cast<uint64_t>(length))
            return false;
        if (ResultsAddStructureElementAt(mapper->results, mapper->view, made.element, made.startBits, made.lengthBits,
                                         made.iteration, made.value, nullptr) != RC_SUCCESS)
            return false;
        FirstMapperOf(mapper)->newestPutInPlace++;
    }
    return true;
}

// The newest results of the name among those added from the order on,
// without masks and with them; false when they cannot be told (a mask
// stands with its number: it is not put in place alone).
bool NewestOfName(MapperState *mapper, const std::string &name, uint64_t ownFrom,
                  std::vector<std::pair<uint64_t, Result *>> *found)
{
    for (bool masks : {false, true}) {
        Result *result = nullptr;
        uint64_t order = 0;
        RESULT_TYPE type = RESULT_STRUCTURE_START_TYPE;
        if (ResultsQueryNewestResultByName(mapper->results, name.c_str(), masks, &result) != RC_SUCCESS ||
            (result && ResultQueryAdditionOrder(result, &order) != RC_SUCCESS))
            return false;
        if (!result || order < ownFrom)
            continue;
        if (ResultQueryType(result, &type) != RC_SUCCESS || type != RESULT_STRUCTURE_ELEMENT_TYPE)
            return false;
        found->emplace_back(order, result);
    }
    return true;
}

} // namespace

void NoteNameLookedUp(MapperState *mapper, const std::string &name)
{
    MapperState *memory = FirstMapperOf(mapper);
    if (memory->nameLookedUpAt.count(name))
        return;
    try {
        memory->namesLookedUp.push_back(name);
        try {
            memory->nameLookedUpAt.emplace(name, static_cast<uint32_t>(memory->namesLookedUp.size() - 1));
        } catch (const std::bad_alloc &) {
            memory->namesLookedUp.pop_back();
            return;
        }
        // what probes found so far tells nothing of the name: a success of
        // theirs recalled would end the probe at the first look-up past it
        ForgetProbed(memory);
    } catch (const std::bad_alloc &) {
        // a success kept from now on tells of none of the names after it
    }
}

std::shared_ptr<const NewestMade> NewestSince(MapperState *mapper, uint64_t ownFrom)
{
    const std::vector<std::string> &names = FirstMapperOf(mapper)->namesLookedUp;
    if (names.empty())
        return nullptr;
    // a name is told of where every success recalled since told of it
    uint32_t told = static_cast<uint32_t>(names.size());
    const ResultsLeftOut &out = mapper->resultsLeftOut;
    for (size_t i = out.places.size(); i-- > 0 && out.places[i].first >= ownFrom;)
        told = std::min(told, out.namesPut[i]);
    try {
        std::vector<std::pair<uint64_t, Result *>> found;
        uint32_t n = 0;
        for (; n < told; n++) {
            // a name not told of puts none of its results in place: a read
            // with masks would find one of them in place of a newer mask
            size_t before = found.size();
            if (!NewestOfName(mapper, names[n], ownFrom, &found)) {
                found.resize(before);
                break;
            }
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        auto newest = std::make_shared<NewestMade>();
        newest->names = n;
        uint64_t end = 0;
        for (const auto &[order, result] : found) {
            NewestMade::Made made{nullptr, 0, 0, 0, nullptr};
            Value *value = nullptr, *ignored = nullptr;
            if (ResultQueryStructureElement(result, &made.element, &ignored, &made.iteration) != RC_SUCCESS ||
                ResultQueryStartBits(result, &made.startBits) != RC_SUCCESS ||
                ResultQueryLengthBits(result, &made.lengthBits) != RC_SUCCESS || made.lengthBits < 0 ||
                made.startBits < end || ResultQueryValue(result, &value) != RC_SUCCESS)
                return nullptr;
            // kept before its value is made, so that the record frees it
            newest->made.push_back(made);
            if (value && ValueCreateCopy(&newest->made.back().value, value) != RC_SUCCESS)
                return nullptr;
            end = made.startBits + static_cast<uint64_t>(made.lengthBits);
        }
        return newest;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void LeaveResultsOut(MapperState *mapper, HSTRUCTURE structure, const NewestMade *newest)
{
    mapper->probeShortcuts++;
    ResultsLeftOut &out = mapper->resultsLeftOut;
    uint64_t order = NextAdditionOrder(mapper);
    uint32_t told = newest ? newest->names : 0;
    if (out.places.empty() || out.places.back() != std::make_pair(order, structure)) {
        try {
            std::vector<uint64_t> &orders = out.ofStructure[structure];
            orders.push_back(order);
            try {
                out.places.emplace_back(order, structure);
                out.namesPut.push_back(told);
            } catch (const std::bad_alloc &) {
                if (out.places.size() > out.namesPut.size())
                    out.places.pop_back();
                orders.pop_back();
                throw;
            }
        } catch (const std::bad_alloc &) {
            // what the mapping reads from here on is not kept
            MapperNoteOutsideRead(mapper);
            return;
        }
    }
    out.namesPut.back() = std::min(out.namesPut.back(), told);
    if (newest && !PutNewestInPlace(mapper, *newest))
        out.namesPut.back() = 0;
}

void ResultsLeftOutGoBack(MapperState *mapper, size_t mark)
{
    ResultsLeftOut &out = mapper->resultsLeftOut;
    while (out.places.size() > mark) {
        out.ofStructure[out.places.back().second].pop_back();
        out.places.pop_back();
        out.namesPut.pop_back();
    }
}

bool MayHaveMissed(MapperState *mapper, const MappingRead &read, Result *result)
{
    const ResultsLeftOut &out = mapper->resultsLeftOut;
    if (out.Empty())
        return false;
    uint64_t order = 0;
    bool older = !result || ResultQueryAdditionOrder(result, &order) != RC_SUCCESS;
    bool may = false;
    for (const auto &[structure, orders] : out.ofStructure)
        if (!orders.empty() && (older || orders.back() > order) && MayMake(mapper, structure, read)) {
            may = true;
            break;
        }
    if (!may)
        return false;
    FirstMapperOf(mapper)->readsPastLeftOut++;
    if (read.kind != MappingRead::ByName && read.kind != MappingRead::ByNameOrMask)
        return true;
    // places that put the newest result of the name in place: one found
    // older than them is the newest there is
    const MapperState *memory = FirstMapperOf(mapper);
    auto at = memory->nameLookedUpAt.find(read.name);
    uint32_t index = at == memory->nameLookedUpAt.end() ? UINT32_MAX : at->second;
    for (size_t i = out.places.size(); i-- > 0 && (older || out.places[i].first > order);)
        if (index >= out.namesPut[i] && MayMake(mapper, out.places[i].second, read))
            return true;
    return false;
}

RC ProbeStart::Mark(MapperState *mapper)
{
    MarkMessages(mapper, &messages_);
    try {
        offsetRepeatsTold_ = mapper->offsetRepeatsTold;
        uncomputableTold_ = mapper->uncomputableTold;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

bool ProbeStart::Spoiled(MapperState *mapper, HSTRUCTURE structure)
{
    bool spoiled = mapper->probeSpoiled && !mapper->progressCanceled;
    mapper->probeSpoiled = false;
    if (!spoiled)
        return false;
    FirstMapperOf(mapper)->probesSpoiled++;
    auto plan = mapper->structurePlans.find(structure);
    if (plan != mapper->structurePlans.end())
        plan->second.probeFirst = false;
    bool undone = false;
    if (mapper->logSrc && messages_.letGo != UINT64_MAX) {
        RC rc = LogSrcTakeBackStored(mapper->logSrc, &messages_, &undone);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    // Outcomes kept while it probed left out what it had told once (or told
    // it in the probe's order): recalled now, the log would be told twice,
    // or not at all.
    bool toldOnce = mapper->offsetRepeatsTold.size() != offsetRepeatsTold_.size() ||
                    mapper->uncomputableTold.size() != uncomputableTold_.size();
    mapper->offsetRepeatsTold.swap(offsetRepeatsTold_);
    mapper->uncomputableTold.swap(uncomputableTold_);
    if (toldOnce)
        ForgetRemembered(FirstMapperOf(mapper));
    return true;
}

void ForgetProbed(MapperState *mapper)
{
    for (ProbedOutcomes &table : mapper->probed)
        if (!table.Empty())
            table = ProbedOutcomes();
    for (ProbedTails &table : mapper->tails)
        if (!table.Empty())
            table = ProbedTails();
    for (ProbedRests &table : mapper->rests)
        if (!table.Empty())
            table = ProbedRests();
    for (MappingMessages &recent : mapper->recentMessages)
        recent.stored.reset();
}

bool RecallProbed(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome, bool *probed)
{
    MapperState *memory = FirstMapperOf(mapper);
    *probed = false;
    if (memory->probed[0].Empty() && memory->probed[1].Empty())
        return false;
    const ProbedOutcome *known = FindIn(mapper, memory->probed, ExactKeyOf(request));
    *probed = known != nullptr;
    if (!known || (known->success && !mapper->probing) || !LeaveOffsetTargets(mapper, OffsetsOf(known->beyond)))
        return false;
    // its reads before what it puts in place: found after, a read by name
    // would find the success's own result in place of the one it read
    PassOnRecalled(mapper, ReadsOf(known->beyond), request.level + known->depth);
    if (known->success)
        LeaveResultsOut(mapper, request.structure, known->newest.get());
    // what the mapping did to the messages (a success's results are taken
    // back when the probe ends)
    MessagesAgain(mapper, known->messages);
    outcome->bitsConsumed = known->bitsConsumed;
    outcome->success = known->success;
    outcome->canceled = false;
    return true;
}

void RememberProbed(MapperState *mapper, const StructureRequest &request, const StructureOutcome &outcome,
                    int32_t deepestLevel, const MappingMessages &messages, const std::vector<MappingRead> &reads,
                    size_t offsetsFrom, uint64_t ownFrom)
{
    std::vector<OffsetLeft> offsets;
    if (outcome.canceled || !OffsetTargetsSince(mapper, offsetsFrom, &offsets))
        return;
    MapperState *memory = FirstMapperOf(mapper);
    try {
        size_t held = KeepIn(memory->probed, ExactKeyOf(request),
                             ProbedOutcome{outcome.bitsConsumed, outcome.success, deepestLevel - request.level,
                                           messages, Beyond(reads, std::move(offsets)),
                                           outcome.success ? NewestSince(mapper, ownFrom) : nullptr});
        memory->mostProbedOfARequest = std::max(memory->mostProbedOfARequest, held);
    } catch (const std::bad_alloc &) {
        // probed again when asked for
    }
}

RC TakeBackProbe(MapperState *mapper, Result *lastKept)
{
    // places are noted while probing alone: all are the probe's
    mapper->resultsLeftOut.Clear();
    if (lastKept)
        return ResultsCutAfter(mapper->results, lastKept);
    // from the first result on: walked back from the last
    Result *first = nullptr;
    RC rc = ResultsQueryLastResult(mapper->results, &first);
    for (Result *at = first; rc == RC_SUCCESS && at;) {
        Result *prev = nullptr;
        bool found = false;
        rc = ResultsQueryPrev(mapper->results, at, &prev, &found);
        if (rc != RC_SUCCESS || !found || !prev)
            break;
        first = at = prev;
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return first ? ResultsCut(mapper->results, first) : RC_SUCCESS;
}

void FollowedPlaces::Collect()
{
    savedPassed_ = c_.passed;
    c_.passed = &passed_;
    collecting_ = true;
}

void FollowedPlaces::StopCollecting()
{
    if (!collecting_)
        return;
    collecting_ = false;
    c_.passed = savedPassed_;
    // a collection around this one sees them too
    if (!savedPassed_)
        return;
    try {
        savedPassed_->reads.insert(savedPassed_->reads.end(), passed_.reads.begin(), passed_.reads.end());
    } catch (const std::bad_alloc &) {
        savedPassed_->outside = true;
    }
    if (passed_.outside)
        savedPassed_->outside = true;
    if (savedPassed_->outside)
        savedPassed_->outsideAt = savedPassed_->reads.size();
}

FollowedPlaces::Place FollowedPlaces::Here() const
{
    Place place{{}, passed_.reads.size(), NextAdditionOrder(mapper_), mapper_->offsetsMappedOrder.size()};
    MarkMessages(mapper_, &place.messages);
    return place;
}

bool FollowedPlaces::Keepable() const
{
    return !c_.canceled && !c_.abort && GrammarModelGeneration() == generation_;
}

bool FollowedPlaces::WhatFollowed(const Place &place, std::vector<MappingRead> *reads, std::vector<OffsetLeft> *offsets,
                                  MappingMessages *messages) const
{
    if (passed_.outside && passed_.outsideAt >= place.passedFrom)
        return false;
    if (!ReadsOfARest(passed_, place.passedFrom, place.ownFrom, reads) ||
        !OffsetTargetsSince(mapper_, place.offsetsFrom, offsets))
        return false;
    bool kept = false;
    *messages = MessagesSince(mapper_, place.messages, &kept);
    return kept;
}

void ProbedRepetitions::Begin(const ElementPlan &plan, int64_t budget)
{
    const StructureRun &c = c_;
    // Unlimited repetitions of a structure in fixed order: each repetition
    // starts where the last ended, within the same ends, whatever its count.
    applies_ = (plan.kind == ELEMENT_STRUCTURE || plan.kind == ELEMENT_STRUCTURE_REF) && c.elementRepeatMax == -1 &&
               c.order != ORDER_VARIABLE && !c.verbose && !c.failed && !plan.script && plan.scriptRc == RC_SUCCESS;
    uint64_t p = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
    budgetEnd_ = ClampToU64(static_cast<Wide>(p) + std::max<int64_t>(budget, 0));
    generation_ = GrammarModelGeneration();
    if (applies_)
        Collect();
}

TailKey ProbedRepetitions::KeyAt(uint64_t p) const
{
    return TailKey{c_.structure,
                   element_,
                   c_.level,
                   p,
                   ClampToU64(static_cast<Wide>(c_.start) + c_.available),
                   ClampToU64(static_cast<Wide>(c_.start) + c_.consumed + c_.iterationLength),
                   budgetEnd_};
}

bool ProbedRepetitions::RecallAt(uint64_t p)
{
    MapperState *memory = FirstMapperOf(mapper_);
    TailKey key = KeyAt(p);
    const ProbedRest *rest = FindIn(mapper_, memory->tails, key);
    if (rest && LeaveOffsetTargets(mapper_, OffsetsOf(rest->beyond))) {
        MessagesAgain(mapper_, rest->messages);
        // as the repetitions' mappings would pass them on to this one
        PassOnRecalled(mapper_, ReadsOf(rest->beyond), rest->deepestLevel);
        c_.iterationConsumed += rest->bits;
        c_.elementBits += static_cast<int64_t>(rest->bits);
        c_.elementRepetitions += rest->count;
        c_.elementsMapped += static_cast<int32_t>(rest->count);
        c_.failed = rest->failed;
        LeaveResultsOut(mapper_, target_, rest->newest.get());
        // it stands for the mappings it saves
        memory->structureMappings++;
        return true;
    }
    // the places a table holds at most: a repetition over a large file notes
    // its first ones, not one for each of its repetitions
    if (marks_.size() >= kMostProbed)
        return false;
    try {
        marks_.push_back(Mark{key, c_.iterationConsumed, c_.elementRepetitions, Here()});
    } catch (const std::bad_alloc &) {
        applies_ = false;
    }
    return false;
}

void ProbedRepetitions::KeepAll()
{
    if (marks_.empty() || !Keepable())
        return;
    MapperState *memory = FirstMapperOf(mapper_);
    for (const Mark &mark : marks_) {
        std::vector<MappingRead> reads;
        std::vector<OffsetLeft> offsets;
        MappingMessages messages;
        if (!WhatFollowed(mark.place, &reads, &offsets, &messages))
            continue;
        try {
            KeepIn(memory->tails, mark.key,
                   ProbedRest{c_.iterationConsumed - mark.iterationConsumed, c_.elementRepetitions - mark.repetitions,
                              c_.deepestLevel, c_.failed, messages, Beyond(std::move(reads), std::move(offsets)),
                              NewestSince(mapper_, mark.place.ownFrom)});
        } catch (const std::bad_alloc &) {
            // probed again when asked for
        }
    }
}

void ProbedIterations::Begin()
{
    const StructurePlan &plan = *c_.plan;
    MapperState *memory = FirstMapperOf(mapper_);
    // one iteration that must hold is the request itself, which the probe keeps
    if ((c_.repeatMax == 1 && c_.repeatMin >= 1) || c_.order == ORDER_VARIABLE || c_.verbose || c_.failed || c_.abort ||
        c_.alignment != 0 || plan.lengthNumber != 0 || plan.lengthText || plan.lengthExpression || c_.lengthSet ||
        !Probing(mapper_, memory))
        return;
    generation_ = GrammarModelGeneration();
    rangeEnd_ = ClampToU64(static_cast<Wide>(c_.start) + c_.available);
    applies_ = true;
    if (mapper_->probing)
        Collect();
}

bool ProbedIterations::RecallAt()
{
    MapperState *memory = FirstMapperOf(mapper_);
    uint64_t p = ClampToU64(static_cast<Wide>(c_.start) + c_.consumed);
    // the iterations a most or a count still allow
    int64_t left = -1;
    for (int64_t most : {c_.repeatMax, static_cast<int64_t>(c_.repeatCount)})
        if (most != -1 && (left == -1 || most - c_.iteration < left))
            left = most - c_.iteration;
    RestKey key{c_.structure, c_.level, p, rangeEnd_, left, fill_, c_.consumed == 0};
    const ProbedRest *rest = nullptr;
    if (!memory->rests[0].Empty() || !memory->rests[1].Empty())
        rest = FindIn(mapper_, memory->rests, key);
    // mapping for results, the iterations that hold are mapped for them
    if (rest && (mapper_->probing || rest->count == 0)) {
        MessagesAgain(mapper_, rest->messages);
        // as the iterations' mappings would pass on what they read, and their depth
        PassOnRecalled(mapper_, ReadsOf(rest->beyond), rest->deepestLevel);
        c_.consumed += rest->bits;
        c_.iteration += rest->count;
        c_.failed = rest->failed;
        if (rest->count > 0)
            LeaveResultsOut(mapper_, c_.structure, rest->newest.get());
        if (mapper_->probing)
            memory->restsRecalled++;
        else
            memory->failuresNotMapped++;
        // it stands for the mappings it saves
        memory->structureMappings++;
        return true;
    }
    if (!collecting_ || marks_.size() >= kMostProbed)
        return false;
    try {
        marks_.push_back(Mark{key, c_.iteration, c_.consumed, c_.readsNoted, c_.readsPassed, Here()});
    } catch (const std::bad_alloc &) {
        StopCollecting();
    }
    return false;
}

void ProbedIterations::KeepAll()
{
    if (marks_.empty() || !Keepable())
        return;
    MapperState *memory = FirstMapperOf(mapper_);
    for (const Mark &mark : marks_) {
        // What the structure's own elements read (of its earlier iterations,
        // say) is among the reads that followed, unless one could not go
        // there.  Kept with the results it read, not with offset targets or
        // where the mapping began.
        if (c_.readsNoted - mark.readsNoted != c_.readsPassed - mark.readsPassed)
            continue;
        std::vector<MappingRead> reads;
        std::vector<OffsetLeft> offsets;
        MappingMessages messages;
        if (!WhatFollowed(mark.place, &reads, &offsets, &messages) || !offsets.empty() ||
            std::any_of(reads.begin(), reads.end(), [](const MappingRead &read) { return !read.OfResult(); }))
            continue;
        try {
            KeepIn(memory->rests, mark.key,
                   ProbedRest{c_.consumed - mark.consumed, c_.iteration - mark.iteration, c_.deepestLevel, c_.failed,
                              messages, Beyond(std::move(reads), {}),
                              c_.iteration > mark.iteration ? NewestSince(mapper_, mark.place.ownFrom) : nullptr});
        } catch (const std::bad_alloc &) {
            // probed again when asked for
        }
    }
}

} // namespace mapperloop
