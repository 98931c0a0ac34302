#include "Helpers/ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <limits>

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

// The size of a window's frame around a client area of that size, with
// those margins; with none known, a step's title bar and a border around.
QSize estimatedFrameSize(const QWidget *window, const QSize &size, const QMargins &margins, int step)
{
    if (!margins.isNull() || (window->windowFlags() & Qt::FramelessWindowHint))
        return size;
    return size + QSize(2 * kBorder, step + kBorder);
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

bool ScreenFit::fit(QWidget *window, const QMargins &margins, const QRect &given, QRect *chosen, bool *cascadedTo)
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
    const bool cascadedNow = !placed && cascaded && cascade(window, margins, &frame);
    if (cascadedTo)
        *cascadedTo = cascadedNow;
    if (!placed && !cascadedNow) {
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

QRect ScreenFit::plannedFrame(const QWidget *window, const QMargins &margins) const
{
    const QWindow *handle = window->windowHandle();
    if (handle) {
        const auto guessed = m_guessed.constFind(const_cast<QWindow *>(handle));
        if (guessed != m_guessed.constEnd())
            return guessed->client.marginsAdded(guessed->margins);
        const QMargins own = framesOwn(handle);
        return handle->geometry().marginsAdded(own.isNull() ? margins : own);
    }
    return window->geometry().marginsAdded(margins);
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
    const QRect beforeFrame = before ? plannedFrame(before, margins) : QRect();
    QScreen *screen = before ? QGuiApplication::screenAt(beforeFrame.center()) : nullptr;
    if (!screen && window->windowHandle())
        screen = window->windowHandle()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    // Steps of the title bar the opening size leaves room for, or of the
    // window manager's own where it is higher.
    const int step = std::max(cascadeStep(), margins.top());
    const QRect available = screen->availableGeometry();
    // Before the window manager has framed a window its frame is not
    // known: it is taken as a title bar's step above and a border around,
    // which the opening size leaves room for, so the windows fit where they
    // are put once framed.
    const QSize frameSize = estimatedFrameSize(window, frame->size(), margins, step);
    // A window may open shorter than its size to keep the others' title bars
    // in sight, down to half the screen (or its own minimum).
    const int least = std::min(frameSize.height(), std::max(available.height() / 2, window->minimumHeight() +
                                                                                         frameSize.height() -
                                                                                         frame->height()));
    // The places: a grid of steps from the available area's corner, as many
    // as the screen has room for.
    const int columns = 1 + std::max(0, available.width() - frameSize.width()) / step;
    const int rows = 1 + std::max(0, available.height() - least) / step;
    // The open windows' title bars, whoever put them there: a step high,
    // across the frame.  Those of the documents stay in sight; the others
    // (a start window about to go, a document's tool) are only not stood on.
    struct TitleBar {
        QRect strip;
        bool kept;
    };
    QList<TitleBar> titleBars;
    for (const QWidget *other : QApplication::topLevelWidgets())
        if (other != window && other->isVisible() && !other->isMinimized() && isFramedWindow(other) &&
            !other->testAttribute(Qt::WA_DontShowOnScreen)) {
            const QRect otherFrame = plannedFrame(other, margins);
            const QMargins otherMargins = framesOwn(other).isNull() ? margins : framesOwn(other);
            const int width = estimatedFrameSize(other, otherFrame.size(), otherMargins, step).width();
            titleBars << TitleBar{QRect(otherFrame.topLeft(), QSize(width, step)), other->property(kCascaded).toBool()};
        }
    const auto placeOf = [&](const QPoint &cell) { return available.topLeft() + cell * step; };
    // How tall the frame can be at a place without covering a document's
    // title bar (none where it would stand on a title bar).
    const auto roomAt = [&](const QPoint &place) {
        int room = std::min(frameSize.height(), available.y() + available.height() - place.y());
        for (const TitleBar &bar : titleBars) {
            const QRect &strip = bar.strip;
            if (!bar.kept) {
                if (std::abs(strip.x() - place.x()) < step && std::abs(strip.y() - place.y()) < step)
                    return 0;
                continue;
            }
            if (strip.left() >= place.x() + frameSize.width() || strip.right() < place.x())
                continue;
            if (strip.top() <= place.y() && place.y() <= strip.bottom())
                return 0;
            if (strip.top() > place.y())
                room = std::min(room, strip.top() - place.y());
        }
        return room;
    };
    // The place at or above and left of a point (a half step nearer).
    const auto cellAt = [&](const QPoint &place, int slack) {
        const auto at = [&](int offset, int count) { return std::clamp((offset + slack) / step, 0, count - 1); };
        return QPoint(at(std::max(0, place.x() - available.x()), columns),
                      at(std::max(0, place.y() - available.y()), rows));
    };
    // First wanted: a step down and right of the window before, as far as
    // the screen has room on each side (down only for a window nearly as
    // wide as the screen); the first one near the centre.  Then, where that
    // is taken, the diagonals from the corner, the main one first, then
    // those right and left of it in turn.
    QList<QPoint> wanted;
    if (before) {
        const QPoint at = cellAt(beforeFrame.topLeft(), step / 2);
        const QPoint next(std::min(at.x() + 1, columns - 1), std::min(at.y() + 1, rows - 1));
        if (next != at)
            wanted << next;
    } else {
        wanted << cellAt(available.topLeft() + QPoint(available.width() - frameSize.width(),
                                                      available.height() - frameSize.height()) /
                                                   2,
                         0);
    }
    for (int diagonal = 0; diagonal < columns + rows; ++diagonal)
        for (int side : {1, -1}) {
            if (diagonal == 0 && side < 0)
                continue;
            const int shift = side * diagonal;
            for (int row = 0; row < rows; ++row)
                if (row + shift >= 0 && row + shift < columns)
                    wanted << QPoint(row + shift, row);
        }
    QPoint place;
    int room = 0;
    for (const QPoint &cell : wanted) {
        room = roomAt(placeOf(cell));
        if (room >= least) {
            place = placeOf(cell);
            break;
        }
    }
    if (room < least) {
        // No place leaves every title bar in sight: the one farthest from
        // every title bar, in half steps, so that no two lie on each other
        // while there is any room between them.
        const int half = std::max(1, step / 2);
        int farthest = -1;
        for (int y = 0; y <= std::max(0, available.height() - least); y += half)
            for (int x = 0; x <= std::max(0, available.width() - frameSize.width()); x += half) {
                const QPoint at = available.topLeft() + QPoint(x, y);
                int distance = std::numeric_limits<int>::max();
                for (const TitleBar &bar : titleBars)
                    distance = std::min(distance, std::max(std::abs(bar.strip.x() - at.x()),
                                                           std::abs(bar.strip.y() - at.y())));
                if (distance > farthest) {
                    farthest = distance;
                    place = at;
                }
            }
        room = std::max(least, std::min(frameSize.height(), available.y() + available.height() - place.y()));
    }
    frame->moveTopLeft(place);
    frame->setHeight(room - (frameSize.height() - frame->height()));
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
    if (own == guessed.margins)
        return;
    // A cascaded window's place is its frame's: its title bar stays clear
    // of the others' however much frame the window manager added.
    QRect client = guessed.client;
    if (guessed.cascaded)
        client.moveTopLeft(guessed.client.topLeft() - QPoint(guessed.margins.left(), guessed.margins.top()) +
                           QPoint(own.left(), own.top()));
    fit(widgetOf(native), own, client);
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
                bool cascaded = false;
                if (fit(window, margins, QRect(), &client, &cascaded) && framesOwn(native).isNull() &&
                    !(window->windowFlags() & Qt::FramelessWindowHint)) {
                    if (!m_guessed.contains(native))
                        connect(native, &QObject::destroyed, this, [this, native] { m_guessed.remove(native); });
                    m_guessed.insert(native, Guess{margins, client, cascaded});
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
