// Structures: the record with its references and release, the client object,
// the links into the grammar, the element list with its name index, and the
// change events.
#include "grammarmodel.h"

#include "elementcustom.h"
#include "elementstructure.h"
#include "qorstring.h"
#include "qoscript.h"
#include "stringfactory.h"

#include <cstring>
#include <new>

namespace {

// Every lock here lives inside the record it guards, so a caller must already hold a reference,
// strong or weak, that keeps the record from being freed while it waits. On failure nothing has
// been locked and the callers give up without reading the counts.
RC LockStructure(HSTRUCTURE structure)
{
    RC rc = MutexLock(structure->lock);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// A failed unlock is reported and tried once more, because a lock left held would block the next
// thread that needs this structure. The first error is returned whatever the second attempt gives.
RC UnlockStructure(HSTRUCTURE structure)
{
    RC rc = MutexUnlock(structure->lock);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        MutexUnlock(structure->lock);
        return rc;
    }
    return RC_SUCCESS;
}

// Puts `to` (a weak reference the caller made, or null) in place of a
// structure's enclosing link, under its lock, and drops the old link; with
// onlyIf, only while the link still names that structure.  The link can be
// cut at once by the structure's own dismantling and by its enclosing
// structure's on another thread (results let go of on a worker): only one of
// them may drop the reference.  On failure, `to` is dropped.
RC ReplaceEnclosing(HSTRUCTURE structure, HSTRUCTURE to, HSTRUCTURE onlyIf)
{
    RC rc = LockStructure(structure);
    if (rc != RC_SUCCESS) {
        if (to && StructureDestroyWeakReference(to) != RC_SUCCESS)
            REPORT_DESTROY("enclosing structure", "StructureDestroyWeakReference");
        return rc;
    }
    // The swap is decided under the lock, but the losing reference is dropped after the unlock:
    // the drop takes the other structure's lock and may free its record, and holding two structure
    // locks at once could deadlock with a thread that takes them in the other order. If the link
    // no longer names onlyIf, `to` is the loser.
    HSTRUCTURE old = structure->enclosing;
    const bool replace = !onlyIf || old == onlyIf;
    if (replace)
        structure->enclosing = to;
    UnlockStructure(structure);
    HSTRUCTURE dropped = replace ? old : to;
    if (dropped && StructureDestroyWeakReference(dropped) != RC_SUCCESS)
        REPORT_DESTROY("enclosing structure", "StructureDestroyWeakReference");
    return RC_SUCCESS;
}

// The strong count at which the contents go: the client's reference does not
// keep them, and neither does the reference of the structure's own element
// while nothing holds that element strongly (the two would otherwise keep
// each other forever).
int32_t ClientThreshold(HSTRUCTURE structure)
{
    StructureElement *own = structure->ownElement;
    // With a client set and an own element that has no strong holders the result is 1 + 1 = 2, so
    // a strong count falling from 3 to 2 lets the contents go. With neither, the result is 0. The
    // element's counts change elsewhere, so the value has to be worked out afresh at each release
    // rather than kept.
    int32_t selfHeld = own && !own->released && own->strong.load() == 0 ? 1 : 0;
    return (structure->client ? 1 : 0) + selfHeld;
}

void ReleaseStructureRepeat(StructureRepeat *repeat)
{
    ReleaseText(&repeat->text);
    ReleaseExpression(&repeat->expression);
}

// Under the structure's lock: claims the taking apart of its contents, and
// detaches its own element when nothing else holds it.  The last releases of
// a structure can come from two threads at once (the grammar let go of on the
// GUI thread, results on a worker): only the one that claims it under the
// lock takes the record apart, and the other reads nothing it changes.
StructureElement *ClaimDismantling(HSTRUCTURE structure)
{
    // Set before anything is taken apart. References that come back to this structure during the
    // work reach StructureDropped, find the flag and only count down and unlock, so the
    // dismantling is not entered twice.
    structure->dismantling = true;
    // Null means either that there is no own element or that two or more strong references hold
    // it; in the second case the link stays in the record. Otherwise the link is cleared here and
    // the weak reference behind it passes to the caller, who must drop it.
    StructureElement *own = structure->ownElement;
    if (!own || own->strong >= 2)
        return nullptr;
    structure->ownElement = nullptr;
    return own;
}

// Ends a dismantling; when it is done and no reference is left, decides, in
// the same hold of the lock, that the caller frees the record (a release on
// another thread meanwhile left that to this one).
bool EndDismantling(HSTRUCTURE structure, bool done)
{
    RC rc = LockStructure(structure);
    // A failed lock is reported but the flags are still updated, since a structure left marked as
    // being dismantled could not be released again.
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    structure->dismantling = false;
    // With done false after a failed step, dismantled keeps its value, so a later release that
    // reaches the threshold can claim the contents again. With done true the contents are gone for
    // good.
    structure->dismantled = structure->dismantled || done;
    // The tag goes from STRU to FRED in the same hold of the lock that makes the decision, so two
    // threads that both see the counts at zero cannot both free the record.
    const bool freeRecord =
        done && structure->strong <= 0 && structure->weak <= 0 && memcmp(structure->tag, "STRU", 4) == 0;
    if (freeRecord)
        memcpy(structure->tag, "FRED", 4);
    if (rc == RC_SUCCESS)
        UnlockStructure(structure);
    return freeRecord;
}

// Must run after the unlock, because it destroys the mutex itself. The caller has already changed
// the tag under the lock, and the contents have been released before this point; nothing here
// walks the elements or the index.
void FreeRecord(HSTRUCTURE structure)
{
    MutexDestroy(structure->lock);
    delete structure;
}

// Takes apart what ClaimDismantling claimed; own is the element it detached.
// Frees the record too when nothing refers to it any more.
RC Dismantle(HSTRUCTURE structure, StructureElement *own)
{
    // The own element goes first. If that gives back its reference to this structure, the nested
    // release finds the dismantling flag set and leaves the record alone.
    if (own && StructureElementDestroyWeakReference(own) != RC_SUCCESS)
        REPORT_DESTROY("structure element", "StructureElementDestroyWeakReference");
    RC rc;
    // The client is released while the name, the elements and the grammar link are still in place,
    // so its release function can still look at them. If it fails, the dismantling ends undone and
    // those contents stay.
    if (structure->client && (rc = StructureSetClient(structure, nullptr, nullptr, nullptr)) != RC_SUCCESS) {
        EndDismantling(structure, false);
        return FAIL(rc);
    }
    if ((rc = StructureSetEnclosingStructure(structure, nullptr)) != RC_SUCCESS) {
        EndDismantling(structure, false);
        return FAIL(rc);
    }
    // Derived structures lower this count when they are dismantled, as the parent step below
    // shows, so a positive count means that some still name this one as their parent. They are
    // accounted for before the name goes.
    if (structure->derivedCount.load() > 0)
        StructureNamesMoved();
    ReleaseText(&structure->name);
    ReleaseText(&structure->valueExpression);
    ReleaseText(&structure->description);
    ReleaseText(&structure->comment);
    LengthDataRelease(&structure->length);
    ReleaseStructureRepeat(&structure->repeatMin);
    ReleaseStructureRepeat(&structure->repeatMax);
    if (structure->parent) {
        HSTRUCTURE parent = structure->parent;
        structure->parent = nullptr;
        // The count is lowered before the weak reference is dropped, because that drop may free
        // the parent's record. The field was cleared even earlier, so code that runs during the
        // drop finds no link whose reference is already spent; the links below follow the same
        // pattern.
        parent->derivedCount--;
        if (StructureDestroyWeakReference(parent) != RC_SUCCESS)
            REPORT_DESTROY("parent structure", "StructureDestroyWeakReference");
    }
    if (structure->buildingBlock) {
        HSTRUCTURE block = structure->buildingBlock;
        structure->buildingBlock = nullptr;
        if (StructureDestroyWeakReference(block) != RC_SUCCESS)
            REPORT_DESTROY("building block", "StructureDestroyWeakReference");
    }
    if (structure->alignmentElement) {
        StructureElement *element = structure->alignmentElement;
        structure->alignmentElement = nullptr;
        if (StructureElementDestroyWeakReference(element) != RC_SUCCESS)
            REPORT_DESTROY("alignment element", "StructureElementDestroyWeakReference");
    }
    // This link was taken as a link reference, not a plain weak one, and has to be given back by
    // the matching function or the element's counts would no longer agree with its holders.
    if (structure->repeatCountElement) {
        StructureElement *element = structure->repeatCountElement;
        structure->repeatCountElement = nullptr;
        if (StructureElementDestroyLinkReference(element) != RC_SUCCESS)
            REPORT_DESTROY("repeat count element", "StructureElementDestroyLinkReference");
    }
    // The index owns one text reference for each key, taken when the name was inserted, but holds
    // its elements without references. It therefore goes before the element list. The key is
    // copied to a local because a map key is const and ReleaseText wants the address of a handle.
    if (structure->nameIndex) {
        for (auto &entry : *structure->nameIndex) {
            HSTRING key = entry.first;
            ReleaseText(&key);
        }
        delete structure->nameIndex;
        structure->nameIndex = nullptr;
    }
    delete structure->uniqueHints;
    structure->uniqueHints = nullptr;
    // From here on the structure has no grammar, so a notice raised for it while its elements are
    // released does not reach the grammar's callbacks.
    if (structure->grammar) {
        HGRAMMAR grammar = structure->grammar;
        structure->grammar = nullptr;
        if (GrammarDestroyWeakReference(grammar) != RC_SUCCESS)
            REPORT_DESTROY("grammar", "GrammarDestroyWeakReference");
    }
    // The list is taken out of the record before it is walked. Code called back during the
    // releases then sees an element count of 0 instead of a vector whose entries are going away
    // one after another.
    std::vector<StructureElement *> *elements = structure->elements;
    structure->elements = nullptr;
    if (elements) {
        // Clients are let go in a loop of their own, before the first element is destroyed, so a
        // client's release function can still look at neighbouring elements. An error ends this
        // loop only; the next one still releases the whole list.
        for (StructureElement *element : *elements) {
            if ((rc = StructureElementSetClient(element, nullptr, nullptr, nullptr)) != RC_SUCCESS) {
                REPORT_RC(rc);
                break;
            }
        }
        for (StructureElement *element : *elements) {
            // An element kept alive elsewhere must not point back at this record.
            LeaveStructure(element, structure);
            if (StructureElementDestroy(element) != RC_SUCCESS)
                REPORT_DESTROY("structure element", "StructureElementDestroy");
        }
        delete elements;
    }
    // Emptying the array runs StructureDestroyWeakReferenceCallback on its entries, as set up in
    // StructureCreate, which gives back the weak references to the floating structures.
    if (GrowArrayEmpty(&structure->floatingStructures) != RC_SUCCESS)
        REPORT_DESTROY("floating structures", "StructureDestroyWeakReference");
    // This has to be the last use of the record. When the answer is false, references are still
    // out, and another thread may drop the last one and free the record as soon as the lock is
    // released.
    if (EndDismantling(structure, true))
        FreeRecord(structure);
    return RC_SUCCESS;
}

// Called with the structure's lock held right after a reference was dropped
// under it; unlocks.  What to do is decided in that same hold: the last
// releases can come from two threads at once (the grammar let go of on the
// GUI thread, results on a worker), and only one of them may take the record
// apart or free it; the other must not touch it after the unlock.  The
// contents go when only the client (or nothing) holds the structure, the
// record when no reference of any kind is left, and never while a
// dismantling (further up the stack, or on another thread) still works on it.
RC StructureDropped(HSTRUCTURE structure)
{
    // a plan of a mapping run may name it, or a new one may take its address
    GrammarModelChanged();
    // Reached from strong and weak releases alike, so the threshold is tested again here and not
    // taken over from the caller. A weak release with strong references above the threshold
    // changes nothing but the count.
    const bool dismantle =
        !structure->dismantled && !structure->dismantling && structure->strong <= ClientThreshold(structure);
    StructureElement *own = dismantle ? ClaimDismantling(structure) : nullptr;
    // The threshold is at least 0, so a strong count of 0 or less without a claim means the
    // contents are gone or going; the dismantling test rules out the second. The record is thus
    // freed here only after its contents. When this call claims the dismantling, EndDismantling
    // decides about the record instead.
    const bool freeRecord = !dismantle && structure->strong <= 0 && structure->weak <= 0 && !structure->dismantling &&
                            memcmp(structure->tag, "STRU", 4) == 0;
    if (freeRecord)
        memcpy(structure->tag, "FRED", 4);
    // After this line the record may be touched only by a thread that claimed the dismantling or
    // marked the tag; for the others it may already be freed.
    RC rc = UnlockStructure(structure);
    if (dismantle)
        return Dismantle(structure, own);
    if (freeRecord)
        FreeRecord(structure);
    return rc;
}

} // namespace

