// The main window: its layout, menus and keys, opening volumes and what fails, slow and
// hanging reads, its settings and log files, About, quitting.
#include "volume/BlockDevices.h"
#include "support/MainWindowFixture.h"
#include "ui/grid/BlockModel.h"
#include "ui/diskmap/DiskMapView.h"
#include "ui/FormAbout.h"
#include "ui/FormMain.h"
#include "ui/StatusMessage.h"
#include "volume/Session.h"
#include "core/Log.h"
#include "ui/LogUnit.h"
#include "platform/VolumeFile.h"
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"

#include <QAccessible>
#include <QAbstractItemView>
#include <QApplication>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QRegularExpression>
#include <QClipboard>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QImage>
#include <QSet>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QElapsedTimer>

#include <cerrno>
#include <memory>
#include <csignal>
#include <sys/stat.h>
#include <utility>
#include <array>
#include <unistd.h>
#include <fcntl.h>

class TestFormMain : public MainWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void layoutAndMenu();
    void keyboardFocusAndButtons();
    void volumeFieldSuggestsDevices();
    void openFailures_data();
    void openFailures();
    void seekFailureBeforeOpen();
    void reopenReleasesEarlierHandle();
    void slowReadLeavesTheWindowUsable();
    void deviceNotResponding();
    void closingDuringAHangingRead();
    void openingDuringAStuckRead();
    void fileMenuOpensAndQuits();
    void everyPanelInsideTheWindow();
    void shortcutsWindowListsEveryKey();
    void showLogsEveryTime();
    void closeReleasesVolume();
    void noSettingsFile();
    void placementFromSettingsFile();
    void closingWhileMaximizedKeepsPlacement();
    void storedPathGoesIntoPathField();
    void homeFolderInThePath();
    void logToFileWritesBesideExecutable();
    void unwritableSettingsFileStillCloses_data();
    void unwritableSettingsFileStillCloses();
    void linkToAFileNotYetThereIsFollowed();
    void logWindowBoundOnFirstShow();
    void aboutShownModally();
    // Last: a quit request leaves the application quitting, which ends later modal loops.
    void sessionQuitClosesLikeTheWindow();
};

