#include "ui/FramePlacement.h"

#include <QApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWidget>
#include <QWindow>

namespace {

QMargins marginsOf(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
}

} // namespace

FramePlacement::FramePlacement(QWidget* window)
    : QObject(window)
    , window(window)
{
    window->installEventFilter(this);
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
