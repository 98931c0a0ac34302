// The kind table: one ElementKindOps per element kind, in the order binary,
// custom, grammar reference, number, offset, script, string, structure,
// structure reference.  A kind whose module is not part of the build yet has
// a table with its kind number only: its elements exist as records (created,
// copied, compared, released), and reading their value reports 5.
#include "element.h"

#include "elementbinary.h"
#include "elementstructure.h"

namespace {

RC KindNotBuiltReadValue(MAPPING_RUNTIME_DATA *, StructureElement *element, int64_t, int64_t, Value **, int64_t *,
                         bool *, bool *)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    StructureElementQueryType(element, &kind);
    TRACE_ERROR("Element kind '%s' cannot be read: its module is not built", StructureElementTypeToName(kind, false));
    return RC_NOT_IMPLEMENTED;
}

const ElementKindOps CustomKindRecord = {ELEMENT_CUSTOM, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        KindNotBuiltReadValue};
const ElementKindOps GrammarRefKindRecord = {
    ELEMENT_GRAMMAR_REF, nullptr, nullptr, nullptr, nullptr, nullptr, StructureElementDefaultQueryEditable,
    KindNotBuiltReadValue};
const ElementKindOps NumberKindRecord = {ELEMENT_NUMBER, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         KindNotBuiltReadValue};
const ElementKindOps OffsetKindRecord = {ELEMENT_OFFSET, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr};
const ElementKindOps ScriptKindRecord = {ELEMENT_SCRIPT, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         StructureElementDefaultQueryEditable, KindNotBuiltReadValue};
const ElementKindOps StringKindRecord = {ELEMENT_STRING, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         StructureElementDefaultQueryEditable, KindNotBuiltReadValue};
const ElementKindOps StructureRefKindRecord = {ELEMENT_STRUCTURE_REF, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               StructureElementDefaultQueryEditable, nullptr};

const ElementKindOps *const KindTable[] = {
    &BinaryElementKindOps, &CustomKindRecord, &GrammarRefKindRecord,   &NumberKindRecord,       &OffsetKindRecord,
    &ScriptKindRecord,     &StringKindRecord, &StructureElementKindOps, &StructureRefKindRecord,
};

} // namespace

const ElementKindOps *StructureElementFindKindOps(int32_t kind)
{
    for (const ElementKindOps *ops : KindTable)
        if (ops->kind == kind)
            return ops;
    return nullptr;
}
