/*
 * Answers two questions about derived structures: whether an element shows just what its parent
 * element shows, and whether a structure must name its parent or a reader can find that parent by
 * name. StructureWriterSameAsParent compares common attributes, then those of the kind, and for
 * structure elements recurses through SameStructure into the nested elements.
 * StructureWriterNamedParents installs a per-thread cache that ExtendedInTheFile, Debug and
 * NestedNamed consult; without one they ask the grammar each time. Cached answers are not
 * refreshed, so the grammar must not change while such an object lives.
 */
#include "writerderived.h"

#include "element.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "expression.h"
#include "mask.h"
#include "qogrammar.h"
#include "qorstring.h"
#include "qoscript.h"
#include "structure.h"
#include "structurereader.h"
#include "strutil.h"
#include "value.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The cache of one writing. The constructor fills parents completely, and ExtendedInTheFile takes
// absence from it as a no; debug and nested fill up as questions come, so absence there only means
// not asked yet.
struct StructureWriterNamedParents::Found {
    HGRAMMAR grammar = nullptr;
    std::unordered_set<HSTRUCTURE> parents;
    std::unordered_map<HSTRUCTURE, bool> debug; // the flag each structure shows
    // per structure, the structure of the first element of each name (none
    // for an element of another kind), as StructureReaderNestedStructureNamed finds it
    std::unordered_map<HSTRUCTURE, std::unordered_map<std::string, HSTRUCTURE>> nested;
};

