#include "ui/FramePlacement.h"

#include <QApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

QMargins marginsOf(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
}

} // namespace

FramePlacement::FramePlacement(QWidget* window, const QWidget* besideWindow)
    : QObject(window)
    , window(window)
    , beside(besideWindow)
{
    window->installEventFilter(this);
}

QPoint FramePlacement::besidePosition(const QRect& screen, const QRect& other, const QSize& size)
{
    const QPoint sides[] = {{other.right() + 1, other.top()}, {other.left() - size.width(), other.top()},
                            {other.left(), other.bottom() + 1}, {other.left(), other.top() - size.height()}};
    const auto clamped = [&](QPoint at) {
        at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
        at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
        return at;
    };
    for (const QPoint& at : sides)
        if (screen.contains(QRect(at, size)))
            return at;
    // No side has room: of the screen's corners and the sides pushed onto the screen, the place
    // that covers the least of the other window.
    QPoint best = clamped(sides[0]);
    qint64 least = -1;
    const QPoint corners[] = {screen.topLeft(), {screen.right() + 1 - size.width(), screen.top()},
                              {screen.left(), screen.bottom() + 1 - size.height()},
                              {screen.right() + 1 - size.width(), screen.bottom() + 1 - size.height()}};
    for (const QPoint& candidate : {sides[0], sides[1], sides[2], sides[3], corners[0], corners[1], corners[2], corners[3]}) {
        const QPoint at = clamped(candidate);
        const QRect covered = QRect(at, size).intersected(other);
        const qint64 area = covered.isEmpty() ? 0 : qint64(covered.width()) * covered.height();
        if (least < 0 || area < least) {
            least = area;
            best = at;
        }
    }
    return best;
}

QMargins FramePlacement::frameMargins() const
{
    if (margins)
        return *margins;
    // Before the window has a frame of its own, the frame of another window of the program is
    // the best guess: the window manager decorates them alike.
    for (const QWidget* other : QApplication::topLevelWidgets())
        if (other != window && other->isVisible() && other->frameGeometry() != other->geometry())
            return marginsOf(other);
    return {};
}

void FramePlacement::place()
{
    const QMargins frame = frameMargins();
    if (lastFrame) {
        target = *lastFrame;
    } else {
        const QWidget* active = QApplication::activeWindow();
        const QScreen* screen = active ? active->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        QRect outer(QPoint(), window->size().grownBy(frame));
        outer.moveCenter(screen->availableGeometry().center());
        target = outer.topLeft();
        if (beside && beside->isVisible())
            target = besidePosition(screen->availableGeometry(), beside->frameGeometry(), outer.size());
    }
    // Qt takes a window's position as that of its frame once the window has been framed;
    // before that, as the position of its client area.
    if (margins)
        window->move(*target);
    else
        window->move(*target + QPoint(frame.left(), frame.top()));
}

void FramePlacement::correct()
{
    // The frame's widths were guessed: once the window manager has framed the window, the
    // frame goes exactly where it belongs.
    if (!target)
        return;
    // Beside another window, by the frame as it really is (its widths were guessed): it stays
    // wholly on the screen.
    if (beside && beside->isVisible() && !lastFrame)
        if (const QScreen* screen = window->screen())
            target = besidePosition(screen->availableGeometry(), beside->frameGeometry(), window->frameGeometry().size());
    if (window->frameGeometry().topLeft() != *target)
        window->windowHandle()->setFramePosition(*target);
    target.reset();
    remember();
}

void FramePlacement::remember()
{
    margins = marginsOf(window);
    lastFrame = window->frameGeometry().topLeft();
}

bool FramePlacement::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window) {
        switch (event->type()) {
        case QEvent::Show:
            // Shown by the program, not restored from minimized by the window system.
            if (!event->spontaneous()) {
                place();
                if (QWindow* native = window->windowHandle())
                    native->installEventFilter(this);
            }
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // Follow the frame while the window is on screen, as the user moves it: once
            // hidden, the window no longer knows its frame.
            if (window->isVisible() && !target)
                remember();
            break;
        default:
            break;
        }
    } else if (event->type() == QEvent::Expose && window->isVisible()) {
        correct();
    }
    return QObject::eventFilter(watched, event);
}
