/*
 * Tests the logging library by attaching an in-memory destination to a log and comparing what
 * reaches it with what was written. A source writes a message, the log filters it by its own and
 * the destination's severity mask, and the message then goes straight to the destination or, while
 * a source defers, into the log's store until a replay. The recorder is shared by the destinations
 * a test attaches, so tests clear its record between steps. A new log passes only forced messages,
 * so a mask has to be set before ordinary ones can be expected. The tests outside the fixture
 * cover null handles, reference counting and the destination that writes to a file.
 */
#include "log.h"
#include "logfile.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One write call as the destination saw it. The strings are copies, so a test can compare them
// after the log has deleted what it stored.
struct Delivered {
    std::string module;
    std::string text;
    int severity;
    int number;
    bool highlight;
    int64_t position;
};

// A destination that records what reaches it.
struct Sink {
    std::vector<Delivered> got;
    // A bit set of the severities let through. Tests change it after attaching: 31 lacks the bit
    // 32 that debug messages need, and a negative value lets severities outside 0 to 5 through as
    // well.
    int32_t mask = 63;
    // What each write returns, so that a test can make the destination fail while still recording
    // the message.
    RC writeResult = 0;
};

// The argument given to LogDestCreate becomes the context of the later calls, here the fixture's
// Sink. Nothing is allocated, so there is nothing for the destination to release.
RC sinkCreate(void **context, void *argument)
{
    *context = argument;
    return 0;
}
// A missing module is recorded as an empty string. A missing position becomes -1, which differs
// from the zeros the log supplies when a message is written without one. The text must not be
// null, because a std::string is built from it.
RC sinkWrite(void *context, const LOG_POS *position, const char *module, const char *text, LOG_SEVERITY severity,
             int number, bool highlight)
{
    auto *s = static_cast<Sink *>(context);
    s->got.push_back({module ? module : "", text, severity, number, highlight, position ? position->position : -1});
    return s->writeResult;
}
// Reads the field anew on each call, which is what lets a test change the mask between two
// messages without attaching again.
RC sinkMask(void *context, int32_t *mask)
{
    *mask = static_cast<Sink *>(context)->mask;
    return 0;
}

// The two tables differ only in the last entry, the mask function. Where it is null the log has to
// assume a mask by itself, and the delivery test covers that case.
const LOGDEST_FUNCTIONS kSinkWithMask = {sinkCreate, nullptr, sinkWrite, nullptr, nullptr, nullptr, nullptr, sinkMask};
const LOGDEST_FUNCTIONS kSinkWithoutMask = {sinkCreate, nullptr, sinkWrite, nullptr,
                                            nullptr,    nullptr, nullptr,   nullptr};

// Gives each test a fresh log with one source attached. No destination is attached here, because
// one test needs to see how a log behaves without any; the others call attach first.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
        ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
        ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
    }
    // The source holds a reference to the log, so it goes first and LogDestroy then drops the
    // fixture's own. Both run while the sink member still exists, so the destination's context
    // stays valid until the end.
    void TearDown() override
    {
        EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
        EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
    }
    // Attaches a recording destination; the log keeps the only reference.
    void attach(const LOGDEST_FUNCTIONS *functions)
    {
        LogDest *dest = nullptr;
        ASSERT_EQ(LogDestCreate(&dest, 0, functions, &sink), RC_SUCCESS);
        ASSERT_EQ(LogAttachDest(log, dest), RC_SUCCESS);
        ASSERT_EQ(LogDestDestroy(dest), RC_SUCCESS);
    }
    // The position is the number of messages delivered so far, not a serial number: while the log
    // defers, the sink does not grow and successive messages share one position. The text goes
    // through "%s", so per cent signs in it are not read as a format.
    RC say(LOG_SEVERITY severity, const char *text, int flags = 0, const char *module = "MAP")
    {
        LOG_POS pos{static_cast<int64_t>(sink.got.size()), LENGTH_UNIT_BYTES, 0, 0};
        return LogSrcMessage(source, flags, &pos, module, 7, severity, "%s", text);
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Delivered &d : sink.got)
            out.push_back(d.text);
        return out;
    }
    Log *log = nullptr;
    LogSrc *source = nullptr;
    Sink sink;
};

} // namespace