namespace {

// A null text equals only another null; otherwise the contents decide.
bool SameText(HSTRING a, HSTRING b) { return a == b || (a && b && StringCompare(a, b) == 0); }

// Compares expressions by their text. A missing expression counts as a null text, so two missing
// ones are the same.
bool SameExpression(Expression *a, Expression *b)
{
    HSTRING textA = nullptr;
    HSTRING textB = nullptr;
    if (a)
        ExpressionQueryText(a, &textA);
    if (b)
        ExpressionQueryText(b, &textB);
    return SameText(textA, textB);
}

bool SameColor(const RGBCOLOR *a, const RGBCOLOR *b) { return a == b || (a && b && RGBColorCompare(a, b) == 0); }

// Equality under ValueCompare is not enough: type, name and description must agree too, so two
// fixed values of 5 with different names are different.
bool SameValue(Value *a, Value *b)
{
    if (a == b)
        return true;
    if (!a || !b || ValueCompare(a, b) != 0)
        return false;
    VALUE_TYPE typeA = static_cast<VALUE_TYPE>(0);
    VALUE_TYPE typeB = static_cast<VALUE_TYPE>(0);
    HSTRING nameA = nullptr, nameB = nullptr, descriptionA = nullptr, descriptionB = nullptr;
    ValueQueryType(a, &typeA);
    ValueQueryType(b, &typeB);
    ValueQueryName(a, &nameA);
    ValueQueryName(b, &nameB);
    ValueQueryDescription(a, &descriptionA);
    ValueQueryDescription(b, &descriptionB);
    return typeA == typeB && SameText(nameA, nameB) && SameText(descriptionA, descriptionB);
}

bool SameScript(HSCRIPT a, HSCRIPT b) { return a == b || (a && b && ScriptCompare(a, b) == 0); }

// The value a query gives for each side, compared.
template <class Object, class T> bool Same(RC (*query)(Object *, T *), Object *a, Object *b)
{
    // A query that fails on either side counts as a difference. For pointer results this compares
    // identity, so two structures with equal contents are still different targets.
    T x{}, y{};
    return query(a, &x) == 0 && query(b, &y) == 0 && x == y;
}

// As Same, but for strings, which are compared by content because equal texts may be separate
// objects.
template <class Object> bool SameString(RC (*query)(Object *, HSTRING *), Object *a, Object *b)
{
    HSTRING x = nullptr, y = nullptr;
    return query(a, &x) == 0 && query(b, &y) == 0 && SameText(x, y);
}

// Lengths are compared as set, not as the space they cover: 8 bits and 1 byte differ in both
// number and unit.
bool SameLength(StructureElement *a, StructureElement *b)
{
    int64_t numberA = 0, numberB = 0;
    HSTRING textA = nullptr, textB = nullptr;
    LENGTH_UNIT unitA = LENGTH_UNIT_BYTES, unitB = LENGTH_UNIT_BYTES;
    return StructureElementQueryLength(a, &numberA, &textA, &unitA) == 0 &&
           StructureElementQueryLength(b, &numberB, &textB, &unitB) == 0 && numberA == numberB && unitA == unitB &&
           SameText(textA, textB);
}

// Serves the minimum and the maximum alike, the query being passed in. The expression is not asked
// for, as its text is compared.
bool SameRepeat(RC (*query)(StructureElement *, int64_t *, HSTRING *, Expression **), StructureElement *a,
                StructureElement *b)
{
    int64_t numberA = 0, numberB = 0;
    HSTRING textA = nullptr, textB = nullptr;
    return query(a, &numberA, &textA, nullptr) == 0 && query(b, &numberB, &textB, nullptr) == 0 && numberA == numberB &&
           SameText(textA, textB);
}

// Order counts: values 1, 2 and 2, 1 are different. Equal counts are established first, so each
// index is valid on both sides.
bool SameFixedValues(StructureElement *a, StructureElement *b)
{
    int32_t count = 0, other = 0;
    if (StructureElementQueryFixedValueCount(a, &count) != 0 || StructureElementQueryFixedValueCount(b, &other) != 0 ||
        count != other)
        return false;
    for (int32_t i = 0; i < count; i++) {
        Value *x = nullptr, *y = nullptr;
        if (StructureElementQueryFixedValueByIndex(a, i, &x) != 0 ||
            StructureElementQueryFixedValueByIndex(b, i, &y) != 0 || !SameValue(x, y))
            return false;
    }
    return true;
}

// What every kind shows: the common attributes as the element shows them.
bool SameCommon(StructureElement *element, StructureElement *parent)
{
    // Colours, values and scripts are fetched up front because they are compared by content
    // through helpers that accept null on either side. The remaining attributes are queried inside
    // the condition, which stops at the first difference.
    const RGBCOLOR *strokeA = nullptr, *strokeB = nullptr, *fillA = nullptr, *fillB = nullptr;
    Value *minA = nullptr, *minB = nullptr, *maxA = nullptr, *maxB = nullptr;
    HSCRIPT scriptA = nullptr, scriptB = nullptr;
    StructureElementQueryStrokeColor(element, &strokeA);
    StructureElementQueryStrokeColor(parent, &strokeB);
    StructureElementQueryFillColor(element, &fillA);
    StructureElementQueryFillColor(parent, &fillB);
    StructureElementQueryMinValue(element, &minA);
    StructureElementQueryMinValue(parent, &minB);
    StructureElementQueryMaxValue(element, &maxA);
    StructureElementQueryMaxValue(parent, &maxB);
    StructureElementQueryScript(element, &scriptA);
    StructureElementQueryScript(parent, &scriptB);
    return SameString(StructureElementQueryName, element, parent) &&
           SameString(StructureElementQueryDescription, element, parent) &&
           SameString(StructureElementQueryComment, element, parent) &&
           Same(StructureElementQueryMustMatch, element, parent) &&
           Same(StructureElementQueryUnused, element, parent) && Same(StructureElementQueryDisabled, element, parent) &&
           SameColor(strokeA, strokeB) && SameColor(fillA, fillB) &&
           SameRepeat(StructureElementQueryRepeatMin, element, parent) &&
           SameRepeat(StructureElementQueryRepeatMax, element, parent) && SameValue(minA, minB) &&
           SameValue(maxA, maxB) && SameFixedValues(element, parent) && SameScript(scriptA, scriptB);
}

bool SameNumber(StructureElement *element, StructureElement *parent)
{
    Expression *a = nullptr;
    Expression *b = nullptr;
    StructureElementNumberQueryValueExpression(element, &a);
    StructureElementNumberQueryValueExpression(parent, &b);
    int32_t count = 0, other = 0;
    StructureElementNumberQueryMaskCount(element, &count);
    StructureElementNumberQueryMaskCount(parent, &other);
    bool same = count == other && SameLength(element, parent) &&
                Same(StructureElementNumberQueryType, element, parent) &&
                Same(StructureElementNumberQuerySigned, element, parent) &&
                Same(StructureElementNumberQueryEndianess, element, parent) &&
                Same(StructureElementNumberQueryDisplay, element, parent) &&
                Same(StructureElementNumberQueryByteAlignment, element, parent) && SameExpression(a, b);
    // Entered only if the counts and all other attributes agree, so index i exists in both
    // elements. Masks are compared position by position.
    for (int32_t i = 0; same && i < count; i++) {
        Mask *x = nullptr, *y = nullptr;
        same = StructureElementNumberQueryMaskByIndex(element, i, &x) == 0 &&
               StructureElementNumberQueryMaskByIndex(parent, i, &y) == 0 && (x == y || MaskCompare(x, y) == 0);
    }
    return same;
}

bool SameOffset(StructureElement *element, StructureElement *parent)
{
    Expression *a = nullptr;
    Expression *b = nullptr;
    StructureElementOffsetQueryValueExpression(element, &a);
    StructureElementOffsetQueryValueExpression(parent, &b);
    int64_t numberA = 0, numberB = 0;
    HSTRING textA = nullptr, textB = nullptr;
    LENGTH_UNIT unitA = LENGTH_UNIT_BYTES, unitB = LENGTH_UNIT_BYTES;
    StructureElementOffsetQueryAdditional(element, &numberA, &textA, &unitA);
    StructureElementOffsetQueryAdditional(parent, &numberB, &textB, &unitB);
    // The referenced structure, the size element and the relative-to setting are compared
    // directly, not by content: an offset to another structure that merely looks alike is a
    // difference.
    return SameLength(element, parent) && Same(StructureElementOffsetQueryEndianess, element, parent) &&
           Same(StructureElementOffsetQueryReferencedStructure, element, parent) &&
           Same(StructureElementOffsetQueryReferencedSizeElement, element, parent) &&
           Same(StructureElementOffsetQueryRelativeTo, element, parent) && numberA == numberB && unitA == unitB &&
           SameText(textA, textB) && Same(StructureElementOffsetQueryDisplay, element, parent) &&
           Same(StructureElementOffsetQueryFollowNullReference, element, parent) && SameExpression(a, b);
}

// The two-argument overload, for string elements; the three-argument template above compares one
// string attribute.
bool SameString(StructureElement *element, StructureElement *parent)
{
    const GROW_ARRAY64 *a = nullptr, *b = nullptr;
    const char *encodingA = nullptr, *encodingB = nullptr;
    StructureElementStringQueryDelimiter(element, &a);
    StructureElementStringQueryDelimiter(parent, &b);
    StructureElementStringQueryEncoding(element, &encodingA);
    StructureElementStringQueryEncoding(parent, &encodingB);
    // A missing delimiter counts as one of length 0. The test for 0 comes before memcmp, so a null
    // array is not dereferenced.
    const uint64_t countA = a ? a->count : 0;
    const uint64_t countB = b ? b->count : 0;
    return SameLength(element, parent) && Same(StructureElementStringQueryType, element, parent) && countA == countB &&
           (countA == 0 || memcmp(a->items, b->items, countA) == 0) &&
           (encodingA == encodingB || (encodingA && encodingB && strcmp(encodingA, encodingB) == 0));
}

bool SameKind(StructureElement *element, StructureElement *parent, STRUCTURE_ELEMENT_TYPE kind);

// Whether the structure or a structure nested in it, at any depth, is
// written naming the given one as its parent.
bool NamesAsParent(HSTRUCTURE structure, HSTRUCTURE parent, int depth)
{
    // Levels 0 to 64 are looked at, which bounds the recursion. An element without a nested
    // structure arrives here as null and answers false.
    HSTRUCTURE own = nullptr;
    if (!structure || depth > 64 || StructureQueryParent(structure, &own) != 0)
        return false;
    // Being derived from the parent is not enough: a nested structure whose parent is found by
    // name does not name it.
    if (own == parent && StructureWriterWritesExtends(structure))
        return true;
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++) {
        if (NamesAsParent(StructureQueryNestedStructureAt(structure, i), parent, depth + 1))
            return true;
    }
    return false;
}

