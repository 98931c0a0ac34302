// Windows wholly on their screen.  A window opens at its default size where
// Qt or the window manager puts it, centred on its parent, or where the
// recent files say it was; on a screen smaller than its size or than the one
// it was saved on, or beside a panel, its frame can end outside the area
// windows may use, and its title bar or size grip out of the user's reach.
#ifndef TRELLAN_SCREENFIT_H
#define TRELLAN_SCREENFIT_H

#include <QHash>
#include <QMargins>
#include <QObject>
#include <QRect>

class QWidget;
class QWindow;

// The frame moved, and made smaller where it is larger, to lie within
// available; no smaller than minimum.  A frame that cannot shrink enough
// keeps its top left corner (the title bar) inside.
QRect fitFrameInto(const QRect &frame, const QRect &available, const QSize &minimum);

// Installed on the application: fits every top-level window as it is about
// to appear, after its own show handling (a dialog centres itself on its
// parent, a message box takes its size) and before the window system shows
// it.  Maximised, full-screen and minimised windows are the window
// manager's; a window is moved only when its frame is not inside already.
//
// No window system tells the frame it will put around a window before the
// window is up: the fit takes the window's own frame once it was shown, else
// that of another window, else the last one seen in this application.  When
// the frame the window manager then adds differs, the window is fitted again
// with it as soon as it is shown.
class ScreenFit : public QObject {
    Q_OBJECT
public:
    explicit ScreenFit(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QMargins estimatedFrameMargins(const QWidget *window) const;
    // Fits the window with that frame around it; false for a window left
    // to the window manager.
    bool fit(QWidget *window, const QMargins &margins);
    // A native window shown with a frame only guessed, until its real one is known.
    void checkFrame(QWindow *native);

    QMargins m_lastFrame;
    QHash<QWindow *, QMargins> m_guessed;
};

#endif