// Runs one message through each combination of masks, flags and deferral. For example, log mask 63
// with destination mask 2 passes an error but drops a fatal message, since both masks must contain
// the severity's bit.
TEST_F(LogTest, DeliveryFollowsTheMasksForcingAndDeferral)
{
    // STORED means nothing arrives at the time of writing and the message comes with the full
    // replay; a deferred message that is DROPPED does not come then either.
    enum Outcome { DROPPED, DELIVERED, STORED };
    const int32_t NONE = 0x7FFFFFFF; // destination without a mask function
    struct Case {
        int32_t logMask;
        int32_t destMask;
        // An int instead of LOG_SEVERITY, so that a case can use 7, a value no mask of 63 has a
        // bit for.
        int severity;
        int flags;
        bool deferred;
        Outcome outcome;
    } cases[] = {
        {0, 63, SEVERITY_ERROR, 0, false, DROPPED},                 // a new log passes nothing...
        {0, 63, SEVERITY_ERROR, LOG_FLAG_FORCED, false, DELIVERED}, // ...but forced messages
        {0, NONE, SEVERITY_DEBUG, LOG_FLAG_FORCED, false, DELIVERED},
        {63, NONE, SEVERITY_DEBUG, 0, false, DELIVERED}, // no mask function: 63
        {LOG_MASK_EVERYTHING, 31, SEVERITY_DEBUG, 0, false, DROPPED},
        {LOG_MASK_EVERYTHING, 31, SEVERITY_VERBOSE, 0, false, DELIVERED},
        {LOG_MASK_EVERYTHING, LOG_MASK_EVERYTHING, SEVERITY_UNKNOWN, 0, false, DELIVERED}, // negative: all
        {LOG_MASK_EVERYTHING, LOG_MASK_EVERYTHING, 7, 0, false, DELIVERED},
        {63, 63, 7, 0, false, DROPPED},
        {63, 63, SEVERITY_UNKNOWN, 0, false, DROPPED},
        {63, 2, SEVERITY_FATAL, 0, false, DROPPED},
        {63, 2, SEVERITY_ERROR, 0, false, DELIVERED},
        {2, 63, SEVERITY_WARNING, 0, false, DROPPED},
        {63, 63, SEVERITY_WARNING, 0, true, STORED},
        {63, 2, SEVERITY_WARNING, 0, true, DROPPED}, // deferral filters first
        {0, 63, SEVERITY_INFO, LOG_FLAG_FORCED, true, STORED},
        {63, 63, SEVERITY_INFO, LOG_FLAG_HIGHLIGHT, false, DELIVERED},
    };
    attach(&kSinkWithMask);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "log mask " << c.logMask << " dest mask " << c.destMask << " severity "
                                        << c.severity << " flags " << c.flags << " deferred " << c.deferred);
        // Attaching replaces the earlier destination. Were it added beside the other one, a
        // delivered message would be recorded twice and the count of 1 would fail.
        attach(c.destMask == NONE ? &kSinkWithoutMask : &kSinkWithMask);
        sink.mask = c.destMask;
        sink.got.clear();
        ASSERT_EQ(LogSetSeverityMask(log, c.logMask), RC_SUCCESS);
        ASSERT_EQ(LogSrcSetDeferred(source, c.deferred), RC_SUCCESS);
        EXPECT_EQ(say(static_cast<LOG_SEVERITY>(c.severity), "message", c.flags), RC_SUCCESS);
        // A deferred case expects 0 here even when its outcome is STORED; only the replay below
        // tells STORED from DROPPED.
        EXPECT_EQ(sink.got.size(), c.outcome == DELIVERED ? 1u : 0u);
        if (c.deferred) {
            ASSERT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS);
            EXPECT_EQ(sink.got.size(), c.outcome == STORED ? 1u : 0u);
            ASSERT_EQ(LogSrcSetDeferred(source, false), RC_SUCCESS);
        }
    }
}

// The mask a query gives is the combination of the log's and the destination's, so it is 0 while
// there is no destination. The log's own mask is kept nevertheless and takes effect once a
// destination is attached.
TEST_F(LogTest, WithoutADestinationEvenForcedMessagesAreDropped)
{
    // Starts at a value the query is not expected to give, so the 0 below must have been written
    // by it.
    int32_t mask = 99;
    ASSERT_EQ(LogSetSeverityMask(log, 63), RC_SUCCESS);
    ASSERT_EQ(LogQuerySeverityMask(log, &mask), RC_SUCCESS);
    EXPECT_EQ(mask, 0);
    EXPECT_EQ(say(SEVERITY_FATAL, "lost", LOG_FLAG_FORCED), RC_SUCCESS);
    attach(&kSinkWithMask);
    sink.mask = 6;
    ASSERT_EQ(LogSrcQuerySeverityMask(source, &mask), RC_SUCCESS);
    // 63 from the log combined with 6 from the sink leaves 6, which shows that the mask set before
    // attaching was not lost.
    EXPECT_EQ(mask, 6);
    EXPECT_TRUE(sink.got.empty());
}

// A replay with true delivers everything stored; with false it delivers only errors, fatal
// messages and forced ones. Either way the store is empty afterwards.
TEST_F(LogTest, ReplayDeliversAllOrOnlyTheImportantOnes)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    ASSERT_EQ(LogSrcSetDeferred(source, true), RC_SUCCESS);
    say(SEVERITY_WARNING, "warning");
    say(SEVERITY_ERROR, "error");
    say(SEVERITY_INFO, "forced info", LOG_FLAG_FORCED);
    say(SEVERITY_FATAL, "fatal");
    say(SEVERITY_INFO, "info");
    EXPECT_TRUE(sink.got.empty());
    ASSERT_EQ(LogSrcReplayMessages(source, false), RC_SUCCESS);
    EXPECT_EQ(texts(), (std::vector<std::string>{"error", "forced info", "fatal"}));
    // Replaying deleted them; the source still defers.
    sink.got.clear();
    // The full replay would deliver the plain warning and info if the short one had merely skipped
    // them; their absence shows they were deleted undelivered.
    ASSERT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS);
    EXPECT_TRUE(sink.got.empty());

    say(SEVERITY_WARNING, "a");
    say(SEVERITY_INFO, "b");
    ASSERT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b"}));
    // The sink was empty when "a" was written, so say() gave it position 0; a message passed on
    // without a position pointer would show -1 here.
    EXPECT_EQ(sink.got[0].position, 0); // the position travels with the stored message
    EXPECT_EQ(sink.got[0].number, 7);
    EXPECT_EQ(sink.got[0].severity, SEVERITY_WARNING);

    // Switching off deletes what is stored without delivering it.
    sink.got.clear();
    say(SEVERITY_ERROR, "dropped at switch-off");
    ASSERT_EQ(LogSrcSetDeferred(source, false), RC_SUCCESS);
    EXPECT_TRUE(sink.got.empty());
    ASSERT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS); // not deferring: nothing
    say(SEVERITY_ERROR, "direct");
    EXPECT_EQ(texts(), std::vector<std::string>{"direct"});
}

// With both masks negative a short replay also delivers messages that are neither forced nor
// errors. With masks of 63 the plain warning in the test before was left out.
TEST_F(LogTest, ANegativeMaskMarksEveryMessageForTheShortReplay)
{
    attach(&kSinkWithMask);
    sink.mask = LOG_MASK_EVERYTHING;
    LogSetSeverityMask(log, LOG_MASK_EVERYTHING);
    LogSrcSetDeferred(source, true);
    say(SEVERITY_DEBUG, "debug");
    say(SEVERITY_WARNING, "warning");
    ASSERT_EQ(LogSrcReplayMessages(source, false), RC_SUCCESS);
    EXPECT_EQ(texts(), (std::vector<std::string>{"debug", "warning"}));
}