// Points at the cache of the StructureWriterNamedParents object now in force on this thread, or is
// null. Being thread-local, it lets writings on different threads each use their own without
// locking. The object owns the cache; this is only a reference.
thread_local StructureWriterNamedParents::Found *t_namedParents = nullptr;

// StructureReaderNestedStructureNamed, its answers for a structure found at
// once while a writing runs: each nested structure of a derived structure
// asks it of the structure its enclosing structure derives from.
HSTRUCTURE NestedNamed(HSTRUCTURE structure, HSTRING name)
{
    // The index works on UTF-8 text, so without a cache, or for a name that yields no text, the
    // reader's own search answers.
    StructureWriterNamedParents::Found *found = t_namedParents;
    const char *text = nullptr;
    if (!found || !name || StringQueryUTF8String(name, &text) != 0 || !text)
        return StructureReaderNestedStructureNamed(structure, name);
    try {
        auto known = found->nested.find(structure);
        if (known == found->nested.end()) {
            std::unordered_map<std::string, HSTRUCTURE> &index = found->nested[structure];
            int32_t count = 0;
            StructureQueryElementCount(structure, &count);
            for (int32_t i = 0; i < count; ++i) {
                StructureElement *element = nullptr;
                HSTRING elementName = nullptr;
                const char *elementText = nullptr;
                if (StructureQueryElementByIndex(structure, i, &element) != 0 ||
                    StructureElementQueryName(element, &elementName) != 0 || !elementName ||
                    StringQueryUTF8String(elementName, &elementText) != 0 || !elementText)
                    continue;
                // emplace keeps the entry already there, so the first element of a name wins. If a
                // number "size" precedes a structure "size", the index holds null for "size" and
                // the later structure is not found.
                index.emplace(elementText, StructureQueryNestedStructureAt(structure, i));
            }
            // Looked up again because known still holds the end position from before the
            // insertion.
            known = found->nested.find(structure);
        }
        auto first = known->second.find(text);
        // Null means either that no element has the name or that the first one with it is of
        // another kind; StructureWriterWritesExtends treats both alike.
        return first == known->second.end() ? nullptr : first->second;
    } catch (const std::bad_alloc &) {
        return StructureReaderNestedStructureNamed(structure, name);
    }
}

