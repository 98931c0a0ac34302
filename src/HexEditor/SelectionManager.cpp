/*
 * Turns caret moves, mouse presses, drags and keyboard extension into changes of a list of
 * selected ranges, one of which is current. Plain moves end in setCursorPosition, which drops any
 * extend direction; the extending methods change the current range and use extendDirection_ to
 * remember which end is moving. Outside insert mode the caret is shown as a one-byte selection. In
 * insert mode it stands between bytes, may equal the file size, and needs no selection. The lists
 * hold plain pointers to objects that store_ owns, and dropped ones wait in spare_ to be used
 * again.
 */
#include "HexEditor/SelectionManager.h"

#include <algorithm>

SelectionManager::SelectionManager(SelectionObserver *observer) : observer_(observer) {}

SelectionManager::~SelectionManager() = default;

Selection *SelectionManager::selectionAt(int index) const
{
    if (index < 0 || index >= selectionCount())
        return nullptr;
    return selections_[static_cast<size_t>(index)];
}

// The list is in order of adding, not of position, so this is the end of the newest range and not
// necessarily the highest one.
int64_t SelectionManager::lastSelectionEnd() const
{
    return selections_.empty() ? 0 : selections_.back()->end();
}

int64_t SelectionManager::totalSelectedLength() const
{
    int64_t total = 0;
    for (const Selection *s : selections_)
        total += s->length();
    return total;
}

bool SelectionManager::isPositionSelected(int64_t position) const
{
    return findSelection(position) != nullptr;
}

Selection *SelectionManager::findSelection(int64_t position) const
{
    for (Selection *s : selections_)
        if (position >= s->start() && position <= s->end())
            return s;
    return nullptr;
}

void SelectionManager::setFileSize(int64_t size)
{
    if (size < 0)
        size = 0;
    fileSize_ = size;
    // A caret equal to the size may stay: that is the place after the last byte.
    if (size < cursorPosition_) {
        cursorPosition_ = size;
        if (observer_)
            observer_->cursorPositionChanged(cursorPosition_);
    }
    // A selection covers bytes the file has: one that reached past the end
    // ends at the last byte now, one that began past it goes.
    std::vector<Selection *> kept;
    // With the size cut to 50, a range 40..60 becomes 40..49 and a range 50..60 is dropped. Size 0
    // drops them all.
    for (Selection *s : selections_) {
        if (s->start() >= size) {
            spare_.push_back(s);
            continue;
        }
        if (s->end() >= size) {
            // The clipped end is the cursor or the anchor, whichever is the upper one, so the
            // range keeps its direction.
            if (s->anchor() <= s->cursor())
                s->set(s->anchor(), size - 1, false, true);
            else
                s->set(size - 1, s->cursor(), false, true);
        }
        kept.push_back(s);
    }
    if (kept.size() == selections_.size())
        return;
    // Has to be looked up before the swap, after which kept holds the old list.
    const bool currentKept = std::find(kept.begin(), kept.end(), current_) != kept.end();
    selections_.swap(kept);
    selectionCountChanged();
    if (!currentKept)
        makeCurrent(selections_.empty() ? nullptr : selections_.back());
}

// The result is in no list yet. A reused object is reset first, so it starts unset like a new one
// and keeps nothing of its former range.
Selection *SelectionManager::createSelection()
{
    if (!spare_.empty()) {
        Selection *s = spare_.back();
        spare_.pop_back();
        *s = Selection(observer_);
        return s;
    }
    // Each object has its own allocation, so the pointers in the lists and in current_ stay valid
    // when store_ grows.
    store_.push_back(std::make_unique<Selection>(observer_));
    return store_.back().get();
}

void SelectionManager::makeCurrent(Selection *selection)
{
    if (current_ == selection)
        return;
    current_ = selection;
    currentSelectionChanged(selection);
}

void SelectionManager::addSelection(Selection *selection)
{
    selections_.push_back(selection);
    selectionCountChanged();
    makeCurrent(selection);
}

// The dropped objects stay alive but may be handed out again by createSelection, so a pointer to
// one must not be kept beyond this call.
void SelectionManager::dropSelections()
{
    const bool hadAny = !selections_.empty();
    spare_.insert(spare_.end(), selections_.begin(), selections_.end());
    selections_.clear();
    if (hadAny)
        selectionCountChanged();
    makeCurrent(nullptr);
}

