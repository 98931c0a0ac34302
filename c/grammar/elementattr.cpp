// Attributes common to every element kind, their inheritance from the parent
// element, and their setters with change notices.
#include "grammarmodel.h"

#include "elementcustom.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "qorstring.h"
#include "qoscript.h"

namespace {

// Stands in wherever no length record applies, so the length queries always hand out a valid
// pointer. Queries return its address itself, not a copy, so a caller that writes through the
// result would change the default for every later query.
LENGTH_DATA EmptyLengthData = {nullptr, 0, nullptr, LENGTH_UNIT_BYTES, false};

// The first element of the parent chain (the element itself included) for
// which has() is true, or null.
template <typename Has> StructureElement *Supplier(StructureElement *element, Has has)
{
    // The depth limit ends the walk even if the parent links form a loop. A chain longer than the
    // limit then counts as having no supplier.
    for (int depth = 0; element != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (has(element))
            return element;
        element = element->parent;
    }
    return nullptr;
}

// Null has two meanings here: the element is of another kind, or it is a structure element that
// has not been given a structure yet. The kind test must come first, because the kind data may be
// read as StructureElementData for that kind only.
HSTRUCTURE OwnStructure(StructureElement *element)
{
    if (element->area.kind != ELEMENT_STRUCTURE)
        return nullptr;
    return ElementKindData<StructureElementData>(&element->area)->structure;
}

// The structure whose name index holds the element's name.
HSTRUCTURE IndexingStructure(StructureElement *element)
{
    // A structure element carries the name of its own structure, so the index that matters is the
    // one of the structure around it. Without an own structure there is no index to look in, even
    // if the enclosing field is set.
    if (element->area.kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE own = OwnStructure(element);
        return own ? own->enclosing : nullptr;
    }
    return element->enclosing;
}

// Returns from the calling function when the notice fails, so it fits only functions that return
// RC. Placed before the first write, it lets a failing notice stop the change while the element is
// still untouched. Anything the caller has allocated by then must be released by hand, which is
// why the name setter calls the function directly.
#define NOTIFY_BEFORE(element, code)                                                                                   \
    do {                                                                                                               \
        RC notifyRc = StructureElementNotifyBeforeChange((element), (code));                                           \
        if (notifyRc != RC_SUCCESS)                                                                                    \
            return FAIL(notifyRc);                                                                                     \
    } while (0)
// Also returns from the caller on failure, but by then the new value is stored and is not rolled
// back. An error from a setter therefore doesn't prove that the element is unchanged.
#define NOTIFY_AFTER(element, code)                                                                                    \
    do {                                                                                                               \
        RC notifyRc = StructureElementNotifyAfterChange((element), (code));                                            \
        if (notifyRc != RC_SUCCESS)                                                                                    \
            return FAIL(notifyRc);                                                                                     \
    } while (0)

// Drops the old text before the new one is copied, so after a failed copy the old text is gone.
// The result comes back through rc, which is written in every case, so callers may leave it
// uninitialised.
void StoreTextCopy(HSTRING *field, HSTRING text, RC *rc)
{
    ReleaseText(field);
    *rc = CopyText(field, text);
}

} // namespace

// ---------------------------------------------------------------------------
// Texts and flags
// ---------------------------------------------------------------------------

RC StructureElementQueryComment(StructureElement *element, HSTRING *comment)
{
    if (element == nullptr || comment == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A non-null pointer is what marks a comment as set here; there is no separate flag. The
    // result is the supplier's own handle, passed on without a new reference, so it lasts no
    // longer than the supplier keeps it.
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->comment != nullptr; });
    *comment = from ? from->comment : nullptr;
    return RC_SUCCESS;
}

// Resolves like the comment: the nearest element in the chain with a description supplies it, and
// null with success means that none has one.
RC StructureElementQueryDescription(StructureElement *element, HSTRING *description)
{
    if (element == nullptr || description == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->description != nullptr; });
    *description = from ? from->description : nullptr;
    return RC_SUCCESS;
}

RC StructureElementSetComment(StructureElement *element, HSTRING comment)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // There is no test for an equal text, so setting the same comment again still sends both
    // notices.
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_COMMENT);
    RC rc;
    StoreTextCopy(&element->comment, comment, &rc);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    NOTIFY_AFTER(element, ELEMENT_CHANGE_COMMENT);
    return RC_SUCCESS;
}

// Follows the same order as the comment setter: notice, replace, notice. When the copy fails, the
// second notice is not sent.
RC StructureElementSetDescription(StructureElement *element, HSTRING description)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_DESCRIPTION);
    RC rc;
    StoreTextCopy(&element->description, description, &rc);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    NOTIFY_AFTER(element, ELEMENT_CHANGE_DESCRIPTION);
    return RC_SUCCESS;
}

