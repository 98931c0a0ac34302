// What one paint draws besides the text: mapping results in their grammar
// colours, search hits, comparison colours, the half-typed byte, and the
// caret, whose blink repaints only its own pixels.
#include "recordingcore.h"

#include "element.h"
#include "qodiff.h"
#include "qodiffline.h"
#include "qogrammar.h"
#include "results.h"
#include "structure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace hexviewtest;

namespace {

std::vector<uint8_t> Bytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// The fill and stroke calls of a listing, each with the first point of its path.
std::vector<std::string> Shapes(const std::vector<std::string> &listing)
{
    std::vector<std::string> out;
    std::string first;
    for (const std::string &call : listing) {
        if (call.rfind("moveTo", 0) == 0)
            first = call.substr(7);
        else if (call.rfind("fillPath", 0) == 0 || call.rfind("strokePath", 0) == 0)
            out.push_back(call + " @" + first);
    }
    return out;
}

// A grammar with one structure and one element and their colours, and
// results built directly: the structure over [structStart, structEnd), the
// element over [elemStart, elemStart + elemLength).
struct ColouredResults {
    HGRAMMAR grammar = nullptr;
    HSTRUCTURE structure = nullptr;
    StructureElement *element = nullptr;
    HPARSINGRESULTS results = nullptr;

    ColouredResults(const RGBCOLOR &structureFill, const RGBCOLOR &elementFill)
    {
        EXPECT_EQ(GrammarCreate(&grammar, nullptr), RC_SUCCESS);
        EXPECT_EQ(StructureCreate(&structure, grammar), RC_SUCCESS);
        const RGBCOLOR stroke{0, 0.5f, 0};
        EXPECT_EQ(StructureSetFillColor(structure, &structureFill), RC_SUCCESS);
        EXPECT_EQ(StructureSetStrokeColor(structure, &stroke), RC_SUCCESS);
        CoreText name("field");
        EXPECT_EQ(StructureElementCreate(&element, ELEMENT_BINARY, name, true), RC_SUCCESS);
        const RGBCOLOR elementStroke{0.5f, 0, 0};
        EXPECT_EQ(StructureElementSetFillColor(element, &elementFill), RC_SUCCESS);
        EXPECT_EQ(StructureElementSetStrokeColor(element, &elementStroke), RC_SUCCESS);
        EXPECT_EQ(ResultsCreate(&results), RC_SUCCESS);
    }
    void add(uint64_t structStart, uint64_t elemStart, uint64_t elemLength, uint64_t structEnd)
    {
        EXPECT_EQ(ResultsAddStructureStart(results, nullptr, structure, structStart * 8, 0, nullptr, true, nullptr),
                  RC_SUCCESS);
        EXPECT_EQ(ResultsAddStructureElementAt(results, nullptr, element, elemStart * 8,
                                               static_cast<int64_t>(elemLength * 8), 0, nullptr, nullptr),
                  RC_SUCCESS);
        EXPECT_EQ(ResultsAddStructureEnd(results, nullptr, structEnd * 8, nullptr), RC_SUCCESS);
    }
    ~ColouredResults()
    {
        ResultsDestroy(results);
        StructureElementDestroy(element);
        StructureDestroy(structure);
        GrammarDestroy(grammar);
    }
};

class PaintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetTestFont(core);
        core.setBytesPerLine(16);
        core.setBytesPerColumn(4);
        bytes.attach(core);
        core.resize(700);
        core.height = 17 * 4;
    }
    ArrayFixture bytes{Bytes(16 * 64)};
    RecordingCore core;
};

TEST_F(PaintTest, ResultsInTheirGrammarColoursAndWhiteMeansOutlineOnly)
{
    const RGBCOLOR white{1, 1, 1};
    ColouredResults r(RGBCOLOR{0.2f, 0.4f, 0.6f}, white);
    r.add(0, 4, 8, 32);
    core.setResults(r.results);
    const auto shapes = Shapes(core.paintListing(HexRect{0, 0, 700, 68}));
    // The structure with fill and outline (shape without inset), the white
    // element only outlined (inset shape), in the hex column only.
    int structureFills = 0, elementFills = 0, elementStrokes = 0;
    for (const std::string &s : shapes) {
        if (s.rfind("fillPath #336699", 0) == 0)
            structureFills++;
        if (s.rfind("fillPath #FFFFFF", 0) == 0)
            elementFills++;
        if (s.rfind("strokePath #800000", 0) == 0) {
            elementStrokes++;
            // x(4) = hexX + 1 - 4 + 4 * 24
            EXPECT_EQ(s.substr(s.find('@') + 1), Number(core.hexX() + 1 - 4 + 96) + " 1.0");
        }
    }
    EXPECT_GE(structureFills, 1);
    EXPECT_EQ(elementFills, 0);
    EXPECT_EQ(elementStrokes, 1);
}

