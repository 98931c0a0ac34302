// Structures inside an iteration, one level deeper: a structure element's own
// structure, and a structure reference's, with the floating structures met
// before it.
#include "element.h"
#include "elementstructure.h"
#include "mapperloopparts.h"
#include "structure.h"

#include <algorithm>

namespace mapperloop {

namespace {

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

// A structure read as an element repetition at p with b bits, one level
// deeper: its bits are the repetition's, and it fails the repetition when
// it does not map.
RC MapInElement(MapperState *mapper, StructureRun &c, HSTRUCTURE structure, HSTRING resultName, uint64_t p, int64_t b,
                int64_t *bitsRead)
{
    StructureRequest request = {
        structure,  resultName, false, true, static_cast<int64_t>(p), static_cast<uint64_t>(std::max<int64_t>(b, 0)),
        c.level + 1};
    StructureOutcome outcome;
    RC rc = MapStructureBits(mapper, request, &outcome);
    *bitsRead = outcome.bitsConsumed;
    if (!outcome.success)
        c.failed = true;
    if (outcome.canceled)
        c.canceled = true;
    return rc;
}

} // namespace

RC MapEmbeddedStructure(MapperState *mapper, StructureRun &c, StructureElement *element, uint64_t p, int64_t b,
                        int64_t *bitsRead)
{
    HSTRUCTURE structure = nullptr;
    RC rc = StructureElementStructureQueryStructure(element, &structure);
    if (rc != RC_SUCCESS || !structure)
        return rc;
    return MapInElement(mapper, c, structure, nullptr, p, b, bitsRead);
}

RC MapReferencedStructure(MapperState *mapper, StructureRun &c, ElementFollow &f, uint64_t *p, int64_t *b,
                          int64_t *bitsRead)
{
    StructureElement *element = f.element;
    if (!mapper->kinds->structureRefStructure) {
        TRACE_ERROR("Structure references are not available");
        c.failed = true;
        return FAIL(RC_NOT_IMPLEMENTED);
    }
    RC rc = MapFloatingStructures(mapper, c, p, b);
    if (rc == RC_SUCCESS && GrammarModelGeneration() != f.generation)
        rc = FollowChangedGrammar(mapper, c, f);
    if (rc != RC_SUCCESS || c.canceled || f.gone)
        return rc;
    HSTRUCTURE referenced = nullptr;
    bool placeholder = false;
    rc = mapper->kinds->structureRefStructure(element, &referenced);
    if (rc == RC_SUCCESS && referenced)
        rc = StructureQueryIsPlaceholder(referenced, &placeholder);
    if (rc != RC_SUCCESS)
        return rc;
    if (!referenced || placeholder) {
        std::string name = MapperElementName(element);
        MapperMessage(mapper, c.debug, *p, SEVERITY_ERROR, "Structure for element '%s' not set!", name.c_str());
        TRACE_ERROR("Structure for element '%s' doesn't exist!", name.c_str());
        return RC_SUCCESS;
    }
    HSTRING resultName = nullptr;
    StructureElementQueryName(element, &resultName);
    return MapInElement(mapper, c, referenced, resultName, *p, *b, bitsRead);
}

} // namespace mapperloop
