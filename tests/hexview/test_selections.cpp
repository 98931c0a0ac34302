// Selections: the caret clamped to the file per mode, Shift+arrow moves that
// grow and collapse a selection, an empty file and a file that shrinks under
// the caret; and random sequences of every keyboard and mouse operation
// against a plain model of the same rules (a few integers, no Selection
// objects, no notifications), with the invariants of both modes checked
// after every step.
#include "HexEditor/SelectionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>

namespace {

// Stands in for the view that the manager reports to. It draws nothing and keeps what arrives as
// counters and a last value, so a test can read them afterwards.
class Observer : public SelectionObserver {
public:
    void cursorPositionChanged(int64_t) override {}
    void caretPositionChanged(int64_t) override {}
    void refreshView() override {}
    void selectionCreated() override { created++; }
    void ensurePositionVisible(int64_t p) override { shown = p; }
    // The upper bound is exclusive: with size 10, position 9 is valid and 10 is not, although the
    // insert-mode caret may stand at 10.
    bool isPositionValid(int64_t p) override { return p >= 0 && p < size; }
    void selectionChanged(Selection *) override { changed++; }
    int64_t size = 0;
    int64_t shown = -1;
    int created = 0;
    int changed = 0;
};

// Records the manager's notifications. RunSequence checks that a changed selection count raised
// countSignals and that lastCurrent is the very pointer currentSelection() returns.
class Manager : public SelectionManager {
public:
    explicit Manager(Observer *o) : SelectionManager(o) {}
    void selectionCountChanged() override { countSignals++; }
    void currentSelectionChanged(Selection *s) override { lastCurrent = s; }
    int countSignals = 0;
    Selection *lastCurrent = nullptr;
};

struct Fixture {
    explicit Fixture(int64_t size, int bytesPerLine = 16, bool insert = false) : manager(&observer)
    {
        // The observer answers isPositionValid from its own copy of the size, so it must get the
        // same number as the manager.
        observer.size = size;
        manager.setFileSize(size);
        manager.setBytesPerLine(bytesPerLine);
        manager.setInsertMode(insert);
    }
    // Puts the cursor and the selection's inclusive ends into one string, so a single comparison
    // checks both and a dropped selection shows as a missing "sel" part.
    std::string state() const
    {
        std::ostringstream s;
        s << "cursor " << manager.cursorPosition();
        if (const Selection *c = manager.currentSelection())
            s << " sel " << c->start() << ".." << c->end();
        return s.str();
    }
    // Declared before the manager because members are built in this order: the manager's
    // constructor takes the observer's address, and the observer is destroyed after the manager.
    Observer observer;
    Manager manager;
};

// The caret past the end, Shift+Left/Right and Shift+Down/Up from a
// one-byte selection, Select All on an empty file, a file shrinking to 0.
TEST(Selections, ClampingShiftMovesAndEmptyFiles)
{
    {
        // Overwrite mode on 10 bytes: 50 leaves a one-byte selection on 9;
        // insert mode allows 10.
        Fixture f(10);
        f.manager.setCursorPosition(50);
        EXPECT_EQ(f.state(), "cursor 9 sel 9..9");
        Fixture g(10, 16, true);
        g.manager.setCursorPosition(50);
        EXPECT_EQ(g.state(), "cursor 10");
    }
    {
        // Insert mode: Shift+Left, Shift+Left, Shift+Right from 5.
        Fixture f(10, 16, true);
        f.manager.setCursorPosition(5);
        // Caret 5 is the gap before byte 5, so the first step selects byte 4 and the second moves
        // the start to 3. The step right shrinks the selection back to byte 4, and in insert mode
        // that drops it, leaving the caret at its start.
        f.manager.extendLeft();
        EXPECT_EQ(f.state(), "cursor 4 sel 4..4");
        f.manager.extendLeft();
        EXPECT_EQ(f.state(), "cursor 4 sel 3..4");
        f.manager.extendRight();
        EXPECT_EQ(f.state(), "cursor 4");
        EXPECT_EQ(f.manager.selectionCount(), 0);
    }
    {
        // Shift+Down from a one-byte selection at 3 gives 3..19; Shift+Up
        // collapses only at a length of exactly 17.
        Fixture f(100);
        f.manager.setCursorPosition(3);
        f.manager.extendDown();
        EXPECT_EQ(f.state(), "cursor 3 sel 3..19");
        f.manager.extendUp();
        EXPECT_EQ(f.state(), "cursor 3 sel 3..3");
        // Starts again from one byte at 3 with no extend direction left over from the steps above.
        f.manager.setCursorPosition(3);
        f.manager.extendDown();
        f.manager.extendRight(); // 3..20: longer than 17
        // 3..20 is 18 bytes, one more than the length that collapses, so the end goes back one
        // line, 20 - 16 = 4, and the start stays.
        f.manager.extendUp();
        EXPECT_EQ(f.state(), "cursor 3 sel 3..4");
    }
    {
        // Select all on an empty file.
        Fixture f(0);
        EXPECT_FALSE(f.manager.selectAll());
        EXPECT_EQ(f.manager.selectionCount(), 0);
    }
    {
        // The file shrinks to 0 under a cursor at 5.
        Fixture f(10, 16, true);
        f.manager.setCursorPosition(5);
        // In insert mode the caret may equal the size but not exceed it, so the old 5 has to
        // become 0.
        f.manager.setFileSize(0);
        EXPECT_EQ(f.manager.cursorPosition(), 0);
    }
}

// The edges where a literal reading would select a byte that does not exist
// or the byte on the wrong side of the caret.
TEST(Selections, NoSelectionPastTheEndOrBeforeTheStart)
{
    {
        Fixture f(10, 16, true);
        f.manager.setCursorPosition(10);
        EXPECT_FALSE(f.manager.extendRight()); // nothing after the caret
        EXPECT_EQ(f.manager.selectionCount(), 0);
        // Caret 10 stands after the last byte. The selection begins on byte 9 and the line down is
        // cut off at byte 9 too, which gives 9..9.
        f.manager.extendDown(); // a selection made at the end covers the last byte
        ASSERT_NE(f.manager.currentSelection(), nullptr);
        EXPECT_EQ(f.manager.currentSelection()->end(), 9);
    }
    {
        Fixture f(10, 16, true);
        f.manager.setCursorPosition(0);
        EXPECT_FALSE(f.manager.extendLeft()); // nothing before the caret
        EXPECT_EQ(f.manager.selectionCount(), 0);
    }
    {
        // An empty file in overwrite mode keeps the cursor at 0.
        Fixture f(0);
        f.manager.setCursorPosition(7);
        EXPECT_EQ(f.manager.cursorPosition(), 0);
        EXPECT_FALSE(f.manager.extendDown());
        EXPECT_FALSE(f.manager.extendToFileEnd());
        EXPECT_EQ(f.manager.selectionCount(), 0);
    }
}

// A selection of 10 GiB is two numbers.
TEST(Selections, HugeSelectionsStay64Bit)
{
    // The ll suffix makes the shift 64-bit; 10 << 30 does not fit a 32-bit int. The manager is
    // given just this number, with no bytes behind it.
    const int64_t size = 10ll << 30;
    Fixture f(size);
    f.manager.setCursorPosition(size - 1);
    EXPECT_TRUE(f.manager.extendToFileStart());
    EXPECT_EQ(f.manager.totalSelectedLength(), size);
    EXPECT_TRUE(f.manager.isPositionSelected((5ll << 30) + 3));
    EXPECT_EQ(f.manager.currentSelection()->middle(), (size - 1) / 2);
    // The press lies past the middle of 0..size-1, so the start is kept and the end moves,
    // although the selection was last extended at its start.
    f.manager.pressAt(size - 100, true);
    EXPECT_EQ(f.manager.currentSelection()->start(), 0);
    EXPECT_EQ(f.manager.currentSelection()->end(), size - 100);
}

// Selections handed out in signals stay valid, and the manager does not grow
// with every selection made and dropped.
TEST(Selections, DroppedSelectionsAreReused)
{
    Fixture f(100, 16, true);
    f.manager.setCursorPosition(10);
    f.manager.extendRight();
    Selection *first = f.manager.currentSelection();
    // In insert mode setCursorPosition drops the selection and extendRight makes a new one, so
    // each round is one drop and one creation. The % 50 keeps the caret in 10..59, where there is
    // a byte to select.
    for (int i = 0; i < 1000; i++) {
        f.manager.setCursorPosition(10 + i % 50);
        f.manager.extendRight();
    }
    // Compares addresses, not positions: the object of the first selection must be the one still
    // in use.
    EXPECT_EQ(f.manager.currentSelection(), first);
}

// ---------------------------------------------------------------- the model

struct Model {
    // The first three members have no defaults and are filled by position in RunSequence's Model
    // m{size, bytesPerLine, insert}, so their order matters. b is the bytes per line.
    int64_t size;
    int64_t b;
    bool insert;
    // While this is false, anchor and cursor hold stale values, and lo(), hi() and len() mean
    // nothing.
    bool has = false;
    int64_t anchor = 0, cursor = 0; // of the selection
    int64_t caret = 0;              // the manager's cursor position
    // Which end the last extension moved: 0 none, 1 the start, 2 the end. It is compared with the
    // manager's extendDirection() after each step.
    int dir = 0;