// Deferral acts on the whole log: as long as one attached source defers, messages from the others
// are stored too. They share one store, and a replay by the deferring source delivers them along
// with its own.
TEST_F(LogTest, OneDeferringSourceDefersTheWholeLog)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    LogSrc *other = nullptr;
    ASSERT_EQ(LogSrcCreate(&other), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, other), RC_SUCCESS);
    ASSERT_EQ(LogSrcSetDeferred(source, true), RC_SUCCESS);
    ASSERT_EQ(LogSrcMessage(other, 0, nullptr, "GRM", 1, SEVERITY_ERROR, "%s", "from the other source"), RC_SUCCESS);
    EXPECT_TRUE(sink.got.empty());
    // Only a deferring source replays.
    ASSERT_EQ(LogSrcReplayMessages(other, true), RC_SUCCESS);
    EXPECT_TRUE(sink.got.empty());
    ASSERT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS);
    EXPECT_EQ(texts(), std::vector<std::string>{"from the other source"});
    EXPECT_EQ(sink.got[0].position, 0); // no position: zeros
    // A deferring source that goes away no longer holds the log back.
    LogSrcSetDeferred(other, true);
    // The order matters: the other source starts deferring before this one stops, so that it alone
    // holds the log back when it is destroyed. The direct delivery below then proves that
    // destroying it ended the deferral.
    LogSrcSetDeferred(source, false);
    ASSERT_EQ(LogSrcDestroy(other), RC_SUCCESS);
    sink.got.clear();
    say(SEVERITY_ERROR, "direct again");
    EXPECT_EQ(texts(), std::vector<std::string>{"direct again"});
}

// The highlight is a state of the log, not of the message: the first write that asks takes it, and
// later ones go out plain until a reset. It is decided at the time of writing, which is why a
// stored message still has it when replayed.
TEST_F(LogTest, OnlyTheFirstHighlightSinceTheLastResetIsGiven)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    say(SEVERITY_ERROR, "first", LOG_FLAG_HIGHLIGHT);
    say(SEVERITY_ERROR, "second", LOG_FLAG_HIGHLIGHT);
    say(SEVERITY_ERROR, "plain");
    // Called here on a log that is not deferring and has nothing stored; only its effect of making
    // the highlight available again counts.
    ASSERT_EQ(LogDeleteDeferredMessages(log), RC_SUCCESS);
    say(SEVERITY_ERROR, "after reset", LOG_FLAG_HIGHLIGHT);
    ASSERT_EQ(sink.got.size(), 4u);
    EXPECT_TRUE(sink.got[0].highlight);
    EXPECT_FALSE(sink.got[1].highlight);
    EXPECT_FALSE(sink.got[2].highlight);
    EXPECT_TRUE(sink.got[3].highlight);

    // A highlighted message that the filter drops uses the highlight up.
    LogDeleteDeferredMessages(log);
    sink.got.clear();
    // 31 excludes debug, so the next message is lost at the destination's mask, while the error
    // after it still passes.
    sink.mask = 31;
    say(SEVERITY_DEBUG, "dropped by the destination's mask", LOG_FLAG_HIGHLIGHT);
    say(SEVERITY_ERROR, "kept", LOG_FLAG_HIGHLIGHT);
    ASSERT_EQ(texts(), std::vector<std::string>{"kept"});
    EXPECT_FALSE(sink.got[0].highlight);

    // Switching deferral off resets it as well; a stored message keeps its highlight.
    LogSrcSetDeferred(source, true);
    LogSrcSetDeferred(source, false);
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    say(SEVERITY_ERROR, "stored", LOG_FLAG_HIGHLIGHT);
    LogSrcReplayMessages(source, true);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_TRUE(sink.got[0].highlight);
    LogSrcSetDeferred(source, false);
}

// Direct and stored messages are treated differently. Written directly, a trailing newline is
// removed, an empty text is skipped and the module keeps its five letters; stored, the newline and
// the empty text are kept and the module is cut to three.
TEST_F(LogTest, TextsAreCutNewlinesDroppedAndModulesKeptOrCut)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    say(SEVERITY_ERROR, "line\n", 0, "ABCDE");
    std::string longText(2000, 'x');
    say(SEVERITY_ERROR, longText.c_str());
    // A cut never leaves half a character: 1022 bytes and a two-byte one do not fit in 1023.
    std::string accented = std::string(1022, 'y') + "\xC3\xA9";
    say(SEVERITY_ERROR, accented.c_str());
    say(SEVERITY_ERROR, ""); // an empty text is not delivered
    // Outside text is never a format.
    say(SEVERITY_ERROR, "100% %s %n %x");
    // Five messages were written, and the empty one is missing.
    ASSERT_EQ(sink.got.size(), 4u);
    EXPECT_EQ(sink.got[0].text, "line");
    EXPECT_EQ(sink.got[0].module, "ABCDE");
    EXPECT_EQ(sink.got[1].text, std::string(1023, 'x'));
    EXPECT_EQ(sink.got[2].text, std::string(1022, 'y'));
    EXPECT_EQ(sink.got[3].text, "100% %s %n %x");

    sink.got.clear();
    LogSrcSetDeferred(source, true);
    say(SEVERITY_ERROR, "stored\n", 0, "ABCDE");
    say(SEVERITY_ERROR, "");
    LogSrcReplayMessages(source, true);
    // Here the empty text counts, unlike in the direct case above, so both messages arrive.
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0].module, "ABC");
    EXPECT_EQ(sink.got[0].text, "stored\n"); // a stored text keeps its newline
    EXPECT_EQ(sink.got[1].text, "");
    LogSrcSetDeferred(source, false);
}

