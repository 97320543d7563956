// Drives the real executable in an X server: started from a folder of its own, it must show
// its main window and end cleanly when the window system asks it to close.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Finds a mapped top-level window whose title is `title`.
Window findWindow(Display* display, const char* title)
{
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[i], &name) && name) {
            if (qstrcmp(name, title) == 0 && XGetWindowAttributes(display, children[i], &attributes)
                && attributes.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// Asks the window to close, as a window manager's close button does.
void requestClose(Display* display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsShowsAndClosesPolitely();
};

void TestEndToEnd::startsShowsAndClosesPolitely()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server (run under xvfb-run)");
    const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
    Display* display = connection.get();
    QVERIFY2(display, "cannot open the X display");

    QTemporaryDir dir;
    const QString exe = dir.filePath(QStringLiteral("morvane"));
    QVERIFY(QFile::copy(QStringLiteral(MORVANE_EXECUTABLE), exe));
    {
        // Settings from an earlier run: a place on the screen, file logging, a path.
        QFile ini(dir.filePath(QStringLiteral("morvane.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("; kept across runs\r\n[frmMain]\r\nAppPositionX=100\r\nAppPositionY=60\r\n"
                  "[Logging]\r\nLogToFile=1\r\n[Browser]\r\nPath=/srv/disk image.img\r\n");
    }

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM")); // the real X11 window, not offscreen
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QDir::rootPath()); // files go beside the executable, not here
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(exe, {});
    QVERIFY(process.waitForStarted());

    Window window = 0;
    QElapsedTimer waited;
    waited.start();
    while (!window && waited.elapsed() < 60000 && process.state() == QProcess::Running) {
        QTest::qWait(100);
        window = findWindow(display, "Morvane");
    }
    QVERIFY2(window, "no window titled Morvane appeared");

    // Placed where the settings say (there is no window manager to move it).
    Window child = 0;
    int x = -1, y = -1;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    QCOMPARE(QPoint(x, y), QPoint(100, 60));

    requestClose(display, window);
    QVERIFY2(process.waitForFinished(60000), "the program did not end after its window closed");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    // The settings file beside the executable holds all nine entries in three sections, and
    // keeps what it had.
    QFile ini(dir.filePath(QStringLiteral("morvane.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = ini.readAll().split('\n');
    QStringList keys;
    for (const QByteArray& line : lines)
        if (line.startsWith('['))
            keys.append(QString::fromUtf8(line.trimmed()));
        else if (line.contains('='))
            keys.append(QString::fromUtf8(line.left(line.indexOf('='))));
    QCOMPARE(keys, QStringList({"[frmMain]", "AppPositionX", "AppPositionY", "AppWidth", "AppHeight",
                                "Maximized", "AlwaysOnTop", "[Logging]", "LogToFile",
                                "MaxUiLogLines", "[Browser]", "Path"}));
    QCOMPARE(lines.first(), QByteArray("; kept across runs\r"));
    QVERIFY(lines.contains("AppPositionX=100\r"));
    QVERIFY(lines.contains("Path=/srv/disk image.img\r"));

    // File logging was on: the start is in the log beside the executable.
    QFile log(dir.filePath(QStringLiteral("morvane.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().endsWith(" Application started\n"));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