void TestFormMain::layoutAndMenu()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Morvane"));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->minimumSize(), window->maximumSize()); // not resizable

    QCOMPARE(child<QLineEdit>("edPath")->text(), QStringLiteral("\\\\.\\I:"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QVERIFY(child<QCheckBox>("chbReadOnly")->isChecked());
    QCOMPARE(child<QPushButton>("btnVolumeOpen")->text(), QStringLiteral("Open"));
    QCOMPARE(child<QPushButton>("btnGoToBlock")->text(), QStringLiteral("Go to"));

    // Client area below the menu: grid 715 x 331 beside a 127-wide panel, status bar 19 high.
    auto* grid = child<QTableView>("grid");
    QCOMPARE(grid->size(), QSize(715, 331));
    QCOMPARE(child<QWidget>("pnlRight")->size(), QSize(127, 331));
    QCOMPARE(child<QStatusBar>("StatusBar")->height(), 19);
    QCOMPARE(child<QStatusBar>("StatusBar")->width(), 842);

    // The block field holds the largest block number whole; the Volume field shows a long
    // path's start and tail, the whole of it in its tooltip.
    auto* blockField = child<QLineEdit>("edBlockId");
    QVERIFY(blockField->fontMetrics().horizontalAdvance(QStringLiteral("36028797018963967")) < blockField->width() - 8);
    const QString longPath = QStringLiteral("/media/someone/a rather long folder name/and another one/gpt.img");
    child<QLineEdit>("edPath")->setText(longPath);
    QCOMPARE(child<QLineEdit>("edPath")->toolTip(), longPath);

    // The whole block fits without scroll bars: 705 x 323 pixels of cells and lines.
    QCOMPARE(grid->verticalHeader()->width() + grid->horizontalHeader()->length(), 705);
    QCOMPARE(grid->horizontalHeader()->height() + grid->verticalHeader()->length(), 323);
    QVERIFY(grid->horizontalHeader()->length() <= grid->viewport()->width());
    QVERIFY(grid->verticalHeader()->length() <= grid->viewport()->height());
    QVERIFY(!grid->horizontalScrollBar()->isVisible());
    QVERIFY(!grid->verticalScrollBar()->isVisible());
    QCOMPARE(grid->font().family(), QStringLiteral("Courier New"));

    // Tab order inside the panel, then the grid.
    QStringList order;
    QWidget* widget = child<QLineEdit>("edPath");
    for (int guard = 0; guard < 50 && order.size() < 6; ++guard, widget = widget->nextInFocusChain())
        if (widget->focusPolicy() & Qt::TabFocus)
            order.append(widget->objectName());
    QCOMPARE(order, QStringList({"edPath", "chbReadOnly", "btnVolumeOpen", "edBlockId",
                                 "btnGoToBlock", "grid"}));

    // Assistive technology names the fields after their labels.
    QCOMPARE(QAccessible::queryAccessibleInterface(child<QLineEdit>("edPath"))->text(QAccessible::Name),
             QStringLiteral("Volume"));
    QCOMPARE(QAccessible::queryAccessibleInterface(child<QLineEdit>("edBlockId"))->text(QAccessible::Name),
             QStringLiteral("Block #"));
    // The grid is a named table that takes the focus when asked; its headers are its offsets
    // and column numbers.
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(child<QTableView>("grid"));
    QCOMPARE(table->role(), QAccessible::Table);
    QCOMPARE(table->text(QAccessible::Name), QStringLiteral("Bytes of the block"));
    QVERIFY(table->actionInterface()->actionNames().contains(QAccessibleActionInterface::setFocusAction()));
    QCOMPARE(table->tableInterface()->rowDescription(3), QStringLiteral("96"));
    QAccessibleInterface* cell = table->tableInterface()->cellAt(3, 7);
    QCOMPARE(cell->tableCellInterface()->rowHeaderCells().constFirst()->text(QAccessible::Name), QStringLiteral("96"));
    QCOMPARE(cell->tableCellInterface()->columnHeaderCells().constFirst()->text(QAccessible::Name), QStringLiteral("7"));
    QCOMPARE(table->indexOfChild(cell), 4 * 33 + 8);

    // Menu bar: File opens and quits; the others reach the windows, the places and finding.
    QStringList menuBar;
    for (QAction* top : child<QMenuBar>("MainMenu")->actions()) {
        QString entry = top->text();
        if (QMenu* menu = top->menu())
            for (QAction* item : menu->actions())
                if (!item->isSeparator())
                    entry += QLatin1Char('>') + item->objectName() + QLatin1Char(':') + item->text();
        menuBar.append(entry);
    }
    // Each with its Alt+letter: the first letter of what people read.
    QCOMPARE(menuBar, QStringList({"&File>actOpenImage:&Open image\u2026>actOpenPath:Open &device or path>actSaveBlocks:&Save "
                                   "blocks\u2026>actHashBlocks:&Hash blocks\u2026>actCompareWith:Compare &with\u2026>actQuit:&Quit",
                                   "&View>actShowLog:&Log>actShowInspector:&Inspector>actShowText:&Text>actShowStructure:&Structure>actShowUnreadable:&Unreadable sectors>actShowDiskMap:Disk &map>actShowBookmarks:&Bookmarks>actAddBookmark:&Add bookmark",
                                   "&Go>actBack:&Back>actForward:F&orward>actNextData:Next &data block>actPreviousData:Pre&vious data block",
                                   "&Search>actFind:&Find\u2026>actFindNext:Find &next>actFindPrevious:Find &previous",
                                   "Co&mpare>actCompareWith:Compare &with\u2026>actCompareTwoPlaces:&Two places",
                                   "&Configuration>actShowSettings:&Settings", "&Help>actShowShortcuts:&Keyboard shortcuts>actShowAbout:&About"}));
    QCOMPARE(child<QAction>("actQuit")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    QVERIFY(!child<QMenu>("miGo")->isEnabled()); // nothing open, nowhere to go
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFormMain::keyboardFocusAndButtons()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>("edPath"));

    // Inside the grid the arrows move between cells; Tab leaves it for the first field.
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 31));
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>("edPath"));

    // Enter on a focused button presses it.
    child<QLineEdit>("edPath")->setText(fixture);
    child<QPushButton>("btnVolumeOpen")->setFocus();
    // The button is pressed as if by the mouse: down, then up a moment later.
    QTest::keyClick(child<QPushButton>("btnVolumeOpen"), Qt::Key_Return);
    QTRY_COMPARE(cell(0, 1), QStringLiteral("01"));
    QVERIFY(gridShowsBlock(0));
    child<QLineEdit>("edBlockId")->setText(QStringLiteral("3"));
    child<QPushButton>("btnGoToBlock")->setFocus();
    QTest::keyClick(child<QPushButton>("btnGoToBlock"), Qt::Key_Enter, Qt::KeypadModifier);
    QTRY_COMPARE(cell(0, 0), QStringLiteral("15"));
    QVERIFY(gridShowsBlock(3));
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFormMain::volumeFieldSuggestsDevices()
{
    // Read when the field gets the focus: this machine's devices, each completed by its path.
    auto* path = child<QLineEdit>("edPath");
    QCompleter* completer = path->completer();
    QVERIFY(completer);
    QCOMPARE(completer->model()->rowCount(), 0); // nothing read at start-up
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    path->setFocus();
    std::string mountInfo = readFile(QStringLiteral("/proc/self/mountinfo")).toStdString();
    const std::vector<BlockDevice> devices = listBlockDevices("/sys/class/block", mountInfo);
    QTRY_COMPARE(completer->model()->rowCount(), static_cast<int>(devices.size()));
    for (int row = 0; row < completer->model()->rowCount(); ++row) {
        const QModelIndex index = completer->model()->index(row, 0);
        QCOMPARE(index.data(completer->completionRole()).toString(), QString::fromStdString(devices[row].path));
        QVERIFY(index.data(Qt::DisplayRole).toString().startsWith(QString::fromStdString(devices[row].path)));
        QVERIFY(index.data(Qt::DisplayRole).toString().endsWith(QString::fromStdString(devices[row].description)));
    }
    // Choosing a suggestion puts the bare path into the field.
    if (!devices.empty()) {
        completer->setCompletionPrefix(QStringLiteral("/dev/"));
        QCOMPARE(completer->currentCompletion(), QString::fromStdString(devices.front().path));
        // The list opens wide enough for its longest entry, not as narrow as the field.
        completer->complete();
        QAbstractItemView* list = completer->popup();
        QTRY_VERIFY(list->isVisible());
        int widest = 0;
        for (int row = 0; row < completer->model()->rowCount(); ++row)
            widest = std::max(widest, list->fontMetrics().horizontalAdvance(
                                          completer->model()->index(row, 0).data(Qt::DisplayRole).toString()));
        QVERIFY2(list->viewport()->width() >= std::min(widest, list->screen()->availableGeometry().width() - 40),
                 qPrintable(QStringLiteral("%1 < %2").arg(list->viewport()->width()).arg(widest)));
        list->hide();
    }
}

