// References and release of grammars, structures and elements.  Run under
// AddressSanitizer with leak checks: every case must free all it made.
#include "grammartest.h"

#include "elementgrammar.h"
#include "elementoffset.h"
#include "elementstructure.h"
#include "elementstructureref.h"
#include "grammarreleaseseam.h"
#include "testsupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>

using namespace grammartest;
using testsupport::ChildResult;
using testsupport::RunInChild;

namespace {

int g_clientReleases = 0;
HSTRUCTURE g_heldByClient = nullptr;

RC ReleaseClient(void *)
{
    g_clientReleases++;
    return RC_SUCCESS;
}

// A client that drops its own strong reference when it is released, as the
// grammar editor's tree item does.
RC ReleaseClientAndItsReference(void *)
{
    g_clientReleases++;
    HSTRUCTURE structure = g_heldByClient;
    g_heldByClient = nullptr;
    return structure ? StructureDestroy(structure) : RC_SUCCESS;
}

class Lifecycle : public GrammarFixture {};

TEST_F(Lifecycle, AClientsReferenceDoesNotKeepTheContents)
{
    HSTRUCTURE s = nullptr, clientReference = nullptr;
    ASSERT_EQ(StructureCreate(&s, grammar), RC_SUCCESS);
    Text name("s");
    ASSERT_EQ(StructureSetName(s, name), RC_SUCCESS);
    Append(s, ELEMENT_BINARY, "a");
    ASSERT_EQ(StructureCreateReference(&clientReference, s), RC_SUCCESS);
    g_clientReleases = 0;
    int client = 0;
    ASSERT_EQ(StructureSetClient(s, &client, ReleaseClient, nullptr), RC_SUCCESS);
    // The other owner goes: contents released, the record kept for the client.
    ASSERT_EQ(StructureDestroy(s), RC_SUCCESS);
    EXPECT_EQ(g_clientReleases, 1);
    int32_t count = -1;
    EXPECT_EQ(StructureQueryElementCount(clientReference, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    HSTRING stored = name;
    StructureQueryName(clientReference, &stored);
    EXPECT_EQ(stored, nullptr);
    void *attached = &client;
    EXPECT_EQ(StructureQueryClient(clientReference, &attached), RC_SUCCESS);
    EXPECT_EQ(attached, nullptr);
    // The client's reference frees the record.
    EXPECT_EQ(StructureDestroy(clientReference), RC_SUCCESS);
}

TEST_F(Lifecycle, AClientDroppingItsReferenceWhileReleasedIsSafe)
{
    HSTRUCTURE s = nullptr;
    ASSERT_EQ(StructureCreate(&s, grammar), RC_SUCCESS);
    Append(s, ELEMENT_BINARY, "a");
    ASSERT_EQ(StructureCreateReference(&g_heldByClient, s), RC_SUCCESS);
    g_clientReleases = 0;
    int client = 0;
    ASSERT_EQ(StructureSetClient(s, &client, ReleaseClientAndItsReference, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureDestroy(s), RC_SUCCESS);
    EXPECT_EQ(g_clientReleases, 1);
    EXPECT_EQ(g_heldByClient, nullptr);
}

TEST_F(Lifecycle, AStructureOnlyItsOwnElementKnowsIsFreedWithItsCreator)
{
    HSTRUCTURE s = nullptr;
    ASSERT_EQ(StructureCreate(&s, grammar), RC_SUCCESS);
    StructureElement *own = nullptr;
    ASSERT_EQ(StructureQueryStructureElement(s, &own), RC_SUCCESS);
    HSTRUCTURE embedded = nullptr;
    EXPECT_EQ(StructureElementStructureQueryStructure(own, &embedded), RC_SUCCESS);
    EXPECT_EQ(embedded, s);
    EXPECT_EQ(StructureDestroy(s), RC_SUCCESS); // the leak check sees the rest
}

TEST_F(Lifecycle, ElementRecordOutlivesItsContentsWhileWeaklyHeld)
{
    StructureElement *element = nullptr, *weak = nullptr;
    Text name("e");
    ASSERT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, name, true), RC_SUCCESS);
    HSTRING shared = nullptr;
    EXPECT_EQ(StructureElementQueryName(element, &shared), RC_SUCCESS);
    EXPECT_EQ(shared, static_cast<HSTRING>(name)) << "the element shares the caller's name";
    ASSERT_EQ(StructureElementCreateWeakReference(&weak, element), RC_SUCCESS);
    ASSERT_EQ(StructureElementDestroy(element), RC_SUCCESS);
    HSTRING after = name;
    EXPECT_EQ(StructureElementQueryName(weak, &after), RC_SUCCESS);
    EXPECT_EQ(after, nullptr) << "the contents went with the last strong reference";
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    EXPECT_EQ(StructureElementQueryType(weak, &kind), RC_SUCCESS);
    EXPECT_EQ(kind, ELEMENT_BINARY);
    testsupport::ProcessTrace::Clear();
    EXPECT_EQ(StructureElementDestroy(weak), RC_SUCCESS) << "one strong release too many";
    EXPECT_TRUE(testsupport::ProcessTrace::Has("Structure element ref count < 0"));
    EXPECT_EQ(StructureElementDestroyWeakReference(weak), RC_SUCCESS);
}

TEST_F(Lifecycle, LinkReferencesCountAndHold)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "n");
    HSTRUCTURE s = NewStructure("s");
    EXPECT_EQ(StructureSetRepeatCountElement(s, element), RC_SUCCESS);
    int32_t links = 0;
    EXPECT_EQ(StructureElementQueryLinkCount(element, &links), RC_SUCCESS);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(StructureSetRepeatCountElement(s, nullptr), RC_SUCCESS);
    EXPECT_EQ(StructureElementQueryLinkCount(element, &links), RC_SUCCESS);
    EXPECT_EQ(links, 0);
}

