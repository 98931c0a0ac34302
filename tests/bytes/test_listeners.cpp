// The listener protocol: the calls of each edit kind in order, failing
// listeners, and listeners that change the list while they are called.
#include "bytes_support.h"
#include "tracecapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace bytestest;

namespace {

// Checks what the change listeners of a byte array hear, in which order, and how they can stop an
// edit. The listener tests register a function with a context on the test's stack, run an edit and
// compare what the context gathered. One listener notes each call as text and can fail at a chosen
// index; the other adds or removes listeners from within its own call. A context is known to the
// array by its address, so it has to stay alive while it is registered. The last test covers the
// stack of start positions, which needs no listener.
struct Recorder {
    std::vector<std::string> calls;
    int failOnCall = -1; // index of the call that fails
    // Two recorders left at this default hold the same code, so a test can compare an edit's
    // result with either of them.
    RC failure = 77;
};

// Gives a line such as "before 0 2 (5,2)": phase, change, operation, then position and length. In
// the expected lists operation 1 is a bracket, 2 an insert and 3 a delete. A null range stays
// distinct from an empty one such as (3,0).
std::string row(bool before, int change, int operation, const BYTEARRAYRANGE *range)
{
    std::ostringstream out;
    out << (before ? "before" : "after") << " " << change << " " << operation << " ";
    if (range)
        out << "(" << range->pos << "," << range->len << ")";
    else
        out << "null";
    return out.str();
}

RC record(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
          const BYTEARRAYRANGE *range)
{
    Recorder *r = static_cast<Recorder *>(context);
    r->calls.push_back(row(before, change, operation, range));
    // The call just noted has the index size - 1, so the default of -1 matches no call. Clearing
    // the list restarts the count at 0.
    if (static_cast<int>(r->calls.size()) - 1 == r->failOnCall)
        return r->failure;
    return 0;
}

} // namespace