// Cuts the link from an element (or its own embedded structure) back to the
// structure it leaves; a structure element without a structure of its own
// leaves the structure of its parent element alone.
void LeaveStructure(StructureElement *element, HSTRUCTURE structure)
{
    if (element->area.kind == ELEMENT_STRUCTURE) {
        // For a structure element the back link is held by the embedded structure. Passing
        // `structure` as the condition leaves the link alone if the embedded structure has
        // meanwhile been placed elsewhere.
        HSTRUCTURE own = ElementKindData<StructureElementData>(&element->area)->structure;
        RC rc = own ? ReplaceEnclosing(own, nullptr, structure) : RC_SUCCESS;
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    } else if (element->enclosing == structure) {
        // Cleared only when it names the structure being left, so an element already attached to
        // another one keeps its new link.
        element->enclosing = nullptr;
    }
}

// The answer describes one moment: without a strong reference above the threshold, another thread
// may begin the dismantling right after the unlock. If the lock fails the answer is true, so
// callers treat the contents as unusable.
bool StructureContentsGoing(HSTRUCTURE structure)
{
    if (LockStructure(structure) != RC_SUCCESS)
        return true;
    const bool going = structure->dismantling || structure->dismantled;
    UnlockStructure(structure);
    return going;
}

// ---------------------------------------------------------------------------
// Lifecycle and references
// ---------------------------------------------------------------------------