TEST(GrammarLifecycle, AGrammarHeldOnlyByStructuresKeepsItsRecordUntilTheyGo)
{
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    HSTRUCTURE kept = nullptr;
    ASSERT_EQ(StructureCreate(&kept, grammar), RC_SUCCESS);
    HSTRUCTURE placed = nullptr;
    ASSERT_EQ(StructureCreate(&placed, grammar), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(grammar, placed), RC_SUCCESS);
    ASSERT_EQ(StructureDestroy(placed), RC_SUCCESS);
    ASSERT_EQ(GrammarDestroy(grammar), RC_SUCCESS);
    // The owners are gone: contents released, record still answering.
    HGRAMMAR of = nullptr;
    EXPECT_EQ(StructureQueryGrammar(kept, &of), RC_SUCCESS);
    EXPECT_EQ(of, grammar);
    HSTRUCTURE root = reinterpret_cast<HSTRUCTURE>(1);
    EXPECT_EQ(GrammarQueryRootNode(grammar, &root), RC_SUCCESS);
    EXPECT_EQ(root, nullptr);
    int32_t count = -1;
    EXPECT_EQ(GrammarQueryNodeCount(grammar, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(StructureDestroy(kept), RC_SUCCESS); // the last back-reference frees the record
}

TEST(GrammarLifecycle, ARecursiveGrammarIsReleasedWithItsLastOwner)
{
    // a node that refers to itself: by a structure reference (a tree) and, from
    // a structure embedded in it, by an offset (a linked list)
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    HSTRUCTURE node = nullptr, link = nullptr;
    ASSERT_EQ(StructureCreate(&node, grammar), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(grammar, node), RC_SUCCESS);
    ASSERT_EQ(StructureCreate(&link, grammar), RC_SUCCESS);
    Text childName("child"), nextName("next");
    StructureElement *child = nullptr, *next = nullptr, *embedded = nullptr;
    int32_t index = 0;
    ASSERT_EQ(StructureElementCreate(&child, ELEMENT_STRUCTURE_REF, childName, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructureRefSetStructure(child, node), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(node, child, &index), RC_SUCCESS);
    ASSERT_EQ(StructureElementCreate(&next, ELEMENT_OFFSET, nextName, true), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetReferencedStructure(next, node), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(link, next, &index), RC_SUCCESS);
    ASSERT_EQ(StructureElementStructureCreate(&embedded, link), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(node, embedded, &index), RC_SUCCESS);
    for (StructureElement *e : {child, next, embedded})
        ASSERT_EQ(StructureElementDestroy(e), RC_SUCCESS);
    ASSERT_EQ(StructureDestroy(link), RC_SUCCESS);
    g_clientReleases = 0;
    int client = 0;
    ASSERT_EQ(StructureSetClient(node, &client, ReleaseClient, nullptr), RC_SUCCESS);
    ASSERT_EQ(StructureDestroy(node), RC_SUCCESS);
    // the grammar's last owner goes: the node is released although its own
    // elements refer to it
    ASSERT_EQ(GrammarDestroy(grammar), RC_SUCCESS);
    EXPECT_EQ(g_clientReleases, 1);
}

// An offset relative to its own structure (the structure element holds the
// structure that holds the offset) does not keep that structure alive.
TEST(GrammarLifecycle, AnOffsetRelativeToItsOwnStructureGoesWithTheGrammar)
{
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    HSTRUCTURE node = nullptr;
    ASSERT_EQ(StructureCreate(&node, grammar), RC_SUCCESS);
    ASSERT_EQ(GrammarAddNode(grammar, node), RC_SUCCESS);
    Text name("where");
    StructureElement *offset = nullptr, *own = nullptr;
    int32_t index = 0;
    ASSERT_EQ(StructureElementCreate(&offset, ELEMENT_OFFSET, name, true), RC_SUCCESS);
    ASSERT_EQ(StructureAppendElement(node, offset, &index), RC_SUCCESS);
    ASSERT_EQ(StructureQueryStructureElement(node, &own), RC_SUCCESS);
    ASSERT_EQ(StructureElementOffsetSetRelativeTo(offset, own), RC_SUCCESS);
    StructureElement *weak = nullptr;
    ASSERT_EQ(StructureElementCreateWeakReference(&weak, offset), RC_SUCCESS);
    ASSERT_EQ(StructureElementDestroy(offset), RC_SUCCESS);
    ASSERT_EQ(StructureDestroy(node), RC_SUCCESS);
    ASSERT_EQ(GrammarDestroy(grammar), RC_SUCCESS);
    HSTRING after = name;
    EXPECT_EQ(StructureElementQueryName(weak, &after), RC_SUCCESS);
    EXPECT_EQ(after, nullptr) << "the offset's contents went with the grammar";
    EXPECT_EQ(StructureElementDestroyWeakReference(weak), RC_SUCCESS);
}

namespace {

// A client that holds its own reference to the structure, as the grammar
// editor's tree item does, and counts the structure's release.
struct CountingClient {
    HSTRUCTURE structure = nullptr;
};

RC ReleaseCountingClient(void *client)
{
    g_clientReleases++;
    auto *c = static_cast<CountingClient *>(client);
    HSTRUCTURE structure = c->structure;
    c->structure = nullptr;
    return structure ? StructureDestroy(structure) : RC_SUCCESS;
}

// A grammar with one top-level structure whose release a client counts, and a
// grammar-reference element in it.
struct ReferringGrammar {
    HGRAMMAR grammar = nullptr;
    StructureElement *reference = nullptr;
    CountingClient client;

    ReferringGrammar()
    {
        EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
        HSTRUCTURE top = nullptr;
        EXPECT_EQ(StructureCreate(&top, grammar), RC_SUCCESS);
        EXPECT_EQ(GrammarAddNode(grammar, top), RC_SUCCESS);
        Text name("other");
        int32_t index = 0;
        EXPECT_EQ(StructureElementCreate(&reference, ELEMENT_GRAMMAR_REF, name, true), RC_SUCCESS);
        EXPECT_EQ(StructureAppendElement(top, reference, &index), RC_SUCCESS);
        EXPECT_EQ(StructureElementDestroy(reference), RC_SUCCESS);
        client.structure = top; // the creator's reference goes to the client
        EXPECT_EQ(StructureSetClient(top, &client, ReleaseCountingClient, nullptr), RC_SUCCESS);
    }
    // What the element keeps after its first read.
    void refersTo(const ReferringGrammar &other)
    {
        EXPECT_EQ(StructureElementGrammarRefHoldGrammar(reference, other.grammar), RC_SUCCESS);
    }
};

} // namespace

TEST(GrammarLifecycle, GrammarsThatReferToEachOtherAreReleasedWithTheirLastOutsideOwner)
{
    // a and b refer to each other: each one's last outside owner going
    // releases both once neither is held from outside
    {
        g_clientReleases = 0;
        ReferringGrammar a, b;
        a.refersTo(b);
        b.refersTo(a);
        ASSERT_EQ(GrammarDestroy(a.grammar), RC_SUCCESS);
        EXPECT_EQ(g_clientReleases, 0) << "b is still held and holds a";
        ASSERT_EQ(GrammarDestroy(b.grammar), RC_SUCCESS);
        EXPECT_EQ(g_clientReleases, 2);
    }
    // a, b and c in a ring, and d outside it refers to a: the ring stays while
    // d is there, and goes with it
    {
        g_clientReleases = 0;
        ReferringGrammar a, b, c, d;
        a.refersTo(b);
        b.refersTo(c);
        c.refersTo(a);
        d.refersTo(a);
        for (ReferringGrammar *g : {&a, &b, &c})
            ASSERT_EQ(GrammarDestroy(g->grammar), RC_SUCCESS);
        EXPECT_EQ(g_clientReleases, 0);
        ASSERT_EQ(GrammarDestroy(d.grammar), RC_SUCCESS);
        EXPECT_EQ(g_clientReleases, 4);
    }
    // a grammar that refers to itself holds itself weakly: its last owner
    // releases it
    {
        g_clientReleases = 0;
        ReferringGrammar a;
        a.refersTo(a);
        ASSERT_EQ(GrammarDestroy(a.grammar), RC_SUCCESS);
        EXPECT_EQ(g_clientReleases, 1);
    }
}

TEST(GrammarLifecycle, IdentifiersCountPerGrammar)
{
    HGRAMMAR a = nullptr, b = nullptr;
    ASSERT_EQ(GrammarCreate(&a, nullptr), RC_SUCCESS);
    ASSERT_EQ(GrammarCreate(&b, nullptr), RC_SUCCESS);
    UNIQUE_ID first = 0, second = 0, other = 0;
    GrammarCreateUniqueID(a, &first);
    GrammarCreateUniqueID(a, &second);
    GrammarCreateUniqueID(b, &other);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(other, first) << "both grammars made the same structures at creation";
    GrammarDestroy(a);
    GrammarDestroy(b);
}

TEST(GrammarLifecycle, TheRootIsNamedAndColouredAndHasAnAlignmentElement)
{
    HGRAMMAR grammar = nullptr;
    ASSERT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
    HSTRUCTURE root = nullptr;
    ASSERT_EQ(GrammarQueryRootNode(grammar, &root), RC_SUCCESS);
    HSTRING name = nullptr;
    ASSERT_EQ(StructureQueryName(root, &name), RC_SUCCESS);
    EXPECT_EQ(Utf8(name), "Root node");
    bool isRoot = false;
    EXPECT_EQ(StructureQueryIsRootNode(root, &isRoot), RC_SUCCESS);
    EXPECT_TRUE(isRoot);
    const RGBCOLOR *fill = nullptr, *stroke = nullptr;
    StructureQueryFillColor(root, &fill);
    StructureQueryStrokeColor(root, &stroke);
    ASSERT_TRUE(fill && stroke);
    EXPECT_EQ(fill->red + fill->green + fill->blue, 3.0f);
    EXPECT_EQ(stroke->red + stroke->green + stroke->blue, 0.0f);
    StructureElement *alignment = nullptr;
    EXPECT_EQ(StructureQueryAlignmentElement(root, &alignment), RC_SUCCESS);
    ASSERT_NE(alignment, nullptr);
    HSTRING alignmentName = nullptr;
    StructureElementQueryName(alignment, &alignmentName);
    EXPECT_EQ(Utf8(alignmentName), "Alignment");
    int64_t length = 0;
    StructureElementQueryLength(alignment, &length, nullptr, nullptr);
    EXPECT_EQ(length, LENGTH_REMAINING);
    GrammarDestroy(grammar);
}

TEST_F(Lifecycle, ReferenceCountsSurviveTwoThreads)
{
    StructureElement *element = NewElement(ELEMENT_BINARY, "shared");
    HSTRUCTURE structure = NewStructure("shared");
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            StructureElement *reference = nullptr;
            HSTRUCTURE structureReference = nullptr;
            StructureElementCreateReference(&reference, element);
            StructureCreateReference(&structureReference, structure);
            StructureElementDestroy(reference);
            StructureDestroy(structureReference);
        }
    };
    std::thread first(work), second(work);
    first.join();
    second.join();
    HSTRING name = nullptr;
    EXPECT_EQ(StructureElementQueryName(element, &name), RC_SUCCESS);
    EXPECT_EQ(Utf8(name), "shared") << "the element is still whole";
}

} // namespace