// A message written again while stored is kept once with its count; what
// makes it another message is its text, severity, module, number and whether
// a short replay delivers it, not its position.
TEST_F(LogTest, AStoredMessageWrittenAgainIsCounted)
{
    struct Write {
        LOG_SEVERITY severity;
        const char *text;
        int flags;
        const char *module;
    };
    struct Case {
        const char *what;
        std::vector<Write> writes;
        // Expected texts in the order of the first write: x, y, x gives "x (2 times)" before "y",
        // because the later x is counted into the one already stored. Messages flagged as written
        // are not merged and keep their places.
        std::vector<std::string> delivered;
    } cases[] = {
        {"the same message three times",
         {{SEVERITY_ERROR, "x", 0, "MAP"}, {SEVERITY_ERROR, "x", 0, "MAP"}, {SEVERITY_ERROR, "x", 0, "MAP"}},
         {"x (3 times)"}},
        {"in between another one",
         {{SEVERITY_ERROR, "x", 0, "MAP"}, {SEVERITY_ERROR, "y", 0, "MAP"}, {SEVERITY_ERROR, "x", 0, "MAP"}},
         {"x (2 times)", "y"}},
        {"another severity", {{SEVERITY_ERROR, "x", 0, "MAP"}, {SEVERITY_WARNING, "x", 0, "MAP"}}, {"x", "x"}},
        {"another module", {{SEVERITY_ERROR, "x", 0, "MAP"}, {SEVERITY_ERROR, "x", 0, "EXP"}}, {"x", "x"}},
        {"forced and not", {{SEVERITY_INFO, "x", 0, "MAP"}, {SEVERITY_INFO, "x", LOG_FLAG_FORCED, "MAP"}}, {"x", "x"}},
        {"written as it is",
         {{SEVERITY_ERROR, "x", LOG_FLAG_AS_WRITTEN, "PYT"},
          {SEVERITY_ERROR, "y", LOG_FLAG_AS_WRITTEN, "PYT"},
          {SEVERITY_ERROR, "x", LOG_FLAG_AS_WRITTEN, "PYT"}},
         {"x", "y", "x"}},
        {"a line break stays at the end",
         {{SEVERITY_ERROR, "x\n", 0, "MAP"}, {SEVERITY_ERROR, "x\n", 0, "MAP"}},
         {"x (2 times)\n"}},
    };
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sink.got.clear();
        // Each case has a deferral of its own, so that no count from the case before carries over;
        // x appears in all of them.
        ASSERT_EQ(LogSrcSetDeferred(source, true), RC_SUCCESS);
        for (const Write &w : c.writes)
            ASSERT_EQ(say(w.severity, w.text, w.flags, w.module), RC_SUCCESS);
        ASSERT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS);
        EXPECT_EQ(texts(), c.delivered);
        ASSERT_EQ(LogSrcSetDeferred(source, false), RC_SUCCESS);
    }

    // Once delivered, the message is only counted, and switching the deferral
    // off says how often it came again; the first position is kept.
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    // The three writes differ only in position, so they become one message with a count of 3 that
    // keeps the first position, 40.
    for (int64_t at : {40, 50, 60}) {
        LOG_POS pos{at, LENGTH_UNIT_BITS, 0, 0};
        LogSrcMessage(source, 0, &pos, "MAP", 1, SEVERITY_ERROR, "Variable '%s' not found", "z1");
    }
    LogSrcReplayMessages(source, true);
    EXPECT_EQ(texts(), std::vector<std::string>{"Variable 'z1' not found (3 times)"});
    // Each write is followed by a replay, yet nothing is delivered: the message went out already
    // in this deferral and is now only counted. The five repeats show up in a single message when
    // the deferral is switched off.
    for (int i = 0; i < 5; ++i) {
        LogSrcMessage(source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "Variable '%s' not found", "z1");
        LogSrcReplayMessages(source, true);
    }
    EXPECT_EQ(sink.got.size(), 1u);
    LogSrcSetDeferred(source, false);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Variable 'z1' not found (3 times)",
                                                 "Variable 'z1' not found (5 more times)"}));
    EXPECT_EQ(sink.got[0].position, 40);
    EXPECT_EQ(sink.got[1].position, 40);
    EXPECT_EQ(sink.got[1].severity, SEVERITY_ERROR);

    // A new deferral starts afresh; a message deleted by a short replay
    // without being delivered is stored again when it comes again.
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    say(SEVERITY_INFO, "Variable 'z1' not found");
    say(SEVERITY_INFO, "Try 'A' at pos '0' ...");
    // Neither info message is an error or forced, so this replay deletes both undelivered. The
    // next text is then written twice and arrives as "(2 times)", not 3, and the "Variable" text
    // does not come at all.
    LogSrcReplayMessages(source, false);
    say(SEVERITY_INFO, "Try 'A' at pos '0' ...");
    say(SEVERITY_INFO, "Try 'A' at pos '0' ...");
    LogSrcReplayMessages(source, true);
    LogSrcSetDeferred(source, false);
    EXPECT_EQ(texts(), std::vector<std::string>{"Try 'A' at pos '0' ... (2 times)"});
}

