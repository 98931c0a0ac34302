// HexEditorCore: the caret, the keys, typed text, the mouse and the edits a
// keystroke makes.  Every edit opens one bracket on the byte array and always
// closes it, so that the document's undo sees balanced brackets even when a
// step fails; every position handed to the byte array is checked against its
// length first.
#include "HexEditor/HexEditorCore.h"

#include "Helpers/ByteArrayEditBracket.h"

#include "bytearray.h"
#include "qorstring.h"
#include "stringfactory.h"

#include <algorithm>
#include <vector>

namespace {

// '7' gives 7, and 'b' and 'B' both give 11. Anything that is not a hex digit gives -1, which
// textInput tests for before it types a digit.
int HexDigitValue(UCCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

// ----------------------------------------------------------------- caret

void HexEditorCore::refreshAfterMove()
{
    // The caret is shown only in insert mode with no current selection; otherwise the selection
    // itself marks the place. The repaint and the selection notification happen in both cases.
    if (!selectionManager_->currentSelection() && selectionManager_->isInsertMode()) {
        showCaret();
        updateCaret();
    }
    update();
    currentSelectionChanged(selectionManager_->currentSelection());
}

// The result is in document coordinates, with y counted from the first line of the file;
// setCaretRect and paint subtract the scroll offset themselves.
HexRect HexEditorCore::computeCaretRect() const
{
    // A line width that is not set yet counts as 1, so the division and remainder below cannot
    // divide by zero.
    const int64_t b = bytesPerLine_ > 0 ? bytesPerLine_ : 1;
    int64_t position = std::max<int64_t>(0, selectionManager_->cursorPosition());
    int64_t line = position / b, column = position % b;
    // A caret after the last byte of a full last line stands at that line's
    // end rather than on a line that does not exist.
    if (column == 0 && line > 0 && static_cast<uint64_t>(position) >= fileSize_) {
        line--;
        column = b;
    }
    // A byte takes three characters in the hex column (two digits and a blank) and one in the text
    // column. The hex caret stands one unit left of the first digit.
    const double x = textColumnActive_ ? textX() + column * charWidth_ : hexX() + 3.0 * column * charWidth_ - 1;
    return HexRect{x, static_cast<double>(line) * lineHeight_, 1, lineHeight_};
}

void HexEditorCore::setCaretRect(const HexRect &rect)
{
    // The old rectangle is copied before it is overwritten, because its pixels must be repainted
    // as well or the former caret would stay on screen.
    const HexRect old = caretRect_;
    caretRect_ = rect;
    // Only the caret's own pixels are repainted, at its old and new place.
    for (const HexRect *r : {&old, &rect}) {
        if (r->isEmpty())
            continue;
        HexRect view = *r;
        // The stored rectangle is in document coordinates while updateRect gets view coordinates.
        // A caret scrolled out above or below the view asks for no repaint.
        view.y -= static_cast<double>(scrollY_);
        if (view.y + view.height > 0 && view.y < visibleHeight())
            updateRect(view);
    }
}

void HexEditorCore::showCaret()
{
    // In the dark phase of the blink an empty rectangle is stored. It makes setCaretRect repaint
    // the old place and makes paint draw no caret.
    setCaretRect(caretPhase_ ? computeCaretRect() : HexRect{});
}

void HexEditorCore::caretBlink()
{
    caretPhase_ = !caretPhase_;
    showCaret();
}

void HexEditorCore::setCaretVisible(bool visible)
{
    // Hiding erases the caret at once, whatever the blink phase. Showing acts only if the phase
    // was dark; a caret already in its lit phase is left where it is.
    if (!visible)
        setCaretRect(HexRect{});
    if (visible != caretPhase_) {
        caretPhase_ = visible;
        showCaret();
    }
}

// ---------------------------------------------------------------- columns

void HexEditorCore::setActiveColumn(bool textColumn)
{
    // A hidden text column cannot take the input.
    if (textColumn && !isTextColumnShown())
        textColumn = false;
    // When the column stays the same, a half-typed byte stays pending. Callers that must drop it
    // in that case too, such as mousePressed, clear it themselves.
    if (textColumn == textColumnActive_)
        return;
    pendingNibble_ = false;
    textColumnActive_ = textColumn;
    updateCaret();
    selectionChanged(selectionManager_->currentSelection());
}

void HexEditorCore::switchColumn()
{
    setActiveColumn(!textColumnActive_);
}

void HexEditorCore::setActiveColumnAt(const HexPoint &point)
{
    // Everything left of the hex column's right edge, the offsets included, selects the hex
    // column; from that edge on it is the text column, if shown.
    setActiveColumn(point.x >= hexX() + hexColumnWidth_);
}

void HexEditorCore::toggleInsertMode()
{
    const bool insert = !selectionManager_->isInsertMode();
    selectionManager_->setInsertMode(insert);
    pendingNibble_ = false;
    // Overwrite mode always has a selection on a non-empty file.
    if (!insert)
        selectionManager_->ensureSelection();
    updateCaret();
    update();
}

// ------------------------------------------------------------------- keys

void HexEditorCore::keyLeft()
{
    // The selection manager does the move and its result decides whether to refresh, so a key that
    // reports no change costs no repaint and sends no notification. The other key methods below
    // follow the same pattern.
    if (selectionManager_->moveLeft())
        refreshAfterMove();
}

void HexEditorCore::keyRight()
{
    if (selectionManager_->moveRight(1))
        refreshAfterMove();
}

void HexEditorCore::cursorUp()
{
    if (selectionManager_->moveUp())
        refreshAfterMove();
}

void HexEditorCore::cursorDown()
{
    if (selectionManager_->moveDown())
        refreshAfterMove();
}

void HexEditorCore::keyShiftLeft()
{
    if (selectionManager_->extendLeft())
        refreshAfterMove();
}

void HexEditorCore::keyShiftRight()
{
    if (selectionManager_->extendRight())
        refreshAfterMove();
}

void HexEditorCore::selectUp()
{
    if (selectionManager_->extendUp())
        refreshAfterMove();
}

void HexEditorCore::selectDown()
{
    if (selectionManager_->extendDown())
        refreshAfterMove();
}

void HexEditorCore::selectToLineStart()
{
    if (selectionManager_->extendToLineStart())
        refreshAfterMove();
}

void HexEditorCore::selectToLineEnd()
{
    if (selectionManager_->extendToLineEnd())
        refreshAfterMove();
}

void HexEditorCore::selectToFileStart()
{
    if (selectionManager_->extendToFileStart())
        refreshAfterMove();
}

void HexEditorCore::selectToFileEnd()
{
    if (selectionManager_->extendToFileEnd())
        refreshAfterMove();
}

void HexEditorCore::keyHome()
{
    if (selectionManager_->moveToLineStart())
        refreshAfterMove();
}

void HexEditorCore::keyEnd()
{
    if (selectionManager_->moveToLineEnd())
        refreshAfterMove();
}

void HexEditorCore::keyCtrlHome()
{
    if (selectionManager_->moveToFileStart())
        refreshAfterMove();
}

void HexEditorCore::keyCtrlEnd()
{
    if (selectionManager_->moveToFileEnd())
        refreshAfterMove();
}

void HexEditorCore::selectAll()
{
    if (selectionManager_->selectAll())
        refreshAfterMove();
}

// ------------------------------------------------------------ byte edits

RC HexEditorCore::insertBytesAt(uint64_t position, const void *bytes, uint64_t count)
{
    // A position equal to the file size is allowed and appends. One beyond it fails here, before
    // the byte array is touched.
    if (position > fileSize_)
        return FAIL(RC_OUT_OF_RANGE);
    RC rc = ByteArrayInsertBytes(byteArray_, position, bytes, count);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC HexEditorCore::deleteRange(uint64_t position, uint64_t length)
{
    // An empty range succeeds whatever its position, even past the end of the file, so callers
    // need no test of their own.
    if (length == 0)
        return RC_SUCCESS;
    // The position is tested first, so the subtraction cannot wrap, and comparing with the rest of
    // the file avoids overflow in position + length. In a file of 10 bytes, position 8 with length
    // 3 fails because 3 > 2.
    if (position >= fileSize_ || length > fileSize_ - position)
        return FAIL(RC_OUT_OF_RANGE);
    const BYTEARRAYRANGE range{position, length};
    RC rc = ByteArrayDeleteRange(byteArray_, &range);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

// From the first selection's start to the last selection's end, cut at the
// end of the file; without selections an empty range at the cursor.
BYTEARRAYRANGE HexEditorCore::selectedSpan() const
{
    // The span includes unselected bytes between selections: 2 to 3 and 8 to 9 give position 2,
    // length 8. It tells the edit bracket which area is affected, whereas deleteSelections removes
    // just the selected bytes.
    const Selection *first = selectionManager_->firstSelection();
    if (!first) {
        const int64_t cursor = std::max<int64_t>(0, selectionManager_->cursorPosition());
        return BYTEARRAYRANGE{std::min(static_cast<uint64_t>(cursor), fileSize_), 0};
    }
    uint64_t start = static_cast<uint64_t>(std::max<int64_t>(0, first->start()));
    // Selection ends are inclusive, hence the + 1 to get an exclusive end.
    uint64_t end = static_cast<uint64_t>(std::max<int64_t>(0, selectionManager_->lastSelectionEnd())) + 1;
    start = std::min(start, fileSize_);
    // The end is kept at or above the start so that the unsigned length cannot wrap. A selection
    // of 7 to 9 in a file of 5 bytes gives position 5, length 0.
    end = std::max(start, std::min(end, fileSize_));
    return BYTEARRAYRANGE{start, end - start};
}

RC HexEditorCore::deleteSelections()
{
    const std::vector<Selection *> selections = selectionManager_->selections();
    // The walk goes from the last selection to the first, so that deleting one does not shift the
    // positions of those still to be deleted.
    for (auto it = selections.rbegin(); it != selections.rend(); ++it) {
        const int64_t start = std::max<int64_t>(0, (*it)->start());
        if (static_cast<uint64_t>(start) >= fileSize_)
            continue;
        // The inclusive end becomes exclusive and is cut at the end of the file, so a selection
        // reaching past it still deletes the bytes that exist.
        const uint64_t end = std::min(static_cast<uint64_t>((*it)->end()) + 1, fileSize_);
        RC rc = deleteRange(static_cast<uint64_t>(start), end - static_cast<uint64_t>(start));
        // On failure the selections are kept and the caller gives up its edit. They are cleared
        // only after all deletions have succeeded.
        if (rc != RC_SUCCESS)
            return rc;
    }
    selectionManager_->clearSelections();
    return RC_SUCCESS;
}

int64_t HexEditorCore::pendingNibbleAt() const
{
    // This place identifies the half-typed byte: the start of the current selection or, without
    // one, the cursor. typeNibble compares it with the place stored at the first digit.
    const Selection *current = selectionManager_->currentSelection();
    return current ? current->start() : selectionManager_->cursorPosition();
}

void HexEditorCore::typeNibble(int digit)
{
    // In insert mode a move of the caret changes no selection: the position
    // tells whether this digit completes the pending byte.
    if (pendingNibble_ && pendingPosition_ != pendingNibbleAt())
        pendingNibble_ = false;
    // With something selected, a digit replaces the selection even in insert mode.
    if (selectionManager_->isInsertMode() && selectionManager_->totalSelectedLength() == 0)
        insertNibble(digit);
    else
        overwriteNibble(digit);
}

void HexEditorCore::insertNibble(int digit)
{
    if (!byteArray_)
        return;
    // A negative cursor counts as 0 and one past the end as the end, so the insertion below stays
    // in range.
    const uint64_t cursor =
        std::min(static_cast<uint64_t>(std::max<int64_t>(0, selectionManager_->cursorPosition())), fileSize_);
    {
        ByteArrayEditBracket bracket(byteArray_, BYTEARRAY_CHANGE_INSERT_TEXT, BYTEARRAYRANGE{cursor, 0});
        if (!bracket.isOpen())
            return;
        // The second digit replaces the byte written by the first one: after 'A' wrote 0x0A, 'B'
        // gives 10 * 16 + 11 = 0xAB. If there is no byte at the cursor to replace, the digit
        // starts a new one instead.
        if (pendingNibble_ && cursor < fileSize_) {
            const uint8_t value = static_cast<uint8_t>(pendingNibbleValue_ * 16 + digit);
            if (deleteRange(cursor, 1) != RC_SUCCESS || insertBytesAt(cursor, &value, 1) != RC_SUCCESS)
                return;
            // The byte is complete, so the cursor steps past it and the next digit starts a new
            // byte.
            pendingNibble_ = false;
            selectionManager_->moveRight(1);
        } else {
            const uint8_t value = static_cast<uint8_t>(digit);
            if (insertBytesAt(cursor, &value, 1) != RC_SUCCESS)
                return;
            // The cursor stays on the new byte, since the second digit has to find it there.
            pendingNibble_ = true;
            pendingNibbleValue_ = digit;
            pendingPosition_ = pendingNibbleAt();
        }
    }
    // The refresh comes after the inner block, when the edit bracket is closed. A failed edit
    // returns earlier and does not get here.
    refreshAfterMove();
}

void HexEditorCore::overwriteNibble(int digit)
{
    if (!byteArray_)
        return;
    // Taken before the edit, because deleteSelections clears the selections it is computed from.
    const BYTEARRAYRANGE span = selectedSpan();
    // Kept in a local because the selection notifications during the edit drop pendingNibble_, and
    // the choice further down still needs to know which digit this is.
    const bool wasPending = pendingNibble_;
    const int value = wasPending ? pendingNibbleValue_ * 16 + digit : digit;
    {
        ByteArrayEditBracket bracket(byteArray_, BYTEARRAY_CHANGE_OVERWRITE_TEXT, span);
        if (!bracket.isOpen())
            return;
        const uint8_t byte = static_cast<uint8_t>(value);
        // All selected bytes give way to one: a digit typed over a selection of 4 to 9 removes six
        // bytes and inserts one at 4. Without a selection nothing is removed and the byte is
        // inserted at the cursor.
        if (deleteSelections() != RC_SUCCESS || insertBytesAt(span.pos, &byte, 1) != RC_SUCCESS)
            return;
        if (wasPending) {
            selectionManager_->moveRight(1);
            pendingNibble_ = false;
        } else {
            selectionManager_->keepFirstSelection();
            // Set after the selection notifications, which drop a pending nibble.
            pendingNibble_ = true;
            pendingNibbleValue_ = digit;
            pendingPosition_ = pendingNibbleAt();
        }
    }
    refreshAfterMove();
}

bool HexEditorCore::encodeText(HSTRING text, const char **bytes, size_t *length)
{
    bool included = false;
    // Text that the current encoding cannot represent is refused as a whole with a beep, before
    // any edit begins.
    RC rc = StringFactoryQueryCodepageIncludesString(stringFactory_, encodingName_.c_str(), text, &included);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        beep();
        return false;
    }
    if (!included) {
        beep();
        return false;
    }
    rc = StringQueryCodepageString(text, encodingName_.c_str(), bytes, length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    // Text that encodes to no bytes counts as failure, so the callers open no bracket for it and
    // leave the selection alone.
    return *length > 0;
}

void HexEditorCore::insertText(HSTRING text, bool advance)
{
    if (!byteArray_)
        return;
    const char *encoded = nullptr;
    size_t length = 0;
    if (!encodeText(text, &encoded, &length))
        return;
    // The encoded bytes are copied, so the edit works on its own buffer rather than on memory
    // reached through the string.
    const std::vector<uint8_t> bytes(encoded, encoded + length);
    const uint64_t cursor =
        std::min(static_cast<uint64_t>(std::max<int64_t>(0, selectionManager_->cursorPosition())), fileSize_);
    {
        ByteArrayEditBracket bracket(byteArray_, BYTEARRAY_CHANGE_INSERT_TEXT, BYTEARRAYRANGE{cursor, 0});
        if (!bracket.isOpen() || deleteSelections() != RC_SUCCESS)
            return;
        // The cursor is read again, because deleting and clearing the selections may have moved it
        // or shortened the file.
        const uint64_t at =
            std::min(static_cast<uint64_t>(std::max<int64_t>(0, selectionManager_->cursorPosition())), fileSize_);
        if (insertBytesAt(at, bytes.data(), bytes.size()) != RC_SUCCESS)
            return;
        if (advance) {
            selectionManager_->moveRight(static_cast<int64_t>(bytes.size()));
        } else {
            // Text being composed stays selected, every byte of it, so that
            // the next composition step or the committed text replaces it.
            selectionManager_->setSinglePosition(static_cast<int64_t>(at));
            // A single byte is covered by setSinglePosition. Three bytes inserted at 10 need the
            // selection widened to 10 to 12, the end being inclusive.
            if (bytes.size() > 1 && selectionManager_->currentSelection())
                selectionManager_->currentSelection()->set(static_cast<int64_t>(at),
                                                           static_cast<int64_t>(at + bytes.size() - 1), true, true);
        }
    }
    refreshAfterMove();
}

void HexEditorCore::overwriteText(HSTRING text, bool advance)
{
    if (!byteArray_)
        return;
    const char *encoded = nullptr;
    size_t length = 0;
    if (!encodeText(text, &encoded, &length))
        return;
    const std::vector<uint8_t> bytes(encoded, encoded + length);
    // The position is fixed before deletion and used for the insertion, too. The lengths need not
    // match: one selected byte replaced by a character of three encoded bytes makes the file two
    // bytes longer.
    const BYTEARRAYRANGE span = selectedSpan();
    {
        ByteArrayEditBracket bracket(byteArray_, BYTEARRAY_CHANGE_OVERWRITE_TEXT, span);
        if (!bracket.isOpen() || deleteSelections() != RC_SUCCESS ||
            insertBytesAt(span.pos, bytes.data(), bytes.size()) != RC_SUCCESS)
            return;
        if (advance) {
            selectionManager_->moveRight(static_cast<int64_t>(bytes.size()));
        } else {
            selectionManager_->setSinglePosition(static_cast<int64_t>(span.pos));
            if (bytes.size() > 1 && selectionManager_->currentSelection())
                selectionManager_->currentSelection()->set(static_cast<int64_t>(span.pos),
                                                           static_cast<int64_t>(span.pos + bytes.size() - 1), true,
                                                           true);
        }
    }
    refreshAfterMove();
}

void HexEditorCore::deleteWithKey(bool backspace)
{
    if (!byteArray_)
        return;
    if (selectionManager_->selectionCount() == 0) {
        const uint64_t cursor =
            std::min(static_cast<uint64_t>(std::max<int64_t>(0, selectionManager_->cursorPosition())), fileSize_);
        // Backspace has nothing to delete at the start and Delete nothing at the end; in an empty
        // file both just beep.
        if (backspace ? cursor == 0 : cursor >= fileSize_) {
            beep();
            return;
        }
        // Backspace at cursor 5 deletes byte 4 and leaves the cursor on 4. Delete removes byte 5
        // and the cursor stays on 5.
        const uint64_t at = backspace ? cursor - 1 : cursor;
        {
            ByteArrayEditBracket bracket(byteArray_, BYTEARRAY_CHANGE_DELETE, BYTEARRAYRANGE{at, 1});
            if (!bracket.isOpen() || deleteRange(at, 1) != RC_SUCCESS)
                return;
            pendingNibble_ = false;
            selectionManager_->setCursorPosition(static_cast<int64_t>(at));
        }
        refreshAfterMove();
        return;
    }
    const BYTEARRAYRANGE span = selectedSpan();
    // Both values are read before deleteSelections clears what they are computed from.
    const bool singleByte = selectionManager_->totalSelectedLength() == 1;
    {
        ByteArrayEditBracket bracket(byteArray_, BYTEARRAY_CHANGE_DELETE, span);
        if (!bracket.isOpen() || deleteSelections() != RC_SUCCESS)
            return;
        pendingNibble_ = false;
        // Removing a single selected byte at 5 puts the cursor on 4, while removing 5 to 8 leaves
        // it on 5. A byte at 0 has nothing before it, so the cursor stays at 0.
        const uint64_t target = singleByte && span.pos > 0 ? span.pos - 1 : span.pos;
        selectionManager_->setCursorPosition(static_cast<int64_t>(target));
    }
    refreshAfterMove();
}

void HexEditorCore::backspacePressed()
{
    deleteWithKey(true);
}

void HexEditorCore::deletePressed()
{
    deleteWithKey(false);
}

void HexEditorCore::clearPendingNibble()
{
    if (!pendingNibble_)
        return;
    // Just the pending state is dropped. The byte written by the first digit stays in the document
    // with that digit as its value.
    pendingNibble_ = false;
    update();
}

// ------------------------------------------------------- text and input method

void HexEditorCore::textInput(HSTRING text)
{
    const UCCHAR *units = nullptr;
    int count = 0;
    if (!text || StringQueryUTF16String(text, &units, &count) != RC_SUCCESS || count <= 0)
        return;
    if (textColumnActive_) {
        if (selectionManager_->isInsertMode() && selectionManager_->totalSelectedLength() == 0)
            insertText(text, true);
        else
            overwriteText(text, true);
        // Committed text ends the composition. The extra repaint is needed because the edit above
        // was refreshed while composing_ was still set.
        if (composing_) {
            composing_ = false;
            update();
        }
        return;
    }
    // One character that is not a hex digit rejects the whole input, so no part of it is typed.
    if (!StringContainsOnlyHexChars(text)) {
        beep();
        return;
    }
    // Key compression may bring several digits in one event: each is one
    // keystroke, so none of them is lost.
    std::vector<int> digits;
    // All digits are read before the first edit. "4A7" then writes 0x4A and leaves 7 pending as
    // the first half of the next byte.
    for (int i = 0; i < count; i++)
        digits.push_back(HexDigitValue(units[i]));
    for (int digit : digits)
        if (digit >= 0)
            typeNibble(digit);
}

void HexEditorCore::inputMethodText(HSTRING text)
{
    // Composed text has no meaning as hex digits, so the hex column refuses it.
    if (!textColumnActive_) {
        beep();
        return;
    }
    // Set before the edit, so that the repaint it causes already uses the composition colours.
    composing_ = true;
    if (selectionManager_->isInsertMode() && selectionManager_->totalSelectedLength() == 0)
        insertText(text, false);
    else
        overwriteText(text, false);
}

// ------------------------------------------------------------------ mouse

void HexEditorCore::mousePressed(const HexPoint &point, bool shift)
{
    // The column is settled first, so that finding the position and repainting work with the
    // column that was clicked.
    setActiveColumnAt(point);
    // setActiveColumn drops the pending digit only when the column changes; a click within the
    // same column has to do it here.
    pendingNibble_ = false;
    const int64_t position = positionAt(point, selectionManager_->isInsertMode());
    selectionManager_->pressAt(position, shift);
    refreshAfterMove();
}

void HexEditorCore::mouseMoved(const HexPoint &point)
{
    HexPoint inside = point;
    // A drag above or below the view is held at its edge: in a view 400 high, y = -30 becomes 0
    // and y = 500 becomes 399. The x value is not limited, so a drag may change the active column.
    inside.y = std::max(0.0, std::min(inside.y, visibleHeight() - 1));
    setActiveColumnAt(inside);
    const int64_t position = positionAt(inside, selectionManager_->isInsertMode());
    const Selection *current = selectionManager_->currentSelection();
    const int64_t cursor = current ? current->cursor() : selectionManager_->cursorPosition();
    // Mouse moves within the same byte arrive in numbers; only a new position extends the drag and
    // repaints.
    if (position != cursor) {
        selectionManager_->dragTo(position);
        refreshAfterMove();
    }
}
