/*
 * Holds the moving part of one byte range: it changes the anchor or the cursor, then asks the
 * observer to show the ends that moved and reports the change. Lower and upper end are derived
 * from the two on demand, so the old ends must be read before either is assigned. The single-end
 * setters finish in finishMove, while set does its own reporting.
 */
#include "HexEditor/Selection.h"

bool Selection::set(int64_t anchor, int64_t cursor, bool makeVisible, bool notify)
{
    // Anchor and cursor trading places counts as a change, although the same bytes stay covered.
    if (isSet_ && anchor == anchor_ && cursor == cursor_)
        return false;
    const int64_t oldStart = start(), oldEnd = end();
    const bool wasSet = isSet_;
    anchor_ = anchor;
    cursor_ = cursor;
    isSet_ = true;
    if (makeVisible && observer_) {
        // Show the end that moved; when both moved, the anchor.
        if (wasSet && start() == oldStart)
            observer_->ensurePositionVisible(end());
        else if (wasSet && end() == oldEnd)
            observer_->ensurePositionVisible(start());
        else
            observer_->ensurePositionVisible(anchor_);
    }
    if (notify && observer_)
        observer_->selectionChanged(this);
    return true;
}

void Selection::finishMove(int64_t oldStart, int64_t oldEnd, bool makeVisible, bool notify)
{
    isSet_ = true;
    if (makeVisible && observer_) {
        // When the cursor crosses the anchor both ends move, and the lower end is asked for last.
        if (end() != oldEnd)
            observer_->ensurePositionVisible(end());
        if (start() != oldStart)
            observer_->ensurePositionVisible(start());
    }
    if (notify && observer_)
        observer_->selectionChanged(this);
}

void Selection::setCursor(int64_t position, bool makeVisible, bool notify)
{
    if (isSet_ && position == cursor_)
        return;
    const int64_t oldStart = start(), oldEnd = end();
    cursor_ = position;
    finishMove(oldStart, oldEnd, makeVisible, notify);
}

void Selection::setStart(int64_t position)
{
    // Past the last byte would select a byte the file does not have.
    if (position < 0 || (observer_ && !observer_->isPositionValid(position)))
        return;
    const int64_t oldStart = start(), oldEnd = end();
    // With both ends on one byte the cursor is the end that moves.
    if (cursor_ <= anchor_)
        cursor_ = position;
    else
        anchor_ = position;
    finishMove(oldStart, oldEnd, true, true);
}

void Selection::setEnd(int64_t position)
{
    setEndChecked(position, true, true);
}

void Selection::setEndChecked(int64_t position, bool makeVisible, bool notify)
{
    // Unlike setStart, this does nothing at all without an observer.
    if (!observer_ || !observer_->isPositionValid(position))
        return;
    const int64_t oldStart = start(), oldEnd = end();
    if (cursor_ >= anchor_)
        cursor_ = position;
    else
        anchor_ = position;
    finishMove(oldStart, oldEnd, makeVisible, notify);
}

void Selection::setLength(int64_t length)
{
    if (length < 1)
        return;
    // Start 5 and length 4 give end 8. An end the observer rejects leaves the range unchanged; it
    // is not clamped.
    setEnd(start() + length - 1);
}
