// Structure attributes: each inheritable one is taken from the structure
// itself when set locally, else from the parent chain, for some from the
// enclosing structure, and finally from a fixed default.
#include "grammarmodel.h"

#include "log.h"
#include "qorstring.h"
#include "stringfactory.h"

#include <unordered_set>
#include <vector>

namespace {

// Returns from the calling function when the notification fails, so it fits only functions that
// return RC and hold nothing to free at that point. Setters that already hold a copied string or a
// new reference call StructureNotifyBeforeChange directly, so they can release it first.
#define NOTIFY_BEFORE(structure, code)                                                                                 \
    do {                                                                                                               \
        RC notifyRc = StructureNotifyBeforeChange((structure), (code));                                                \
        if (notifyRc != RC_SUCCESS)                                                                                    \
            return FAIL(notifyRc);                                                                                     \
    } while (0)
// By the time this runs the new value is already stored. A failure here makes the setter return an
// error, but the change is not undone.
#define NOTIFY_AFTER(structure, code)                                                                                  \
    do {                                                                                                               \
        RC notifyRc = StructureNotifyAfterChange((structure), (code));                                                 \
        if (notifyRc != RC_SUCCESS)                                                                                    \
            return FAIL(notifyRc);                                                                                     \
    } while (0)

// The first structure of the parent chain (itself included) for which has()
// is true, or null.
template <typename Has> HSTRUCTURE Supplier(HSTRUCTURE structure, Has has)
{
    // The depth limit ends the walk on a parent chain that runs in a circle: after
    // GRAMMAR_MODEL_MAX_CHAIN structures the answer is null, as if nobody supplied the attribute.
    // A null structure gives null at once.
    for (int depth = 0; structure != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (has(structure))
            return structure;
        structure = structure->parent;
    }
    return nullptr;
}

// Own, else the parent's (recursively), else the enclosing structure's when no
// parent exists; null when nothing gives one.
template <typename Has> HSTRUCTURE SupplierWithEnclosing(HSTRUCTURE structure, Has has, int depth = 0)
{
    for (; structure != nullptr && depth < GRAMMAR_MODEL_MAX_CHAIN; depth++) {
        if (has(structure))
            return structure;
        // The enclosing structure is asked only where the parent chain ends, and it is that of the
        // last structure reached, not of the one asked first. If A derives from B and B is nested
        // in C, the order is A, B, C; what encloses A is not looked at because A has a parent.
        structure = structure->parent ? structure->parent : structure->enclosing;
    }
    return nullptr;
}

// True for a structure placed directly in the root structure. One with no enclosing structure at
// all gives false.
bool IsTopLevel(HSTRUCTURE structure) { return structure->enclosing != nullptr && structure->enclosing->root; }

// Null when the structure has no grammar, so callers that log through it test it first.
LogSrc *GrammarLogSrc(HSTRUCTURE structure)
{
    LogSrc *logSrc = nullptr;
    if (structure->grammar)
        GrammarQueryLogSrc(structure->grammar, &logSrc);
    return logSrc;
}

// Name for log messages, inherited if need be. The fallback text covers both a structure without
// any name and a name that yields no Latin-1 text, so the result can go straight into a %s as long
// as the fallback is not null.
const char *Latin1Name(HSTRUCTURE structure, const char *none)
{
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    if (name == nullptr)
        return none;
    const char *text = StringGetLatin1String(name);
    return text ? text : none;
}

// Counts the moves of inherited names; a structure's kept name supplier holds
// for the count it was found at.  Starts at 1: a new structure has kept none.
std::atomic<uint64_t> NameEpoch{1};

// The plain walk, used when no kept supplier is valid. It stores nothing, so a query leaves the
// structures unchanged; StructureNoteNameSupplier does the keeping.
HSTRUCTURE NameSupplierWalked(HSTRUCTURE structure)
{
    return Supplier(structure, [](HSTRUCTURE s) { return s->name != nullptr; });
}

// A structure derived from a nested structure has no name of its own, and
// the chain up to the one named in the file is as long as the inheritance
// that copied it: every name asked would walk it without the kept supplier.
HSTRUCTURE NameSupplier(HSTRUCTURE structure)
{
    // The structure's own name comes before the kept supplier, which describes only what the
    // parent chain gives. Setting a name therefore needs no update of the structure's own
    // nameFrom.
    if (structure->name)
        return structure;
    // A matching epoch makes nameFrom valid even when it is null: that records that the chain was
    // walked and holds no name.
    if (structure->nameFromEpoch == NameEpoch.load(std::memory_order_acquire))
        return structure->nameFrom;
    return NameSupplierWalked(structure);
}

} // namespace

// Makes every kept supplier stale at once by moving the count on; nothing has to be visited. If
// suppliers were kept at epoch 5, the count becomes 6 and each of them falls back to the walk
// until it is noted again.
void StructureNamesMoved() { NameEpoch.fetch_add(1, std::memory_order_acq_rel); }