void SelectionManager::clearSelections()
{
    // The caret falls back to the start of the current range, 8 for 8..12. It is read first
    // because dropSelections resets current_.
    if (current_)
        cursorPosition_ = current_->start();
    dropSelections();
}

void SelectionManager::keepFirstSelection()
{
    if (selections_.empty()) {
        ensureSelection();
        return;
    }
    if (selections_.size() > 1) {
        // The tail must be copied to spare_ before resize cuts it off, or those objects could not
        // be reused.
        spare_.insert(spare_.end(), selections_.begin() + 1, selections_.end());
        selections_.resize(1);
        current_ = selections_.front();
    }
}

// Does nothing for an empty file, so callers have to test current_ afterwards.
void SelectionManager::ensureSelection()
{
    if (!selections_.empty() || fileSize_ <= 0)
        return;
    Selection *s = createSelection();
    selections_.push_back(s);
    selectionCountChanged();
    makeCurrent(s);
    // A selection covers an existing byte in either mode: a caret standing at
    // the end selects the last byte, never the byte past it.
    if (cursorPosition_ >= fileSize_)
        cursorPosition_ = fileSize_ - 1;
    if (cursorPosition_ < 0)
        cursorPosition_ = 0;
    // The object is still unset here, so set reports the range even when it is 0..0, the values a
    // new selection starts with.
    s->set(cursorPosition_, cursorPosition_, true, true);
    if (observer_) {
        observer_->selectionCreated();
        observer_->cursorPositionChanged(s->cursor());
    }
    selectionCountChanged();
}

// Can still return null, for instance on an empty file.
Selection *SelectionManager::requireSelection()
{
    if (!current_)
        ensureSelection();
    return current_;
}

// The target is clamped, not refused: in a file of 100 bytes, position 100 stays 100 in insert
// mode and becomes 99 otherwise. Returns whether the caret or the selection changed.
bool SelectionManager::setCursorPosition(int64_t position)
{
    extendDirection_ = ExtendNone;
    // Measured before anything is cleared, so collapsing a longer range counts as a change even if
    // the caret ends up where it was.
    bool changed = totalSelectedLength() > 1;
    if (insertMode_ || selections_.size() > 1) {
        if (!selections_.empty())
            changed = true;
        clearSelections();
    }
    if (position < 0)
        position = 0;
    if (fileSize_ <= 0)
        position = 0;
    else if (insertMode_)
        position = std::min(position, fileSize_);
    else if (position >= fileSize_)
        position = fileSize_ - 1;
    if (position != cursorPosition_)
        changed = true;
    // Stored before ensureSelection, which places a new selection at cursorPosition_.
    cursorPosition_ = position;
    if (!insertMode_) {
        ensureSelection();
        if (current_) {
            if (current_->set(position, position, true, true))
                changed = true;
            if (observer_)
                observer_->cursorPositionChanged(current_->cursor());
        }
    }
    if (changed && observer_) {
        if (insertMode_)
            observer_->caretPositionChanged(position);
        observer_->ensurePositionVisible(position);
    }
    if (observer_)
        observer_->cursorPositionChanged(position);
    return changed;
}

// Shrinks the current range to one byte in either mode. Other selections and the extend direction
// are left alone, unlike in setCursorPosition.
void SelectionManager::setSinglePosition(int64_t position)
{
    ensureSelection();
    if (!current_)
        return;
    position = std::max<int64_t>(0, std::min(position, lastByte()));
    cursorPosition_ = position;
    current_->set(position, position, true, true);
}

bool SelectionManager::selectAll()
{
    extendDirection_ = ExtendNone;
    keepFirstSelection();
    if (!current_ || fileSize_ <= 0)
        return false;
    if (current_->start() == 0 && current_->end() == fileSize_ - 1)
        return false;
    // Does not ask to make an end visible, so the view is not scrolled by selecting everything.
    return current_->set(0, fileSize_ - 1, false, true);
}