namespace {

std::atomic<int> g_targetReleases{0};

RC CountTargetRelease(void *)
{
    g_targetReleases++;
    return RC_SUCCESS;
}

// Set in the child that runs the release rounds: what is freed there is
// filled first, so that a record used after its free (a lock taken in it)
// shows rather than reading as it was.  The sanitizer builds see it anyway.
std::atomic<bool> g_fillFrees{false};

} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void operator delete(void *memory) noexcept
{
    if (memory && g_fillFrees.load(std::memory_order_relaxed))
        std::memset(memory, 0xa5, malloc_usable_size(memory));
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept { operator delete(memory); }
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What this thread and the worker share in the rounds.  The worker takes a
// round, says so (this thread starts the grammar's release only then, so
// that both run from one moment), waits `delay`, drops the round's two
// references and says when it was done.
struct Rounds {
    std::atomic<int> round{0};
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    HSTRUCTURE first = nullptr, second = nullptr;
    std::chrono::nanoseconds delay{0};
    Clock::time_point workerDone;
};
Rounds g_rounds;

void Worker()
{
    for (int round = 1;; ++round) {
        int given;
        while ((given = g_rounds.round.load(std::memory_order_acquire)) >= 0 && given < round) {
        }
        if (given < 0)
            return;
        g_rounds.started.store(round, std::memory_order_release);
        const auto until = Clock::now() + g_rounds.delay;
        while (Clock::now() < until) {
        }
        if (StructureDestroy(g_rounds.first) || StructureDestroy(g_rounds.second))
            g_rounds.failed = true;
        g_rounds.workerDone = Clock::now();
        g_rounds.done.store(round, std::memory_order_release);
    }
}

// One round: the results, let go of on the worker, hold the last strong
// references on a grammar's structures while this thread lets go of the
// grammar itself; the worker drops the top or the target structure first.
// Gives what went wrong, or nothing, and in offset how much later than this
// thread's release the worker's ended.
std::string LetGoTogether(int round, std::chrono::nanoseconds delay, bool topFirst, std::chrono::nanoseconds *offset)
{
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE top = nullptr, target = nullptr;
    StructureElement *reference = nullptr;
    int32_t index = 0;
    Text name("to");
    static int client = 0;
    if (GrammarCreate(&grammar, nullptr) || StructureCreate(&top, grammar) || StructureCreate(&target, grammar) ||
        GrammarAddNode(grammar, top) || GrammarAddNode(grammar, target) ||
        StructureElementCreate(&reference, ELEMENT_STRUCTURE_REF, name, true) ||
        StructureElementStructureRefSetStructure(reference, target) || StructureAppendElement(top, reference, &index) ||
        StructureElementDestroy(reference))
        return "the grammar could not be made";
    g_targetReleases = 0;
    // What the results hold.
    HSTRUCTURE heldTop = nullptr, heldTarget = nullptr;
    if (StructureSetClient(target, &client, CountTargetRelease, nullptr) || StructureCreateReference(&heldTop, top) ||
        StructureCreateReference(&heldTarget, target) || StructureDestroy(top) || StructureDestroy(target))
        return "the results' references could not be made";
    g_rounds.first = topFirst ? heldTop : heldTarget;
    g_rounds.second = topFirst ? heldTarget : heldTop;
    g_rounds.delay = delay;
    g_rounds.round.store(round, std::memory_order_release);
    while (g_rounds.started.load(std::memory_order_acquire) < round) {
    }
    const bool released = GrammarDestroy(grammar) == RC_SUCCESS;
    const auto end = Clock::now();
    while (g_rounds.done.load(std::memory_order_acquire) < round) {
    }
    *offset = g_rounds.workerDone - end;
    if (!released || g_rounds.failed)
        return "a release failed";
    if (g_targetReleases.load() != 1)
        return "the target structure was taken apart " + std::to_string(g_targetReleases.load()) + " times, not once";
    return {};
}

} // namespace

