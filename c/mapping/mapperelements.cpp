// The elements of one iteration, each with its repetitions: what the mapper
// plans of an element once a run, the reads by kind, the element's script,
// and the grammar a script may change on the way.
#include "element.h"
#include "elementbinary.h"
#include "elementnumber.h"
#include "elementscript.h"
#include "elementstring.h"
#include "mapperloopparts.h"
#include "results.h"
#include "structure.h"
#include "value.h"

#include <algorithm>
#include <new>

using namespace mapperloop;

namespace {

// Whether an element a plan was made for is still there: taken out of its
// structure by a script, it may be gone.  Only addresses are compared.
bool StillThere(StructureElement *element, HSTRUCTURE enclosing)
{
    // The flag starts false and counts only with a successful look-up, so an element whose
    // structure cannot be searched is taken as gone. Without an enclosing structure there is
    // nothing to search, and the element counts as still there.
    bool found = false;
    return !enclosing || (StructureQueryIndexOfElement(enclosing, element, nullptr, &found) == RC_SUCCESS && found);
}

// Whether an element planned at a generation may still be read, after a
// script may have run.
bool StillPlanned(StructureElement *element, HSTRUCTURE enclosing, uint64_t generation)
{
    // The generation is compared first, so an unchanged grammar costs no search of the structure.
    // The element is looked up by address only when the two numbers differ.
    return GrammarModelGeneration() == generation || StillThere(element, enclosing);
}

} // namespace