// Finds what the parent chain supplies as name and keeps it in this structure and in the stale,
// unnamed parents passed on the way. With D deriving from C, C from B and B from the named A,
// noting D with nothing kept yet stores A in C, B and D; a later structure derived from D stops at
// D after one step.
void StructureNoteNameSupplier(HSTRUCTURE structure)
{
    // Read once before the walk and stored with the results. If names move during the walk, the
    // results carry the older count and are treated as stale instead of being taken for current.
    const uint64_t epoch = NameEpoch.load(std::memory_order_acquire);
    // The parents whose kept supplier is stale are walked once and keep theirs.
    std::vector<HSTRUCTURE> stale;
    HSTRUCTURE from = nullptr;
    // Starts at the parent, as the structure's own name is tested separately in NameSupplier.
    // Running off the end of the chain leaves from null, which is kept as a valid answer.
    for (HSTRUCTURE walk = structure->parent; walk && stale.size() < GRAMMAR_MODEL_MAX_CHAIN; walk = walk->parent) {
        if (walk->name) {
            from = walk;
            break;
        }
        // This parent's answer was found at the current count, so the rest of the chain need not
        // be walked.
        if (walk->nameFromEpoch == epoch) {
            from = walk->nameFrom;
            break;
        }
        try {
            stale.push_back(walk);
        } catch (const std::bad_alloc &) {
            // NameEpoch starts at 1, so 0 matches no count it has held and marks the structure as
            // having no kept supplier. Running out of memory thus costs speed, not correctness:
            // queries walk the chain.
            structure->nameFromEpoch = 0;
            return;
        }
    }
    // The limit was reached without a name or a valid kept answer, so from says nothing about the
    // chain and must not be stored, neither here nor in the parents collected.
    if (stale.size() >= GRAMMAR_MODEL_MAX_CHAIN) {
        structure->nameFromEpoch = 0; // asked, it walks as far as a walk may
        return;
    }
    // Each structure collected has no name of its own and lies below the supplier, so the same
    // answer holds for all of them.
    for (HSTRUCTURE walk : stale) {
        walk->nameFrom = from;
        walk->nameFromEpoch = epoch;
    }
    structure->nameFrom = from;
    structure->nameFromEpoch = epoch;
}

// Tells whether a structure adds nothing of its own to the attributes tested here; null or a
// structure without a parent gives false. The list has to follow the queries: when one gains a new
// condition for stopping at a structure, that condition belongs here too, or a structure with a
// local value would be reported as purely inheriting.
bool StructureInheritsEverything(HSTRUCTURE structure)
{
    // Every condition under which a query of this file stops at a structure
    // (a flag where a query tests a flag and a value).
    return structure && structure->parent && !structure->name && !structure->alignmentSet &&
           !structure->alignmentElement && !structure->defaultEncodingSet && !structure->defaultEndianSet &&
           !structure->defaultSignedSet && !structure->fillSet && !structure->strokeSet &&
           !structure->length.setLocally && !structure->lengthOffsetSet && !structure->orderSet &&
           !structure->repeatMin.setLocally && !structure->repeatMax.setLocally && !structure->valueExpressionSet;
}

// ---------------------------------------------------------------------------
// Name
// ---------------------------------------------------------------------------

RC StructureQueryName(HSTRUCTURE structure, HSTRING *name)
{
    // A null structure is an error here, unlike in several other queries, and NameSupplier relies
    // on this check because it reads the structure at once. A structure without any name is no
    // error: it gives success and null. The string handed out is the supplier's own, with no
    // reference added for the caller.
    if (structure == nullptr || name == nullptr)
        return RC_INVALID_PARAMETER;
    HSTRUCTURE from = NameSupplier(structure);
    *name = from ? from->name : nullptr;
    return RC_SUCCESS;
}

// Renames the structure and keeps the name index of the enclosing structure in step. The order
// matters: test for a duplicate, copy, announce, take the old index entry out, change the name,
// put the entry back under the name now in force. A null name removes the local one, so the
// inherited name shows again.
RC StructureSetName(HSTRUCTURE structure, HSTRING name)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Catches the same string object, null on both sides, and equal text.
    if (name == structure->name || (name && structure->name && StringCompare(name, structure->name) == 0))
        return RC_SUCCESS;
    RC rc;
    // Giving a structure the name it already inherits changes only where the name is stored. The
    // name in force stays the same, so the index keeps its entry and no change is announced; the
    // duplicate test is also skipped, since it would find the structure's own entry.
    if (structure->name == nullptr && structure->parent && name) {
        HSTRING inherited = nullptr;
        StructureQueryName(structure->parent, &inherited);
        if (inherited && StringCompare(name, inherited) == 0) {
            // Structures derived from this one now get their name from here and no longer from
            // further up, so their kept suppliers must go stale. Without derived structures no
            // other chain passes through this one.
            if (structure->derivedCount.load() > 0)
                StructureNamesMoved();
            return CopyText(&structure->name, name);
        }
    }
    HSTRUCTURE enclosing = structure->enclosing;
    // The index of the enclosing structure covers its elements by the name in force, so a hit
    // means the name is taken. The call ends before anything has been changed or announced.
    if (enclosing && name && StructureNameIndexHas(enclosing, name)) {
        TRACE_WARNING("Element of that name exists already in structure");
        return RC_INVALID_CONTEXT;
    }
    // Copied before the notification and before the index is touched, so that running out of
    // memory leaves the old name and its entry in place.
    HSTRING copy = nullptr;
    if ((rc = CopyText(&copy, name)) != RC_SUCCESS)
        return rc;
    rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_NAME);
    if (rc != RC_SUCCESS) {
        ReleaseText(&copy);
        return FAIL(rc);
    }
    StructureElement *indexed = nullptr;
    HSTRING current = nullptr;
    // The index key is the name in force, which may be inherited, so structure->name alone would
    // miss the entry of a structure that has no local name. This has to be read before the name
    // changes.
    StructureQueryName(structure, &current);
    if (enclosing && current)
        indexed = StructureNameIndexRemove(enclosing, current);
    // Without this, derived structures would go on using a supplier that the new or removed name
    // makes wrong.
    if (structure->derivedCount.load() > 0)
        StructureNamesMoved();
    ReleaseText(&structure->name);
    structure->name = copy;
    // Asked again instead of using the new name directly: after clearing a local name the entry
    // must go back under the inherited one. If a structure "Body" derives from "Part" and its name
    // is set to null, the entry moves from "Body" to "Part". With no name left at all, the entry
    // stays out of the index.
    HSTRING now = nullptr;
    StructureQueryName(structure, &now);
    if (enclosing && indexed && now && (rc = StructureNameIndexInsert(enclosing, now, indexed)) != RC_SUCCESS)
        return FAIL(rc);
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_NAME);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Alignment
// ---------------------------------------------------------------------------

