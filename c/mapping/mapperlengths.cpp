// Declared lengths: a structure's length resolved before its iterations, the
// number elements that give it within each iteration, and the numbers whose
// values binaries after them take as their lengths.
#include "element.h"
#include "expression.h"
#include "mapperloopparts.h"
#include "results.h"
#include "structure.h"
#include "value.h"

#include <cstring>
#include <new>

namespace mapperloop {

namespace {

// Success with a null value means that no result of the name exists, so callers test the value
// apart from the return code. An error comes back only when a query itself fails.
RC FindNamedValue(MapperState *mapper, const char *name, Value **value)
{
    *value = nullptr;
    Result *result = nullptr;
    RC rc = ResultsQueryNewestResultByName(mapper->results, name, true, &result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The lookup is noted when it finds nothing too: a null result goes in as it is, since a
    // missing name shaped the outcome as much as a found one would.
    MapperNoteNameRead(mapper, name, true, result);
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
                      c.plan->lengthTextUtf8.c_str());
        // Both flags are needed: lengthRefused is what makes the set-up in SetUp stop with nothing
        // consumed, while failed alone would let it go on.
        c.failed = c.lengthRefused = true;
        return;
    }
    // Whether the length fits is not checked here. SetUp compares the declared bits with the
    // available ones after PrepareStructureLength returns.
    c.length = length;
    c.lengthResolved = c.lengthSet = true;
    c.iterationLength = ClampToI64(DeclaredBits(c));
}

// The name a binary element's length is, when its length expression is
// nothing but the bare name of a variable; empty otherwise.
std::string LoneLengthName(StructureElement *element, Expression **expression)
{
    *expression = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    LENGTH_DATA *record = nullptr;
    if (StructureElementQueryType(element, &kind) != RC_SUCCESS || kind != ELEMENT_BINARY ||
        StructureElementQueryLengthData(element, true, &record) != RC_SUCCESS || !record->expression)
        return std::string();
    HSTRING const *names = nullptr;
    int32_t count = 0;
    bool local = true;
    HSTRING text = nullptr;
    // One variable is not enough: "len * 2" and "len + len" also name just one, so the written
    // text is compared with the name below. A name written with "this." counts as local and is
    // turned down.
    if (ExpressionQueryVariableNames(record->expression, &names, &count) != RC_SUCCESS || count != 1 ||
        ExpressionQueryVariableIsLocal(record->expression, 0, &local) != RC_SUCCESS || local ||
        ExpressionQueryText(record->expression, &text) != RC_SUCCESS)
        return std::string();
    std::string name = Utf8(names[0]);
    std::string written = Utf8(text);
    // Surrounding white space does not matter. For " len " the first kept character is at 1 and
    // the last at 3, so the three characters from 1 are compared with "len".
    size_t first = written.find_first_not_of(" \t\r\n");
    size_t last = written.find_last_not_of(" \t\r\n");
    // A name with a dot, such as "prev.len", does not mean an element by its plain name, and
    // "unlimited" is a word of the expressions rather than a result, so neither can lead to a
    // source element.
    if (name.empty() || first == std::string::npos || written.compare(first, last - first + 1, name) != 0 ||
        name.find('.') != std::string::npos || name == "unlimited")
        return std::string();
    *expression = record->expression;
    // The expression handed out still belongs to the element's length record; the caller gets no
    // reference of its own. On every other way out it stays null.
    return name;
}

// Whether the results of an element can hold no result of another name
// than its own: a value kind without masks or script.
bool AddsOnlyItsOwnAsked(MapperState *mapper, StructureElement *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSCRIPT script = nullptr;
    // A query that fails answers false, the careful answer: callers then give up the shortcut and
    // the length is found in the ordinary way.
    if (StructureElementQueryType(element, &kind) != RC_SUCCESS ||
        (kind != ELEMENT_NUMBER && kind != ELEMENT_STRING && kind != ELEMENT_BINARY) ||
        StructureElementQueryScript(element, &script) != RC_SUCCESS || script)
        return false;
    int32_t masks = 0;
    // A number whose masks cannot be counted, because the kind offers no such call or the call
    // fails, is taken as one that may add other names.
    return kind != ELEMENT_NUMBER || (mapper->kinds->numberMaskCount &&
                                      mapper->kinds->numberMaskCount(element, &masks) == RC_SUCCESS && masks == 0);
}

// The same, found once a run for each element.  An element that inherits
// everything answers as its parent element does: asked, each would walk
// the chain of parents, which inheritance makes as long as the grammar.
bool AddsOnlyItsOwn(MapperState *mapper, StructureElement *element)
{
    constexpr size_t kMostParents = 4096; // longer than the model lets a chain be
    const uint64_t generation = GrammarModelGeneration();
    // The answers are keyed by element pointer and depend on the grammar's settings, so a change
    // of the grammar drops them all before any is looked up.
    if (mapper->addsOnlyItsOwnGeneration != generation) {
        mapper->addsOnlyItsOwn.clear();
        mapper->addsOnlyItsOwnGeneration = generation;
    }
    try {
        std::vector<StructureElement *> chain;
        bool answer = false;
        // Walks up until an element has a known answer or no longer inherits everything. Only that
        // last element is asked; those passed on the way are collected in chain.
        for (StructureElement *walk = element;;) {
            auto known = mapper->addsOnlyItsOwn.find(walk);
            if (known != mapper->addsOnlyItsOwn.end()) {
                answer = known->second;
                break;
            }
            chain.push_back(walk);
            StructureElement *parent = nullptr;
            // A failed parent query, a missing parent or a chain past the limit ends the walk too,
            // and the element reached is then asked itself, so the loop ends in every case.
            if (!StructureElementInheritsEverything(walk) || StructureElementQueryParent(walk, &parent) != RC_SUCCESS ||
                !parent || chain.size() > kMostParents) {
                answer = AddsOnlyItsOwnAsked(mapper, walk);
                break;
            }
            walk = parent;
        }
        // Each element passed gets the same answer. If C inherits from B and B from A, asking C
        // stores three entries, and a later question about B is one lookup.
        for (StructureElement *asked : chain)
            mapper->addsOnlyItsOwn[asked] = answer;
        return answer;
    } catch (const std::bad_alloc &) {
        // Without memory for the chain or the map the element is asked directly. Entries already
        // stored hold the right answer and can stay.
        return AddsOnlyItsOwnAsked(mapper, element);
    }
}

// Whether a number element is mapped exactly once per iteration and its
// value is what its bits give.
bool MappedOnceAsRead(MapperState *mapper, StructureElement *element)
{
    int64_t least = 0, most = 0;
    HSTRING text = nullptr;
    Expression *leastExpression = nullptr, *mostExpression = nullptr, *value = nullptr;
    bool disabled = true;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    // The kind is tested first because the later calls are meant for numbers. Both repeat limits
    // must be a plain 1: a limit given by an expression could come out as zero, and the newest
    // result of the name would then be an older one. A value expression would make the value
    // differ from the bits.
    return StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_NUMBER &&
           AddsOnlyItsOwn(mapper, element) &&
           StructureElementQueryRepeatMin(element, &least, &text, &leastExpression) == RC_SUCCESS &&
           StructureElementQueryRepeatMax(element, &most, &text, &mostExpression) == RC_SUCCESS && least == 1 &&
           most == 1 && !leastExpression && !mostExpression &&
           StructureElementQueryDisabled(element, &disabled) == RC_SUCCESS && !disabled &&
           mapper->kinds->numberValueExpression &&
           mapper->kinds->numberValueExpression(element, &value) == RC_SUCCESS && !value;
}

// The index of the number element of the structure whose value the length
// of the binary element at index is, -1 for none: the newest result of the
// name is then that number's, whenever the binary is mapped.
int32_t LengthSourceOf(MapperState *mapper, HSTRUCTURE structure, int32_t index, Expression **expression)
{
    StructureElement *element = nullptr;
    if (StructureQueryElementByIndex(structure, index, &element) != RC_SUCCESS || !element)
        return -1;
    std::string name = LoneLengthName(element, expression);
    // (a binary of that name repeated would find its own results, and one
    // with a script may change what the next repetition finds)
    if (name.empty() || MapperElementName(element) == name || !AddsOnlyItsOwn(mapper, element))
        return -1;
    // Goes backwards so that the nearest element of the name is met first, as its result is the
    // newest. With a number "len" at 0, a plain string at 1 and the binary at 2, the answer is 0.
    for (int32_t i = index - 1; i >= 0; i--) {
        StructureElement *earlier = nullptr;
        if (StructureQueryElementByIndex(structure, i, &earlier) != RC_SUCCESS || !earlier)
            return -1;
        // An element of the right name that may be repeated, skipped or computed ends the search
        // with -1; looking further back would find a result that is not the newest.
        if (MapperElementName(earlier) == name)
            return MappedOnceAsRead(mapper, earlier) ? i : -1;
        // An element between that may add results of other names, such as a reference to a
        // structure, could add a newer one of this name, so the source is no longer certain.
        if (!AddsOnlyItsOwn(mapper, earlier))
            return -1;
    }
    return -1;
}

// The iteration's length once its variables are found, as
// MapperEvaluateSigned gives it, through a binding the run keeps: where every
// variable is one of the length's own, the mapper's evaluation looks up
// nothing else and its binding cache and values have nothing to add.
RC EvaluateIterationLength(MapperState *mapper, StructureRun &c, int64_t *length)
{
    const char *const *names = c.variableNamePointers.data();
    LENGTH_VARIABLE *slots = c.lengthVariables.data();
    constexpr int32_t kMostBound = 8;
    // The binding outlives one evaluation and the run may since serve another structure, so it is
    // dropped when it was made for another expression or is no longer current.
    if (c.lengthBinding && (c.lengthBound != c.lengthExpression || !ExpressionBindingIsCurrent(c.lengthBinding))) {
        ExpressionBindingDestroy(c.lengthBinding);
        c.lengthBinding = nullptr;
    }
    // A binding that cannot be made is no error: binding stays null and the evaluation below goes
    // through MapperEvaluateSigned.
    if (mapper->compact && !c.lengthBinding && c.lengthExpression &&
        ExpressionBindingCreate(&c.lengthBinding, c.lengthExpression) == RC_SUCCESS) {
        c.lengthBound = c.lengthExpression;
        int32_t count = ExpressionBindingVariableCount(c.lengthBinding);
        try {
            c.lengthBoundNames.assign(static_cast<size_t>(count), nullptr);
        } catch (const std::bad_alloc &) {
            ExpressionBindingDestroy(c.lengthBinding);
            c.lengthBinding = nullptr;
        }
        for (int32_t i = 0; c.lengthBinding && i < count; i++) {
            // The null entry left in lengthBoundNames marks a variable that needs no slot; the
            // loop that fills the numbers skips it.
            if (ExpressionBindingVariableIsUnlimited(c.lengthBinding, i))
                continue;
            const char *name = ExpressionBindingVariableName(c.lengthBinding, i);
            static const char kThis[] = "this.";
            // The length's own names are kept without "this.", so "this.len" must become "len"
            // here to be matched with its slot.
            if (std::strncmp(name, kThis, sizeof(kThis) - 1) == 0)
                name += sizeof(kThis) - 1;
            c.lengthBoundNames[static_cast<size_t>(i)] = name;
        }
    }
    ExpressionBinding *binding = mapper->compact ? c.lengthBinding : nullptr;
    int32_t count = binding ? static_cast<int32_t>(c.lengthBoundNames.size()) : 0;
    // The arrays below have room for eight variables, so a length with nine takes the full
    // evaluation instead.
    if (!binding || count > kMostBound)
        return MapperEvaluateSigned(mapper, c.lengthExpression, names, slots, length);
    double numbers[kMostBound] = {};
    bool found[kMostBound] = {};
    for (int32_t i = 0; i < count; i++) {
        const char *name = c.lengthBoundNames[static_cast<size_t>(i)];
        if (!name)
            continue;
        int32_t s = 0;
        // The search relies on the null pointer that PrepareStructureLength puts after the last
        // name; without it the loop would run past the end.
        while (names[s] && std::strcmp(names[s], name) != 0)
            s++;
        // A name that is not among the length's own may have to be looked up in the results, which
        // only the mapper's evaluation does.
        if (!names[s])
            return MapperEvaluateSigned(mapper, c.lengthExpression, names, slots, length);
        // A slot without a value is passed as not found, with 0 as its number. That is the state
        // of a variable the expression assigns before it reads it.
        if (slots[s].found && slots[s].value) {
            RC rc = ValueQueryNumberFloat(slots[s].value, &numbers[i]);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            found[i] = true;
        }
    }
    double result = 0;
    RC rc = ExpressionBindingEvaluateNumber(binding, mapper->logSrc, numbers, found, &result);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *length = ExpressionDoubleToSigned(result);
    mapper->lengthsBound++;
    return RC_SUCCESS;
}

} // namespace

