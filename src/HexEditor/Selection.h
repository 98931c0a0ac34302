// Selection: one selected byte range of a hex view, held as two 64-bit ends
// (a selection of the whole file costs two numbers, never a byte map), and
// SelectionObserver, which the hex view engine implements to hear of every
// change.  Free of Qt.
#ifndef TRELLAN_HEXEDITOR_SELECTION_H
#define TRELLAN_HEXEDITOR_SELECTION_H

#include <cstdint>

class Selection;

class SelectionObserver {
public:
    virtual void cursorPositionChanged(int64_t position) = 0;
    virtual void caretPositionChanged(int64_t position) = 0;
    virtual void refreshView() = 0;
    virtual void selectionCreated() = 0;
    virtual void ensurePositionVisible(int64_t position) = 0;
    virtual bool isPositionValid(int64_t position) = 0;
    virtual void selectionChanged(Selection *selection) = 0;

protected:
    ~SelectionObserver() = default;
};

class Selection {
public:
    explicit Selection(SelectionObserver *observer) : observer_(observer) {}

    // False when nothing changes and the selection was set before.
    bool set(int64_t anchor, int64_t cursor, bool makeVisible, bool notify);
    void setCursor(int64_t position, bool makeVisible, bool notify);
    // Moves the lower end to a valid position.
    void setStart(int64_t position);
    // Moves the upper end to a valid position.
    void setEnd(int64_t position);
    void setEndChecked(int64_t position, bool makeVisible, bool notify);
    void setLength(int64_t length);
    // Without any notification.
    void setAnchor(int64_t position) { anchor_ = position; }

    int64_t anchor() const { return anchor_; }
    int64_t cursor() const { return cursor_; }
    int64_t start() const { return anchor_ < cursor_ ? anchor_ : cursor_; }
    int64_t end() const { return anchor_ < cursor_ ? cursor_ : anchor_; }
    // A selection always covers at least one byte.
    int64_t length() const { return end() - start() + 1; }
    int64_t middle() const { return start() + (end() - start()) / 2; }
    bool isSet() const { return isSet_; }

private:
    // Asks to show the ends that moved and tells the observer.
    void finishMove(int64_t oldStart, int64_t oldEnd, bool makeVisible, bool notify);

    int64_t anchor_ = 0;
    int64_t cursor_ = 0;
    bool isSet_ = false;
    SelectionObserver *observer_;
};

#endif
