// Windows wholly on their screen.  A window opens at its default size where
// Qt or the window manager puts it, centred on its parent, or where the
// recent files say it was; on a screen smaller than its size or than the one
// it was saved on, or beside a panel, its frame can end outside the area
// windows may use, and its title bar or size grip out of the user's reach.
#ifndef TRELLAN_SCREENFIT_H
#define TRELLAN_SCREENFIT_H

#include <QHash>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>

class QScreen;
class QWidget;
class QWindow;

// A window manager's frame: a few pixels at each side, a title bar.  While
// it frames a window, Qt can report the frame of a moment, which is none
// (null): a frame of one pixel around the whole window (negative margins),
// or the whole frame below and right of the window as it stands at the
// frame's corner.
QMargins plausibleFrame(const QMargins &margins);

// The frame moved, and made smaller where it is larger, to lie within
// available; no smaller than minimum.  A frame that cannot shrink enough
// keeps its top left corner (the title bar) inside.
QRect fitFrameInto(const QRect &frame, const QRect &available, const QSize &minimum);

// Document windows open one title bar below and right of the document window
// shown before them (the first near the centre of its screen), so that each
// new one leaves the one before in sight: as far as the screen has room on
// each side, down only for windows nearly as wide as the screen.  A new
// window never covers an open document window's title bar (nor stands on
// any window's): where that place is taken, it takes the first place on the
// diagonals of title bar steps from the available area's corner that covers
// none, opening shorter where the screen's bottom or a title bar below would
// cut it, down to half the screen.  With no such place left, it opens where
// it is farthest from every title bar, never on one.
void setCascaded(QWidget *window);
// How far the cascade steps: about a title bar.
int cascadeStep();
// The size a new window opens at: wanted, no larger than leaves its frame
// and a few steps of the cascade within the screen's available area.
QSize openingSize(const QSize &wanted, const QScreen *screen);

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
    // Fits the window with that frame around its client area (given, else
    // where Qt has it); false for a window left to the window manager.  The
    // client area it chose goes to chosen, whether the cascade placed it to
    // cascadedTo.
    bool fit(QWidget *window, const QMargins &margins, const QRect &given = QRect(), QRect *chosen = nullptr,
             bool *cascadedTo = nullptr);
    // A native window shown with a frame only guessed, until its real one is known.
    void checkFrame(QWindow *native);
    // The frame of a new cascaded window: one step from the last one shown,
    // or the first place of the cascade where it covers no open window's
    // title bar; made shorter where that needs.
    bool cascade(QWidget *window, const QMargins &margins, QRect *frame);
    // The frame a shown window has, or was given and is about to have (the
    // margins where it has none yet).
    QRect plannedFrame(const QWidget *window, const QMargins &margins) const;

    // A window shown before its frame was known: the frame guessed and the
    // client area it was given.
    struct Guess {
        QMargins margins;
        QRect client;
        // Placed by the cascade: the frame keeps its place.
        bool cascaded = false;
    };

    QMargins m_lastFrame;
    QHash<QWindow *, Guess> m_guessed;
    // Cascaded windows in the order they were first shown.
    QList<QPointer<QWidget>> m_cascaded;
};

#endif