// The structures, at the depths NamesAsParent looks, that name their parent.
void CollectNamedParents(HSTRUCTURE structure, int depth, std::unordered_set<HSTRUCTURE> *named)
{
    // Must visit the same structures, to the same depth, as NamesAsParent; otherwise
    // ExtendedInTheFile would answer differently with and without a cache. One walk here replaces
    // a walk of the grammar for each question.
    HSTRUCTURE own = nullptr;
    if (!structure || depth > 64 || StructureQueryParent(structure, &own) != 0)
        return;
    if (own && StructureWriterWritesExtends(structure))
        named->insert(own);
    int32_t count = 0;
    StructureQueryElementCount(structure, &count);
    for (int32_t i = 0; i < count; i++)
        CollectNamedParents(StructureQueryNestedStructureAt(structure, i), depth + 1, named);
}

bool ExtendedInTheFile(HSTRUCTURE structure)
{
    HGRAMMAR grammar = nullptr;
    int32_t count = 0;
    if (StructureQueryGrammar(structure, &grammar) != 0 || !grammar)
        return false;
    // The set covers one grammar only; a structure of another grammar is looked up by the walk
    // below.
    if (t_namedParents && t_namedParents->grammar == grammar)
        return t_namedParents->parents.count(structure) != 0;
    if (GrammarQueryNodeCount(grammar, &count) != 0)
        return false;
    for (int32_t i = 0; i < count; i++) {
        HSTRUCTURE node = nullptr;
        if (GrammarQueryNodeByIndex(grammar, i, &node) == 0 && NamesAsParent(node, structure, 0))
            return true;
    }
    return false;
}

// Whether the structure sets none of the attributes it never inherits.
bool NoneOfItsOwn(HSTRUCTURE structure)
{
    HSTRING comment = nullptr, description = nullptr;
    HSTRUCTURE block = nullptr;
    StructureElement *repeat = nullptr;
    bool disabled = false, floating = false;
    StructureQueryComment(structure, &comment);
    StructureQueryDescription(structure, &description);
    StructureQueryBuildingBlock(structure, &block);
    StructureQueryRepeatCountElement(structure, &repeat);
    StructureQueryDisabled(structure, &disabled);
    StructureQueryFloating(structure, &floating);
    // A single attribute set here is enough to make the structure differ from its parent, whatever
    // the parent has.
    return !comment && !description && !block && !repeat && !disabled && !floating;
}

