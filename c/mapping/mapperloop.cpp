// The mapping steps: a structure over a range of bits with its iterations,
// the elements of one iteration, declared lengths and offset-referenced
// structures.  Sums of positions and lengths that come from the file are
// computed in 128 bits so that no value can wrap.
#include "bytearray.h"
#include "element.h"
#include "elementbinary.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "expression.h"
#include "log.h"
#include "mapperinternal.h"
#include "mask.h"
#include "qorstring.h"
#include "resultsinternal.h"
#include "stringfactory.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

typedef __int128 Wide;

const uint64_t kNoPosition = UINT64_MAX;

uint64_t ClampToU64(Wide v)
{
    if (v < 0)
        return 0;
    if (v > static_cast<Wide>(UINT64_MAX))
        return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

int64_t ClampToI64(Wide v)
{
    if (v < static_cast<Wide>(INT64_MIN))
        return INT64_MIN;
    if (v > static_cast<Wide>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(v);
}

// The declared length with its offset, in bits.
Wide DeclaredBits(const StructureRun &c) { return (static_cast<Wide>(c.lengthOffset) + c.length) * 8; }

std::string Utf8(HSTRING s)
{
    const char *text = nullptr;
    if (s && StringQueryUTF8String(s, &text) == RC_SUCCESS && text)
        return text;
    return std::string();
}

bool StartsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Repeat counts as signed numbers: an expression is evaluated, -1 is unlimited.
RC EvaluateCount(MapperState *mapper, uint64_t number, Expression *expression, int64_t *count)
{
    if (expression)
        return MapperEvaluateSigned(mapper, expression, nullptr, nullptr, count);
    *count = number == UINT64_MAX ? -1 : static_cast<int64_t>(std::min<uint64_t>(number, INT64_MAX));
    return RC_SUCCESS;
}

std::string ValueText(MapperState *mapper, Value *value)
{
    HSTRING text = nullptr;
    std::string out;
    if (StringCreate(&text, mapper->factory) != RC_SUCCESS)
        return out;
    if (ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS)
        out = Utf8(text);
    StringDestroy(text);
    return out;
}

// ---- declared lengths ------------------------------------------------------------------------

RC FindNamedValue(MapperState *mapper, const char *name, Value **value)
{
    *value = nullptr;
    Result *result = nullptr;
    RC rc = ResultsQueryNewestResultByName(mapper->results, name, true, &result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (result) {
        rc = ResultQueryValue(result, value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// A length found before the iterations: a negative one is refused and fails
// the structure, as a negative length field inside it does; any other one
// sets every iteration's length.
void SetDeclaredLength(MapperState *mapper, StructureRun &c, int64_t length, int flags, uint64_t where)
{
    if (length < 0) {
        MapperMessage(mapper, flags, where, SEVERITY_ERROR, "Length of name '%s' evaluated to a negative result",
                      c.lengthTextUtf8.c_str());
        c.failed = c.lengthRefused = true;
        return;
    }
    c.length = length;
    c.lengthResolved = c.lengthSet = true;
    c.iterationLength = ClampToI64(DeclaredBits(c));
}

RC PrepareStructureLength(MapperState *mapper, StructureRun &c, bool *nameNotFound)
{
    *nameNotFound = false;
    int64_t number = 0;
    HSTRING text = nullptr;
    Expression *expression = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureQueryLength(c.structure, &number, &text, &expression, &unit);
    if (rc == RC_SUCCESS)
        rc = StructureQueryLengthOffset(c.structure, &c.lengthOffset);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    c.length = number;
    c.lengthText = text;
    // the names of the length and of its variables are worked out once a run
    StructurePlan &plan = *c.plan;
    if (!plan.lengthKnown || plan.lengthText != text || plan.lengthExpression != expression) {
        plan.lengthKnown = false;
        plan.lengthText = text;
        plan.lengthExpression = expression;
        plan.lengthTextUtf8 = Utf8(text);
        plan.variableNames.clear();
        plan.variableLocal.clear();
        plan.variableInStructure.clear();
        if (expression) {
            HSTRING const *names = nullptr;
            int32_t count = 0;
            rc = ExpressionQueryVariableNames(expression, &names, &count);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            for (int32_t i = 0; i < count; i++)
                plan.variableNames.push_back(Utf8(names[i]));
            int32_t elementCount = 0;
            StructureQueryElementCount(c.structure, &elementCount);
            for (size_t i = 0; i < plan.variableNames.size(); i++) {
                const std::string &name = plan.variableNames[i];
                bool local = false;
                rc = ExpressionQueryVariableIsLocal(expression, static_cast<int32_t>(i), &local);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                bool inStructure = false;
                if (!StartsWith(name, "prev.")) {
                    for (int32_t e = 0; e < elementCount && !inStructure; e++) {
                        StructureElement *element = nullptr;
                        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
                        if (StructureQueryElementByIndex(c.structure, e, &element) == RC_SUCCESS && element &&
                            StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_NUMBER &&
                            MapperElementName(element) == name)
                            inStructure = true;
                    }
                }
                plan.variableLocal.push_back(local);
                plan.variableInStructure.push_back(inStructure);
            }
        }
        plan.lengthKnown = true;
    }
    c.lengthTextUtf8 = plan.lengthTextUtf8;
    int flags = c.debug | LOG_FLAG_HIGHLIGHT;
    uint64_t where = static_cast<uint64_t>(c.start);
    if (expression) {
        // held until the structure ends: a script may set another length
        // before this one is worked out
        if (c.lengthExpression != expression) {
            if (c.lengthExpression)
                ExpressionDestroy(c.lengthExpression);
            ExpressionCreateReference(&c.lengthExpression, expression);
        }
        c.lengthHasVariables = true;
        c.variableNames = plan.variableNames;
        c.lengthVariables.assign(c.variableNames.size(), LENGTH_VARIABLE{false, false, nullptr});
        c.variableNamePointers.clear();
        for (const std::string &n : c.variableNames)
            c.variableNamePointers.push_back(n.c_str());
        c.variableNamePointers.push_back(nullptr);
        bool allResolved = true;
        for (size_t i = 0; i < c.variableNames.size(); i++) {
            const std::string &name = c.variableNames[i];
            LENGTH_VARIABLE &slot = c.lengthVariables[i];
            std::string lookup = StartsWith(name, "prev.") ? name.substr(5) : name;
            bool inStructure = plan.variableInStructure[i] != 0;
            bool local = plan.variableLocal[i] != 0;
            if (inStructure) {
                allResolved = false;
                continue;
            }
            slot.fixed = true;
            // A name written with "this." is one of this structure's elements
            // or nothing: an earlier result of that name is another one's.
            Value *value = nullptr;
            if (!local && (rc = FindNamedValue(mapper, lookup.c_str(), &value)) != RC_SUCCESS)
                return rc;
            if (!value) {
                MapperMessage(mapper, flags, where, SEVERITY_ERROR, "Length with name '%s' of structure '%s' not found",
                              (local ? "this." + name : name).c_str(), c.nameText.c_str());
                *nameNotFound = true;
                return RC_SUCCESS;
            }
            slot.found = true;
            slot.value = value;
        }
        if (!allResolved) {
            c.perIterationLength = true;
            return RC_SUCCESS;
        }
        int64_t result = 0;
        rc = MapperEvaluateSigned(mapper, expression, c.variableNamePointers.data(), c.lengthVariables.data(), &result);
        if (rc != RC_SUCCESS)
            return rc;
        SetDeclaredLength(mapper, c, result, flags, where);
        return RC_SUCCESS;
    }
    if (!text) {
        c.lengthResolved = true;
        if (c.length != 0 && static_cast<Wide>(c.length) + c.lengthOffset < c.iterationLength / 8) {
            c.lengthSet = true;
            c.iterationLength = ClampToI64(DeclaredBits(c));
        }
        return RC_SUCCESS;
    }
    if (StartsWith(c.lengthTextUtf8, "prev.")) {
        Value *value = nullptr;
        rc = FindNamedValue(mapper, c.lengthTextUtf8.c_str() + 5, &value);
        if (rc != RC_SUCCESS)
            return rc;
        int64_t length = 0;
        if (!value || ValueQueryNumberSigned(value, &length) != RC_SUCCESS) {
            MapperMessage(mapper, flags, where, SEVERITY_ERROR, "Length of name '%s' not found in parsed results",
                          c.lengthTextUtf8.c_str());
            c.failed = true;
            return RC_SUCCESS;
        }
        // a length from the file is checked like every other length
        SetDeclaredLength(mapper, c, length, flags, where);
        return RC_SUCCESS;
    }
    c.perIterationLength = true;
    c.lengthFieldName = StartsWith(c.lengthTextUtf8, "this.") ? c.lengthTextUtf8.substr(5) : c.lengthTextUtf8;
    return RC_SUCCESS;
}

// Called for a number element's value while the iteration's length is open.
// An element's name, looked up only when a message or a length needs it:
// most elements of a large mapping never do.
class LazyName {
public:
    explicit LazyName(StructureElement *element) : element_(element), text_(&own_), done_(&ownDone_) {}
    // the plan keeps the name for the element's later repetitions
    explicit LazyName(ElementPlan &plan) : element_(plan.element), text_(&plan.name), done_(&plan.named) {}
    LazyName(const LazyName &) = delete;
    LazyName &operator=(const LazyName &) = delete;
    const std::string &str()
    {
        if (!*done_) {
            *text_ = MapperElementName(element_);
            *done_ = true;
        }
        return *text_;
    }
    const char *c_str() { return str().c_str(); }

private:
    StructureElement *element_;
    std::string own_;
    bool ownDone_ = false;
    std::string *text_;
    bool *done_;
};

RC LengthHook(MapperState *mapper, StructureRun &c, const ElementPlan &plan, LazyName &name, Value *value)
{
    bool resolvedNow = false;
    if (c.lengthHasVariables) {
        for (size_t i : plan.lengthSlots) {
            LENGTH_VARIABLE &slot = c.lengthVariables[i];
            if (slot.fixed)
                continue;
            // a copy: the element's value goes before another variable of
            // the length may be found
            if (c.lengthValues.size() < c.lengthVariables.size())
                c.lengthValues.resize(c.lengthVariables.size(), nullptr);
            Value *&held = c.lengthValues[i];
            RC rc = held ? RC_SUCCESS : ValueCreate(&held);
            if (rc == RC_SUCCESS)
                rc = ValueCopy(held, value);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            slot.found = true;
            slot.value = held;
        }
        bool all = true;
        for (const LENGTH_VARIABLE &slot : c.lengthVariables)
            all = all && (slot.fixed || slot.found);
        if (all) {
            int64_t length = 0;
            RC rc = MapperEvaluateSigned(mapper, c.lengthExpression, c.variableNamePointers.data(),
                                         c.lengthVariables.data(), &length);
            if (rc != RC_SUCCESS)
                return rc;
            c.length = length;
            c.lengthResolved = resolvedNow = true;
        }
    } else if (plan.lengthField) {
        int64_t length = 0;
        RC rc = ValueQueryNumberSigned(value, &length);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        c.length = length;
        c.lengthResolved = resolvedNow = true;
    }
    if (!resolvedNow)
        return RC_SUCCESS;
    int flags = c.debug | LOG_FLAG_HIGHLIGHT;
    uint64_t where = static_cast<uint64_t>(c.start) + c.consumed + c.iterationConsumed;
    if (c.length < 0) {
        MapperMessage(mapper, flags, where, SEVERITY_ERROR,
                      "Structure length using value of element '%s' evaluated to a negative result", name.c_str());
        c.failed = c.abort = true;
    } else if (DeclaredBits(c) > static_cast<Wide>(c.available)) {
        MapperMessage(mapper, flags, where, SEVERITY_INFO,
                      "Length field with value '%ld' exceeds remaining structure size '%lld'",
                      static_cast<long>(c.length), static_cast<long long>(c.available / 8));
        c.failed = c.abort = true;
    } else {
        c.lengthSet = true;
        c.iterationLength = ClampToI64(DeclaredBits(c));
        if (c.iterationLength == 0) {
            MapperMessage(mapper, flags, where, SEVERITY_INFO, "Length field with value '%ld' contains size '%lld'",
                          static_cast<long>(c.length), static_cast<long long>(c.available / 8));
            c.failed = c.abort = true;
        }
    }
    return RC_SUCCESS;
}

// ---- offsets ------------------------------------------------------------------------------

// A target that offsets of this run mapped already is not mapped again: two
// offsets into one kind of structure would otherwise map it once per path
// leading there, twice as often at every step of a chain.  Its results stand
// where it was mapped first, and the offsets that lead there again keep their
// own results with the target as their value.
bool OffsetTargetMappedBefore(MapperState *mapper, const PendingOffset &pending, const OffsetPlace &target, int debug,
                              bool *success)
{
    auto found = mapper->offsetsMapped.find(target);
    if (found == mapper->offsetsMapped.end())
        return false;
    *success = found->second;
    // once per structure for every run; each time when the structure is debugged
    int flags = debug;
    if (mapper->offsetRepeatsTold.insert(pending.structure).second)
        flags |= LOG_FLAG_FORCED;
    MapperMessage(mapper, flags, target.second, SEVERITY_INFO,
                  "Offset element '%s' points to structure '%s' at position '%llu' that was mapped already - "
                  "not mapped again",
                  MapperElementName(pending.element).c_str(), MapperStructureName(pending.structure).c_str(),
                  static_cast<unsigned long long>(pending.position));
    return true;
}

RC MapOffsetStructure(MapperState *mapper, const PendingOffset &pending, int32_t level, int debug, bool *success,
                      bool *canceled)
{
    *success = true;
    *canceled = false;
    if (pending.length > mapper->fileLength || pending.position > mapper->fileLength - pending.length) {
        MapperMessage(mapper, 0, kNoPosition, SEVERITY_WARNING, "Offset '%lld' + Length '%lld' exceed file size '%lld'",
                      static_cast<long long>(pending.position), static_cast<long long>(pending.length),
                      static_cast<long long>(mapper->fileLength));
        return RC_SUCCESS;
    }
    // An offset chain that comes back to a structure it is already mapping at
    // the same place would never end.
    const OffsetPlace key = std::make_pair(pending.structure, pending.position * 8);
    if (mapper->offsetTargets.count(key)) {
        // forced: the user must learn why part of the file was not mapped
        MapperMessage(
            mapper, LOG_FLAG_FORCED | LOG_FLAG_HIGHLIGHT, pending.position * 8, SEVERITY_WARNING,
            "Offset element '%s' points back to structure '%s' at position '%llu' that is being mapped - skipped",
            MapperElementName(pending.element).c_str(), MapperStructureName(pending.structure).c_str(),
            static_cast<unsigned long long>(pending.position));
        return RC_SUCCESS;
    }
    if (OffsetTargetMappedBefore(mapper, pending, key, debug, success))
        return RC_SUCCESS;
    mapper->offsetTargets.insert(key);
    StructureRequest request = {pending.structure,  nullptr,  false, false, static_cast<int64_t>(pending.position * 8),
                                pending.length * 8, level + 1};
    StructureOutcome outcome;
    outcome.success = *success;
    outcome.canceled = *canceled;
    RC rc = MapStructureBits(mapper, request, &outcome);
    *success = outcome.success;
    *canceled = outcome.canceled;
    mapper->offsetTargets.erase(key);
    if (rc == RC_SUCCESS && !outcome.canceled) {
        try {
            mapper->offsetsMappedOrder.push_back(key);
            mapper->offsetsMapped.emplace(key, outcome.success);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return rc;
}

// The targets mapped since the mark go with the results taken back: an offset
// that reaches one of them again maps it anew.
void ForgetOffsetTargetsSince(MapperState *mapper, size_t mark)
{
    while (mapper->offsetsMappedOrder.size() > mark) {
        mapper->offsetsMapped.erase(mapper->offsetsMappedOrder.back());
        mapper->offsetsMappedOrder.pop_back();
    }
}

RC ProcessOffsetStructures(MapperState *mapper, StructureRun &c)
{
    std::vector<PendingOffset> pending;
    pending.swap(c.pendingOffsets);
    for (PendingOffset &p : pending) {
        if (p.sizeElement) {
            Result *sizeResult = nullptr;
            Value *value = nullptr;
            uint64_t size = 0;
            RC rc = ResultsQueryLastResultOfElement(mapper->results, p.sizeElement, &sizeResult);
            if (rc == RC_SUCCESS && sizeResult)
                rc = ResultQueryValue(sizeResult, &value);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            if (value && ValueQueryNumberUnsigned(value, &size) == RC_SUCCESS)
                p.length = size;
            else
                MapperMessage(mapper, c.debug, static_cast<uint64_t>(c.start) + c.consumed, SEVERITY_ERROR,
                              "Size element '%s' of offset element '%s' not found",
                              MapperElementName(p.sizeElement).c_str(), MapperElementName(p.element).c_str());
        }
        if (c.verbose)
            MapperMessage(mapper, c.debug, kNoPosition, SEVERITY_DEBUG,
                          "Process structure referenced by offset element '%s'", MapperElementName(p.element).c_str());
        bool success = false, canceled = false;
        RC rc = MapOffsetStructure(mapper, p, c.level, c.debug, &success, &canceled);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (canceled)
            c.canceled = true;
        if (!success || canceled) {
            c.failed = !success;
            break;
        }
    }
    return RC_SUCCESS;
}

// The offset branch of an element repetition.
RC ReadOffset(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t p, int64_t b, int64_t *bitsRead)
{
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    if (!k->offsetReferencedStructure || !k->offsetFollowNullReference || !k->offsetRelativeTo ||
        !k->offsetAdditional || !k->offsetReferencedSizeElement || !k->offsetValueExpression) {
        TRACE_ERROR("Offset elements are not available");
        c.failed = true;
        return FAIL(RC_NOT_IMPLEMENTED);
    }
    Value *raw = nullptr;
    bool outOfData = false, enabled = false;
    RC rc = k->readValue(mapper, element, static_cast<int64_t>(p), b, &raw, bitsRead, &outOfData, &enabled);
    if (rc != RC_SUCCESS) {
        c.failed = true;
        return FAIL(rc);
    }
    if (outOfData)
        c.failed = true;
    if (c.failed || !raw) {
        if (raw)
            ValueDestroy(raw);
        return RC_SUCCESS;
    }
    LazyName name(element);
    if (c.verbose)
        MapperMessage(mapper, c.debug, p, SEVERITY_DEBUG, "Read value for element '%s': '%s'", name.c_str(),
                      ValueText(mapper, raw).c_str());
    Value *value = raw;
    Expression *expression = nullptr;
    rc = k->offsetValueExpression(element, &expression);
    if (rc == RC_SUCCESS && expression) {
        const char *names[] = {name.c_str(), nullptr};
        LENGTH_VARIABLE slots[] = {{false, true, raw}};
        rc = StructureMapperEvaluateExpression(expression, names, slots, mapper, VALUE_NUMBER_SIGNED);
        if (rc == RC_SUCCESS)
            rc = ValueCopy(raw, mapper->scratch);
    }
    uint64_t offset = 0;
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberUnsigned(value, &offset);
    bool follow = false;
    if (rc == RC_SUCCESS)
        rc = k->offsetFollowNullReference(element, &follow);
    if (rc != RC_SUCCESS) {
        ValueDestroy(raw);
        c.failed = true;
        return FAIL(rc);
    }
    int32_t repetition = static_cast<int32_t>(c.elementRepetitions);
    if (!follow && offset == 0) {
        if (c.verbose)
            MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_DEBUG,
                          "Don't follow NULL reference of offset element named '%s'", name.c_str());
        c.failed = c.abort = false;
        rc = ResultsAddStructureElementAt(mapper->results, mapper->view, element, p, *bitsRead, repetition, value,
                                          nullptr);
        ValueDestroy(raw);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    StructureElement *relativeTo = nullptr;
    Expression *additionalExpression = nullptr;
    int64_t additional = 0;
    rc = k->offsetRelativeTo(element, &relativeTo);
    if (rc == RC_SUCCESS)
        rc = k->offsetAdditional(element, &additionalExpression, &additional);
    if (rc == RC_SUCCESS && additionalExpression)
        rc = MapperEvaluateSigned(mapper, additionalExpression, nullptr, nullptr, &additional);
    Wide base = 0;
    if (rc == RC_SUCCESS) {
        if (relativeTo == element) {
            base = p / 8;
        } else if (relativeTo) {
            Result *last = nullptr;
            rc = ResultsQueryLastResultOfElement(mapper->results, relativeTo, &last);
            int64_t start = 0;
            if (rc == RC_SUCCESS && last)
                rc = ResultQueryStart(last, &start);
            base = start;
        } else {
            BYTEARRAYPOS startPosition = 0;
            rc = ByteArrayQueryStartPosition(mapper->byteArray, &startPosition);
            base = startPosition / 8;
        }
    }
    if (rc != RC_SUCCESS) {
        ValueDestroy(raw);
        c.failed = true;
        return FAIL(rc);
    }
    Wide target = base + additional + static_cast<Wide>(offset);
    if (target < 0 || target >= static_cast<Wide>(mapper->fileLength)) {
        MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_ERROR,
                      "Offset with value '%llu'/%llu' points behind file size '%llu'",
                      static_cast<unsigned long long>(offset), static_cast<unsigned long long>(ClampToU64(target)),
                      static_cast<unsigned long long>(mapper->fileLength));
        c.failed = c.abort = true;
        ValueDestroy(raw);
        return RC_SUCCESS;
    }
    HSTRUCTURE referenced = nullptr;
    bool placeholder = false;
    rc = k->offsetReferencedStructure(element, &referenced);
    if (rc == RC_SUCCESS && referenced)
        rc = StructureQueryIsPlaceholder(referenced, &placeholder);
    if (rc != RC_SUCCESS) {
        ValueDestroy(raw);
        return FAIL(rc);
    }
    if (!referenced || placeholder) {
        MapperMessage(mapper, c.debug, p, SEVERITY_ERROR, "Structure for element '%s' not set!", name.c_str());
        TRACE_ERROR("Structure for element '%s' doesn't exist!", name.c_str());
        ValueDestroy(raw);
        return RC_SUCCESS;
    }
    StructureElement *sizeElement = nullptr;
    rc = k->offsetReferencedSizeElement(element, &sizeElement);
    if (rc == RC_SUCCESS)
        rc = ResultsAddStructureElementAt(mapper->results, mapper->view, element, p, *bitsRead, repetition, value,
                                          nullptr);
    ValueDestroy(raw);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    uint64_t position = static_cast<uint64_t>(target);
    c.pendingOffsets.push_back({referenced, element, sizeElement, position, mapper->fileLength - position});
    return RC_SUCCESS;
}

// ---- value kinds -------------------------------------------------------------------------

RC AddMasks(MapperState *mapper, const ElementPlan &plan, Value *value)
{
    // Masks belong to number elements; a script may give an element of
    // another kind an unsigned value.
    VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
    if (plan.kind != ELEMENT_NUMBER || ValueQueryType(value, &type) != RC_SUCCESS || type != VALUE_NUMBER_UNSIGNED)
        return RC_SUCCESS;
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    if (!k->numberMaskCount || !k->numberMaskByIndex)
        return RC_SUCCESS; // a kind without masks has none to add
    StructureElement *element = plan.element;
    int32_t count = plan.maskCount;
    RC rc = plan.maskRc;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    uint64_t number = 0;
    rc = ValueQueryNumberUnsigned(value, &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    for (int32_t i = 0; i < count; i++) {
        Mask *mask = nullptr;
        uint64_t bits = 0;
        rc = k->numberMaskByIndex(element, i, &mask);
        if (rc == RC_SUCCESS)
            rc = MaskQueryValue(mask, &bits);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        uint64_t masked = bits & number;
        uint32_t fixedCount = 0;
        Value *named = nullptr;
        MaskQueryFixedValueCount(mask, &fixedCount);
        for (uint32_t f = 0; f < fixedCount && !named; f++) {
            Value *candidate = nullptr;
            uint64_t n = 0;
            if (MaskQueryFixedValueByIndex(mask, f, &candidate) == RC_SUCCESS && candidate &&
                ValueQueryNumberUnsigned(candidate, &n) == RC_SUCCESS && n == masked)
                named = candidate;
        }
        if (named) {
            rc = ResultsAddMask(mapper->results, mapper->view, mask, named);
        } else {
            Value *plain = nullptr;
            rc = ValueCreate(&plain);
            if (rc == RC_SUCCESS)
                rc = ValueSetNumberUnsigned(plain, masked);
            if (rc == RC_SUCCESS)
                rc = ResultsAddMask(mapper->results, mapper->view, mask, plain);
            if (plain)
                ValueDestroy(plain);
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

bool MatchesAFixedValue(const ElementPlan &plan, Value *value)
{
    for (Value *fixed : plan.fixedValues)
        if (ValueCompare(fixed, value) == 0)
            return true;
    return false;
}

// What came of reading a number straight into the packed form.
enum class PackedRead {
    General,  // the general way must read it (nothing happened)
    Rejected, // a value it must match it does not (nothing happened)
    Stopped,  // a length it is a variable of failed (c says how)
    Read,     // the number is read, checked and counted into the length
};

// Reads a number element that needs nothing of its own Value (no value
// expression, no masks, no messages of its value) from the bytes straight
// into the packed form; its checks compare the run's one Value.
RC ReadPackedNumberOnly(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                        VALUE_PACKED_NUMBER *number, PackedRead *outcome)
{
    *outcome = PackedRead::General;
    bool read = false;
    RC rc = StructureElementNumberReadPacked(mapper, &plan.number, static_cast<int64_t>(p), b, number, &read);
    if (rc != RC_SUCCESS) {
        c.failed = true;
        return FAIL(rc);
    }
    if (!read)
        return RC_SUCCESS;
    bool checked = plan.minimum || plan.maximum || plan.hasFixedValues;
    if (checked || !c.lengthResolved) {
        // the run's one Value, for what needs the number as a Value
        rc = c.numberValue ? RC_SUCCESS : ValueCreate(&c.numberValue);
        if (rc == RC_SUCCESS)
            rc = ValueSetPackedNumber(c.numberValue, number);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    if (checked) {
        // as the general way checks, without its messages (none unless verbose)
        Value *value = c.numberValue;
        bool rejected = false;
        if (plan.minimum && ValueCompare(plan.minimum, value) > 0)
            rejected = rejected || mustMatch;
        if (plan.maximum && ValueCompare(plan.maximum, value) < 0)
            rejected = rejected || mustMatch;
        if (plan.hasFixedValues) {
            if (!MatchesAFixedValue(plan, value))
                rejected = rejected || mustMatch;
        }
        if (rejected) {
            *outcome = PackedRead::Rejected;
            return RC_SUCCESS;
        }
    }
    if (!c.lengthResolved) {
        LazyName name(plan);
        rc = LengthHook(mapper, c, plan, name, c.numberValue);
        if (rc != RC_SUCCESS || c.failed) {
            *outcome = PackedRead::Stopped;
            return rc;
        }
    }
    *outcome = PackedRead::Read;
    return RC_SUCCESS;
}

// The same, adding the element's result.  False in *done: the general way
// must read it.
RC ReadPackedNumber(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                    int64_t *bitsRead, bool *done)
{
    *done = false;
    VALUE_PACKED_NUMBER number;
    PackedRead outcome = PackedRead::General;
    RC rc = ReadPackedNumberOnly(mapper, c, plan, p, b, mustMatch, &number, &outcome);
    if (rc != RC_SUCCESS || outcome == PackedRead::General)
        return rc;
    *done = true;
    *bitsRead = plan.number.bits;
    if (outcome == PackedRead::Rejected)
        c.failed = true;
    if (outcome != PackedRead::Read)
        return RC_SUCCESS;
    rc = ResultsAddStructureElementAtNumber(mapper->results, mapper->view, plan.element, p, *bitsRead,
                                            static_cast<int32_t>(c.elementRepetitions), &number);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC ReadValueKind(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, bool mustMatch,
                 int64_t *bitsRead)
{
    StructureElement *element = plan.element;
    STRUCTURE_ELEMENT_TYPE kind = plan.kind;
    if (kind == ELEMENT_NUMBER && plan.number.usable && !plan.valueExpression && plan.maskCount == 0 &&
        plan.maskRc == RC_SUCCESS && !c.verbose) {
        bool done = false;
        RC rc = ReadPackedNumber(mapper, c, plan, p, b, mustMatch, bitsRead, &done);
        if (rc != RC_SUCCESS || done)
            return rc;
    }
    Value *value = nullptr;
    bool outOfData = false, enabled = false;
    RC rc = RC_SUCCESS;
    // a value with nothing to check stays in the bytes, read again when asked
    bool lazy = false;
    STRING_CODEPAGE codepage = {};
    STRING_ELEMENT_TEXT text = {};
    if (plan.lazyString && !c.verbose) {
        text.codepage = &codepage;
        rc = StructureElementStringReadText(mapper, element, static_cast<int64_t>(p), b, &value, &text, bitsRead,
                                            &outOfData, &enabled);
        lazy = text.lazy;
    } else if (plan.lazyBinary && !c.verbose) {
        rc = StructureElementBinaryReadLazy(mapper, element, static_cast<int64_t>(p), b, &value, &lazy, bitsRead,
                                            &outOfData, &enabled);
    } else {
        rc = mapper->kinds->readValue(mapper, element, static_cast<int64_t>(p), b, &value, bitsRead, &outOfData,
                                      &enabled);
    }
    if (rc == RC_SUCCESS && lazy) {
        if (outOfData || c.failed) {
            c.failed = true;
            return RC_SUCCESS;
        }
        int32_t iteration = static_cast<int32_t>(c.elementRepetitions);
        if (plan.lazyString) {
            RESULT_TEXT_RANGE range = {text.textStart, text.textBytes, text.bitAligned,
                                       text.factory,   text.encoding,  text.resolved ? &codepage : nullptr};
            rc = ResultsAddStructureElementAtText(mapper->results, mapper->view, element, p, *bitsRead, iteration,
                                                  &range);
        } else {
            rc = ResultsAddStructureElementAtOwnBytes(mapper->results, mapper->view, element, p, *bitsRead, iteration);
        }
        return rc == RC_SUCCESS ? RC_SUCCESS : FAIL(rc);
    }
    if (rc != RC_SUCCESS) {
        c.failed = true;
        if (value)
            ValueDestroy(value);
        return FAIL(rc);
    }
    if (outOfData)
        c.failed = true;
    if (c.failed || !value) {
        if (value)
            ValueDestroy(value);
        return RC_SUCCESS;
    }
    LazyName name(plan);
    int mm = c.debug | (mustMatch ? LOG_FLAG_HIGHLIGHT : 0);
    Expression *expression = plan.valueExpression;
    if (kind == ELEMENT_NUMBER && expression) {
        const char *names[] = {name.c_str(), nullptr};
        LENGTH_VARIABLE slots[] = {{false, true, value}};
        rc = StructureMapperEvaluateExpression(expression, names, slots, mapper, VALUE_NUMBER_SIGNED);
        Value *computed = nullptr;
        if (rc == RC_SUCCESS)
            rc = ValueCreateCopy(&computed, mapper->scratch);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            MapperMessage(mapper, c.debug, p, SEVERITY_ERROR, "Error computing value of element '%s'", name.c_str());
            c.failed = true;
            ValueDestroy(value);
            return RC_SUCCESS;
        }
        ValueDestroy(value);
        value = computed;
    }
    if (c.verbose)
        MapperMessage(mapper, c.debug, p, SEVERITY_DEBUG, "Read value for element '%s': '%s'", name.c_str(),
                      ValueText(mapper, value).c_str());
    bool rejected = false;
    if (plan.minimum && ValueCompare(plan.minimum, value) > 0) {
        if (c.verbose)
            MapperMessage(mapper, mm, p, SEVERITY_DEBUG, "Min value failed for element '%s'", name.c_str());
        rejected = rejected || mustMatch;
    }
    if (plan.maximum && ValueCompare(plan.maximum, value) < 0) {
        if (c.verbose)
            MapperMessage(mapper, mm, p, SEVERITY_DEBUG, "Max value failed for element '%s'", name.c_str());
        rejected = rejected || mustMatch;
    }
    if (plan.hasFixedValues) {
        if (!MatchesAFixedValue(plan, value)) {
            if (c.verbose)
                MapperMessage(mapper, mm, p, SEVERITY_DEBUG,
                              "No fixed value for element '%s' / value '%s' at position '%ld' found (must match: '%s')",
                              name.c_str(), ValueText(mapper, value).c_str(), static_cast<long>(p / 8),
                              mustMatch ? "yes" : "no");
            rejected = rejected || mustMatch;
        }
    }
    if (rejected) {
        c.failed = true;
        ValueDestroy(value);
        return RC_SUCCESS;
    }
    if (kind == ELEMENT_NUMBER && !c.lengthResolved) {
        rc = LengthHook(mapper, c, plan, name, value);
        if (rc != RC_SUCCESS || c.failed) {
            ValueDestroy(value);
            return rc;
        }
    }
    rc = ResultsAddStructureElementAtPacked(mapper->results, mapper->view, element, p, *bitsRead,
                                            static_cast<int32_t>(c.elementRepetitions), value, nullptr);
    if (rc == RC_SUCCESS)
        rc = AddMasks(mapper, plan, value);
    ValueDestroy(value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Floating structures of the building block and its parents, wherever they
// occur before a referenced structure.
RC MapFloatingStructures(MapperState *mapper, StructureRun &c, uint64_t *p, int64_t *b)
{
    HSTRUCTURE block = nullptr;
    RC rc = StructureQueryBuildingBlock(c.structure, &block);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    bool restart = true;
    while (restart && block && !c.canceled) {
        restart = false;
        int guard = 0;
        for (HSTRUCTURE s = block; s && !restart && guard < 1024; guard++) {
            const GROW_ARRAY *floating = nullptr;
            rc = StructureQueryFloatingStructures(s, &floating);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            for (uint32_t i = 0; floating && i < floating->count && !restart; i++) {
                HSTRUCTURE f = GROW_ARRAY_ITEM(floating, HSTRUCTURE, i);
                StructureRequest request = {f,
                                            nullptr,
                                            false,
                                            true,
                                            static_cast<int64_t>(*p),
                                            static_cast<uint64_t>(std::max<int64_t>(*b, 0)),
                                            c.level + 1};
                StructureOutcome outcome;
                rc = MapStructureBits(mapper, request, &outcome);
                int64_t bits = outcome.bitsConsumed;
                bool success = outcome.success;
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                if (outcome.canceled) {
                    c.canceled = true;
                    return RC_SUCCESS;
                }
                // one that maps nothing must not start the search again, or it never ends
                if (success && bits > 0) {
                    uint64_t used = std::min<uint64_t>(static_cast<uint64_t>(bits),
                                                       static_cast<uint64_t>(std::max<int64_t>(*b, 0)));
                    c.iterationConsumed += used;
                    *b -= static_cast<int64_t>(used);
                    c.elementsMapped++;
                    *p += used;
                    restart = true;
                }
            }
            if (!restart) {
                HSTRUCTURE parent = nullptr;
                rc = StructureQueryParent(s, &parent);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                s = parent;
            }
        }
    }
    return RC_SUCCESS;
}

// Whether an element a plan was made for is still there: taken out of its
// structure by a script, it may be gone.  Only addresses are compared.
bool StillThere(StructureElement *element, HSTRUCTURE enclosing)
{
    bool found = false;
    return !enclosing || (StructureQueryIndexOfElement(enclosing, element, nullptr, &found) == RC_SUCCESS && found);
}

// Whether an element planned at a generation may still be read, after a
// script may have run.
bool StillPlanned(StructureElement *element, HSTRUCTURE enclosing, uint64_t generation)
{
    return GrammarModelGeneration() == generation || StillThere(element, enclosing);
}

// ---- compact structures: the first elements without a record each ------------------------

// Plans the structure's first elements, as the element loop would, and
// counts those (disabled ones among them) its results may go without
// records for.
RC PlanCompactElements(MapperState *mapper, StructureRun &c)
{
    StructurePlan &structure = *c.plan;
    if (structure.compactPlanned && structure.compactGeneration == c.generation)
        return RC_SUCCESS;
    structure.compactPlanned = true;
    structure.compactGeneration = c.generation;
    structure.compactElements = 0;
    structure.shaped = nullptr;
    structure.shapes.clear();
    std::vector<ElementPlan> &plans = structure.elements;
    if (plans.empty() && c.elementCount > 0)
        plans.resize(static_cast<size_t>(c.elementCount));
    int32_t counted = 0;
    for (int32_t i = 0; i < c.elementCount && static_cast<size_t>(i) < plans.size(); i++) {
        ElementPlan &plan = plans[static_cast<size_t>(i)];
        if (!plan.built || plan.generation != c.generation) {
            if (plan.built)
                plan = ElementPlan();
            StructureElement *element = nullptr;
            RC rc = StructureQueryElementByIndex(c.structure, i, &element);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            rc = BuildElementPlan(mapper, c, element, &plan);
            if (rc != RC_SUCCESS)
                return rc;
        }
        if (!plan.disabled) {
            if (!plan.compact || counted == RESULTS_MOST_SHAPE_ELEMENTS)
                break;
            counted++;
        }
        structure.compactElements = i + 1;
    }
    return RC_SUCCESS;
}

// The shape element of a compact element as its plan has it.
RESULT_SHAPE_ELEMENT ShapeElement(ElementPlan &plan)
{
    plan.text.codepage = plan.textResolved ? &plan.codepage : nullptr;
    RESULT_SHAPE_ELEMENT shape = plan.shape;
    shape.text = &plan.text;
    return shape;
}

// The number of the shape of the structure's first elements with results,
// count of them, in the run's Results; 0 where there is none to be had.
RC CompactShape(MapperState *mapper, StructureRun &c, int32_t count, uint32_t *shape)
{
    *shape = 0;
    StructurePlan &structure = *c.plan;
    if (structure.shaped != mapper->results) {
        structure.shaped = mapper->results;
        structure.shapes.assign(RESULTS_MOST_SHAPE_ELEMENTS + 1, UINT32_MAX);
    }
    uint32_t &known = structure.shapes[static_cast<size_t>(count)];
    if (known != UINT32_MAX) {
        *shape = known;
        return RC_SUCCESS;
    }
    RESULT_SHAPE_ELEMENT elements[RESULTS_MOST_SHAPE_ELEMENTS];
    int32_t n = 0;
    for (int32_t i = 0; n < count; i++) {
        ElementPlan &plan = structure.elements[static_cast<size_t>(i)];
        if (!plan.disabled)
            elements[n++] = ShapeElement(plan);
    }
    RC rc = ResultsQueryShape(mapper->results, c.structure, elements, count, shape);
    if (rc == RC_NOT_FOUND) {
        *shape = 0;
        rc = RC_SUCCESS;
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    known = *shape;
    return RC_SUCCESS;
}

// Adds the results of compact elements one by one, where the open structure
// cannot stand for them: as the element reads would have added them.
RC AddCompactElements(MapperState *mapper, StructurePlan &structure, int32_t elements, uint64_t at,
                      const VALUE_PACKED_NUMBER *numbers, const bool *read)
{
    for (int32_t i = 0, n = 0; i < elements; i++) {
        ElementPlan &plan = structure.elements[static_cast<size_t>(i)];
        if (plan.disabled)
            continue;
        int64_t bits = plan.shape.lengthBits;
        RC rc;
        switch (plan.shape.form) {
        case RESULT_SHAPE_NUMBER: {
            VALUE_PACKED_NUMBER number = numbers[n];
            bool got = read[n];
            rc = got ? RC_SUCCESS
                     : StructureElementNumberReadPacked(mapper, &plan.number, static_cast<int64_t>(at), bits, &number,
                                                        &got);
            if (rc == RC_SUCCESS && !got)
                rc = RC_INVALID_CONTEXT;
            if (rc == RC_SUCCESS)
                rc = ResultsAddStructureElementAtNumber(mapper->results, mapper->view, plan.element, at, bits, 0,
                                                        &number);
            break;
        }
        case RESULT_SHAPE_TEXT: {
            RESULT_SHAPE_ELEMENT shape = ShapeElement(plan);
            RESULT_TEXT_RANGE range = *shape.text;
            range.textStart = at / 8;
            range.bitAligned = at % 8 != 0;
            rc = ResultsAddStructureElementAtText(mapper->results, mapper->view, plan.element, at, bits, 0, &range);
            break;
        }
        default:
            rc = ResultsAddStructureElementAtOwnBytes(mapper->results, mapper->view, plan.element, at, bits, 0);
            break;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        at += static_cast<uint64_t>(bits);
        n++;
    }
    return RC_SUCCESS;
}

// The open structure stands for its first elements with results, count of
// them, mapped from start: compact where it can, else one result each.
RC AddCompactResults(MapperState *mapper, StructureRun &c, int32_t elements, int32_t count, uint64_t start,
                     const VALUE_PACKED_NUMBER *numbers, const bool *read)
{
    if (count == 0)
        return RC_SUCCESS;
    uint32_t shape = 0;
    RC rc = CompactShape(mapper, c, count, &shape);
    bool done = false;
    if (rc == RC_SUCCESS && shape)
        rc = ResultsCompactOpenStructure(mapper->results, shape, &done);
    if (rc == RC_SUCCESS && !done)
        rc = AddCompactElements(mapper, *c.plan, elements, start, numbers, read);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Maps the structure's first elements as the element loop would (their
// reads, checks and the lengths they are variables of alike), but the open
// structure stands for their results where it can, so that they need no
// records.  *next: the first element the element loop maps; *done: the
// element loop has nothing more to map.
RC MapCompactElements(MapperState *mapper, StructureRun &c, int32_t *next, bool *done)
{
    *next = 0;
    *done = false;
    if (!mapper->compact || c.verbose || c.order != ORDER_FIXED || !c.openStart ||
        GrammarModelGeneration() != c.generation)
        return RC_SUCCESS;
    RC rc = PlanCompactElements(mapper, c);
    StructurePlan &structure = *c.plan;
    if (rc != RC_SUCCESS || structure.compactElements == 0)
        return rc;
    auto left = [&c]() -> uint64_t {
        Wide inRange = static_cast<Wide>(c.available) - c.consumed - c.iterationConsumed;
        Wide inIteration = static_cast<Wide>(c.iterationLength) - c.iterationConsumed;
        return ClampToU64(std::min(inRange, inIteration));
    };
    const uint64_t start = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
    // the bytes are there to read, as reading each element would find
    uint64_t span = 0;
    for (int32_t i = 0; i < structure.compactElements; i++)
        if (!structure.elements[static_cast<size_t>(i)].disabled)
            span += static_cast<uint64_t>(structure.elements[static_cast<size_t>(i)].shape.lengthBits);
    span = std::min(span, left());
    if (span > 0) {
        const uint8_t *bytes = nullptr;
        BYTEARRAYRANGE range = {start / 8, (start + span + 7) / 8 - start / 8};
        if (ByteViewAccess(mapper->view, &range, &bytes) != RC_SUCCESS)
            return RC_SUCCESS;
    }
    VALUE_PACKED_NUMBER numbers[RESULTS_MOST_SHAPE_ELEMENTS];
    bool read[RESULTS_MOST_SHAPE_ELEMENTS] = {};
    int32_t i = 0, count = 0;
    for (; i < structure.compactElements; i++) {
        ElementPlan &plan = structure.elements[static_cast<size_t>(i)];
        if (plan.disabled)
            continue;
        int64_t bits = plan.shape.lengthBits;
        uint64_t p = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
        int64_t b = ClampToI64(left());
        if (bits > b)
            break;
        if (plan.shape.form == RESULT_SHAPE_NUMBER &&
            (plan.minimum || plan.maximum || plan.hasFixedValues || !c.lengthResolved)) {
            PackedRead outcome = PackedRead::General;
            rc = ReadPackedNumberOnly(mapper, c, plan, p, b, plan.mustMatch, &numbers[count], &outcome);
            if (rc != RC_SUCCESS || outcome == PackedRead::Stopped) {
                // as the element loop stops at this element, its results added
                c.elementBits = c.elementRepetitions = 0;
                c.elementRepeatMin = c.elementRepeatMax = 1;
                RC added = AddCompactResults(mapper, c, i, count, start, numbers, read);
                *done = true;
                return rc != RC_SUCCESS ? rc : added;
            }
            if (outcome != PackedRead::Read)
                break; // the element loop reads it again, and fails it alike
            read[count] = true;
        }
        c.iterationConsumed += static_cast<uint64_t>(bits);
        c.elementBits = bits;
        c.elementRepeatMin = c.elementRepeatMax = c.elementRepetitions = 1;
        c.elementsMapped++;
        count++;
        if (static_cast<Wide>(c.iterationConsumed) == c.iterationLength) {
            *done = true;
            i++;
            break;
        }
    }
    *next = i;
    return AddCompactResults(mapper, c, i, count, start, numbers, read);
}

RC MapStructureElements(MapperState *mapper, StructureRun &c)
{
    int32_t first = 0;
    bool done = false;
    RC compactRc = MapCompactElements(mapper, c, &first, &done);
    if (compactRc != RC_SUCCESS || done)
        return compactRc;
    // Sized once: a mapping of the structure nested in this one uses the same
    // plans while this one holds them.
    std::vector<ElementPlan> &plans = c.plan->elements;
    if (plans.empty() && c.elementCount > 0)
        plans.resize(static_cast<size_t>(c.elementCount));
    std::unique_ptr<ElementPlan> unplanned; // an element the structure did not have at its first mapping
    for (int32_t i = first; i < c.elementCount; i++) {
        // A script mapped before may have changed the grammar: the elements
        // are then the structure's as they are now, planned anew.
        uint64_t generation = GrammarModelGeneration();
        RC rc;
        if (generation != c.generation) {
            c.generation = generation;
            rc = StructureQueryElementCount(c.structure, &c.elementCount);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            if (i >= c.elementCount)
                break;
        }
        if (static_cast<size_t>(i) >= plans.size())
            unplanned.reset(new ElementPlan);
        ElementPlan &plan = static_cast<size_t>(i) < plans.size() ? plans[static_cast<size_t>(i)] : *unplanned;
        if (!plan.built || plan.generation != generation) {
            if (plan.built)
                plan = ElementPlan();
            StructureElement *found = nullptr;
            rc = StructureQueryElementByIndex(c.structure, i, &found);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            rc = BuildElementPlan(mapper, c, found, &plan);
            if (rc != RC_SUCCESS)
                return rc;
        }
        StructureElement *element = plan.element;
        HSTRUCTURE enclosing = plan.enclosing;
        if (plan.disabled)
            continue;
        rc =
            MapPlannedElement(mapper, &c, plan, ClampToI64(static_cast<Wide>(c.iterationLength) - c.iterationConsumed));
        if (rc != RC_SUCCESS)
            return rc;
        if (c.abort || c.canceled)
            return RC_SUCCESS;
        if (c.failed) {
            if (c.elementRepetitions < c.elementRepeatMin) {
                if (c.verbose)
                    MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, static_cast<uint64_t>(c.start), SEVERITY_DEBUG,
                                  "Minimum element repeat count of '%d' for element '%s' not reached ('%d')",
                                  static_cast<int>(c.elementRepeatMin),
                                  StillPlanned(element, enclosing, generation) ? MapperElementName(element).c_str()
                                                                               : "",
                                  static_cast<int>(c.elementRepetitions));
                return RC_SUCCESS;
            }
            c.failed = false;
        }
        if (static_cast<Wide>(c.iterationConsumed) == c.iterationLength)
            return RC_SUCCESS;
        if (c.order == ORDER_VARIABLE && c.iterationConsumed > 0) {
            TRACE_INFO("Order: Variable");
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// The script attached to an element runs after each of its repetitions, on
// the mapper's engine of its language, with the repetition's value as
// "currentValue" (none for the kinds that have no value of their own).
RC RunElementScript(MapperState *mapper, const ElementPlan &plan)
{
    StructureElement *element = plan.element;
    STRUCTURE_ELEMENT_TYPE kind = plan.kind;
    HSCRIPT script = plan.script;
    RC rc = plan.scriptRc;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!script)
        return RC_SUCCESS;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_NONE;
    ScriptEngine *engine = nullptr;
    rc = ScriptQueryLanguage(script, &language);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryScriptEngine(mapper, language, &engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (!engine)
        return RC_SUCCESS;
    Value *value = nullptr;
    if (kind != ELEMENT_OFFSET && kind != ELEMENT_STRUCTURE && kind != ELEMENT_STRUCTURE_REF) {
        Result *last = nullptr;
        rc = ResultsQueryLastResultOfElement(mapper->results, element, &last);
        if (rc == RC_SUCCESS && last)
            rc = ResultQueryValue(last, &value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    const ELEMENT_SCRIPTING *scripting = ElementScriptingQuery();
    rc = scripting->setGlobalObject(engine, "currentValue", "Value", value);
    if (rc == RC_SUCCESS)
        rc = scripting->loadScript(engine, script);
    if (rc == RC_SUCCESS)
        rc = scripting->run(engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC CutOpenStart(MapperState *mapper, StructureRun &c)
{
    if (!c.openStart)
        return RC_SUCCESS;
    RC rc = ResultsCut(mapper->results, c.openStart);
    c.openStart = nullptr;
    c.pendingOffsets.clear();
    ForgetOffsetTargetsSince(mapper, c.offsetsMappedAtOpen);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// ---- one element with its repetitions ------------------------------------------------------

namespace {

// Whether an element's results may go without records in a compact
// structure: mapped once, of a fixed length, read the same way every time,
// its value what its bits give (no script, masks or value expression).
void PlanCompact(MapperState *mapper, ElementPlan *plan)
{
    plan->compact = false;
    if (plan->disabled || plan->repeatMin != 1 || plan->repeatMax != 1 || plan->repeatMinExpression ||
        plan->repeatMaxExpression || plan->script || plan->scriptRc != RC_SUCCESS)
        return;
    RESULT_SHAPE_ELEMENT &shape = plan->shape;
    shape = RESULT_SHAPE_ELEMENT{};
    shape.element = plan->element;
    switch (plan->kind) {
    case ELEMENT_NUMBER:
        if (!plan->number.usable || plan->valueExpression || plan->maskCount != 0 || plan->maskRc != RC_SUCCESS ||
            plan->number.endianness == ENDIAN_DYNAMIC)
            return;
        shape.form = RESULT_SHAPE_NUMBER;
        shape.lengthBits = plan->number.bits;
        shape.isFloat = plan->number.isFloat;
        shape.endianness = plan->number.endianness;
        shape.signedType = plan->number.signedType;
        break;
    case ELEMENT_BINARY:
        if (!plan->lazyBinary || StructureElementBinaryQueryFixedBits(plan->element, &shape.lengthBits) != RC_SUCCESS ||
            shape.lengthBits <= 0)
            return;
        shape.form = RESULT_SHAPE_OWN_BYTES;
        break;
    case ELEMENT_STRING: {
        STRING_ELEMENT_TEXT text = {};
        text.codepage = &plan->codepage;
        uint64_t bytes = 0;
        if (!plan->lazyString ||
            StructureElementStringQueryFixedText(mapper, plan->element, &bytes, &text) != RC_SUCCESS || bytes == 0)
            return;
        shape.form = RESULT_SHAPE_TEXT;
        shape.lengthBits = static_cast<int64_t>(bytes * 8);
        plan->text = RESULT_TEXT_RANGE{0, bytes, false, text.factory, text.encoding, nullptr};
        plan->textResolved = text.resolved;
        break;
    }
    default:
        return;
    }
    plan->compact = true;
}

} // namespace

RC BuildElementPlan(MapperState *mapper, const StructureRun &run, StructureElement *element, ElementPlan *plan)
{
    plan->generation = GrammarModelGeneration();
    plan->element = element;
    if (StructureElementQueryEnclosingStructure(element, &plan->enclosing) != RC_SUCCESS)
        plan->enclosing = nullptr;
    HSTRING text = nullptr;
    RC rc = StructureElementQueryType(element, &plan->kind);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryRepeatMin(element, &plan->repeatMin, &text, &plan->repeatMinExpression);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryRepeatMax(element, &plan->repeatMax, &text, &plan->repeatMaxExpression);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    StructureElementQueryDisabled(element, &plan->disabled);
    StructureElementQueryMustMatch(element, &plan->mustMatch);
    const MAPPER_KIND_ACCESS *k = mapper->kinds;
    STRUCTURE_ELEMENT_TYPE kind = plan->kind;
    if (kind == ELEMENT_BINARY || kind == ELEMENT_NUMBER || kind == ELEMENT_STRING) {
        Expression *expression = nullptr;
        if (kind == ELEMENT_NUMBER && k->numberValueExpression &&
            k->numberValueExpression(element, &expression) == RC_SUCCESS)
            plan->valueExpression = expression;
        if (StructureElementQueryMinValue(element, &plan->minimum) != RC_SUCCESS)
            plan->minimum = nullptr;
        if (StructureElementQueryMaxValue(element, &plan->maximum) != RC_SUCCESS)
            plan->maximum = nullptr;
        int32_t fixedCount = 0;
        if (StructureElementQueryFixedValueCount(element, &fixedCount) == RC_SUCCESS && fixedCount > 0) {
            plan->hasFixedValues = true;
            for (int32_t i = 0; i < fixedCount; i++) {
                Value *fixed = nullptr;
                if (StructureElementQueryFixedValueByIndex(element, i, &fixed) == RC_SUCCESS && fixed)
                    plan->fixedValues.push_back(fixed);
            }
        }
        if (kind == ELEMENT_NUMBER && k->numberMaskCount && k->numberMaskByIndex)
            plan->maskRc = k->numberMaskCount(element, &plan->maskCount);
        // the number kind's own read, unless the mapper was handed other kinds
        const ElementKindOps *ops = StructureElementFindKindOps(ELEMENT_NUMBER);
        if (kind == ELEMENT_NUMBER && k->readValue == StructureElementReadValue && ops &&
            ops->readValue == StructureElementNumberReadValue &&
            StructureElementNumberQueryReadPlan(element, &plan->number) != RC_SUCCESS)
            plan->number.usable = false;
        const ElementKindOps *binaryOps = StructureElementFindKindOps(ELEMENT_BINARY);
        plan->lazyBinary = kind == ELEMENT_BINARY && k->readValue == StructureElementReadValue && binaryOps &&
                           binaryOps->readValue == StructureElementBinaryReadValue && !plan->minimum &&
                           !plan->maximum && !plan->hasFixedValues;
        const ElementKindOps *stringOps = StructureElementFindKindOps(ELEMENT_STRING);
        plan->lazyString = kind == ELEMENT_STRING && k->readValue == StructureElementReadValue && stringOps &&
                           stringOps->readValue == StructureElementStringReadValue && !plan->minimum &&
                           !plan->maximum && !plan->hasFixedValues;
        if (kind == ELEMENT_NUMBER && (run.lengthHasVariables || !run.lengthFieldName.empty())) {
            LazyName name(*plan);
            for (size_t i = 0; i < run.variableNames.size(); i++)
                if (run.variableNames[i] == name.str())
                    plan->lengthSlots.push_back(i);
            plan->lengthField = !run.lengthFieldName.empty() && name.str() == run.lengthFieldName;
        }
    }
    plan->scriptRc = StructureElementQueryScript(element, &plan->script);
    PlanCompact(mapper, plan);
    plan->built = true;
    return RC_SUCCESS;
}

namespace {

// The element an element mapping repeats and the plan it reads.
struct ElementFollow {
    explicit ElementFollow(ElementPlan &shared)
        : plan(&shared), element(shared.element), enclosing(shared.enclosing), kind(shared.kind),
          generation(shared.generation)
    {
    }
    ElementPlan *plan;
    std::unique_ptr<ElementPlan> own;
    StructureElement *element;
    HSTRUCTURE enclosing;
    STRUCTURE_ELEMENT_TYPE kind;
    uint64_t generation;
    bool gone = false;
};

// After a script changed the grammar: the repetitions go on with the
// element's settings as they are now, or end (gone) when the element was
// taken out of its structure (it may be freed) or became another kind.
__attribute__((noinline)) RC FollowChangedGrammar(MapperState *mapper, StructureRun &c, ElementFollow &f)
{
    f.generation = GrammarModelGeneration();
    if (f.gone || !StillThere(f.element, f.enclosing)) {
        f.gone = true;
        return RC_SUCCESS;
    }
    try {
        f.own.reset(new ElementPlan);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    f.plan = f.own.get();
    RC rc = BuildElementPlan(mapper, c, f.element, f.plan);
    if (rc != RC_SUCCESS)
        return rc;
    f.gone = f.plan->kind != f.kind;
    return RC_SUCCESS;
}

} // namespace

RC MapElement(MapperState *mapper, StructureRun *run, StructureElement *element, int64_t budget)
{
    ElementPlan plan;
    RC rc = BuildElementPlan(mapper, *run, element, &plan);
    if (rc != RC_SUCCESS)
        return rc;
    return MapPlannedElement(mapper, run, plan, budget);
}

RC MapPlannedElement(MapperState *mapper, StructureRun *run, ElementPlan &shared, int64_t budget)
{
    StructureRun &c = *run;
    // The plan the repetitions read: the shared one, or one of this mapping's
    // own once a script changed the grammar (a mapping of the same structure
    // nested in this one may then plan another element in the shared one).
    ElementFollow f(shared);
    ElementPlan *&plan = f.plan;
    StructureElement *element = f.element;
    STRUCTURE_ELEMENT_TYPE kind = f.kind;
    bool &gone = f.gone;
    RC rc = plan->repeatMinExpression
                ? MapperEvaluateSigned(mapper, plan->repeatMinExpression, nullptr, nullptr, &c.elementRepeatMin)
                : (c.elementRepeatMin = plan->repeatMin, RC_SUCCESS);
    if (rc == RC_SUCCESS)
        rc = plan->repeatMaxExpression
                 ? MapperEvaluateSigned(mapper, plan->repeatMaxExpression, nullptr, nullptr, &c.elementRepeatMax)
                 : (c.elementRepeatMax = plan->repeatMax, RC_SUCCESS);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    auto left = [&c]() -> uint64_t {
        Wide inRange = static_cast<Wide>(c.available) - c.consumed - c.iterationConsumed;
        Wide inIteration = static_cast<Wide>(c.iterationLength) - c.iterationConsumed;
        return ClampToU64(std::min(inRange, inIteration));
    };
    if (c.elementRepeatMin == 0 && left() == 0)
        return RC_SUCCESS;
    bool mustMatch = plan->mustMatch;
    c.elementBits = 0;
    c.elementRepetitions = 0;
    std::string name;
    while (c.elementRepeatMax == -1 || c.elementRepetitions < c.elementRepeatMax) {
        uint64_t p = ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed);
        int64_t b = ClampToI64(std::min<Wide>(left(), static_cast<Wide>(budget) - c.elementBits));
        int64_t bitsRead = 0;
        switch (kind) {
        case ELEMENT_BINARY:
        case ELEMENT_NUMBER:
        case ELEMENT_STRING:
            rc = ReadValueKind(mapper, c, *plan, p, b, mustMatch, &bitsRead);
            break;
        case ELEMENT_CUSTOM:
        case ELEMENT_GRAMMAR_REF:
        case ELEMENT_SCRIPT: {
            Value *value = nullptr;
            bool outOfData = false, enabled = false;
            rc = mapper->kinds->readValue(mapper, element, static_cast<int64_t>(p), b, &value, &bitsRead, &outOfData,
                                          &enabled);
            if (value)
                ValueDestroy(value);
            // The engine of the element's language could not be made (said
            // once when it was asked for): this element fails, the mapping
            // goes on.
            if (rc == RC_LUA_ENGINE_NOT_INITIALIZED && kind != ELEMENT_GRAMMAR_REF) {
                MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_ERROR,
                              mapper->scriptsWithheld ? "Element '%s' not mapped: the grammar's scripts are disabled"
                                                      : "Element '%s' not mapped: its script language has no engine",
                              MapperElementName(element).c_str());
                rc = RC_SUCCESS;
                outOfData = true;
            }
            if (rc != RC_SUCCESS || outOfData)
                c.failed = true;
            break;
        }
        case ELEMENT_STRUCTURE: {
            HSTRUCTURE structure = nullptr;
            rc = StructureElementStructureQueryStructure(element, &structure);
            if (rc == RC_SUCCESS && structure) {
                StructureRequest request = {structure,
                                            nullptr,
                                            false,
                                            true,
                                            static_cast<int64_t>(p),
                                            static_cast<uint64_t>(std::max<int64_t>(b, 0)),
                                            c.level + 1};
                StructureOutcome outcome;
                rc = MapStructureBits(mapper, request, &outcome);
                bitsRead = outcome.bitsConsumed;
                if (!outcome.success)
                    c.failed = true;
                if (outcome.canceled)
                    c.canceled = true;
            }
            break;
        }
        case ELEMENT_STRUCTURE_REF: {
            if (!mapper->kinds->structureRefStructure) {
                TRACE_ERROR("Structure references are not available");
                c.failed = true;
                rc = FAIL(RC_NOT_IMPLEMENTED);
                break;
            }
            rc = MapFloatingStructures(mapper, c, &p, &b);
            if (rc == RC_SUCCESS && GrammarModelGeneration() != f.generation)
                rc = FollowChangedGrammar(mapper, c, f);
            if (rc != RC_SUCCESS || c.canceled || gone)
                break;
            HSTRUCTURE referenced = nullptr;
            bool placeholder = false;
            rc = mapper->kinds->structureRefStructure(element, &referenced);
            if (rc == RC_SUCCESS && referenced)
                rc = StructureQueryIsPlaceholder(referenced, &placeholder);
            if (rc != RC_SUCCESS)
                break;
            if (!referenced || placeholder) {
                name = MapperElementName(element);
                MapperMessage(mapper, c.debug, p, SEVERITY_ERROR, "Structure for element '%s' not set!", name.c_str());
                TRACE_ERROR("Structure for element '%s' doesn't exist!", name.c_str());
                break;
            }
            HSTRING resultName = nullptr;
            StructureElementQueryName(element, &resultName);
            StructureRequest request = {referenced,
                                        resultName,
                                        false,
                                        true,
                                        static_cast<int64_t>(p),
                                        static_cast<uint64_t>(std::max<int64_t>(b, 0)),
                                        c.level + 1};
            StructureOutcome outcome;
            rc = MapStructureBits(mapper, request, &outcome);
            bitsRead = outcome.bitsConsumed;
            if (!outcome.success)
                c.failed = true;
            if (outcome.canceled)
                c.canceled = true;
            break;
        }
        case ELEMENT_OFFSET:
            rc = ReadOffset(mapper, c, element, p, b, &bitsRead);
            break;
        default:
            TRACE_ERROR("Invalid structure element: '%d'", static_cast<int>(kind));
            break;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if (GrammarModelGeneration() != f.generation && (rc = FollowChangedGrammar(mapper, c, f)) != RC_SUCCESS)
            return rc;
        if (c.failed || c.canceled) {
            if (c.verbose)
                MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_DEBUG, "Failed to read element '%s'",
                              gone ? "" : MapperElementName(element).c_str());
            return RC_SUCCESS;
        }
        if (bitsRead < 1)
            return RC_SUCCESS;
        c.iterationConsumed += static_cast<uint64_t>(bitsRead);
        c.elementBits += bitsRead;
        c.elementRepetitions++;
        c.elementsMapped++;
        if (static_cast<Wide>(c.consumed) + c.iterationConsumed > static_cast<Wide>(c.available)) {
            if (c.verbose)
                MapperMessage(mapper, c.debug | LOG_FLAG_HIGHLIGHT, p, SEVERITY_INFO,
                              "Actual structure length '%ld' exceeds defined length '%ld'",
                              static_cast<long>(c.iterationConsumed / 8 + c.consumed / 8),
                              static_cast<long>(c.iterationLength / 8));
            c.failed = true;
            return RC_SUCCESS;
        }
        if (gone)
            return RC_SUCCESS;
        if (plan->script || plan->scriptRc != RC_SUCCESS) {
            rc = RunElementScript(mapper, *plan);
            if (rc == RC_SUCCESS && GrammarModelGeneration() != f.generation)
                rc = FollowChangedGrammar(mapper, c, f);
            if (rc != RC_SUCCESS || gone)
                return rc;
        }
        if (static_cast<Wide>(c.iterationConsumed) == c.iterationLength)
            return RC_SUCCESS;
        if (c.order == ORDER_VARIABLE) {
            TRACE_INFO("Order: Variable");
            return RC_SUCCESS;
        }
        if (c.failed)
            return RC_SUCCESS;
    }
    return RC_SUCCESS;
}

// ---- one structure over a range of bits ------------------------------------------------------

namespace {

// One structure mapped over a range of bits: the run's state and the steps of
// its loop.  The driver (Map) sets up, then repeats the stop decision, the
// close of the open iteration, the alignment and start of a new one and the
// mapping of its elements, and finishes.  While it maps, the mapper points at
// its state, so that element kinds and scripts see the current structure.
class StructureMapping {
public:
    StructureMapping(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome)
        : mapper_(mapper), request_(request), outcome_(outcome), saved_(mapper->run)
    {
        c_.structure = request.structure;
        c_.level = request.level;
        c_.start = request.startBits;
        c_.available = request.availableBits;
        c_.iterationLength = ClampToI64(request.availableBits);
        mapper_->run = &c_;
    }
    ~StructureMapping() { mapper_->run = saved_; }
    StructureMapping(const StructureMapping &) = delete;
    StructureMapping &operator=(const StructureMapping &) = delete;

    RC Map()
    {
        bool ready = false;
        RC rc = SetUp(&ready);
        if (rc != RC_SUCCESS || !ready)
            return rc;
        // a structure that fails takes back every result it added
        ResultsQueryLastResult(mapper_->results, &lastBefore_);
        offsetsMappedBefore_ = mapper_->offsetsMappedOrder.size();
        RC loopRc = Iterate();
        // an iteration left open by an error goes, so results stay nested; a
        // cancelled run keeps what it made (its caller lets it go, and cutting
        // millions of results would only delay the cancel)
        if (c_.openStart && !c_.canceled) {
            rc = CutOpenStart(mapper_, c_);
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
        }
        return Finish(loopRc);
    }

private:
    uint64_t Position() const { return ClampToU64(static_cast<Wide>(c_.start) + c_.consumed); }

    void Output(bool ok)
    {
        outcome_->bitsConsumed = ClampToI64(static_cast<Wide>(c_.skipped) + c_.consumed);
        outcome_->success = ok;
        outcome_->canceled = c_.canceled;
    }

    // The end of a set-up that maps nothing: the deferred messages of a
    // successful one are delivered.
    RC EndSetUp(bool ok)
    {
        if (ok && mapper_->logSrc) {
            RC replay = LogSrcReplayMessages(mapper_->logSrc, false);
            if (replay != RC_SUCCESS)
                REPORT_RC(replay);
        }
        Output(ok);
        return RC_SUCCESS;
    }
    // An error ends the set-up; the replay and the outputs still follow.
    RC FailSetUp(RC rc, bool ok)
    {
        REPORT_RC(rc);
        EndSetUp(ok);
        return rc;
    }

    // ---- set-up: the structure's attributes, its counts and its length ----

    RC SetUp(bool *ready)
    {
        HSTRUCTURE structure = c_.structure;
        try {
            c_.plan = &mapper_->structurePlans[structure];
        } catch (const std::bad_alloc &) {
            c_.plan = &ownPlan_; // planned for this mapping alone
        }
        bool debug = false;
        RC rc = StructureQueryDebug(structure, &debug);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        c_.debug = debug ? LOG_FLAG_FORCED : 0;
        c_.verbose = debug || mapper_->debugMessages;

        bool disabled = false;
        rc = StructureQueryDisabled(structure, &disabled);
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, true);
        if (disabled)
            return EndSetUp(true);
        if (c_.level > MAPPER_MAX_LEVEL) {
            MapperMessage(mapper_, c_.debug, static_cast<uint64_t>(c_.start), SEVERITY_ERROR,
                          "Structure recursion level reached '%d' - stop here", static_cast<int>(c_.level));
            Output(false);
            return RC_SUCCESS;
        }
        // made for the grammar as it was before a script changed it: its name
        // and length are found again (its elements' plans carry their own
        // generation, and outer mappings of the structure may hold them)
        uint64_t generation = GrammarModelGeneration();
        if (c_.plan->generation != generation) {
            c_.plan->generation = generation;
            c_.plan->named = false;
            c_.plan->lengthKnown = false;
        }
        c_.generation = generation;
        if (!c_.plan->named) {
            c_.plan->nameText = MapperStructureName(structure);
            c_.plan->named = true;
        }
        c_.nameText = c_.plan->nameText;
        StructureQueryName(structure, &c_.name);

        bool counted = false;
        rc = ReadRepeatCounts(&counted);
        if (rc != RC_SUCCESS || !counted)
            return rc;
        rc = StructureQueryOrder(structure, &c_.order);
        if (rc == RC_SUCCESS)
            rc = StructureQueryElementCount(structure, &c_.elementCount);
        bool nameNotFound = false;
        if (rc == RC_SUCCESS)
            rc = PrepareStructureLength(mapper_, c_, &nameNotFound);
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, !c_.failed);
        if (c_.lengthRefused) {
            c_.consumed = c_.skipped = 0;
            return EndSetUp(false);
        }
        if (nameNotFound) {
            c_.consumed = c_.skipped = 0;
            c_.failed = true;
        }
        if (DeclaredBits(c_) > static_cast<Wide>(c_.available)) {
            MapperMessage(mapper_, c_.debug, static_cast<uint64_t>(c_.start), SEVERITY_INFO,
                          "Length field of size '%ld' exceeds remaining size '%ld'", static_cast<long>(c_.length),
                          static_cast<long>(c_.available / 8));
            return EndSetUp(true);
        }
        if (c_.elementCount == 0 && c_.length == 0 && !c_.lengthExpression && !c_.lengthText) {
            bool isStart = false;
            StructureQueryIsStartNode(structure, &isStart);
            if (isStart) {
                c_.length = static_cast<int64_t>(c_.available / 8);
            } else if (c_.lengthSet) {
                return EndSetUp(true);
            } else {
                MapperMessage(mapper_, c_.debug, static_cast<uint64_t>(c_.start), SEVERITY_WARNING,
                              "Structure '%s' is empty and size was not explicitely set", c_.nameText.c_str());
                return EndSetUp(!c_.failed);
            }
        }
        int64_t alignment = 0;
        rc = StructureQueryAlignment(structure, &alignment);
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, !c_.failed);
        c_.alignment = alignment > 0 ? static_cast<uint64_t>(alignment) : 0;
        *ready = true;
        return RC_SUCCESS;
    }

    // The least and most iterations, and the count a count element gives.
    RC ReadRepeatCounts(bool *counted)
    {
        HSTRUCTURE structure = c_.structure;
        uint64_t number = 0;
        HSTRING text = nullptr;
        Expression *expression = nullptr;
        RC rc = StructureQueryRepeatMin(structure, &number, &text, &expression);
        if (rc == RC_SUCCESS)
            rc = EvaluateCount(mapper_, number, expression, &c_.repeatMin);
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, !c_.failed);
        if (c_.available < 1 && c_.repeatMin == 0) {
            Output(false);
            return RC_SUCCESS;
        }
        expression = nullptr;
        rc = StructureQueryRepeatMax(structure, &number, &text, &expression);
        if (rc == RC_SUCCESS)
            rc = EvaluateCount(mapper_, number, expression, &c_.repeatMax);
        StructureElement *countElement = nullptr;
        if (rc == RC_SUCCESS)
            rc = StructureQueryRepeatCountElement(structure, &countElement);
        if (rc == RC_SUCCESS && countElement) {
            Result *last = nullptr;
            rc = ResultsQueryLastResultOfElement(mapper_->results, countElement, &last);
            if (rc == RC_SUCCESS && !last) {
                MapperMessage(mapper_, c_.debug | LOG_FLAG_HIGHLIGHT, static_cast<uint64_t>(c_.start), SEVERITY_ERROR,
                              "Repeat count element '%s' of structure '%s' not found",
                              MapperElementName(countElement).c_str(), c_.nameText.c_str());
                Output(false);
                return RC_SUCCESS;
            }
            Value *value = nullptr;
            if (rc == RC_SUCCESS)
                rc = ResultQueryValue(last, &value);
            VALUE_TYPE type = static_cast<VALUE_TYPE>(0);
            if (rc == RC_SUCCESS && value && ValueQueryType(value, &type) == RC_SUCCESS &&
                (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED)) {
                int64_t count = 0;
                ValueQueryNumberSigned(value, &count);
                // Counts are 32 bits wide, as grammar files give them: a larger
                // one wraps, and a count of -1 reads as no count (the value
                // that means none), so such a structure repeats as if uncounted.
                c_.repeatCount = static_cast<int32_t>(count);
            }
        }
        if (rc != RC_SUCCESS)
            return FailSetUp(rc, !c_.failed);
        *counted = true;
        return RC_SUCCESS;
    }

    // ---- the loop ----

    // Returns the error that ended the loop, if one did.
    RC Iterate()
    {
        for (;;) {
            c_.failed = false;
            uint64_t where = Position();
            DecideStop(where);
            RC rc = CloseIteration();
            if (rc != RC_SUCCESS)
                return rc;
            if (c_.stop)
                return RC_SUCCESS;
            bool stop = false;
            rc = BeginIteration(where, &stop);
            if (rc != RC_SUCCESS || stop)
                return rc;
            rc = MapIteration(where, &stop);
            if (rc != RC_SUCCESS || stop)
                return rc;
            // A structure repeated millions of times reports its progress,
            // and hears a cancel, while it repeats, not only when it ends.
            if (++iterationsSinceReport_ == kIterationsPerReport) {
                iterationsSinceReport_ = 0;
                rc = ReportProgress();
                if (rc != RC_SUCCESS || c_.canceled)
                    return rc;
            }
        }
    }

    // The stop decision before each iteration: the first reason that holds
    // stops the structure, and says why when it is verbose.
    void DecideStop(uint64_t where)
    {
        const char *name = c_.nameText.c_str();
        if (c_.repeatMax == 0) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                              "Stop mapping '%s' - maximum repeat count '%d' reached", name, 0);
            c_.repeatMaxZero = c_.stop = true;
        } else if (c_.iteration > 0 && c_.iterationConsumed == 0 && !(c_.lengthSet && c_.iterationLength != 0)) {
            if (c_.verbose) {
                if (!c_.lengthSet)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - no more elements mapped in last iteration", name);
                else
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - maximum structure size is zero", name);
            }
            c_.stop = true;
        } else if (c_.repeatMax != -1 && c_.iteration >= c_.repeatMax) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                              "Stop mapping '%s' - maximum repeat count '%d' reached", name,
                              static_cast<int>(c_.repeatMax));
            c_.stop = true;
        } else if (c_.repeatCount != -1 && c_.iteration >= c_.repeatCount) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG, "Stop mapping '%s' - repeat count '%d' reached",
                              name, static_cast<int>(c_.repeatCount));
            c_.stop = true;
        } else if (c_.consumed >= c_.available) {
            if (c_.verbose) {
                bool isStart = false;
                StructureQueryIsStartNode(c_.structure, &isStart);
                MapperMessage(mapper_, c_.debug | (isStart ? LOG_FLAG_FORCED | LOG_FLAG_HIGHLIGHT : 0), where,
                              SEVERITY_DEBUG, "Stop mapping '%s' - remaining size '%lld' consumed", name,
                              static_cast<long long>(c_.available / 8));
            }
            c_.stop = true;
        } else if (c_.iterationLength == 0) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                              "Stop mapping '%s' - maximum structure size is zero", name);
            c_.stop = true;
        } else if (c_.order == ORDER_VARIABLE) {
            if (c_.elementsMapped == 0) {
                TRACE_INFO("Order: Variable");
                if (c_.verbose)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - no more element matched", name);
                c_.stop = true;
            } else if (static_cast<Wide>(c_.consumed) == c_.iterationLength) {
                TRACE_INFO("Order: Variable");
                if (c_.verbose)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                                  "Stop mapping '%s' - maximum length of structure '%lld' reached", name,
                                  static_cast<long long>(c_.iterationLength / 8));
                c_.stop = true;
            }
        }
    }

    // Padding: the open iteration is closed, extended to the declared length
    // when the structure stops short of it, to the end of the range when it
    // fills it, or to the iteration's length; an iteration that holds nothing
    // leaves no empty start behind.
    RC CloseIteration()
    {
        if (!c_.openStart)
            return RC_SUCCESS;
        Wide declared = DeclaredBits(c_);
        Wide u = 0;
        if (c_.stop && declared > static_cast<Wide>(c_.alignmentSkip) + c_.consumed) {
            u = declared - c_.consumed;
        } else if (request_.fill) {
            u = static_cast<Wide>(c_.available) - c_.consumed;
        } else if (c_.iterationLength > 0 && c_.lengthSet) {
            u = static_cast<Wide>(c_.iterationLength) - c_.iterationConsumed;
            if (u + c_.consumed + c_.alignmentSkip > static_cast<Wide>(c_.available)) {
                u = static_cast<Wide>(c_.available) - c_.consumed;
                c_.stop = true;
            }
        }
        if (u < 0)
            u = 0;
        // never past the range
        if (u > static_cast<Wide>(c_.available) - c_.consumed)
            u = std::max<Wide>(static_cast<Wide>(c_.available) - c_.consumed, 0);
        if (c_.order == ORDER_VARIABLE && !c_.stop)
            return RC_SUCCESS;
        RC rc;
        if (u == 0 && c_.consumed == consumedAtOpen_) {
            rc = CutOpenStart(mapper_, c_);
        } else {
            rc = ResultsAddStructureEnd(mapper_->results, mapper_->view,
                                        ClampToU64(static_cast<Wide>(c_.start) + c_.consumed + u), nullptr);
            c_.consumed += static_cast<uint64_t>(u);
            c_.openStart = nullptr;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }

    // A new pass; unless an iteration is still open (variable order), a new
    // iteration starts: its length variables are found again, it is aligned,
    // and its structure start is added.
    RC BeginIteration(uint64_t where, bool *stop)
    {
        c_.alignmentSkip = 0;
        c_.elementsMapped = 0;
        c_.iterationConsumed = 0;
        if (c_.openStart)
            return RC_SUCCESS;
        if (c_.perIterationLength) {
            for (LENGTH_VARIABLE &v : c_.lengthVariables)
                if (!v.fixed)
                    v.found = false;
            c_.lengthResolved = c_.lengthSet = false;
        }
        RC rc = Align(where, stop);
        if (rc != RC_SUCCESS || *stop)
            return rc;
        uint64_t at = Position();
        rc = ResultsAddStructureStart(mapper_->results, mapper_->view, c_.structure, at,
                                      static_cast<int32_t>(c_.iteration), request_.resultName,
                                      request_.addSizeToEnclosing, &c_.openStart);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        consumedAtOpen_ = c_.consumed;
        c_.offsetsMappedAtOpen = mapper_->offsetsMappedOrder.size();
        if (c_.verbose)
            MapperMessage(mapper_, c_.debug, at, SEVERITY_DEBUG, "Try '%s' at pos '%ld' ...", c_.nameText.c_str(),
                          static_cast<long>(at / 8));
        return RC_SUCCESS;
    }

    // Alignment: the iteration starts at the next multiple of the alignment,
    // the skipped bits shown as the alignment element when there is one.  An
    // iteration that no longer fits ends the structure; iterations accepted
    // before keep their bits and results.
    RC Align(uint64_t where, bool *stop)
    {
        if (c_.alignment == 0)
            return RC_SUCCESS;
        Wide unit = static_cast<Wide>(c_.alignment) * 8;
        Wide r = (static_cast<Wide>(c_.start) + c_.consumed) % unit;
        if (r == 0)
            return RC_SUCCESS;
        Wide skip = unit - r;
        if (skip + static_cast<Wide>(c_.length) * 8 > static_cast<Wide>(c_.available) - c_.consumed) {
            MapperMessage(mapper_, c_.debug, where, SEVERITY_ERROR,
                          "Alignment '%ld' bits + structure size '%ld' exceeds remaining size '%ld'",
                          static_cast<long>(skip), static_cast<long>(c_.length), static_cast<long>(c_.available / 8));
            if (c_.iteration == 0)
                c_.consumed = c_.skipped = 0;
            c_.failed = c_.iteration == 0;
            *stop = true;
            return RC_SUCCESS;
        }
        if (c_.verbose)
            MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG,
                          "Skip '%d' bits at pos '%ld' due to alignment of '%d' bytes", static_cast<int>(skip),
                          static_cast<long>(c_.start / 8 + static_cast<int64_t>(c_.consumed / 8)),
                          static_cast<int>(c_.alignment));
        StructureElement *alignmentElement = nullptr;
        StructureQueryAlignmentElement(c_.structure, &alignmentElement);
        if (alignmentElement) {
            RC rc = ResultsAddStructureElementAt(mapper_->results, mapper_->view, alignmentElement, Position(),
                                                 static_cast<int64_t>(skip), 0, nullptr, nullptr);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
        c_.skipped += static_cast<uint64_t>(skip);
        c_.start += static_cast<int64_t>(skip);
        c_.available -= static_cast<uint64_t>(skip);
        c_.iterationLength = ClampToI64(std::min<Wide>(c_.iterationLength, c_.available));
        c_.alignmentSkip = static_cast<uint64_t>(skip);
        return RC_SUCCESS;
    }

    // One iteration: the elements, then the structures its offsets refer to.
    // An iteration of fixed order that misses an element, or a first
    // iteration of variable order that matches none, is taken back and ends
    // the structure.
    RC MapIteration(uint64_t where, bool *stop)
    {
        if (c_.elementCount <= 0) {
            c_.iteration++;
            return RC_SUCCESS;
        }
        RC rc = MapStructureElements(mapper_, c_);
        if (rc != RC_SUCCESS)
            return rc;
        *stop = true;
        if (c_.canceled)
            return RC_SUCCESS;
        if (c_.order != ORDER_VARIABLE && c_.failed) {
            if (c_.elementsMapped < c_.elementCount)
                return CutOpenStart(mapper_, c_);
        } else if (c_.order == ORDER_VARIABLE && c_.iterationConsumed == 0 && c_.iteration == 0) {
            if (c_.verbose)
                MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG, "No element of structure '%s' matched",
                              c_.nameText.c_str());
            return CutOpenStart(mapper_, c_);
        }
        c_.consumed += c_.iterationConsumed;
        if (!c_.pendingOffsets.empty()) {
            bool failedBefore = c_.failed;
            rc = ProcessOffsetStructures(mapper_, c_);
            c_.failed = failedBefore || c_.failed;
            if (rc != RC_SUCCESS)
                return rc;
            if (c_.canceled) {
                c_.iteration++;
                return RC_SUCCESS;
            }
        }
        c_.iteration++;
        *stop = false;
        return RC_SUCCESS;
    }

    // ---- finish: the verdict, padding to the declared length, progress ----

    RC TakeBack()
    {
        if (!lastBefore_)
            return RC_SUCCESS;
        RC cut = ResultsCutAfter(mapper_->results, lastBefore_);
        c_.openStart = nullptr;
        c_.pendingOffsets.clear();
        ForgetOffsetTargetsSince(mapper_, offsetsMappedBefore_);
        return cut;
    }

    RC Finish(RC loopRc)
    {
        // A cancelled run ends here and keeps what it made: taking a
        // structure back would cut its results one by one (millions under a
        // repeated structure), and its caller lets the whole run go anyway.
        if (c_.canceled) {
            Output(false);
            return loopRc;
        }
        uint64_t where = Position();
        RC rc;
        if (c_.iteration < c_.repeatMin && c_.iterationLength > 0) {
            c_.failed = true;
            rc = TakeBack();
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
            Output(false);
            return loopRc;
        }
        bool ok;
        if (c_.abort && c_.iteration == 0)
            ok = false;
        else if (c_.iteration >= c_.repeatMin)
            ok = true;
        else if (!c_.abort)
            ok = true;
        else
            ok = !c_.failed;
        c_.failed = !ok;
        if (!ok) {
            rc = TakeBack();
            if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
                loopRc = rc;
        }
        if (c_.verbose && ok && !(c_.abort && c_.iteration == 0))
            MapperMessage(mapper_, c_.debug, where, SEVERITY_DEBUG, "Processed '%s' ...", c_.nameText.c_str());
        if (!c_.repeatMaxZero) {
            Wide declared = std::min<Wide>(DeclaredBits(c_), c_.available);
            if (static_cast<Wide>(c_.consumed) < declared) {
                if (c_.verbose)
                    MapperMessage(mapper_, c_.debug, where, SEVERITY_INFO, "Skip '%d' bytes at pos '%ld' ...",
                                  static_cast<int>(declared / 8 - c_.consumed / 8),
                                  static_cast<long>(c_.start / 8 + static_cast<int64_t>(c_.consumed / 8)));
                c_.consumed = static_cast<uint64_t>(declared);
            }
        }
        rc = ResultsWalk(mapper_->results, mapper_->walkCallback, mapper_->walkContext, false);
        if (rc != RC_SUCCESS && loopRc == RC_SUCCESS)
            loopRc = rc;
        rc = ReportProgress();
        if (rc != RC_SUCCESS && loopRc == RC_SUCCESS) {
            REPORT_RC(rc);
            loopRc = rc;
        }
        if (ok && mapper_->logSrc) {
            rc = LogSrcReplayMessages(mapper_->logSrc, false);
            if (rc != RC_SUCCESS)
                REPORT_RC(rc);
        }
        Output(ok);
        return loopRc;
    }

    // Progress after each structure; the callback may cancel the run.  Its
    // error is reported only when it is the first of the structure.
    RC ReportProgress()
    {
        if (!mapper_->progress)
            return RC_SUCCESS;
        double total = static_cast<double>(mapper_->fileLength) * 8.0;
        double done = static_cast<double>(static_cast<Wide>(c_.lengthOffset) * 8 + c_.consumed + c_.start);
        // an empty file is done as soon as it starts
        double percent = total > 0 ? done * 100.0 / total : 100.0;
        bool cancel = false;
        RC rc = mapper_->progress(mapper_->progressContext, mapper_, "Mapping structures ...", percent, &cancel);
        if (cancel)
            c_.canceled = true;
        return rc;
    }

    MapperState *mapper_;
    const StructureRequest &request_;
    StructureOutcome *outcome_;
    StructureRun *saved_;
    StructureRun c_;
    StructurePlan ownPlan_;
    Result *lastBefore_ = nullptr;
    size_t offsetsMappedBefore_ = 0; // the run's offset targets before this structure
    uint64_t consumedAtOpen_ = 0;
    static constexpr int kIterationsPerReport = 64;
    int iterationsSinceReport_ = 0;
};

} // namespace

RC MapStructureBits(MapperState *mapper, const StructureRequest &request, StructureOutcome *outcome)
{
    StructureMapping mapping(mapper, request, outcome);
    return mapping.Map();
}