// What a source did to the stored messages since a mark is done again as
// writing the same again would: the messages it wrote to (stored anew or
// counted into one stored before the mark) in the order it first wrote to
// them, the highlight its first write that asked for it takes (a dropped
// one, or one only counted after its delivery, too; one asked for before
// the mark not), and a replay that let go of what was stored.  Only how
// often each came differs.  Another source's messages are not its own.
TEST_F(LogTest, WhatASourceStoredSinceAMarkIsStoredAgainAlike)
{
    attach(&kSinkWithMask);
    // Leaves out debug, so the debug message in the lambda below is dropped by the log's own mask
    // while it can still use up the highlight.
    LogSetSeverityMask(log, LOG_MASK_UP_TO_VERBOSE);
    // c was delivered before: its highlight, when it asks, goes to no message
    auto writes = [&](bool letGo, bool droppedHighlight, bool bAsks, bool cAsks) {
        say(SEVERITY_WARNING, "a");
        say(SEVERITY_WARNING, "b", bAsks ? LOG_FLAG_HIGHLIGHT : 0);
        if (letGo)
            LogSrcReplayMessages(source, false);
        say(SEVERITY_ERROR, "c", cAsks ? LOG_FLAG_HIGHLIGHT : 0);
        if (droppedHighlight)
            say(SEVERITY_DEBUG, "dropped", LOG_FLAG_HIGHLIGHT);
        // Counted into the message stored before the mark, unless letGo has deleted that one; then
        // it is stored anew.
        say(SEVERITY_WARNING, "before", LOG_FLAG_HIGHLIGHT);
    };
    // what the sink got, without how often each came
    auto seen = [&]() {
        // Counts may differ between the two runs, so they are removed: a highlighted "x (2 times)"
        // from MAP becomes "MAP/h x", and a message that only says "more times" is left out
        // altogether.
        static const std::regex count(" \\(\\d+ times\\)$"), again(" \\(\\d+ more times?\\)$");
        std::vector<std::string> out;
        for (const Delivered &d : sink.got)
            if (!std::regex_search(d.text, again))
                out.push_back(std::regex_replace(d.module + (d.highlight ? "/h " : " ") + d.text, count, ""));
        return out;
    };
    int compared = 0;
    for (bool letGo : {false, true}) {
        for (int asks = 0; asks < 8; asks++) {
            // The three low bits of asks choose the variants: 5, for instance, is 1 plus 4, so the
            // dropped message and c ask for the highlight, while b asked before the mark.
            bool droppedHighlight = asks & 1, bAsks = asks & 2, cAsks = asks & 4;
            SCOPED_TRACE(std::string(letGo ? "let go of" : "kept") + (droppedHighlight ? ", dropped highlight" : "") +
                         (bAsks ? ", b asks" : ", b asked before") + (cAsks ? ", c asks" : ""));
            // Leaves c delivered and "before" waiting in the store. If b is not to ask after the
            // mark, it asks here, so the highlight is already taken when the mark is set.
            auto before = [&]() {
                say(SEVERITY_ERROR, "c");
                LogSrcReplayMessages(source, false);
                say(SEVERITY_WARNING, "before");
                if (!bAsks)
                    say(SEVERITY_WARNING, "b", LOG_FLAG_HIGHLIGHT);
            };
            // between the two: what was stored goes, and another message waits
            auto between = [&]() {
                LogSrcReplayMessages(source, false);
                say(SEVERITY_WARNING, "between");
            };
            // The reference run simply writes the sequence twice. The second run writes it once,
            // takes out what was stored since the mark and stores that again; both must look the
            // same to the destination.
            sink.got.clear();
            ASSERT_EQ(LogSrcSetDeferred(source, true), RC_SUCCESS);
            before();
            writes(letGo, droppedHighlight, bAsks, cAsks);
            between();
            writes(letGo, droppedHighlight, bAsks, cAsks);
            LogSrcReplayMessages(source, true);
            LogSrcSetDeferred(source, false);
            std::vector<std::string> twice = seen();

            sink.got.clear();
            LogSrcSetDeferred(source, true);
            before();
            LOG_STORED_MARK mark{};
            ASSERT_EQ(LogSrcMarkStored(source, &mark), RC_SUCCESS);
            writes(letGo, droppedHighlight, bAsks, cAsks);
            LogStored *stored = nullptr;
            // 16 is the most messages to take; going over it is an error, as tested at the end.
            // The result belongs to the caller, who frees it with LogStoredDestroy.
            ASSERT_EQ(LogSrcStoredSince(source, &mark, 16, &stored), RC_SUCCESS);
            ASSERT_NE(stored, nullptr);
            // Comes after taking the messages out, because its replay empties the store: what was
            // taken must stand on its own.
            between();
            ASSERT_EQ(LogSrcStoreAgain(source, stored), RC_SUCCESS);
            // Destroyed before the replay, which shows that the log no longer needs it once the
            // messages are stored again.
            LogStoredDestroy(stored);
            LogSrcReplayMessages(source, true);
            LogSrcSetDeferred(source, false);
            EXPECT_EQ(seen(), twice);
            compared++;
        }
    }
    // Two values of letGo times eight of asks; makes sure the comparison ran for each combination.
    EXPECT_EQ(compared, 16);

    LogSrcSetDeferred(source, true);
    LOG_STORED_MARK mark{};
    LogStored *stored = nullptr;
    // another source's messages, and nothing let go of: nothing to do again
    LogSrc *other = nullptr;
    ASSERT_EQ(LogSrcCreate(&other), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, other), RC_SUCCESS);
    LogSrcMarkStored(source, &mark);
    LogSrcMessage(other, 0, nullptr, "EXP", 1, SEVERITY_ERROR, "%s", "other");
    EXPECT_EQ(LogSrcStoredSince(source, &mark, 16, &stored), RC_SUCCESS);
    EXPECT_EQ(stored, nullptr);
    LogSrcDestroy(other);
    // more than asked for is not kept
    say(SEVERITY_WARNING, "one");
    say(SEVERITY_WARNING, "two");
    // The same mark is used again: "one" and "two" came after it, which is more than the limit of
    // 1, so an error is returned and the pointer stays null.
    EXPECT_EQ(LogSrcStoredSince(source, &mark, 1, &stored), RC_OUT_OF_RANGE);
    EXPECT_EQ(stored, nullptr);
    LogSrcSetDeferred(source, false);
}