// Unlike the other attributes, a name is not inherited in general. The walk moves to the parent
// only for a structure element without its own structure; any other kind answers at once, even
// when its name is null.
RC StructureElementQueryName(StructureElement *element, HSTRING *name)
{
    if (element == nullptr || name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *name = nullptr;
    for (int depth = 0; element != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (element->area.kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = OwnStructure(element);
            // The structure owns the name, so the element's own name field is not consulted for
            // this kind.
            if (structure) {
                RC rc = StructureQueryName(structure, name);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                return RC_SUCCESS;
            }
            element = element->parent;
            continue;
        }
        // A reference without a name of its own goes by the name of the structure it refers to. A
        // name set on the element takes precedence.
        if (element->area.kind == ELEMENT_STRUCTURE_REF && element->name == nullptr) {
            RC rc = StructureElementStructureRefQueryStructureName(element, name);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
            return RC_SUCCESS;
        }
        *name = element->name;
        return RC_SUCCESS;
    }
    return RC_SUCCESS;
}

// For an element with its own structure the name is stored on that structure. For the others it is
// stored on the element and the name index of the enclosing structure is kept in step with it. A
// null name is refused, so a name can be replaced here but not removed.
RC StructureElementSetName(StructureElement *element, HSTRING name)
{
    if (element == nullptr || name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE own = OwnStructure(element);
    if (own) {
        RC rc = StructureSetName(own, name);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    HSTRUCTURE structure = element->enclosing;
    // The index still holds the element's current name at this point, so setting an indexed
    // element to the name it already has is refused as well.
    if (structure && StructureNameIndexHas(structure, name)) {
        TRACE_WARNING("Element of that name exists already in structure");
        return RC_INVALID_CONTEXT;
    }
    // Copying first means that running out of memory leaves the old name and the index as they
    // were, with no notice sent.
    HSTRING copy = nullptr;
    RC rc = CopyText(&copy, name);
    if (rc != RC_SUCCESS)
        return rc;
    // Written out instead of using NOTIFY_BEFORE, because the copy has to be released before
    // returning.
    rc = StructureElementNotifyBeforeChange(element, ELEMENT_CHANGE_NAME);
    if (rc != RC_SUCCESS) {
        ReleaseText(&copy);
        return FAIL(rc);
    }
    StructureElement *indexed = nullptr;
    if (structure && element->name)
        indexed = StructureNameIndexRemove(structure, element->name);
    ReleaseText(&element->name);
    // The field takes over the copy, so it must not be released from here on.
    element->name = copy;
    if (structure && (indexed == element || indexed == nullptr)) {
        rc = StructureNameIndexInsert(structure, element->name, element);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    NOTIFY_AFTER(element, ELEMENT_CHANGE_NAME);
    return RC_SUCCESS;
}

// Disabling works downwards without exception: one disabled element anywhere in the chain disables
// those derived from it. A false on the derived element can't lift it, since false is not told
// apart from "not set".
RC StructureElementQueryDisabled(StructureElement *element, bool *disabled)
{
    if (element == nullptr || disabled == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *disabled = Supplier(element, [](StructureElement *e) { return e->disabled; }) != nullptr;
    return RC_SUCCESS;
}

RC StructureElementSetDisabled(StructureElement *element, bool disabled)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Compares with the element's own flag, not with the inherited state. Enabling an element
    // whose parent is disabled returns here without notices, and the query still reports it as
    // disabled.
    if (element->disabled == disabled)
        return RC_SUCCESS;
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_DISABLED);
    element->disabled = disabled;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_DISABLED);
    return RC_SUCCESS;
}

// A separate flag marks the value as set, so an explicit false stops the walk and hides a true
// further up. A null element is accepted and gives false.
RC StructureElementQueryUnused(StructureElement *element, bool *unused)
{
    if (unused == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->unusedSet; });
    *unused = from ? from->unused : false;
    return RC_SUCCESS;
}

RC StructureElementSetUnused(StructureElement *element, bool unused)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->unused == unused)
        return RC_SUCCESS;
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_UNUSED_FLAG);
    element->unused = unused;
    element->unusedSet = true;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_UNUSED_FLAG);
    return RC_SUCCESS;
}

// The nearest element with mustMatchSet decides, whether its value is true or false. Without one,
// or with a null element, the answer is false.
RC StructureElementQueryMustMatch(StructureElement *element, bool *mustMatch)
{
    if (mustMatch == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->mustMatchSet; });
    *mustMatch = from ? from->mustMatch : false;
    return RC_SUCCESS;
}

RC StructureElementSetMustMatch(StructureElement *element, bool mustMatch)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Both parts of the test are needed. With an unset flag and a stored false, setting false must
    // still go through: it pins the value, so that a parent with true no longer shows.
    if (element->mustMatchSet && element->mustMatch == mustMatch)
        return RC_SUCCESS;
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_MUST_MATCH);
    element->mustMatch = mustMatch;
    element->mustMatchSet = true;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_MUST_MATCH);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Length
// ---------------------------------------------------------------------------