void TestFormMain::openFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("error");
    QTest::newRow("default-windows-drive") << "\\\\.\\I:" << true << "No such file or directory." << ENOENT;
    QTest::newRow("empty") << "" << true << "No such file or directory." << ENOENT;
    QTest::newRow("missing") << "/nonexistent/disk.img" << true << "No such file or directory." << ENOENT;
    QTest::newRow("directory") << "/tmp" << true << "Is a directory." << EISDIR;
    QTest::newRow("directory-read-write") << "/tmp" << false << "Is a directory." << EISDIR;
    QTest::newRow("nul-in-path") << QStringLiteral("/dev/zero") + QChar(0) + QStringLiteral("x") << true
                                 << "Invalid argument." << EINVAL;
    // The system refuses write access to this file even to a privileged user.
    QTest::newRow("write-access-refused") << "/sys/kernel/notes" << false << "Permission denied." << EACCES;
    // Held by another program: the fixture, locked by a second open below.
    QTest::newRow("held-by-another-program") << "fixture" << true
                                             << "Busy: another program holds it open." << EBUSY;
}

void TestFormMain::openFailures()
{
    QFETCH(QString, path);
    QFETCH(bool, readOnly);
    QFETCH(QString, reason);
    QFETCH(int, error);
    if (path.startsWith(QLatin1String("/sys/")) && !QFile::exists(path))
        QSKIP("this system has no such file");
    openPath(fixture);
    goTo(QStringLiteral("4"));

    platform::FileHandle holder = platform::InvalidHandle;
    if (path == QLatin1String("fixture")) {
        // Another program (here a second descriptor) holds the exclusive lock.
        path = dir->filePath(QStringLiteral("held.img"));
        QVERIFY(writeFixtureFile(path, 2));
        holder = platform::openExisting(QFile::encodeName(path).toStdString(), platform::FileAccess::Read);
        QVERIFY(holder != platform::InvalidHandle);
    }
    logLines.clear();
    openPath(path, readOnly);
    platform::closeHandle(holder);

    // The text stays; the second line says why, and the log keeps it with the error number,
    // after the line that the earlier volume was closed.
    QCOMPARE(warningTexts(), QStringList({QStringLiteral("Could not open volume\n") + reason}));
    QCOMPARE(logLines.size(), 2);
    QVERIFY2(logLines.first().endsWith(" Closed " + QFile::encodeName(fixture) + "\n"), logLines.first().constData());
    QVERIFY2(logLines.last().endsWith(QStringLiteral(": %1 (error %2)\n").arg(reason).arg(error).toUtf8()),
             logLines.last().constData());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("4"));

    // The earlier volume is closed: the grid shows nothing of it, and there is nothing to copy.
    for (int i = 0; i < 512; ++i)
        QVERIFY(cell(i / 32, i % 32).isEmpty());
    auto* grid = child<QTableView>("grid");
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    grid->selectAll();
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

    // The failed re-open left no volume open.
    recordedWarnings().clear();
    goTo(QStringLiteral("5"));
    QCOMPARE(warningTexts(), QStringList({"Could not seek in file\nNo volume is open."}));
}

