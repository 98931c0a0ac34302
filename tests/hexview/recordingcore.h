// The hex view engine with primitives that write every call into a listing,
// so that layout and drawing are checked without pixels; and a byte array
// fixture with a listener that records the edit brackets.
#ifndef TRELLAN_TEST_HEXVIEW_RECORDINGCORE_H
#define TRELLAN_TEST_HEXVIEW_RECORDINGCORE_H

#include "HexEditor/HexEditorCore.h"

#include "bytearray.h"
#include "lineproducer.h"
#include "qorstring.h"
#include "stringfactory.h"

#include <cstdio>
#include <string>
#include <vector>

namespace hexviewtest {

// Runs the hex view engine without a window: the drawing primitives become lines of text, and the
// other callbacks become counters, flags or stored values that a test can read. A test attaches
// the array and line producer of an ArrayFixture to a RecordingCore, sets the font metrics, and
// compares what paintListing returns. Lines enter the listing only during that call, while
// counters and stored values change at any time. The selection manager counts its signals, and the
// fixture's listener notes edit brackets separately from the drawing.
class RecordingSelectionManager : public SelectionManager {
public:
    explicit RecordingSelectionManager(SelectionObserver *observer) : SelectionManager(observer) {}
    void selectionCountChanged() override { countSignals++; }
    void currentSelectionChanged(Selection *) override { currentSignals++; }
    int countSignals = 0;
    int currentSignals = 0;
};

// Adding 0.5 before the cast rounds to the nearest step: a channel of 0.5 gives 127.5 + 0.5 = 128,
// written as 80. Channels are expected between 0 and 1, which keeps each at two digits.
inline std::string ColorName(const RGBCOLOR &c)
{
    char text[16];
    auto v = [](float f) { return static_cast<int>(f * 255.0f + 0.5f); };
    std::snprintf(text, sizeof text, "#%02X%02X%02X", v(c.red), v(c.green), v(c.blue));
    return text;
}

// One fixed decimal keeps listings comparable as text: 17 becomes "17.0", and differences too
// small for that decimal do not show.
inline std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Converts each unit by itself into one, two or three bytes: 0xB7 becomes C2 B7, and 0x2026
// becomes E2 80 A6. The count alone sets the length, so the units need no terminator.
inline std::string Utf16ToUtf8(const UCCHAR *units, uint32_t count)
{
    std::string out;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned c = units[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class RecordingCore : public HexEditorCore {
public:
    // The base is constructed before manager_, so at that point its address may be stored but the
    // object must not be used yet.
    RecordingCore() : HexEditorCore(&manager_), manager_(this) {}
    // Detaches the array while manager_ and the overrides of this class still exist; by the time
    // the base destructor runs, both are gone.
    ~RecordingCore() override { setByteArray(nullptr); }

    RecordingSelectionManager &manager() { return manager_; }

    void ensurePositionVisible(int64_t position) override
    {
        // Noted even when no scrolling follows, so a test can see the request itself.
        visibleRequests.push_back(position);
        // As the widget does: the position's line comes into the view.
        const int64_t b = lineProducerBytesPerLine() > 0 ? lineProducerBytesPerLine() : 1;
        double y = static_cast<double>(position / b) * lineHeight();
        if (y > static_cast<double>(scrollY()))
            y += lineHeight();
        if (y < static_cast<double>(scrollY()))
            setScrollY(static_cast<int64_t>(y), false);
        else if (y > static_cast<double>(scrollY()) + height)
            setScrollY(static_cast<int64_t>(y - height), false);
    }
    void currentSelectionChanged(Selection *) override { record("currentSelectionChanged"); }
    void linePropertiesChanged() override
    {
        linePropertyChanges++;
        record("linePropertiesChanged");
    }
    double visibleHeight() override { return height; }
    void setViewMinimumWidth(int width) override { minimumWidthSet = width; }
    void setScrollRange(uint64_t total) override { scrollRange = total; }
    void setScrollPosition(int64_t y) override { scrollPosition = y; }
    double maximumCoordinate() override { return 16777214; }
    void update() override { updates++; }
    void updateRect(const HexRect &rect) override { updateRects.push_back(rect); }
    void beginTextDrawing() override { record("beginTextDrawing"); }
    void endTextDrawing() override { record("endTextDrawing"); }
    void translate(const HexPoint &p) override { record("translate " + Number(p.x) + " " + Number(p.y)); }
    void fillRect(const HexRect &r, const RGBCOLOR &c) override
    {
        record("fillRect " + Number(r.x) + " " + Number(r.y) + " " + Number(r.width) + " " + Number(r.height) + " " +
               ColorName(c));
    }
    void beginPath() override
    {
        // Starting over here means path holds the points of the latest path only; closing,
        // stroking or filling leaves them in place for the test.
        path.clear();
        record("beginPath");
    }
    void closePath() override { record("closePath"); }
    void strokePath(const RGBCOLOR &c) override { record("strokePath " + ColorName(c)); }
    void fillPath(const RGBCOLOR &c) override { record("fillPath " + ColorName(c)); }
    void moveTo(double x, double y) override
    {
        path.push_back(HexPoint{x, y});
        record("moveTo " + Number(x) + " " + Number(y));
    }
    void lineTo(double x, double y) override
    {
        path.push_back(HexPoint{x, y});
        record("lineTo " + Number(x) + " " + Number(y));
    }
    void setPenColor(const RGBCOLOR &c) override { record("setPenColor " + ColorName(c)); }
    void drawText(const HexPoint &p, const UCCHAR *units, uint32_t count) override
    {
        // Kept apart from the listing and stored even when recording is off, so a test can look at
        // the strings without their coordinates.
        texts.push_back(Utf16ToUtf8(units, count));
        record("drawText " + Number(p.x) + " " + Number(p.y) + " \"" + texts.back() + "\"");
    }
    void ctrlUpPressed() override { record("ctrlUpPressed"); }
    void ctrlDownPressed() override { record("ctrlDownPressed"); }
    void startCaretTimer() override
    {
        timerRunning = true;
        setCaretVisible(true);
    }
    void stopCaretTimer() override
    {
        timerRunning = false;
        setCaretVisible(false);
    }
    // Stopping first hides the caret in every case; it comes back only in insert mode with nothing
    // selected. A selection of even one byte therefore leaves timerRunning false.
    void updateCaret() override
    {
        stopCaretTimer();
        if (manager_.isInsertMode() && manager_.totalSelectedLength() == 0)
            startCaretTimer();
    }
    void beep() override { beeps++; }

    // Paints a rectangle and returns the listing of that paint alone.
    std::vector<std::string> paintListing(const HexRect &rect)
    {
        // Only the listing and the texts start afresh; path, updateRects, visibleRequests and the
        // counters carry on from earlier calls, so a test has to reset those itself.
        calls.clear();
        texts.clear();
        recording = true;
        paint(rect);
        recording = false;
        return calls;
    }

    double height = 200;
    bool recording = false;
    std::vector<std::string> calls;
    std::vector<std::string> texts;
    std::vector<HexPoint> path;
    std::vector<HexRect> updateRects;
    std::vector<int64_t> visibleRequests;
    uint64_t scrollRange = 0;
    int64_t scrollPosition = 0;
    // Stays at -1 until the engine sets a width, which tells "never set" from a width of 0.
    int minimumWidthSet = -1;
    int updates = 0;
    int beeps = 0;
    int linePropertyChanges = 0;
    bool timerRunning = false;

private:
    void record(const std::string &call)
    {
        // Calls made outside paintListing, such as those caused by layout or selection changes,
        // are dropped here.
        if (recording)
            calls.push_back(call);
    }

    RecordingSelectionManager manager_;
};

// A byte array over memory with a plain line producer and a listener that
// records the edit brackets ("start <kind> <pos> <len>" / "end").
class ArrayFixture {
public:
    // The listener is registered last, so inserting the initial bytes leaves nothing in brackets.
    // The producer is built on the array and the factory, which is why the destructor releases it
    // before them.
    explicit ArrayFixture(const std::vector<uint8_t> &bytes = {})
    {
        ByteArrayCreate(&array);
        if (!bytes.empty())
            ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size());
        StringFactoryCreate(&factory, nullptr, 0);
        LineProducerCreateSimple(&producer, array, factory);
        ByteArrayAddChangeCallback(array, &ArrayFixture::listen, this);
    }
    ~ArrayFixture()
    {
        ByteArrayRemoveChangeCallback(array, &ArrayFixture::listen, this);
        LineProducerDestroy(producer);
        StringFactoryDestroy(factory);
        ByteArrayDestroy(array);
    }
    // A copy would destroy the same handles twice, and the registered callback would still point
    // at the first object.
    ArrayFixture(const ArrayFixture &) = delete;
    ArrayFixture &operator=(const ArrayFixture &) = delete;

    void attach(HexEditorCore &core)
    {
        core.setByteArray(array);
        core.setLineProducer(producer);
    }

    // Reads the current content through a temporary view, so a test can compare the array after
    // edits; an empty array returns early without creating one.
    std::vector<uint8_t> bytes() const
    {
        BYTEARRAYLENGTH length = 0;
        ByteArrayQueryLength(array, &length);
        std::vector<uint8_t> out;
        if (length == 0)
            return out;
        ByteView *view = nullptr;
        ByteViewCreate(&view, array);
        GROW_ARRAY64 buffer;
        GrowArrayInit(&buffer, 1, nullptr);
        const BYTEARRAYRANGE all{0, length};
        ByteViewReadRange(view, &all, &buffer);
        const auto *p = static_cast<const uint8_t *>(buffer.items);
        // The copy has to be made before the buffer is emptied, since p points into its storage.
        out.assign(p, p + buffer.count);
        GrowArrayEmpty(&buffer);
        ByteViewDestroy(view);
        return out;
    }

    ByteArray *array = nullptr;
    StringFactory *factory = nullptr;
    LineProducer *producer = nullptr;
    std::vector<std::string> brackets;

private:
    // Static so that it can serve as a plain callback; the fixture comes back through context.
    // Operations other than brackets are accepted but not recorded.
    static RC listen(ByteArray *, void *context, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                     const BYTEARRAYRANGE *range)
    {
        auto *self = static_cast<ArrayFixture *>(context);
        if (operation != BYTEARRAY_OPERATION_BRACKET)
            return RC_SUCCESS;
        // A change of kind 1 at position 4 with length 2 gives "start 1 4 2", and without a range
        // "start 1 -". The closing entry carries neither kind nor range.
        if (before)
            self->brackets.push_back("start " + std::to_string(change) + " " +
                                     (range ? std::to_string(range->pos) + " " + std::to_string(range->len) : "-"));
        else
            self->brackets.push_back("end");
        return RC_SUCCESS;
    }
};

// A core string from UTF-8 text, released with the object.
class CoreText {
public:
    // Text is passed as a C string, so anything after an embedded zero byte is left out.
    explicit CoreText(const std::string &utf8) { StringCreateFromUtf8String(&handle_, nullptr, utf8.c_str()); }
    ~CoreText() { StringDestroy(handle_); }
    CoreText(const CoreText &) = delete;
    CoreText &operator=(const CoreText &) = delete;
    // Lends the handle without giving it away; it is valid only while this object lives, which for
    // a temporary means until the end of the full expression.
    operator HSTRING() const { return handle_; }

private:
    HSTRING handle_ = nullptr;
};

// Metrics of a made-up fixed font: 8 pixels wide, 14 high, 15 apart, so a
// line is 17 pixels.
inline void SetTestFont(HexEditorCore &core)
{
    // Coordinates expected in listings follow from these three values, so changing one shifts
    // them: ten characters take 80 pixels here.
    core.setCharWidth(8);
    core.setFontHeight(14);
    core.setLineSpacing(15);
}

} // namespace hexviewtest

#endif