// Works out the link between a number and a binary's length from whichever side the plan is for: a
// lazy binary looks back for its source, a number looks ahead for a binary that takes its value.
// Both must reach the same verdict on a pair, so a change to the rules of one walk belongs in the
// other.
void PlanLengthSource(MapperState *mapper, const StructureRun &run, ElementPlan *plan)
{
    // Cleared first, so that each early return leaves a plan without a link, even when an earlier
    // grammar had given it one.
    plan->feedsLength = false;
    plan->lengthSource = nullptr;
    plan->sourcedLength = nullptr;
    HSTRUCTURE structure = run.structure;
    int32_t index = 0, count = 0;
    bool found = false;
    if (!structure || plan->enclosing != structure || (!plan->lazyBinary && plan->kind != ELEMENT_NUMBER) ||
        StructureQueryIndexOfElement(structure, plan->element, &index, &found) != RC_SUCCESS || !found ||
        StructureQueryElementCount(structure, &count) != RC_SUCCESS)
        return;
    Expression *expression = nullptr;
    if (plan->lazyBinary) {
        int32_t source = LengthSourceOf(mapper, structure, index, &expression);
        StructureElement *element = nullptr;
        if (source >= 0 && StructureQueryElementByIndex(structure, source, &element) == RC_SUCCESS) {
            plan->lengthSource = element;
            plan->sourcedLength = expression;
        }
        return;
    }
    // the elements after it, as LengthSourceOf walks them back to it
    if (!MappedOnceAsRead(mapper, plan->element))
        return;
    LazyName name(*plan);
    for (int32_t i = index + 1; i < count; i++) {
        StructureElement *later = nullptr;
        if (StructureQueryElementByIndex(structure, i, &later) != RC_SUCCESS || !later)
            return;
        bool alone = AddsOnlyItsOwn(mapper, later);
        bool sameName = MapperElementName(later) == name.str();
        // The binary itself must add only its own name, as LengthSourceOf demands. For "len", a
        // string, then a binary of length "len", the string is passed over and the binary sets
        // feedsLength.
        if (alone && !sameName && LoneLengthName(later, &expression) == name.str()) {
            plan->feedsLength = true;
            return;
        }
        // The walk ends at a later element of the same name, which would be the nearer source, and
        // at one that may add results of other names.
        if (!alone || sameName)
            return;
    }
}

