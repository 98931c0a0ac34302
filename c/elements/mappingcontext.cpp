// The mapping context: the queries of the mapping-runtime record and
// expression evaluation in the mapper's context.
#include "mappingcontext.h"

#include "expression.h"
#include "mappingruntime.h"
#include "qorstring.h"
#include "stringfactory.h"
#include "structure.h"
#include "value.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Answers what a mapping run asks of its mapper: current state, endianness, script engines,
// resolved encodings and expression values. The plain queries copy fields of the shared record,
// while work that needs the mapper itself goes through its operations table, which may be null. An
// expression is evaluated through a binding kept in the run cache, its variables looked up first
// as numbers; when no binding can be made, the evaluator calls back for each variable instead.
// Both paths leave the result in the mapper's scratch value. The run cache appears on first use
// and lasts until StructureMapperReleaseRunCache.
#define QUERY_FIELD(function, type, field)                                                                             \
    RC function(StructureMapper *mapper, type *out)                                                                    \
    {                                                                                                                  \
        if (!mapper)                                                                                                   \
            return FAIL(RC_INVALID_PARAMETER);                                                                         \
        if (out)                                                                                                       \
            *out = mapper->field;                                                                                      \
        return RC_SUCCESS;                                                                                             \
    }

// These queries hand out the record's own pointers and add no reference. A null out pointer is
// accepted and simply leaves nothing written; a null mapper is refused.
QUERY_FIELD(StructureMapperQueryCurrentByteArray, ByteArray *, byteArray)
QUERY_FIELD(StructureMapperQueryCurrentByteView, ByteView *, view)
QUERY_FIELD(StructureMapperQueryCurrentGrammar, HGRAMMAR, grammar)
QUERY_FIELD(StructureMapperQueryCurrentLogSrc, LogSrc *, logSrc)
QUERY_FIELD(StructureMapperQueryCurrentResults, HPARSINGRESULTS, results)
QUERY_FIELD(StructureMapperQueryCurrentStructure, HSTRUCTURE, currentStructure)
QUERY_FIELD(StructureMapperQueryCurrentStructureElement, StructureElement *, currentElement)
QUERY_FIELD(StructureMapperQueryScratchValue, Value *, scratch)
QUERY_FIELD(StructureMapperQueryStringFactory, StringFactory *, factory)

RC StructureMapperQueryCurrentOffset(StructureMapper *mapper, uint64_t *offset)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // The record counts in bits, so the division rounds down to the byte that holds the position:
    // bit 20 gives offset 2.
    if (offset)
        *offset = mapper->currentOffset / 8;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentRemainingSize(StructureMapper *mapper, uint64_t *size)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // A partial last byte is dropped here as well: 15 remaining bits give 1 byte.
    if (size)
        *size = mapper->remainingSize / 8;
    return RC_SUCCESS;
}

// Takes bits although the matching queries answer in bytes: a remaining size set as 80 is read
// back as 10. The structure and element pointers are stored as given, with no reference taken, and
// the dynamic endianness is left as it was.
RC StructureMapperSetCurrentState(StructureMapper *mapper, HSTRUCTURE structure, StructureElement *element,
                                  uint64_t offsetBits, uint64_t remainingBits)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->currentStructure = structure;
    mapper->currentElement = element;
    mapper->currentOffset = offsetBits;
    mapper->remainingSize = remainingBits;
    return RC_SUCCESS;
}

// An endianness set on the mapper wins over the current structure's default. Unlike the plain
// field queries, this needs an out pointer.
RC StructureMapperQueryEffectiveEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness)
{
    if (!mapper || !endianness)
        return FAIL(RC_INVALID_PARAMETER);
    if (mapper->dynamicEndianness != ENDIAN_UNDEFINED) {
        *endianness = mapper->dynamicEndianness;
        return RC_SUCCESS;
    }
    *endianness = ENDIAN_UNDEFINED;
    // Having no current structure is not an error: the caller gets success with ENDIAN_UNDEFINED
    // and has to handle that value.
    if (!mapper->currentStructure)
        return RC_SUCCESS;
    RC rc = StructureQueryDefaultEndianness(mapper->currentStructure, endianness);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Gives the effective endianness rather than the raw field, so while none is set on the mapper the
// answer comes from the current structure's default.
RC StructureMapperQueryDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness)
{
    return StructureMapperQueryEffectiveEndianness(mapper, endianness);
}

// Setting ENDIAN_UNDEFINED takes the override away again, since the effective query then falls
// through to the structure's default.
RC StructureMapperSetDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE endianness)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    mapper->dynamicEndianness = endianness;
    return RC_SUCCESS;
}

