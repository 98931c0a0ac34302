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
    // Each floating structure that takes bits sends the search back to the building block itself,
    // so its own floating structures are tried again before those of its parents at every new
    // position. The search ends when a whole walk up the parents maps nothing, or on a cancel.
    bool restart = true;
    while (restart && block && !c.canceled) {
        restart = false;
        // Bounds one walk up the parents to 1024 blocks, so that a chain leading back to itself
        // still ends. It starts at zero again with each new search.
        int guard = 0;
        for (HSTRUCTURE s = block; s && !restart && guard < 1024; guard++) {
            const GROW_ARRAY *floating = nullptr;
            rc = StructureQueryFloatingStructures(s, &floating);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            for (uint32_t i = 0; floating && i < floating->count && !restart; i++) {
                HSTRUCTURE f = GROW_ARRAY_ITEM(floating, HSTRUCTURE, i);
                // The request's length is unsigned, so a negative rest is raised to zero first;
                // cast as it is, it would become a huge length. No name and no plan are passed,
                // unlike in RepetitionRequest.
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
                // A cancel is not an error: the flag in the run carries it, and the caller has to
                // look at c.canceled after a successful return.
                if (outcome.canceled) {
                    c.canceled = true;
                    return RC_SUCCESS;
                }
                // one that maps nothing must not start the search again, or it never ends
                if (success && bits > 0) {
                    // Never more than the bits that are left: with 32 left and 40 reported, 32 are
                    // counted, so the rest ends at 0 and not at -8.
                    uint64_t used = std::min<uint64_t>(static_cast<uint64_t>(bits),
                                                       static_cast<uint64_t>(std::max<int64_t>(*b, 0)));
                    // The run's count, the rest and the position move by the same amount. p and b
                    // are the caller's variables, which is how the referenced structure comes to
                    // start behind the floating ones.
                    c.iterationConsumed += used;
                    *b -= static_cast<int64_t>(used);
                    c.elementsMapped++;
                    *p += used;
                    restart = true;
                }
            }
            // The parent is only asked for when nothing of this block mapped; after a hit the loop
            // ends and the outer one begins at the block again.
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
RC MapInElement(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b, int64_t *bitsRead)
{
    StructureOutcome outcome;
    // The flags are taken from the outcome before the return code is handed back, so the run knows
    // of a failure or a cancel even when an error goes up with it.
    RC rc = MapStructureBits(mapper, RepetitionRequest(mapper, c, plan, p, b), &outcome);
    *bitsRead = outcome.bitsConsumed;
    if (!outcome.success)
        c.failed = true;
    if (outcome.canceled)
        c.canceled = true;
    return rc;
}

} // namespace

// Without a list in found, this stops at the first floating structure and only answers yes or no.
// With one, it appends them in the order MapFloatingStructures tries them: the block's own, then
// each parent's. After an error the list may hold part of them, so the return code has to be
// checked first.
RC FloatingStructuresBefore(HSTRUCTURE structure, bool *any, std::vector<HSTRUCTURE> *found)
{
    *any = false;
    HSTRUCTURE block = nullptr;
    RC rc = StructureQueryBuildingBlock(structure, &block);
    for (int guard = 0; rc == RC_SUCCESS && block; guard++) {
        // a chain longer than a mapping walks: not told
        if (guard > 1024) {
            *any = true;
            return RC_OUT_OF_RANGE;
        }
        const GROW_ARRAY *floating = nullptr;
        rc = StructureQueryFloatingStructures(block, &floating);
        if (rc != RC_SUCCESS)
            break;
        for (uint32_t i = 0; floating && i < floating->count; i++) {
            *any = true;
            if (!found)
                return RC_SUCCESS;
            found->push_back(GROW_ARRAY_ITEM(floating, HSTRUCTURE, i));
        }
        rc = StructureQueryParent(block, &block);
    }
    return rc == RC_SUCCESS ? RC_SUCCESS : FAIL(rc);
}

StructureRequest RepetitionRequest(MapperState *mapper, const StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b)
{
    // The entry is looked up once and its address kept in the plan, so entries must stay in place
    // in structurePlans while others are added.
    if (!plan.targetPlan) {
        try {
            // The lookup adds an entry when the target has none yet, which can run out of memory.
            // targetPlan then stays null and the request goes out without it.
            plan.targetPlan = &mapper->structurePlans[plan.target];
        } catch (const std::bad_alloc &) {
            // found again at each mapping
        }
    }
    return StructureRequest{plan.target, plan.resultName,         false,
                            true,        static_cast<int64_t>(p), static_cast<uint64_t>(std::max<int64_t>(b, 0)),
                            c.level + 1, plan.targetPlan};
}

// Finds out once what each repetition needs. It returns nothing: an error is kept in targetRc and
// comes up when the element is mapped, in MapEmbeddedStructure or MapReferencedStructure.
void PlanStructureTarget(MapperState *mapper, const StructureRun &run, ElementPlan *plan)
{
    StructureElement *element = plan->element;
    if (plan->kind == ELEMENT_STRUCTURE) {
        plan->targetRc = StructureElementStructureQueryStructure(element, &plan->target);
        return;
    }
    // a mapper without references fails the element where it is mapped
    if (!mapper->kinds->structureRefStructure)
        return;
    // where they cannot be told, they are searched for as they are met
    if (FloatingStructuresBefore(run.structure, &plan->floatingBefore) != RC_SUCCESS)
        plan->floatingBefore = true;
    // A null target with a successful code is a reference that is not set. It is kept apart from
    // an error, because MapReferencedStructure answers it with a message and goes on.
    plan->targetRc = mapper->kinds->structureRefStructure(element, &plan->target);
    if (plan->targetRc == RC_SUCCESS && plan->target)
        plan->targetRc = StructureQueryIsPlaceholder(plan->target, &plan->placeholder);
    StructureElementQueryName(element, &plan->resultName);
}

RC MapEmbeddedStructure(MapperState *mapper, StructureRun &c, ElementPlan &plan, uint64_t p, int64_t b,
                        int64_t *bitsRead)
{
    // An element without a structure maps nothing and is no failure; bitsRead is then left as the
    // caller set it.
    if (plan.targetRc != RC_SUCCESS || !plan.target)
        return plan.targetRc;
    return MapInElement(mapper, c, plan, p, b, bitsRead);
}

RC MapReferencedStructure(MapperState *mapper, StructureRun &c, ElementFollow &f, uint64_t *p, int64_t *b,
                          int64_t *bitsRead)
{
    if (!mapper->kinds->structureRefStructure) {
        TRACE_ERROR("Structure references are not available");
        c.failed = true;
        return FAIL(RC_NOT_IMPLEMENTED);
    }
    if (f.plan->floatingBefore) {
        RC rc = MapFloatingStructures(mapper, c, p, b);
        // Mapping the floating structures can change the grammar. When the generation is no longer
        // the one noted in f, the plan may describe elements that have changed, so it is followed
        // up before anything more is read from it.
        if (rc == RC_SUCCESS && GrammarModelGeneration() != f.generation)
            rc = FollowChangedGrammar(mapper, c, f);
        if (rc != RC_SUCCESS || c.canceled || f.gone)
            return rc;
    }
    // Taken only now, behind the floating structures, so that no reference to a plan from before a
    // grammar change is used.
    ElementPlan &plan = *f.plan;
    if (plan.targetRc != RC_SUCCESS)
        return plan.targetRc;
    if (!plan.target || plan.placeholder) {
        // The message is all that happens: c.failed stays as it was and no bits are read, so a
        // missing structure does not fail the run here.
        std::string name = MapperElementName(plan.element);
        MapperMessage(mapper, c.debug, *p, SEVERITY_ERROR, "Structure for element '%s' not set!", name.c_str());
        TRACE_ERROR("Structure for element '%s' doesn't exist!", name.c_str());
        return RC_SUCCESS;
    }
    return MapInElement(mapper, c, plan, *p, *b, bitsRead);
}

} // namespace mapperloop
