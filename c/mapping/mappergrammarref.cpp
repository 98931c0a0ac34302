// The grammar-reference kind's read operation, done by the mapper: the
// referenced grammar is found (loaded when the element names its file) and
// its start structure is mapped over the same bytes with a nested mapper,
// into the same results.
#include "bytearray.h"
#include "elementgrammar.h"
#include "elementkindsupport.h"
#include "grammarmgr.h"
#include "mapperinternal.h"
#include "qorstring.h"

namespace {

// The grammar to map: the one held, else looked up by file name, type
// identifier and extension, in that order.
RC FindGrammar(MAPPING_RUNTIME_DATA *mapper, StructureElement *element, HGRAMMAR *found)
{
    RC rc = StructureElementGrammarRefQueryReferencedGrammar(element, found);
    if (rc != RC_SUCCESS || *found)
        return rc;
    HGRAMMAR mapped = nullptr;
    GrammarMgr *registry = nullptr;
    rc = StructureMapperQueryCurrentGrammar(mapper, &mapped);
    if (rc == RC_SUCCESS && mapped)
        rc = GrammarQueryGrammarMgr(mapped, &registry);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (registry == nullptr)
        return RC_SUCCESS;
    HSTRING fileName = nullptr, uti = nullptr, extension = nullptr;
    StructureElementGrammarRefQueryFileName(element, &fileName);
    StructureElementGrammarRefQueryUTI(element, &uti);
    StructureElementGrammarRefQueryFileExtension(element, &extension);
    if (fileName) {
        HGRAMMAR referring = nullptr;
        HSTRING path = nullptr;
        if (StructureElementQueryGrammar(element, &referring) == RC_SUCCESS && referring)
            GrammarQueryFilePath(referring, &path);
        if ((rc = GrammarMgrLoadGrammar(registry, fileName, path, found)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (*found == nullptr && uti && (rc = GrammarMgrQueryGrammarForUTI(registry, uti, found)) != RC_SUCCESS)
        return FAIL(rc);
    if (*found == nullptr && extension &&
        (rc = GrammarMgrQueryGrammarForFileExtension(registry, extension, found)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC MapperMapGrammarReference(StructureMapper *mapper, StructureElement *element, int64_t position, int64_t available,
                             Value **value, int64_t *length, bool *outOfData, bool *enabled)
{
    bool disabled = false;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // a grammar found by its file, or none found, is what the files held then
    HGRAMMAR grammar = nullptr;
    if (StructureElementGrammarRefQueryReferencedGrammar(element, &grammar) != RC_SUCCESS || !grammar)
        MapperNoteOutsideRead(StateOf(mapper));
    grammar = nullptr;
    if ((rc = FindGrammar(mapper, element, &grammar)) != RC_SUCCESS)
        return FAIL(rc);
    if (grammar == nullptr) {
        HSTRING fileName = nullptr, uti = nullptr, extension = nullptr;
        StructureElementGrammarRefQueryFileName(element, &fileName);
        StructureElementGrammarRefQueryUTI(element, &uti);
        StructureElementGrammarRefQueryFileExtension(element, &extension);
        KindMessage(mapper, 0, position / 8, LENGTH_UNIT_BYTES, "EGR", 2000, SEVERITY_ERROR,
                    "No grammar found with file name '%s' / for UTI '%s' / for file extension '%s'",
                    TextForMessage(fileName), TextForMessage(uti), TextForMessage(extension));
        KindReadOutputs(value, nullptr, length, 0, outOfData, false, enabled, false);
        return RC_SUCCESS;
    }
    HGRAMMAR held = nullptr;
    StructureElementGrammarRefQueryReferencedGrammar(element, &held);
    if (held == nullptr && (rc = StructureElementGrammarRefHoldGrammar(element, grammar)) != RC_SUCCESS)
        return FAIL(rc);

    ByteArray *array = nullptr;
    LogSrc *logSrc = nullptr;
    Results *results = nullptr;
    rc = StructureMapperQueryCurrentByteArray(mapper, &array);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentLogSrc(mapper, &logSrc);
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryCurrentResults(mapper, &results);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    StructureMapper *nested = nullptr;
    rc = StructureMapperCreate(&nested, STRUCTURE_MAPPER_ENVIRONMENT_GRAMMAR_REFERENCE, grammar, array, logSrc);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The nesting depth continues the outer mapper's, so a grammar that refers
    // to itself cannot nest without end.
    rc = StructureMapperSetParentMapper(nested, mapper);
    if (rc == RC_SUCCESS)
        rc = StructureMapperSetFillRemaining(nested, false);
    int64_t consumed = 0;
    bool failed = false;
    if (rc == RC_SUCCESS &&
        (rc = ByteArrayPushStartPosition(array, static_cast<BYTEARRAYPOS>(position))) == RC_SUCCESS) {
        BYTEARRAYRANGE range = {static_cast<BYTEARRAYPOS>(position / 8),
                                static_cast<BYTEARRAYLENGTH>(available > 0 ? available / 8 : 0)};
        rc = StructureMapperProcessRange(nested, results, &range, &consumed, &failed, nullptr);
        RC popRc = ByteArrayPopStartPosition(array);
        if (popRc != RC_SUCCESS) {
            REPORT_RC(popRc);
            if (rc == RC_SUCCESS)
                rc = popRc;
        }
    }
    // a cancel heard in the nested run ends the one it maps in
    if (StateOf(nested)->progressCanceled && StateOf(mapper)->run)
        StateOf(mapper)->run->canceled = true;
    if (StructureMapperDestroy(nested) != RC_SUCCESS)
        REPORT_DESTROY("structure mapper", "StructureMapperDestroy");
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    KindReadOutputs(value, nullptr, length, consumed, outOfData, failed, enabled, false);
    return RC_SUCCESS;
}