void SelectionManager::pressAt(int64_t position, bool extend)
{
    extendDirection_ = ExtendNone;
    if (!extend) {
        setCursorPosition(position);
    } else if (current_ || !insertMode_) {
        ensureSelection();
        if (current_)
            extendSelectionTo(std::max<int64_t>(0, std::min(position, lastByte())));
    } else if (position != cursorPosition_) {
        // Insert mode without a selection: the bytes between caret and click.
        const int64_t caret = cursorPosition_;
        // The caret was saved above because ensureSelection moves a caret at the end of the file
        // back onto the last byte.
        ensureSelection();
        if (current_) {
            // Caret 10 and a click at 15 select 10..14; a click at 6 selects 6..9 with the anchor
            // on 9, so the cursor is at the clicked side.
            const int64_t from = std::min(caret, position);
            const int64_t to = std::min(std::max(caret, position) - 1, lastByte());
            if (position < caret)
                current_->set(to, from, true, true);
            else
                current_->set(from, to, true, true);
            extendDirection_ = position < caret ? ExtendAtStart : ExtendAtEnd;
        }
    }
    if (observer_)
        observer_->cursorPositionChanged(position);
}

// Moves the end nearer to the position and anchors the other. For 10..20 the middle is 15:
// position 12 gives 12..20, position 15 gives 10..15, and 25 gives 10..25. setAnchor is silent;
// the setCursor that follows does the reporting.
void SelectionManager::extendSelectionTo(int64_t position)
{
    if (!current_)
        return;
    if (position < current_->middle()) {
        current_->setAnchor(current_->end());
        extendDirection_ = ExtendAtStart;
    } else {
        current_->setAnchor(current_->start());
        extendDirection_ = ExtendAtEnd;
    }
    current_->setCursor(position, true, true);
}

void SelectionManager::dragTo(int64_t position)
{
    if (position < 0)
        position = 0;
    if (current_) {
        if (!insertMode_) {
            current_->setCursor(std::min(position, lastByte()), true, true);
        } else {
            // The caret where the drag began: the selection always covers the
            // bytes between it and the pointer.
            const int64_t origin =
                extendDirection_ == ExtendAtStart ? current_->anchor() + 1 : current_->anchor();
            position = std::min(position, fileSize_);
            if (position == origin) {
                // The pointer is back at the origin with no bytes between, so the selection goes
                // and the caret stands there. The next drag starts again from that caret in the
                // branch below.
                setCursorPosition(position);
            } else if (position > origin) {
                current_->set(origin, position - 1, true, true);
                extendDirection_ = ExtendAtEnd;
            } else {
                // Origin 10 and pointer 6 select 6..9 with the anchor on 9; the next call reads
                // the origin back as 9 + 1. Pointer 13 would select 10..12 with the anchor on 10
                // itself.
                current_->set(origin - 1, position, true, true);
                extendDirection_ = ExtendAtStart;
            }
        }
    } else if (position != cursorPosition_) {
        // Read before ensureSelection, which can move the caret.
        const int64_t caret = cursorPosition_;
        ensureSelection();
        if (!current_)
            return;
        if (position < caret) {
            current_->set(caret - 1, position, true, true);
            extendDirection_ = ExtendAtStart;
        } else {
            current_->set(caret, std::min(position - 1, lastByte()), true, true);
            extendDirection_ = ExtendAtEnd;
        }
    }
    if (observer_) {
        if (current_)
            observer_->cursorPositionChanged(current_->cursor());
        observer_->cursorPositionChanged(position);
    }
}

bool SelectionManager::moveLeft()
{
    if (current_) {
        if (current_->length() == 1 && current_->start() == 0 && !insertMode_)
            return false;
        // A longer range collapses onto its start: 10..14 goes to 10. Outside insert mode a single
        // byte 10 goes to 9.
        const int64_t target =
            current_->length() > 1 || insertMode_ ? current_->start() : current_->start() - 1;
        return setCursorPosition(target);
    }
    return setCursorPosition(cursorPosition_ > 0 ? cursorPosition_ - 1 : 0);
}