RC StructureQueryAlignment(HSTRUCTURE structure, int64_t *alignment)
{
    // Only the output pointer is tested; Supplier copes with a null structure, which then gives
    // alignment 0 like a chain where nobody sets it.
    if (alignment == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->alignmentSet; });
    *alignment = from ? from->alignment : 0;
    return RC_SUCCESS;
}

// Alignment comes from the parent chain alone, so without a parent there is nothing to derive from
// and the answer is false even when no alignment is set.
RC StructureQueryAlignmentDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->alignmentSet && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureQueryAlignmentSet(HSTRUCTURE structure, bool *set)
{
    if (structure == nullptr || set == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *set = structure->alignmentSet;
    return RC_SUCCESS;
}

RC StructureSetAlignment(HSTRUCTURE structure, int64_t alignment)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // An equal value counts as no change only when it is set locally. A structure that inherits 4
    // and is given 4 goes on, becomes locally set and no longer follows its parent.
    if (structure->alignmentSet && structure->alignment == alignment)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ALIGNMENT);
    structure->alignment = alignment;
    structure->alignmentSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ALIGNMENT);
    return RC_SUCCESS;
}

RC StructureSetAlignmentDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived && !structure->alignmentSet)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ALIGNMENT_DERIVED);
    // Only the flag changes; the stored number stays. A local alignment of 8 that is switched to
    // derived gives the parent's value, and switching back brings the 8 into force again.
    structure->alignmentSet = !derived;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ALIGNMENT_DERIVED);
    return RC_SUCCESS;
}

// Unlike the alignment number, the alignment element is also looked for in the enclosing
// structure.
RC StructureQueryAlignmentElement(HSTRUCTURE structure, StructureElement **element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE from = SupplierWithEnclosing(structure, [](HSTRUCTURE s) { return s->alignmentElement != nullptr; });
    *element = from ? from->alignmentElement : nullptr;
    return RC_SUCCESS;
}

// The structure holds a weak reference to the element. No change notification is sent for this
// attribute.
RC StructureSetAlignmentElement(HSTRUCTURE structure, StructureElement *element)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->alignmentElement == element)
        return RC_SUCCESS;
    StructureElement *old = structure->alignmentElement;
    // The old pointer is held aside until the new reference exists. On failure it is put back, so
    // the structure keeps the element it had; only after success is the old reference given up.
    structure->alignmentElement = nullptr;
    if (element) {
        RC rc = StructureElementCreateWeakReference(&structure->alignmentElement, element);
        if (rc != RC_SUCCESS) {
            structure->alignmentElement = old;
            return FAIL(rc);
        }
    }
    // The new element is already in place, so a failing release is reported but does not make the
    // call fail.
    if (old && StructureElementDestroyWeakReference(old) != RC_SUCCESS)
        REPORT_DESTROY("alignment element", "StructureElementDestroyWeakReference");
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Debug
// ---------------------------------------------------------------------------

namespace {

// Debug asks both the parent and the enclosing structure, so its walk
// branches at every structure.  A grammar's chains are short; where they
// are not (a structure that extends one nested in a structure that extends
// it makes them run in a circle), the walk is given up after this many
// steps for one that looks at each structure once.
const int kDebugSteps = 256;

// A structure with a local setting ends its branch, and the results of the branches are joined
// with "or". If the parent is set to false and the enclosing structure to true, the answer is
// true. The step count is shared by all branches and drops below zero once the walk is cut short;
// a null structure costs no step.
bool EffectiveDebug(HSTRUCTURE structure, int *steps)
{
    if (structure == nullptr || --*steps < 0)
        return false;
    if (structure->debugSet)
        return structure->debug;
    return EffectiveDebug(structure->parent, steps) || EffectiveDebug(structure->enclosing, steps);
}

// Gives the same answer as the branching walk without its repeats: debug is on when some structure
// set to true can be reached without passing through one that has a setting. As the path taken
// does not matter, looking at each structure once is enough. The structure must not be null.
bool EffectiveDebugOnce(HSTRUCTURE structure)
{
    std::unordered_set<HSTRUCTURE> seen{structure};
    std::vector<HSTRUCTURE> todo{structure};
    while (!todo.empty()) {
        HSTRUCTURE next = todo.back();
        todo.pop_back();
        if (next->debugSet) {
            if (next->debug)
                return true;
            continue;
        }
        // insert() reports whether the structure is new, which keeps circles and shared ancestors
        // from being queued twice.
        for (HSTRUCTURE from : {next->parent, next->enclosing})
            if (from && seen.insert(from).second)
                todo.push_back(from);
    }
    return false;
}

RC EffectiveDebug(HSTRUCTURE structure, bool *debug)
{
    int steps = kDebugSteps;
    *debug = EffectiveDebug(structure, &steps);
    // A true result holds even if some branch was cut, since one true decides the "or". Only a
    // false from a walk that ran out of steps is uncertain and needs the second walk. A null
    // structure uses no steps, so it does not get there and gives false.
    if (steps < 0 && !*debug) {
        try {
            *debug = EffectiveDebugOnce(structure);
        } catch (const std::bad_alloc &) {
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return RC_SUCCESS;
}

} // namespace

RC StructureQueryDebug(HSTRUCTURE structure, bool *debug)
{
    if (debug == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return EffectiveDebug(structure, debug);
}

RC StructureQueryDebugDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->debugSet;
    return RC_SUCCESS;
}

RC StructureSetDebug(HSTRUCTURE structure, bool debug)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->debug == debug)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_DEBUG);
    structure->debug = debug;
    structure->debugSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_DEBUG);
    return RC_SUCCESS;
}

