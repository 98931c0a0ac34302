// Grammars: the root structure with the top-level structures, metadata,
// grammar scripts, and the change callbacks with their batching.
#include "qogrammar.h"

#include "elementgrammar.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "grammarmgr.h"
#include "grammarmodel.h"
#include "grammarreleaseseam.h"
#include "log.h"
#include "qorstring.h"
#include "qoscript.h"
#include "stringfactory.h"
#include "structure.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sizes both the collections of a grammar and ListingOrder, and bounds what SlotOfType returns (0
// to 5). A new script type with a collection of its own needs all three changed together.
enum { SCRIPT_SLOTS = 6 };

struct ChangeCallback {
    FNGRAMMARCHANGE function;
    void *context;
};

} // namespace

// Two counts govern its life. While owners is above zero the contents stand; when it reaches zero
// they are released, but the record stays as long as structures is above zero, so that a structure
// kept by someone else can still follow its pointer to the grammar. The record is freed when both
// are zero.
struct _Grammar {
    // "GRAM" while the record lives, "FRED" once a thread has claimed it for freeing.
    char tag[4];
    std::atomic<int32_t> owners;
    std::atomic<int32_t> heldByElements; // of the owners: grammar-reference elements
    // Counts the references made by GrammarCreateWeakReference. They keep the record, not the
    // contents.
    std::atomic<int32_t> structures;
    std::mutex freeLock; // decides who frees, when both counts drop on two threads
    // True while one thread releases the contents. Read and written under freeLock; it tells
    // others that drop a count meanwhile to leave the record alone.
    bool freeing;
    GrammarMgr *registry;
    // The last identifier given out when there is no registry; the first one given is 1.
    int32_t idCounter;
    HSTRUCTURE root;
    // A counted reference of its own, apart from the one the root holds through its elements; null
    // when no start is chosen.
    HSTRUCTURE start;
    // Keeps the root's "Alignment" element whole for the results it names.
    StructureElement *alignment;
    HSTRING name;
    HSTRING fileExtension;
    HSTRING uti;
    HSTRING author;
    HSTRING email;
    HSTRING filePath;
    // The SHA-256 of the bytes the grammar was read from (empty when it was
    // not read from a file), and whether they held a script.
    char fileDigest[65];
    bool fileHeldScripts;
    // The file those bytes came from (device and inode), and the address a
    // download of them came from.
    uint64_t fileDevice;
    uint64_t fileInode;
    // While this is false the device and inode are kept at zero, and the birth below is reported
    // as unknown whatever it holds.
    bool fileIdentityKnown;
    int64_t fileBornSeconds;
    uint32_t fileBornNanoseconds;
    bool fileBirthKnown;
    std::string fileOrigin;
    Log *log;
    LogSrc *logSrc;
    HSTRING description;
    StringFactory *factory;
    bool complete;
    // Counts nested calls of GrammarDisableChangeCallback. Above zero, changes are noted in the
    // pending fields instead of being sent.
    int32_t disableCounter;
    bool pendingSet;
    // The code of the latest change held back. Flags add up in pendingFlags, while the code is
    // overwritten, so a batch is announced under its last code.
    int32_t pendingCode;
    int32_t pendingFlags;
    // Flag bits that SendNotice takes out of what callbacks see; the pending flags keep them.
    int32_t withheldMask;
    std::vector<ChangeCallback> callbacks;
    // Every change, announced or not.
    std::atomic<uint64_t> changes;
    ScriptCollection *collections[SCRIPT_SLOTS];
    // The bound on derived elements while one is set (0: none), the count
    // made since, and whether the bound refused one.
    int64_t derivedLimit;
    int64_t derivedCount;
    bool derivedRefused;
};