// The count matters only when there is no selection. A range 10..14 collapses to 14, or in insert
// mode to 15, the place just after it.
bool SelectionManager::moveRight(int64_t count)
{
    if (current_) {
        if (current_->length() == 1 && current_->end() == fileSize_ - 1 && !insertMode_)
            return false;
        const int64_t target =
            current_->length() == 1 || insertMode_ ? current_->end() + 1 : current_->end();
        return setCursorPosition(target);
    }
    return setCursorPosition(cursorPosition_ + count);
}

bool SelectionManager::moveUp()
{
    if (current_) {
        if (current_->length() == 1 && current_->start() == 0)
            return false;
        // On the first line this is negative and setCursorPosition makes it 0, so the selection
        // goes to the first byte. A bare caret on the first line stays put instead.
        return setCursorPosition(current_->start() - bytesPerLine_);
    }
    if (cursorPosition_ < bytesPerLine_)
        return false;
    return setCursorPosition(cursorPosition_ - bytesPerLine_);
}

int64_t SelectionManager::positionBelow() const
{
    const int64_t b = bytesPerLine_;
    int64_t column, line;
    if (insertMode_ || !current_) {
        const int64_t cursor = current_ ? current_->cursor() : cursorPosition_;
        column = cursor % b;
        line = cursor / b;
    } else {
        column = current_->start() % b;
        line = current_->end() / b;
    }
    const int64_t target = column + (line + 1) * b;
    return std::min(target, insertMode_ ? fileSize_ : lastByte());
}

bool SelectionManager::moveDown()
{
    const int64_t target = positionBelow();
    // Holds when the clamped target is the selected byte itself, as on the last byte of the file.
    if (current_ && current_->length() == 1 && current_->start() == target)
        return false;
    return setCursorPosition(target);
}

bool SelectionManager::moveToLineStart()
{
    const int64_t from = current_ ? current_->start() : cursorPosition_;
    return setCursorPosition(from - from % bytesPerLine_);
}

bool SelectionManager::moveToLineEnd()
{
    const int64_t from = current_ ? current_->end() : cursorPosition_;
    // With 16 bytes per line, 37 goes to 32 + 15 = 47. On a short last line setCursorPosition
    // clamps the result.
    return setCursorPosition(from - from % bytesPerLine_ + bytesPerLine_ - 1);
}

bool SelectionManager::moveToFileStart() { return setCursorPosition(0); }

// Outside insert mode setCursorPosition turns the file size into the last byte.
bool SelectionManager::moveToFileEnd() { return setCursorPosition(fileSize_); }

bool SelectionManager::extendLeft()
{
    if (!current_) {
        if (insertMode_) {
            // Nothing lies before the caret at the start of the file.
            if (cursorPosition_ <= 0 || fileSize_ <= 0)
                return false;
            // ensureSelection selects the byte at the caret, so the caret steps back first: caret
            // 10 selects byte 9.
            cursorPosition_ = std::min(cursorPosition_, fileSize_) - 1;
            ensureSelection();
            return current_ != nullptr;
        }
        ensureSelection();
        return current_ != nullptr;
    }
    const int64_t oldStart = current_->start(), oldEnd = current_->end();
    if (extendDirection_ == ExtendAtEnd)
        current_->setEnd(current_->end() - 1);
    else
        current_->setStart(current_->start() - 1);
    // At one byte the direction is forgotten, so the next step may grow either way: 10..11 growing
    // at its end shrinks to 10..10, and another step left gives 9..10, now growing at its start.
    if (current_->start() == current_->end())
        extendDirection_ = ExtendNone;
    else if (extendDirection_ == ExtendNone)
        extendDirection_ = ExtendAtStart;
    if (observer_)
        observer_->cursorPositionChanged(current_->cursor());
    // False at the start of the file, where setStart ignores position -1 and both ends stay.
    return current_->start() != oldStart || current_->end() != oldEnd;
}