// Switching to not derived freezes the value in force as the local one. The change of the value,
// if there is one, is announced inside the pair for the derived state, so listeners can receive
// two nested pairs for one call.
RC StructureSetDebugDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->debugSet)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_DEBUG_DERIVED);
    if (!derived) {
        bool inherited = false;
        // debugSet is still false here, so this looks past the structure to its parent and
        // enclosing structure and not at its own stored value.
        RC rc = EffectiveDebug(structure, &inherited);
        if (rc != RC_SUCCESS)
            return rc;
        if (inherited != structure->debug) {
            NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_DEBUG);
            structure->debug = inherited;
            // Set together with the value, so the structure is already in its final state when the
            // inner after-notification goes out.
            structure->debugSet = true;
            NOTIFY_AFTER(structure, STRUCTURE_CHANGE_DEBUG);
        }
        structure->debugSet = true;
    } else {
        structure->debugSet = false;
        if (structure->debug) {
            NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_DEBUG);
            NOTIFY_AFTER(structure, STRUCTURE_CHANGE_DEBUG);
        }
    }
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_DEBUG_DERIVED);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Defaults for numbers and strings
// ---------------------------------------------------------------------------

namespace {

// An unset default counts as derived unless the structure sits directly in the root structure and
// has no parent; there the fixed default applies. Shared by encoding, endianness and sign, which
// are also looked for in the enclosing structure.
bool DefaultsDerived(HSTRUCTURE structure, bool set)
{
    return !set && (structure->parent != nullptr || !IsTopLevel(structure));
}

} // namespace

RC StructureQueryDefaultEncoding(HSTRUCTURE structure, const char **encoding)
{
    if (encoding == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *encoding = nullptr;
    if (structure == nullptr)
        return RC_SUCCESS;
    // Both the flag and a value are needed. A structure whose encoding was set to null is passed
    // over, and the search goes on to its parent or enclosing structure.
    HSTRUCTURE from = SupplierWithEnclosing(
        structure, [](HSTRUCTURE s) { return s->defaultEncodingSet && s->defaultEncoding != nullptr; });
    if (from) {
        *encoding = from->defaultEncoding;
        return RC_SUCCESS;
    }
    // Nobody on the way gave an encoding. The fixed default goes through the grammar's string
    // factory, so the caller gets a standard name here just as for a stored encoding; without a
    // grammar the factory stays null.
    StringFactory *factory = nullptr;
    if (structure->grammar)
        GrammarQueryStringFactory(structure->grammar, &factory);
    RC rc = StringFactoryQueryStandardName(factory, encoding, "ISO-8859-1");
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureQueryDefaultEncodingDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = DefaultsDerived(structure, structure->defaultEncodingSet);
    return RC_SUCCESS;
}

RC StructureSetDefaultEncoding(HSTRUCTURE structure, const char *encoding)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Compares pointers, not text. An equal name held at another address goes through the lookup
    // and is announced as a change.
    if (encoding == structure->defaultEncoding && structure->defaultEncodingSet)
        return RC_SUCCESS;
    // What is stored is the pointer from the standard name lookup, not the caller's, so the
    // caller's buffer is not referred to afterwards. An encoding that the lookup rejects ends the
    // call before any notification. Null skips the lookup and is stored as null with the flag set.
    const char *canonical = nullptr;
    if (encoding) {
        RC rc = StringFactoryQueryStandardName(nullptr, &canonical, encoding);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ENCODING);
    structure->defaultEncoding = canonical;
    structure->defaultEncodingSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ENCODING);
    return RC_SUCCESS;
}

RC StructureSetDefaultEncodingDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->defaultEncodingSet)
        return RC_SUCCESS;
    // Found while the flag is still off, so it is the inherited encoding or the fixed default. It
    // becomes the local value below and replaces whatever an earlier local setting left in the
    // field.
    const char *effective = nullptr;
    if (!derived) {
        RC rc = StructureQueryDefaultEncoding(structure, &effective);
        if (rc != RC_SUCCESS)
            return rc;
    }
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ENCODING);
    if (!derived)
        structure->defaultEncoding = effective;
    structure->defaultEncodingSet = !derived;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ENCODING);
    return RC_SUCCESS;
}

// A null structure gives ENDIAN_UNDEFINED, while a real one where nobody decides gives ENDIAN_BIG.
// A flag with an undefined value does not stop the search.
RC StructureQueryDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE *endianness)
{
    if (endianness == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure == nullptr) {
        *endianness = ENDIAN_UNDEFINED;
        return RC_SUCCESS;
    }
    HSTRUCTURE from = SupplierWithEnclosing(
        structure, [](HSTRUCTURE s) { return s->defaultEndianSet && s->defaultEndian != ENDIAN_UNDEFINED; });
    *endianness = from ? from->defaultEndian : ENDIAN_BIG;
    return RC_SUCCESS;
}

RC StructureQueryDefaultEndiannessDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = DefaultsDerived(structure, structure->defaultEndianSet);
    return RC_SUCCESS;
}

RC StructureSetDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE endianness)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->defaultEndian == endianness)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ENDIANNESS);
    structure->defaultEndian = endianness;
    structure->defaultEndianSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ENDIANNESS);
    return RC_SUCCESS;
}

RC StructureSetDefaultEndiannessDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->defaultEndianSet)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ENDIANNESS);
    // The stored value is not replaced by the inherited one, unlike with the encoding. Switching
    // to derived and back restores the earlier local endianness.
    structure->defaultEndianSet = !derived;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ENDIANNESS);
    return RC_SUCCESS;
}