void TestFormMain::seekFailureBeforeOpen()
{
    goTo(QStringLiteral("0x10"));
    QCOMPARE(warningTexts(), QStringList({"Could not seek in file\nNo volume is open."}));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("16"));
    QCOMPARE(cell(0, 0), QString()); // grid untouched
    QCOMPARE(logLines.size(), 1);
    QVERIFY2(logLines[0].endsWith(" Could not seek in file (no volume is open)\n"), logLines[0].constData());

    // An invalid number is logged as well as said.
    goTo(QStringLiteral("x"));
    QVERIFY(logLines.last().endsWith(" Invalid block id\n"));

    // A FIFO opens without blocking but cannot be positioned: the log gets the error number
    // (ESPIPE) and, since the message ends in a line feed, an empty line after it.
    const QString fifo = dir->filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    recordedWarnings().clear();
    openPath(fifo);
    QCOMPARE(warningTexts(), QStringList({"Could not seek in file"}));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QVERIFY2(logLines.last().endsWith(" Could not seek in file (error 29)\n\n"), logLines.last().constData());
}

void TestFormMain::reopenReleasesEarlierHandle()
{
    openPath(fixture);
    // The volume is opened exclusively, so each re-open only works if the earlier handle was
    // released before it.
    for (int i = 0; i < 3; ++i) {
        openPath(fixture, i % 2 == 0);
        QCOMPARE(warningTexts(), QStringList());
    }
    // Only the newest reader holds it; this process never does.
    QVERIFY(holdsDescriptorOf(fixture, readerPidOf(*sessionOf(window.get()))));
    QVERIFY(!holdsDescriptorOf(fixture));
}

