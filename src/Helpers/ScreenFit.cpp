#include "Helpers/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Set once a window has been placed: from then on its place is the user's.
const char kPlaced[] = "trellanScreenFitPlaced";
// Set on the windows that cascade.
const char kCascaded[] = "trellanScreenFitCascaded";
// The frame most window managers draw beside and below a window.
const int kBorder = 4;

// Windows with a frame of their own; popups and tool tips place themselves.
bool isFramedWindow(const QWidget *window)
{
    switch (window->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Tool:
        return true;
    default:
        return false;
    }
}

// start .. start + length within from .. from + room where it fits, else at from.
int clampStart(int start, int length, int from, int room)
{
    if (length >= room)
        return from;
    return std::clamp(start, from, from + room - length);
}

QMargins framesOwn(const QWindow *handle) { return handle ? plausibleFrame(handle->frameMargins()) : QMargins(); }

QMargins framesOwn(const QWidget *window) { return framesOwn(window->windowHandle()); }

QSize sizeOf(const QMargins &margins)
{
    return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QWidget *widgetOf(const QWindow *native)
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->windowHandle() == native)
            return window;
    return nullptr;
}

} // namespace

QMargins plausibleFrame(const QMargins &margins)
{
    for (int side : {margins.left(), margins.top(), margins.right(), margins.bottom()})
        if (side < 0 || side > 100)
            return QMargins();
    // the window still at the frame's corner as the window manager takes it
    // (its whole frame below and right of it)
    if (margins.left() == 0 && margins.top() == 0 && !margins.isNull())
        return QMargins();
    return margins;
}

QRect fitFrameInto(const QRect &frame, const QRect &available, const QSize &minimum)
{
    const QSize size = frame.size().boundedTo(available.size()).expandedTo(minimum);
    return QRect(QPoint(clampStart(frame.x(), size.width(), available.x(), available.width()),
                        clampStart(frame.y(), size.height(), available.y(), available.height())),
                 size);
}

void setCascaded(QWidget *window) { window->setProperty(kCascaded, true); }

int cascadeStep() { return std::max(16, QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight)); }

QSize openingSize(const QSize &wanted, const QScreen *screen)
{
    if (!screen)
        return wanted;
    const QRect available = screen->availableGeometry();
    const int step = cascadeStep();
    // Wide windows leave room for a step, tall ones for two: a screen is
    // wider than it is high, and a window's width is worth more to it.
    const QSize room(available.width() - 2 * kBorder - step, available.height() - step - kBorder - 2 * step);
    return wanted.boundedTo(room).expandedTo(QSize(1, 1));
}

ScreenFit::ScreenFit(QObject *parent) : QObject(parent) {}

QMargins ScreenFit::estimatedFrameMargins(const QWidget *window) const
{
    if (window->windowFlags() & Qt::FramelessWindowHint)
        return QMargins();
    const QMargins own = framesOwn(window);
    if (!own.isNull())
        return own;
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || !isFramedWindow(other) ||
            (other->windowFlags() & Qt::FramelessWindowHint))
            continue;
        const QMargins seen = framesOwn(other);
        if (!seen.isNull())
            return seen;
    }
    return m_lastFrame;
}