// A null structure gives 0, the value the search below treats as undecided; a real structure
// without any setting ends at SIGNED_TYPE_UNSIGNED.
RC StructureQueryDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE *signedType)
{
    if (signedType == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure == nullptr) {
        *signedType = static_cast<SIGNED_TYPE>(0);
        return RC_SUCCESS;
    }
    HSTRUCTURE from =
        SupplierWithEnclosing(structure, [](HSTRUCTURE s) { return s->defaultSignedSet && s->defaultSigned != 0; });
    *signedType = from ? from->defaultSigned : SIGNED_TYPE_UNSIGNED;
    return RC_SUCCESS;
}

RC StructureQueryDefaultSignedDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = DefaultsDerived(structure, structure->defaultSignedSet);
    return RC_SUCCESS;
}

RC StructureSetDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE signedType)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->defaultSigned == signedType)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_SIGNED);
    structure->defaultSigned = signedType;
    structure->defaultSignedSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_SIGNED);
    return RC_SUCCESS;
}

RC StructureSetDefaultSignedDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->defaultSignedSet)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_SIGNED);
    // As with endianness, only the flag moves and the stored sign comes back when the structure is
    // made not derived again.
    structure->defaultSignedSet = !derived;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_SIGNED);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Colours
// ---------------------------------------------------------------------------

RC StructureQueryFillColor(HSTRUCTURE structure, const RGBCOLOR **color)
{
    // There is no fixed default here: null with success means that no structure on the way sets a
    // fill colour. Otherwise the pointer leads into the supplying structure, so it shows later
    // changes of that colour and is no use once that structure is gone.
    if (color == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE from = SupplierWithEnclosing(structure, [](HSTRUCTURE s) { return s->fillSet; });
    *color = from ? &from->fill : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryStrokeColor(HSTRUCTURE structure, const RGBCOLOR **color)
{
    if (color == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE from = SupplierWithEnclosing(structure, [](HSTRUCTURE s) { return s->strokeSet; });
    *color = from ? &from->stroke : nullptr;
    return RC_SUCCESS;
}

// Either a parent or an enclosing structure is enough, as the colour queries ask both. The answer
// says where a colour would come from, not that one exists there.
RC StructureQueryFillColorDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->fillSet && (structure->parent || structure->enclosing);
    return RC_SUCCESS;
}

RC StructureQueryStrokeColorDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->strokeSet && (structure->parent || structure->enclosing);
    return RC_SUCCESS;
}

namespace {

// Common setter for both colours. A null colour removes the local setting, a real one stores a
// copy.
RC SetColor(HSTRUCTURE structure, RGBCOLOR *field, bool *set, int32_t code, const RGBCOLOR *color,
            const RGBCOLOR &reset)
{
    // Nothing to do when an unset colour is removed or a set one is given its present value. The
    // field of an unset colour is not compared: giving white to a structure whose unset fill holds
    // the reset white still makes it a local setting.
    if ((color == nullptr && !*set) || (color && *set && ColorEqual(color, field)))
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, code);
    if (color) {
        *field = *color;
        *set = true;
    } else {
        *field = reset;
        *set = false;
    }
    NOTIFY_AFTER(structure, code);
    return RC_SUCCESS;
}

} // namespace

RC StructureSetFillColor(HSTRUCTURE structure, const RGBCOLOR *color)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetColor(structure, &structure->fill, &structure->fillSet, STRUCTURE_CHANGE_FILL_COLOR, color,
                    GrammarModelWhite);
}

RC StructureSetStrokeColor(HSTRUCTURE structure, const RGBCOLOR *color)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetColor(structure, &structure->stroke, &structure->strokeSet, STRUCTURE_CHANGE_STROKE_COLOR, color,
                    GrammarModelBlack);
}

// ---------------------------------------------------------------------------
// Length
// ---------------------------------------------------------------------------

RC StructureQueryLength(HSTRUCTURE structure, int64_t *number, HSTRING *text, Expression **expression,
                        LENGTH_UNIT *unit)
{
    // All four results come from the same supplier, so a local number is not mixed with an
    // inherited unit. Each output may be null if not wanted. Text and expression remain the
    // supplier's own.
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->length.setLocally; });
    if (number)
        *number = from ? from->length.number : 0;
    if (text)
        *text = from ? from->length.text : nullptr;
    if (expression)
        *expression = from ? from->length.expression : nullptr;
    if (unit)
        *unit = from ? static_cast<LENGTH_UNIT>(from->length.unit) : LENGTH_UNIT_BYTES;
    return RC_SUCCESS;
}