namespace {

// Gives the place of a type in the collections array, or -1 for a type that has no collection in a
// grammar. Callers test for -1 before indexing. Slot order is not listing order: File has slot 2
// but is listed second, before Grammar with slot 1.
int SlotOfType(int32_t type)
{
    switch (type) {
    case SCRIPT_TYPE_GENERIC:
        return 0;
    case SCRIPT_TYPE_GRAMMAR:
        return 1;
    case SCRIPT_TYPE_FILE:
        return 2;
    case SCRIPT_TYPE_PROCESS_RESULTS:
        return 3;
    case SCRIPT_TYPE_DATA_TYPE:
        return 4;
    case SCRIPT_TYPE_SELECTION:
        return 5;
    default:
        return -1;
    }
}

// The order in which collections are listed: Generic, File, Grammar,
// ProcessResults, DataType, Selection.
const int32_t ListingOrder[SCRIPT_SLOTS] = {SCRIPT_TYPE_GENERIC,         SCRIPT_TYPE_FILE,      SCRIPT_TYPE_GRAMMAR,
                                            SCRIPT_TYPE_PROCESS_RESULTS, SCRIPT_TYPE_DATA_TYPE, SCRIPT_TYPE_SELECTION};

// Calls the callbacks in the order they were added and stops at the first that fails, returning
// its code. For a notice sent before a change this is how a listener refuses it: the setters
// return without changing anything. With flags 3 and a withheld mask of 1, callbacks see 2.
RC SendNotice(HGRAMMAR grammar, bool before, int32_t code, int32_t flags, uint64_t value)
{
    GRAMMAR_CHANGE_DATA data = {before, code, flags & ~grammar->withheldMask, value};
    // A callback may remove itself: walk a snapshot.
    std::vector<ChangeCallback> callbacks = grammar->callbacks;
    // Because the walk is over a copy, a callback added by another callback first hears of the
    // next notice, and adding one does not disturb the iteration.
    for (const ChangeCallback &callback : callbacks) {
        RC rc = callback.function(grammar, &data, callback.context);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// The grammars whose changes on this thread go unannounced: an element script
// may change the grammar it maps on the mapping thread, while the grammar's
// editor and documents must go on hearing of their own edits on theirs.
thread_local std::vector<HGRAMMAR> SilencedHere;

bool Silenced(HGRAMMAR grammar)
{
    // A grammar may stand in the list more than once, when silences nest; one entry is enough to
    // silence it.
    return std::find(SilencedHere.begin(), SilencedHere.end(), grammar) != SilencedHere.end();
}

// Says nothing while the grammar is silenced on this thread or its callbacks are disabled, so in
// those stretches no listener can refuse a change. After a batch, GrammarEnableChangeCallback
// sends the missing notice together with the one for after the change.
RC SendBefore(HGRAMMAR grammar, int32_t code, int32_t flags)
{
    if (Silenced(grammar))
        return RC_SUCCESS;
    if (grammar->disableCounter != 0)
        return RC_SUCCESS;
    return SendNotice(grammar, true, code, flags, 0);
}

RC SendAfter(HGRAMMAR grammar, int32_t code, int32_t flags, uint64_t value)
{
    // Counted before the tests below, so that GrammarQueryChangeCount also moves for silenced and
    // held-back changes. Relaxed order is enough, as the number guards no other data.
    grammar->changes.fetch_add(1, std::memory_order_relaxed);
    // Tested before disableCounter: a silenced change leaves no pending mark, and so is not
    // announced later when a batch ends.
    if (Silenced(grammar))
        return RC_SUCCESS;
    if (grammar->disableCounter != 0) {
        grammar->pendingSet = true;
        grammar->pendingCode = code;
        // Flags 1 from one change and 2 from the next leave 3, so the one notice of the batch
        // still carries what both touched. The value of a change is not kept.
        grammar->pendingFlags |= flags;
        return RC_SUCCESS;
    }
    return SendNotice(grammar, false, code, flags, value);
}

void ReleaseScriptCollections(HGRAMMAR grammar)
{
    // The loop variable is a reference to the slot, so clearing it below clears the grammar's own
    // pointer. A count that cannot be read stays 0: the callbacks are then left and the collection
    // is still destroyed.
    for (ScriptCollection *&collection : grammar->collections) {
        if (collection == nullptr)
            continue;
        // The scripts may outlive the grammar: they must not call back into it.
        uint32_t count = 0;
        ScriptCollectionQueryScriptCount(collection, &count);
        for (uint32_t i = 0; i < count; i++) {
            HSCRIPT script = nullptr;
            if (ScriptCollectionQueryScriptByIndex(collection, static_cast<int32_t>(i), &script) == RC_SUCCESS &&
                script)
                ScriptSetChangeCallback(script, nullptr, nullptr);
        }
        if (ScriptCollectionDestroy(collection) != RC_SUCCESS)
            REPORT_DESTROY("script collection", "ScriptCollectionDestroy");
        collection = nullptr;
    }
}

// Offset and structure-reference elements hold their referenced structure
// strongly; in a recursive grammar that structure holds the element, so the
// references are dropped before the structures are released.  So is an
// offset's link to the structure element it is relative to: that element
// holds its structure, which may be the one holding the offset.
void DropStructureReferences(HSTRUCTURE structure, std::set<HSTRUCTURE> &seen)
{
    // The set stops the recursion where structures embed each other in a circle, and spares a
    // structure reached twice a second walk. Only structures embedded through structure elements
    // are entered; the ones that offsets and references point to are let go of, not walked.
    if (structure == nullptr || !seen.insert(structure).second)
        return;
    // Dropping a reference can free the very structure walked here and the
    // element at hand (an offset inside the structure it refers to): both
    // are held until the walk is done with them.
    HSTRUCTURE heldStructure = nullptr;
    if (StructureCreateReference(&heldStructure, structure) != RC_SUCCESS)
        return;
    // Results let go of on a worker may have released it last and be taking
    // it apart, which drops these references too; held now, it stays whole.
    if (StructureContentsGoing(structure)) {
        if (StructureDestroy(heldStructure) != RC_SUCCESS)
            REPORT_DESTROY("structure", "StructureDestroy");
        return;
    }
    int32_t count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS)
        count = 0;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *found = nullptr;
        // Set only for the elements whose references are dropped, so that the release at the end
        // of the loop body can tell whether there is a hold to give back.
        StructureElement *element = nullptr;
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        if (StructureQueryElementByIndex(structure, i, &found) != RC_SUCCESS || found == nullptr ||
            StructureElementQueryType(found, &kind) != RC_SUCCESS)
            continue;
        if (kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF) {
            // Without a hold of its own the element could be gone after the first drop, and the
            // offset's relative-to link is still to be read from it.
            if (StructureElementCreateReference(&element, found) != RC_SUCCESS)
                continue;
            if (StructureElementOffsetDropReferencedStructure(element) != RC_SUCCESS)
                REPORT_DESTROY("referenced structure", "StructureElementOffsetDropReferencedStructure");
            // The link is cut only when it leads to a structure element, the kind that can close a
            // circle by holding its structure. A link to another kind of element stays.
            StructureElement *relative = nullptr;
            STRUCTURE_ELEMENT_TYPE relativeKind = ELEMENT_NONE;
            if (kind == ELEMENT_OFFSET && StructureElementOffsetQueryRelativeTo(element, &relative) == RC_SUCCESS &&
                relative && StructureElementQueryType(relative, &relativeKind) == RC_SUCCESS &&
                relativeKind == ELEMENT_STRUCTURE &&
                StructureElementOffsetSetRelativeTo(element, nullptr) != RC_SUCCESS)
                REPORT_DESTROY("relative-to element", "StructureElementOffsetSetRelativeTo");
        } else if (kind == ELEMENT_STRUCTURE) {
            // An embedded structure can hold offsets and references of its own, and the same set
            // goes along, so the whole tree below the root is walked once.
            HSTRUCTURE inner = nullptr;
            if (StructureElementStructureQueryStructure(found, &inner) == RC_SUCCESS)
                DropStructureReferences(inner, seen);
        }
        if (element && StructureElementDestroy(element) != RC_SUCCESS)
            REPORT_DESTROY("element", "StructureElementDestroy");
    }
    // Given back last: this may be the reference that frees the structure, and nothing reads it
    // afterwards.
    if (StructureDestroy(heldStructure) != RC_SUCCESS)
        REPORT_DESTROY("structure", "StructureDestroy");
}

// Takes the contents apart but leaves the record usable. Fields that were not set are skipped, so
// it serves a grammar whose creation stopped half-way, and it can run a second time on a record
// whose contents are gone. Both happen: the first from GrammarCreate, the second when the last
// structure outlives the last owner.
void ReleaseContents(HGRAMMAR grammar)
{
    // Comes before any structure is released: the references between structures are found by
    // walking from the root, which needs the tree whole.
    if (grammar->root) {
        std::set<HSTRUCTURE> seen;
        DropStructureReferences(grammar->root, seen);
    }
    grammar->disableCounter = 0;
    if (grammar->registry) {
        // Here as in the blocks below, the field is cleared before its object is destroyed, so
        // that code reached from the destruction and asking the grammar finds null, not an object
        // half gone.
        GrammarMgr *registry = grammar->registry;
        grammar->registry = nullptr;
        if (GrammarMgrDestroy(registry) != RC_SUCCESS)
            REPORT_DESTROY("grammar registry", "GrammarMgrDestroy");
    }
    if (grammar->start) {
        HSTRUCTURE start = grammar->start;
        grammar->start = nullptr;
        if (StructureDestroy(start) != RC_SUCCESS)
            REPORT_DESTROY("start structure", "StructureDestroy");
    }
    if (grammar->alignment) {
        StructureElement *alignment = grammar->alignment;
        grammar->alignment = nullptr;
        if (StructureElementDestroy(alignment) != RC_SUCCESS)
            REPORT_DESTROY("alignment element", "StructureElementDestroy");
    }
    // Released after the start structure and the alignment element, whose references are the
    // grammar's own. Structures that others still hold live on past this.
    if (grammar->root) {
        HSTRUCTURE root = grammar->root;
        grammar->root = nullptr;
        if (StructureDestroy(root) != RC_SUCCESS)
            REPORT_DESTROY("root structure", "StructureDestroy");
    }
    // These must go before the string factory, and clearing them leaves null for queries made
    // through a record that outlives its contents.
    HSTRING *texts[] = {&grammar->author, &grammar->email,       &grammar->name,    &grammar->fileExtension,
                        &grammar->uti,    &grammar->description, &grammar->filePath};
    for (HSTRING *text : texts)
        ReleaseText(text);
    ReleaseScriptCollections(grammar);
    if (grammar->logSrc) {
        LogSrc *logSrc = grammar->logSrc;
        grammar->logSrc = nullptr;
        if (LogSrcDestroy(logSrc) != RC_SUCCESS)
            REPORT_DESTROY("log source", "LogSrcDestroy");
    }
    if (grammar->log) {
        Log *log = grammar->log;
        grammar->log = nullptr;
        if (LogDestroy(log) != RC_SUCCESS)
            REPORT_DESTROY("log", "LogDestroy");
    }
    // Texts of the grammar were made by its factory: it goes last.
    if (grammar->factory) {
        StringFactory *factory = grammar->factory;
        grammar->factory = nullptr;
        if (StringFactoryDestroy(factory) != RC_SUCCESS)
            REPORT_DESTROY("string factory", "StringFactoryDestroy");
    }
    // The record may live on for the structures still pointing to it, so the list's memory is
    // asked back now instead of waiting for the record to be freed.
    grammar->callbacks.clear();
    grammar->callbacks.shrink_to_fit();
}

std::atomic<FNGRAMMARRELEASESEAM> g_releaseSeam{nullptr};

void AtReleaseStep(HGRAMMAR grammar, GrammarReleaseStep step)
{
    // Loaded once into a local, so a hook unset at the same moment cannot turn null between the
    // test and the call. The acquire pairs with the release in GrammarSetReleaseSeam.
    if (FNGRAMMARRELEASESEAM seam = g_releaseSeam.load(std::memory_order_acquire))
        seam(grammar, step);
}

// What a thread may do after dropping a count, decided under the free lock
// in the same hold as the drop: the last owner and the last structure can go
// on two threads at once (the grammar let go of on the GUI thread, results on
// a worker), and a thread must not touch the record once the other may have
// freed it.  The one that finds no owner left releases the contents, and then
// frees the record if no structure is left either; while it does, the others
// leave the record to it.
struct Dropped {
    // What the count was after the drop. It is a copy: the count in the record may have moved on,
    // or the record be gone, by the time it is read.
    int32_t left = 0;
    bool release = false;
    // Only grammar-reference elements hold it now (read in the same hold:
    // after it, another owner may go and free the record).
    bool heldByElementsOnly = false;
};

// The count passed must be owners or structures of this same grammar; the address tells which one
// it is. The caller acts on the returned answers instead of reading the counts again, because
// another thread may change them as soon as the lock is free.
Dropped DropCount(HGRAMMAR grammar, std::atomic<int32_t> &count)
{
    Dropped dropped;
    {
        std::lock_guard<std::mutex> guard(grammar->freeLock);
        dropped.left = --count;
        // With 1 owner and 3 structures, dropping the owner gives left 0 and the release falls to
        // this thread. Structures that let go during it find freeing set and do nothing more. If
        // one stays, its later drop finds owners 0 and freeing false, and takes up the release to
        // free the record.
        dropped.release = dropped.left == 0 && !grammar->freeing && grammar->owners.load() == 0;
        if (dropped.release)
            grammar->freeing = true;
        // Asked only for owners. With 3 owners of which 2 are elements, dropping the outside one
        // leaves 2 against 2, and the grammar may belong to a group that nobody outside holds.
        dropped.heldByElementsOnly =
            &count == &grammar->owners && dropped.left > 0 && dropped.left == grammar->heldByElements.load();
    }
    // Called with the lock free, so that a hook can stop this thread here while another one goes
    // through the same lock.
    AtReleaseStep(grammar, GrammarReleaseStep::CountDropped);
    return dropped;
}

RC ReleaseGrammar(HGRAMMAR grammar)
{
    // Runs without freeLock: a structure let go of in here can come back through DropCount on this
    // thread, and locking the same mutex twice would hang it. The freeing flag keeps other threads
    // away meanwhile.
    ReleaseContents(grammar);
    AtReleaseStep(grammar, GrammarReleaseStep::ContentsReleased);
    bool freeRecord;
    {
        std::lock_guard<std::mutex> guard(grammar->freeLock);
        // Cleared in the same hold in which the counts are read. If a structure is still left,
        // whoever drops it afterwards must find the flag down, or the record would stay for good.
        grammar->freeing = false;
        freeRecord =
            grammar->owners.load() == 0 && grammar->structures.load() == 0 && memcmp(grammar->tag, "GRAM", 4) == 0;
        // Changing the tag under the lock claims the record: a thread that got here as well would
        // fail the comparison above and leave it.
        if (freeRecord)
            memcpy(grammar->tag, "FRED", 4);
    }
    if (freeRecord) {
        AtReleaseStep(grammar, GrammarReleaseStep::RecordFreed);
        // The mutex is part of the record, so the guard has to be gone by now; destroying a locked
        // mutex is undefined.
        delete grammar;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Groups of grammars that refer to each other
// ---------------------------------------------------------------------------

// The grammar-reference elements of a grammar that hold another grammar,
// found in its structures and in the structures embedded in them.
void CollectHoldingElements(HSTRUCTURE structure, std::set<HSTRUCTURE> &seen,
                            std::vector<std::pair<StructureElement *, HGRAMMAR>> &holding)
{
    // Fills a list of pairs, the element and the grammar it holds. Neither gets a reference here,
    // so the list is good only while the structures stand. A grammar held by two elements appears
    // twice, and the search counts on that.
    if (structure == nullptr || !seen.insert(structure).second)
        return;
    int32_t count = 0;
    if (StructureQueryElementCount(structure, &count) != RC_SUCCESS)
        return;
    for (int32_t i = 0; i < count; i++) {
        StructureElement *element = nullptr;
        if (StructureQueryElementByIndex(structure, i, &element) != RC_SUCCESS || element == nullptr)
            continue;
        if (element->area.kind == ELEMENT_GRAMMAR_REF) {
            // Stays null for an element that holds no grammar at present; such an element adds
            // nothing to the owners of another grammar and is left out.
            HGRAMMAR held = nullptr;
            if (StructureElementGrammarRefQueryHeldGrammar(element, &held) == RC_SUCCESS && held)
                holding.emplace_back(element, held);
        } else if (element->area.kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE inner = nullptr;
            if (StructureElementStructureQueryStructure(element, &inner) == RC_SUCCESS)
                CollectHoldingElements(inner, seen, holding);
        }
    }
}

// Set while a group lets go, so that the releases it causes do not start
// another search.
thread_local bool releasingGroup = false;
// One search at a time: a search reads the owner counts of every grammar of
// the group.
std::mutex groupLock;

// The grammars reached from the grammar through grammar-reference elements
// form its group.  Each grammar of the group with more owners than elements
// of the group that hold it is held from outside, and so is every grammar it
// reaches.  When the grammar itself is not held that way, the grammars that
// are not let go of each other (each element drops what it holds), and the
// last of those owners frees them.
void ReleaseUnheldGroup(HGRAMMAR start)
{
    // Tested before the lock is taken. The releases made below come back to GrammarDestroy and
    // from there to here on the same thread, where locking groupLock again would hang.
    if (releasingGroup)
        return;
    std::lock_guard<std::mutex> guard(groupLock);
    // The first map lists what each grammar found holds, and its keys double as the set of
    // grammars visited. The second counts, for a grammar, how many of those elements hold it.
    std::map<HGRAMMAR, std::vector<std::pair<StructureElement *, HGRAMMAR>>> holds;
    std::map<HGRAMMAR, int32_t> heldInside;
    std::vector<HGRAMMAR> pending = {start};
    // Works with a list of its own instead of recursion. Grammars that refer back to one already
    // in the map end there, so a circle is walked once.
    while (!pending.empty()) {
        HGRAMMAR grammar = pending.back();
        pending.pop_back();
        if (holds.count(grammar))
            continue;
        std::set<HSTRUCTURE> seen;
        // The entry is made before the elements are collected, which marks the grammar as visited.
        // A grammar without references gets an empty list and still counts as part of the group.
        std::vector<std::pair<StructureElement *, HGRAMMAR>> &holding = holds[grammar];
        CollectHoldingElements(grammar->root, seen, holding);
        for (const auto &held : holding) {
            // Counted per element, not per grammar: two elements holding the same grammar are two
            // of its owners, and the comparison below needs them both.
            heldInside[held.second]++;
            pending.push_back(held.second);
        }
    }
    std::set<HGRAMMAR> heldFromOutside;
    // Two grammars that hold each other have 1 owner and 1 inside holder each, so neither is held
    // from outside. If a document also owns the second, that one has 2 owners against 1 and is
    // pushed.
    for (const auto &entry : holds)
        if (entry.first->owners.load() > heldInside[entry.first])
            pending.push_back(entry.first);
    // Spreads the hold along the references: what a grammar in use refers to must stay. In the
    // example with a document, the second grammar reaches the first, so both end in the set and
    // nothing is released.
    while (!pending.empty()) {
        HGRAMMAR grammar = pending.back();
        pending.pop_back();
        if (!heldFromOutside.insert(grammar).second)
            continue;
        for (const auto &held : holds[grammar])
            pending.push_back(held.second);
    }
    // The grammar whose owner went is still reachable from outside, so this search leaves the
    // references as they are.
    if (heldFromOutside.count(start))
        return;
    // What remains is reached from the start but from no grammar held outside. A grammar that the
    // group refers to and that others use as well is not in it; it merely loses the group's
    // elements as owners.
    std::vector<HGRAMMAR> group;
    for (const auto &entry : holds)
        if (!heldFromOutside.count(entry.first))
            group.push_back(entry.first);
    // Has to be up before the first element lets go and stay up until the last owner below is
    // dropped, since both steps end in GrammarDestroy.
    releasingGroup = true;
    // An owner of our own keeps each grammar of the group whole until every
    // element of the group has let go.
    for (HGRAMMAR grammar : group)
        grammar->owners++;
    // For the pair that hold each other, owners goes from 1 to 2 by the hold above and back to 1
    // here. No grammar of the group is freed while the elements of another are still being read
    // from the lists.
    for (HGRAMMAR grammar : group)
        for (const auto &held : holds[grammar])
            if (StructureElementGrammarRefReleaseGrammar(StructureElementQueryKindArea(held.first)) != RC_SUCCESS)
                REPORT_DESTROY("referenced grammar", "StructureElementGrammarRefReleaseGrammar");
    // Drops the holds taken above. With no element of the group holding it any more, a grammar's
    // count reaches zero here and its contents are released in the ordinary way.
    for (HGRAMMAR grammar : group)
        if (GrammarDestroy(grammar) != RC_SUCCESS)
            REPORT_DESTROY("grammar", "GrammarDestroy");
    releasingGroup = false;
}

RC SetText(HGRAMMAR grammar, HSTRING *field, HSTRING text, int32_t code, bool skipEmpty)
{
    // Setting what is already there sends no notice. Null equals null, two texts are compared by
    // content, and null against a text is a change unless skipEmpty says otherwise.
    bool same = (text == nullptr && *field == nullptr) || (text && *field && StringCompare(text, *field) == 0);
    // With skipEmpty, going from one empty text to another is no change either, and the field
    // keeps what it had.
    if (same || (skipEmpty && StringIsEmpty(text) && StringIsEmpty(*field)))
        return RC_SUCCESS;
    // Taken before the notice, so that a failure leaves the field untouched and no listener has
    // heard of a change that did not come. It also keeps the new text alive while the old one is
    // released.
    HSTRING reference = nullptr;
    if (text) {
        RC rc = StringCreateReference(&reference, text);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // A listener can refuse here. The old text is still in the field, and the reference just taken
    // is given back.
    RC rc = SendBefore(grammar, code, 0);
    if (rc != RC_SUCCESS) {
        ReleaseText(&reference);
        return FAIL(rc);
    }
    ReleaseText(field);
    *field = reference;
    // A failure from here on means a listener failed after the fact; the new text stays in the
    // field.
    rc = SendAfter(grammar, code, 0, 0);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC QueryText(HGRAMMAR grammar, HSTRING field, HSTRING *text)
{
    // Hands out the handle itself without counting a reference: the caller does not release it,
    // and makes its own reference to keep it past the next change of the field.
    if (grammar == nullptr || text == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *text = field;
    return RC_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

RC GrammarCreate(HGRAMMAR *out, GrammarMgr *registry)
{
    if (out == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The empty parentheses matter: they set the plain fields to zero and null before the members
    // are constructed. The release on failure depends on that to tell what was made from what was
    // not.
    HGRAMMAR grammar = new (std::nothrow) Grammar();
    if (grammar == nullptr)
        return FAIL(RC_OUT_OF_MEMORY);
    memcpy(grammar->tag, "GRAM", 4);
    // The one owner is the caller. It is also what the failure path below gives back.
    grammar->owners = 1;
    grammar->heldByElements = 0;
    grammar->structures = 0;
    // Made first because the names below come from it. From here on a step runs only while rc is
    // still success, so that a failure anywhere falls through to the one cleanup at the end.
    RC rc = StringFactoryCreate(&grammar->factory, nullptr, 2);
    HSTRING rootName = nullptr, alignmentName = nullptr;
    if (rc == RC_SUCCESS)
        rc = StructureCreate(&grammar->root, grammar);
    if (rc == RC_SUCCESS)
        rc = StructureSetIsRootNode(grammar->root);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromLatin1String(&rootName, grammar->factory, "Root node");
    if (rc == RC_SUCCESS)
        rc = StructureSetName(grammar->root, rootName);
    if (rc == RC_SUCCESS)
        rc = StructureSetStrokeColor(grammar->root, &GrammarModelBlack);
    if (rc == RC_SUCCESS)
        rc = StructureSetFillColor(grammar->root, &GrammarModelWhite);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromLatin1String(&alignmentName, grammar->factory, "Alignment");
    if (rc == RC_SUCCESS)
        rc = StructureElementCreate(&grammar->alignment, ELEMENT_BINARY, alignmentName, true);
    // The grammar keeps the reference from the creation in its alignment field, and releases it
    // itself in ReleaseContents.
    if (rc == RC_SUCCESS)
        rc = StructureSetAlignmentElement(grammar->root, grammar->alignment);
    if (rc == RC_SUCCESS)
        rc = LogSrcCreate(&grammar->logSrc);
    // Until a caller gives the grammar its log (GrammarSetLog), what the model
    // and the expressions say about the grammar goes to a log that no one
    // reads: a grammar read without a log (the library checks installed
    // files so) has nowhere to say it, which is no failure.
    Log *unread = nullptr;
    if (rc == RC_SUCCESS)
        rc = LogCreate(&unread);
    if (rc == RC_SUCCESS)
        rc = LogAttachSrc(unread, grammar->logSrc);
    // Done whether or not attaching worked: this gives back the reference made by LogCreate, which
    // is not stored in the grammar's log field.
    if (unread && LogDestroy(unread) != RC_SUCCESS)
        REPORT_DESTROY("log", "LogDestroy");
    // The registry is optional. Without one the grammar numbers its structures and elements
    // itself, see GrammarCreateUniqueID.
    if (rc == RC_SUCCESS && registry) {
        rc = GrammarMgrCreateReference(&grammar->registry, registry);
        if (rc == RC_SUCCESS)
            rc = GrammarMgrRegisterGrammar(grammar->registry, nullptr, grammar);
    }
    // Released on both paths and before a failed grammar is destroyed, since that destroys the
    // factory the names were made with.
    ReleaseText(&rootName);
    ReleaseText(&alignmentName);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Drops the only owner, which releases whatever the steps had made so far. *out is not
        // written on failure.
        GrammarDestroy(grammar);
        return rc;
    }
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarCreateReference(HGRAMMAR *reference, HGRAMMAR grammar)
{
    if (reference == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Takes no lock, so the caller must itself come to the grammar through an owner that stays for
    // the length of the call. Adding an owner does not bring back contents already released.
    grammar->owners++;
    *reference = grammar;
    return RC_SUCCESS;
}

void GrammarSetReleaseSeam(FNGRAMMARRELEASESEAM seam) { g_releaseSeam.store(seam, std::memory_order_release); }

RC GrammarDestroy(HGRAMMAR grammar)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The answers come from the drop itself. When neither applies, the record is not touched
    // again, since another thread may be freeing it.
    const Dropped dropped = DropCount(grammar, grammar->owners);
    if (dropped.release)
        return ReleaseGrammar(grammar);
    // Only grammar-reference elements hold it now: it may be one of a group
    // of grammars that hold each other and nothing else.
    if (dropped.heldByElementsOnly)
        ReleaseUnheldGroup(grammar);
    return RC_SUCCESS;
}

RC GrammarDropStructureReferences(HSTRUCTURE structure)
{
    if (structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The same walk that ReleaseContents makes from the root, for a structure that is to be
    // released on its own and whose references would otherwise keep it alive.
    std::set<HSTRUCTURE> seen;
    DropStructureReferences(structure, seen);
    return RC_SUCCESS;
}

RC GrammarCreateHeldReference(HGRAMMAR *reference, HGRAMMAR grammar)
{
    RC rc = GrammarCreateReference(reference, grammar);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Raised after owners, and in GrammarDestroyHeldReference lowered before it, so that between
    // the two steps the elements do not seem to outnumber the owners.
    grammar->heldByElements++;
    return RC_SUCCESS;
}

RC GrammarDestroyHeldReference(HGRAMMAR grammar)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Goes first because DropCount compares the two numbers. With 2 owners, both elements, this
    // gives 1 and the drop then 1 against 1, and the group is searched. The other way round it
    // would be 1 against 2 and the search would not start.
    grammar->heldByElements--;
    return GrammarDestroy(grammar);
}

RC GrammarCreateWeakReference(HGRAMMAR *reference, HGRAMMAR grammar)
{
    // For a link from a structure back to its grammar. It keeps the pointer valid and nothing
    // more: once the owners are gone, queries through it find a null root, null texts and a null
    // registry.
    if (reference == nullptr || grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    grammar->structures++;
    *reference = grammar;
    return RC_SUCCESS;
}

RC GrammarDestroyWeakReference(HGRAMMAR grammar)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // With owners still there this only lowers the count. When it was the last link and the owners
    // went before, the release runs over contents that are already null and frees the record.
    if (DropCount(grammar, grammar->structures).release)
        return ReleaseGrammar(grammar);
    return RC_SUCCESS;
}

RC GrammarCreateUniqueID(HGRAMMAR grammar, UNIQUE_ID *id)
{
    if (grammar == nullptr || id == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A registry, when there is one, gives out the numbers for the grammars registered with it;
    // the grammar's own counter then stays unused.
    if (grammar->registry) {
        RC rc = GrammarMgrCreateUniqueID(grammar->registry, id);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
        return RC_SUCCESS;
    }
    *id = static_cast<UNIQUE_ID>(++grammar->idCounter);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Structures of the grammar
// ---------------------------------------------------------------------------

RC GrammarQueryRootNode(HGRAMMAR grammar, HSTRUCTURE *root)
{
    // Gives the root without a reference, and null once the contents have been released.
    if (grammar == nullptr || root == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *root = grammar->root;
    return RC_SUCCESS;
}

RC GrammarQueryNodeCount(HGRAMMAR grammar, int32_t *count)
{
    if (grammar == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *count = 0;
    // A grammar without a root has no nodes, and says so with 0 and success; asking for a node by
    // index is out of range in the same state.
    if (grammar->root == nullptr)
        return RC_SUCCESS;
    return StructureQueryElementCount(grammar->root, count);
}

RC GrammarQueryNodeByIndex(HGRAMMAR grammar, int32_t index, HSTRUCTURE *structure)
{
    if (grammar == nullptr || structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    if (grammar->root == nullptr)
        return FAIL(RC_OUT_OF_RANGE);
    // The root does not hold structures directly: it holds structure elements, and the top-level
    // structure is what such an element embeds. The handle given back carries no reference made
    // here.
    StructureElement *element = nullptr;
    RC rc = StructureQueryElementByIndex(grammar->root, index, &element);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    rc = StructureElementStructureQueryStructure(element, structure);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarQueryNodeByName(HGRAMMAR grammar, HSTRING name, HSTRUCTURE *structure, bool *found)
{
    if (grammar == nullptr || name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Both results are optional and are cleared first. A name that is not there is no error: the
    // call succeeds with a null structure and found false, so callers must look at one of the two.
    if (structure)
        *structure = nullptr;
    if (found)
        *found = false;
    if (grammar->root == nullptr)
        return RC_SUCCESS;
    StructureElement *element = nullptr;
    bool present = false;
    RC rc = StructureQueryElementByName(grammar->root, name, &element, &present);
    // Reached when the search itself fails, not when the name is missing. The message goes to the
    // grammar's log source, when it has one, and to the trace.
    if (rc != RC_SUCCESS) {
        if (grammar->logSrc)
            LogSrcMessage(grammar->logSrc, 0, nullptr, "GRM", 1, SEVERITY_ERROR, "Error querying structure '%s'",
                          TextForMessage(name));
        TRACE_ERROR("Error querying structure '%s'", TextForMessage(name));
        return FAIL(rc);
    }
    if (present && element) {
        HSTRUCTURE embedded = nullptr;
        StructureElementStructureQueryStructure(element, &embedded);
        if (structure)
            *structure = embedded;
    }
    if (found)
        *found = present;
    return RC_SUCCESS;
}

RC GrammarAddNode(HGRAMMAR grammar, HSTRUCTURE structure)
{
    if (grammar == nullptr || structure == nullptr || grammar->root == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Asked before anything is looked up or moved, so a refusal by a listener leaves the root as
    // it was. The insertion and the deletion below keep the same order.
    RC rc = SendBefore(grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // What is appended is the structure's own element, the one that represents it in a parent, and
    // no new element is made.
    StructureElement *element = nullptr;
    if ((rc = StructureQueryStructureElement(structure, &element)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = StructureAppendElement(grammar->root, element, nullptr)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = SendAfter(grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE, 0)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarInsertNodeAtIndex(HGRAMMAR grammar, HSTRUCTURE structure, int32_t index)
{
    if (grammar == nullptr || structure == nullptr || grammar->root == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = SendBefore(grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    StructureElement *element = nullptr;
    if ((rc = StructureQueryStructureElement(structure, &element)) != RC_SUCCESS)
        return FAIL(rc);
    // The index counts the elements of the root, as in GrammarQueryNodeByIndex; whether it is in
    // range is judged by the structure.
    if ((rc = StructureInsertElementAtIndex(grammar->root, element, index)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = SendAfter(grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE, 0)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarDeleteNodeAtIndex(HGRAMMAR grammar, int32_t index)
{
    if (grammar == nullptr || grammar->root == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc = SendBefore(grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // Takes the element from the root. A start structure is held by a separate reference in the
    // grammar.
    if ((rc = StructureDeleteElementAtIndex(grammar->root, index)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = SendAfter(grammar, GRAMMAR_CHANGE_NODES, GRAMMAR_CHANGE_FLAG_STRUCTURE, 0)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarCreateUniqueStructureName(HGRAMMAR grammar, const char *baseName, HSTRING *name)
{
    if (grammar == nullptr || baseName == nullptr || name == nullptr || grammar->root == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The name is unique among the elements of the root, that is, among the top-level structures,
    // and not in the structures below them.
    RC rc = StructureCreateUniqueElementName(grammar->root, baseName, true, name);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarQueryStartNode(HGRAMMAR grammar, HSTRUCTURE *structure)
{
    if (grammar == nullptr || structure == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *structure = grammar->start;
    return RC_SUCCESS;
}

RC GrammarSetStartNode(HGRAMMAR grammar, HSTRUCTURE structure)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Compares the handles, not the names. Setting the same structure again sends no notice; null
    // is accepted and clears the start.
    if (grammar->start == structure)
        return RC_SUCCESS;
    RC rc = SendBefore(grammar, GRAMMAR_CHANGE_START_NODE, GRAMMAR_CHANGE_FLAG_STRUCTURE);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // The outgoing structure is told before and after the field is cleared, so its listeners see
    // it as the start first and then see no start at all.
    if (grammar->start) {
        HSTRUCTURE old = grammar->start;
        if ((rc = StructureNotifyBeforeChange(old, STRUCTURE_CHANGE_START_NODE)) != RC_SUCCESS)
            return FAIL(rc);
        grammar->start = nullptr;
        if ((rc = StructureNotifyAfterChange(old, STRUCTURE_CHANGE_START_NODE)) != RC_SUCCESS)
            return FAIL(rc);
        // Released after its second notice, so that the structure is still there while its
        // listeners run.
        if (StructureDestroy(old) != RC_SUCCESS)
            REPORT_DESTROY("start structure", "StructureDestroy");
    }
    // The incoming structure is told in the same way around the moment the field takes its
    // reference. The notice of the grammar as a whole comes last, when both structures have been
    // told.
    if (structure) {
        if ((rc = StructureNotifyBeforeChange(structure, STRUCTURE_CHANGE_START_NODE)) != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = StructureCreateReference(&grammar->start, structure)) != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = StructureNotifyAfterChange(structure, STRUCTURE_CHANGE_START_NODE)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if ((rc = SendAfter(grammar, GRAMMAR_CHANGE_START_NODE, GRAMMAR_CHANGE_FLAG_STRUCTURE, 0)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarQueryStartNodeName(HGRAMMAR grammar, HSTRING *name)
{
    if (grammar == nullptr || name == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *name = nullptr;
    // Having no start is an ordinary state: the name is null and the call succeeds.
    if (grammar->start == nullptr)
        return RC_SUCCESS;
    return StructureQueryName(grammar->start, name);
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

RC GrammarQueryName(HGRAMMAR grammar, HSTRING *name)
{
    // The argument is evaluated before QueryText can check the grammar, hence the test for null
    // here. The field is then ignored and the call fails on the null grammar. The text queries
    // below do the same.
    return QueryText(grammar, grammar ? grammar->name : nullptr, name);
}

RC GrammarSetName(HGRAMMAR grammar, HSTRING name)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // The last argument makes replacing an empty name by another empty one no change, so a form
    // that writes back its blank fields does not mark the grammar as changed. The other metadata
    // setters do so too, except the file path.
    return SetText(grammar, &grammar->name, name, GRAMMAR_CHANGE_NAME, true);
}

RC GrammarQueryFileExtension(HGRAMMAR grammar, HSTRING *extension)
{
    return QueryText(grammar, grammar ? grammar->fileExtension : nullptr, extension);
}

RC GrammarSetFileExtension(HGRAMMAR grammar, HSTRING extension)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(grammar, &grammar->fileExtension, extension, GRAMMAR_CHANGE_FILE_EXTENSION, true);
}

RC GrammarQueryUTI(HGRAMMAR grammar, HSTRING *uti) { return QueryText(grammar, grammar ? grammar->uti : nullptr, uti); }

RC GrammarSetUTI(HGRAMMAR grammar, HSTRING uti)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(grammar, &grammar->uti, uti, GRAMMAR_CHANGE_UTI, true);
}

RC GrammarQueryAuthor(HGRAMMAR grammar, HSTRING *author)
{
    return QueryText(grammar, grammar ? grammar->author : nullptr, author);
}

RC GrammarSetAuthor(HGRAMMAR grammar, HSTRING author)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(grammar, &grammar->author, author, GRAMMAR_CHANGE_AUTHOR, true);
}

RC GrammarQueryEmail(HGRAMMAR grammar, HSTRING *email)
{
    return QueryText(grammar, grammar ? grammar->email : nullptr, email);
}

RC GrammarSetEmail(HGRAMMAR grammar, HSTRING email)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(grammar, &grammar->email, email, GRAMMAR_CHANGE_EMAIL, true);
}

RC GrammarQueryDescription(HGRAMMAR grammar, HSTRING *description)
{
    return QueryText(grammar, grammar ? grammar->description : nullptr, description);
}

RC GrammarSetDescription(HGRAMMAR grammar, HSTRING description)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    return SetText(grammar, &grammar->description, description, GRAMMAR_CHANGE_DESCRIPTION, true);
}

RC GrammarQueryFilePath(HGRAMMAR grammar, HSTRING *path)
{
    return QueryText(grammar, grammar ? grammar->filePath : nullptr, path);
}

RC GrammarSetFilePath(HGRAMMAR grammar, HSTRING path)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Passes false, unlike the setters above: here going from null to an empty text is announced
    // as a change.
    return SetText(grammar, &grammar->filePath, path, GRAMMAR_CHANGE_FILE_PATH, false);
}

RC GrammarQueryFileDigest(HGRAMMAR grammar, const char **sha256)
{
    // Null stands for a grammar that was not read from a file. Otherwise the pointer leads into
    // the record, so the text changes with the next GrammarSetFileDigest and goes with the record.
    if (grammar == nullptr || sha256 == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *sha256 = grammar->fileDigest[0] ? grammar->fileDigest : nullptr;
    return RC_SUCCESS;
}

RC GrammarQueryFileHeldScripts(HGRAMMAR grammar, bool *scripts)
{
    if (grammar == nullptr || scripts == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *scripts = grammar->fileDigest[0] && grammar->fileHeldScripts;
    return RC_SUCCESS;
}

RC GrammarSetFileDigest(HGRAMMAR grammar, const char *sha256, bool heldScripts)
{
    // Room for 65 means 64 characters and the closing zero: SHA-256 has 32 bytes, two hex digits
    // each. Another length is refused; which characters they are is not looked at.
    if (grammar == nullptr || (sha256 && strlen(sha256) != sizeof grammar->fileDigest - 1))
        return FAIL(RC_INVALID_PARAMETER);
    // Copies 65 bytes, the closing zero included, which the length test has shown to be there. A
    // null digest just empties the text, and the queries read that as unknown.
    if (sha256)
        memcpy(grammar->fileDigest, sha256, sizeof grammar->fileDigest);
    else
        grammar->fileDigest[0] = 0;
    // Without a digest there are no bytes the flag could speak of, so it is false whatever was
    // passed.
    grammar->fileHeldScripts = sha256 && heldScripts;
    return RC_SUCCESS;
}

RC GrammarQueryFileIdentity(HGRAMMAR grammar, uint64_t *device, uint64_t *inode, bool *known)
{
    // Unknown gives zeros beside known false. A caller must read known, as the numbers alone do
    // not tell.
    if (grammar == nullptr || device == nullptr || inode == nullptr || known == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *known = grammar->fileIdentityKnown;
    *device = grammar->fileIdentityKnown ? grammar->fileDevice : 0;
    *inode = grammar->fileIdentityKnown ? grammar->fileInode : 0;
    return RC_SUCCESS;
}

RC GrammarSetFileIdentity(HGRAMMAR grammar, uint64_t device, uint64_t inode, bool known)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    grammar->fileIdentityKnown = known;
    grammar->fileDevice = known ? device : 0;
    grammar->fileInode = known ? inode : 0;
    // Another file, or none: its birth is told anew.
    grammar->fileBirthKnown = false;
    // This fixes the order of calls: identity first, birth after it. A birth set before the
    // identity would be wiped here.
    grammar->fileBornSeconds = 0;
    grammar->fileBornNanoseconds = 0;
    return RC_SUCCESS;
}

RC GrammarQueryFileBirth(HGRAMMAR grammar, int64_t *seconds, uint32_t *nanoseconds, bool *known)
{
    // A birth counts only together with a known identity. The two numbers follow the combined
    // answer, so a birth stored for a file of unknown identity comes out as zeros.
    if (grammar == nullptr || seconds == nullptr || nanoseconds == nullptr || known == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *known = grammar->fileIdentityKnown && grammar->fileBirthKnown;
    *seconds = *known ? grammar->fileBornSeconds : 0;
    *nanoseconds = *known ? grammar->fileBornNanoseconds : 0;
    return RC_SUCCESS;
}

RC GrammarSetFileBirth(HGRAMMAR grammar, int64_t seconds, uint32_t nanoseconds, bool known)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    grammar->fileBirthKnown = known;
    // Sets the fields without a notice and without raising the change count, as the digest,
    // identity and origin do: they describe the file read, not the content of the grammar.
    grammar->fileBornSeconds = known ? seconds : 0;
    grammar->fileBornNanoseconds = known ? nanoseconds : 0;
    return RC_SUCCESS;
}

RC GrammarQueryFileOrigin(HGRAMMAR grammar, const char **origin)
{
    // The pointer is into the string of the grammar and ends with the next GrammarSetFileOrigin or
    // with the record. Null means no origin.
    if (grammar == nullptr || origin == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *origin = grammar->fileOrigin.empty() ? nullptr : grammar->fileOrigin.c_str();
    return RC_SUCCESS;
}

RC GrammarSetFileOrigin(HGRAMMAR grammar, const char *origin)
{
    // An empty address is refused because the empty string is how the field says that there is
    // none; null is the way to clear it.
    if (grammar == nullptr || (origin && !*origin))
        return FAIL(RC_INVALID_PARAMETER);
    // The assignment can allocate. When that fails the string keeps its former value, and the
    // exception must not leave a function that reports by return code.
    try {
        grammar->fileOrigin = origin ? origin : "";
    } catch (const std::bad_alloc &) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC GrammarQueryComplete(HGRAMMAR grammar, bool *complete)
{
    if (grammar == nullptr || complete == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *complete = grammar->complete;
    return RC_SUCCESS;
}

RC GrammarSetComplete(HGRAMMAR grammar, bool complete)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Writing the same value again is no change, so it neither asks listeners nor counts.
    if (grammar->complete == complete)
        return RC_SUCCESS;
    RC rc = SendBefore(grammar, GRAMMAR_CHANGE_COMPLETE, 0);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    grammar->complete = complete;
    if ((rc = SendAfter(grammar, GRAMMAR_CHANGE_COMPLETE, 0, 0)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

RC GrammarQueryGrammarMgr(HGRAMMAR grammar, GrammarMgr **registry)
{
    if (grammar == nullptr || registry == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *registry = grammar->registry;
    return RC_SUCCESS;
}

RC GrammarQueryLogSrc(HGRAMMAR grammar, LogSrc **logSrc)
{
    // The source exists from GrammarCreate on, before a log is set, so the model can report
    // through it at any time until the contents are released. It is handed out without a
    // reference.
    if (grammar == nullptr || logSrc == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *logSrc = grammar->logSrc;
    return RC_SUCCESS;
}

RC GrammarQueryStringFactory(HGRAMMAR grammar, StringFactory **factory)
{
    if (grammar == nullptr || factory == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *factory = grammar->factory;
    return RC_SUCCESS;
}

RC GrammarSetLog(HGRAMMAR grammar, Log *log)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    RC rc;
    // The previous log is let go of first, and the field is null in between. Passing a null log
    // ends here, leaving the grammar without one of its own.
    if (grammar->log) {
        Log *old = grammar->log;
        grammar->log = nullptr;
        if ((rc = LogDestroy(old)) != RC_SUCCESS)
            return FAIL(rc);
    }
    if (log) {
        if ((rc = LogCreateReference(&grammar->log, log)) != RC_SUCCESS) {
            grammar->log = nullptr;
            return FAIL(rc);
        }
        // From here the messages of the source go to the given log in place of the unread one
        // attached at creation.
        if (grammar->logSrc && (rc = LogAttachSrc(log, grammar->logSrc)) != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Change callbacks
// ---------------------------------------------------------------------------

RC GrammarAddChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *context)
{
    if (grammar == nullptr || callback == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Pairs are not checked for being there already: one added twice is called twice, and takes
    // two removals. The same function with two contexts makes two listeners.
    try {
        grammar->callbacks.push_back({callback, context});
    } catch (...) {
        return FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC GrammarRemoveChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *context)
{
    if (grammar == nullptr || callback == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Function and context must both match, and one entry goes per call. The loop has to stop
    // there, as erasing makes the iterator invalid. A pair that is not found still gives success.
    for (auto entry = grammar->callbacks.begin(); entry != grammar->callbacks.end(); ++entry) {
        if (entry->function == callback && entry->context == context) {
            grammar->callbacks.erase(entry);
            break;
        }
    }
    return RC_SUCCESS;
}

RC GrammarDisableChangeCallback(HGRAMMAR grammar)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Calls nest: after two of them, the first GrammarEnableChangeCallback lowers the counter to 1
    // and the callbacks stay off until the second.
    grammar->disableCounter++;
    grammar->pendingSet = false;
    grammar->pendingCode = 0;
    grammar->pendingFlags = 0;
    return RC_SUCCESS;
}

RC GrammarEnableChangeCallback(HGRAMMAR grammar, bool emit)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // An enable without its disable is traced and otherwise ignored. The counter thus stays at
    // zero or above, and the tests for zero elsewhere hold.
    if (grammar->disableCounter < 1) {
        TRACE_ERROR("Change callback more often enabled than disabled");
        return RC_SUCCESS;
    }
    if (--grammar->disableCounter > 0)
        return RC_SUCCESS;
    // However many changes were held back, listeners get one pair of notices. Both come when the
    // changes are already made, so a listener that refuses the first stops the second but undoes
    // nothing. With emit false the batch passes unannounced.
    if (emit && grammar->pendingSet) {
        RC rc = SendNotice(grammar, true, grammar->pendingCode, grammar->pendingFlags, 0);
        if (rc == RC_SUCCESS)
            rc = SendNotice(grammar, false, grammar->pendingCode, grammar->pendingFlags, 0);
        if (rc != RC_SUCCESS)
            return FAIL(rc);
    }
    // Emptied so that the marks of this batch cannot show up in the next one.
    grammar->pendingSet = false;
    grammar->pendingCode = 0;
    grammar->pendingFlags = 0;
    return RC_SUCCESS;
}

RC GrammarSilenceChangesOnThisThread(HGRAMMAR grammar)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Adds an entry even when there is one, which lets silences nest. The entry is a bare pointer
    // without a reference: the caller keeps the grammar and ends the silence on this same thread.
    SilencedHere.push_back(grammar);
    return RC_SUCCESS;
}

RC GrammarEndSilenceOnThisThread(HGRAMMAR grammar)
{
    // Looks from the back, so the latest silence of this grammar ends first. One begun on another
    // thread is not in this list and gives an invalid parameter.
    auto last = std::find(SilencedHere.rbegin(), SilencedHere.rend(), grammar);
    if (grammar == nullptr || last == SilencedHere.rend())
        return FAIL(RC_INVALID_PARAMETER);
    // Turns the reverse position into the forward one that erase needs. With three entries and the
    // match at index 2, the next reverse step is at index 1, and its base is index 2 again.
    SilencedHere.erase(std::next(last).base());
    return RC_SUCCESS;
}

RC GrammarSetDerivedElementLimit(HGRAMMAR grammar, int64_t limit)
{
    if (grammar == nullptr || limit < 0)
        return FAIL(RC_INVALID_PARAMETER);
    // A new limit starts a new count and forgets an earlier refusal. 0 lifts the bound, so results
    // must be read by GrammarQueryDerivedElements before it is set back.
    grammar->derivedLimit = limit;
    grammar->derivedCount = 0;
    grammar->derivedRefused = false;
    return RC_SUCCESS;
}

RC GrammarQueryDerivedElements(HGRAMMAR grammar, int64_t *count, bool *refused)
{
    if (grammar == nullptr || count == nullptr || refused == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *count = grammar->derivedCount;
    *refused = grammar->derivedRefused;
    return RC_SUCCESS;
}

bool GrammarCountDerivedElement(HGRAMMAR grammar)
{
    // Without a limit the answer is yes and nothing is counted.
    if (grammar == nullptr || grammar->derivedLimit == 0)
        return true;
    // With a limit of 2 the first two calls count to 2 and return true; the third returns false
    // and marks the refusal. The count therefore stops at the limit, and the mark is what tells a
    // full count from an exceeded one.
    if (grammar->derivedCount >= grammar->derivedLimit) {
        grammar->derivedRefused = true;
        return false;
    }
    grammar->derivedCount++;
    return true;
}

RC GrammarQueryChangeCount(HGRAMMAR grammar, uint64_t *count)
{
    // Comparing two readings tells whether the grammar changed in between, even on a thread where
    // it is silenced or during a batch.
    if (grammar == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *count = grammar->changes.load(std::memory_order_relaxed);
    return RC_SUCCESS;
}

RC GrammarQueryChangeCallbackEnabled(HGRAMMAR grammar, bool *enabled)
{
    if (grammar == nullptr || enabled == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *enabled = grammar->disableCounter == 0 && !Silenced(grammar);
    return RC_SUCCESS;
}

RC GrammarSetChangeFlagsMask(HGRAMMAR grammar, int32_t mask)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Replaces the mask instead of adding to it; 0 lets the flags through whole. It is applied
    // when a notice is sent, so a mask set during a batch also works on the flags gathered before
    // it.
    grammar->withheldMask = mask;
    return RC_SUCCESS;
}

RC GrammarNotifyBeforeChange(HGRAMMAR grammar, int32_t code, int32_t flags)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // For callers outside this file that change something of the grammar themselves. An error
    // means that a listener refused, and the change must then be left undone and
    // GrammarNotifyAfterChange not called.
    RC rc = SendBefore(grammar, code, flags);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarNotifyAfterChange(HGRAMMAR grammar, int32_t code, int32_t flags)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Belongs after each change made, announced or not: this call is what raises the change count.
    RC rc = SendAfter(grammar, code, flags, 0);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarNotifyElementAdded(HGRAMMAR grammar, StructureElement *element)
{
    if (grammar == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    grammar->changes.fetch_add(1, std::memory_order_relaxed);
    // In a batch the element itself is not kept: the later notice carries the code and a value of
    // 0.
    if (grammar->disableCounter != 0) {
        grammar->pendingSet = true;
        grammar->pendingCode = GRAMMAR_CHANGE_ELEMENT_ADDED;
        return RC_SUCCESS;
    }
    // There is no notice before the change, the element being added already. Its address travels
    // in the value field; it is a bare pointer, and the listener gets no reference with it.
    RC rc = SendNotice(grammar, false, GRAMMAR_CHANGE_ELEMENT_ADDED, 0,
                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(element)));
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Scripts
// ---------------------------------------------------------------------------

RC GrammarQueryScriptCollectionSlot(HGRAMMAR grammar, int32_t type, ScriptCollection ***slot)
{
    if (grammar == nullptr || slot == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Gives the address of the slot, so the caller can fill or replace the collection in place. It
    // may point to a null collection, while a null address means that the type has no slot.
    int index = SlotOfType(type);
    *slot = index < 0 ? nullptr : &grammar->collections[index];
    return RC_SUCCESS;
}

RC GrammarQueryScriptCollection(HGRAMMAR grammar, int32_t type, ScriptCollection **collection)
{
    if (grammar == nullptr || collection == nullptr || type == 0)
        return FAIL(RC_INVALID_PARAMETER);
    // Type 0 was refused above. A type without a slot succeeds with null, just like a slot that
    // has no collection yet.
    int index = SlotOfType(type);
    *collection = index < 0 ? nullptr : grammar->collections[index];
    return RC_SUCCESS;
}

RC GrammarAddScript(HGRAMMAR grammar, HSCRIPT script)
{
    if (grammar == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    RC rc = ScriptQueryType(script, &type);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    // A script whose type has no slot cannot be kept in a grammar, and is refused before listeners
    // are asked.
    int index = SlotOfType(type);
    if (index < 0)
        return FAIL(RC_INVALID_PARAMETER);
    if ((rc = SendBefore(grammar, GRAMMAR_CHANGE_SCRIPT_ADDED, 0)) != RC_SUCCESS)
        return FAIL(rc);
    uint32_t id = 0;
    ScriptQueryId(script, &id);
    // Identifier 0 means that the script has none yet; one that brings its own keeps it.
    if (id == 0) {
        // Scripts are numbered apart from structures and elements (only a
        // script is looked up by a script's identifier): one given an
        // identifier here takes none of theirs, so that a grammar written
        // and read again numbers them as before.
        GROW_ARRAY scripts;
        if ((rc = GrammarQueryScripts(grammar, &scripts)) != RC_SUCCESS)
            return FAIL(rc);
        // Finds the highest identifier in use: with scripts 3 and 7 the new one becomes 8, and in
        // a grammar without scripts 1. Gaps are not filled.
        for (uint32_t i = 0; i < scripts.count; i++) {
            uint32_t other = 0;
            if (ScriptQueryId(GROW_ARRAY_ITEM(&scripts, HSCRIPT, i), &other) == RC_SUCCESS && other > id)
                id = other;
        }
        GrowArrayEmpty(&scripts);
        if ((rc = ScriptSetId(script, id + 1)) != RC_SUCCESS)
            return FAIL(rc);
    }
    // A reference to the slot, so that creating the collection stores it in the grammar.
    // Collections are made when the first script of their type comes.
    ScriptCollection *&collection = grammar->collections[index];
    if (collection == nullptr) {
        if ((rc = ScriptCollectionCreate(&collection)) != RC_SUCCESS) {
            collection = nullptr;
            return FAIL(rc);
        }
        if ((rc = ScriptCollectionSetType(collection, type)) != RC_SUCCESS)
            return FAIL(rc);
    }
    // Set after the identifier, so that numbering a script new to the grammar is not reported back
    // as a change of it. From here on edits of the script reach GrammarScriptChangeCallback with
    // this grammar as context.
    if ((rc = ScriptSetChangeCallback(script, GrammarScriptChangeCallback, grammar)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = ScriptCollectionAddScript(collection, script)) != RC_SUCCESS)
        return FAIL(rc);
    if ((rc = SendAfter(grammar, GRAMMAR_CHANGE_SCRIPT_ADDED, 0, 0)) != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarRemoveScript(HGRAMMAR grammar, HSCRIPT script)
{
    if (grammar == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    RC rc = ScriptQueryType(script, &type);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    if (type == 0)
        return FAIL(RC_INVALID_PARAMETER);
    int index = SlotOfType(type);
    // Nothing of that type is in the grammar, so there is nothing to remove and the call succeeds.
    if (index < 0 || grammar->collections[index] == nullptr)
        return RC_SUCCESS;
    // Keep the script while its callback runs and while we look at it after.
    HSCRIPT held = nullptr;
    if ((rc = ScriptCreateReference(&held, script)) != RC_SUCCESS)
        return FAIL(rc);
    rc = ScriptCollectionRemoveScript(grammar->collections[index], script);
    if (rc == RC_SUCCESS) {
        // A script no longer in the grammar must not call back into it.
        bool stillHeld = false;
        // The collection may list the same script more than once. The callback is taken away when
        // no entry is left; while one is, edits must still be announced.
        uint32_t count = 0;
        ScriptCollectionQueryScriptCount(grammar->collections[index], &count);
        for (uint32_t i = 0; i < count && !stillHeld; i++) {
            HSCRIPT other = nullptr;
            ScriptCollectionQueryScriptByIndex(grammar->collections[index], static_cast<int32_t>(i), &other);
            stillHeld = other == script;
        }
        if (!stillHeld)
            ScriptSetChangeCallback(script, nullptr, nullptr);
    }
    // Given back on both outcomes and before rc is looked at. The script may end here if the
    // collection had the last other reference.
    ScriptDestroy(held);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarAppendCollectionScripts(GROW_ARRAY *scripts, ScriptCollection *collection)
{
    if (scripts == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // A type without scripts has no collection, and adds nothing. Handles are appended without a
    // reference, behind what the array already holds; after a failure the ones appended so far
    // stay, and the caller empties the array.
    if (collection == nullptr)
        return RC_SUCCESS;
    uint32_t count = 0;
    RC rc = ScriptCollectionQueryScriptCount(collection, &count);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    for (uint32_t i = 0; i < count; i++) {
        HSCRIPT script = nullptr;
        if ((rc = ScriptCollectionQueryScriptByIndex(collection, static_cast<int32_t>(i), &script)) != RC_SUCCESS)
            return FAIL(rc);
        if ((rc = GrowArrayAppend(scripts, &script, 1)) != RC_SUCCESS)
            return FAIL(rc);
    }
    return RC_SUCCESS;
}

RC GrammarQueryScriptCollections(HGRAMMAR grammar, SCRIPT_COLLECTION_ARRAY *collections)
{
    if (grammar == nullptr || collections == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GrowArrayInit(collections, sizeof(ScriptCollection *), nullptr);
    // The types of ListingOrder all have a slot, so the index is not tested for -1. Types without
    // a collection are left out: the array can be shorter than six and its positions do not stand
    // for types.
    for (int32_t type : ListingOrder) {
        ScriptCollection *collection = grammar->collections[SlotOfType(type)];
        if (collection && GrowArrayAppend(collections, &collection, 1) != RC_SUCCESS) {
            GrowArrayEmpty(collections);
            return FAIL(RC_OUT_OF_MEMORY);
        }
    }
    return RC_SUCCESS;
}

RC GrammarQueryScripts(HGRAMMAR grammar, GROW_ARRAY *scripts)
{
    if (grammar == nullptr || scripts == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    // Starts the array anew, so one that still holds memory must be emptied before it is passed.
    // After success the caller empties it; on failure that is done here.
    GrowArrayInit(scripts, sizeof(HSCRIPT), nullptr);
    for (int32_t type : ListingOrder) {
        RC rc = GrammarAppendCollectionScripts(scripts, grammar->collections[SlotOfType(type)]);
        if (rc != RC_SUCCESS) {
            GrowArrayEmpty(scripts);
            return FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

RC GrammarQueryScriptCount(HGRAMMAR grammar, int32_t *count)
{
    if (grammar == nullptr || count == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    uint32_t total = 0;
    // Goes by slots instead of ListingOrder, as a sum does not depend on the order. A collection
    // that cannot be counted adds 0.
    for (ScriptCollection *collection : grammar->collections) {
        uint32_t n = 0;
        if (collection && ScriptCollectionQueryScriptCount(collection, &n) == RC_SUCCESS)
            total += n;
    }
    *count = static_cast<int32_t>(total);
    return RC_SUCCESS;
}

RC GrammarQueryScriptByIndex(HGRAMMAR grammar, int32_t index, HSCRIPT *script)
{
    if (grammar == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    GROW_ARRAY scripts;
    RC rc = GrammarQueryScripts(grammar, &scripts);
    if (rc != RC_SUCCESS)
        return rc;
    // The index runs through the collections in listing order: with two Generic scripts and one
    // File script, index 2 is the File script. It shifts when a script is added to an earlier
    // collection.
    if (index < 0 || static_cast<uint32_t>(index) >= scripts.count) {
        GrowArrayEmpty(&scripts);
        return FAIL(RC_OUT_OF_RANGE);
    }
    *script = GROW_ARRAY_ITEM(&scripts, HSCRIPT, index);
    // Empties the array alone; the script stays with its collection, and the caller gets it
    // without a reference.
    GrowArrayEmpty(&scripts);
    return RC_SUCCESS;
}

RC GrammarQueryScriptByID(HGRAMMAR grammar, int32_t id, HSCRIPT *script)
{
    if (grammar == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    *script = nullptr;
    GROW_ARRAY scripts;
    RC rc = GrammarQueryScripts(grammar, &scripts);
    if (rc != RC_SUCCESS)
        return rc;
    // Takes the first match in listing order. An identifier that no script has gives null and
    // success, so the caller must test the script and not just the return code.
    for (uint32_t i = 0; i < scripts.count; i++) {
        HSCRIPT candidate = GROW_ARRAY_ITEM(&scripts, HSCRIPT, i);
        uint32_t candidateId = 0;
        if (ScriptQueryId(candidate, &candidateId) == RC_SUCCESS && candidateId == static_cast<uint32_t>(id)) {
            *script = candidate;
            break;
        }
    }
    GrowArrayEmpty(&scripts);
    return RC_SUCCESS;
}

RC GrammarScriptChangeCallback(void *context, HSCRIPT script)
{
    // The context is the grammar that GrammarAddScript passed. It is a bare pointer, which is why
    // scripts lose this callback when they leave the grammar or the grammar is released.
    HGRAMMAR grammar = static_cast<HGRAMMAR>(context);
    if (grammar == nullptr || script == nullptr)
        return FAIL(RC_INVALID_PARAMETER);
    SCRIPT_TYPE type = static_cast<SCRIPT_TYPE>(0);
    ScriptQueryType(script, &type);
    // Tells listeners by the flag whether the script is of the element or data type kind, or
    // another.
    int32_t flags = (type == SCRIPT_TYPE_ELEMENT || type == SCRIPT_TYPE_DATA_TYPE) ? 1 : 0;
    // The script reports an edit with one call, so both notices go out back to back. If a listener
    // refuses the first, the second is not sent and the change count does not move.
    RC rc = SendBefore(grammar, GRAMMAR_CHANGE_SCRIPT, flags);
    if (rc == RC_SUCCESS)
        rc = SendAfter(grammar, GRAMMAR_CHANGE_SCRIPT, flags, 0);
    if (rc != RC_SUCCESS)
        return FAIL(rc);
    return RC_SUCCESS;
}