// Fills the parts of the plan that depend only on the grammar. The lists run in parallel: entry i
// of each describes variable i of the expression, and PrepareStructureLength reads them by that
// index.
RC PlanStructureLength(HSTRUCTURE structure, StructurePlan &plan)
{
    plan.lengthTextUtf8 = Utf8(plan.lengthText);
    // A plan is filled again when the grammar changes, so the lists are emptied before anything is
    // added.
    plan.variableNames.clear();
    plan.variableLocal.clear();
    plan.variableInStructure.clear();
    plan.variableReadFirst.clear();
    Expression *expression = plan.lengthExpression;
    if (!expression)
        return RC_SUCCESS;
    HSTRING const *names = nullptr;
    int32_t count = 0;
    RC rc = ExpressionQueryVariableNames(expression, &names, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    for (int32_t i = 0; i < count; i++)
        plan.variableNames.push_back(Utf8(names[i]));
    for (size_t i = 0; i < plan.variableNames.size(); i++) {
        const std::string &name = plan.variableNames[i];
        bool local = false, readFirst = true;
        rc = ExpressionQueryVariableIsLocal(expression, static_cast<int32_t>(i), &local);
        if (rc == RC_SUCCESS)
            rc = ExpressionQueryVariableIsReadFirst(expression, static_cast<int32_t>(i), &readFirst);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        bool inStructure = false;
        // A "prev." name asks for a result from before the structure, so an element of the same
        // name inside it does not count.
        if (!StartsWith(name, "prev.")) {
            for (int32_t e = 0; e < plan.elementCount && !inStructure; e++) {
                StructureElement *element = nullptr;
                STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
                // Only number elements can supply the value during an iteration. A string of that
                // name leaves the variable to be looked up before the iterations.
                if (StructureQueryElementByIndex(structure, e, &element) == RC_SUCCESS && element &&
                    StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_NUMBER &&
                    MapperElementName(element) == name)
                    inStructure = true;
            }
        }
        plan.variableLocal.push_back(local);
        plan.variableInStructure.push_back(inStructure);
        plan.variableReadFirst.push_back(readFirst);
    }
    return RC_SUCCESS;
}

// Tries the forms of a length in turn: an expression, a plain number, a "prev." name, then the
// name of a field inside the structure. A bad length is told through the run's flags and
// nameNotFound with a success code; errors are kept for what ends the mapping.
RC PrepareStructureLength(MapperState *mapper, StructureRun &c, bool *nameNotFound)
{
    *nameNotFound = false;
    const StructurePlan &plan = *c.plan;
    Expression *expression = plan.lengthExpression;
    c.lengthOffset = plan.lengthOffset;
    c.length = plan.lengthNumber;
    c.lengthText = plan.lengthText;
    const std::string &lengthText = plan.lengthTextUtf8;
    RC rc = RC_SUCCESS;
    int flags = c.debug | LOG_FLAG_HIGHLIGHT;
    uint64_t where = static_cast<uint64_t>(c.start);
    if (expression) {
        // The run holds a reference of its own to the expression and swaps it only when the
        // expression differs, so setting up the same structure again leaves it alone.
        if (c.heldLengthExpression != expression) {
            if (c.heldLengthExpression)
                ExpressionDestroy(c.heldLengthExpression);
            ExpressionCreateReference(&c.heldLengthExpression, expression);
        }
        c.lengthExpression = expression;
        c.lengthHasVariables = true;
        c.variableNames = plan.variableNames;
        c.lengthVariables.assign(c.variableNames.size(), LENGTH_VARIABLE{false, false, nullptr});
        // These point into the strings of c.variableNames, so they must be rebuilt whenever that
        // list is assigned.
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
            // A name the length assigns before it reads it needs no value.
            if (plan.variableReadFirst[i] == 0) {
                // Fixed without being found: LengthHook counts the slot as settled, and the
                // evaluation gets no value for it.
                slot.fixed = true;
                continue;
            }
            if (inStructure) {
                // The loop goes on, so that names from outside are still found, or reported
                // missing, before the first iteration.
                allResolved = false;
                continue;
            }
            // A fixed slot keeps its value for the whole structure: BeginIteration clears the
            // found mark of the others only.
            slot.fixed = true;
            // A name written with "this." is one of this structure's elements
            // or nothing: an earlier result of that name is another one's.
            Value *value = nullptr;
            if (!local && (rc = FindNamedValue(mapper, lookup.c_str(), &value)) != RC_SUCCESS)
                return rc;
            if (!value) {
                MapperMessage(mapper, flags, where, SEVERITY_ERROR, "Length with name '%s' of structure '%s' not found",
                              (local ? "this." + name : name).c_str(), c.nameText->c_str());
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
        if (rc != RC_SUCCESS) {
            if (EndsTheRun(rc))
                return rc;
            FailUncomputableStructure(mapper, c, where, "length", rc);
            c.lengthRefused = true;
            return RC_SUCCESS;
        }
        SetDeclaredLength(mapper, c, result, flags, where);
        return RC_SUCCESS;
    }
    if (!c.lengthText) {
        c.lengthResolved = true;
        // Compared in bytes. With a length of 10, an offset of 2 and 160 bits of room, 12 is less
        // than 20 and the length is set. One that fills the room or exceeds it leaves the
        // iteration's length as it was, and SetUp turns down what is too large.
        if (c.length != 0 && static_cast<Wide>(c.length) + c.lengthOffset < c.iterationLength / 8) {
            c.lengthSet = true;
            c.iterationLength = ClampToI64(DeclaredBits(c));
        }
        return RC_SUCCESS;
    }
    if (StartsWith(lengthText, "prev.")) {
        Value *value = nullptr;
        rc = FindNamedValue(mapper, lengthText.c_str() + 5, &value);
        if (rc != RC_SUCCESS)
            return rc;
        int64_t length = 0;
        // A missing result and one that gives no signed number end the same way: the structure is
        // marked failed, but the run goes on.
        if (!value || ValueQueryNumberSigned(value, &length) != RC_SUCCESS) {
            MapperMessage(mapper, flags, where, SEVERITY_ERROR, "Length of name '%s' not found in parsed results",
                          lengthText.c_str());
            c.failed = true;
            return RC_SUCCESS;
        }
        // a length from the file is checked like every other length
        SetDeclaredLength(mapper, c, length, flags, where);
        return RC_SUCCESS;
    }
    c.perIterationLength = true;
    // The field's name is kept without "this.", and the length stays open until LengthHook gets
    // that field's value in each iteration.
    c.lengthFieldName = StartsWith(lengthText, "this.") ? lengthText.substr(5) : lengthText;
    return RC_SUCCESS;
}

// Takes the value of an element just mapped and, once the length is complete, checks it and limits
// the open iteration to it. An element that completes nothing leaves the iteration's length
// unchanged.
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
            // Each slot's copy is created once and overwritten in later iterations, so a structure
            // repeated many times does not create a value each time.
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
        // With a length of "a + b", the element a fills its slot and leaves the length open; b
        // then completes it and the expression is evaluated.
        if (all) {
            int64_t length = 0;
            RC rc = EvaluateIterationLength(mapper, c, &length);
            // as a length that does not fit: the element's result is not added
            // and the iteration is aborted
            if (rc != RC_SUCCESS) {
                // Only an error that ends the run is passed on. Any other fails this structure,
                // and the caller sees success with abort set.
                if (EndsTheRun(rc))
                    return rc;
                FailUncomputableStructure(mapper, c, ClampToU64(static_cast<Wide>(c.start) + c.consumed), "length", rc);
                c.abort = true;
                return RC_SUCCESS;
            }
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
        // A length that fills the available bits exactly passes; one bit more fails the structure
        // and aborts the iteration.
        MapperMessage(mapper, flags, where, SEVERITY_INFO,
                      "Length field with value '%ld' exceeds remaining structure size '%lld'",
                      static_cast<long>(c.length), static_cast<long long>(c.available / 8));
        c.failed = c.abort = true;
    } else {
        c.lengthSet = true;
        c.iterationLength = ClampToI64(DeclaredBits(c));
        // Zero is refused here, though SetDeclaredLength accepts it before the iterations: the
        // iteration is already open and has mapped the element that gave the length.
        if (c.iterationLength == 0) {
            MapperMessage(mapper, flags, where, SEVERITY_INFO, "Length field with value '%ld' contains size '%lld'",
                          static_cast<long>(c.length), static_cast<long long>(c.available / 8));
            c.failed = c.abort = true;
        }
    }
    return RC_SUCCESS;
}

} // namespace mapperloop
