// Drives the real executable on an X server with a real window manager (openbox), the way a
// user's desktop runs it: where its windows appear, what the window manager lets the user do
// with them, the keyboard, and how the program ends.
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/X11Desktop.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

const QString Executable = QStringLiteral(MORVANE_EXECUTABLE);

QByteArray placementIni(QPoint frame, QSize size, bool maximized = false)
{
    return "[frmMain]\r\nAppWidth=" + QByteArray::number(size.width()) + "\r\nAppHeight="
        + QByteArray::number(size.height()) + "\r\nAppPositionX=" + QByteArray::number(frame.x())
        + "\r\nAppPositionY=" + QByteArray::number(frame.y()) + "\r\nMaximized="
        + (maximized ? "1" : "0") + "\r\nAlwaysOnTop=0\r\nShowInspector=0\r\nShowText=0\r\nShowStructure=0\r\n[Logging]\r\nLogToFile=0\r\n"
        + "MaxUiLogLines=1000\r\n[Browser]\r\nPath=\r\n[Find]\r\nText=\r\nType=0\r\nMatchCase=0\r\n";
}

bool iniHas(const QByteArray& ini, const char* line) { return ini.split('\n').contains(QByteArray(line) + '\r'); }

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void startsShowsAndClosesPolitely();
    void placementSurvivesRestarts_data();
    void placementSurvivesRestarts();
    void maximizedStartKeepsStoredPlacement();
    void fixedWindowsOfferNoResizing();
    void windowsCentredThenWhereLeft_data();
    void windowsCentredThenWhereLeft();
    void saveBlocksShownAgainWhereItWas();
    void alwaysOnTopFromSettingsDialog();
    void logWindowStaysAboveAnAlwaysOnTopWindow();
    void everyPanelFitsASmallScreen();
    void comparesFromTheKeyboard();
    void bookmarksAndHistoryFromTheKeyboard();
    void diskMapOpensAndFits();
    void keyboardReachesEveryControlAndMenu();
    void signalsEndLikeClosing_data();
    void signalsEndLikeClosing();
    void floodingReaderLeavesTheWindowAnswering_data();
    void floodingReaderLeavesTheWindowAnswering();
    void closingWithLogWindowOpen();
    void closingWithDiskMapOpen();
    void aSignalEndsItThoughTheSettingsCannotBeSaved();
    void commandLine();
    void commandLineWithoutADisplay_data();
    void commandLineWithoutADisplay();
    void endsAtOnceDuringAHangingRead_data();
    void endsAtOnceDuringAHangingRead();

private:
    // Starts the copy and waits for its main window; null on failure.
    Window startMain(ProgramCopy& program, const QStringList& arguments = {});
    // The size of the main window's frame under this window manager.
    QSize mainFrameSize();
    // Opens a window through the keyboard and waits until it has the focus.
    Window openWithKeys(const QStringList& keys, const QString& title);

    std::unique_ptr<X11Desktop> desktop;
    QSize frameSize;
};

void TestEndToEnd::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server (run under xvfb-run)");
    desktop = std::make_unique<X11Desktop>();
    QString error;
    QVERIFY2(desktop->start(error), qPrintable(error));
}

void TestEndToEnd::cleanupTestCase() { desktop.reset(); }

Window TestEndToEnd::startMain(ProgramCopy& program, const QStringList& arguments)
{
    if (!program.start(arguments))
        return 0;
    const Window window = desktop->waitForWindow(QStringLiteral("Morvane"));
    // Ready for input once the window manager has given it the focus.
    if (window)
        waitUntil([&] { return desktop->activeWindow() == window; });
    return window;
}

QSize TestEndToEnd::mainFrameSize()
{
    if (frameSize.isEmpty()) {
        ProgramCopy program(Executable);
        const Window window = startMain(program);
        if (window) {
            frameSize = desktop->frame(window).size();
            desktop->requestClose(window);
            program.endedCleanly();
        }
    }
    return frameSize;
}

Window TestEndToEnd::openWithKeys(const QStringList& keys, const QString& title)
{
    for (const QString& key : keys)
        desktop->key(key);
    const Window window = desktop->waitForWindow(title);
    if (window)
        waitUntil([&] { return desktop->activeWindow() == window; });
    return window;
}