// Every attribute a structure shows, compared with its parent's.
bool SameAttributes(HSTRUCTURE structure, HSTRUCTURE parent)
{
    // Both sides are gathered first and then compared as they show, inherited or not: a structure
    // that sets the same colour as its parent still counts as the same.
    const char *encoding = nullptr;
    const char *parentEncoding = nullptr;
    StructureQueryDefaultEncoding(structure, &encoding);
    StructureQueryDefaultEncoding(parent, &parentEncoding);
    const RGBCOLOR *color = nullptr, *parentColor = nullptr, *fill = nullptr, *parentFill = nullptr;
    StructureQueryStrokeColor(structure, &color);
    StructureQueryStrokeColor(parent, &parentColor);
    StructureQueryFillColor(structure, &fill);
    StructureQueryFillColor(parent, &parentFill);
    HSTRING valueExpression = nullptr, parentExpression = nullptr;
    StructureQueryValueExpression(structure, &valueExpression);
    StructureQueryValueExpression(parent, &parentExpression);
    // Asked of the structure alone: an alignment it sets itself is a difference even if it equals
    // the parent's.
    bool alignmentSet = false;
    StructureQueryAlignmentSet(structure, &alignmentSet);
    int64_t number = 0, parentNumber = 0;
    HSTRING text = nullptr, parentText = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES, parentUnit = LENGTH_UNIT_BYTES;
    StructureQueryLength(structure, &number, &text, nullptr, &unit);
    StructureQueryLength(parent, &parentNumber, &parentText, nullptr, &parentUnit);
    uint64_t min = 1, parentMin = 1, max = 1, parentMax = 1;
    HSTRING minText = nullptr, parentMinText = nullptr, maxText = nullptr, parentMaxText = nullptr;
    StructureQueryRepeatMin(structure, &min, &minText, nullptr);
    StructureQueryRepeatMin(parent, &parentMin, &parentMinText, nullptr);
    StructureQueryRepeatMax(structure, &max, &maxText, nullptr);
    StructureQueryRepeatMax(parent, &parentMax, &parentMaxText, nullptr);
    // A list of differences joined by "or" and negated as a whole: the first one found makes the
    // result false. A new attribute belongs here as a test for being different.
    return !(!SameString(StructureQueryName, structure, parent) || !NoneOfItsOwn(structure) || alignmentSet ||
             number != parentNumber || unit != parentUnit || !SameText(text, parentText) || min != parentMin ||
             !SameText(minText, parentMinText) || max != parentMax || !SameText(maxText, parentMaxText) ||
             !SameText(valueExpression, parentExpression) || !Same(StructureQueryLengthOffset, structure, parent) ||
             !Same(StructureQueryDefaultEndianness, structure, parent) ||
             !Same(StructureQueryDefaultSigned, structure, parent) || !Same(StructureQueryDebug, structure, parent) ||
             !Same(StructureQueryOrder, structure, parent) ||
             !(encoding == parentEncoding || (encoding && parentEncoding && strcmp(encoding, parentEncoding) == 0)) ||
             !SameColor(color, parentColor) || !SameColor(fill, parentFill));
}

// The debug flag a structure shows: its own, else its parent's or its
// enclosing structure's.  Found once for each structure while a writing
// runs: a derived structure asks both, each through the whole chain.
bool Debug(HSTRUCTURE structure)
{
    StructureWriterNamedParents::Found *found = t_namedParents;
    bool debug = false;
    if (!found) {
        StructureQueryDebug(structure, &debug);
        return debug;
    }
    try {
        // An explicit stack in place of recursion. The bool tells whether the structures it
        // depends on were already pushed: the first visit pushes them, the second combines their
        // flags. For S with parent P (debug on) and enclosing E (off), S is marked, P and E are
        // pushed, E and then P are settled, and S becomes true.
        std::vector<std::pair<HSTRUCTURE, bool>> todo{{structure, false}};
        while (!todo.empty()) {
            // Copied out of the vector, because the pushes below may move its storage.
            const HSTRUCTURE next = todo.back().first;
            const bool asked = todo.back().second;
            bool derived = false;
            // A structure can be pushed twice, for instance as the parent of one and the enclosing
            // structure of another; the second time its flag is known and it is just dropped.
            if (found->debug.count(next)) {
                todo.pop_back();
            } else if (StructureQueryDebugDerived(next, &derived) != 0 || !derived) {
                // A flag that is not derived is asked for directly; it needs neither parent nor
                // enclosing structure.
                StructureQueryDebug(next, &debug);
                found->debug[next] = debug;
                todo.pop_back();
            } else {
                HSTRUCTURE parent = nullptr, enclosing = nullptr;
                StructureQueryParent(next, &parent);
                StructureQueryEnclosingStructure(next, &enclosing);
                if (asked) {
                    // Both flags are in the map by now: whatever was missing was pushed above this
                    // entry and settled first. Either one being set is enough.
                    found->debug[next] = (parent && found->debug[parent]) || (enclosing && found->debug[enclosing]);
                    todo.pop_back();
                } else {
                    // Marked before the pushes, after which back() would be another entry.
                    todo.back().second = true;
                    for (HSTRUCTURE from : {parent, enclosing})
                        if (from && !found->debug.count(from))
                            todo.emplace_back(from, false);
                }
            }
        }
        return found->debug[structure];
    } catch (const std::bad_alloc &) {
        // If memory runs out, the plain query answers for this structure.
        StructureQueryDebug(structure, &debug);
        return debug;
    }
}