// Whichever release comes last takes each structure apart, and only once;
// the grammar's record and each structure's are freed once, by the last.
// The two threads' last releases must meet within a microsecond or so for a
// fault to show, so for a few seconds the rounds steer the worker's start
// until its release ends as this thread's does, and scatter it around that.
// They run in a child process: a release that locks a mutex in a record the
// other thread freed hangs, and a watchdog ends the child when a round has
// not ended after ten seconds (an alarm after a minute, should even that
// hang), so that the test fails then, saying so, and not at the test
// driver's timeout.
TEST(GrammarLifecycle, AGrammarAndAnotherThreadsHoldersLetGoTogether)
{
    const unsigned limit = 60;
    const int stuck = 3;
    const ChildResult result = RunInChild(
        [] {
            g_fillFrees = true;
            std::atomic<int> current{0};
            std::thread watchdog([&current] {
                for (int seen = -1, still = 0; current.load() >= 0;
                     std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
                    const int now = current.load();
                    still = now == seen ? still + 1 : 0;
                    seen = now;
                    if (still >= 100) {
                        std::fprintf(stderr, "round %d has not ended after 10 s\n", now);
                        std::_Exit(stuck);
                    }
                }
            });
            std::thread worker(Worker);
            std::chrono::nanoseconds aim{0};
            std::string failure;
            const auto end = Clock::now() + std::chrono::seconds(3);
            int round = 1;
            for (; round < 1000000 && (round <= 1000 || Clock::now() < end); ++round) {
                current = round;
                // Scattered over some two microseconds around the aim.
                const auto scatter = std::chrono::nanoseconds(((round * 7919) % 41 - 20) * 50);
                const auto delay = std::max(std::chrono::nanoseconds(0), aim + scatter);
                std::chrono::nanoseconds offset{0};
                failure = LetGoTogether(round, delay, round % 2 == 1, &offset);
                if (!failure.empty()) {
                    std::fprintf(stderr, "round %d (the worker %lld ns later, %s first): %s\n", round,
                                 static_cast<long long>(delay.count()), round % 2 ? "top" : "target", failure.c_str());
                    break;
                }
                // A step towards where the worker's release ends with this
                // one's, by the sign alone: a round that another process
                // held up says little.
                aim =
                    std::max(std::chrono::nanoseconds(0), aim + std::chrono::nanoseconds(offset > scatter ? -20 : 20));
            }
            g_rounds.round.store(-1, std::memory_order_release);
            worker.join();
            current = -1;
            watchdog.join();
            return failure.empty() ? 0 : 1;
        },
        limit);
    if (result.signal == SIGALRM || (result.exited && result.code == stuck))
        FAIL() << "the releases hang: a thread waits for a lock it cannot get (one in a freed record?)";
    ASSERT_TRUE(result.exited) << "the releases crashed: " << strsignal(result.signal);
    EXPECT_EQ(result.code, 0) << "a round went wrong (said above)";
}

