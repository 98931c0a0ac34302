// The kind table: one ElementKindOps per element kind, in the order binary,
// custom, grammar reference, number, offset, script, string, structure,
// structure reference.
#include "element.h"

#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"

namespace {

const ElementKindOps *const KindTable[] = {
    &BinaryElementKindOps, &CustomElementKindOps,    &GrammarRefElementKindOps,
    &NumberElementKindOps, &OffsetElementKindOps,    &ScriptElementKindOps,
    &StringElementKindOps, &StructureElementKindOps, &StructureRefElementKindOps,
};

} // namespace

const ElementKindOps *StructureElementFindKindOps(int32_t kind)
{
    for (const ElementKindOps *ops : KindTable)
        if (ops->kind == kind)
            return ops;
    return nullptr;
}
