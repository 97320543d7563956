#include "ui/WindowFrame.h"

#include <QLayout>
#include <QMainWindow>
#include <QWindow>
#include <QWindowStateChangeEvent>

WindowFrame::WindowFrame(QMainWindow* mainWindow, Settings::FrmMain& settings)
    : QObject(mainWindow)
    , window(mainWindow)
    , placement(settings)
{
    // A single border: no maximize button and no resizing by the user.
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                           | Qt::WindowCloseButtonHint);
    fitBorderToState();
}

void WindowFrame::setLogWindow(QWidget* log) { logWindow = log; }

void WindowFrame::restore()
{
    // The border is fixed, so the stored size is not applied: the window keeps its own. The
    // stored place is that of the frame, which the window manager adds around the window. A
    // top-level window moved before it exists is placed by its frame, but only if its size is
    // final by then (the panels shown are there already): a later resize would place the
    // client area there instead.
    window->layout()->activate();
    window->move(placement.AppPositionX, placement.AppPositionY);
    applyAlwaysOnTop();
    if (placement.Maximized)
        window->setWindowState(window->windowState() | Qt::WindowMaximized);
}

void WindowFrame::remember()
{
    placement.Maximized = (window->windowState() & Qt::WindowMaximized) != 0;
    // While maximized the placement to come back to is the one stored before.
    if (placement.Maximized)
        return;
    const QRect outer = window->frameGeometry();
    placement.AppWidth = outer.width();
    placement.AppHeight = outer.height();
    placement.AppPositionY = outer.top();
    placement.AppPositionX = outer.left();
}

void WindowFrame::stateChanged(const QWindowStateChangeEvent& change)
{
    fitBorderToState();
    // Restored from maximized: back to the stored placement, at its fixed size.
    if ((change.oldState() & Qt::WindowMaximized) && !(window->windowState() & Qt::WindowMaximized)) {
        window->layout()->activate();
        if (QWindow* native = window->windowHandle()) {
            native->resize(window->size());
            native->setFramePosition({placement.AppPositionX, placement.AppPositionY});
        }
    }
}

void WindowFrame::fitBorderToState()
{
    // The user cannot resize the window, but it may be maximized by the settings: only then
    // is its size free.
    if (window->windowState() & Qt::WindowMaximized) {
        window->layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    }
}

void WindowFrame::applyAlwaysOnTop()
{
    const bool onTop = placement.AlwaysOnTop;
    if (onTop == window->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        return;
    QWindow* native = window->windowHandle();
    if (!native) {
        window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop); // taken into account when it is shown
        return;
    }
    // On a window that exists the state is changed in place: re-creating the window would
    // hide and show it, and a window manager may then drop the new state along with the old
    // window. It stays shown, where it is, with the focus.
    const Qt::WindowFlags flags = onTop ? window->windowFlags() | Qt::WindowStaysOnTopHint
                                        : window->windowFlags() & ~Qt::WindowStaysOnTopHint;
    window->overrideWindowFlags(flags);
    native->setFlags(flags);
    placeLogWindow();
}

// With "always on top", the log window belongs to the main window (a dialog-type window
// transient for it, which is all the window manager is told of whom a window belongs to), so
// that it is kept above the main window rather than under it; otherwise it is a window of its
// own, which the main window may cover. (The dialogs always belong to it.)
void WindowFrame::placeLogWindow()
{
    if (!logWindow || !window->windowHandle())
        return;
    const bool onTop = placement.AlwaysOnTop;
    const Qt::WindowType type = onTop ? Qt::Dialog : Qt::Window;
    if (logWindow->windowType() == type
        && (!onTop || (logWindow->windowHandle() && logWindow->windowHandle()->transientParent())))
        return;
    // The window manager reads both when the window is shown.
    const bool shown = logWindow->isVisible();
    const QRect place = logWindow->geometry();
    if (logWindow->windowType() != type)
        logWindow->setWindowFlags((logWindow->windowFlags() & ~Qt::WindowType_Mask) | type);
    logWindow->winId();
    logWindow->windowHandle()->setTransientParent(onTop ? window->windowHandle() : nullptr);
    if (shown) {
        logWindow->setGeometry(place);
        logWindow->show();
    }
}
