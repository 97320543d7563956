#pragma once

#include <QProcess>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// The two Xlib types used here, declared as Xlib does: its header's macros clash with Qt's.
struct _XDisplay;
using Display = _XDisplay;
using Window = unsigned long;

// A desktop for end-to-end tests: the X server named by DISPLAY with a real window manager
// (openbox) on it, seen the way a user's programs see it. Everything is read back from what
// the window manager publishes (_NET_* properties), and input goes through the XTEST
// extension, as if typed.
class X11Desktop {
public:
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // Connects and starts the window manager; false (with the reason in `error`) on failure.
    bool start(QString& error);

    Display* display() const { return dpy; }
    QSize screenSize() const;

    // A managed, viewable window whose title is `title`, or 0.
    Window findWindow(const QString& title) const;
    // The same, waiting up to `ms` for it to appear.
    Window waitForWindow(const QString& title, int ms = 30000) const;

    // The frame the window manager put around `window` (outer position and size).
    QRect frame(Window window) const;
    // The names of the atoms in an ATOM-list property, such as _NET_WM_STATE.
    QStringList atoms(Window window, const char* property) const;
    // The window that has the focus according to the window manager, or 0.
    Window activeWindow() const;
    bool isViewable(Window window) const;
    // The window `window` is transient for (the one it belongs to), or 0.
    Window transientFor(Window window) const;

    // Presses and releases a key combination such as "alt+v", "shift+Tab", "Return".
    void key(const QString& combination) const;
    // Types ASCII letters, digits and what paths hold: / . - _
    void type(const QString& text) const;

    // Asks the window to close, as the close button of its frame does.
    void requestClose(Window window) const;
    // Moves the frame's top-left corner to `topLeft`, as the user does by dragging the title.
    void moveFrame(Window window, QPoint topLeft) const;
    // Adds or removes both maximized states, as the frame's maximize button does.
    void setMaximized(Window window, bool maximized) const;

private:
    unsigned long atom(const char* name) const;
    void sendToRoot(Window window, const char* type, long l0, long l1, long l2, long l3, long l4) const;

    Display* dpy = nullptr;
    QTemporaryDir config;
    QProcess windowManager;
};

// Polls `condition` every 50 ms until it holds or `ms` have passed; returns the last result.
bool waitUntil(const std::function<bool()>& condition, int ms = 30000);

// A copy of the program in a folder of its own, where its settings and log files go.
class ProgramCopy {
public:
    explicit ProgramCopy(const QString& executable);
    ~ProgramCopy();

    bool isValid() const { return copied; }
    QString path(const QString& fileName) const { return dir.filePath(fileName); }
    bool writeIni(const QByteArray& text) const;
    QByteArray ini() const;

    // Starts the copy, with `arguments` on its command line.
    bool start(const QStringList& arguments = {});
    QProcess& process() { return program; }
    // Waits for the program to end; true if it ended by itself with exit code 0.
    bool endedCleanly(int ms = 30000);

private:
    QTemporaryDir dir;
    QProcess program;
    bool copied = false;
};