RC StructureElementQueryLengthData(StructureElement *element, bool followParent, LENGTH_DATA **length)
{
    if (length == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *length = &EmptyLengthData;
    // With followParent false the loop ends in its first round and gives the element's own record,
    // set locally or not. With true it passes over records that are not set locally, so a kind
    // without length data doesn't break the chain.
    for (int depth = 0; element != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        LENGTH_DATA *own = StructureElementGetLengthData(element);
        if (!followParent || (own && own->setLocally)) {
            *length = own ? own : &EmptyLengthData;
            return RC_SUCCESS;
        }
        element = element->parent;
    }
    *length = &EmptyLengthData;
    return RC_SUCCESS;
}

// Reads the effective length, inherited if need be; each output may be null when it isn't wanted.
// The text is the supplier's handle, not a new reference. With no supplier the result is number 0,
// no text and bytes.
RC StructureElementQueryLength(StructureElement *element, int64_t *number, HSTRING *text, LENGTH_UNIT *unit)
{
    LENGTH_DATA *length = nullptr;
    RC rc = StructureElementQueryLengthData(element, true, &length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (number)
        *number = length->number;
    if (text)
        *text = length->text;
    if (unit)
        *unit = static_cast<LENGTH_UNIT>(length->unit);
    return RC_SUCCESS;
}

RC StructureElementQueryLengthExpression(StructureElement *element, Expression **expression)
{
    // Unlike most queries here, a missing output is accepted as success.
    if (expression == nullptr)
        return RC_SUCCESS;
    LENGTH_DATA *length = nullptr;
    RC rc = StructureElementQueryLengthData(element, true, &length);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *expression = length->expression;
    return RC_SUCCESS;
}

RC StructureElementQueryLengthUnit(StructureElement *element, LENGTH_UNIT *unit)
{
    return StructureElementQueryLength(element, nullptr, nullptr, unit);
}

// Derived means not set locally and having a parent to take the value from. An element without a
// parent is therefore never derived, even if nothing has been set on it. The other Derived queries
// follow the same rule.
RC StructureElementQueryLengthDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *own = StructureElementGetLengthData(element);
    *derived = !(own && own->setLocally) && element->parent != nullptr;
    return RC_SUCCESS;
}

// Creates an expression that logs to the log source of the element's grammar. On failure the
// output is set to null, so callers can test or release it without a stale pointer.
RC StructureElementCreateExpression(StructureElement *element, Expression **expression)
{
    if (element == nullptr || expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    LogSrc *logSrc = nullptr;
    // The result is not checked because grammar starts as null and a missing grammar is allowed:
    // an element outside any structure gets an expression with a null log source.
    StructureElementQueryGrammar(element, &grammar);
    if (grammar)
        GrammarQueryLogSrc(grammar, &logSrc);
    RC rc = ExpressionCreate(expression, logSrc);
    if (rc != RC_SUCCESS) {
        *expression = nullptr;
        return FAIL(rc);
    }
    return RC_SUCCESS;
}

namespace {

// Parses a length or count text into a record's expression, creating the
// expression bound to the element's grammar when it has none.
RC ParseElementText(StructureElement *element, Expression **expression, HSTRING text, VALUE_TYPE type,
                    bool *computedWhenUsed, int64_t *constant)
{
    *computedWhenUsed = false;
    // Plain digits need no expression. One left from an earlier text is released, so that a record
    // doesn't keep a number together with an outdated expression.
    if (LengthTextIsDigits(text, constant)) {
        ReleaseExpression(expression);
        return RC_SUCCESS;
    }
    // An expression that is already there is reused for the new text. Only an empty slot needs the
    // element's grammar.
    if (*expression == nullptr) {
        RC rc = StructureElementCreateExpression(element, expression);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    RC rc = ParseLengthText(expression, nullptr, text, type, computedWhenUsed, constant);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

// Sets the length from a number or, if text is not null, from the text, in which case the number
// is ignored. A text that depends on run-time values is kept together with its expression and
// number 0; a constant text is reduced to its number and not stored. Either way the record becomes
// locally set and stops inheriting.
RC StructureElementSetLength(StructureElement *element, int64_t number, HSTRING text, int32_t unit)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = StructureElementGetLengthData(element);
    // A kind without a length record is traced but reported as success, so callers can't tell from
    // the result that nothing was stored.
    if (length == nullptr) {
        TRACE_ERROR("Error getting length data of element");
        return RC_SUCCESS;
    }
    // A text is parsed before anything changes.  A negative constant is no
    // length: taken as it is, -1 and -2 would be "remaining" and "actual",
    // and the element would be written as one and read back as another.
    Expression *parsed = nullptr;
    // The range test below applies to constants only; a text computed when used has no value yet
    // that could be tested.
    bool computedWhenUsed = false;
    int64_t constant = 0;
    if (text != nullptr) {
        RC rc = ParseElementText(element, &parsed, text, VALUE_NUMBER_UNSIGNED, &computedWhenUsed, &constant);
        if (rc == RC_SUCCESS && !computedWhenUsed && constant < 0)
            rc = RC_OUT_OF_RANGE;
        if (rc != RC_SUCCESS) {
            ReleaseExpression(&parsed);
            return rc;
        }
    }
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_LENGTH);
    // The old text and expression go together. If one stayed behind, the record would describe two
    // lengths at once.
    ReleaseText(&length->text);
    ReleaseExpression(&length->expression);
    if (text == nullptr) {
        // A number 0 given without text means "remaining", for every kind. Number 12 is stored as
        // 12.
        length->number = number == 0 ? static_cast<int64_t>(LENGTH_REMAINING) : number;
    } else {
        length->number = 0;
        // The record takes over the parsed expression. It is null when the text was plain digits.
        length->expression = parsed;
        // For a computed length the source text is kept, and it is what tells readers of the
        // record that number 0 is not the real length.
        if (computedWhenUsed) {
            RC rc = CopyText(&length->text, text);
            if (rc != RC_SUCCESS)
                return rc;
        } else {
            // The text "0" becomes "remaining" except on a custom element, where it stays 0. The
            // text "12" gives 12 for every kind.
            if (constant == 0 && element->area.kind != ELEMENT_CUSTOM)
                constant = LENGTH_REMAINING;
            length->number = constant;
        }
    }
    // LENGTH_UNIT_KEEP lets a caller replace the amount without knowing the unit now in the
    // record.
    if (unit != LENGTH_UNIT_KEEP)
        length->unit = unit;
    length->setLocally = true;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_LENGTH);
    return RC_SUCCESS;
}

// Changes the unit and converts the stored number between bits and bytes so that it keeps
// describing the same length. It works on the element's own record and doesn't mark it as set
// locally.
RC StructureElementSetLengthUnit(StructureElement *element, int32_t unit)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = StructureElementGetLengthData(element);
    if (length == nullptr) {
        TRACE_ERROR("Error getting length data of element");
        return RC_SUCCESS;
    }
    // An equal unit is enough to stop only if the record is in force.
    if (length->setLocally && length->unit == unit)
        return RC_SUCCESS;
    // These two are markers, not amounts. Converting them would destroy their meaning: -1 bytes
    // times 8 would be stored as -8.
    if (length->number == LENGTH_REMAINING || length->number == LENGTH_ACTUAL) {
        length->unit = unit;
        return RC_SUCCESS;
    }
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_LENGTH);
    // Bits round up to whole bytes so that no bit is cut off: 16 bits become 2 bytes, and 17 bits
    // become 2 + 1 = 3. Going back from 3 bytes gives 24 bits, so the conversion can't always be
    // undone.
    if (length->unit == LENGTH_UNIT_BITS && unit == LENGTH_UNIT_BYTES)
        length->number = length->number / 8 + (length->number % 8 != 0 ? 1 : 0);
    else if (length->unit == LENGTH_UNIT_BYTES && unit == LENGTH_UNIT_BITS) {
        // The range is tested before multiplying, because overflow of a signed number is undefined
        // in C++.
        if (length->number > INT64_MAX / 8 || length->number < INT64_MIN / 8)
            return FAIL(RC_OUT_OF_RANGE);
        length->number *= 8;
    }
    // For any pair of units other than bits and bytes the number stays as it is and only the unit
    // changes.
    length->unit = unit;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_LENGTH);
    return RC_SUCCESS;
}

