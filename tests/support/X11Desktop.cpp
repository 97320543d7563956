/*
 * Runs a program on a real X display under a window manager of its own, and acts on its windows as
 * a user or a pager would. X11Desktop::start() must succeed before the other calls, since they use
 * the connection it opens. Questions about windows are answered from properties that the window
 * manager and the programs publish, while requests are sent as events and take effect some time
 * later, so tests poll with waitUntil. ProgramCopy runs the program from a temporary folder, which
 * keeps its settings and data apart from the user's.
 */
#include "X11Desktop.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

// One property of a window as 32-bit items (longs, as Xlib hands them out).
QList<unsigned long> cardinals(Display* dpy, Window window, Atom property, Atom type)
{
    // Stays empty when the request fails, the property is absent or its type differs, so callers
    // need only one test. At most 1024 items are read.
    QList<unsigned long> values;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, 0, 1024, False, type, &actualType, &format,
                           &count, &after, &data) == Success && data) {
        if (actualType == type && format == 32) {
            // Xlib hands out 32-bit items as longs, which take 8 bytes each on 64-bit Linux, so
            // reading them as 32-bit integers would give wrong values.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                values.append(items[i]);
        }
        // Xlib may have allocated memory even when the type did not match, so this stands outside
        // the type check.
        XFree(data);
    }
    return values;
}

// The length is asked for in 32-bit units, so up to 4096 bytes of title are read. UTF-8 text comes
// in 8-bit items, which makes `count` a number of bytes.
QString windowTitle(Display* dpy, Window window, Atom netWmName, Atom utf8)
{
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(dpy, window, netWmName, 0, 1024, False, utf8, &actualType, &format,
                           &count, &after, &data) == Success && data) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(count));
        XFree(data);
    }
    return title;
}

// Windows come and go while the test looks at them: a request about a window that has just
// gone is answered with an error, which is no reason to end the test.
int ignoreError(Display*, XErrorEvent*) { return 0; }

} // namespace

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last pause. qWait keeps the event loop running, which lets QProcess notice
// an exit meanwhile. The wait can exceed `ms` by about one pause.
bool waitUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > ms)
            return false;
        QTest::qWait(50);
    }
    return true;
}

X11Desktop::X11Desktop() = default;

X11Desktop::~X11Desktop()
{
    // The window manager is asked to end and is killed only if it has not done so within 10
    // seconds.
    if (windowManager.state() != QProcess::NotRunning) {
        windowManager.terminate();
        if (!windowManager.waitForFinished(10000))
            windowManager.kill();
    }
    // The connection is null when start() was never called or could not open the display.
    if (dpy)
        XCloseDisplay(dpy);
}

bool X11Desktop::start(QString& error)
{
    // A null name takes the display from the DISPLAY variable.
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        error = QStringLiteral("cannot open the X display");
        return false;
    }
    // Xlib's own handler would end the process. The handler set here holds for the whole process,
    // other X connections included.
    XSetErrorHandler(ignoreError);
    int event = 0, firstError = 0, major = 0, minor = 0;
    // key() depends on this extension, so its absence is reported before any window manager is
    // started.
    if (!XTestQueryExtension(dpy, &event, &firstError, &major, &minor)) {
        error = QStringLiteral("the X server has no XTEST extension");
        return false;
    }

    // The window manager with its own default configuration, not the user's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    windowManager.setProcessEnvironment(environment);
    windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    windowManager.setStandardOutputFile(QProcess::nullDevice());
    windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!windowManager.waitForStarted()) {
        error = QStringLiteral("openbox does not start: ") + windowManager.errorString();
        return false;
    }
    // Ready once it has announced itself on the root window.
    const Window root = DefaultRootWindow(dpy);
    // A started process is not enough: until the window manager has control, the client list and
    // frame sizes read elsewhere are not there. If this times out, the destructor still stops the
    // process.
    if (!waitUntil([&] {
            return !cardinals(dpy, root, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).isEmpty();
        })) {
        error = QStringLiteral("openbox did not take over the screen");
        return false;
    }
    return true;
}

// False makes the server create the name if nobody has used it yet, so looking a property up
// before it exists gives a usable atom.
unsigned long X11Desktop::atom(const char* name) const { return XInternAtom(dpy, name, False); }

