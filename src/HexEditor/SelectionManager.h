// SelectionManager: the selections of one hex view, its cursor, the file size,
// the bytes per line used for line moves and the insert or overwrite mode.
// In overwrite mode the cursor is a byte (0 to size - 1) and a non-empty file
// always has a selection; in insert mode it is a caret between bytes (0 to
// size) and there is normally no selection.  Free of Qt; SelectionManagerQT
// adds the signals.
#ifndef TRELLAN_HEXEDITOR_SELECTIONMANAGER_H
#define TRELLAN_HEXEDITOR_SELECTIONMANAGER_H

#include "HexEditor/Selection.h"

#include <cstdint>
#include <memory>
#include <vector>

class SelectionManager {
public:
    // Which end of the selection the keyboard moves.
    enum ExtendDirection { ExtendNone = 0, ExtendAtStart = 1, ExtendAtEnd = 2 };

    explicit SelectionManager(SelectionObserver *observer);
    virtual ~SelectionManager();
    SelectionManager(const SelectionManager &) = delete;
    SelectionManager &operator=(const SelectionManager &) = delete;

    virtual void selectionCountChanged() = 0;
    virtual void currentSelectionChanged(Selection *selection) = 0;

    int selectionCount() const { return static_cast<int>(selections_.size()); }
    Selection *selectionAt(int index) const;
    Selection *firstSelection() const { return selections_.empty() ? nullptr : selections_.front(); }
    Selection *lastSelection() const { return selections_.empty() ? nullptr : selections_.back(); }
    Selection *currentSelection() const { return current_; }
    int64_t lastSelectionEnd() const;
    int64_t totalSelectedLength() const;
    bool isPositionSelected(int64_t position) const;
    Selection *findSelection(int64_t position) const;
    std::vector<Selection *> selections() const { return selections_; }
    int64_t cursorPosition() const { return cursorPosition_; }
    bool isInsertMode() const { return insertMode_; }
    int64_t fileSize() const { return fileSize_; }
    int bytesPerLine() const { return bytesPerLine_; }
    int extendDirection() const { return extendDirection_; }

    // Also cuts the selections to the size: one that reaches past the end
    // ends at the last byte, one that begins past it is dropped.
    void setFileSize(int64_t size);
    void setBytesPerLine(int bytesPerLine) { bytesPerLine_ = bytesPerLine > 0 ? bytesPerLine : 1; }
    void setInsertMode(bool on) { insertMode_ = on; }

    Selection *createSelection();
    void addSelection(Selection *selection);
    void clearSelections();
    void keepFirstSelection();
    void ensureSelection();

    bool setCursorPosition(int64_t position);
    void setSinglePosition(int64_t position);
    bool selectAll();
    void pressAt(int64_t position, bool extend);
    void dragTo(int64_t position);
    void extendSelectionTo(int64_t position);

    bool moveLeft();
    bool moveRight(int64_t count);
    bool moveUp();
    bool moveDown();
    // Home and End: the line's first or last byte, or the file's (in insert
    // mode the end of the file is after its last byte).
    bool moveToLineStart();
    bool moveToLineEnd();
    bool moveToFileStart();
    bool moveToFileEnd();
    bool extendLeft();
    bool extendRight();
    bool extendUp();
    bool extendDown();
    bool extendToFileStart();
    bool extendToLineStart();
    bool extendToFileEnd();
    bool extendToLineEnd();

private:
    void makeCurrent(Selection *selection);
    // Empties the list without touching the cursor.
    void dropSelections();
    int64_t positionBelow() const;
    // The current selection, made first when missing; none for an empty file.
    Selection *requireSelection();
    int64_t lastByte() const { return fileSize_ > 0 ? fileSize_ - 1 : 0; }

    std::vector<Selection *> selections_;
    // Every selection ever made stays alive (pointers handed out in signals
    // stay valid); those no longer listed are reused, so the store stays small.
    std::vector<std::unique_ptr<Selection>> store_;
    std::vector<Selection *> spare_;
    Selection *current_ = nullptr;
    int64_t fileSize_ = 0;
    int bytesPerLine_ = 1;
    int64_t cursorPosition_ = 0;
    bool insertMode_ = false;
    int extendDirection_ = ExtendNone;
    SelectionObserver *observer_;
};

#endif