RC StructureMapperQueryScriptEngine(StructureMapper *mapper, SCRIPT_LANGUAGE language, ScriptEngine **engine)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // Cleared before anything can return, so a mapper without operations reports success with a
    // null engine. Callers must test the engine as well as the return code.
    if (engine)
        *engine = nullptr;
    if (!engine || !mapper->operations)
        return RC_SUCCESS;
    RC rc = mapper->operations->queryScriptEngine(mapper, language, engine);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperQueryCanceled(StructureMapper *mapper, bool *canceled)
{
    if (!mapper || !canceled)
        return FAIL(RC_INVALID_PARAMETER);
    *canceled = false;
    // Without operations there is nobody to ask, and the run counts as not canceled.
    if (!mapper->operations)
        return RC_SUCCESS;
    RC rc = mapper->operations->queryCanceled(mapper, canceled);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// The context pointer handed to ExpressionEvaluate. It borrows everything it points to and lives
// on the stack of StructureMapperEvaluateExpression for that one call.
struct LookupScope {
    // Ended by a null pointer; slots has an entry at the same index for each name. Either pointer
    // may be null, and the slots are then skipped.
    const char *const *names;
    LENGTH_VARIABLE *slots;
    StructureMapper *mapper;
};

// The evaluator's variable look-up: the caller's slots first, then the newest
// element result of that name; "this." looks only inside the structure being
// mapped.
RC LookupMappingVariable(Expression *, HSTRING name, Value *value, void *context, bool *found)
{
    *found = false;
    auto *scope = static_cast<LookupScope *>(context);
    const char *text = nullptr;
    // An unreadable name counts as a variable that was not found, not as a failure of the
    // evaluation.
    if (!name || StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return RC_SUCCESS;
    static const char kThis[] = "this.";
    // sizeof counts the terminating zero, hence the minus 1: five characters are compared, and
    // "this.len" leaves the bare name "len".
    bool local = std::strncmp(text, kThis, sizeof(kThis) - 1) == 0;
    const char *bare = local ? text + sizeof(kThis) - 1 : text;
    if (scope->names && scope->slots) {
        for (int i = 0; scope->names[i]; i++) {
            // The bare name is compared, so "len" and "this.len" both match a slot named "len".
            if (std::strcmp(scope->names[i], bare) == 0) {
                LENGTH_VARIABLE &slot = scope->slots[i];
                if (slot.found && slot.value) {
                    RC rc = ValueCopy(value, slot.value);
                    if (rc != RC_SUCCESS)
                        return FAIL(rc);
                    *found = true;
                }
                // A matching name ends the search even when its slot holds no value yet. Going on
                // to the results would pick up an older element of the same name in place of the
                // caller's variable.
                return RC_SUCCESS;
            }
        }
    }
    StructureMapper *mapper = scope->mapper;
    if (!mapper || !mapper->operations)
        return RC_SUCCESS;
    return mapper->operations->findResultValue(mapper, bare, local, value, found);
}

// An expression as one run evaluates it: bound once, its variables' names
// split once into the bare name and whether "this." was written.
struct BoundVariable {
    std::string bare;
    bool local = false;
    bool unlimited = false;
};

// The variables, numbers and found flags run in parallel by index, in the binding's own variable
// order, because ExpressionBindingEvaluate receives the last two as bare arrays.
struct BoundExpression {
    // Owned, though a raw pointer: the cache's destructor destroys it, or BindingFor does when it
    // replaces a binding that is no longer current.
    ExpressionBinding *binding = nullptr;
    std::vector<BoundVariable> variables;
    std::vector<double> numbers;
    std::unique_ptr<bool[]> found;
};

} // namespace

// Made by whichever comes first, BindingFor or StructureMapperResolveCodepage. The recent list is
// a short cut in front of the map: its entry pointers stay valid while the map grows, because
// unordered_map does not move its elements, but erasing an element requires Forget first or right
// after.
struct _MAPPING_RUN_CACHE {
    std::unordered_map<Expression *, BoundExpression> bound;
    // the expressions evaluated last, the newest first: a structure's length
    // and its elements' lengths take turns
    static const int kRecent = 4;
    Expression *recent[kRecent] = {};
    BoundExpression *recentBound[kRecent] = {};
    Value *scratch = nullptr; // what a look-up in the results copies into
    std::vector<STRING_CODEPAGE> codepages;
    std::vector<std::unique_ptr<char[]>> names; // the codepages' encodings

    // Leaves a hole instead of closing the gap. A null slot cannot match a look-up, as
    // StructureMapperEvaluateExpression refuses a null expression.
    void Forget(Expression *expression)
    {
        for (int i = 0; i < kRecent; i++)
            if (recent[i] == expression)
                recent[i] = nullptr;
    }
    // the expression first among the recent ones (at i when it is there)
    void Put(Expression *expression, BoundExpression *entry, int i = kRecent - 1)
    {
        // Entries before i move back one place and the one at i is overwritten. With A, B, C, D
        // and a hit on C at 2, the order becomes C, A, B, D; with the default i the last entry
        // drops out, though it stays in the map.
        for (; i > 0; i--) {
            recent[i] = recent[i - 1];
            recentBound[i] = recentBound[i - 1];
        }
        recent[0] = expression;
        recentBound[0] = entry;
    }

    ~_MAPPING_RUN_CACHE()
    {
        // The map holds bare binding pointers, so they are destroyed here, before the members
        // themselves go.
        for (auto &entry : bound)
            if (entry.second.binding && ExpressionBindingDestroy(entry.second.binding) != RC_SUCCESS)
                REPORT_DESTROY("ExpressionBinding", "StructureMapperReleaseRunCache");
        if (scratch && ValueDestroy(scratch) != RC_SUCCESS)
            REPORT_DESTROY("Value", "StructureMapperReleaseRunCache");
    }
};

namespace {

// The binding of the expression for this run, made on its first evaluation;
// null when it cannot be made (the evaluation then goes the general way).
BoundExpression *BindingFor(StructureMapper *mapper, Expression *expression)
{
    _MAPPING_RUN_CACHE *cache = mapper->runCache;
    if (cache) {
        for (int i = 0; i < _MAPPING_RUN_CACHE::kRecent; i++) {
            if (cache->recent[i] != expression)
                continue;
            BoundExpression *entry = cache->recentBound[i];
            // A binding that is out of date leaves the short cut, and the slower path below
            // replaces it.
            if (!ExpressionBindingIsCurrent(entry->binding))
                break;
            cache->Put(expression, entry, i);
            return entry;
        }
    }
    try {
        if (!cache) {
            cache = new _MAPPING_RUN_CACHE;
            mapper->runCache = cache;
        }
        // Finds the entry or adds an empty one; an empty one has a null binding and is filled
        // below.
        BoundExpression &entry = cache->bound[expression];
        // A binding made before the expression was parsed again goes once the
        // new one holds the expression: it may hold the last reference.
        struct Stale {
            ExpressionBinding *binding = nullptr;
            ~Stale()
            {
                if (binding)
                    ExpressionBindingDestroy(binding);
            }
        } stale;
        // The old binding is parked in stale, whose destructor runs on leaving the block, after
        // the new binding has been made or refused.
        if (entry.binding && !ExpressionBindingIsCurrent(entry.binding)) {
            stale.binding = entry.binding;
            entry.binding = nullptr;
        }
        if (!entry.binding) {
            ExpressionBinding *binding = nullptr;
            if (ExpressionBindingCreate(&binding, expression) != RC_SUCCESS) {
                // The empty entry must not stay behind, and neither may a recent slot that points
                // to it.
                cache->bound.erase(expression);
                cache->Forget(expression);
                return nullptr;
            }
            entry.binding = binding;
            int32_t count = ExpressionBindingVariableCount(binding);
            // Splitting the names here spares each later evaluation the prefix test and keeps only
            // the string comparisons.
            entry.variables.assign(static_cast<size_t>(count), BoundVariable());
            for (int32_t i = 0; i < count; i++) {
                BoundVariable &v = entry.variables[static_cast<size_t>(i)];
                const char *name = ExpressionBindingVariableName(binding, i);
                static const char kThis[] = "this.";
                v.local = std::strncmp(name, kThis, sizeof(kThis) - 1) == 0;
                v.bare = v.local ? name + sizeof(kThis) - 1 : name;
                v.unlimited = ExpressionBindingVariableIsUnlimited(binding, i);
            }
            entry.numbers.assign(static_cast<size_t>(count), 0.0);
            entry.found.reset(new bool[static_cast<size_t>(count) + 1]());
        }
        // Clears an older slot of the same expression, so that Put does not leave it in the list
        // twice.
        cache->Forget(expression);
        cache->Put(expression, &entry);
        return &entry;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The look-up of LookupMappingVariable for every variable of a bound
// expression, answered as numbers.
RC LookUpBound(StructureMapper *mapper, BoundExpression &entry, const char *const *names, LENGTH_VARIABLE *slots)
{
    for (size_t i = 0; i < entry.variables.size(); i++) {
        const BoundVariable &v = entry.variables[i];
        // The arrays are reused from one evaluation to the next, so the previous answer has to be
        // wiped first.
        entry.found[i] = false;
        entry.numbers[i] = 0;
        if (v.unlimited)
            continue;
        Value *from = nullptr;
        bool inSlots = false;
        if (names && slots) {
            for (int s = 0; names[s]; s++) {
                if (std::strcmp(names[s], v.bare.c_str()) == 0) {
                    // Same rule as in LookupMappingVariable: a named slot without a value leaves
                    // the variable not found, and the results are not asked.
                    inSlots = true;
                    if (slots[s].found && slots[s].value)
                        from = slots[s].value;
                    break;
                }
            }
        }
        if (!inSlots && mapper->operations) {
            // Not null here, because BindingFor has already made the cache. The look-up value is
            // separate from mapper->scratch, which is reserved for the expression's result.
            _MAPPING_RUN_CACHE *cache = mapper->runCache;
            RC rc = cache->scratch ? RC_SUCCESS : ValueCreate(&cache->scratch);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            bool found = false;
            rc = mapper->operations->findResultValue(mapper, v.bare.c_str(), v.local, cache->scratch, &found);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            if (found)
                from = cache->scratch;
        }
        if (from) {
            // The number is taken out at once, since the next variable looked up in the results
            // overwrites the same scratch value.
            RC rc = ValueQueryNumberFloat(from, &entry.numbers[i]);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            entry.found[i] = true;
        }
    }
    return RC_SUCCESS;
}

} // namespace

// The encoding pointer in the returned codepage belongs to the run cache, so it must not be used
// after StructureMapperReleaseRunCache.
RC StructureMapperResolveCodepage(StructureMapper *mapper, const char *encoding, STRING_CODEPAGE *codepage)
{
    if (!mapper || !encoding || !codepage)
        return FAIL(RC_INVALID_PARAMETER);
    try {
        if (!mapper->runCache)
            mapper->runCache = new _MAPPING_RUN_CACHE;
        std::vector<STRING_CODEPAGE> &known = mapper->runCache->codepages;
        // few encodings a run: the same text, mostly at the same address
        for (const STRING_CODEPAGE &c : known) {
            if (c.encoding == encoding || std::strcmp(c.encoding, encoding) == 0) {
                *codepage = c;
                return RC_SUCCESS;
            }
        }
        STRING_CODEPAGE resolved;
        RC rc = StringFactoryResolveCodepage(mapper->factory, encoding, &resolved);
        if (rc != RC_SUCCESS)
            return rc;
        // the run's own copy of the name: the element's may change before the run ends
        std::unique_ptr<char[]> name(new char[std::strlen(encoding) + 1]);
        std::strcpy(name.get(), encoding);
        resolved.encoding = name.get();
        // Moving the unique_ptr does not move the characters, so resolved.encoding stays valid,
        // also when the names vector grows later.
        mapper->runCache->names.push_back(std::move(name));
        known.push_back(resolved);
        *codepage = resolved;
        return RC_SUCCESS;
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
}

void StructureMapperReleaseRunCache(StructureMapper *mapper)
{
    if (!mapper || !mapper->runCache)
        return;
    delete mapper->runCache;
    // With the pointer cleared, a second call does nothing and a later evaluation starts a new
    // cache.
    mapper->runCache = nullptr;
}

// The result stays in mapper->scratch until the next evaluation overwrites it, so callers read or
// copy it before evaluating again.
RC StructureMapperEvaluateExpression(Expression *expression, const char *const *variableNames, LENGTH_VARIABLE *slots,
                                     StructureMapper *mapper, VALUE_TYPE type)
{
    if (!expression || !mapper)
        return FAIL(RC_INVALID_PARAMETER);
    if (BoundExpression *entry = BindingFor(mapper, expression)) {
        RC rc = LookUpBound(mapper, *entry, variableNames, slots);
        if (rc != RC_SUCCESS)
            return rc; // reported where it happened
        rc = ExpressionBindingEvaluate(entry->binding, mapper->logSrc, entry->numbers.data(), entry->found.get(),
                                       mapper->scratch, type);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    // Reached when no binding could be made: the evaluator then asks LookupMappingVariable for
    // values by name, with the same slots-before-results order.
    LookupScope scope = {variableNames, slots, mapper};
    RC rc = ExpressionEvaluate(expression, mapper->logSrc, LookupMappingVariable, &scope, mapper->scratch, type);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC MappingContextMapGrammarReference(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, int64_t position,
                                     int64_t available, Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    // Here missing operations are an error, unlike in the queries above, because there is no empty
    // answer that could stand for a mapped grammar.
    if (!mapper->operations)
        return FAIL(RC_NOT_IMPLEMENTED);
    return mapper->operations->mapGrammarReference(mapper, element, position, available, value, length, outOfData,
                                                   enabled);
}