namespace {

// Where the two threads of a release stand, set by the release seam.  The
// owner's thread, its contents released, waits for the structure's thread to
// drop the grammar's last structure count; that thread, its drop done, stays
// there until the owner's thread has returned from its release.  Every wait
// is bounded.  A step of the release on a record already freed is what may not
// happen.
struct Choreography {
    std::thread::id ownerThread, structureThread;
    HGRAMMAR grammar = nullptr;
    std::atomic<bool> contentsReleased{false};
    std::atomic<bool> structureDropped{false};
    std::atomic<bool> ownerReturned{false};
    std::atomic<bool> freed{false};
    std::atomic<int> frees{0};
    std::atomic<int> stepsAfterFree{0};
    std::atomic<bool> waitTimedOut{false};
};
Choreography *g_dance = nullptr;

bool WaitFor(const std::atomic<bool> &flag)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!flag.load())
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::yield();
    return true;
}

void ReleaseSeam(HGRAMMAR grammar, GrammarReleaseStep step)
{
    Choreography &dance = *g_dance;
    if (grammar != dance.grammar)
        return;
    if (dance.freed.load())
        dance.stepsAfterFree++;
    const std::thread::id self = std::this_thread::get_id();
    if (step == GrammarReleaseStep::RecordFreed) {
        dance.frees++;
        dance.freed = true;
    } else if (step == GrammarReleaseStep::ContentsReleased && self == dance.ownerThread) {
        dance.contentsReleased = true;
        if (!WaitFor(dance.structureDropped))
            dance.waitTimedOut = true;
    } else if (step == GrammarReleaseStep::CountDropped && self == dance.structureThread) {
        dance.structureDropped = true;
        if (!WaitFor(dance.ownerReturned))
            dance.waitTimedOut = true;
    }
}

} // namespace

