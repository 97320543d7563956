/*
 * Moves a window back onto its screen after it is resized, or moved before it has a frame, by
 * checking its place once the event has been handled.
 */
#include "ui/ScreenKeeper.h"

#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

ScreenKeeper::ScreenKeeper(QWidget* watchedWindow)
    : QObject(watchedWindow)
    , window(watchedWindow)
{
    window->installEventFilter(this);
}

bool ScreenKeeper::eventFilter(QObject* watched, QEvent* event)
{
    // Once the event has had its effect: the frame's size and place are known then.
    if (watched == window && (event->type() == QEvent::Resize || (event->type() == QEvent::Move && !framed)))
        QTimer::singleShot(0, this, &ScreenKeeper::keep);
    return QObject::eventFilter(watched, event);
}

void ScreenKeeper::keep()
{
    if (!window->isVisible() || (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
        return;
    const QScreen* where = window->screen();
    if (!where)
        return;
    const QRect room = where->availableGeometry();
    const QRect frame = window->frameGeometry();
    // Once set, this stays set, and eventFilter() then ignores moves; resizes still count.
    framed = framed || frame != window->geometry();
    QPoint to = frame.topLeft();
    // On a screen from 0 to 1919, a frame 600 wide that ends at 1999 moves to 1320. One wider than
    // the screen starts at its left edge.
    if (frame.right() > room.right())
        to.setX(std::max(room.left(), room.right() - frame.width() + 1));
    if (frame.bottom() > room.bottom())
        to.setY(std::max(room.top(), room.bottom() - frame.height() + 1));
    if (to != frame.topLeft())
        window->move(to);
}