bool SelectionManager::extendRight()
{
    if (!current_) {
        // Nothing lies after a caret at the end of the file.
        if (insertMode_ && cursorPosition_ >= fileSize_)
            return false;
        ensureSelection();
        return current_ != nullptr;
    }
    const int64_t oldStart = current_->start(), oldEnd = current_->end();
    if (extendDirection_ == ExtendAtStart)
        current_->setStart(current_->start() + 1);
    else
        current_->setEnd(current_->end() + 1);
    // Worked out before clearSelections below can reset current_.
    const bool changed = current_->start() != oldStart || current_->end() != oldEnd;
    if (current_->start() == current_->end()) {
        extendDirection_ = ExtendNone;
        // Shrunk back to one byte: in insert mode that is the caret again.
        if (insertMode_ && changed)
            clearSelections();
    } else if (extendDirection_ == ExtendNone) {
        extendDirection_ = ExtendAtEnd;
    }
    if (observer_)
        observer_->cursorPositionChanged(current_ ? current_->cursor() : cursorPosition_);
    return changed;
}

// Moves one end by a whole line. When the moving end meets or passes the fixed one, the range
// collapses or turns over and the direction changes with it.
bool SelectionManager::extendDown()
{
    Selection *s = requireSelection();
    if (!s)
        return false;
    const int64_t b = bytesPerLine_;
    if (extendDirection_ == ExtendNone)
        extendDirection_ = ExtendAtEnd;
    const int64_t start = s->start(), end = s->end();
    if (extendDirection_ == ExtendAtEnd)
        return s->set(start, std::min(end + b, lastByte()), true, true);
    // Against the direction: the start moves down towards the end.
    if (s->length() == b + 1) {
        // With 16 bytes per line, 10..26 has length 17, so the start lands exactly on the end and
        // one byte is left.
        extendDirection_ = ExtendNone;
        return s->set(end, end, true, true);
    }
    if (s->length() <= b) {
        // The start passes the end: 10..20 becomes 20..26, and from then on the end is the one
        // that moves.
        extendDirection_ = ExtendAtEnd;
        return s->set(end, std::min(start + b, lastByte()), true, true);
    }
    return s->set(end, start + b, true, true);
}

// The mirror of extendDown: growing at the start it stops at byte 0, otherwise the end moves up.
bool SelectionManager::extendUp()
{
    Selection *s = requireSelection();
    if (!s)
        return false;
    const int64_t b = bytesPerLine_;
    if (extendDirection_ == ExtendNone)
        extendDirection_ = ExtendAtStart;
    const int64_t start = s->start(), end = s->end();
    if (extendDirection_ == ExtendAtStart)
        return s->set(end, std::max<int64_t>(start - b, 0), true, true);
    // Against the direction: the end moves up towards the start.
    if (s->length() == b + 1) {
        extendDirection_ = ExtendNone;
        return s->set(start, start, true, true);
    }
    if (s->length() <= b) {
        // The end passes the start: with 16 bytes per line, 10..20 becomes 4..10, and the start
        // moves from then on.
        extendDirection_ = ExtendAtStart;
        return s->set(start, std::max<int64_t>(end - b, 0), true, true);
    }
    return s->set(start, end - b, true, true);
}

bool SelectionManager::extendToFileStart()
{
    Selection *s = requireSelection();
    if (!s)
        return false;
    // The upper end becomes the anchor whatever the direction was, so 10..20 gives 0..20 and later
    // steps move the start.
    extendDirection_ = ExtendAtStart;
    return s->set(s->end(), 0, true, true);
}

bool SelectionManager::extendToLineStart()
{
    Selection *s = requireSelection();
    if (!s)
        return false;
    extendDirection_ = ExtendAtStart;
    // With 16 bytes per line, 37..50 becomes 32..50.
    return s->set(s->end(), s->start() - s->start() % bytesPerLine_, true, true);
}

bool SelectionManager::extendToFileEnd()
{
    Selection *s = requireSelection();
    if (!s)
        return false;
    extendDirection_ = ExtendAtEnd;
    return s->set(s->start(), lastByte(), true, true);
}

bool SelectionManager::extendToLineEnd()
{
    Selection *s = requireSelection();
    if (!s)
        return false;
    extendDirection_ = ExtendAtEnd;
    // Based on the upper end: with 16 bytes per line, end 37 gives 47. In a file of 40 bytes the
    // line is shorter and the limit below makes it 39.
    const int64_t lineEnd = s->end() - s->end() % bytesPerLine_ + bytesPerLine_ - 1;
    return s->set(s->start(), std::min(lastByte(), lineEnd), true, true);
}