// Hands the value of the element's last result to its script as currentValue, then loads and runs
// the script. A failure to query the script when the plan was built was only stored in scriptRc;
// this is where it is returned.
RC mapperloop::RunElementScript(MapperState *mapper, const ElementPlan &plan)
{
    // All that is needed from the plan is copied here, and nothing below reads it again, so a plan
    // replaced while the script runs does no harm to this call.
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
    // No engine and no error means the script is passed over and the element still counts as
    // mapped.
    if (!engine)
        return RC_SUCCESS;
    Value *value = nullptr;
    // For these three kinds, and for an element without a last result, value stays null, and
    // currentValue is set from that null.
    if (kind != ELEMENT_OFFSET && kind != ELEMENT_STRUCTURE && kind != ELEMENT_STRUCTURE_REF) {
        Result *last = nullptr;
        rc = ResultsQueryLastResultOfElement(mapper->results, element, &last);
        if (rc == RC_SUCCESS && last)
            rc = ResultQueryValue(last, &value);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // While the turn lives, scriptsRunning is above zero and no outcome is recalled or remembered.
    // Its destructor also runs on the error returns below. It drops the remembered outcomes unless
    // the engines counted a new run and none reached out: runs going from 3 to 4 with reaching out
    // still at 1 keeps them, runs staying at 3 drops them.
    ScriptTurn turn(mapper, true);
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

namespace {

// Whether an element's results may go without records in a compact
// structure: mapped once, of a fixed length, read the same way every time,
// its value what its bits give (no script, masks or value expression).
void PlanCompact(MapperState *mapper, ElementPlan *plan)
{
    // Cleared first, so that each early return below leaves the element on the ordinary path. The
    // shape may be partly filled by then and means something only when compact is true.
    plan->compact = false;
    if (plan->disabled || plan->repeatMin != 1 || plan->repeatMax != 1 || plan->repeatMinExpression ||
        plan->repeatMaxExpression || plan->script || plan->scriptRc != RC_SUCCESS)
        return;
    RESULT_SHAPE_ELEMENT &shape = plan->shape;
    shape = RESULT_SHAPE_ELEMENT{};
    shape.element = plan->element;
    switch (plan->kind) {
    case ELEMENT_NUMBER:
        // A dynamic byte order can differ from one read to the next, so a shape that fixes the
        // byte order cannot stand for it.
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
        // The query writes the length straight into the shape; a length of zero or less is refused
        // afterwards.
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
        // The text's length is asked for in bytes but the shape counts bits: 12 bytes become 96.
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

// Maps the elements in order, starting where the compact pass left off. The return code is for
// errors only: an iteration that does not match returns RC_SUCCESS with c.failed set, and an
// aborted or cancelled one returns RC_SUCCESS with its own flag set, so a caller has to look at
// the flags too.
RC mapperloop::MapStructureElements(MapperState *mapper, StructureRun &c)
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
        // The count is read again because a script may have added or removed elements. If the
        // index now lies past the end, the iteration ends here without a failure.
        if (generation != c.generation) {
            c.generation = generation;
            rc = StructureQueryElementCount(c.structure, &c.elementCount);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            if (i >= c.elementCount)
                break;
        }
        // The vector is not grown for an added element, as that would move plans an outer mapping
        // of the same structure still refers to. With 3 plans and 5 elements, indexes 3 and 4 each
        // get a fresh plan of their own, which is built again in every iteration.
        if (static_cast<size_t>(i) >= plans.size())
            unplanned.reset(new ElementPlan);
        ElementPlan &plan = static_cast<size_t>(i) < plans.size() ? plans[static_cast<size_t>(i)] : *unplanned;
        if (!plan.built || plan.generation != generation) {
            // A used plan is blanked before it is built again: BuildElementPlan appends to the
            // fixed values, the formed values and the length slots, so old entries would otherwise
            // stay beside the new ones.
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
        // Kept outside the plan because the shared plan may be made anew during the mapping below;
        // the message about the repeat count then still asks about the element that was mapped.
        StructureElement *element = plan.element;
        HSTRUCTURE enclosing = plan.enclosing;
        if (plan.disabled)
            continue;
        // The room left in the iteration is the element's budget, subtracted in the wide type so
        // that it cannot overflow before it is clamped: length 64 with 24 consumed leaves 40.
        rc =
            MapPlannedElement(mapper, &c, plan, ClampToI64(static_cast<Wide>(c.iterationLength) - c.iterationConsumed));
        if (rc != RC_SUCCESS)
            return rc;
        if (c.abort || c.canceled)
            return RC_SUCCESS;
        if (c.failed) {
            // A failed repetition matters only below the minimum. With a minimum of 2, failing
            // after 1 repetition leaves c.failed set and ends the iteration; failing after 3
            // clears the flag, and the next element goes on after the three that matched. With a
            // minimum of 0 an element may fail at once and is simply passed over.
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
        // Once the iteration is exactly full, the elements that follow are not visited.
        if (static_cast<Wide>(c.iterationConsumed) == c.iterationLength)
            return RC_SUCCESS;
        // In variable order the elements are alternatives: the first that consumes anything ends
        // the iteration, while one that consumed nothing lets the next be tried.
        if (c.order == ORDER_VARIABLE && c.iterationConsumed > 0) {
            TRACE_INFO("Order: Variable");
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

namespace {

// A number's value as its element's type and signedness take it, the
// plan's own where that is another value.
RC FormNumberValue(StructureElement *element, ElementPlan *plan, Value **value)
{
    Value *formed = nullptr;
    // A null value, such as a minimum that is not set, skips the conversion and stays null.
    RC rc = *value ? StructureElementNumberValueInForm(element, *value, &formed) : RC_SUCCESS;
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Nothing formed means the value already has the element's form, and the caller's pointer is
    // left as it is.
    if (!formed)
        return RC_SUCCESS;
    try {
        // Released by either if one throws.
        std::shared_ptr<Value> owned(formed, ValueDestroy);
        // The plan owns the formed value from here on, while the pointer handed back is a plain
        // one. It holds only as long as the plan's formed list does.
        plan->formed.push_back(std::move(owned));
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    *value = formed;
    return RC_SUCCESS;
}

} // namespace

// Fills a blank plan with all that the repetitions need from the grammar. Failing to get the kind,
// the repeat counts or the formed numbers fails the build, whereas failures for masks and script
// are stored in the plan and met later. The plan must be blank on entry because its lists are
// appended to.
RC BuildElementPlan(MapperState *mapper, const StructureRun &run, StructureElement *element, ElementPlan *plan)
{
    plan->generation = GrammarModelGeneration();
    plan->element = element;
    // With a null enclosing structure, StillThere later answers that the element is present.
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
            // Set from the count rather than from the list, so a fixed value that cannot be
            // fetched still rules out the lazy reads below.
            plan->hasFixedValues = true;
            for (int32_t i = 0; i < fixedCount; i++) {
                Value *fixed = nullptr;
                if (StructureElementQueryFixedValueByIndex(element, i, &fixed) == RC_SUCCESS && fixed)
                    plan->fixedValues.push_back(fixed);
            }
        }
        if (kind == ELEMENT_NUMBER) {
            RC formRc = FormNumberValue(element, plan, &plan->minimum);
            if (formRc == RC_SUCCESS)
                formRc = FormNumberValue(element, plan, &plan->maximum);
            // The pointer into fixedValues stays valid during the call, since FormNumberValue
            // grows only the formed list.
            for (size_t i = 0; formRc == RC_SUCCESS && i < plan->fixedValues.size(); i++)
                formRc = FormNumberValue(element, plan, &plan->fixedValues[i]);
            if (formRc != RC_SUCCESS)
                return FAIL(formRc);
        }
        if (kind == ELEMENT_NUMBER && k->numberMaskCount && k->numberMaskByIndex)
            plan->maskRc = k->numberMaskCount(element, &plan->maskCount);
        // the number kind's own read, unless the mapper was handed other kinds
        const ElementKindOps *ops = StructureElementFindKindOps(ELEMENT_NUMBER);
        // The read plan is asked for only if both the mapper's access and the registered kind
        // still point to the stock read functions. Otherwise a replaced read function would be
        // bypassed.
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
        // The name is compared only when the structure's length depends on variables or on a
        // field. The same name may fill several slots: with variables n, m, n an element named n
        // gets slots 0 and 2.
        if (kind == ELEMENT_NUMBER && (run.lengthHasVariables || !run.lengthFieldName.empty())) {
            LazyName name(*plan);
            for (size_t i = 0; i < run.variableNames.size(); i++)
                if (run.variableNames[i] == name.str())
                    plan->lengthSlots.push_back(i);
            plan->lengthField = !run.lengthFieldName.empty() && name.str() == run.lengthFieldName;
        }
    }
    if (kind == ELEMENT_STRUCTURE || kind == ELEMENT_STRUCTURE_REF)
        PlanStructureTarget(mapper, run, plan);
    plan->scriptRc = StructureElementQueryScript(element, &plan->script);
    // Has to come after the script, the masks, the number's read plan and the lazy flags, as it
    // judges by all of them. Run earlier, it would see no script and could take a scripted element
    // for a compact one.
    PlanCompact(mapper, plan);
    PlanLengthSource(mapper, run, plan);
    // Set last, so a build that failed on the way is not taken for a usable plan.
    plan->built = true;
    return RC_SUCCESS;
}

// Moves a running element over to the grammar as it is now. The shared plan is left alone and a
// private one is built from the element kept in f. Once gone is set it stays set, and later calls
// only update the generation.
__attribute__((noinline)) RC mapperloop::FollowChangedGrammar(MapperState *mapper, StructureRun &c, ElementFollow &f)
{
    f.generation = GrammarModelGeneration();
    if (f.gone || !StillThere(f.element, f.enclosing)) {
        f.gone = true;
        return RC_SUCCESS;
    }
    try {
        // The allocation comes before the old plan is released, so if it throws, f.plan still
        // points to a live plan.
        f.own.reset(new ElementPlan);
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    f.plan = f.own.get();
    RC rc = BuildElementPlan(mapper, c, f.element, f.plan);
    if (rc != RC_SUCCESS)
        return rc;
    // A change of kind counts as gone, because RepeatElement picks its read by the kind the
    // element began with.
    f.gone = f.plan->kind != f.kind;
    return RC_SUCCESS;
}

// Maps a single element with a plan that lives only for this call, so nothing is taken from or
// left in the structure's shared plans.
RC MapElement(MapperState *mapper, StructureRun *run, StructureElement *element, int64_t budget)
{
    ElementPlan plan;
    RC rc = BuildElementPlan(mapper, *run, element, &plan);
    if (rc != RC_SUCCESS)
        return rc;
    return MapPlannedElement(mapper, run, plan, budget);
}

namespace {
// The repetitions of an element, until one fails or reads nothing, or its
// most or the room are reached.
RC RepeatElement(MapperState *mapper, StructureRun &c, ElementFollow &f, int64_t budget, bool mustMatch,
                 ProbedRepetitions &probed);
} // namespace

// Settles the repeat counts, lets RepeatStructure go first for nested and referenced structures,
// and leaves what remains to RepeatElement. The counts are computed once, before the first
// repetition, and kept in the run.
RC MapPlannedElement(MapperState *mapper, StructureRun *run, ElementPlan &shared, int64_t budget)
{
    StructureRun &c = *run;
    // The plan the repetitions read: the shared one, or one of this mapping's
    // own once a script changed the grammar (a mapping of the same structure
    // nested in this one may then plan another element in the shared one).
    ElementFollow f(shared);
    ElementPlan *plan = f.plan;
    StructureElement *element = f.element;
    RC rc = plan->repeatMinExpression
                ? MapperEvaluateSigned(mapper, plan->repeatMinExpression, nullptr, nullptr, &c.elementRepeatMin)
                : (c.elementRepeatMin = plan->repeatMin, RC_SUCCESS);
    // a least count that cannot be computed may be above none
    if (rc != RC_SUCCESS)
        c.elementRepeatMin = 1;
    if (rc == RC_SUCCESS)
        rc = plan->repeatMaxExpression
                 ? MapperEvaluateSigned(mapper, plan->repeatMaxExpression, nullptr, nullptr, &c.elementRepeatMax)
                 : (c.elementRepeatMax = plan->repeatMax, RC_SUCCESS);
    if (rc != RC_SUCCESS) {
        // Errors such as lack of memory, file failures or cancelling go up to the caller. Any
        // other error fails just this element.
        if (EndsTheRun(rc))
            return FAIL(rc);
        // With no repetitions counted, the minimum decides what the failure means. If the minimum
        // could not be computed it was set to 1, and 0 of 1 fails the iteration; if it came out as
        // 0 and only the maximum failed, the element is passed over.
        c.elementBits = c.elementRepetitions = 0;
        FailUncomputableElement(mapper, c, element,
                                ClampToU64(static_cast<Wide>(c.start) + c.consumed + c.iterationConsumed),
                                "repeat count", rc);
        return RC_SUCCESS;
    }
    // An optional element with no room left is not tried, so it reports no failure.
    if (c.elementRepeatMin == 0 && RoomLeft(c) == 0)
        return RC_SUCCESS;
    // Copied now, as f.plan may point to another plan by the time the repetitions run.
    bool mustMatch = plan->mustMatch;
    c.elementBits = 0;
    c.elementRepetitions = 0;
    if (f.kind == ELEMENT_STRUCTURE || f.kind == ELEMENT_STRUCTURE_REF) {
        bool more = true;
        rc = RepeatStructure(mapper, c, f, budget, &more);
        if (rc != RC_SUCCESS || !more)
            return rc;
    }
    ProbedRepetitions probed(mapper, c, *plan, budget);
    rc = RepeatElement(mapper, c, f, budget, mustMatch, probed);
    // Kept only when the repetitions ended without an error code.
    if (rc == RC_SUCCESS)
        probed.Keep();
    return rc;
}

namespace {

RC RepeatElement(MapperState *mapper, StructureRun &c, ElementFollow &f, int64_t budget, bool mustMatch,
                 ProbedRepetitions &probed)
{
    // A reference to the pointer in f, not a copy: when FollowChangedGrammar swaps the plan
    // between repetitions, the next one reads the new plan.
    ElementPlan *&plan = f.plan;
    StructureElement *element = f.element;
    STRUCTURE_ELEMENT_TYPE kind = f.kind;
    RC rc = RC_SUCCESS;
    // A maximum of -1 means no upper limit; the loop then ends only through the returns inside it.
    while (c.elementRepeatMax == -1 || c.elementRepetitions < c.elementRepeatMax) {
        uint64_t p = RepetitionPlace(c);
        if (probed.Recall(p))
            return RC_SUCCESS;
        int64_t b = RepetitionBudget(c, budget);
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
            if (kind == ELEMENT_GRAMMAR_REF) {
                // the nested mapper passes on what its mapping read
                rc = mapper->kinds->readValue(mapper, element, static_cast<int64_t>(p), b, &value, &bitsRead,
                                              &outOfData, &enabled);
            } else {
                // Only the script kind lets the turn consult the engines' run counts. For a custom
                // element the turn cannot tell what was touched, so its end marks the run as
                // having read outside and drops the remembered outcomes.
                ScriptTurn turn(mapper, kind == ELEMENT_SCRIPT);
                rc = mapper->kinds->readValue(mapper, element, static_cast<int64_t>(p), b, &value, &bitsRead,
                                              &outOfData, &enabled);
            }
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
                // Turning the code into success keeps the check after the switch from ending the
                // mapping; outOfData then marks the element as failed instead.
                rc = RC_SUCCESS;
                outOfData = true;
            }
            if (rc != RC_SUCCESS || outOfData)
                c.failed = true;
            break;
        }
        case ELEMENT_STRUCTURE:
            rc = MapEmbeddedStructure(mapper, c, *plan, p, b, &bitsRead);
            break;
        case ELEMENT_STRUCTURE_REF:
            // Place and budget go in by address, so the call can change them, and AfterRepetition
            // below is given the place as it then stands.
            rc = MapReferencedStructure(mapper, c, f, &p, &b, &bitsRead);
            break;
        case ELEMENT_OFFSET:
            rc = ReadOffset(mapper, c, element, p, b, &bitsRead);
            break;
        default:
            TRACE_ERROR("Invalid structure element: '%d'", static_cast<int>(kind));
            break;
        }
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        // AfterRepetition decides whether another repetition follows. It gets f as a whole, so it
        // can change which plan the next round uses.
        bool more = false;
        if ((rc = AfterRepetition(mapper, c, f, p, bitsRead, &more)) != RC_SUCCESS || !more)
            return rc;
    }
    return RC_SUCCESS;
}

} // namespace