TEST(ByteListeners, CallsOfEachEditKind)
{
    struct Case {
        const char *name;
        std::function<RC(ByteArray *)> edit;
        std::vector<std::string> calls;
    };
    // The last range counts bits: bit 81 is in byte 10 (81 / 8 = 10, remainder 1) and the 6 bits
    // end at bit 86, still in byte 10, so the listener hears (10,1).
    const BYTEARRAYRANGE four = {10, 4}, none = {3, 0}, fill = {16, 4}, bits = {81, 6};
    const std::vector<Case> cases = {
        {"write",
         [&](ByteArray *a) {
             GROW_ARRAY64 b = Buffer("WXYZ");
             // A write is a bracket around a delete and an insert of the same range, and all six
             // calls carry change 1; the bare edits below carry change 0.
             RC rc = ByteArrayWrite(a, &four, &b);
             FreeBuffer(&b);
             return rc;
         },
         {"before 1 1 (10,4)", "before 1 3 (10,4)", "after 1 3 (10,4)", "before 1 2 (10,4)", "after 1 2 (10,4)",
          "after 1 1 (10,4)"}},
        {"insert bytes",
         [](ByteArray *a) { return ByteArrayInsertBytes(a, 5, "ab", 2); },
         {"before 0 2 (5,2)", "after 0 2 (5,2)"}},
        {"insert nothing", [](ByteArray *a) { return ByteArrayInsertBytes(a, 5, "ab", 0); }, {}},
        {"delete nothing",
         [&](ByteArray *a) { return ByteArrayDeleteRange(a, &none); },
         {"before 0 3 (3,0)", "after 0 3 (3,0)"}},
        {"fill inside",
         [&](ByteArray *a) { return ByteArrayFillRange(a, &fill, "-", 1); },
         {"before 0 3 (16,4)", "after 0 3 (16,4)", "before 0 2 (16,4)", "after 0 2 (16,4)"}},
        {"fill at the end",
         [](ByteArray *a) {
             const BYTEARRAYRANGE end = {20, 2};
             // Position 20 is the end of the 20 bytes, so nothing is deleted first, unlike the
             // fill at 16.
             return ByteArrayFillRange(a, &end, "-", 1);
         },
         {"before 0 2 (20,2)", "after 0 2 (20,2)"}},
        {"bits",
         [&](ByteArray *a) { return ByteArrayWriteUnsignedInt(a, &bits, 5, ENDIAN_BIG); },
         {"before 1 1 (10,1)", "before 1 3 (10,1)", "after 1 3 (10,1)", "before 1 2 (10,1)", "after 1 2 (10,1)",
          "after 1 1 (10,1)"}},
        {"append range, one insert per piece part",
         [](ByteArray *a) {
             ByteArray *src = ArrayOverBytes("0123");
             // This insert gives the source a second piece. The range (2,4) takes "23" from the
             // first and "45" from the second, hence inserts at 20 and 22.
             ByteArrayInsertBytes(src, 4, "4567", 4);
             const BYTEARRAYRANGE r = {2, 4};
             RC rc = ByteArrayAppendRange(a, &r, src);
             ByteArrayDestroy(src);
             return rc;
         },
         {"before 0 2 (20,2)", "after 0 2 (20,2)", "before 0 2 (22,2)", "after 0 2 (22,2)"}},
        {"insert an array once",
         [](ByteArray *a) {
             ByteArray *src = ArrayOverBytes("0123");
             ByteArrayInsertBytes(src, 4, "4567", 4);
             RC rc = ByteArrayInsertByteArray(a, 1, src);
             ByteArrayDestroy(src);
             return rc;
         },
         {"before 0 2 (1,8)", "after 0 2 (1,8)"}},
        {"bracket with null range",
         [](ByteArray *a) {
             RC rc = ByteArrayStartEditing(a, BYTEARRAY_CHANGE_PASTE, nullptr);
             return rc ? rc : ByteArrayEndEditing(a);
         },
         {"before 10 1 null", "after 10 1 (0,20)"}},
        {"brackets do not nest",
         [](ByteArray *a) {
             const BYTEARRAYRANGE r1 = {1, 1}, r2 = {2, 2};
             ByteArrayStartEditing(a, BYTEARRAY_CHANGE_CUT, &r1);
             // The second start replaces the first. The first end therefore reports the delete
             // with (2,2), and the second has no range left and reports change 0 with (0,0).
             ByteArrayStartEditing(a, BYTEARRAY_CHANGE_DELETE, &r2);
             ByteArrayEndEditing(a);
             return ByteArrayEndEditing(a);
         },
         {"before 9 1 (1,1)", "before 8 1 (2,2)", "after 8 1 (2,2)", "after 0 1 (0,0)"}},
    };
    for (const Case &c : cases) {
        ByteArray *a = ArrayOverBytes("abcdefghijklmnopqrst");
        Recorder r;
        // Registered once the array is filled, so the list begins with the case's own edit.
        ASSERT_EQ(ByteArrayAddChangeCallback(a, record, &r), RC_SUCCESS);
        EXPECT_EQ(c.edit(a), 0) << c.name;
        EXPECT_EQ(r.calls, c.calls) << c.name;
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
}

TEST(ByteListeners, FailingBeforeCallStopsTheEdit)
{
    ByteArray *a = ArrayOverBytes("abcdef");
    Recorder first, second;
    first.failOnCall = 0;
    ASSERT_EQ(ByteArrayAddChangeCallback(a, record, &first), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAddChangeCallback(a, record, &second), RC_SUCCESS);
    const BYTEARRAYRANGE r = {1, 2};
    // The edit returns the listener's own code. The second recorder was never called; it merely
    // holds the same value.
    EXPECT_EQ(ByteArrayDeleteRange(a, &r), second.failure);
    EXPECT_EQ(Content(a), "abcdef");
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
    // A refused insert changes nothing either.
    first.calls.clear();
    EXPECT_EQ(ByteArrayInsertBytes(a, 0, "x", 1), second.failure);
    EXPECT_EQ(Content(a), "abcdef");
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

// Registering the same function and context twice makes two registrations, and one removal takes
// away one of them.
TEST(ByteListeners, DisabledDuplicatesAndRemoval)
{
    ByteArray *a = ArrayOverBytes("abc");
    Recorder r;
    ASSERT_EQ(ByteArrayAddChangeCallback(a, record, &r), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAddChangeCallback(a, record, &r), RC_SUCCESS);
    EXPECT_EQ(ByteArrayInsertBytes(a, 0, "x", 1), RC_SUCCESS);
    // Two registrations, each with a before and an after call.
    EXPECT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(ByteArrayRemoveChangeCallback(a, record, &r), RC_SUCCESS);
    r.calls.clear();
    EXPECT_EQ(ByteArrayInsertBytes(a, 0, "x", 1), RC_SUCCESS);
    EXPECT_EQ(r.calls.size(), 2u);
    // Disabling silences the listeners but not the edits: the two inserts made "xxabc", and the
    // delete still leaves "xabc".
    EXPECT_EQ(ByteArrayEnableChangeCallbacks(a, false), RC_SUCCESS);
    r.calls.clear();
    const BYTEARRAYRANGE one = {0, 1};
    EXPECT_EQ(ByteArrayStartEditing(a, BYTEARRAY_CHANGE_DELETE, &one), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDeleteRange(a, &one), RC_SUCCESS);
    EXPECT_EQ(ByteArrayEndEditing(a), RC_SUCCESS);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(Content(a), "xabc");
    EXPECT_EQ(ByteArrayRemoveChangeCallback(a, record, &r), RC_SUCCESS);
    // No registration is left here, and the removal still succeeds.
    EXPECT_EQ(ByteArrayRemoveChangeCallback(a, record, &r), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}

namespace {

// The flags choose what the listener below does to the list. A test that sets removeOther or
// addOther must set other too, since that address is the context of the recorder to remove or add.
struct Juggler {
    std::vector<std::string> log;
    Recorder *other = nullptr;
    bool removeSelf = false;
    bool removeOther = false;
    bool addOther = false;
};

RC juggle(ByteArray *array, void *context, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION, const BYTEARRAYRANGE *)
{
    Juggler *j = static_cast<Juggler *>(context);
    j->log.push_back(before ? "before" : "after");
    if (j->removeSelf)
        ByteArrayRemoveChangeCallback(array, juggle, j);
    if (j->removeOther)
        ByteArrayRemoveChangeCallback(array, record, j->other);
    // Limited to the before call, as adding in the after call too would register the recorder
    // twice per edit.
    if (j->addOther && before)
        ByteArrayAddChangeCallback(array, record, j->other);
    return 0;
}

} // namespace

TEST(ByteListeners, ListenersChangedDuringACallKeepTheIterationSound)
{
    // Removing itself: called once, the listener after it still called.
    {
        ByteArray *a = ArrayOverBytes("abc");
        Recorder r;
        Juggler j;
        j.removeSelf = true;
        // Registered first, so that it drops out while the recorder behind it still waits for its
        // turn.
        ByteArrayAddChangeCallback(a, juggle, &j);
        ByteArrayAddChangeCallback(a, record, &r);
        EXPECT_EQ(ByteArrayInsertBytes(a, 0, "x", 1), RC_SUCCESS);
        EXPECT_EQ(j.log, (std::vector<std::string>{"before"}));
        EXPECT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
    // Removing a later listener: it is not called any more.
    {
        ByteArray *a = ArrayOverBytes("abc");
        Recorder r;
        Juggler j;
        j.removeOther = true;
        j.other = &r;
        ByteArrayAddChangeCallback(a, juggle, &j);
        ByteArrayAddChangeCallback(a, record, &r);
        EXPECT_EQ(ByteArrayInsertBytes(a, 0, "x", 1), RC_SUCCESS);
        // The recorder goes during the before call, ahead of its turn, so it hears neither call.
        // The second removal, in the after call, finds nothing and changes nothing.
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(j.log.size(), 2u);
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
    // Adding a listener: it hears the next announcements, not the current one.
    {
        ByteArray *a = ArrayOverBytes("abc");
        Recorder r;
        Juggler j;
        j.addOther = true;
        j.other = &r;
        ByteArrayAddChangeCallback(a, juggle, &j);
        EXPECT_EQ(ByteArrayInsertBytes(a, 0, "x", 1), RC_SUCCESS);
        EXPECT_EQ(r.calls, (std::vector<std::string>{"after 0 2 (0,1)"}));
        EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
    }
}

TEST(ByteListeners, StartPositionStack)
{
    ByteArray *a = ArrayOverBytes("abc");
    // Starts at 99 so that the 0 for an empty stack has to come from the query.
    BYTEARRAYPOS top = 99;
    EXPECT_EQ(ByteArrayQueryStartPosition(a, &top), RC_SUCCESS);
    EXPECT_EQ(top, 0u);
    EXPECT_EQ(ByteArrayPushStartPosition(a, 16), RC_SUCCESS);
    EXPECT_EQ(ByteArrayPushStartPosition(a, 40), RC_SUCCESS);
    EXPECT_EQ(ByteArrayQueryStartPosition(a, &top), RC_SUCCESS);
    EXPECT_EQ(top, 40u);
    EXPECT_EQ(ByteArrayPopStartPosition(a), RC_SUCCESS);
    EXPECT_EQ(ByteArrayQueryStartPosition(a, &top), RC_SUCCESS);
    EXPECT_EQ(top, 16u);
    EXPECT_EQ(ByteArrayPopStartPosition(a), RC_SUCCESS);
    {
        // Popping an empty stack still returns success and shows only in the trace, so the capture
        // surrounds just this call.
        testsupport::TraceCapture trace;
        EXPECT_EQ(ByteArrayPopStartPosition(a), RC_SUCCESS);
        EXPECT_TRUE(trace.contains("Stack of start positions if empty - can't pop entry"));
    }
    EXPECT_EQ(ByteArrayDestroy(a), RC_SUCCESS);
}