// What a source wrote since a mark, taken back, is as if it had not been
// written, back to the last time the stored messages were let go of: new
// messages, counts and the highlight alike.  Nothing is taken back where
// another source wrote meanwhile.
TEST_F(LogTest, WhatASourceStoredSinceAMarkIsTakenBack)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, LOG_MASK_UP_TO_VERBOSE);
    // One message of each kind matters for the variant with a short replay: it delivers the error
    // "e" and deletes the warning "w".
    auto before = [&]() {
        say(SEVERITY_WARNING, "w");
        say(SEVERITY_ERROR, "e");
    };
    // a message counted, new ones of both kinds, one as written, one asking for the highlight
    auto firstHalf = [&](bool asks) {
        say(SEVERITY_WARNING, "w");
        say(SEVERITY_ERROR, "new error", asks ? LOG_FLAG_HIGHLIGHT : 0);
    };
    auto secondHalf = [&](bool asks) {
        say(SEVERITY_WARNING, "new warning", asks ? LOG_FLAG_HIGHLIGHT : 0);
        say(SEVERITY_WARNING, "printed", LOG_FLAG_AS_WRITTEN);
        say(SEVERITY_ERROR, "e");
    };
    auto after = [&]() {
        // Asks for the highlight so that the comparison also shows whether taking back returned
        // it.
        say(SEVERITY_WARNING, "after", LOG_FLAG_HIGHLIGHT);
        say(SEVERITY_ERROR, "e");
    };
    // how often a message came after its delivery stays counted
    auto seen = [&]() {
        // After a delivery of "e", the reference run may say "1 more time" where the other says 2,
        // so each such ending becomes "(again)" and only the fact of a repeat is compared.
        static const std::regex again(" \\(\\d+ more times?\\)$");
        std::vector<std::string> out;
        for (const Delivered &d : sink.got)
            out.push_back(std::regex_replace(d.text, again, " (again)") + (d.highlight ? " /h" : ""));
        return out;
    };
    int compared = 0;
    for (bool letGo : {false, true}) {
        for (bool asks : {false, true}) {
            SCOPED_TRACE(std::string(letGo ? "let go of between" : "kept") + (asks ? ", asking" : ""));
            // as if only what came before the last let-go had been written
            sink.got.clear();
            LogSrcSetDeferred(source, true);
            before();
            // The expected result depends on the short replay: without it both halves must vanish,
            // so neither is written here; with it the first half has been let go of and cannot be
            // taken back, so it is written and replayed.
            if (letGo) {
                firstHalf(asks);
                LogSrcReplayMessages(source, false);
            }
            after();
            LogSrcReplayMessages(source, true);
            LogSrcSetDeferred(source, false);
            std::vector<std::string> expected = seen();

            sink.got.clear();
            LogSrcSetDeferred(source, true);
            before();
            LOG_STORED_MARK mark{};
            ASSERT_EQ(LogSrcMarkStored(source, &mark), RC_SUCCESS);
            firstHalf(asks);
            if (letGo)
                LogSrcReplayMessages(source, false);
            secondHalf(asks);
            bool undone = false;
            ASSERT_EQ(LogSrcTakeBackStored(source, &mark, &undone), RC_SUCCESS);
            EXPECT_TRUE(undone);
            after();
            LogSrcReplayMessages(source, true);
            LogSrcSetDeferred(source, false);
            EXPECT_EQ(seen(), expected);
            compared++;
        }
    }
    EXPECT_EQ(compared, 4);

    // another source wrote meanwhile: all stays
    LogSrc *other = nullptr;
    ASSERT_EQ(LogSrcCreate(&other), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, other), RC_SUCCESS);
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    LOG_STORED_MARK mark{};
    LogSrcMarkStored(source, &mark);
    say(SEVERITY_WARNING, "mine");
    LogSrcMessage(other, 0, nullptr, "EXP", 1, SEVERITY_WARNING, "%s", "other");
    // Preset to true, the opposite of what is expected, so the false below must come from the
    // call, which still returns success when it takes nothing back.
    bool undone = true;
    EXPECT_EQ(LogSrcTakeBackStored(source, &mark, &undone), RC_SUCCESS);
    EXPECT_FALSE(undone);
    LogSrcReplayMessages(source, true);
    LogSrcSetDeferred(source, false);
    EXPECT_EQ(seen(), (std::vector<std::string>{"mine", "other"}));
    LogSrcDestroy(other);
}