void TestFormMain::slowReadLeavesTheWindowUsable()
{
    START_SLOW_DISK(disk, 64, 0, {{20, 8000}}, {});
    TfrmLog logWindow;
    window->setWindows(nullptr, nullptr, &logWindow);
    window->show();
    openPath(disk.file());
    QVERIFY(gridShowsBlock(0));

    // Go to 20: the field shows it at once, the grid keeps block 0, and the window goes on.
    child<QLineEdit>("edBlockId")->setText(QStringLiteral("20"));
    QTest::mouseClick(child<QPushButton>("btnGoToBlock"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("20"));
    QVERIFY(window->isReading());
    QVERIFY(gridShowsBlock(0));
    bool timerFired = false;
    QTimer::singleShot(10, window.get(), [&] { timerFired = true; });
    QTRY_VERIFY(timerFired);
    child<QAction>("actShowLog")->trigger();
    QVERIFY(logWindow.isVisible());
    // Said after 150 ms, then with the seconds waited.
    QTRY_COMPARE(status(), QStringLiteral("Reading block 20\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Reading block 20\u2026 1 s"), 3000);
    // A read that has waited 5 s gets a line in the log (here the log window), once.
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Reading block 20\u2026 6 s"), 8000);
    auto* logView = logWindow.findChild<QPlainTextEdit*>(QStringLiteral("redMain"));
    const QString slowLine = QStringLiteral(" Reading block 20 of %1 has taken 5 s so far").arg(disk.file());
    QTRY_VERIFY(logView->toPlainText().contains(slowLine));
    QCOMPARE(logView->toPlainText().count(QStringLiteral("has taken")), 1);

    // The newest request wins: block 3 comes at once, and 20 never shows when it comes late.
    goTo(QStringLiteral("3"));
    QVERIFY(gridShowsBlock(3));
    QVERIFY(status().isEmpty());
    QVERIFY(disk.waitForAnswer(20, 10000));
    QTest::qWait(200); // time for a late answer to reach the window, were it to show it
    QVERIFY(gridShowsBlock(3));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("3"));
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFormMain::deviceNotResponding()
{
    START_SLOW_DISK(disk, 64, 0, {{10, 3000}, {11, 3000}, {12, 3000}, {13, 3000}}, {});
    window->show();
    openPath(disk.file());
    for (const char* block : {"10", "11", "12", "13", "5"}) {
        child<QLineEdit>("edBlockId")->setText(QLatin1String(block));
        QTest::mouseClick(child<QPushButton>("btnGoToBlock"), Qt::LeftButton);
    }
    // Four reads are stuck: block 5 waits for one of them, and the status bar says why.
    QTRY_VERIFY(status().contains(QStringLiteral("The device is not responding")));
    QVERIFY(status().startsWith(QStringLiteral("Reading block 5\u2026")));
    QVERIFY(gridShowsBlock(0));
    settle();
    QVERIFY(gridShowsBlock(5));
    QVERIFY(status().isEmpty());
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFormMain::closingDuringAHangingRead()
{
    START_SLOW_DISK(disk, 64, 0, {{5, 60000}}, {});
    window->show();
    openPath(disk.file());
    child<QLineEdit>("edBlockId")->setText(QStringLiteral("5"));
    QTest::mouseClick(child<QPushButton>("btnGoToBlock"), Qt::LeftButton);
    QVERIFY(disk.waitForReadStart(5, 10000));
    QTRY_COMPARE(status(), QStringLiteral("Reading block 5\u2026"));

    // The close does not wait for the read: it has happened, settings saved, when close() returns.
    QSignalSpy closed(window.get(), &TfrmMain::closed);
    QElapsedTimer took;
    took.start();
    QVERIFY(window->close());
    QCOMPARE(closed.count(), 1);
    QVERIFY2(took.elapsed() < 5000, "the close waited for the read");
    QVERIFY(readFile(besideExe(".ini")).contains("Path=" + QFile::encodeName(disk.file())));
    QVERIFY(cell(0, 0).isEmpty());
}

void TestFormMain::openingDuringAStuckRead()
{
    START_SLOW_DISK(disk, 64, 0, {{5, 60000}}, {}, false);
    openPath(disk.file());
    child<QLineEdit>("edBlockId")->setText(QStringLiteral("5"));
    QTest::mouseClick(child<QPushButton>("btnGoToBlock"), Qt::LeftButton);
    QVERIFY(disk.waitForReadStart(5, 10000));

    // Another file opens and shows at once.
    openPath(fixture);
    QVERIFY(gridShowsBlock(0));
    QVERIFY(status().isEmpty());
    QCOMPARE(warningTexts(), QStringList());

    // The stuck read still holds the slow disk, and with it the lock: opening it again is busy.
    openPath(disk.file());
    QCOMPARE(warningTexts(), QStringList({"Could not open volume\nBusy: a read of it by this program has not returned yet."}));
}

void TestFormMain::fileMenuOpensAndQuits()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // Open image: a file chooser; the file chosen is opened as if typed into Volume.
    QTimer::singleShot(0, window.get(), [this] {
        auto* chooser = window->findChild<QFileDialog*>(QStringLiteral("dlgOpenImage"));
        QVERIFY(chooser);
        chooser->selectFile(fixture);
        QMetaObject::invokeMethod(chooser, "accept");
    });
    child<QAction>("actOpenImage")->trigger();
    settle();
    QCOMPARE(child<QLineEdit>("edPath")->text(), fixture);
    QVERIFY(gridShowsBlock(0));
    // Open device or path: the focus goes to Volume, its text selected for typing over.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    child<QTableView>("grid")->setFocus();
    QTest::keyClick(window.get(), Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>("edPath"));
    QCOMPARE(child<QLineEdit>("edPath")->selectedText(), fixture);
    // Quit closes the window as its close button does.
    QSignalSpy closed(window.get(), &TfrmMain::closed);
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(closed.size(), 1);
    QVERIFY(QFile::exists(besideExe(".ini")));
}

void TestFormMain::everyPanelInsideTheWindow()
{
    // The inspector, the text, the structure and the find bar on: every control lies whole inside the window,
    // which leaves room for a frame on a 1024 x 768 screen.
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(fixture);
    for (const Qt::Key key : {Qt::Key_I, Qt::Key_T, Qt::Key_U, Qt::Key_F})
        QTest::keyClick(window.get(), key, Qt::ControlModifier);
    for (const char* panel : {"tblInspector", "tblText", "tblStructure", "pnlFind"})
        QVERIFY2(child<QWidget>(panel)->isVisible(), panel);
    // Once the window has grown to hold them: the first control found outside it, if any.
    const auto outside = [this]() -> QString {
        const QRect inside = window->rect();
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            if (widget->isWindow() || !widget->isVisibleTo(window.get()))
                continue;
            if (!inside.contains(QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size())))
                return widget->objectName() + QLatin1Char(' ') + QLatin1String(widget->metaObject()->className());
        }
        return QString();
    };
    QTRY_COMPARE(outside(), QString());
    QVERIFY2(window->width() <= 1000 && window->height() <= 720,
             qPrintable(QStringLiteral("%1 x %2").arg(window->width()).arg(window->height())));
}