// Gives the length in whole bytes when it is known beforehand, and 0 with success when it is not:
// for an expression, for no length, or for bits that do not fill a byte. 24 bits give 3, 12 bits
// give 0, and 5 in any unit other than bits gives 5.
RC StructureQueryFixedLength(HSTRUCTURE structure, int64_t *bytes)
{
    if (structure == nullptr || bytes == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    int64_t number = 0;
    Expression *expression = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureQueryLength(structure, &number, nullptr, &expression, &unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *bytes = 0;
    if (expression != nullptr || number <= 0)
        return RC_SUCCESS;
    if (unit != LENGTH_UNIT_BITS)
        *bytes = number;
    else if (number % 8 == 0)
        *bytes = number / 8;
    return RC_SUCCESS;
}

RC StructureQueryLengthDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->length.setLocally && structure->parent != nullptr;
    return RC_SUCCESS;
}

// Hands out the structure's own record, not the inherited one, and without a copy. Writing through
// the pointer changes the structure with no notification.
RC StructureQueryLengthData(HSTRUCTURE structure, LENGTH_DATA **length)
{
    if (structure == nullptr || length == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *length = &structure->length;
    return RC_SUCCESS;
}

// Takes either a number or, when text is not null, an expression text; number is then ignored.
// LENGTH_UNIT_KEEP leaves the stored unit as it is. The text ends up in one of three ways: as a
// plain number, as an expression evaluated on use, or as text that could not be parsed.
RC StructureSetLength(HSTRUCTURE structure, int64_t number, HSTRING text, int32_t unit)
{
    if (structure == nullptr)
        return RC_INVALID_PARAMETER;
    LENGTH_DATA &length = structure->length;
    bool sameUnit = unit == LENGTH_UNIT_KEEP || unit == length.unit;
    bool sameText =
        (text == nullptr && length.text == nullptr) || (text && length.text && StringCompare(text, length.text) == 0);
    // With a text the number is left out of the comparison. Since a text that gives a constant is
    // stored as a number alone, setting that same text again is not recognised as equal and is
    // parsed and announced once more.
    if (length.setLocally && sameUnit && sameText && (text != nullptr || length.number == number))
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_LENGTH);
    ReleaseText(&length.text);
    if (unit != LENGTH_UNIT_KEEP)
        length.unit = unit;
    RC rc = RC_SUCCESS;
    if (text) {
        // The number stays 0 unless the text gives a constant, so a computed or unparsable length
        // is not taken for a fixed one by StructureQueryFixedLength.
        length.number = 0;
        bool computedWhenUsed = false;
        int64_t constant = 0;
        LogSrc *logSrc = GrammarLogSrc(structure);
        rc = ParseLengthText(&length.expression, logSrc, text, VALUE_NUMBER_SIGNED, &computedWhenUsed, &constant);
        if (rc != RC_SUCCESS) {
            // A length that does not parse stays as text for the user to mend.
            if (logSrc)
                LogSrcMessage(logSrc, 0, nullptr, "STR", 1, SEVERITY_ERROR,
                              "Error evaluating length '%s' of structure '%s'", StringGetLatin1String(text),
                              Latin1Name(structure, ""));
            // Drops whatever expression is there, so the kept text does not stand beside an
            // expression that does not belong to it. The error has been logged and is replaced by
            // the result of the copy, so the call goes on as a success.
            ReleaseExpression(&length.expression);
            rc = CopyText(&length.text, text);
        } else if (computedWhenUsed) {
            rc = CopyText(&length.text, text);
        } else {
            // A constant needs no text: one that gives 16 is stored as number 16. One that gives
            // -3 is logged as an error and stored as 0.
            if (constant < 0) {
                if (logSrc)
                    LogSrcMessage(logSrc, 0, nullptr, "STR", 2000, SEVERITY_ERROR,
                                  "Length '%ld' not allowed as structure size ('%s')", static_cast<long>(constant),
                                  Latin1Name(structure, "unknown"));
                constant = 0;
            }
            length.number = constant;
        }
        // Parse errors have been dealt with above; what arrives here is a failed copy of the text.
        if (rc != RC_SUCCESS)
            return rc;
    } else {
        length.number = number;
        ReleaseExpression(&length.expression);
    }
    length.setLocally = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_LENGTH);
    return RC_SUCCESS;
}

RC StructureSetLengthDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The stored number, text and unit are left alone, so a local length comes back into force
    // when the structure is made not derived again.
    structure->length.setLocally = !derived;
    return RC_SUCCESS;
}

RC StructureQueryLengthOffset(HSTRUCTURE structure, int32_t *offset)
{
    if (offset == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Follows the parent chain but not the enclosing structure, and is found separately from the
    // length: the offset may come from one structure and the length from another.
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->lengthOffsetSet; });
    *offset = from ? from->lengthOffset : 0;
    return RC_SUCCESS;
}

RC StructureSetLengthOffset(HSTRUCTURE structure, int32_t offset)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->lengthOffsetSet && structure->lengthOffset == offset)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_LENGTH_OFFSET);
    structure->lengthOffset = offset;
    structure->lengthOffsetSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_LENGTH_OFFSET);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Order
// ---------------------------------------------------------------------------

RC StructureQueryOrder(HSTRUCTURE structure, ORDER_TYPE *order)
{
    // A null structure, like a chain without any order set, gives ORDER_FIXED.
    if (order == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->orderSet; });
    *order = from ? from->order : ORDER_FIXED;
    return RC_SUCCESS;
}

RC StructureQueryOrderDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->orderSet && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureSetOrder(HSTRUCTURE structure, ORDER_TYPE order)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The present order is not compared first, so setting the same order again still sends both
    // notifications.
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ORDER);
    structure->order = order;
    structure->orderSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ORDER);
    return RC_SUCCESS;
}

RC StructureSetOrderDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->orderSet)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_ORDER_DERIVED);
    // The stored order survives the switch, so going back to not derived restores it.
    structure->orderSet = !derived;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_ORDER_DERIVED);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Repeat counts
// ---------------------------------------------------------------------------