// A deferring log keeps a bounded number of different messages, whatever is
// written to it; the replay says how many it left out, and a short replay
// counts only those it would have delivered.
TEST_F(LogTest, TheStoreHasACeilingAndSaysWhatItLeftOut)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    const int written = 30000;
    for (bool all : {true, false}) {
        SCOPED_TRACE(all ? "all" : "forced only");
        sink.got.clear();
        LogSrcSetDeferred(source, true);
        for (int i = 0; i < written; ++i)
            ASSERT_EQ(LogSrcMessage(source, i % 3 == 0 ? LOG_FLAG_FORCED : 0, nullptr, "MAP", 1, SEVERITY_INFO,
                                    "Try 'A' at pos '%d' ...", i),
                      RC_SUCCESS);
        ASSERT_EQ(LogSrcReplayMessages(source, all), RC_SUCCESS);
        LogSrcSetDeferred(source, false);
        ASSERT_FALSE(sink.got.empty());
        // The last delivery is the notice about what was left out, not a stored message.
        size_t kept = sink.got.size() - 1;
        EXPECT_LE(kept, 10000u);
        // the first ones are kept, the last delivery says what went
        EXPECT_EQ(sink.got.front().text, "Try 'A' at pos '0' ...");
        size_t bytes = 0;
        for (const Delivered &d : sink.got)
            bytes += d.text.size();
        EXPECT_LE(bytes, 10001u * 64);
        // For the full replay 30000 - 10000 = 20000. For the short one only forced messages count:
        // 10000 were written and 3334 of them lie among the first 10000 kept, which leaves 6666.
        uint64_t leftOut = all ? written - 10000 : (written + 2) / 3 - (10000 + 2) / 3;
        EXPECT_EQ(sink.got.back().text,
                  std::to_string(leftOut) + " more messages were left out (at most 10000 different messages are kept)");
        // The notice is a warning, yet it also comes with the short replay, which leaves out
        // ordinary warnings.
        EXPECT_EQ(sink.got.back().severity, SEVERITY_WARNING);
        EXPECT_EQ(sink.got.back().module, "LOG");
    }
    // messages written as they are count against it as well
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    // The texts are identical, but messages flagged as written are not merged, so each takes a
    // place: 10000 are kept and 500 left out.
    for (int i = 0; i < 10500; ++i)
        LogSrcMessage(source, LOG_FLAG_AS_WRITTEN, nullptr, "PYT", 1, SEVERITY_ERROR, "Python: '%s'", "");
    LogSrcReplayMessages(source, true);
    LogSrcSetDeferred(source, false);
    ASSERT_EQ(sink.got.size(), 10001u);
    EXPECT_EQ(sink.got[9999].text, "Python: ''");
    EXPECT_EQ(sink.got.back().text, "500 more messages were left out (at most 10000 different messages are kept)");

    // the ceiling holds for the whole deferral, across replays
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    for (int i = 0; i < 12000; ++i) {
        LogSrcMessage(source, 0, nullptr, "MAP", 1, SEVERITY_ERROR, "Try 'A' at pos '%d' ...", i);
        // Replays after 1000 messages, after 2000 and so on. Delivered messages still count
        // against the ceiling, so the last two rounds store nothing, and one notice gives their
        // sum of 2000 instead of 1000 each.
        if (i % 1000 == 999)
            LogSrcReplayMessages(source, true);
    }
    LogSrcSetDeferred(source, false);
    ASSERT_EQ(sink.got.size(), 10001u);
    EXPECT_EQ(sink.got.back().text, "2000 more messages were left out (at most 10000 different messages are kept)");

    // a new deferral starts the count again: nothing left out is said twice
    sink.got.clear();
    LogSrcSetDeferred(source, true);
    say(SEVERITY_ERROR, "alone");
    LogSrcReplayMessages(source, true);
    LogSrcSetDeferred(source, false);
    EXPECT_EQ(texts(), std::vector<std::string>{"alone"});
}

// An error from the destination's write comes back to the caller of LogSrcMessage when writing
// directly, and to the caller of the replay when the message was stored.
TEST_F(LogTest, ADestinationFailureIsReturned)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    sink.writeResult = RC_FILE_WRITE;
    EXPECT_EQ(say(SEVERITY_ERROR, "x"), RC_FILE_WRITE);
    LogSrcSetDeferred(source, true);
    say(SEVERITY_ERROR, "a");
    say(SEVERITY_ERROR, "b");
    testsupport::StderrCapture quiet;
    EXPECT_EQ(LogSrcReplayMessages(source, true), RC_FILE_WRITE);
    quiet.finish();
    // The sink records before it returns its error, so the failed "x" and "a" are listed; "b" was
    // not tried any more.
    EXPECT_EQ(texts(), (std::vector<std::string>{"x", "a"})); // the first failure ends the replay
    sink.got.clear();
    sink.writeResult = 0;
    EXPECT_EQ(LogSrcReplayMessages(source, true), RC_SUCCESS);
    EXPECT_TRUE(sink.got.empty()); // and the stored messages are gone
    LogSrcSetDeferred(source, false);
}