void TestEndToEnd::startsShowsAndClosesPolitely()
{
    ProgramCopy program(Executable);
    QVERIFY(program.isValid());
    // Settings from an earlier run: a place on the screen, file logging, a path.
    QVERIFY(program.writeIni("; kept across runs\r\n[frmMain]\r\nAppPositionX=100\r\nAppPositionY=60\r\n"
                             "[Logging]\r\nLogToFile=1\r\n[Browser]\r\nPath=/srv/disk image.img\r\n"));
    const Window window = startMain(program);
    QVERIFY2(window, "no window titled Morvane appeared");
    QCOMPARE(desktop->frame(window).topLeft(), QPoint(100, 60));

    desktop->requestClose(window);
    QVERIFY2(program.endedCleanly(), "the program did not end cleanly after its window closed");

    // The settings file beside the executable holds all ten entries in three sections, and
    // keeps what it had.
    const QList<QByteArray> lines = program.ini().split('\n');
    QStringList keys;
    for (const QByteArray& line : lines)
        if (line.startsWith('['))
            keys.append(QString::fromUtf8(line.trimmed()));
        else if (line.contains('='))
            keys.append(QString::fromUtf8(line.left(line.indexOf('='))));
    QCOMPARE(keys, QStringList({"[frmMain]", "AppPositionX", "AppPositionY", "AppWidth", "AppHeight",
                                "Maximized", "AlwaysOnTop", "ShowInspector", "ShowText", "ShowStructure", "[Logging]", "LogToFile",
                                "MaxUiLogLines", "[Browser]", "Path", "[Find]", "Text", "Type", "MatchCase"}));
    QCOMPARE(lines.first(), QByteArray("; kept across runs\r"));
    QVERIFY(lines.contains("AppPositionX=100\r"));
    QVERIFY(lines.contains("Path=/srv/disk image.img\r"));

    // File logging was on: the start is in the log beside the executable.
    QFile log(program.path(QStringLiteral("morvane.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().endsWith(" Application started\n"));
}

void TestEndToEnd::placementSurvivesRestarts_data()
{
    QTest::addColumn<QPoint>("stored");
    QTest::addColumn<bool>("pulledBack"); // the stored place does not fit: expect the clamp

    QTest::newRow("inside-the-screen") << QPoint(200, 200) << false;
    QTest::newRow("top-left-corner") << QPoint(0, 0) << false;
    QTest::newRow("past-right-and-bottom") << QPoint(5000, 5000) << true;
}

void TestEndToEnd::placementSurvivesRestarts()
{
    QFETCH(QPoint, stored);
    QFETCH(bool, pulledBack);
    const QSize size = mainFrameSize();
    QVERIFY(!size.isEmpty());
    const QSize screen = desktop->screenSize();
    const QPoint expected = pulledBack ? QPoint(screen.width() - size.width(), screen.height() - size.height())
                                       : stored;

    ProgramCopy program(Executable);
    QVERIFY(program.writeIni(placementIni(stored, size)));
    QByteArray previous;
    for (int run = 1; run <= 3; ++run) {
        const Window window = startMain(program);
        QVERIFY(window);
        // The frame is where the settings say from the start, and stays there.
        QCOMPARE(desktop->frame(window).topLeft(), expected);
        desktop->requestClose(window);
        QVERIFY(program.endedCleanly());
        const QByteArray ini = program.ini();
        if (run == 1 && !pulledBack)
            QCOMPARE(ini, placementIni(stored, size)); // written back byte for byte
        else if (run > 1)
            QCOMPARE(ini, previous);
        previous = ini;
    }
    QVERIFY(iniHas(previous, ("AppPositionX=" + QByteArray::number(expected.x())).constData()));
    QVERIFY(iniHas(previous, ("AppPositionY=" + QByteArray::number(expected.y())).constData()));
}

void TestEndToEnd::maximizedStartKeepsStoredPlacement()
{
    const QSize size = mainFrameSize();
    QVERIFY(!size.isEmpty());
    ProgramCopy program(Executable);
    const QByteArray stored = placementIni({150, 100}, size, true);
    QVERIFY(program.writeIni(stored));

    Window window = startMain(program);
    QVERIFY(window);
    QTRY_VERIFY(desktop->atoms(window, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_VERT"));
    QVERIFY(desktop->atoms(window, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_HORZ"));
    desktop->requestClose(window);
    QVERIFY(program.endedCleanly());
    QCOMPARE(program.ini(), stored); // closed while maximized: the placement stays

    // Restored by the user: back at the stored place, and saved as no longer maximized.
    window = startMain(program);
    QVERIFY(window);
    QTRY_VERIFY(desktop->atoms(window, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_VERT"));
    QTRY_VERIFY(desktop->frame(window).width() > size.width()); // grown to the screen
    desktop->setMaximized(window, false);
    QTRY_VERIFY(!desktop->atoms(window, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_VERT"));
    // (openbox may keep the resize handle it gave the maximized window, so the frame's height
    // is not compared.)
    QTRY_COMPARE(desktop->frame(window).topLeft(), QPoint(150, 100));
    QTRY_COMPARE(desktop->frame(window).width(), size.width());
    desktop->requestClose(window);
    QVERIFY(program.endedCleanly());
    const QByteArray ini = program.ini();
    QVERIFY2(iniHas(ini, "Maximized=0"), ini.constData());
}

void TestEndToEnd::fixedWindowsOfferNoResizing()
{
    ProgramCopy program(Executable);
    const Window main = startMain(program);
    QVERIFY(main);
    const QStringList refused{"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                              "_NET_WM_ACTION_MAXIMIZE_VERT"};
    auto offersNone = [&](Window window) {
        const QStringList actions = desktop->atoms(window, "_NET_WM_ALLOWED_ACTIONS");
        for (const QString& action : refused)
            if (actions.contains(action))
                return false;
        return actions.contains(QStringLiteral("_NET_WM_ACTION_MOVE"));
    };
    QVERIFY(offersNone(main));

    const Window about = openWithKeys({"alt+h", "a"}, QStringLiteral("About"));
    QVERIFY(about);
    QVERIFY(offersNone(about));
    desktop->key(QStringLiteral("Return")); // OK is the default button
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("About")));

    const Window settings = openWithKeys({"alt+c", "s"}, QStringLiteral("Settings"));
    QVERIFY(settings);
    QVERIFY(offersNone(settings));
    desktop->requestClose(settings);
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("Settings")));

    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::windowsCentredThenWhereLeft_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("title");

    QTest::newRow("about") << QStringList{"alt+h", "a"} << "About";
    QTest::newRow("settings") << QStringList{"alt+c", "s"} << "Settings";
    QTest::newRow("log") << QStringList{"alt+v", "l"} << "Log";
}

void TestEndToEnd::windowsCentredThenWhereLeft()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, title);
    ProgramCopy program(Executable);
    const Window main = startMain(program);
    QVERIFY(main);

    Window window = openWithKeys(keys, title);
    QVERIFY(window);
    const QRect first = desktop->frame(window);
    const QPoint centre(desktop->screenSize().width() / 2, desktop->screenSize().height() / 2);
    QVERIFY2((first.center() - centre).manhattanLength() <= 2,
             qPrintable(QStringLiteral("frame %1,%2 %3x%4 is not centred")
                            .arg(first.x()).arg(first.y()).arg(first.width()).arg(first.height())));

    // Moved by the user, closed, shown again: where the user left it.
    // (A move the window manager drops while it still places the new window is asked again.)
    const QPoint moved(60, 90);
    QElapsedTimer sinceAsked;
    QVERIFY2(waitUntil([&] {
                 if (desktop->frame(window).topLeft() == moved)
                     return true;
                 if (!sinceAsked.isValid() || sinceAsked.elapsed() > 1000) {
                     desktop->moveFrame(window, moved);
                     sinceAsked.start();
                 }
                 return false;
             }),
             qPrintable(QStringLiteral("the frame stays at %1,%2").arg(desktop->frame(window).x()).arg(desktop->frame(window).y())));
    desktop->requestClose(window);
    QTRY_VERIFY(!desktop->findWindow(title));
    waitUntil([&] { return desktop->activeWindow() == main; });
    window = openWithKeys(keys, title);
    QVERIFY(window);
    QCOMPARE(desktop->frame(window).topLeft(), moved);
    desktop->requestClose(window);
    QTRY_VERIFY(!desktop->findWindow(title));

    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::saveBlocksShownAgainWhereItWas()
{
    // Closed and asked for again, the dialog comes back where it was, not a title bar lower.
    ProgramCopy program(Executable);
    const QString image = program.path(QStringLiteral("disk.img"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(65536, 'x')) == 65536);
    file.close();
    const Window main = startMain(program, {image});
    QVERIFY(main);
    Window dialog = openWithKeys({"ctrl+s"}, QStringLiteral("Save blocks"));
    QVERIFY(dialog);
    const QPoint first = desktop->frame(dialog).topLeft();
    desktop->requestClose(dialog);
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("Save blocks")));
    // The keys go to the main window once it has the focus back.
    QVERIFY(waitUntil([&] { return desktop->activeWindow() == main; }));
    dialog = openWithKeys({"ctrl+s"}, QStringLiteral("Save blocks"));
    QVERIFY(dialog);
    QVERIFY2(waitUntil([&] { return desktop->frame(dialog).topLeft() == first; }),
             qPrintable(QStringLiteral("the frame is at %1,%2, not %3,%4")
                            .arg(desktop->frame(dialog).x()).arg(desktop->frame(dialog).y()).arg(first.x()).arg(first.y())));
    desktop->requestClose(dialog);
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("Save blocks")));
    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::alwaysOnTopFromSettingsDialog()
{
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[frmMain]\r\nAppPositionX=120\r\nAppPositionY=80\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);
    QVERIFY(!desktop->atoms(main, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
    const QRect place = desktop->frame(main);

    // With the keyboard: the page tabs have the focus; Left shows "General", Tab reaches the
    // check box, Space ticks it, Tab reaches "Apply", Enter presses it.
    for (const bool onTop : {true, false}) {
        QVERIFY(openWithKeys({"alt+c", "s"}, QStringLiteral("Settings")));
        for (const char* key : {"Left", "Tab", "space", "Tab", "Return"})
            desktop->key(QString::fromLatin1(key));
        QTRY_VERIFY(!desktop->findWindow(QStringLiteral("Settings")));
        QTRY_COMPARE(desktop->atoms(main, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"), onTop);
        // The same window, still shown, in place, with the focus.
        QVERIFY(desktop->isViewable(main));
        QCOMPARE(desktop->frame(main), place);
        QTRY_COMPARE(desktop->activeWindow(), main);
    }

    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
    QVERIFY(iniHas(program.ini(), "AlwaysOnTop=0"));
}

void TestEndToEnd::logWindowStaysAboveAnAlwaysOnTopWindow()
{
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[frmMain]\r\nAlwaysOnTop=1\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);
    QTRY_VERIFY(desktop->atoms(main, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
    // The log window belongs to it, so that the window manager keeps it above, as it does the
    // dialogs (which always belong to it).
    const Window log = openWithKeys({"alt+v", "l"}, QStringLiteral("Log"));
    QVERIFY(log);
    QCOMPARE(desktop->transientFor(log), main);
    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::everyPanelFitsASmallScreen()
{
    // Every panel on (the inspector, the text, the find bar), placed where a larger screen had
    // the window: its frame is whole on the screen, and no larger than 1024 x 768. (Run on a
    // screen of that size too; every control lies inside the window, which the widget tests
    // check.)
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[frmMain]\r\nAppPositionX=600\r\nAppPositionY=500\r\nShowInspector=1\r\nShowText=1\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);
    const int withoutBar = desktop->frame(main).height();
    desktop->key(QStringLiteral("ctrl+f"));
    QVERIFY(waitUntil([&] { return desktop->frame(main).height() > withoutBar; }, 10000));
    const QRect screen(QPoint(0, 0), desktop->screenSize());
    QVERIFY(waitUntil([&] { return screen.contains(desktop->frame(main)); }, 10000));
    const QRect frame = desktop->frame(main);
    QVERIFY2(frame.width() <= 1024 && frame.height() <= 768,
             qPrintable(QStringLiteral("%1 x %2").arg(frame.width()).arg(frame.height())));
    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::comparesFromTheKeyboard()
{
    // Ctrl+K, the other image's path typed, Enter, F6, F6, Shift+F6 and Ctrl+W: the keyboard
    // alone. What the comparison found is in the log; its window fits the screen (also a
    // 1024 x 768 one).
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[Logging]\r\nLogToFile=1\r\n"));
    QByteArray bytes = fixtureBytes(300);
    const QString a = program.path(QStringLiteral("a.img"));
    const QString b = program.path(QStringLiteral("b.img"));
    QVERIFY(writeFile(a, bytes));
    for (int at : {20 * 512 + 6, 250 * 512 + 511})
        bytes[at] = static_cast<char>(~bytes[at]);
    QVERIFY(writeFile(b, bytes));
    const auto logged = [&](const QByteArray& text, int times = 1) {
        return readFile(program.path(QStringLiteral("morvane.log"))).count(text) >= times;
    };

    const Window main = startMain(program, {a});
    QVERIFY(main);
    desktop->key(QStringLiteral("ctrl+k"));
    const Window compare = desktop->waitForWindow(QStringLiteral("Compare"), 10000);
    QVERIFY(compare);
    QVERIFY(waitUntil([&] { return desktop->activeWindow() == compare; }, 10000));
    desktop->type(b); // the focus is in its path field
    desktop->key(QStringLiteral("Return"));
    QVERIFY2(waitUntil([&] { return logged("Comparing " + QFile::encodeName(a) + " with "); }, 10000),
             readFile(program.path(QStringLiteral("morvane.log"))).right(600).constData());
    desktop->key(QStringLiteral("F6"));
    QVERIFY(waitUntil([&] { return logged("Block 20 differs, from its byte 6."); }, 10000));
    desktop->key(QStringLiteral("F6"));
    QVERIFY(waitUntil([&] { return logged("Block 250 differs, from its byte 511."); }, 10000));
    desktop->key(QStringLiteral("shift+F6"));
    QVERIFY(waitUntil([&] { return logged("Block 20 differs, from its byte 6.", 2); }, 10000));

    const QRect screen(QPoint(0, 0), desktop->screenSize());
    const QRect frame = desktop->frame(compare);
    QVERIFY2(screen.contains(frame) && frame.width() <= 1024 && frame.height() <= 768,
             qPrintable(QStringLiteral("%1 x %2 at %3, %4").arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y())));
    desktop->key(QStringLiteral("ctrl+w"));
    QVERIFY(waitUntil([&] { return !desktop->findWindow(QStringLiteral("Compare")); }, 10000));
    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::bookmarksAndHistoryFromTheKeyboard()
{
    // A block typed in, Ctrl+D and a name typed, another block; Alt+Left and Alt+Right walk the
    // jumps back and forth; Ctrl+B and Enter go to the bookmark, and Back returns from it.
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[Logging]\r\nLogToFile=1\r\n"));
    const QString disk = program.path(QStringLiteral("disk.img"));
    QVERIFY(writeFile(disk, fixtureBytes(300)));
    const auto logged = [&](const QByteArray& text, int times = 1) {
        return readFile(program.path(QStringLiteral("morvane.log"))).count(text) >= times;
    };
    const auto log = [&] { return readFile(program.path(QStringLiteral("morvane.log"))).right(800); };

    const Window main = startMain(program, {disk});
    QVERIFY(main);
    QVERIFY(waitUntil([&] { return logged("Opened " + QFile::encodeName(disk)); }, 10000));
    // The block field is the fourth stop from the path field, where the focus starts.
    for (int i = 0; i < 3; ++i)
        desktop->key(QStringLiteral("Tab"));
    desktop->type(QStringLiteral("42"));
    desktop->key(QStringLiteral("Return"));
    desktop->key(QStringLiteral("ctrl+d"));
    QVERIFY2(waitUntil([&] { return logged("Bookmarked Block 42: 512 bytes from byte 21504"); }, 10000), log().constData());
    const Window list = desktop->waitForWindow(QStringLiteral("Bookmarks"), 10000);
    QVERIFY(list);
    QVERIFY(waitUntil([&] { return desktop->activeWindow() == list; }, 10000));
    // The name is being edited: typed over, and kept with the disk.
    desktop->type(QStringLiteral("Here"));
    desktop->key(QStringLiteral("Return"));
    const QString stored = program.path(QStringLiteral("data/morvane/bookmarks"));
    QVERIFY(waitUntil([&] {
        const QStringList files = QDir(stored).entryList({QStringLiteral("*.json")});
        return files.size() == 1 && readFile(stored + QLatin1Char('/') + files.first()).contains("\"name\": \"Here\"");
    }, 10000));
    desktop->key(QStringLiteral("Escape"));
    QVERIFY(waitUntil([&] { return desktop->activeWindow() == main; }, 10000));

    desktop->key(QStringLiteral("ctrl+a"));
    desktop->type(QStringLiteral("7"));
    desktop->key(QStringLiteral("Return"));
    desktop->key(QStringLiteral("alt+Left"));
    QVERIFY2(waitUntil([&] { return logged("Back to block 42"); }, 10000), log().constData());
    desktop->key(QStringLiteral("alt+Left"));
    QVERIFY2(waitUntil([&] { return logged("Back to block 0"); }, 10000), log().constData());
    desktop->key(QStringLiteral("alt+Right"));
    QVERIFY(waitUntil([&] { return logged("Forward to block 42"); }, 10000));
    desktop->key(QStringLiteral("alt+Right"));
    QVERIFY(waitUntil([&] { return logged("Forward to block 7"); }, 10000));

    desktop->key(QStringLiteral("ctrl+b"));
    QVERIFY(waitUntil([&] { return desktop->activeWindow() == desktop->findWindow(QStringLiteral("Bookmarks")); }, 10000));
    desktop->key(QStringLiteral("Return"));
    QVERIFY2(waitUntil([&] { return logged("Going to bookmark Here at byte 21504"); }, 10000), log().constData());
    // The block is looked at in the main window: the keys go there at once.
    QVERIFY(waitUntil([&] { return desktop->activeWindow() == main; }, 10000));
    desktop->key(QStringLiteral("alt+Left"));
    QVERIFY2(waitUntil([&] { return logged("Back to block 7"); }, 10000), log().constData());
    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::diskMapOpensAndFits()
{
    // Ctrl+M opens the map of the volume on show; its content pass ends (in the log); it fits
    // the screen (also a 1024 x 768 one); a screenshot of it is taken as a user would.
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[Logging]\r\nLogToFile=1\r\n"));
    QByteArray bytes(8 << 20, '\0');
    for (qsizetype i = 4 << 20; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const QString disk = program.path(QStringLiteral("disk.img"));
    QVERIFY(writeFile(disk, bytes));
    const auto logged = [&](const QByteArray& text) { return readFile(program.path(QStringLiteral("morvane.log"))).contains(text); };
    const Window main = startMain(program, {disk});
    QVERIFY(main);
    QVERIFY(waitUntil([&] { return logged("Opened " + QFile::encodeName(disk)); }, 10000));
    desktop->key(QStringLiteral("ctrl+m"));
    const Window map = desktop->waitForWindow(QStringLiteral("Disk map"), 10000);
    QVERIFY(map);
    QVERIFY(waitUntil([&] { return logged("The content pass has read the whole volume"); }, 20000));
    const QRect screen(QPoint(0, 0), desktop->screenSize());
    QVERIFY(waitUntil([&] { return screen.contains(desktop->frame(map)); }, 10000));
    const QString shot = program.path(QStringLiteral("map.png"));
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    if (import.waitForStarted(10000) && import.waitForFinished(30000))
        QVERIFY(QFileInfo(shot).size() > 1000);
    desktop->key(QStringLiteral("Escape"));
    QVERIFY(waitUntil([&] { return !desktop->findWindow(QStringLiteral("Disk map")); }, 10000));
    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
}

void TestEndToEnd::keyboardReachesEveryControlAndMenu()
{
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[Browser]\r\nPath=\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);

    // The focus starts in the path field; six Tabs go round the window (the grid lets Tab
    // go) and back to it, and so do six Shift+Tabs. Whatever reaches the field ends up in
    // the saved path.
    desktop->type(QStringLiteral("a"));
    for (int i = 0; i < 6; ++i)
        desktop->key(QStringLiteral("Tab"));
    desktop->key(QStringLiteral("End"));
    desktop->type(QStringLiteral("b"));
    for (int i = 0; i < 6; ++i)
        desktop->key(QStringLiteral("shift+Tab"));
    desktop->key(QStringLiteral("End"));
    desktop->type(QStringLiteral("c"));

    // F10 opens the menu bar at File; Right opens View at its first entry, Log; Enter chooses it.
    QVERIFY(openWithKeys({"F10", "Right", "Return"}, QStringLiteral("Log")));
    desktop->requestClose(desktop->findWindow(QStringLiteral("Log")));
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("Log")));
    QTRY_COMPARE(desktop->activeWindow(), main);
    // Alt+letter: Help > About, closed with Enter, then with Escape. It belongs to the main
    // window, and so does Settings.
    const Window about = openWithKeys({"alt+h", "a"}, QStringLiteral("About"));
    QVERIFY(about);
    QCOMPARE(desktop->transientFor(about), main);
    desktop->key(QStringLiteral("Return"));
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("About")));
    QTRY_COMPARE(desktop->activeWindow(), main); // keys go to the main window again
    QVERIFY(openWithKeys({"alt+h", "a"}, QStringLiteral("About")));
    desktop->key(QStringLiteral("Escape"));
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("About")));
    QTRY_COMPARE(desktop->activeWindow(), main);
    const Window settings = openWithKeys({"alt+c", "s"}, QStringLiteral("Settings"));
    QVERIFY(settings);
    QCOMPARE(desktop->transientFor(settings), main);
    desktop->requestClose(settings);
    QTRY_VERIFY(!desktop->findWindow(QStringLiteral("Settings")));

    desktop->requestClose(main);
    QVERIFY(program.endedCleanly());
    QVERIFY2(iniHas(program.ini(), "Path=abc"), program.ini().constData());
}

void TestEndToEnd::signalsEndLikeClosing_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QStringList>("openFirst"); // keys that open a dialog before the signal

    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList();
    QTest::newRow("SIGINT") << int(SIGINT) << QStringList();
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringList();
    QTest::newRow("SIGTERM-settings-open") << int(SIGTERM) << QStringList{"alt+c", "s"};
    QTest::newRow("SIGTERM-about-open") << int(SIGTERM) << QStringList{"alt+h", "a"};
    // F5 with no volume open: the warning's box runs inside the handler of the key.
    QTest::newRow("SIGTERM-during-a-warning") << int(SIGTERM) << QStringList{"F5"};
}

void TestEndToEnd::signalsEndLikeClosing()
{
    QFETCH(int, signal);
    QFETCH(QStringList, openFirst);
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[frmMain]\r\nAppPositionX=90\r\nAppPositionY=70\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);
    if (!openFirst.isEmpty()) {
        for (const QString& key : openFirst)
            desktop->key(key);
        QTRY_VERIFY(desktop->activeWindow() != main);
    }

    QCOMPARE(::kill(static_cast<pid_t>(program.process().processId()), signal), 0);
    QVERIFY2(program.endedCleanly(), "the program did not end with status 0");
    const QByteArray ini = program.ini();
    QVERIFY(iniHas(ini, "AppPositionX=90"));
    QVERIFY(iniHas(ini, "AppPositionY=70"));
    // Written at the end: the entries the file did not have are there now.
    QVERIFY2(iniHas(ini, "MaxUiLogLines=1000") && iniHas(ini, "Path=\\\\.\\I:"), ini.constData());
}

void TestEndToEnd::floodingReaderLeavesTheWindowAnswering_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::newRow("lines on its standard error") << QByteArray("stderr-flood");
    QTest::newRow("frames on its socket") << QByteArray("frame-flood");
}

void TestEndToEnd::floodingReaderLeavesTheWindowAnswering()
{
    // The copy's reader is one taken over by the disk it opens, which floods the window.
    QFETCH(QByteArray, mode);
    ProgramCopy program(Executable);
    QVERIFY(QFile::remove(program.path(QStringLiteral("morvane-reader"))));
    QVERIFY(QFile::copy(QStringLiteral(MORVANE_ROGUE_READER), program.path(QStringLiteral("morvane-reader"))));
    const QString image = program.path(QStringLiteral("disk.img"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(64 * 512, 'x')) == 64 * 512);
    file.close();
    qputenv("MORVANE_ROGUE", mode);
    const auto unset = qScopeGuard([] { qunsetenv("MORVANE_ROGUE"); });
    const Window main = startMain(program, {image});
    QVERIFY(main);
    if (mode == "frame-flood") {
        // That reader is refused, and the warning says so: Enter closes it.
        QTRY_VERIFY_WITH_TIMEOUT(desktop->activeWindow() != main, 10000);
        desktop->key(QStringLiteral("Return"));
        QTRY_VERIFY_WITH_TIMEOUT(desktop->activeWindow() == main, 10000);
    }
    // A key is answered: the About box opens and closes.
    desktop->key(QStringLiteral("alt+h"));
    desktop->key(QStringLiteral("a"));
    QTRY_VERIFY_WITH_TIMEOUT(desktop->findWindow(QStringLiteral("About")), 10000);
    desktop->key(QStringLiteral("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!desktop->findWindow(QStringLiteral("About")), 10000);
    // And the program ends when asked, its settings saved.
    QCOMPARE(::kill(static_cast<pid_t>(program.process().processId()), SIGTERM), 0);
    QVERIFY2(program.endedCleanly(), "the program did not end with status 0");
    QVERIFY2(program.ini().split('\n').contains("Path=" + QFile::encodeName(image)), program.ini().constData());
}

void TestEndToEnd::closingWithLogWindowOpen()
{
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[frmMain]\r\nAppPositionX=40\r\nAppPositionY=50\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);
    QVERIFY(openWithKeys({"alt+v", "l"}, QStringLiteral("Log")));
    desktop->requestClose(main);
    QVERIFY2(program.endedCleanly(), "the program did not end with its main window");
    QVERIFY(iniHas(program.ini(), "AppPositionX=40"));
    QVERIFY(iniHas(program.ini(), "MaxUiLogLines=1000"));
}

void TestEndToEnd::aSignalEndsItThoughTheSettingsCannotBeSaved()
{
    // Told to end, the program ends: the settings it cannot write are in the log, and no
    // warning waits for an answer that nobody gives (here with the disk map open).
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[Logging]\r\nLogToFile=1\r\n"));
    const QString disk = program.path(QStringLiteral("disk.img"));
    QVERIFY(writeFile(disk, QByteArray(1 << 20, '\x5a')));
    const auto logged = [&](const QByteArray& text) { return readFile(program.path(QStringLiteral("morvane.log"))).contains(text); };
    const Window main = startMain(program, {disk});
    QVERIFY(main);
    QVERIFY(waitUntil([&] { return logged("Opened " + QFile::encodeName(disk)); }, 10000));
    desktop->key(QStringLiteral("ctrl+m"));
    QVERIFY(desktop->waitForWindow(QStringLiteral("Disk map"), 10000));
    // The settings file is a folder now: it cannot be written over.
    QVERIFY(QFile::remove(program.path(QStringLiteral("morvane.ini"))));
    QVERIFY(QDir().mkdir(program.path(QStringLiteral("morvane.ini"))));
    QCOMPARE(::kill(static_cast<pid_t>(program.process().processId()), SIGTERM), 0);
    QVERIFY2(program.endedCleanly(15000), "the program did not end with status 0");
    QVERIFY(logged("Could not save the settings"));
}

void TestEndToEnd::closingWithDiskMapOpen()
{
    // The disk map follows the volume away as the main window closes: no warning stops the close.
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[Logging]\r\nLogToFile=1\r\n"));
    const QString disk = program.path(QStringLiteral("disk.img"));
    QVERIFY(writeFile(disk, QByteArray(1 << 20, '\x5a')));
    const Window main = startMain(program, {disk});
    QVERIFY(main);
    QVERIFY(waitUntil([&] { return readFile(program.path(QStringLiteral("morvane.log"))).contains("Opened " + QFile::encodeName(disk)); }, 10000));
    desktop->key(QStringLiteral("ctrl+m"));
    QVERIFY(desktop->waitForWindow(QStringLiteral("Disk map"), 10000));
    desktop->requestClose(main);
    QVERIFY2(program.endedCleanly(), "the program did not end with its main window");
}

void TestEndToEnd::commandLine()
{
    // --help and --version print and end, without a window.
    for (const char* option : {"--help", "--version"}) {
        ProgramCopy program(Executable);
        QVERIFY(program.start({QLatin1String(option)}));
        QVERIFY(program.endedCleanly());
        QVERIFY(!desktop->findWindow(QStringLiteral("Morvane")));
    }
    // A path opens at start: Ctrl+Q then quits, and the path is kept.
    ProgramCopy program(Executable);
    const QString image = program.path(QStringLiteral("disk.img"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
    file.close();
    QVERIFY(program.writeIni("[Browser]\r\nPath=/dev/null\r\n"));
    const Window main = startMain(program, {image});
    QVERIFY(main);
    desktop->key(QStringLiteral("ctrl+q"));
    QVERIFY(program.endedCleanly());
    QVERIFY2(iniHas(program.ini(), ("Path=" + QFile::encodeName(image)).constData()), program.ini().constData());
}

void TestEndToEnd::commandLineWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "Morvane " MORVANE_VERSION "\n" << "";
    QTest::newRow("-v") << QStringList{"-v"} << 0 << "Morvane " MORVANE_VERSION "\n" << "";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: morvane [options] [path]" << "";
    QTest::newRow("--help names the tools' keys") << QStringList{"--help"} << 0 << "Alt+Left/Right Back and forward" << "";
    QTest::newRow("a Qt option before it") << QStringList{"-style", "fusion", "--version"} << 0 << "Morvane " << "";
    QTest::newRow("an unknown option") << QStringList{"--frobnicate"} << 2 << "" << "Unknown option 'frobnicate'";
    QTest::newRow("two paths") << QStringList{"a.img", "b.img"} << 2 << "" << "Only one path can be opened";
    QTest::newRow("a path, with nothing to show it on") << QStringList{"a.img"} << 2 << "" << "morvane: no display";
    QTest::newRow("no arguments, with nothing to show it on") << QStringList{} << 2 << "" << "morvane: no display";
}

void TestEndToEnd::commandLineWithoutADisplay()
{
    // Over ssh or in a script: no display at all. What needs no window works, and a mistake is
    // said on standard error with status 2, before any window system is asked for.
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(Executable, arguments);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(stdoutHas.isEmpty() ? out.isEmpty() : out.startsWith(stdoutHas) || out.contains(stdoutHas), qPrintable(out));
    QVERIFY2(stderrHas.isEmpty() ? err.isEmpty() : err.contains(stderrHas), qPrintable(err));
}

void TestEndToEnd::endsAtOnceDuringAHangingRead_data()
{
    QTest::addColumn<int>("signal"); // 0: the frame's close button
    QTest::addColumn<bool>("loopDevice"); // read through a loop device, directly
    QTest::newRow("close-button") << 0 << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("loop device, close-button") << 0 << true;
}

void TestEndToEnd::endsAtOnceDuringAHangingRead()
{
    QFETCH(int, signal);
    QFETCH(bool, loopDevice);
    // Block 0 takes a minute to read, as on a failing disk, and the read goes on when its
    // reader is killed: the program's reader cannot end before it returns.
    SlowDisk disk(SlowDisk::Options{64, 0, {{0, 60000}}, {}, false});
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    QString path = disk.file();
    QString loop;
    const auto detach = qScopeGuard([&loop] { detachLoop(loop); });
    if (loopDevice) {
        loop = attachLoop(disk.file(), 512);
        if (loop.isEmpty())
            QSKIP("this machine cannot make a loop device");
        path = loop;
    }
    ProgramCopy program(Executable);
    QVERIFY(program.writeIni("[frmMain]\r\nAppPositionX=60\r\nAppPositionY=40\r\n[Browser]\r\nPath="
                             + QFile::encodeName(path) + "\r\n"));
    const Window main = startMain(program);
    QVERIFY(main);
    desktop->key(QStringLiteral("Return")); // the focus starts in Volume, which holds the path
    QVERIFY(disk.waitForReadStart(0, 10000));

    QElapsedTimer took;
    took.start();
    if (signal == 0)
        desktop->requestClose(main);
    else
        QCOMPARE(::kill(static_cast<pid_t>(program.process().processId()), signal), 0);
    // Well before the read returns: the program never waits for it.
    QVERIFY2(program.endedCleanly(10000), "the program did not end with status 0 while a read hung");
    qInfo("ended %lld ms after the request to close", static_cast<long long>(took.elapsed()));
    QVERIFY(iniHas(program.ini(), "AppPositionX=60"));
    QVERIFY(iniHas(program.ini(), "MaxUiLogLines=1000"));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