// The walk through the results starts at the first painted byte even when no
// result covers it: results further down the view keep their colours.
TEST_F(PaintTest, ResultsBelowAGapAtTheTopAreStillPainted)
{
    ColouredResults r(RGBCOLOR{0.2f, 0.4f, 0.6f}, RGBCOLOR{0.6f, 0.2f, 0.2f});
    r.add(40, 40, 4, 48); // line 2, the top line 0 lies in a gap
    core.setResults(r.results);
    const auto shapes = Shapes(core.paintListing(HexRect{0, 0, 700, 68}));
    EXPECT_NE(std::find_if(shapes.begin(), shapes.end(),
                           [](const std::string &s) { return s.rfind("fillPath #993333", 0) == 0; }),
              shapes.end());
    // Scrolled so that the results lie above the view: nothing of them.
    core.setScrollY(17 * 10, false);
    const auto later = Shapes(core.paintListing(HexRect{0, 0, 700, 68}));
    EXPECT_TRUE(later.empty());
    core.setResults(nullptr);
}

TEST_F(PaintTest, SearchHitsIncludingOneThatStartsAboveTheView)
{
    HSORTCOL hits = nullptr;
    ASSERT_EQ(SortcolCreate(&hits, ByteArrayComparePositions, nullptr, nullptr), RC_SUCCESS);
    std::vector<BYTEARRAYRANGE> ranges = {{30, 40}, {100, 2}, {400, 1}};
    for (BYTEARRAYRANGE &r : ranges)
        ASSERT_EQ(SortcolAppend(hits, &r.pos, &r), RC_SUCCESS);
    core.setSearchHits(hits);
    core.setScrollY(17 * 3, false); // first line 3: bytes 48 on
    const auto shapes = Shapes(core.paintListing(HexRect{0, 0, 700, 68}));
    std::vector<std::string> hitFills;
    for (const std::string &s : shapes)
        if (s.rfind("fillPath #FFFF00", 0) == 0)
            hitFills.push_back(s);
    // Hits 30..69 (reaching in from above) and 100..101, hex and text shapes;
    // 400 lies below the view.
    ASSERT_EQ(hitFills.size(), 4u);
    // The first starts on line 1, two lines above the view.
    EXPECT_EQ(hitFills[0].substr(hitFills[0].find('@') + 1), Number(core.hexX() + 1 - 4 + 14 * 24) + " -33.0");
    core.setSearchHits(nullptr);
    SortcolDestroy(hits);
}

TEST(HexViewPaint, ComparisonColoursByRunsOfEqualAttribute)
{
    ArrayFixture reference({'A', 'B', 'C', 'D'});
    ArrayFixture candidate({'A', 'B', 'X', 'Y', 'Z', 'D'});
    Diff *diff = nullptr;
    DiffLineMap *map = nullptr;
    LineProducer *side = nullptr;
    ASSERT_EQ(DiffCreate(&diff, nullptr), RC_SUCCESS);
    ASSERT_EQ(DiffLineMapCreate(&map, diff), RC_SUCCESS);
    ASSERT_EQ(LineProducerCreateDiff(&side, reference.array, reference.factory, map, 0), RC_SUCCESS);
    ASSERT_EQ(LineProducerSetBytesPerLine(side, 8), RC_SUCCESS);
    ASSERT_EQ(DiffCompute(diff, DIFF_ALGORITHM_BYTE_BY_BYTE, reference.array, candidate.array), RC_SUCCESS);
    {
        RecordingCore core;
        SetTestFont(core);
        core.setViewControlsBytesPerLine(false);
        core.setByteArray(reference.array);
        core.setLineProducer(side);
        core.resize(500);
        EXPECT_EQ(core.bytesPerLine(), 8); // the comparison decides
        std::vector<std::string> fills;
        for (const std::string &call : core.paintListing(HexRect{0, 0, 500, 17}))
            if (call.rfind("fillRect", 0) == 0)
                fills.push_back(call);
        // Equal AB, different CD, not matched for the rest: hex and text runs.
        const double hx = core.hexX() - 4, tx = core.textX();
        const std::vector<std::string> expected = {
            "fillRect " + Number(hx) + " 0.0 48.0 17.0 #66FF66",
            "fillRect " + Number(tx) + " 0.0 16.0 17.0 #66FF66",
            "fillRect " + Number(hx + 48) + " 0.0 48.0 17.0 #FF6666",
            "fillRect " + Number(tx + 16) + " 0.0 16.0 17.0 #FF6666",
            "fillRect " + Number(hx + 96) + " 0.0 96.0 17.0 #CCCCCC",
            "fillRect " + Number(tx + 32) + " 0.0 32.0 17.0 #CCCCCC",
        };
        ASSERT_GE(fills.size(), expected.size() + 2);
        EXPECT_EQ(std::vector<std::string>(fills.end() - 6, fills.end()), expected);
        core.setLineProducer(nullptr);
    }
    LineProducerDestroy(side);
    DiffLineMapDestroy(map);
    DiffDestroy(diff);
}