// A source that is not attached to a log refuses queries and messages in the same way as a null
// handle. The second half follows the reference counts of the log.
TEST(Log, NullHandlesAndDetachedSources)
{
    testsupport::StderrCapture quiet;
    LogSrc *source = nullptr;
    ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
    int32_t mask = 0;
    EXPECT_EQ(LogSrcQuerySeverityMask(source, &mask), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogSrcMessage(source, 1, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", "x"), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogSrcMessage(nullptr, 1, nullptr, "MAP", 1, SEVERITY_ERROR, "%s", "x"), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogSrcReplayMessages(nullptr, true), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogAttachSrc(nullptr, source), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogAttachDest(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogDestDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogDestOpen(nullptr, "x"), RC_INVALID_PARAMETER);
    Log *log = nullptr, *second = nullptr;
    ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
    StringFactory *factory = nullptr;
    ASSERT_EQ(LogQueryStringFactory(log, &factory), RC_SUCCESS);
    EXPECT_NE(factory, nullptr);
    ASSERT_EQ(LogCreateReference(&second, log), RC_SUCCESS);
    // Drops only the second reference; the log stays usable through the first handle.
    EXPECT_EQ(LogDestroy(second), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
    EXPECT_EQ(LogDestroy(log), RC_SUCCESS); // the source still holds it
    Log *attached = nullptr;
    ASSERT_EQ(LogSrcQueryLog(source, &attached), RC_SUCCESS);
    EXPECT_EQ(attached, log);
    // Releases the last reference to the log, so the pointers to it must not be used from here on.
    EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
    quiet.finish();
}

TEST(LogFile, WritesLinesWithExactlyOneNewline)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("out.log");
    testsupport::WriteFile(path, "old content that must go\n");
    Log *log = nullptr;
    LogSrc *source = nullptr;
    LogDest *dest = nullptr;
    ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
    ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
    ASSERT_EQ(LogDestCreateFile(&dest, 1), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
    ASSERT_EQ(LogAttachDest(log, dest), RC_SUCCESS);
    ASSERT_EQ(LogSetSeverityMask(log, 63), RC_SUCCESS);
    ASSERT_EQ(LogDestOpen(dest, path.c_str()), RC_SUCCESS);
    EXPECT_TRUE(LogDestIsOpened(dest));
    LogSrcMessage(source, 0, nullptr, "LUA", 0, SEVERITY_INFO, "%s", "one");
    LogSrcMessage(source, 0, nullptr, "LUA", 0, SEVERITY_INFO, "%s", "two\n");
    LogSrcMessage(source, 0, nullptr, "LUA", 0, SEVERITY_INFO, "%s", "");
    LogSrcMessage(source, 0, nullptr, "LUA", 0, SEVERITY_INFO, "%d%%", 50);
    // The destination is still open, so its output is flushed before the file is read from
    // outside.
    ASSERT_EQ(LogDestFlush(dest), RC_SUCCESS);
    // A newline is added where it is missing and not doubled where it is there. The empty text
    // leaves no line, and "%d%%" with 50 gives "50%". The old content is gone because opening
    // starts the file anew.
    EXPECT_EQ(testsupport::ReadFile(path), "one\ntwo\n50%\n");
    LogSrcSetDeferred(source, true);
    LogSrcMessage(source, 0, nullptr, "LUA", 0, SEVERITY_INFO, "%s", "three\n");
    LogSrcReplayMessages(source, true);
    LogSrcSetDeferred(source, false);
    EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
    EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
    // Unlike the fixture's attach(), this test keeps its own reference, so the destination
    // outlives the log.
    EXPECT_EQ(LogDestDestroy(dest), RC_SUCCESS); // closes the file
    EXPECT_EQ(testsupport::ReadFile(path), "one\ntwo\n50%\nthree\n");
}

// Calls the file destination's functions without a log. Flushing and closing succeed with no file
// open, while writing does not.
TEST(LogFile, FileFunctionsDirectly)
{
    testsupport::TempDir dir;
    void *context = nullptr;
    ASSERT_EQ(LogFileCreate(&context, nullptr), RC_SUCCESS);
    EXPECT_EQ(LogFileWriteString(context, nullptr, "x", 1), RC_INVALID_CONTEXT); // not open
    EXPECT_EQ(LogFileFlush(context), RC_SUCCESS);
    EXPECT_EQ(LogFileClose(context), RC_SUCCESS);
    ASSERT_EQ(LogFileOpen(context, dir.file("f").c_str()), RC_SUCCESS);
    EXPECT_EQ(LogFileWriteString(context, nullptr, "abc\n", 0), RC_SUCCESS); // length 0: nothing
    // Only the first 4 bytes count, and they end in a newline, so none is added; the "de" below
    // has none and gets one.
    EXPECT_EQ(LogFileWriteString(context, nullptr, "abc\nignored", 4), RC_SUCCESS);
    EXPECT_EQ(LogFileWriteString(context, nullptr, "de", 2), RC_SUCCESS);
    EXPECT_EQ(LogFileClose(context), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(dir.file("f")), "abc\nde\n");
    EXPECT_EQ(LogFileDestroy(context), RC_SUCCESS);
}

TEST(LogFile, AFailedOpenIsReturnedOnceThenOnlySaid)
{
    testsupport::TempDir dir;
    // The parent folders do not exist, so opening fails each time.
    const std::string path = dir.file("missing/folder/out.log");
    LogDest *dest = nullptr;
    ASSERT_EQ(LogDestCreateFile(&dest, 0), RC_SUCCESS);
    std::string said;
    {
        testsupport::StderrCapture capture;
        EXPECT_EQ(LogDestOpen(dest, path.c_str()), RC_FILE_OPEN);
        capture.finish();
    }
    {
        testsupport::StderrCapture capture;
        // The second failure returns success and is only reported on stderr, so a caller has to
        // ask LogDestIsOpened to know whether the file is open.
        EXPECT_EQ(LogDestOpen(dest, path.c_str()), RC_SUCCESS);
        said = capture.finish();
    }
    EXPECT_EQ(said, "Error opening trace file '" + path + "'");
    EXPECT_FALSE(LogDestIsOpened(dest));
    EXPECT_EQ(LogDestDestroy(dest), RC_SUCCESS);
}

TEST(LogFile, ALinkInPlaceOfTheFileIsNotFollowed)
{
    testsupport::TempDir dir;
    const std::string target = dir.file("precious");
    testsupport::WriteFile(target, "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), dir.file("out.log").c_str()), 0);
    void *context = nullptr;
    ASSERT_EQ(LogFileCreate(&context, nullptr), RC_SUCCESS);
    // An ordinary open for writing would follow the link and empty the target. Here opening fails
    // instead, and the target keeps its content.
    EXPECT_EQ(LogFileOpen(context, dir.file("out.log").c_str()), RC_FILE_OPEN);
    EXPECT_EQ(LogFileDestroy(context), RC_SUCCESS);
    EXPECT_EQ(testsupport::ReadFile(target), "keep me\n");
}

// A document's log is written by the GUI thread and a mapping thread at once:
// nothing is lost or delivered twice.
TEST_F(LogTest, TwoThreadsWritingOneLog)
{
    attach(&kSinkWithMask);
    LogSetSeverityMask(log, 63);
    LogSrc *mapping = nullptr;
    ASSERT_EQ(LogSrcCreate(&mapping), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, mapping), RC_SUCCESS);
    // The sink has no lock of its own, so its vector stays intact only if the log calls the write
    // function for one message at a time.
    std::thread worker([mapping] {
        for (int i = 0; i < 500; ++i)
            LogSrcMessage(mapping, 0, nullptr, "MAP", i, SEVERITY_ERROR, "mapping %d", i);
    });
    for (int i = 0; i < 500; ++i)
        LogSrcMessage(source, 0, nullptr, "GRM", i, SEVERITY_ERROR, "gui %d", i);
    // Must come before the sink is read and before the worker's source is destroyed. How the two
    // threads interleave varies from run to run, so only the total of 500 + 500 is checked.
    worker.join();
    EXPECT_EQ(sink.got.size(), 1000u);
    EXPECT_EQ(LogSrcDestroy(mapping), RC_SUCCESS);
}