namespace {

// Turns a null repeat, meaning that no structure sets it, into the default of exactly one
// occurrence without text or expression. Each output is optional.
void GiveRepeat(const StructureRepeat *repeat, uint64_t *number, HSTRING *text, Expression **expression)
{
    if (number)
        *number = repeat ? repeat->number : 1;
    if (text)
        *text = repeat ? repeat->text : nullptr;
    if (expression)
        *expression = repeat ? repeat->expression : nullptr;
}

// Common setter for the minimum and maximum; code tells listeners which one changes. A text takes
// precedence over number. In contrast to the length, a text that does not parse is an error for
// the caller and is not kept.
RC SetRepeat(HSTRUCTURE structure, StructureRepeat *repeat, int32_t code, uint64_t number, HSTRING text)
{
    // Equal values count as no change only if they are set locally; otherwise the call goes on, so
    // that an inherited count can be pinned to the same value.
    if (repeat->setLocally) {
        if (text && repeat->text && StringCompare(repeat->text, text) == 0)
            return RC_SUCCESS;
        if (!text && repeat->number == number && repeat->text == nullptr)
            return RC_SUCCESS;
    }
    NOTIFY_BEFORE(structure, code);
    ReleaseText(&repeat->text);
    if (text) {
        // Stands in as the number while the count is an expression computed on use; a constant
        // replaces it below.
        repeat->number = 1;
        bool computedWhenUsed = false;
        int64_t constant = 0;
        RC rc = ParseLengthText(&repeat->expression, GrammarLogSrc(structure), text, VALUE_NUMBER_SIGNED,
                                &computedWhenUsed, &constant);
        if (rc != RC_SUCCESS) {
            ReleaseExpression(&repeat->expression);
            return FAIL(rc);
        }
        // The text is kept only for a count computed on use. One that gives 5 is stored as number
        // 5 with a null text, and that is how the queries report it.
        if (computedWhenUsed) {
            if ((rc = CopyText(&repeat->text, text)) != RC_SUCCESS)
                return rc;
        } else {
            repeat->number = static_cast<uint64_t>(constant);
        }
    } else {
        repeat->number = number;
        ReleaseExpression(&repeat->expression);
    }
    // Reached only after parsing and copying have succeeded, so a count that was inherited stays
    // inherited when the text is rejected.
    repeat->setLocally = true;
    NOTIFY_AFTER(structure, code);
    return RC_SUCCESS;
}

// Moves only the flag; number, text and expression stay for a later switch back. Making an already
// local count not derived again is not filtered out and notifies once more.
RC SetRepeatDerived(HSTRUCTURE structure, StructureRepeat *repeat, int32_t code, bool derived)
{
    if (derived && !repeat->setLocally)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, code);
    repeat->setLocally = !derived;
    NOTIFY_AFTER(structure, code);
    return RC_SUCCESS;
}

} // namespace

RC StructureQueryRepeatMin(HSTRUCTURE structure, uint64_t *number, HSTRING *text, Expression **expression)
{
    // Minimum and maximum are looked up separately, so one may be local while the other is
    // inherited. The two are not compared with each other here or in the setters.
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->repeatMin.setLocally; });
    GiveRepeat(from ? &from->repeatMin : nullptr, number, text, expression);
    return RC_SUCCESS;
}

RC StructureQueryRepeatMax(HSTRUCTURE structure, uint64_t *number, HSTRING *text, Expression **expression)
{
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->repeatMax.setLocally; });
    GiveRepeat(from ? &from->repeatMax : nullptr, number, text, expression);
    return RC_SUCCESS;
}

RC StructureQueryRepeatMinDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->repeatMin.setLocally && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureQueryRepeatMaxDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->repeatMax.setLocally && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureSetRepeatMin(HSTRUCTURE structure, uint64_t number, HSTRING text)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetRepeat(structure, &structure->repeatMin, STRUCTURE_CHANGE_REPEAT_MIN, number, text);
}

RC StructureSetRepeatMax(HSTRUCTURE structure, uint64_t number, HSTRING text)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetRepeat(structure, &structure->repeatMax, STRUCTURE_CHANGE_REPEAT_MAX, number, text);
}

RC StructureSetRepeatMinDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetRepeatDerived(structure, &structure->repeatMin, STRUCTURE_CHANGE_REPEAT_MIN, derived);
}

RC StructureSetRepeatMaxDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetRepeatDerived(structure, &structure->repeatMax, STRUCTURE_CHANGE_REPEAT_MAX, derived);
}

// ---------------------------------------------------------------------------
// Value expression
// ---------------------------------------------------------------------------