void TestFormMain::shortcutsWindowListsEveryKey()
{
    // Help > Keyboard shortcuts (F1): every action of the window that has a key is listed with
    // it, and so are the grid's paging keys.
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QStringList rows;
    QTimer::singleShot(0, window.get(), [&] {
        auto* dialog = window->findChild<QDialog*>(QStringLiteral("TfrmShortcuts"));
        QVERIFY(dialog);
        auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("lvShortcuts"));
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            rows << list->topLevelItem(i)->text(0) + QLatin1Char('|') + list->topLevelItem(i)->text(1);
        dialog->reject();
    });
    QTest::keyClick(window.get(), Qt::Key_F1);
    QVERIFY(!rows.isEmpty());
    int withKeys = 0;
    for (const QAction* action : window->findChildren<QAction*>()) {
        for (const QKeySequence& key : action->shortcuts()) {
            ++withKeys;
            const QString text = key.toString(QKeySequence::NativeText);
            QVERIFY2(std::any_of(rows.cbegin(), rows.cend(), [&](const QString& row) { return row.section(QLatin1Char('|'), 0, 0).split(QStringLiteral(", ")).contains(text); }),
                     qPrintable(text + QStringLiteral(" (") + action->objectName() + QStringLiteral(") is not listed")));
        }
    }
    QVERIFY(withKeys >= 15);
    // And the manual page says each of them.
    QFile manual(QStringLiteral(MORVANE_SOURCE "/res/desktop/morvane.1"));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(manual.readAll());
    for (const QAction* action : window->findChildren<QAction*>())
        for (const QKeySequence& key : action->shortcuts())
            QVERIFY2(page.contains(key.toString(QKeySequence::PortableText)),
                     qPrintable(key.toString(QKeySequence::PortableText) + QStringLiteral(" (") + action->objectName() + QStringLiteral(") is not in morvane(1)")));
    QVERIFY(rows.contains(QStringLiteral("PgDown|The next block")));
    QVERIFY(rows.contains(QStringLiteral("Ctrl+F|Find\u2026")));
    // No row without a key or without words.
    for (const QString& row : rows)
        QVERIFY2(!row.startsWith(QLatin1Char('|')) && !row.endsWith(QLatin1Char('|')), qPrintable(row));
}

void TestFormMain::showLogsEveryTime()
{
    window->show();
    window->hide();
    window->show();
    // Minimizing and restoring is not a new show.
    window->showMinimized();
    window->showNormal();
    QCOMPARE(logLines.size(), 2);
    for (const QByteArray& line : logLines)
        QVERIFY(line.endsWith(" Application started\n"));
}

void TestFormMain::closeReleasesVolume()
{
    openPath(fixture);
    // The volume is held by its reader process, never by the window's.
    const pid_t reader = readerPidOf(*sessionOf(window.get()));
    QVERIFY(reader > 0);
    QVERIFY(holdsDescriptorOf(fixture, reader));
    QVERIFY(!holdsDescriptorOf(fixture));
    window->show();
    QSignalSpy closed(window.get(), &TfrmMain::closed);
    QVERIFY(window->close());
    QCOMPARE(closed.count(), 1);
    QTRY_VERIFY(!holdsDescriptorOf(fixture, reader)); // the reader has let go, and ended
    QVERIFY(cell(0, 0).isEmpty()); // nothing of a closed volume stays on show
}

void TestFormMain::sessionQuitClosesLikeTheWindow()
{
    // The desktop session ending asks the application to quit: the window closes as if by its
    // close button, and the settings are saved.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    child<QLineEdit>("edPath")->setText(QStringLiteral("/dev/sdz9"));
    QSignalSpy closed(window.get(), &TfrmMain::closed);
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
    QCOMPARE(closed.count(), 1);
    QVERIFY(readFile(besideExe(".ini")).contains("Path=/dev/sdz9"));
}