// The last structure goes on one thread just after the last owner's release
// has let go of the contents on another, and that thread is held after its
// drop until the owner's release has returned: the record is freed once, and
// no thread takes another step of the release on it after that.
TEST(GrammarLifecycle, TheLastStructureDroppedDuringTheOwnersReleaseLeavesTheRecordToIt)
{
    const ChildResult result = RunInChild(
        [] {
            Choreography dance;
            g_dance = &dance;
            HGRAMMAR grammar = nullptr;
            HSTRUCTURE structure = nullptr, held = nullptr;
            if (GrammarCreate(&grammar, nullptr) || StructureCreate(&structure, grammar) ||
                GrammarAddNode(grammar, structure) || StructureCreateReference(&held, structure) ||
                StructureDestroy(structure))
                return 2;
            dance.grammar = grammar;
            dance.ownerThread = std::this_thread::get_id();
            GrammarSetReleaseSeam(ReleaseSeam);
            std::thread other([&dance, held] {
                // Once the owner's release has let go of the grammar's own
                // reference on the structure, this one is its last.
                if (!WaitFor(dance.contentsReleased))
                    dance.waitTimedOut = true;
                StructureDestroy(held);
            });
            dance.structureThread = other.get_id();
            const RC rc = GrammarDestroy(grammar);
            dance.ownerReturned = true;
            other.join();
            GrammarSetReleaseSeam(nullptr);
            if (rc != RC_SUCCESS)
                return 3;
            if (dance.stepsAfterFree.load()) {
                std::fprintf(stderr, "a release went on with the record after it was freed\n");
                return 4;
            }
            if (dance.frees.load() != 1) {
                std::fprintf(stderr, "the record was freed %d times, not once\n", dance.frees.load());
                return 5;
            }
            if (dance.waitTimedOut.load()) {
                std::fprintf(stderr, "a thread of the release did not come to its step within 2 s\n");
                return 6;
            }
            return 0;
        },
        30);
    ASSERT_TRUE(result.exited) << "the release crashed or hung: " << strsignal(result.signal);
    EXPECT_EQ(result.code, 0) << "said above";
}
