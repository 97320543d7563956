#pragma once

#include "core/Settings.h"

#include <QObject>
#include <QPointer>

class QMainWindow;
class QWindowStateChangeEvent;

// The main window's frame: a single border the user cannot resize (unless the settings
// maximize it), placed where the settings say and back there when restored from maximized;
// "always on top" applied in place, with the log window kept above the main window while it is.
class WindowFrame : public QObject {
    Q_OBJECT

public:
    WindowFrame(QMainWindow* window, Settings::FrmMain& placement);

    void setLogWindow(QWidget* logWindow);
    // Places the window as the settings say, before it is shown.
    void restore();
    // Keeps its place and state in the settings, as it closes.
    void remember();
    // The settings' "always on top", now.
    void applyAlwaysOnTop();
    // Follows a change of the window's state (maximized, restored).
    void stateChanged(const QWindowStateChangeEvent& change);
    // Makes the log window belong to the main window while it is always on top, before the
    // log window is shown.
    void placeLogWindow();

private:
    void fitBorderToState();

    QMainWindow* window;
    Settings::FrmMain& placement;
    QPointer<QWidget> logWindow;
};