void TestFormMain::noSettingsFile()
{
    window->show();
    QCOMPARE(window->pos(), QPoint(30, 30));
    QCOMPARE(child<QLineEdit>("edPath")->text(), QStringLiteral("\\\\.\\I:"));
    QVERIFY(!window->isMaximized());
    QVERIFY(!(window->windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(window->close());

    QFile file(besideExe(".ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QSize outer = window->frameGeometry().size();
    const QByteArray expected = "[frmMain]\n"
                                "AppWidth=" + QByteArray::number(outer.width()) + "\n"
                                "AppHeight=" + QByteArray::number(outer.height()) + "\n"
                                "AppPositionX=30\n"
                                "AppPositionY=30\n"
                                "Maximized=0\n"
                                "AlwaysOnTop=0\nShowInspector=0\nShowText=0\nShowStructure=0\n"
                                "[Logging]\n"
                                "LogToFile=0\n"
                                "MaxUiLogLines=1000\n"
                                "[Browser]\n"
                                "Path=\\\\.\\I:\n"
                                "[Find]\nText=\nType=0\nMatchCase=0\n";
    QCOMPARE(file.readAll(), expected);
}

void TestFormMain::placementFromSettingsFile()
{
    writeIni("[frmMain]\nAppPositionX=120\nAppPositionY=-50\nAlwaysOnTop=1\n");
    recreateWindow();
    window->show();
    QCOMPARE(window->pos(), QPoint(120, 0));
    QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(window->size(), window->minimumSize()); // the stored size never applies
}

void TestFormMain::closingWhileMaximizedKeepsPlacement()
{
    writeIni("[frmMain]\nAppWidth=400\nAppHeight=300\nAppPositionX=11\nAppPositionY=12\nMaximized=2\n");
    recreateWindow();
    window->show();
    QVERIFY(window->isMaximized());
    const QRect screen = window->screen()->availableGeometry();
    QTRY_COMPARE(window->frameGeometry().size(), screen.size()); // the fixed border does not stop it
    QVERIFY(window->close());

    QSettings ini(besideExe(".ini"), QSettings::IniFormat);
    QCOMPARE(ini.value("frmMain/Maximized").toString(), QStringLiteral("1"));
    QCOMPARE(ini.value("frmMain/AppWidth").toString(), QStringLiteral("400"));
    QCOMPARE(ini.value("frmMain/AppHeight").toString(), QStringLiteral("300"));
    QCOMPARE(ini.value("frmMain/AppPositionX").toString(), QStringLiteral("11"));
    QCOMPARE(ini.value("frmMain/AppPositionY").toString(), QStringLiteral("12"));

    // Back to normal, it cannot be resized again.
    window->showNormal();
    QCOMPARE(window->minimumSize(), window->maximumSize());
}

void TestFormMain::storedPathGoesIntoPathField()
{
    // Present but empty: an empty field, not the default.
    writeIni("[Browser]\nPath=\n");
    recreateWindow();
    window->show();
    QCOMPARE(child<QLineEdit>("edPath")->text(), QString());

    // A path typed and never opened is stored at close, and shown again next time.
    const QString typed = QString::fromUtf8("/media/disk image é.img");
    child<QLineEdit>("edPath")->setText(typed);
    QVERIFY(window->close());
    recreateWindow();
    window->show();
    QCOMPARE(child<QLineEdit>("edPath")->text(), typed);
    child<QLineEdit>("edPath")->setText(QStringLiteral("changed later"));
    window->hide();
    window->show(); // the stored path goes in at the first show only
    QCOMPARE(child<QLineEdit>("edPath")->text(), QStringLiteral("changed later"));

    // At first show the stored path is selected: what is typed first replaces it.
    recreateWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClicks(child<QLineEdit>("edPath"), QStringLiteral("/x.img"));
    QCOMPARE(child<QLineEdit>("edPath")->text(), QStringLiteral("/x.img"));
}

void TestFormMain::homeFolderInThePath()
{
    // "~/..." opens from the home folder, and the field then shows where.
    const QByteArray home = qgetenv("HOME");
    const auto restore = qScopeGuard([&] { qputenv("HOME", home); });
    qputenv("HOME", QFile::encodeName(dir->path()));
    window->show();
    openPath(QStringLiteral("~/fixture.img"));
    QCOMPARE(warningTexts(), QStringList());
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(child<QLineEdit>("edPath")->text(), fixture);
}

void TestFormMain::logToFileWritesBesideExecutable()
{
    writeIni("[Logging]\nLogToFile=1\n");
    recreateWindow();
    window->show();
    goTo(QStringLiteral("3")); // nothing open: the seek failure is logged too
    QFile log(besideExe(".log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // two lines and the end
    QVERIFY(lines[0].endsWith(" Application started"));
    QVERIFY(lines[1].endsWith(" Could not seek in file (no volume is open)"));
    QCOMPARE(lines[2], QByteArray());
}

void TestFormMain::unwritableSettingsFileStillCloses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder-in-its-place") << "folder" << "Is a directory";
    QTest::newRow("read-only-file") << "read-only" << "Permission denied";
    QTest::newRow("link-into-missing-folder") << "link" << "No such file or directory";
}

void TestFormMain::unwritableSettingsFileStillCloses()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString ini = besideExe(".ini");
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(ini));
    } else if (kind == QLatin1String("read-only")) {
        writeIni("[Browser]\nPath=/kept\n");
        QVERIFY(QFile::setPermissions(ini, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    } else {
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("gone/morvane.ini")), ini));
    }
    const QByteArray before = readFile(ini);
    recreateWindow();
    window->show();
    child<QLineEdit>("edPath")->setText(QStringLiteral("/dev/new"));
    QSignalSpy closed(window.get(), &TfrmMain::closed);
    QVERIFY(window->close()); // closing is never refused
    QCOMPARE(closed.count(), 1);

    // Said once, with the file and the reason, and kept in the log.
    QCOMPARE(warningTexts(), QStringList({QStringLiteral("Could not save the settings to %1:\n%2").arg(ini, reason)}));
    QVERIFY(logLines.last().contains(QStringLiteral("Could not save the settings to %1: %2\n").arg(ini, reason).toUtf8()));
    QCOMPARE(readFile(ini), before);
}

void TestFormMain::linkToAFileNotYetThereIsFollowed()
{
    // morvane.ini is a link to a file that does not exist yet: the file is made, the link kept.
    const QString target = dir->filePath(QStringLiteral("kept-elsewhere.ini"));
    QVERIFY(QFile::link(QStringLiteral("kept-elsewhere.ini"), besideExe(".ini"))); // relative
    recreateWindow();
    window->show();
    QVERIFY(window->close());
    QVERIFY(recordedWarnings().isEmpty());
    QVERIFY(QFileInfo(besideExe(".ini")).isSymLink());
    QVERIFY(readFile(target).contains("[Browser]"));
}

void TestFormMain::logWindowBoundOnFirstShow()
{
    writeIni("[Logging]\nMaxUiLogLines=7\n");
    recreateWindow();
    TfrmLog logWindow;
    window->setWindows(nullptr, nullptr, &logWindow);
    QVERIFY(!logWindow.isVisible());

    window->show();
    QCOMPARE(logWindow.maxUiLogLines.load(), 7u);
    goTo(QStringLiteral("1")); // a logged seek failure

    // View > Log shows the one log window, in front; asking again keeps it that way.
    child<QAction>("actShowLog")->trigger();
    child<QAction>("actShowLog")->trigger();
    QVERIFY(logWindow.isVisible());
    int logWindows = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        logWindows += qobject_cast<TfrmLog*>(widget) && widget->isVisible() ? 1 : 0;
    QCOMPARE(logWindows, 1);

    logWindow.tmrUpdateTimer();
    const QString text = logWindow.findChild<QPlainTextEdit*>(QStringLiteral("redMain"))->toPlainText();
    QVERIFY2(text.contains(QStringLiteral(" Application started\n")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral(" Could not seek in file (no volume is open)\n")));
    window.reset(); // the main window goes first and takes the logger with it
}

void TestFormMain::aboutShownModally()
{
    TfrmAbout about(exeName().toStdString());
    window->setWindows(nullptr, &about, nullptr);
    window->show();
    bool wasModal = false;
    QTimer::singleShot(0, &about, [&] {
        wasModal = QApplication::activeModalWidget() == &about;
        QTest::mouseClick(about.findChild<QPushButton*>(QStringLiteral("OKButton")), Qt::LeftButton);
    });
    child<QAction>("actShowAbout")->trigger(); // returns when OK closes it
    QVERIFY(wasModal);
    QVERIFY(!about.isVisible());
}

QTEST_MAIN(TestFormMain)
#include "tst_formmain.moc"
