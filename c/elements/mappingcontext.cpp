// The mapping context: the queries of the mapping-runtime record and
// expression evaluation in the mapper's context.
#include "mappingcontext.h"

#include "expression.h"
#include "mappingruntime.h"
#include "qorstring.h"
#include "structure.h"
#include "value.h"

#include <cstring>

#define QUERY_FIELD(function, type, field)                                                                             \
    RC function(StructureMapper *mapper, type *out)                                                                    \
    {                                                                                                                  \
        if (!mapper)                                                                                                   \
            return FAIL(RC_INVALID_PARAMETER);                                                                         \
        if (out)                                                                                                       \
            *out = mapper->field;                                                                                      \
        return RC_SUCCESS;                                                                                             \
    }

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
    if (offset)
        *offset = mapper->currentOffset / 8;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentRemainingSize(StructureMapper *mapper, uint64_t *size)
{
    if (!mapper)
        return FAIL(RC_INVALID_PARAMETER);
    if (size)
        *size = mapper->remainingSize / 8;
    return RC_SUCCESS;
}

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

RC StructureMapperQueryEffectiveEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness)
{
    if (!mapper || !endianness)
        return FAIL(RC_INVALID_PARAMETER);
    if (mapper->dynamicEndianness != ENDIAN_UNDEFINED) {
        *endianness = mapper->dynamicEndianness;
        return RC_SUCCESS;
    }
    *endianness = ENDIAN_UNDEFINED;
    if (!mapper->currentStructure)
        return RC_SUCCESS;
    RC rc = StructureQueryDefaultEndianness(mapper->currentStructure, endianness);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureMapperQueryDynamicEndianness(StructureMapper *mapper, ENDIAN_TYPE *endianness)
{
    return StructureMapperQueryEffectiveEndianness(mapper, endianness);
}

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
    if (!mapper->operations)
        return RC_SUCCESS;
    RC rc = mapper->operations->queryCanceled(mapper, canceled);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

struct LookupScope {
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
    if (!name || StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return RC_SUCCESS;
    static const char kThis[] = "this.";
    bool local = std::strncmp(text, kThis, sizeof(kThis) - 1) == 0;
    const char *bare = local ? text + sizeof(kThis) - 1 : text;
    if (scope->names && scope->slots) {
        for (int i = 0; scope->names[i]; i++) {
            if (std::strcmp(scope->names[i], bare) == 0) {
                LENGTH_VARIABLE &slot = scope->slots[i];
                if (slot.found && slot.value) {
                    RC rc = ValueCopy(value, slot.value);
                    if (rc != RC_SUCCESS)
                        return FAIL(rc);
                    *found = true;
                }
                return RC_SUCCESS;
            }
        }
    }
    StructureMapper *mapper = scope->mapper;
    if (!mapper || !mapper->operations)
        return RC_SUCCESS;
    return mapper->operations->findResultValue(mapper, bare, local, value, found);
}

} // namespace

RC StructureMapperEvaluateExpression(Expression *expression, const char *const *variableNames, LENGTH_VARIABLE *slots,
                                     StructureMapper *mapper, VALUE_TYPE type)
{
    if (!expression || !mapper)
        return FAIL(RC_INVALID_PARAMETER);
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
    if (!mapper->operations)
        return FAIL(RC_NOT_IMPLEMENTED);
    return mapper->operations->mapGrammarReference(mapper, element, position, available, value, length, outOfData,
                                                   enabled);
}