RC StructureQueryValueExpression(HSTRUCTURE structure, HSTRING *expression)
{
    if (expression == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The flag decides, not the text: a structure with the flag set and no expression ends the
    // search and gives null, hiding its parent's expression.
    HSTRUCTURE from = Supplier(structure, [](HSTRUCTURE s) { return s->valueExpressionSet; });
    *expression = from ? from->valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryValueExpressionDerived(HSTRUCTURE structure, bool *derived)
{
    if (structure == nullptr || derived == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *derived = !structure->valueExpressionSet && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureSetValueExpression(HSTRUCTURE structure, HSTRING expression)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    bool equal =
        (expression == nullptr && structure->valueExpression == nullptr) ||
        (expression && structure->valueExpression && StringCompare(expression, structure->valueExpression) == 0);
    // The same text stored but switched to derived is not the same state: the call then goes on
    // and sets the flag. For null the flag plays no part, as there is nothing to store.
    if (equal && (expression == nullptr || structure->valueExpressionSet))
        return RC_SUCCESS;
    // Taken before the notification and before the old string is released, so a failure leaves the
    // old expression in place. It is a reference to the caller's string, not a copy made with
    // CopyText.
    HSTRING reference = nullptr;
    if (expression) {
        RC rc = StringCreateReference(&reference, expression);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION);
    if (rc != RC_SUCCESS) {
        ReleaseText(&reference);
        return FAIL(rc);
    }
    ReleaseText(&structure->valueExpression);
    structure->valueExpression = reference;
    // Setting null does not touch the flag, so a structure that was locally set stays so, now with
    // no expression.
    if (reference)
        structure->valueExpressionSet = true;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION);
    return RC_SUCCESS;
}

RC StructureSetValueExpressionDerived(HSTRUCTURE structure, bool derived)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->valueExpressionSet)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED);
    // Making the expression local takes over the one the parent has in force. The nested setter
    // sends its own pair of notifications inside the pair for the derived state. A null parent is
    // accepted by the query and gives no expression; then the stored one, if there is one, is
    // simply switched on.
    if (!derived) {
        HSTRING inherited = nullptr;
        StructureQueryValueExpression(structure->parent, &inherited);
        if (inherited) {
            RC rc = StructureSetValueExpression(structure, inherited);
            if (rc != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    // Needed in both directions: the nested setter sets the flag only if it ran and did not find
    // nothing to do.
    structure->valueExpressionSet = !derived;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Plain attributes
// ---------------------------------------------------------------------------

RC StructureQueryDescription(HSTRUCTURE structure, HSTRING *description)
{
    // Description, comment, disabled and floating are read from the structure itself; a parent's
    // value does not show through.
    if (structure == nullptr || description == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *description = structure->description;
    return RC_SUCCESS;
}

RC StructureSetDescription(HSTRUCTURE structure, HSTRING description)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Compares the string objects only, so equal text in another string is stored and announced as
    // a change.
    if (description == structure->description)
        return RC_SUCCESS;
    // The new reference is held before listeners are asked, and given back if the notification
    // fails, so the old description survives both kinds of failure.
    HSTRING reference = nullptr;
    if (description && StringCreateReference(&reference, description) != RC_SUCCESS)
        return FAIL(RC_OUT_OF_MEMORY);
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_DESCRIPTION);
    if (rc != RC_SUCCESS) {
        ReleaseText(&reference);
        return FAIL(rc);
    }
    ReleaseText(&structure->description);
    structure->description = reference;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_DESCRIPTION);
    return RC_SUCCESS;
}

RC StructureQueryComment(HSTRUCTURE structure, HSTRING *comment)
{
    if (structure == nullptr || comment == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *comment = structure->comment;
    return RC_SUCCESS;
}

RC StructureSetComment(HSTRUCTURE structure, HSTRING comment)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (comment == structure->comment)
        return RC_SUCCESS;
    // The comment is kept as a text made by CopyText, where the description holds a reference. It
    // is made first for the same reason: a failed copy or notification leaves the old comment
    // standing.
    HSTRING copy = nullptr;
    RC rc = CopyText(&copy, comment);
    if (rc != RC_SUCCESS)
        return rc;
    rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_COMMENT);
    if (rc != RC_SUCCESS) {
        ReleaseText(&copy);
        return FAIL(rc);
    }
    ReleaseText(&structure->comment);
    structure->comment = copy;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_COMMENT);
    return RC_SUCCESS;
}

RC StructureQueryDisabled(HSTRUCTURE structure, bool *disabled)
{
    if (structure == nullptr || disabled == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *disabled = structure->disabled;
    return RC_SUCCESS;
}

RC StructureSetDisabled(HSTRUCTURE structure, bool disabled)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->disabled == disabled)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_DISABLED);
    structure->disabled = disabled;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_DISABLED);
    return RC_SUCCESS;
}

RC StructureQueryFloating(HSTRUCTURE structure, bool *floating)
{
    if (structure == nullptr || floating == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *floating = structure->floating;
    return RC_SUCCESS;
}

RC StructureSetFloating(HSTRUCTURE structure, bool floating)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->floating == floating)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_FLOATING);
    structure->floating = floating;
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_FLOATING);
    return RC_SUCCESS;
}

// Hands out the stored pointer without adding a reference, and null when the structure has no
// building block.
RC StructureQueryBuildingBlock(HSTRUCTURE structure, HSTRUCTURE *buildingBlock)
{
    if (structure == nullptr || buildingBlock == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *buildingBlock = structure->buildingBlock;
    return RC_SUCCESS;
}

// The structure holds a weak reference to its building block, and null removes it. A failure to
// give up the old reference is reported and does not stop the change.
RC StructureSetBuildingBlock(HSTRUCTURE structure, HSTRUCTURE buildingBlock)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->buildingBlock == buildingBlock)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_BUILDING_BLOCK);
    HSTRUCTURE old = structure->buildingBlock;
    structure->buildingBlock = nullptr;
    if (old && StructureDestroyWeakReference(old) != RC_SUCCESS)
        REPORT_DESTROY("building block", "StructureDestroyWeakReference");
    if (buildingBlock) {
        RC rc = StructureCreateWeakReference(&structure->buildingBlock, buildingBlock);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_BUILDING_BLOCK);
    return RC_SUCCESS;
}

// Read from this structure alone, with no search in parents; a null structure gives null and
// success.
RC StructureQueryRepeatCountElement(HSTRUCTURE structure, StructureElement **element)
{
    if (element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *element = structure ? structure->repeatCountElement : nullptr;
    return RC_SUCCESS;
}

RC StructureSetRepeatCountElement(HSTRUCTURE structure, StructureElement *element)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->repeatCountElement == element)
        return RC_SUCCESS;
    NOTIFY_BEFORE(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT);
    // The old reference is kept until the new one has been made and is restored if that fails.
    // This uses link references, so the release must be the matching link call and not the weak
    // one used for the alignment element.
    StructureElement *old = structure->repeatCountElement;
    structure->repeatCountElement = nullptr;
    if (element) {
        RC rc = StructureElementCreateLinkReference(&structure->repeatCountElement, element);
        if (rc != RC_SUCCESS) {
            structure->repeatCountElement = old;
            return FAIL(rc);
        }
    }
    if (old && StructureElementDestroyLinkReference(old) != RC_SUCCESS)
        REPORT_DESTROY("repeat count element", "StructureElementDestroyLinkReference");
    NOTIFY_AFTER(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT);
    return RC_SUCCESS;
}

// Gives the direct parent only, null if there is none, and adds no reference for the caller.
RC StructureQueryParent(HSTRUCTURE structure, HSTRUCTURE *parent)
{
    if (structure == nullptr || parent == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *parent = structure->parent;
    return RC_SUCCESS;
}