// Switches between the inherited and the local length. Deriving again only clears the flag, so a
// number stored earlier stays in the record and comes back when the flag is set again.
RC StructureElementSetLengthDerived(StructureElement *element, bool derived)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *length = StructureElementGetLengthData(element);
    if (length == nullptr) {
        TRACE_ERROR("Error getting length data of element");
        return RC_SUCCESS;
    }
    if (length->setLocally == !derived)
        return RC_SUCCESS;
    // Number 0 means there is no stored number to return to, so the length in force is made the
    // element's own. The flag is still off here, so the query passes over this element: with a
    // parent of 12 bytes, 12 and bytes are stored.
    if (!derived && length->number == 0) {
        int64_t number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        RC rc = StructureElementQueryLength(element, &number, &text, &unit);
        if (rc != RC_SUCCESS)
            return rc;
        // The inherited text belongs to the parent element: hold it across the set.
        HSTRING held = nullptr;
        if (text && (rc = StringCreateReference(&held, text)) != RC_SUCCESS)
            return FAIL(rc);
        rc = StructureElementSetLength(element, number, held, unit);
        ReleaseText(&held);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    int64_t numberBefore = 0, numberAfter = 0;
    HSTRING textBefore = nullptr, textAfter = nullptr;
    LENGTH_UNIT unitBefore = LENGTH_UNIT_BYTES, unitAfter = LENGTH_UNIT_BYTES;
    // The effective length is read on both sides of the flag change, since only a difference in
    // what readers see matters for the notices.
    StructureElementQueryLength(element, &numberBefore, &textBefore, &unitBefore);
    length->setLocally = !derived;
    StructureElementQueryLength(element, &numberAfter, &textAfter, &unitAfter);
    // Texts are compared by content: two elements can hold equal texts under different handles.
    bool textsEqual = (textBefore == nullptr && textAfter == nullptr) ||
                      (textBefore && textAfter && StringCompare(textBefore, textAfter) == 0);
    // For example, a local 4 bytes above an inherited 4 bytes: the flag has changed, but the
    // length in force hasn't, so no notice is sent.
    if (numberBefore == numberAfter && unitBefore == unitAfter && textsEqual)
        return RC_SUCCESS;
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_LENGTH_DERIVED);
    NOTIFY_AFTER(element, ELEMENT_CHANGE_LENGTH_DERIVED);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Repetition counts
// ---------------------------------------------------------------------------

namespace {

// Fills whichever outputs are wanted. A null repeat stands for "nobody set a count" and gives
// exactly one occurrence: number 1, no text, no expression. Text and expression are borrowed from
// the record.
void GiveRepeat(const ElementRepeat *repeat, int64_t *number, HSTRING *text, Expression **expression)
{
    if (number)
        *number = repeat ? repeat->number : 1;
    if (text)
        *text = repeat ? repeat->text : nullptr;
    if (expression)
        *expression = repeat ? repeat->expression : nullptr;
}

// Shared by the minimum and maximum setters; code selects which notice is sent. As with lengths, a
// text overrides the number, and a constant text is stored as its number alone.
RC SetRepeat(StructureElement *element, ElementRepeat *repeat, int32_t code, int64_t number, HSTRING text)
{
    // Equal values may be skipped only when the record is set locally. If the count is inherited,
    // storing an equal value still matters, because it cuts the element off from later changes of
    // the parent.
    if (repeat->setLocally) {
        if (text && repeat->text && StringCompare(repeat->text, text) == 0)
            return RC_SUCCESS;
        if (!text && !repeat->text && repeat->number == number)
            return RC_SUCCESS;
    }
    NOTIFY_BEFORE(element, code);
    ReleaseText(&repeat->text);
    if (text == nullptr) {
        repeat->number = number;
        ReleaseExpression(&repeat->expression);
    } else {
        // A count computed when used keeps number 1 beside its text. The text "5" ends up as
        // number 5 with no text.
        repeat->number = 1;
        bool computedWhenUsed = false;
        int64_t constant = 0;
        RC rc = ParseElementText(element, &repeat->expression, text, VALUE_NUMBER_SIGNED, &computedWhenUsed, &constant);
        if (rc != RC_SUCCESS) {
            // An expression whose parse failed must not stay in the record, where a query would
            // hand it out.
            ReleaseExpression(&repeat->expression);
            return rc;
        }
        if (computedWhenUsed) {
            rc = CopyText(&repeat->text, text);
            if (rc != RC_SUCCESS)
                return rc;
        } else {
            repeat->number = constant;
        }
    }
    repeat->setLocally = true;
    NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

} // namespace

// Looks for the nearest local count, but a structure element with its own structure also ends the
// walk, since the structure then answers. The element's local record is tested first and so wins
// over the structure. With no answer, or a null element, the count is 1.
RC StructureElementQueryRepeatMin(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression)
{
    for (int depth = 0; element != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (element->repeatMin.setLocally) {
            GiveRepeat(&element->repeatMin, number, text, expression);
            return RC_SUCCESS;
        }
        if (element->area.kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE structure = nullptr;
            StructureElementStructureQueryStructure(element, &structure);
            if (structure) {
                // The structure reports an unsigned count, so it goes through a variable of that
                // type before it is converted for the caller.
                uint64_t count = 1;
                RC rc = StructureQueryRepeatMin(structure, &count, text, expression);
                if (rc != RC_SUCCESS)
                    return FAIL(rc);
                if (number)
                    *number = static_cast<int64_t>(count);
                return RC_SUCCESS;
            }
        }
        // Reached also by a structure element that has no structure yet; it inherits like any
        // other kind.
        element = element->parent;
    }
    GiveRepeat(nullptr, number, text, expression);
    return RC_SUCCESS;
}

// A plain walk along the parents: the structure itself is not asked here, unlike for the minimum.
// Unset means 1, not unlimited.
RC StructureElementQueryRepeatMax(StructureElement *element, int64_t *number, HSTRING *text, Expression **expression)
{
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->repeatMax.setLocally; });
    GiveRepeat(from ? &from->repeatMax : nullptr, number, text, expression);
    return RC_SUCCESS;
}

