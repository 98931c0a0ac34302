#include "Helpers/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// Set once a window has been placed: from then on its place is the user's.
const char kPlaced[] = "trellanScreenFitPlaced";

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

QMargins framesOwn(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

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

QRect fitFrameInto(const QRect &frame, const QRect &available, const QSize &minimum)
{
    const QSize size = frame.size().boundedTo(available.size()).expandedTo(minimum);
    return QRect(QPoint(clampStart(frame.x(), size.width(), available.x(), available.width()),
                        clampStart(frame.y(), size.height(), available.y(), available.height())),
                 size);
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

bool ScreenFit::fit(QWidget *window, const QMargins &margins)
{
    if (!window || !window->isWindow() || !isFramedWindow(window) || window->testAttribute(Qt::WA_DontShowOnScreen))
        return false;
    if (window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return false;
    const QWindow *handle = window->windowHandle();
    // Until it first appears, a window's place is that of its native window,
    // where Qt may have put it.
    const QRect client = handle ? handle->geometry() : window->geometry();
    QRect frame = client.marginsAdded(margins);
    const bool placed = window->testAttribute(Qt::WA_Moved) || window->property(kPlaced).toBool();
    window->setProperty(kPlaced, true);
    QScreen *screen = handle ? handle->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    if (!placed) {
        // A new window, whose place the window manager would choose only
        // once it is up: centred on its parent, or else on its screen.
        const QWidget *parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
        const QRect around = parent && parent->isVisible() ? parent->frameGeometry() : screen->availableGeometry();
        frame.moveCenter(around.center());
    }
    if (QScreen *under = QGuiApplication::screenAt(frame.center()))
        screen = under;
    const QRect fitted = fitFrameInto(frame, screen->availableGeometry(), window->minimumSize() + sizeOf(margins));
    // Placed by its client area: Qt knows no frame before the window
    // manager has framed the window, and would put the client where the
    // frame is meant to be.
    const QRect fittedClient = fitted.marginsRemoved(margins);
    if (fittedClient != client)
        window->setGeometry(fittedClient);
    return true;
}

void ScreenFit::checkFrame(QWindow *native)
{
    const QMargins own = native->frameMargins();
    // Exposed without a frame: the window manager adds none.
    if (own.isNull() && !native->isExposed())
        return;
    const QMargins guessed = m_guessed.take(native);
    if (own.isNull())
        return;
    m_lastFrame = own;
    if (own != guessed)
        fit(widgetOf(native), own);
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
                if (fit(window, margins) && native->frameMargins().isNull() &&
                    !(window->windowFlags() & Qt::FramelessWindowHint)) {
                    if (!m_guessed.contains(native))
                        connect(native, &QObject::destroyed, this, [this, native] { m_guessed.remove(native); });
                    m_guessed.insert(native, margins);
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