QSize X11Desktop::screenSize() const
{
    const int screen = DefaultScreen(dpy);
    return {DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
}

// Viewable means that the window and all its ancestors are mapped. A window that has gone makes
// the attribute request fail and counts as not viewable.
bool X11Desktop::isViewable(Window window) const
{
    XWindowAttributes attributes;
    return window && XGetWindowAttributes(dpy, window, &attributes)
        && attributes.map_state == IsViewable;
}

// 0 stands both for a window without an owner and for one that no longer exists.
Window X11Desktop::transientFor(Window window) const
{
    Window owner = 0;
    return window && XGetTransientForHint(dpy, window, &owner) ? owner : 0;
}

Window X11Desktop::findWindow(const QString& title) const
{
    // XSync sends what is still buffered and waits until the server has handled it, so the list
    // below reflects earlier requests to the server.
    XSync(dpy, False);
    const auto clients = cardinals(dpy, DefaultRootWindow(dpy), atom("_NET_CLIENT_LIST"), XA_WINDOW);
    for (const unsigned long client : clients) {
        const Window window = client;
        // The title must match exactly. A window that is listed but not viewable is passed over,
        // and the first match in the client list wins.
        if (windowTitle(dpy, window, atom("_NET_WM_NAME"), atom("UTF8_STRING")) == title
            && isViewable(window))
            return window;
    }
    return 0;
}

Window X11Desktop::waitForWindow(const QString& title, int ms) const
{
    Window found = 0;
    // The assignment inside the condition carries the result out. After a timeout the last look
    // has left it at 0.
    waitUntil([&] { return (found = findWindow(title)) != 0; }, ms);
    return found;
}

QRect X11Desktop::frame(Window window) const
{
    XSync(dpy, False);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(dpy, window, &attributes))
        return {};
    int x = 0, y = 0;
    Window child = 0;
    // The window manager puts the window inside a frame, so the attributes give a position
    // relative to that frame. Translating the window's own corner gives its place on the screen.
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    // left, right, top, bottom
    const auto extents = cardinals(dpy, window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    // Without four extents the frame is unknown, so a null rectangle is returned, the same as for
    // a window that has gone.
    if (extents.size() != 4)
        return {};
    const int left = static_cast<int>(extents[0]), right = static_cast<int>(extents[1]);
    const int top = static_cast<int>(extents[2]), bottom = static_cast<int>(extents[3]);
    // A client area of 800 x 600 at (101, 120) with extents 1, 1, 20, 5 gives a frame at (100,
    // 100) of 802 x 625.
    return {x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
}

QStringList X11Desktop::atoms(Window window, const char* property) const
{
    XSync(dpy, False);
    QStringList names;
    for (const unsigned long value : cardinals(dpy, window, atom(property), XA_ATOM)) {
        // An atom the server does not know gives null and is left out; a name that is given
        // belongs to the caller and is freed with XFree.
        char* name = XGetAtomName(dpy, value);
        if (name) {
            names.append(QString::fromLatin1(name));
            XFree(name);
        }
    }
    return names;
}

Window X11Desktop::activeWindow() const
{
    XSync(dpy, False);
    const auto active = cardinals(dpy, DefaultRootWindow(dpy), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // The property may itself hold 0 when no window is active, so both cases look the same to the
    // caller.
    return active.isEmpty() ? 0 : active.first();
}

// The events go to whichever window has the focus, so the test must make the right one active
// first.
void X11Desktop::key(const QString& combination) const
{
    QList<KeyCode> codes;
    for (const QString& part : combination.split(QLatin1Char('+'))) {
        QString name = part;
        if (part == QLatin1String("alt"))
            name = QStringLiteral("Alt_L");
        else if (part == QLatin1String("shift"))
            name = QStringLiteral("Shift_L");
        else if (part == QLatin1String("ctrl"))
            name = QStringLiteral("Control_L");
        // Parts other than the three short names must be X keysym names spelled exactly, such as
        // "Return" or "F4".
        const KeySym symbol = XStringToKeysym(name.toLatin1().constData());
        const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(dpy, symbol);
        // Every part is resolved before the first key goes down, so an unknown name ends the
        // program with no modifier left pressed.
        if (!code)
            qFatal("no key for %s", qPrintable(part));
        codes.append(code);
    }
    for (const KeyCode code : codes)
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    // Keys are released in reverse order, as a hand would: "alt+F4" is Alt down, F4 down, F4 up,
    // Alt up.
    for (auto code = codes.crbegin(); code != codes.crend(); ++code)
        XTestFakeKeyEvent(dpy, *code, False, CurrentTime);
    XSync(dpy, False);
}

// Punctuation needs its keysym name, and shifted characters need the modifier spelled out: "A_b"
// becomes shift+a, shift+minus, b. The underscore relies on a layout that has it on the minus key.
// A character without a branch, such as a space or a colon, is no keysym name and ends the program
// in key().
void X11Desktop::type(const QString& text) const
{
    for (const QChar c : text) {
        if (c == QLatin1Char('/'))
            key(QStringLiteral("slash"));
        else if (c == QLatin1Char('.'))
            key(QStringLiteral("period"));
        else if (c == QLatin1Char('-'))
            key(QStringLiteral("minus"));
        else if (c == QLatin1Char('_'))
            key(QStringLiteral("shift+minus"));
        else if (c.isUpper())
            key(QStringLiteral("shift+") + c.toLower());
        else
            key(QString(c));
    }
}

// This asks the program to close its window, as a click on the close button does, and the program
// may answer with a question or refuse. The return says nothing about the window being gone.
void X11Desktop::requestClose(Window window) const
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes straight to the client that created the window.
    XSendEvent(dpy, window, False, NoEventMask, &event);
    XSync(dpy, False);
}

void X11Desktop::sendToRoot(Window window, const char* type, long l0, long l1, long l2, long l3,
                            long l4) const
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    // The event names the window but is sent to the root with these two masks, because that is
    // where the window manager listens for such requests.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(dpy, False);
}

void X11Desktop::moveFrame(Window window, QPoint topLeft) const
{
    // North-west gravity (the frame's corner), x and y given, sent as a pager does for the user.
    constexpr long NorthWest = 1, HasX = 1 << 8, HasY = 1 << 9, FromUser = 2 << 12;
    // The flags combine to 1 + 256 + 512 + 8192 = 8961. Width and height are not flagged as given,
    // so the zeros in their places are ignored.
    sendToRoot(window, "_NET_MOVERESIZE_WINDOW", NorthWest | HasX | HasY | FromUser, topLeft.x(),
               topLeft.y(), 0, 0);
}

void X11Desktop::setMaximized(Window window, bool maximized) const
{
    constexpr long Remove = 0, Add = 1, FromUser = 2;
    // Both directions travel in one message, so the window changes once. The window manager acts
    // after this returns; atoms() or frame() can be polled for the result.
    sendToRoot(window, "_NET_WM_STATE", maximized ? Add : Remove,
               static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
               static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ")), FromUser, 0);
}

ProgramCopy::ProgramCopy(const QString& executable)
{
    // A copy of its own takes its reader along, beside it.
    const QString reader = QFileInfo(executable).dir().filePath(QStringLiteral("morvane-reader"));
    // Both files must be copied for this to be true; a missing reader counts as failure just as a
    // missing program does.
    copied = dir.isValid() && QFile::copy(executable, dir.filePath(QStringLiteral("morvane")))
             && QFile::copy(reader, dir.filePath(QStringLiteral("morvane-reader")));
}

ProgramCopy::~ProgramCopy()
{
    // The process is ended and waited for here, before the members go and the temporary folder is
    // deleted with the files it runs from.
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
}

bool ProgramCopy::writeIni(const QByteArray& text) const
{
    QFile file(dir.filePath(QStringLiteral("morvane.ini")));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// A missing file and an empty one both give an empty array.
QByteArray ProgramCopy::ini() const
{
    QFile file(dir.filePath(QStringLiteral("morvane.ini")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool ProgramCopy::start(const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM")); // the real X11 window, not offscreen
    // What the program keeps in the user's data folder (bookmarks) stays with this copy.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(QStringLiteral("/")); // files go beside the executable, not here
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(dir.filePath(QStringLiteral("morvane")), arguments);
    // True means that the process runs, not that its window is up; X11Desktop::waitForWindow waits
    // for that.
    return program.waitForStarted();
}

// Call it after a start() that succeeded: a QProcess that has never run also reports that it is
// not running, with a normal exit and code 0.
bool ProgramCopy::endedCleanly(int ms)
{
    if (!waitUntil([&] { return program.state() == QProcess::NotRunning; }, ms))
        return false;
    // The exit status is checked first because the exit code means nothing after a crash.
    return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}