// Looks at the element's own record only. A structure element with a parent reports true here even
// when its minimum comes from its own structure.
RC StructureElementQueryRepeatMinDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->repeatMin.setLocally && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMaxDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->repeatMax.setLocally && element->parent != nullptr;
    return RC_SUCCESS;
}

// The number counts only when text is null. Afterwards the element no longer inherits its minimum.
RC StructureElementSetRepeatMin(StructureElement *element, int64_t number, HSTRING text)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetRepeat(element, &element->repeatMin, ELEMENT_CHANGE_REPEAT_MIN, number, text);
}

RC StructureElementSetRepeatMax(StructureElement *element, int64_t number, HSTRING text)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetRepeat(element, &element->repeatMax, ELEMENT_CHANGE_REPEAT_MAX, number, text);
}

// Only the flag changes: the stored number, text and expression stay, so turning inheritance off
// again brings the earlier local count back.
RC StructureElementSetRepeatMinDerived(StructureElement *element, bool derived)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    element->repeatMin.setLocally = !derived;
    return RC_SUCCESS;
}

RC StructureElementSetRepeatMaxDerived(StructureElement *element, bool derived)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    element->repeatMax.setLocally = !derived;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Minimum and maximum values
// ---------------------------------------------------------------------------

RC StructureElementQueryMinValue(StructureElement *element, Value **value)
{
    if (value == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->minValueSet; });
    *value = from ? from->minValue : nullptr;
    return RC_SUCCESS;
}

// As for the minimum, the set flag decides and not the pointer. An element can thus state "no
// maximum" with a null value and hide the one its parent has; the caller sees null in both that
// case and when nobody set one.
RC StructureElementQueryMaxValue(StructureElement *element, Value **value)
{
    if (value == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->maxValueSet; });
    *value = from ? from->maxValue : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryMinValueDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->minValueSet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryMaxValueDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->maxValueSet && element->parent != nullptr;
    return RC_SUCCESS;
}

namespace {

// The element takes over the value: the pointer is stored without a copy and destroyed when it is
// replaced. The caller must not destroy it after success, nor pass one that belongs to another
// element. A null value is stored too and means "no bound here".
RC SetBoundValue(StructureElement *element, Value **field, bool *set, int32_t code, Value *value)
{
    NOTIFY_BEFORE(element, code);
    // A failed destroy is only reported; the new value is stored all the same.
    if (*field && ValueDestroy(*field) != RC_SUCCESS)
        REPORT_DESTROY("value", "ValueDestroy");
    *field = value;
    *set = true;
    NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

// Flips the flag and leaves the stored value alone, so a bound hidden by deriving returns when
// derived is set to false. Notices go out even if the flag doesn't change.
RC SetBoundDerived(StructureElement *element, bool *set, int32_t code, bool derived)
{
    NOTIFY_BEFORE(element, code);
    *set = !derived;
    NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

} // namespace

// Hands ownership of value to the element, as described at SetBoundValue. To inherit the minimum
// again, use the Derived setter; passing null blocks the parent's value instead.
RC StructureElementSetMinValue(StructureElement *element, Value *value)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetBoundValue(element, &element->minValue, &element->minValueSet, ELEMENT_CHANGE_MIN_VALUE, value);
}

RC StructureElementSetMaxValue(StructureElement *element, Value *value)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetBoundValue(element, &element->maxValue, &element->maxValueSet, ELEMENT_CHANGE_MAX_VALUE, value);
}

RC StructureElementSetMinValueDerived(StructureElement *element, bool derived)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetBoundDerived(element, &element->minValueSet, ELEMENT_CHANGE_MIN_VALUE, derived);
}

RC StructureElementSetMaxValueDerived(StructureElement *element, bool derived)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetBoundDerived(element, &element->maxValueSet, ELEMENT_CHANGE_MAX_VALUE, derived);
}

// ---------------------------------------------------------------------------
// Colours
// ---------------------------------------------------------------------------

RC StructureElementQueryFillColor(StructureElement *element, const RGBCOLOR **color)
{
    if (color == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The result points into the supplier or at the shared white, so it is never null on success.
    // It changes when the supplier's colour does; copy it to keep it.
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->fillSet; });
    *color = from ? &from->fill : &GrammarModelWhite;
    return RC_SUCCESS;
}

// The same walk with black as the default, so callers may dereference the result after success
// without a null test.
RC StructureElementQueryStrokeColor(StructureElement *element, const RGBCOLOR **color)
{
    if (color == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->strokeSet; });
    *color = from ? &from->stroke : &GrammarModelBlack;
    return RC_SUCCESS;
}

RC StructureElementQueryFillColorDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->fillSet && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryStrokeColorDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->strokeSet && element->parent != nullptr;
    return RC_SUCCESS;
}

