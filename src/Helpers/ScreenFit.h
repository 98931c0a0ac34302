// Windows wholly on their screen.  A window opens at its default size where
// Qt or the window manager puts it, centred on its parent, or where the
// recent files say it was; on a screen smaller than its size or than the one
// it was saved on, or beside a panel, its frame can end outside the area
// windows may use, and its title bar or size grip out of the user's reach.
#ifndef TRELLAN_SCREENFIT_H
#define TRELLAN_SCREENFIT_H

#include <QMargins>
#include <QObject>
#include <QRect>

class QWidget;

// The frame moved, and made smaller where it is larger, to lie within
// available; no smaller than minimum.  A frame that cannot shrink enough
// keeps its top left corner (the title bar) inside.
QRect fitFrameInto(const QRect &frame, const QRect &available, const QSize &minimum);

// The window manager's frame around a window: the window's own once it was
// shown, else that of another window shown (new windows get the same), else
// none.
QMargins estimatedFrameMargins(const QWidget *window);

// Fits a top-level window, frame included, into the available geometry of
// its screen; maximised, full-screen and minimised windows are the window
// manager's.  Moves the window only when its frame is not inside already.
void fitIntoScreen(QWidget *window);

// Installed on the application: fits every top-level window as it is about
// to appear, after its own show handling (a dialog centres itself on its
// parent, a message box takes its size) and before the window system shows
// it.
class ScreenFit : public QObject {
    Q_OBJECT
public:
    explicit ScreenFit(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

#endif