// For a structure that inherits everything: the attributes it does not
// inherit, and debug.
bool SameUninherited(HSTRUCTURE structure, HSTRUCTURE parent)
{
    // Debug is compared even though nothing is set, since it can also come from the enclosing
    // structure: with a parent showing none, a structure nested in one with debug on shows it and
    // so differs.
    return NoneOfItsOwn(structure) && Debug(structure) == Debug(parent);
}

bool SameStructure(HSTRUCTURE structure, HSTRUCTURE parent)
{
    // The tests run from cheap to costly; ExtendedInTheFile comes last of the first group because
    // without a cache it walks the whole grammar. A structure that another one names as its parent
    // counts as different even if all its attributes agree.
    HSTRUCTURE own = nullptr;
    StructureQueryParent(structure, &own);
    // One that sets nothing shows what its parent shows without asking
    // each attribute through the chain of parents.
    if (own != parent ||
        !(StructureInheritsEverything(structure) ? SameUninherited(structure, parent)
                                                 : SameAttributes(structure, parent)) ||
        ExtendedInTheFile(structure))
        return false;
    // Its elements, each derived, unchanged and without links, in the
    // parent's order: what a reading fills in.
    int32_t count = 0, parentCount = 0;
    StructureQueryElementCount(structure, &count);
    StructureQueryElementCount(parent, &parentCount);
    if (count != parentCount)
        return false;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *inner = nullptr;
        StructureElement *innerParent = nullptr;
        StructureElement *expected = nullptr;
        int32_t links = 0;
        // Position matters: with parent elements a, b and derived elements in the order b, a, the
        // first one's parent is b where a is expected, and the structures differ. A link on an
        // element is a difference as well. The last call recurses, so nested structures are
        // compared to their full depth.
        if (StructureQueryElementByIndex(structure, i, &inner) != 0 ||
            StructureQueryElementByIndex(parent, i, &expected) != 0 ||
            StructureElementQueryParent(inner, &innerParent) != 0 || innerParent != expected ||
            StructureElementQueryLinkCount(inner, &links) != 0 || links != 0 ||
            !StructureWriterSameAsParent(inner, innerParent))
            return false;
    }
    return true;
}

bool SameKind(StructureElement *element, StructureElement *parent, STRUCTURE_ELEMENT_TYPE kind)
{
    // The caller has established that both elements are of this kind, so the queries of the kind
    // fit both.
    switch (kind) {
    case ELEMENT_NUMBER:
        return SameNumber(element, parent);
    case ELEMENT_OFFSET:
        return SameOffset(element, parent);
    case ELEMENT_STRING:
        return SameString(element, parent);
    case ELEMENT_BINARY:
        return SameLength(element, parent);
    case ELEMENT_CUSTOM:
        return SameLength(element, parent) && Same(StructureElementCustomQueryScript, element, parent);
    case ELEMENT_SCRIPT:
        return Same(StructureElementScriptQueryScript, element, parent);
    case ELEMENT_GRAMMAR_REF:
        return SameString(StructureElementGrammarRefQueryFileName, element, parent) &&
               SameString(StructureElementGrammarRefQueryUTI, element, parent) &&
               SameString(StructureElementGrammarRefQueryFileExtension, element, parent);
    case ELEMENT_STRUCTURE_REF:
        return Same(StructureElementStructureRefQueryStructure, element, parent);
    // Either structure missing counts as a difference. Otherwise the nested structures decide, and
    // their element loop leads back to StructureWriterSameAsParent.
    case ELEMENT_STRUCTURE: {
        HSTRUCTURE structure = nullptr;
        HSTRUCTURE parentStructure = nullptr;
        StructureElementStructureQueryStructure(element, &structure);
        StructureElementStructureQueryStructure(parent, &parentStructure);
        return structure && parentStructure && SameStructure(structure, parentStructure);
    }
    // A kind without a comparison counts as different, so nothing is taken as unchanged
    // unexamined.
    default:
        return false;
    }
}

} // namespace