RC StructureCreate(HSTRUCTURE *out, HGRAMMAR grammar)
{
    if (out == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The identifier is fetched before the record is allocated, so a grammar that refuses, or a
    // null one it rejects, leaves nothing to undo.
    UNIQUE_ID id = 0;
    RC rc = GrammarCreateUniqueID(grammar, &id);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    HSTRUCTURE structure = new (std::nothrow) Structure();
    if (structure == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    // The tag marks a live record. StructureDropped and EndDismantling compare it before freeing,
    // so a record without it would never be freed.
    memcpy(structure->tag, "STRU", 4);
    // The single strong reference belongs to the caller, who gives it back with StructureDestroy.
    structure->strong = 1;
    structure->weak = 0;
    structure->id = id;
    structure->alignment = 1;
    structure->order = ORDER_FIXED;
    // The array owns weak references and is told how to drop them, so emptying it is enough to
    // release its entries.
    GrowArrayInit(&structure->floatingStructures, sizeof(HSTRUCTURE), StructureDestroyWeakReferenceCallback);
    structure->elements = new (std::nothrow) std::vector<StructureElement *>();
    structure->nameIndex = new (std::nothrow) NameIndex();
    structure->uniqueHints = new (std::nothrow) std::unordered_map<std::string, int32_t>();
    // The three allocations are checked together. Deleting a null pointer does nothing, so
    // whichever of them succeeded is freed without asking which one failed.
    if (!structure->elements || !structure->nameIndex || !structure->uniqueHints) {
        delete structure->elements;
        delete structure->nameIndex;
        delete structure->uniqueHints;
        delete structure;
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rc = MutexCreate(&structure->lock);
    // The grammar is held weakly: a strong reference would let a structure keep alive the grammar
    // that owns it. This comes last, so a failure has only the mutex and the plain allocations to
    // undo, and they are freed by hand because StructureDestroy expects a finished record.
    if (rc == RC_SUCCESS) {
        rc = GrammarCreateWeakReference(&structure->grammar, grammar);
        if (rc != RC_SUCCESS)
            MutexDestroy(structure->lock);
    }
    if (rc != RC_SUCCESS) {
        delete structure->elements;
        delete structure->nameIndex;
        delete structure->uniqueHints;
        delete structure;
        return FAIL(rc);
    }
    *out = structure;
    return RC_SUCCESS;
}

// A strong reference keeps the contents as well as the record. The caller must already hold some
// reference, because the lock is inside the record.
RC StructureCreateReference(HSTRUCTURE *reference, HSTRUCTURE structure)
{
    if (reference == nullptr || structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockStructure(structure);
    if (rc != RC_SUCCESS)
        return rc;
    structure->strong++;
    if ((rc = UnlockStructure(structure)) != RC_SUCCESS)
        return rc;
    *reference = structure;
    return RC_SUCCESS;
}

// A weak reference keeps the record and its lock but not the contents. After a dismantling its
// holder finds null elements, index and grammar, which is why the queries below test for them.
RC StructureCreateWeakReference(HSTRUCTURE *reference, HSTRUCTURE structure)
{
    if (reference == nullptr || structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockStructure(structure);
    if (rc != RC_SUCCESS)
        return rc;
    structure->weak++;
    if ((rc = UnlockStructure(structure)) != RC_SUCCESS)
        return rc;
    *reference = structure;
    return RC_SUCCESS;
}

RC StructureDestroy(HSTRUCTURE structure)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockStructure(structure);
    if (rc != RC_SUCCESS)
        return rc;
    // The count is lowered and compared in one hold of the lock, so two threads cannot both miss
    // the threshold. With a client and no own element the threshold is 1: going from 3 to 2 merely
    // unlocks, going from 2 to 1 lets the contents go.
    int32_t strong = --structure->strong;
    if (strong > ClientThreshold(structure))
        return UnlockStructure(structure);
    // StructureDropped does the unlocking, and on return the record may no longer exist, so
    // nothing below reads it.
    rc = StructureDropped(structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureDestroyWeakReference(HSTRUCTURE structure)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = LockStructure(structure);
    if (rc != RC_SUCCESS)
        return rc;
    int32_t weak = --structure->weak;
    // While other weak references remain the record must stay and there is nothing to decide. At 0
    // StructureDropped looks at the strong count too, and a structure still held strongly above
    // the threshold keeps both record and contents.
    if (weak > 0)
        return UnlockStructure(structure);
    rc = StructureDropped(structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureDestroyCallback(void *structure) { return StructureDestroy(static_cast<HSTRUCTURE>(structure)); }

// Gives the weak release the shape a GROW_ARRAY calls for its entries; the floating structures use
// it.
RC StructureDestroyWeakReferenceCallback(void *structure)
{
    return StructureDestroyWeakReference(static_cast<HSTRUCTURE>(structure));
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

// The client counts in the threshold at which another thread's last release
// frees the structure (results let go of on a worker): it changes under the
// structure's lock.
static RC SetClientLocked(HSTRUCTURE structure, void *client, FNDESTROY release, FNSTRUCTURECHANGE callback)
{
    RC rc = LockStructure(structure);
    if (rc != RC_SUCCESS)
        return rc;
    structure->client = client;
    structure->clientRelease = release;
    structure->callback = callback;
    return UnlockStructure(structure);
}

RC StructureSetClient(HSTRUCTURE structure, void *client, FNDESTROY release, FNSTRUCTURECHANGE callback)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The old client is taken out under the lock before its release function runs, so a release
    // that comes back here finds no client and is not run twice. It runs outside the lock because
    // it may call functions that take it. The change callback stays installed meanwhile.
    if (structure->client && structure->clientRelease) {
        void *old = structure->client;
        FNDESTROY oldRelease = structure->clientRelease;
        RC rc = SetClientLocked(structure, nullptr, nullptr, structure->callback);
        if (rc != RC_SUCCESS)
            return rc;
        rc = oldRelease(old);
        // When the old release fails, the structure is left with no client and the new one is not
        // installed; it remains the caller's to dispose of.
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // A client that was set without a release function is simply replaced. Passing null for the
    // client lowers the threshold by one, because the client no longer counts.
    return SetClientLocked(structure, client, release, callback);
}

RC StructureQueryClient(HSTRUCTURE structure, void **client)
{
    if (structure == nullptr || client == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *client = structure->client;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Identity and links
// ---------------------------------------------------------------------------

RC StructureQueryID(HSTRUCTURE structure, UNIQUE_ID *id)
{
    if (structure == nullptr || id == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *id = structure->id;
    return RC_SUCCESS;
}

// The grammar is handed out without a reference, and it is null once the structure's contents have
// gone.
RC StructureQueryGrammar(HSTRUCTURE structure, HGRAMMAR *grammar)
{
    if (structure == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *grammar = structure->grammar;
    return RC_SUCCESS;
}

// The link is read without the lock and handed out without a reference, so a caller that keeps it
// must take its own.
RC StructureQueryEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE *enclosing)
{
    if (structure == nullptr || enclosing == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *enclosing = structure->enclosing;
    return RC_SUCCESS;
}

RC StructureSetEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE enclosing)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A structure that enclosed itself would make walks up the enclosing chain run in a circle.
    // Only the direct case is caught here; StructureAttachElement checks the longer chains.
    if (enclosing == structure) {
        TRACE_ERROR("Structure can't be the same as its enclosing structure");
        return RC_INVALID_PARAMETER;
    }
    HSTRUCTURE to = nullptr;
    if (enclosing) {
        // The new reference is taken before the old link is touched, so a failure leaves the
        // structure where it was. ReplaceEnclosing then owns `to`, whether it succeeds or not.
        RC rc = StructureCreateWeakReference(&to, enclosing);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    RC rc = ReplaceEnclosing(structure, to, nullptr);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Top level means enclosed directly by a structure marked as root. One nested deeper has an
// enclosing structure too, but that one lacks the mark, so the answer is false.
RC StructureQueryIsTopLevel(HSTRUCTURE structure, bool *topLevel)
{
    if (structure == nullptr || topLevel == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *topLevel = structure->enclosing != nullptr && structure->enclosing->root;
    return RC_SUCCESS;
}

// The mark is one way: this method sets it and takes no value that would clear it.
RC StructureSetIsRootNode(HSTRUCTURE structure)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    structure->root = true;
    return RC_SUCCESS;
}

RC StructureQueryIsRootNode(HSTRUCTURE structure, bool *root)
{
    if (structure == nullptr || root == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *root = structure->root;
    return RC_SUCCESS;
}

RC StructureQueryIsStartNode(HSTRUCTURE structure, bool *start)
{
    if (structure == nullptr || start == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *start = false;
    // A structure whose grammar link is gone is nobody's start structure, so false is a valid
    // answer and not an error.
    if (structure->grammar == nullptr)
        return RC_SUCCESS;
    HSTRUCTURE startNode = nullptr;
    RC rc = GrammarQueryStartNode(structure->grammar, &startNode);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    *start = startNode == structure;
    return RC_SUCCESS;
}

RC StructureSetIsPlaceholder(HSTRUCTURE structure, bool placeholder)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    structure->placeholder = placeholder;
    return RC_SUCCESS;
}

RC StructureQueryIsPlaceholder(HSTRUCTURE structure, bool *placeholder)
{
    if (structure == nullptr || placeholder == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *placeholder = structure->placeholder;
    return RC_SUCCESS;
}

// The structure element that stands for this structure is made on first demand and then reused.
// The caller gets it without a reference of its own. This may replace the element, so a pointer
// from an earlier call need not stay valid.
RC StructureQueryStructureElement(HSTRUCTURE structure, StructureElement **element)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *own = structure->ownElement;
    if (own && own->released) {
        // Its contents went with its last strong reference: make a new one.
        structure->ownElement = nullptr;
        StructureElementDestroyWeakReference(own);
        own = nullptr;
    }
    if (own == nullptr) {
        // ClaimDismantling has already detached the own element by now. One made this late would
        // not be picked up again and would point at a structure whose contents are going.
        if (structure->dismantled || structure->dismantling)
            return FAIL(RC_INVALID_CONTEXT);
        // The structure holds its element weakly while the element refers back to the structure.
        // ClientThreshold discounts that back reference as long as nobody holds the element
        // strongly, so the pair can still go.
        RC rc = StructureElementCreateWeak(&own, ELEMENT_STRUCTURE, nullptr, false);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        structure->ownElement = own;
        rc = StructureElementStructureSetStructure(own, structure);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    *element = own;
    return RC_SUCCESS;
}

RC StructureAddFloatingStructure(HSTRUCTURE structure, HSTRUCTURE floating)
{
    if (structure == nullptr || floating == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_FLOATING_ADDED);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Room is made before the weak reference is taken, so running out of memory here leaves
    // nothing to give back.
    if ((rc = GrowArrayReserve(&structure->floatingStructures, structure->floatingStructures.count + 1)) != RC_SUCCESS)
        return FAIL(rc);
    HSTRUCTURE reference = nullptr;
    if ((rc = StructureCreateWeakReference(&reference, floating)) != RC_SUCCESS)
        return FAIL(rc);
    // The array takes over the reference only when the append succeeds; until then it must be
    // dropped by hand.
    if ((rc = GrowArrayAppend(&structure->floatingStructures, &reference, 1)) != RC_SUCCESS) {
        StructureDestroyWeakReference(reference);
        return FAIL(rc);
    }
    rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_FLOATING_ADDED);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Hands out the record's own array, not a copy: adding a floating structure may move its storage,
// and dismantling the structure empties it.
RC StructureQueryFloatingStructures(HSTRUCTURE structure, const GROW_ARRAY **floating)
{
    if (structure == nullptr || floating == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *floating = &structure->floatingStructures;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Name index
// ---------------------------------------------------------------------------

bool StructureNameIndexHas(HSTRUCTURE structure, HSTRING name)
{
    // The index is null once the contents have gone; no name is taken then.
    if (structure == nullptr || name == nullptr || structure->nameIndex == nullptr)
        return false;
    return structure->nameIndex->count(name) != 0;
}

StructureElement *StructureNameIndexRemove(HSTRUCTURE structure, HSTRING name)
{
    if (structure == nullptr || name == nullptr || structure->nameIndex == nullptr)
        return nullptr;
    auto found = structure->nameIndex->find(name);
    if (found == structure->nameIndex->end())
        return nullptr;
    StructureElement *element = found->second;
    // The key handle is saved before the erase, which destroys the map entry holding it, and
    // released afterwards, so the map does not hold a key whose text may be gone.
    HSTRING key = found->first;
    structure->nameIndex->erase(found);
    ReleaseText(&key);
    // A number may have become free again.
    if (structure->uniqueHints)
        structure->uniqueHints->clear();
    return element;
}

void StructureNameIndexRemoveElement(HSTRUCTURE structure, HSTRING name, StructureElement *element)
{
    if (name == nullptr)
        return;
    // The entry is removed first and put back if it belongs to another element. If the index maps
    // "size" to one element and a second element of that name is removed, the first is returned
    // here, differs from the second and is inserted again.
    StructureElement *indexed = StructureNameIndexRemove(structure, name);
    if (indexed != element && indexed != nullptr)
        StructureNameIndexInsert(structure, name, indexed);
}

RC StructureNameIndexInsert(HSTRUCTURE structure, HSTRING name, StructureElement *element)
{
    // A missing name or index counts as success: an unnamed element has nothing to index.
    if (structure == nullptr || name == nullptr || structure->nameIndex == nullptr)
        return RC_SUCCESS;
    HSTRING key = nullptr;
    RC rc = StringCreateReference(&key, name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    auto inserted = structure->nameIndex->insert({key, element});
    // When the name is already indexed, the map keeps its old key, so the new reference is given
    // back and the entry is pointed at the given element. The last insertion wins; callers that
    // must not displace another element check beforehand.
    if (!inserted.second) {
        ReleaseText(&key);
        inserted.first->second = element;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------

RC StructureQueryElementCount(HSTRUCTURE structure, int32_t *count)
{
    if (structure == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *count = structure->elements ? static_cast<int32_t>(structure->elements->size()) : 0;
    return RC_SUCCESS;
}

RC StructureQueryElementByIndex(HSTRUCTURE structure, int32_t index, StructureElement **element)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The test for a negative index comes before the cast, which would turn -1 into a huge
    // unsigned number.
    if (structure->elements == nullptr || index < 0 || static_cast<size_t>(index) >= structure->elements->size())
        return FAIL(RC_OUT_OF_RANGE);
    *element = (*structure->elements)[index];
    return RC_SUCCESS;
}

// A name that is not there is a success with a null element and found set to false. Both outputs
// are optional, so a caller may ask merely whether the name exists.
RC StructureQueryElementByName(HSTRUCTURE structure, HSTRING name, StructureElement **element, bool *found)
{
    if (structure == nullptr || name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    StructureElement *result = nullptr;
    if (structure->nameIndex) {
        auto entry = structure->nameIndex->find(name);
        if (entry != structure->nameIndex->end())
            result = entry->second;
    }
    if (element)
        *element = result;
    if (found)
        *found = result != nullptr;
    return RC_SUCCESS;
}

RC StructureQueryIndexOfElement(HSTRUCTURE structure, StructureElement *element, int32_t *index, bool *found)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    int32_t count = structure->elements ? static_cast<int32_t>(structure->elements->size()) : 0;
    for (int32_t i = 0; i < count; i++) {
        if ((*structure->elements)[i] == element) {
            if (index)
                *index = i;
            if (found)
                *found = true;
            return RC_SUCCESS;
        }
    }
    // Absence is an error only for a caller that gave no way to report it. Otherwise the index
    // becomes the count: in a list of 3 elements a missing one gives index 3 and found false.
    if (found == nullptr)
        return FAIL(RC_NOT_FOUND);
    *found = false;
    if (index)
        *index = count;
    return RC_SUCCESS;
}

// Prepares an element for the list without putting it there: identifier, check against circles,
// name, script and enclosing link. InsertElement adds the list entry and its reference afterwards.
RC StructureAttachElement(HSTRUCTURE structure, StructureElement *element)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    // An identifier of 0 means that none was given yet; an element that brings one keeps it.
    if (element->id == 0 && structure->grammar) {
        if ((rc = GrammarCreateUniqueID(structure->grammar, &element->id)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (element->area.kind == ELEMENT_STRUCTURE) {
        // A structure inside itself, directly or further down, would make the
        // enclosing chain a circle.
        HSTRUCTURE embedded = nullptr;
        StructureElementStructureQueryStructure(element, &embedded);
        int depth = 0;
        // The walk starts at the receiving structure itself. If C lies in B and B in A, embedding
        // A in C visits C, B and then A, which matches and is refused. The depth limit ends the
        // walk on a chain that is too long or already circular.
        for (HSTRUCTURE outer = structure; outer && embedded; outer = outer->enclosing) {
            if (outer == embedded || ++depth > GRAMMAR_MODEL_MAX_CHAIN) {
                TRACE_ERROR("Structure can't be enclosed by itself");
                return RC_INVALID_CONTEXT;
            }
        }
        if ((rc = StructureElementSetEnclosingStructure(element, nullptr)) != RC_SUCCESS)
            return FAIL(rc);
    }
    HSTRING name = nullptr;
    if ((rc = StructureElementQueryName(element, &name)) != RC_SUCCESS)
        return FAIL(rc);
    // One search of the index finds whether the name is taken and, when it
    // is free, where it goes.
    NameIndex::iterator slot;
    bool free = name && structure->nameIndex;
    if (free) {
        // lower_bound gives the first key not less than the name. With the keys ordered "a", "c",
        // the name "b" lands on "c" and sorts before it, so it is free; the name "c" lands on "c"
        // and does not, so it is taken.
        slot = structure->nameIndex->lower_bound(name);
        free = slot == structure->nameIndex->end() || NameLess()(name, slot->first);
    }
    if (free) {
        HSTRING key = nullptr;
        if ((rc = StringCreateReference(&key, name)) != RC_SUCCESS)
            return FAIL(rc);
        // The slot found above is still valid because the index has not changed since, so the
        // entry goes in without a second search. The index keeps the reference in `key`.
        structure->nameIndex->emplace_hint(slot, key, element);
    } else if (name && StructureNameIndexHas(structure, name)) {
        // The name belongs to another element, so this one is renamed instead of displacing it.
        // The name is asked for again after the change, because the earlier handle was borrowed
        // and the rename may have released its text.
        HSTRING unique = nullptr;
        rc = StructureCreateUniqueElementName(structure, TextForMessage(name), false, &unique);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        rc = StructureElementSetName(element, unique);
        ReleaseText(&unique);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = StructureElementQueryName(element, &name)) != RC_SUCCESS)
            return FAIL(rc);
        if (name && (rc = StructureNameIndexInsert(structure, name, element)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (element->area.kind == ELEMENT_CUSTOM && structure->grammar) {
        HSCRIPT script = nullptr;
        StructureElementCustomQueryScript(element, &script);
        // A custom element brings its script along. The grammar is asked by script id first, so
        // several elements sharing one script do not add it repeatedly.
        if (script) {
            uint32_t id = 0;
            ScriptQueryId(script, &id);
            HSCRIPT known = nullptr;
            GrammarQueryScriptByID(structure->grammar, static_cast<int32_t>(id), &known);
            if (known == nullptr && (rc = GrammarAddScript(structure->grammar, script)) != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    // The link is made last, so a failure in the steps above returns before the element is made to
    // point at this structure.
    if ((rc = StructureElementSetEnclosingStructure(element, structure)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// Puts an element (with a new reference of the list) into the list at index.
RC InsertElement(HSTRUCTURE structure, StructureElement *element, int32_t index)
{
    // Expects an index from 0 to the element count, which both callers guarantee. A before notice
    // that fails stops the insertion with the list unchanged.
    if (structure->elements == nullptr)
        return FAIL(RC_INVALID_CONTEXT);
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // This reference belongs to the list; the caller's own stays with the caller. It is given back
    // on both failure paths below.
    StructureElement *reference = nullptr;
    if ((rc = StructureElementCreateReference(&reference, element)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = StructureAttachElement(structure, element)) != RC_SUCCESS) {
        StructureElementDestroy(reference);
        return FAIL(rc);
    }
    try {
        // Growing the vector can throw, and the exception is turned into a return code here. The
        // attachment is then undone: name, link, and last the list's reference. The name is asked
        // for again because attaching may have changed it.
        structure->elements->insert(structure->elements->begin() + index, reference);
    } catch (...) {
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        StructureNameIndexRemoveElement(structure, name, element);
        LeaveStructure(element, structure);
        StructureElementDestroy(reference);
        return FAIL(RC_OUT_OF_MEMORY);
    }
    rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC StructureAppendElement(HSTRUCTURE structure, StructureElement *element, int32_t *index)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    int32_t at = structure->elements ? static_cast<int32_t>(structure->elements->size()) : 0;
    RC rc = InsertElement(structure, element, at);
    if (rc != RC_SUCCESS)
        return rc;
    if (index)
        *index = at;
    return RC_SUCCESS;
}

RC StructureInsertElementAtIndex(HSTRUCTURE structure, StructureElement *element, int32_t index)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    int32_t count = structure->elements ? static_cast<int32_t>(structure->elements->size()) : 0;
    // An index equal to the count is allowed and appends: with 3 elements the valid values are 0
    // to 3.
    if (index < 0 || index > count)
        return FAIL(RC_OUT_OF_RANGE);
    return InsertElement(structure, element, index);
}

RC StructureDeleteElementAtIndex(HSTRUCTURE structure, int32_t index)
{
    // Release and merge are both on: the list's reference is dropped, and the bytes are offered to
    // unused neighbours.
    RC rc = StructureRemoveElementAtIndex(structure, index, true, true);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureDetachElement(HSTRUCTURE structure, StructureElement *element, bool merge, bool *found)
{
    if (structure == nullptr || element == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    int32_t index = 0;
    bool present = false;
    RC rc = StructureQueryIndexOfElement(structure, element, &index, &present);
    if (rc != RC_SUCCESS)
        return rc;
    if (found)
        *found = present;
    // An element that is not in the list is no error; the caller learns of it through `found`.
    if (!present)
        return RC_SUCCESS;
    // With release off, the reference the list held is not dropped but passes to the caller, who
    // must destroy it or place the element again.
    rc = StructureRemoveElementAtIndex(structure, index, false, merge);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureDetachElementAtIndex(HSTRUCTURE structure, int32_t index, bool merge)
{
    RC rc = StructureRemoveElementAtIndex(structure, index, false, merge);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

namespace {

// A length in the unit of the element that grows, after taking another.
struct Length {
    int64_t number;
    int32_t unit;
};

bool AddLength(Length *grow, const Length &add)
{
    int64_t a = grow->number, b = add.number;
    int32_t unit = grow->unit;
    // Mixed units are added in bits. Growing 4 bits by 2 bytes gives 4 + 16 = 20 bits; growing 2
    // bytes by 4 bits gives 16 + 4 = 20 and changes the unit to bits. Equal units are added as
    // they are.
    if (grow->unit == LENGTH_UNIT_BITS && add.unit != LENGTH_UNIT_BITS) {
        if (__builtin_mul_overflow(b, 8, &b))
            return false;
    } else if (grow->unit != LENGTH_UNIT_BITS && add.unit == LENGTH_UNIT_BITS) {
        if (__builtin_mul_overflow(a, 8, &a))
            return false;
        unit = LENGTH_UNIT_BITS;
    }
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return false;
    // Written only after the overflow checks have passed, so a false result leaves `grow` as it
    // was.
    grow->number = sum;
    grow->unit = unit;
    return true;
}

// An element beside the one being removed. `unused` is true only if it may take over bytes, and a
// default one stands for a missing neighbour at either end of the list.
struct Neighbour {
    StructureElement *element = nullptr;
    bool unused = false;
    Length length = {0, LENGTH_UNIT_BYTES};
};

Neighbour Inspect(StructureElement *element)
{
    Neighbour neighbour;
    neighbour.element = element;
    if (element == nullptr)
        return neighbour;
    LENGTH_DATA *length = nullptr;
    StructureElementQueryLengthData(element, true, &length);
    bool unused = false;
    StructureElementQueryUnused(element, &unused);
    // Lengths that stand for "remaining" or "actual" cannot be added to.
    neighbour.unused = unused && length->text == nullptr && length->number >= 0;
    neighbour.length = {length->number, length->unit};
    return neighbour;
}

// Passes no length text, so the new length is a plain number, as the merge requires.
RC SetPlainLength(StructureElement *element, const Length &length)
{
    RC rc = StructureElementSetLength(element, length.number, nullptr, length.unit);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// Positions are looked up again by pointer because changing a length or removing a neighbour can
// shift the list. An element that has vanished meanwhile is an inconsistent state.
RC IndexOf(HSTRUCTURE structure, StructureElement *element, int32_t *index)
{
    bool found = false;
    StructureQueryIndexOfElement(structure, element, index, &found);
    return found ? RC_SUCCESS : FAIL(RC_INCONSISTENT_STATE);
}

// Gives the bytes of the element at index to unused neighbours.
RC MergeIntoNeighbours(HSTRUCTURE structure, int32_t index)
{
    std::vector<StructureElement *> &elements = *structure->elements;
    StructureElement *removed = elements[index];
    LENGTH_DATA *own = nullptr;
    StructureElementQueryLengthData(removed, true, &own);
    // A length given as text, or a negative one, has no number of bytes to hand over. The removal
    // goes on without a merge.
    if (own->text != nullptr || own->number < 0)
        return RC_SUCCESS;
    Length removedLength = {own->number, own->unit};
    Neighbour previous = Inspect(index > 0 ? elements[index - 1] : nullptr);
    Neighbour next = Inspect(static_cast<size_t>(index + 1) < elements.size() ? elements[index + 1] : nullptr);
    RC rc = RC_SUCCESS;
    if (previous.element && previous.unused) {
        if (next.element && next.unused) {
            // Both sides are unused: the previous element takes all three lengths and the next is
            // removed. Lengths 4, 2 and 6 become a single 12. On overflow neither length is
            // changed, since the sum is built in a copy, and the next element stays.
            Length total = previous.length;
            if (AddLength(&total, removedLength) && AddLength(&total, next.length)) {
                if ((rc = SetPlainLength(previous.element, total)) != RC_SUCCESS)
                    return rc;
                int32_t at = 0;
                if ((rc = IndexOf(structure, next.element, &at)) != RC_SUCCESS)
                    return rc;
                // Merge is off in the nested removal, because the bytes were already counted above
                // and would otherwise be handed out a second time.
                rc = StructureRemoveElementAtIndex(structure, at, true, false);
            }
        } else if (next.element) {
            // The next element is in use, so only the previous one grows: unused 4 and removed 2
            // give 6, and the elements after them keep their offsets.
            Length total = previous.length;
            if (AddLength(&total, removedLength))
                rc = SetPlainLength(previous.element, total);
        } else {
            // The element being removed is the last one. Unused space before it would be left
            // trailing at the end, so it is removed as well instead of being enlarged. This moves
            // the removed element down by one place.
            int32_t at = 0;
            if ((rc = IndexOf(structure, previous.element, &at)) != RC_SUCCESS)
                return rc;
            rc = StructureRemoveElementAtIndex(structure, at, true, false);
        }
    } else if (next.element && next.unused) {
        Length total = next.length;
        if (AddLength(&total, removedLength))
            rc = SetPlainLength(next.element, total);
    }
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

} // namespace

RC StructureRemoveElementAtIndex(HSTRUCTURE structure, int32_t index, bool release, bool merge)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (structure->elements == nullptr || index < 0 || static_cast<size_t>(index) >= structure->elements->size())
        return FAIL(RC_OUT_OF_RANGE);
    // Sent before the grammar's callbacks are disabled. The length changes and nested removals of
    // a merge are then kept quiet, so the grammar's listeners see one pair of notices for the
    // whole removal.
    RC rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    HGRAMMAR grammar = structure->grammar;
    if (grammar)
        GrammarDisableChangeCallback(grammar);
    StructureElement *element = (*structure->elements)[index];
    HSTRING name = nullptr;
    rc = StructureElementQueryName(element, &name);
    if (rc == RC_SUCCESS && merge) {
        rc = MergeIntoNeighbours(structure, index);
        // The merge may have removed the previous neighbour, so an element that was at index 5 may
        // now be at 4. Erasing by the old index would take out the wrong one.
        if (rc == RC_SUCCESS)
            rc = IndexOf(structure, element, &index);
    }
    if (rc == RC_SUCCESS) {
        // Reached only if the name query and the merge succeeded; after an error the element stays
        // in the list. The name entry goes only if it belongs to this element.
        StructureNameIndexRemoveElement(structure, name, element);
        structure->elements->erase(structure->elements->begin() + index);
        // The back link is cut while the list's reference still keeps the element, since the
        // destroy that follows may free it. With release off that reference goes to the caller
        // instead.
        LeaveStructure(element, structure);
        if (release && StructureElementDestroy(element) != RC_SUCCESS)
            REPORT_DESTROY("structure element", "StructureElementDestroy");
    }
    // Runs on success and failure alike, to match the disable above. The after notice follows
    // separately, once the callbacks are back on.
    if (grammar)
        GrammarEnableChangeCallback(grammar, false);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Change events
// ---------------------------------------------------------------------------

RC StructureChangeToGrammarChange(int32_t code, int32_t *grammarCode, int32_t *flags)
{
    if (grammarCode == nullptr || flags == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    switch (code) {
    case STRUCTURE_CHANGE_COMMENT:
        *grammarCode = GRAMMAR_CHANGE_STRUCTURE_COMMENT;
        *flags = 0;
        return RC_SUCCESS;
    case STRUCTURE_CHANGE_DESCRIPTION:
    case STRUCTURE_CHANGE_ELEMENT_TEXT:
        *grammarCode = GRAMMAR_CHANGE_STRUCTURE_TEXT;
        *flags = GRAMMAR_CHANGE_FLAG_TEXT;
        return RC_SUCCESS;
    // The flags combine to 1 + 8 = 9, so listeners watching either texts or names take notice.
    // Value expressions below carry the same flags under the general text code.
    case STRUCTURE_CHANGE_NAME:
        *grammarCode = GRAMMAR_CHANGE_STRUCTURE_NAME;
        *flags = GRAMMAR_CHANGE_FLAG_TEXT | GRAMMAR_CHANGE_FLAG_NAME;
        return RC_SUCCESS;
    case STRUCTURE_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED:
        *grammarCode = GRAMMAR_CHANGE_STRUCTURE_TEXT;
        *flags = GRAMMAR_CHANGE_FLAG_TEXT | GRAMMAR_CHANGE_FLAG_NAME;
        return RC_SUCCESS;
    case STRUCTURE_CHANGE_FILL_COLOR:
    case STRUCTURE_CHANGE_FILL_COLOR_DERIVED:
    case STRUCTURE_CHANGE_STROKE_COLOR:
    case STRUCTURE_CHANGE_STROKE_COLOR_DERIVED:
    case STRUCTURE_CHANGE_ELEMENT_COLOR:
        *grammarCode = GRAMMAR_CHANGE_COLOR;
        *flags = GRAMMAR_CHANGE_FLAG_COLOR;
        return RC_SUCCESS;
    case STRUCTURE_CHANGE_ELEMENTS:
        *grammarCode = GRAMMAR_CHANGE_NODES;
        *flags = GRAMMAR_CHANGE_FLAG_STRUCTURE;
        return RC_SUCCESS;
    default:
        // The remaining codes between these two limits all count as general structure changes. The
        // test relies on the order of the enumeration: a new code outside the range is refused,
        // which makes the notices for it fail until it has a case here.
        if (code < STRUCTURE_CHANGE_FLOATING_ADDED || code > STRUCTURE_CHANGE_ELEMENT) {
            TRACE_ERROR("Unhandled structure change event: '%d'", code);
            return RC_OUT_OF_RANGE;
        }
        *grammarCode = GRAMMAR_CHANGE_STRUCTURE;
        *flags = GRAMMAR_CHANGE_FLAG_STRUCTURE;
        return RC_SUCCESS;
    }
}

std::atomic<uint64_t> GrammarModelChanges{0};

RC StructureNotifyBeforeChange(HSTRUCTURE structure, int32_t code)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Noted even when there is no grammar or its callbacks are disabled, since the model changes
    // either way.
    GrammarModelChanged();
    RC rc;
    if (structure->grammar) {
        bool enabled = false;
        if ((rc = GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled)) != RC_SUCCESS)
            return FAIL(rc);
        if (enabled) {
            int32_t grammarCode = 0, flags = 0;
            if ((rc = StructureChangeToGrammarChange(code, &grammarCode, &flags)) != RC_SUCCESS)
                return FAIL(rc);
            // The grammar is told first. Its error is passed on, and the methods above that change
            // a structure return on it before changing anything, so a callback can prevent a
            // change.
            if ((rc = GrammarNotifyBeforeChange(structure->grammar, grammarCode, flags)) != RC_SUCCESS)
                return FAIL(rc);
        }
    }
    // The structure's own callback is asked last, with true for a change still to come, and does
    // not depend on whether the grammar's callbacks are enabled.
    if (structure->callback && (rc = structure->callback(structure, true, code)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC StructureNotifyAfterChange(HSTRUCTURE structure, int32_t code)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrammarModelChanged();
    RC rc;
    // Here the structure's own callback comes before the grammar, the reverse of the before
    // notice. It needs a grammar whose callbacks are enabled.
    if (structure->grammar && structure->callback) {
        bool enabled = false;
        if ((rc = GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled)) != RC_SUCCESS)
            return FAIL(rc);
        if (enabled && (rc = structure->callback(structure, false, code)) != RC_SUCCESS)
            return FAIL(rc);
    }
    int32_t grammarCode = 0, flags = 0;
    if ((rc = StructureChangeToGrammarChange(code, &grammarCode, &flags)) != RC_SUCCESS)
        return FAIL(rc);
    // The grammar is told without asking whether its callbacks are enabled; what to pass on is
    // left to it. An error at this point reaches the caller after the change has been made, and
    // nothing is rolled back here.
    if (structure->grammar && (rc = GrammarNotifyAfterChange(structure->grammar, grammarCode, flags)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