    int64_t lo() const { return std::min(anchor, cursor); }
    int64_t hi() const { return std::max(anchor, cursor); }
    // Both ends are inclusive, so the shortest selection has length 1 and "empty" can only be
    // expressed by has being false.
    int64_t len() const { return hi() - lo() + 1; }
    // An empty file gives 0 here although it has no byte 0, so code that selects up to last() has
    // to rule out size 0 first, which ensure() does by creating nothing.
    int64_t last() const { return size > 0 ? size - 1 : 0; }
    void select(int64_t a, int64_t c)
    {
        has = true;
        anchor = a;
        cursor = c;
    }
    // Dropping a selection puts the caret at its start: 3..7 leaves 3, whichever end was the
    // moving one.
    void clear()
    {
        if (has)
            caret = lo();
        has = false;
    }
    // Most extending operations start here. An insert-mode caret at the end is pulled back onto a
    // byte: size 10 and caret 10 select 9..9.
    void ensure()
    {
        if (has || size <= 0)
            return;
        caret = std::max<int64_t>(0, std::min(caret, size - 1));
        select(caret, caret);
    }
    bool setCursor(int64_t p)
    {
        dir = 0;
        bool changed = has && len() > 1;
        // The selection goes first because clear() moves the caret, and the comparison with p
        // below has to see the moved caret.
        if (insert && has) {
            clear();
            changed = true;
        }
        p = std::max<int64_t>(p, 0);
        // With size 10, a request for 50 becomes 10 in insert mode, the gap after the last byte,
        // and 9 in overwrite mode, the last byte itself.
        if (size <= 0)
            p = 0;
        else if (insert)
            p = std::min(p, size);
        else if (p >= size)
            p = size - 1;
        changed = changed || p != caret;
        caret = p;
        if (!insert) {
            ensure();
            if (has) {
                changed = changed || anchor != p || cursor != p;
                select(p, p);
            }
        }
        return changed;
    }
    void moveLeft()
    {
        if (has) {
            if (len() == 1 && lo() == 0 && !insert)
                return;
            // A longer selection collapses before it moves: 3..7 goes to 3 in both modes. A single
            // byte at 5 goes to 4 in overwrite mode, but to the gap 5 at its left edge in insert
            // mode.
            setCursor(len() > 1 || insert ? lo() : lo() - 1);
        } else {
            setCursor(caret - 1);
        }
    }
    void moveRight()
    {
        if (has) {
            if (len() == 1 && hi() == size - 1 && !insert)
                return;
            // From 3..7, overwrite mode lands on byte 7 and insert mode on gap 8, just behind it.
            // A single byte steps on by one in both modes.
            setCursor(len() == 1 || insert ? hi() + 1 : hi());
        } else {
            setCursor(caret + 1);
        }
    }
    void moveUp()
    {
        // With 16 bytes per line, a selection on byte 5 asks for -11 and setCursor makes that 0,
        // whereas a bare caret at 5 stays where it is because the branch below needs a full line
        // above.
        if (has) {
            if (len() == 1 && lo() == 0)
                return;
            setCursor(lo() - b);
        } else if (caret >= b) {
            setCursor(caret - b);
        }
    }
    void moveDown()
    {
        int64_t column, line;
        if (insert || !has) {
            const int64_t c = has ? cursor : caret;
            column = c % b;
            line = c / b;
        } else {
            column = lo() % b;
            line = hi() / b;
        }
        const int64_t target = std::min(column + (line + 1) * b, insert ? size : last());
        // Returning before setCursor leaves dir as it is. That shows after extendDown on the last
        // byte, which ends as one byte with dir 2.
        if (has && len() == 1 && lo() == target)
            return;
        setCursor(target);
    }
    // The keyboard moves the selection's moving end: the start while the
    // selection grows or shrinks at its start, else the end.
    void moveStart(int64_t to)
    {
        // A target outside the file leaves the selection untouched; it is not clamped.
        if (to < 0 || to >= size)
            return;
        // The start is whichever of the two is smaller. With anchor 3 and cursor 7 the anchor
        // moves, so the selection keeps its orientation.
        if (cursor <= anchor)
            cursor = to;
        else
            anchor = to;
    }
    void moveEnd(int64_t to)
    {
        if (to < 0 || to >= size)
            return;
        if (cursor >= anchor)
            cursor = to;
        else
            anchor = to;
    }
    void extendLeft()
    {
        if (!has) {
            if (insert) {
                if (caret <= 0 || size <= 0)
                    return;
                // Insert mode takes the byte before the caret: caret 5 becomes 4 and ensure() then
                // selects 4..4.
                caret = std::min(caret, size) - 1;
            }
            ensure();
            return;
        }
        // A selection growing at its end shrinks there; otherwise the start moves outwards.
        if (dir == 2)
            moveEnd(hi() - 1);
        else
            moveStart(lo() - 1);
        // A single byte has no moving end, so the next step may grow it either way.
        if (lo() == hi())
            dir = 0;
        else if (dir == 0)
            dir = 1;
    }
    void extendRight()
    {
        if (!has) {
            if (insert && caret >= size)
                return;
            ensure();
            return;
        }
        // moveStart and moveEnd ignore targets outside the file, so the old ends are kept to tell
        // a real change from none. Without that, a step right on a selected last byte would drop
        // the selection in insert mode.
        const int64_t l = lo(), h = hi();
        if (dir == 1)
            moveStart(lo() + 1);
        else
            moveEnd(hi() + 1);
        const bool changed = l != lo() || h != hi();
        if (lo() == hi()) {
            dir = 0;
            if (insert && changed)
                clear();
        } else if (dir == 0) {
            dir = 2;
        }
    }
    void extendDown()
    {
        ensure();
        if (!has)
            return;
        if (dir == 0)
            dir = 2;
        const int64_t s = lo(), e = hi();
        // With 16 per line, growing at the end turns 3..19 into 3..35. The branches after it
        // handle a selection that grew at its start, so one line down shortens it from above.
        if (dir == 2)
            select(s, std::min(e + b, last()));
        else if (len() == b + 1) {
            dir = 0;
            select(e, e);
        } else if (len() <= b) {
            // The start would pass the fixed end, so the selection flips over it: 10..20 becomes
            // 20..26 and now grows at its end.
            dir = 2;
            select(e, std::min(s + b, last()));
        } else {
            select(e, s + b);
        }
    }
    void extendUp()
    {
        ensure();
        if (!has)
            return;
        if (dir == 0)
            dir = 1;
        const int64_t s = lo(), e = hi();
        if (dir == 1)
            select(e, std::max<int64_t>(s - b, 0));
        else if (len() == b + 1) {
            dir = 0;
            select(s, s);
        } else if (len() <= b) {
            // The mirror case: 20..25 that grew downwards flips over its start and becomes 9..20,
            // now growing at its start.
            dir = 1;
            select(s, std::max<int64_t>(e - b, 0));
        } else {
            select(s, e - b);
        }
    }
    // which is 0 for the file's start, 1 for the line's start, 2 for the file's end and 3 for the
    // line's end. The opposite end stays fixed as the anchor.
    void extendTo(int which)
    {
        ensure();
        if (!has)
            return;
        const int64_t s = lo(), e = hi();
        switch (which) {
        case 0:
            dir = 1;
            select(e, 0);
            break;
        case 1:
            dir = 1;
            select(e, s - s % b);
            break;
        case 2:
            dir = 2;
            select(s, last());
            break;
        default:
            dir = 2;
            // With 16 per line and e = 20 this is 20 - 4 + 15 = 31; on a short last line last()
            // cuts it off.
            select(s, std::min(last(), e - e % b + b - 1));
            break;
        }
    }
    void selectAll()
    {
        dir = 0;
        ensure();
        // A selection that already covers the file is left alone, because selecting it again could
        // swap anchor and cursor, and RunSequence compares the cursor.
        if (has && size > 0 && !(lo() == 0 && hi() == size - 1))
            select(0, size - 1);
    }
    void extendSelectionTo(int64_t p)
    {
        // The end nearer to p moves. For 10..20 the middle is 15: p = 12 gives 12..20 and p = 17
        // gives 10..17. The cursor is written last since lo() and hi() still need its old value.
        const int64_t middle = lo() + (hi() - lo()) / 2;
        if (p < middle) {
            anchor = hi();
            dir = 1;
        } else {
            anchor = lo();
            dir = 2;
        }
        cursor = p;
    }
    void pressAt(int64_t p, bool extend)
    {
        dir = 0;
        if (!extend) {
            setCursor(p);
        } else if (has || !insert) {
            ensure();
            if (has)
                extendSelectionTo(std::max<int64_t>(0, std::min(p, last())));
        } else if (p != caret) {
            // ensure() may pull a caret at the end back by one, so the gap is saved first. The
            // bytes between the gaps are selected: caret 5 and a press at 8 give 5..7, a press at
            // 2 gives 4 down to 2.
            const int64_t c = caret;
            ensure();
            if (!has)
                return;
            const int64_t from = std::min(c, p), to = std::min(std::max(c, p) - 1, last());
            if (p < c)
                select(to, from);
            else
                select(from, to);
            dir = p < c ? 1 : 2;
        }
    }
    void dragTo(int64_t p)
    {
        p = std::max<int64_t>(p, 0);
        if (has) {
            if (!insert) {
                cursor = std::min(p, last());
                return;
            }
            // The gap where the drag began. Dragging from 5 to 2 left the anchor on byte 4, so the
            // origin is 4 + 1; dragging right leaves the anchor on byte 5 itself. Coming back to
            // the origin drops the selection.
            const int64_t origin = dir == 1 ? anchor + 1 : anchor;
            p = std::min(p, size);
            if (p == origin)
                setCursor(p);
            else if (p > origin) {
                select(origin, p - 1);
                dir = 2;
            } else {
                select(origin - 1, p);
                dir = 1;
            }
        } else if (p != caret) {
            const int64_t c = caret;
            ensure();
            if (!has)
                return;
            if (p < c) {
                select(c - 1, p);
                dir = 1;
            } else {
                select(c, std::min(p - 1, last()));
                dir = 2;
            }
        }
    }
};

// Applies each random operation to the manager and to the model and compares them at once, so a
// failure points at the first step where they differ.
void RunSequence(int64_t size, int bytesPerLine, bool insert, unsigned seed, int steps)
{
    Fixture f(size, bytesPerLine, insert);
    Model m{size, bytesPerLine, insert};
    // As a document does after loading: overwrite mode starts with a selection.
    if (!insert) {
        f.manager.ensureSelection();
        m.ensure();
    }
    std::mt19937 random(seed);
    // Draws -2..size+3, so that positions just outside both ends turn up as well.
    auto position = [&]() { return static_cast<int64_t>(random() % static_cast<unsigned>(size + 6)) - 2; };
    // Lists each step as operation:position, with "s" for shift, so a failing run can be replayed
    // by hand.
    std::string history;
    for (int step = 0; step < steps; step++) {
        const int op = static_cast<int>(random() % 17);
        const int64_t p = position();
        const bool shift = random() % 2;
        const int countBefore = f.manager.selectionCount();
        const int signalsBefore = f.manager.countSignals;
        history += std::to_string(op) + ":" + std::to_string(p) + (shift ? "s " : " ");
        switch (op) {
        case 0: f.manager.setCursorPosition(p); m.setCursor(p); break;
        case 1: f.manager.moveLeft(); m.moveLeft(); break;
        case 2: f.manager.moveRight(1); m.moveRight(); break;
        case 3: f.manager.moveUp(); m.moveUp(); break;
        case 4: f.manager.moveDown(); m.moveDown(); break;
        case 5: f.manager.extendLeft(); m.extendLeft(); break;
        case 6: f.manager.extendRight(); m.extendRight(); break;
        case 7: f.manager.extendUp(); m.extendUp(); break;
        case 8: f.manager.extendDown(); m.extendDown(); break;
        case 9: f.manager.extendToFileStart(); m.extendTo(0); break;
        case 10: f.manager.extendToLineStart(); m.extendTo(1); break;
        case 11: f.manager.extendToFileEnd(); m.extendTo(2); break;
        case 12: f.manager.extendToLineEnd(); m.extendTo(3); break;
        case 13: f.manager.selectAll(); m.selectAll(); break;
        case 14:
        case 15: {
            // The view hands the manager positions inside the file only.
            const int64_t q = std::max<int64_t>(0, std::min(p, insert ? size : std::max<int64_t>(size - 1, 0)));
            f.manager.pressAt(q, shift);
            m.pressAt(q, shift);
            break;
        }
        default: {
            const int64_t q = std::max<int64_t>(0, std::min(p, insert ? size : std::max<int64_t>(size - 1, 0)));
            f.manager.dragTo(q);
            m.dragTo(q);
            break;
        }
        }
        const Selection *s = f.manager.currentSelection();
        ASSERT_EQ(s != nullptr, m.has) << history;
        ASSERT_EQ(f.manager.selectionCount(), m.has ? 1 : 0) << history;
        ASSERT_EQ(f.manager.cursorPosition(), m.caret) << history;
        ASSERT_EQ(f.manager.extendDirection(), m.dir) << history;
        if (s) {
            ASSERT_EQ(s->start(), m.lo()) << history;
            ASSERT_EQ(s->end(), m.hi()) << history;
            // Ties down the orientation too: 3..7 with the cursor at 3 and with the cursor at 7
            // have the same ends but extend differently.
            ASSERT_EQ(s->cursor(), m.cursor) << history;
            // Only bytes of the file are ever selected.
            ASSERT_GE(s->start(), 0) << history;
            ASSERT_LT(s->end(), size) << history;
            ASSERT_EQ(f.manager.totalSelectedLength(), s->length());
            ASSERT_EQ(f.manager.lastSelectionEnd(), s->end());
            ASSERT_TRUE(f.manager.isPositionSelected(s->middle()));
            ASSERT_FALSE(f.manager.isPositionSelected(s->end() + 1));
        }
        // Overwrite mode on a non-empty file always has a selection; the
        // cursor stays on a byte (overwrite) or a gap (insert) of the file.
        if (!insert && size > 0) {
            ASSERT_NE(s, nullptr) << history;
        }
        ASSERT_GE(f.manager.cursorPosition(), 0);
        ASSERT_LE(f.manager.cursorPosition(), insert ? size : std::max<int64_t>(size - 1, 0)) << history;
        if (f.manager.selectionCount() != countBefore) {
            ASSERT_GT(f.manager.countSignals, signalsBefore) << history;
        }
        ASSERT_EQ(f.manager.lastCurrent, s) << history;
    }
}

TEST(Selections, RandomSequencesAgreeWithThePlainModel)
{
    struct Case {
        int64_t size;
        int bytesPerLine;
    };
    // The sizes sit on edges: no byte, one byte, one-byte lines, exactly one line, a line plus one
    // byte, and line lengths that do not divide the size.
    const Case cases[] = {{0, 16}, {1, 16}, {2, 1}, {7, 4}, {16, 16}, {17, 16}, {100, 8}, {333, 16}, {1000, 13}};
    for (const Case &c : cases)
        for (bool insert : {false, true})
            for (unsigned seed = 1; seed <= 40; seed++) {
                SCOPED_TRACE("size " + std::to_string(c.size) + " bpl " + std::to_string(c.bytesPerLine) +
                             (insert ? " insert" : " overwrite") + " seed " + std::to_string(seed));
                RunSequence(c.size, c.bytesPerLine, insert, seed, 300);
                // A fatal assertion leaves RunSequence but not this loop, so the loop has to stop
                // itself to avoid reporting the same disagreement for later seeds.
                if (::testing::Test::HasFatalFailure())
                    return;
            }
}

} // namespace