// Remembers the cache in force before it, so such objects can nest. With a null grammar or a
// failed count it installs nothing and the earlier cache stays in force.
StructureWriterNamedParents::StructureWriterNamedParents(HGRAMMAR grammar) : found_(nullptr), outer_(t_namedParents)
{
    int32_t count = 0;
    if (!grammar || GrammarQueryNodeCount(grammar, &count) != 0)
        return;
    try {
        found_ = new Found;
        found_->grammar = grammar;
        // The collection asks which nested structures it finds by name.
        t_namedParents = found_;
        for (int32_t i = 0; i < count; i++) {
            HSTRUCTURE node = nullptr;
            if (GrammarQueryNodeByIndex(grammar, i, &node) == 0)
                CollectNamedParents(node, 0, &found_->parents);
        }
    } catch (const std::bad_alloc &) {
        // each question walks the grammar then, as without one
        t_namedParents = outer_;
        // Deleted only after the thread's pointer was put back, so that it does not point at freed
        // memory.
        delete found_;
        found_ = nullptr;
    }
}

// Puts the previous cache back only if this object installed one. Objects on a thread must
// therefore end in the reverse order of their creation, and on the thread that created them, as
// local variables do.
StructureWriterNamedParents::~StructureWriterNamedParents()
{
    if (found_)
        t_namedParents = outer_;
    delete found_;
}

bool StructureWriterSameAsParent(StructureElement *element, StructureElement *parent)
{
    // What a reading derives and nothing changed since answers without
    // asking each attribute, each of which walks the whole chain of parents.
    StructureElement *own = nullptr;
    // The shortcut holds only for the element's direct parent. The name is still compared, even
    // for an element that inherits everything.
    if (element && parent && StructureElementQueryParent(element, &own) == 0 && own == parent &&
        StructureElementInheritsEverything(element))
        return SameString(StructureElementQueryName, element, parent);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    bool sameKind = false;
    // A null argument, a failed query or a different kind answers false. The kinds must match
    // before SameKind puts questions of one kind to both elements.
    if (!element || !parent || StructureElementQueryType(element, &kind) != 0 ||
        StructureElementQueryIsSameType(element, parent, &sameKind) != 0 || !sameKind)
        return false;
    // A structure element's common attributes are its structure's.
    return (kind == ELEMENT_STRUCTURE || SameCommon(element, parent)) && SameKind(element, parent, kind);
}

// False means that the parent needs no mention: either there is none, or it is what the name leads
// to. If B derives from A and both hold a nested Header, B's Header derived from A's needs none;
// derived from some other structure, it does. A failed query for the parent or the top-level flag
// also gives false.
bool StructureWriterWritesExtends(HSTRUCTURE structure)
{
    HSTRUCTURE parent = nullptr;
    bool topLevel = false;
    if (!structure || StructureQueryParent(structure, &parent) != 0 || !parent ||
        StructureQueryIsTopLevel(structure, &topLevel) != 0)
        return false;
    // A top-level structure has no enclosing structure through which its parent could be found by
    // name.
    if (topLevel)
        return true;
    HSTRUCTURE enclosing = nullptr;
    HSTRUCTURE enclosingParent = nullptr;
    HSTRING name = nullptr;
    // If the enclosing structure is not derived, or this one has no name, there is nothing to
    // search or to search for, so the parent has to be named.
    if (StructureQueryEnclosingStructure(structure, &enclosing) != 0 || !enclosing ||
        StructureQueryParent(enclosing, &enclosingParent) != 0 || !enclosingParent ||
        StructureQueryName(structure, &name) != 0 || !name)
        return true;
    // The parent is known not to be null here, so a search that finds nothing gives true as well.
    return parent != NestedNamed(enclosingParent, name);
}