namespace {

// A colour sets the field, and null returns the element to inheriting. Both cases are skipped when
// they would change nothing. An inherited colour that happens to be equal is still stored, because
// it then no longer follows the parent.
RC SetColor(StructureElement *element, RGBCOLOR *field, bool *set, int32_t code, const RGBCOLOR *color,
            const RGBCOLOR &fallback)
{
    if (color == nullptr && !*set)
        return RC_SUCCESS;
    if (color && *set && ColorEqual(color, field))
        return RC_SUCCESS;
    NOTIFY_BEFORE(element, code);
    if (color) {
        *field = *color;
        *set = true;
    } else {
        *field = fallback;
        *set = false;
    }
    NOTIFY_AFTER(element, code);
    return RC_SUCCESS;
}

} // namespace

RC StructureElementSetFillColor(StructureElement *element, const RGBCOLOR *color)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetColor(element, &element->fill, &element->fillSet, ELEMENT_CHANGE_FILL_COLOR, color, GrammarModelWhite);
}

RC StructureElementSetStrokeColor(StructureElement *element, const RGBCOLOR *color)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetColor(element, &element->stroke, &element->strokeSet, ELEMENT_CHANGE_STROKE_COLOR, color,
                    GrammarModelBlack);
}

// ---------------------------------------------------------------------------
// Script
// ---------------------------------------------------------------------------

RC StructureElementQueryScript(StructureElement *element, HSCRIPT *script)
{
    if (script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The script flag is set exactly when a script is stored successfully and cleared by a null
    // script, so an element can't use null to hide its parent's script.
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->scriptSet; });
    *script = from ? from->script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementSetScript(StructureElement *element, HSCRIPT script)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_SCRIPT);
    if (element->script) {
        if (ScriptDestroy(element->script) != RC_SUCCESS)
            REPORT_DESTROY("script", "ScriptDestroy");
        element->script = nullptr;
    }
    if (script) {
        // The element keeps its own copy, so the caller remains the owner of the script passed in.
        RC rc = ScriptCreateCopy(&element->script, script);
        if (rc != RC_SUCCESS) {
            element->script = nullptr;
            return FAIL(rc);
        }
        element->scriptSet = true;
    } else {
        // Without a script of its own the element shows the parent's again.
        element->scriptSet = false;
    }
    NOTIFY_AFTER(element, ELEMENT_CHANGE_SCRIPT);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Fixed values
// ---------------------------------------------------------------------------

RC StructureElementQueryFixedValueCount(StructureElement *element, int32_t *count)
{
    if (count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The list is inherited as a whole, never merged: the nearest element with the flag supplies
    // it. If that list is empty the count is 0, even if a parent further up has values.
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->fixedValuesSet; });
    *count = from ? static_cast<int32_t>(from->fixedValues.count) : 0;
    return RC_SUCCESS;
}

// Uses the same supplier as the count query, so indexes from 0 to count - 1 fit. If no element
// supplies a list, any index gives null with success; an index outside an existing list is an
// error.
RC StructureElementQueryFixedValueByIndex(StructureElement *element, int32_t index, Value **value)
{
    if (value == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *value = nullptr;
    StructureElement *from = Supplier(element, [](StructureElement *e) { return e->fixedValuesSet; });
    if (from == nullptr)
        return RC_SUCCESS;
    // The negative test must come before the cast, which would turn -1 into a very large number.
    // The value returned is borrowed from the list.
    if (index < 0 || static_cast<uint32_t>(index) >= from->fixedValues.count)
        return FAIL(RC_OUT_OF_RANGE);
    *value = GROW_ARRAY_ITEM(&from->fixedValues, Value *, index);
    return RC_SUCCESS;
}

RC StructureElementQueryFixedValuesDerived(StructureElement *element, bool *derived)
{
    if (element == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !element->fixedValuesSet && element->parent != nullptr;
    return RC_SUCCESS;
}

// Adds to the element's own list and makes that list the one in force. If the parent has three
// values and the element none, the first call changes the visible count from 3 to 1.
RC StructureElementAddFixedValue(StructureElement *element, Value *value)
{
    if (element == nullptr || value == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_FIXED_VALUES);
    // Room is made before the reference is created, so a failure to grow the array leaves nothing
    // to clean up.
    RC rc = GrowArrayReserve(&element->fixedValues, element->fixedValues.count + 1);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    Value *reference = nullptr;
    // The list holds its own reference, so the caller still has to give up the one it passed in.
    rc = ValueCreateReference(&reference, value);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = GrowArrayAppend(&element->fixedValues, &reference, 1);
    if (rc != RC_SUCCESS) {
        // The array didn't take the reference, so it has to be returned here.
        ValueDestroy(reference);
        return FAIL(rc);
    }
    element->fixedValuesSet = true;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_FIXED_VALUES);
    return RC_SUCCESS;
}

// The index counts in the element's own list, not in the inherited one the queries may be showing.
// Removing the last value leaves the flag on, so the element then has an empty list and doesn't
// fall back to its parent.
RC StructureElementDeleteFixedValueAtIndex(StructureElement *element, int32_t index)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (index < 0) {
        TRACE_ERROR("Can't remove fixed value with index '%d' - negative index", index);
        return RC_INVALID_PARAMETER;
    }
    if (static_cast<uint32_t>(index) >= element->fixedValues.count) {
        TRACE_ERROR("Can't remove fixed value with index '%d' - only '%d' available", index,
                    static_cast<int>(element->fixedValues.count));
        return RC_INVALID_PARAMETER;
    }
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_FIXED_VALUES);
    // Others may hold references to the same value and keep it alive after the removal, so its
    // user data is cleared while the list still reaches it.
    ValueSetUserData(GROW_ARRAY_ITEM(&element->fixedValues, Value *, index), nullptr, nullptr);
    RC rc = GrowArrayRemove(&element->fixedValues, static_cast<uint32_t>(index), 1);
    // A failure here is reported and not returned, and the change notice still follows.
    if (rc != RC_SUCCESS)
        REPORT_DESTROY("fixed value", "ValueDestroy");
    NOTIFY_AFTER(element, ELEMENT_CHANGE_FIXED_VALUES);
    return RC_SUCCESS;
}

