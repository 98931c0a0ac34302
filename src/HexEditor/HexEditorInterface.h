// HexEditorInterface: what the hex view's engine asks of the widget that
// shows it (scroll bar, size, repaints).
#ifndef TRELLAN_HEXEDITOR_HEXEDITORINTERFACE_H
#define TRELLAN_HEXEDITOR_HEXEDITORINTERFACE_H

#include <cstdint>

class HexEditorInterface {
public:
    virtual void setViewMinimumWidth(int width) = 0;
    virtual void setScrollRange(uint64_t totalHeight) = 0;
    virtual void setScrollPosition(int64_t y) = 0;
    virtual double visibleHeight() = 0;
    virtual void updateView() = 0;
    // Repaints one rectangle of the view (the caret's blink).
    virtual void updateViewRect(double x, double y, double width, double height) = 0;
    // Only y is used.
    virtual void ensureYVisible(double x, double y) = 0;

protected:
    ~HexEditorInterface() = default;
};

#endif