bool ScreenFit::fit(QWidget *window, const QMargins &margins, const QRect &given, QRect *chosen)
{
    if (!window || !window->isWindow() || !isFramedWindow(window) || window->testAttribute(Qt::WA_DontShowOnScreen))
        return false;
    if (window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return false;
    const QWindow *handle = window->windowHandle();
    // Until it first appears, a window's place is that of its native window,
    // where Qt may have put it.
    const QRect current = handle ? handle->geometry() : window->geometry();
    const QRect client = given.isValid() ? given : current;
    QRect frame = client.marginsAdded(margins);
    const bool placed = window->testAttribute(Qt::WA_Moved) || window->property(kPlaced).toBool();
    window->setProperty(kPlaced, true);
    QScreen *screen = handle ? handle->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const bool cascaded = window->property(kCascaded).toBool();
    if (!placed && !(cascaded && cascade(window, margins, &frame))) {
        // A new window, whose place the window manager would choose only
        // once it is up: centred on its parent, or else on its screen.
        const QWidget *parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
        const QRect around = parent && parent->isVisible() ? parent->frameGeometry() : screen->availableGeometry();
        frame.moveCenter(around.center());
    }
    if (cascaded && !m_cascaded.contains(window))
        m_cascaded.append(window);
    if (QScreen *under = QGuiApplication::screenAt(frame.center()))
        screen = under;
    const QRect fitted = fitFrameInto(frame, screen->availableGeometry(), window->minimumSize() + sizeOf(margins));
    // Placed by its client area: Qt knows no frame before the window
    // manager has framed the window, and would put the client where the
    // frame is meant to be.
    const QRect fittedClient = fitted.marginsRemoved(margins);
    if (fittedClient != current)
        window->setGeometry(fittedClient);
    if (chosen)
        *chosen = fittedClient;
    return true;
}

bool ScreenFit::cascade(QWidget *window, const QMargins &margins, QRect *frame)
{
    m_cascaded.removeAll(nullptr);
    const QWidget *before = nullptr;
    for (int i = m_cascaded.size() - 1; i >= 0 && !before; --i) {
        const QWidget *shown = m_cascaded.at(i);
        if (shown != window && shown->isVisible() && !shown->isMinimized())
            before = shown;
    }
    if (!before)
        return false;
    const QRect beforeFrame = before->frameGeometry();
    QScreen *screen = QGuiApplication::screenAt(beforeFrame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const int step = margins.top() > 0 ? margins.top() : cascadeStep();
    const QRect available = screen->availableGeometry();
    // A step down and right, as far as the screen has room on each side;
    // with room on neither, from the corner again.
    const auto next = [](int before, int step, int length, int from, int room) {
        return std::max(from, std::min(before + step, from + room - length));
    };
    QPoint place(next(beforeFrame.x(), step, frame->width(), available.x(), available.width()),
                 next(beforeFrame.y(), step, frame->height(), available.y(), available.height()));
    if (place.x() <= beforeFrame.x() && place.y() <= beforeFrame.y())
        place = available.topLeft();
    frame->moveTopLeft(place);
    return true;
}

void ScreenFit::checkFrame(QWindow *native)
{
    const QMargins own = framesOwn(native);
    // A frame of a moment: the real one comes.
    if (own.isNull() && !native->frameMargins().isNull())
        return;
    // Exposed without a frame: the window manager adds none.
    if (own.isNull() && !native->isExposed())
        return;
    const Guess guessed = m_guessed.take(native);
    if (own.isNull())
        return;
    m_lastFrame = own;
    // Fitted again from where it was put: as the window manager frames a
    // window, Qt can have it for a moment at its place within the frame,
    // the screen's corner, and a fit from there would leave it there.
    if (own != guessed.margins)
        fit(widgetOf(native), own, guessed.client);
}

bool ScreenFit::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
        // The native window's show comes after the widget's own show event
        // and before the window system is asked to show it.
        if (!event->spontaneous() && watched->isWindowType()) {
            auto *native = static_cast<QWindow *>(watched);
            if (QWidget *window = widgetOf(native)) {
                const QMargins margins = estimatedFrameMargins(window);
                QRect client;
                if (fit(window, margins, QRect(), &client) && framesOwn(native).isNull() &&
                    !(window->windowFlags() & Qt::FramelessWindowHint)) {
                    if (!m_guessed.contains(native))
                        connect(native, &QObject::destroyed, this, [this, native] { m_guessed.remove(native); });
                    m_guessed.insert(native, Guess{margins, client});
                }
            }
        }
        break;
    case QEvent::Expose:
    case QEvent::Move:
    case QEvent::Resize:
        if (!m_guessed.isEmpty() && watched->isWindowType()) {
            auto *native = static_cast<QWindow *>(watched);
            if (m_guessed.contains(native))
                checkFrame(native);
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