// Appends copies of the source's own values to whatever the target already has. Values that the
// source merely inherits are not copied, and with an empty source list the target stays as it is,
// its flag included.
RC StructureElementCopyFixedValues(StructureElement *to, StructureElement *from)
{
    if (to == nullptr || from == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    for (uint32_t i = 0; i < from->fixedValues.count; i++) {
        Value *copy = nullptr;
        RC rc = ValueCreateCopy(&copy, GROW_ARRAY_ITEM(&from->fixedValues, Value *, i));
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rc = StructureElementAddFixedValue(to, copy);
        // The target has made its own reference, so the local one is released whether or not the
        // call succeeded.
        ValueDestroy(copy);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Keeps the stored values and only switches which list is in force. With derived false on an
// element without values, the list in force becomes an empty one.
RC StructureElementSetFixedValuesDerived(StructureElement *element, bool derived)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->fixedValuesSet == !derived)
        return RC_SUCCESS;
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_FIXED_VALUES_DERIVED);
    element->fixedValuesSet = !derived;
    NOTIFY_AFTER(element, ELEMENT_CHANGE_FIXED_VALUES_DERIVED);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------------

RC StructureElementQueryParent(StructureElement *element, StructureElement **parent)
{
    if (element == nullptr || parent == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *parent = element->parent;
    return RC_SUCCESS;
}

// Checks the new chain, passes the change on to the structures of structure elements, and then
// swaps the links. The parent is held by a weak reference, and each parent counts the elements
// derived from it. A null parent makes the element a root with 0 ancestors.
RC StructureElementSetParent(StructureElement *element, StructureElement *parent)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A parent chain that came back to the element would make every inherited
    // query walk in a circle.  Only an element that others derive from can
    // be in the new parent's chain: for any other (every element a
    // derivation makes) the chain is its parent's and one more.
    bool circle = parent == element;
    int32_t depth = 0;
    // An unchanged parent leaves the depth as it is, so no walk is needed.
    if (parent && parent == element->parent) {
        depth = element->ancestors;
    } else if (parent && element->derivedCount.load() == 0) {
        // A parent with 2 ancestors gives the element 3.
        depth = parent->ancestors + 1;
    } else {
        // The full walk counts one step per ancestor and stops at the element itself or past the
        // limit, so it also ends on a chain that is too long.
        for (StructureElement *ancestor = parent; ancestor != nullptr && !circle; ancestor = ancestor->parent)
            circle = ancestor == element || ++depth > GRAMMAR_MODEL_MAX_CHAIN;
    }
    if (circle || depth > GRAMMAR_MODEL_MAX_CHAIN) {
        TRACE_ERROR("Not allowed to set element as its own ancestor");
        return RC_INVALID_PARAMETER;
    }
    NOTIFY_BEFORE(element, ELEMENT_CHANGE_PARENT);
    // The structure behind the element has a parent of its own, which must match: it becomes the
    // structure of the parent element, or null if there is none.
    HSTRUCTURE own = OwnStructure(element);
    if (own) {
        HSTRUCTURE parentStructure = nullptr;
        if (parent)
            StructureElementStructureQueryStructure(parent, &parentStructure);
        RC rc = StructureSetParent(own, parentStructure, true);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    StructureElement *old = element->parent;
    element->parent = nullptr;
    if (parent) {
        // The new reference is taken before the old one is dropped. That way a failure can put the
        // old parent back, and setting the same parent again doesn't lose it in between.
        RC rc = StructureElementCreateWeakReference(&element->parent, parent);
        if (rc != RC_SUCCESS) {
            element->parent = old;
            return FAIL(rc);
        }
        parent->derivedCount++;
    }
    element->ancestors = depth;
    // Count and weak reference were both added when this parent was set, so both are taken back.
    if (old) {
        old->derivedCount--;
        if (StructureElementDestroyWeakReference(old) != RC_SUCCESS)
            REPORT_DESTROY("parent element", "StructureElementDestroyWeakReference");
    }
    NOTIFY_AFTER(element, ELEMENT_CHANGE_PARENT);
    return RC_SUCCESS;
}

// Tells whether asking this element gives the same answers as asking its parent. It is false
// without a parent, with a parent of another kind, and for structure elements, whose own structure
// answers some queries. The name is not part of the test.
bool StructureElementInheritsEverything(StructureElement *element)
{
    if (element == nullptr || element->parent == nullptr || element->parent->area.kind != element->area.kind ||
        element->area.kind == ELEMENT_STRUCTURE)
        return false;
    // Every condition under which a query of this file stops at an element.
    const LENGTH_DATA *length = StructureElementGetLengthData(element);
    // An attribute added to this file with its own "set" condition must be added here too, or an
    // element that overrides it would be taken for a pure copy of its parent.
    if (element->comment || element->description || element->disabled || element->unusedSet || element->mustMatchSet ||
        element->repeatMin.setLocally || element->repeatMax.setLocally || element->minValueSet ||
        element->maxValueSet || element->fillSet || element->strokeSet || element->scriptSet ||
        element->fixedValuesSet || (length && length->setLocally))
        return false;
    // What the kinds store beyond the common attributes is left for the kind code to judge.
    return StructureElementKindSuppliesNothing(element);
}

// Returns the element's field as it is. For structure elements the setter passes the structure on
// and leaves this field alone, so the two don't mirror each other for that kind.
RC StructureElementQueryEnclosingStructure(StructureElement *element, HSTRUCTURE *structure)
{
    if (element == nullptr || structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *structure = element->enclosing;
    return RC_SUCCESS;
}

RC StructureElementSetEnclosingStructure(StructureElement *element, HSTRUCTURE structure)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (element->area.kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE own = nullptr;
        StructureElementStructureQueryStructure(element, &own);
        // A structure element without its own structure has nowhere to record the enclosing one;
        // the call succeeds and stores nothing.
        if (own == nullptr)
            return RC_SUCCESS;
        RC rc = StructureSetEnclosingStructure(own, structure);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    // Only the link is stored. The name index is not touched, so an element that is already named
    // isn't entered into it by this call.
    element->enclosing = structure;
    return RC_SUCCESS;
}

// The grammar is found through the enclosing structure. An element outside any structure gives
// null with success, so callers must test the output as well as the result.
RC StructureElementQueryGrammar(StructureElement *element, HGRAMMAR *grammar)
{
    if (element == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = nullptr;
    if (element->enclosing == nullptr)
        return RC_SUCCESS;
    return StructureQueryGrammar(element->enclosing, grammar);
}

// Number and offset elements have a value expression; for every other kind the answer is null with
// success.
RC StructureElementQueryValueExpression(StructureElement *element, Expression **expression)
{
    if (element == nullptr || expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *expression = nullptr;
    auto query = element->area.kind == ELEMENT_NUMBER   ? StructureElementNumberQueryValueExpression
                 : element->area.kind == ELEMENT_OFFSET ? StructureElementOffsetQueryValueExpression
                                                        : nullptr;
    if (element->area.kind != ELEMENT_NUMBER && element->area.kind != ELEMENT_OFFSET)
        return RC_SUCCESS;
    if (query == nullptr)
        return FAIL(RC_NOT_IMPLEMENTED);
    RC rc = query(element, expression);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Passes the structure on to the setter of the kind. Other kinds are an error here, not an empty
// success as in the value expression query, because the request could not be carried out.
RC StructureElementSetReferencedStructure(StructureElement *element, HSTRUCTURE structure)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    auto set = element->area.kind == ELEMENT_OFFSET          ? StructureElementOffsetSetReferencedStructure
               : element->area.kind == ELEMENT_STRUCTURE_REF ? StructureElementStructureRefSetStructure
                                                             : nullptr;
    if (element->area.kind != ELEMENT_OFFSET && element->area.kind != ELEMENT_STRUCTURE_REF)
        return FAIL(RC_INVALID_CONTEXT);
    if (set == nullptr)
        return FAIL(RC_NOT_IMPLEMENTED);
    RC rc = set(element, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Turns inherited repeat counts, must-match, bounds and colours into local settings, so that they
// hold without the parent. Attributes already set locally are left alone, and each setter sends
// its usual notices. A failure midway keeps what was copied up to then.
RC StructureElementCopyInheritedAttributes(StructureElement *element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *parent = element->parent;
    if (parent == nullptr)
        return RC_SUCCESS;
    RC rc;
    if (!element->repeatMin.setLocally) {
        int64_t number = 1;
        HSTRING text = nullptr;
        // The parent is asked, starting one step above the element. Only number and text are
        // fetched: the setter parses the text again, which binds the expression to this element's
        // grammar.
        StructureElementQueryRepeatMin(parent, &number, &text, nullptr);
        if ((rc = StructureElementSetRepeatMin(element, number, text)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!element->repeatMax.setLocally) {
        int64_t number = 1;
        HSTRING text = nullptr;
        StructureElementQueryRepeatMax(parent, &number, &text, nullptr);
        if ((rc = StructureElementSetRepeatMax(element, number, text)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!element->mustMatchSet) {
        bool mustMatch = false;
        StructureElementQueryMustMatch(parent, &mustMatch);
        // Goes through even for false, since the flag is unset here: the inherited false is then
        // pinned as a local one.
        if ((rc = StructureElementSetMustMatch(element, mustMatch)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!element->minValueSet) {
        Value *value = nullptr, *copy = nullptr;
        StructureElementQueryMinValue(parent, &value);
        // The setter takes over what it is given, so the parent's value has to be copied. Passing
        // it directly would leave two owners.
        if (value && (rc = ValueCreateCopy(&copy, value)) != RC_SUCCESS)
            return FAIL(rc);
        // If no ancestor has a minimum, the null copy is stored and the element from now on states
        // "no minimum" itself.
        if ((rc = StructureElementSetMinValue(element, copy)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!element->maxValueSet) {
        Value *value = nullptr, *copy = nullptr;
        StructureElementQueryMaxValue(parent, &value);
        if (value && (rc = ValueCreateCopy(&copy, value)) != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = StructureElementSetMaxValue(element, copy)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!element->fillSet) {
        const RGBCOLOR *color = nullptr;
        StructureElementQueryFillColor(parent, &color);
        // The pointer leads into an ancestor or to the default colour; the setter gets a separate
        // copy. If nobody set a fill, white becomes the element's own colour.
        RGBCOLOR copy = *color;
        if ((rc = StructureElementSetFillColor(element, &copy)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (!element->strokeSet) {
        const RGBCOLOR *color = nullptr;
        StructureElementQueryStrokeColor(parent, &color);
        RGBCOLOR copy = *color;
        if ((rc = StructureElementSetStrokeColor(element, &copy)) != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// Takes the element out of the structure that indexes it, which for a structure element is the one
// around its own structure. An element that belongs to no structure is already detached and gives
// success.
RC StructureElementDetach(StructureElement *element, bool merge)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = IndexingStructure(element);
    if (structure == nullptr)
        return RC_SUCCESS;
    bool found = false;
    RC rc = StructureDetachElement(structure, element, merge, &found);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