TEST_F(PaintTest, HalfTypedByteInInsertModeIsMarked)
{
    core.toggleInsertMode();
    core.manager().setCursorPosition(17);
    CoreText digit("7");
    core.textInput(digit);
    ASSERT_TRUE(core.isNibblePending());
    const auto shapes = Shapes(core.paintListing(HexRect{0, 0, 700, 68}));
    ASSERT_EQ(shapes.size(), 1u);
    // Pending input colour (1, 0.85, 0.4) over byte 17: line 1, column 1.
    EXPECT_EQ(shapes[0], "fillPath #FFD966 @" + Number(core.hexX() + 1 - 4 + 24) + " 18.0");
}

TEST_F(PaintTest, CaretBlinkRepaintsOnlyTheCaret)
{
    core.toggleInsertMode();
    core.manager().setCursorPosition(18);
    core.keyRight(); // caret at 19: line 1, column 3
    ASSERT_TRUE(core.timerRunning);
    const HexRect caret = core.caretRect();
    EXPECT_EQ(caret.x, core.hexX() + 3 * 3 * 8 - 1);
    EXPECT_EQ(caret.y, 17.0);
    EXPECT_EQ(caret.width, 1.0);
    EXPECT_EQ(caret.height, 17.0);
    for (int tick = 0; tick < 4; tick++) {
        core.updates = 0;
        core.updateRects.clear();
        core.caretBlink();
        EXPECT_EQ(core.updates, 0) << tick;
        ASSERT_EQ(core.updateRects.size(), 1u) << tick;
        const HexRect r = core.updateRects[0];
        EXPECT_EQ(r.x, caret.x);
        EXPECT_EQ(r.y, caret.y);
        EXPECT_EQ(r.width, 1.0);
        EXPECT_EQ(r.height, 17.0);
        EXPECT_EQ(core.caretRect().isEmpty(), tick % 2 == 0);
    }
    // The caret moves with the view: scrolled by one line it is repainted at y 0.
    core.setScrollY(17, false);
    core.updateRects.clear();
    core.caretBlink();
    core.caretBlink();
    ASSERT_FALSE(core.updateRects.empty());
    EXPECT_EQ(core.updateRects.back().y, 0.0);
    // Overwrite mode: no caret and no timer.
    core.toggleInsertMode();
    EXPECT_FALSE(core.timerRunning);
    EXPECT_TRUE(core.caretRect().isEmpty());
}

TEST_F(PaintTest, CaretAfterAFullLastLineStaysOnThatLine)
{
    ArrayFixture small(Bytes(32));
    RecordingCore c;
    SetTestFont(c);
    c.setBytesPerLine(16);
    small.attach(c);
    c.resize(700);
    c.toggleInsertMode();
    c.manager().setCursorPosition(32);
    c.showCaret();
    // Two lines; the caret after byte 31 stands at the end of line 1.
    EXPECT_EQ(c.caretRect().y, 17.0);
    EXPECT_EQ(c.caretRect().x, c.hexX() + 3 * 16 * 8 - 1);
}

} // namespace
