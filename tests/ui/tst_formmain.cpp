#include "volume/BlockDevices.h"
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

namespace {


// True while a descriptor of this process refers to `path`.
bool holdsOpen(const QString& path)
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == path)
            return true;
    return false;
}

} // namespace

class TestFormMain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void layoutAndMenu();
    void saveBlocksTakesTheHomeFolder();
    void keyboardFocusAndButtons();
    void headerLabelsAndEmptyGrid();
    void opensAndShowsBlocks_data();
    void opensAndShowsBlocks();
    void goToAcceptedNumbers_data();
    void goToAcceptedNumbers();
    void goToInvalidNumbers_data();
    void goToInvalidNumbers();
    void farBlocksOfHugeFile();
    void pagingFromTheKeyboard_data();
    void pagingFromTheKeyboard();
    void enterInTheFields();
    void pagingWithoutVolume();
    void copyingCells();
    void hashesTheSelectedBytes();
    void bookmarksAreMarkedInTheGrid();
    void diskMapGoesWhereItIsClicked();
    void diskMapFollowsEveryOpen();
    void selectionRunsInReadingOrder_data();
    void selectionRunsInReadingOrder();
    void tooltipsFollowTheShownBlock();
    void volumeFieldSuggestsDevices();
    void openFailures_data();
    void openFailures();
    void seekFailureBeforeOpen();
    void pastTheEnd();
    void partialLastBlock_data();
    void partialLastBlock();
    void reopenReleasesEarlierHandle();
    void locationLineAndGoMenu();
    void namesOnTheDiskAreWrittenOut();
    void longTextsDoNotWidenTheWindow();
    void slowReadLeavesTheWindowUsable();
    void deviceNotResponding();
    void unreadableBlocksArePlaces();
    void closingDuringAHangingRead();
    void openingDuringAStuckRead();
    void fileMenuOpensAndQuits();
    void inspectorFollowsTheCursor();
    void findsBytesAndText();
    void selectionAndMessagesBelongToTheBlock();
    void textColumnFollowsTheGrid();
    void structurePanelAndGridSelectEachOther();
    void everyPanelInsideTheWindow();
    void shortcutsWindowListsEveryKey();
    void findTextKeptAcrossRuns();
    void findRefusesWhatCannotBeFound_data();
    void findRefusesWhatCannotBeFound();
    void findShowsProgressAndStopsOnEscape();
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
    void nextDataBlockIsAJump();
    // Last: a quit request leaves the application quitting, which ends later modal loops.
    void sessionQuitClosesLikeTheWindow();

private:
    template <class T> T* child(const char* name)
    {
        T* widget = window->findChild<T*>(QLatin1String(name));
        if (!widget)
            qFatal("no child %s", name);
        return widget;
    }
    // Each waits until the block asked for has come (or failed).
    void openPath(const QString& path, bool readOnly = true);
    void goTo(const QString& text);
    void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void settle();
    QString cell(int row, int column) const;
    QString status() const { return window->findChild<QLabel*>(QStringLiteral("lblMessage"))->text(); }
    // The grid shows block `block` of the fixture: its first `count` bytes, the cells after
    // them blank.
    bool gridShowsBlock(std::int64_t block, int count = 512) const;
    QStringList warningTexts() const;
    // Types `text` into the find bar as `type` and presses `key`; waits until the search has
    // ended and any hit is on show.
    void find(const QString& text, const QString& type, Qt::Key key = Qt::Key_Return,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QList<int> selectedBytes() const;

    QString exeName() const { return dir->filePath(QStringLiteral("morvane")); }
    QString besideExe(const char* extension) const { return exeName() + QLatin1String(extension); }
    void writeIni(const QByteArray& text);
    void recreateWindow();

    std::unique_ptr<QTemporaryDir> dir; // a fresh folder for each test: executable, INI, log
    QString fixture; // 40 whole blocks and 100 bytes of the 41st
    std::unique_ptr<TfrmMain> window;
    QList<QByteArray> logLines;
};

void TestFormMain::initTestCase()
{
    // The faces the layouts name, as the program substitutes them at start.
    for (const char* face : {"Tahoma", "MS Sans Serif"})
        QFont::insertSubstitution(QLatin1String(face), QStringLiteral("Liberation Sans"));
}

void TestFormMain::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    fixture = dir->filePath(QStringLiteral("fixture.img"));
    QVERIFY(writeFixtureFile(fixture, 40, 100));
    // What the window keeps in the user's data folder (bookmarks) is this test's alone.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir->filePath(QStringLiteral("data"))));
    recordedWarnings().clear();
    logLines.clear();
    recreateWindow();
}

void TestFormMain::recreateWindow()
{
    window.reset();
    window = std::make_unique<TfrmMain>(exeName().toStdString());
    CSingleton<CLog>::Instance()->callback = [this](char* line) { logLines.append(line); };
}

void TestFormMain::writeIni(const QByteArray& text) { QVERIFY(writeFile(besideExe(".ini"), text)); }

void TestFormMain::cleanup() { window.reset(); }

void TestFormMain::openPath(const QString& path, bool readOnly)
{
    child<QLineEdit>("edPath")->setText(path);
    child<QCheckBox>("chbReadOnly")->setChecked(readOnly);
    QTest::mouseClick(child<QPushButton>("btnVolumeOpen"), Qt::LeftButton);
    settle();
}

void TestFormMain::goTo(const QString& text)
{
    child<QLineEdit>("edBlockId")->setText(text);
    QTest::mouseClick(child<QPushButton>("btnGoToBlock"), Qt::LeftButton);
    settle();
}

void TestFormMain::press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(target, key, modifiers);
    settle();
}

void TestFormMain::settle()
{
    QTRY_VERIFY_WITH_TIMEOUT(!window->isReading(), 10000);
    QTest::qWait(0); // a warning about the answer is given once the event loop is back
}

QString TestFormMain::cell(int row, int column) const
{
    const QAbstractItemModel* model = window->findChild<QTableView*>(QStringLiteral("grid"))->model();
    return model->data(model->index(row, column)).toString();
}

bool TestFormMain::gridShowsBlock(std::int64_t block, int count) const
{
    for (int i = 0; i < 512; ++i) {
        const QString expected =
            i < count ? QStringLiteral("%1").arg(fixtureByte(block, i), 2, 16, QLatin1Char('0')).toUpper() : QString();
        if (cell(i / 32, i % 32) != expected) {
            qWarning("byte %d of block %lld: %s, expected %s", i, static_cast<long long>(block),
                     qPrintable(cell(i / 32, i % 32)), qPrintable(expected));
            return false;
        }
    }
    return true;
}

QStringList TestFormMain::warningTexts() const
{
    QStringList texts;
    for (const RecordedWarning& warning : recordedWarnings()) {
        texts.append(warning.message);
        if (warning.title != QLatin1String("Morvane"))
            texts.append(QStringLiteral("wrong title: ") + warning.title);
    }
    return texts;
}

void TestFormMain::find(const QString& text, const QString& type, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    auto* field = child<QLineEdit>("edFind");
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(field->isVisible());
    QCOMPARE(QApplication::focusWidget(), field);
    field->setText(text);
    auto* types = child<QComboBox>("cbFindAs");
    types->setCurrentIndex(types->findText(type));
    QVERIFY(types->currentIndex() >= 0);
    QTest::keyClick(field, key, modifiers);
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("btnFindNext")->isEnabled(), 20000);
    settle();
}

QList<int> TestFormMain::selectedBytes() const
{
    QList<int> bytes;
    const auto* grid = window->findChild<QTableView*>(QStringLiteral("grid"));
    for (const QModelIndex& index : grid->selectionModel()->selectedIndexes())
        bytes.append(index.row() * 32 + index.column());
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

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

void TestFormMain::headerLabelsAndEmptyGrid()
{
    const QAbstractItemModel* model = child<QTableView>("grid")->model();
    QCOMPARE(model->columnCount(), 32);
    QCOMPARE(model->rowCount(), 16);
    for (int c = 0; c < 32; ++c)
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), QString::number(c));
    for (int r = 0; r < 16; ++r)
        QCOMPARE(model->headerData(r, Qt::Vertical).toString(), QString::number(r * 32));
    for (int i = 0; i < 512; ++i)
        QVERIFY(cell(i / 32, i % 32).isEmpty());
}

void TestFormMain::opensAndShowsBlocks_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-only") << true;
    QTest::newRow("read-write") << false;
}

void TestFormMain::opensAndShowsBlocks()
{
    QFETCH(bool, readOnly);
    const FileState before = fileState(fixture);

    child<QLineEdit>("edBlockId")->setText(QStringLiteral("7"));
    openPath(fixture, readOnly);
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0")); // open shows block 0
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(cell(0, 0), QStringLiteral("00"));
    QCOMPARE(cell(1, 31), QStringLiteral("3F"));

    goTo(QStringLiteral("39"));
    QCOMPARE(warningTexts(), QStringList());
    QVERIFY(gridShowsBlock(39));

    window->close();
    QCOMPARE(fileState(fixture), before); // never a byte written, in either mode
}

void TestFormMain::goToAcceptedNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("block");
    QTest::addColumn<QString>("shown");
    QTest::newRow("decimal") << "5" << 5 << "5";
    QTest::newRow("leading-spaces") << "  12" << 12 << "12";
    QTest::newRow("plus") << "+3" << 3 << "3";
    QTest::newRow("dollar-hex") << "$10" << 16 << "16";
    QTest::newRow("0x-hex") << "0x1F" << 31 << "31";
    QTest::newRow("x-hex") << "X1f" << 31 << "31";
    QTest::newRow("leading-zero") << "010" << 10 << "10";
    QTest::newRow("last-whole-block") << "39" << 39 << "39";
}

void TestFormMain::goToAcceptedNumbers()
{
    QFETCH(QString, typed);
    QFETCH(int, block);
    QFETCH(QString, shown);
    openPath(fixture);
    goTo(typed);
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), shown);
    QVERIFY(gridShowsBlock(block));
}

void TestFormMain::goToInvalidNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("negative") << "-1";
    QTest::newRow("letters") << "abc";
    QTest::newRow("trailing-space") << "5 ";
    QTest::newRow("tab-before") << "\t5";
    QTest::newRow("past-the-last-offset") << "18014398509481984";
    QTest::newRow("minus-dollar-hex") << "-$10";
    QTest::newRow("hex-past-the-last-offset") << "$40000000000000";
    QTest::newRow("hex-16-digits") << "$FFFFFFFFFFFFFFFF";
    QTest::newRow("empty") << "";
    QTest::newRow("prefix-alone") << "0x";
    QTest::newRow("arabic-indic-digit") << QString::fromUtf8("\xd9\xa3");
}

void TestFormMain::goToInvalidNumbers()
{
    QFETCH(QString, typed);
    openPath(fixture);
    goTo(QStringLiteral("2"));
    QVERIFY(gridShowsBlock(2));

    goTo(typed);
    QCOMPARE(warningTexts(), QStringList({"Invalid block id"}));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), typed); // nothing changed
    QVERIFY(gridShowsBlock(2));

    // The block on show is still the current one: the next Go to starts from there.
    recordedWarnings().clear();
    goTo(QStringLiteral("3"));
    QVERIFY(gridShowsBlock(3));
}

void TestFormMain::farBlocksOfHugeFile()
{
    // A sparse file of 4 TiB: blocks past 2^31 and 2^32 and the last one hold known bytes.
    const QString path = dir->filePath(QStringLiteral("huge.img"));
    constexpr std::int64_t lastBlock = (std::int64_t{4} << 40) / 512 - 1;
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        bool written = ::ftruncate(fd, std::int64_t{4} << 40) == 0;
        for (const std::int64_t block : {std::int64_t{2147483648}, std::int64_t{4294967296}, lastBlock}) {
            std::array<std::uint8_t, 512> bytes;
            for (int i = 0; i < 512; ++i)
                bytes[static_cast<std::size_t>(i)] = fixtureByte(block, i);
            written = written && ::pwrite(fd, bytes.data(), 512, block * 512) == 512;
        }
        ::close(fd);
        if (!written)
            QSKIP("this filesystem cannot hold a file of 4 TiB");
    }
    openPath(path);
    for (const auto& [typed, block] : {std::pair{"2147483648", std::int64_t{2147483648}},
                                       std::pair{"$100000000", std::int64_t{4294967296}},
                                       std::pair{"8589934591", lastBlock}}) {
        goTo(QString::fromLatin1(typed));
        QCOMPARE(warningTexts(), QStringList());
        QCOMPARE(child<QLineEdit>("edBlockId")->text(), QString::number(block));
        QVERIFY(gridShowsBlock(block));
    }
    // Ctrl+End finds the same last block from the file's length.
    goTo(QStringLiteral("0"));
    press(child<QTableView>("grid"), Qt::Key_End, Qt::ControlModifier);
    QVERIFY(gridShowsBlock(lastBlock));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("8589934591"));
    QCOMPARE(child<QLineEdit>("edBlockId")->toolTip(),
             QStringLiteral("8589934592 blocks of 512 bytes (4398046511104 bytes)"));

    // One past the end: the read comes back empty, and the last block stays on show.
    goTo(QStringLiteral("8589934592"));
    QCOMPARE(warningTexts(), QStringList({"Error reading file\nBlock 8589934592 is past the end of the "
                                         "volume; the last block is 8589934591."}));
    QVERIFY(gridShowsBlock(lastBlock));
}

void TestFormMain::pagingFromTheKeyboard_data()
{
    QTest::addColumn<QString>("focus");
    QTest::newRow("grid") << "grid";
    QTest::newRow("block-field") << "edBlockId";
}

void TestFormMain::pagingFromTheKeyboard()
{
    QFETCH(QString, focus);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(fixture); // 40 whole blocks and a part of the 41st
    QWidget* target = child<QWidget>(focus.toLatin1().constData());
    target->setFocus();
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        this->press(target, key, modifiers);
    };

    press(Qt::Key_PageUp); // nothing before block 0
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    press(Qt::Key_PageDown);
    press(Qt::Key_PageDown);
    QVERIFY(gridShowsBlock(2));
    press(Qt::Key_PageUp);
    QVERIFY(gridShowsBlock(1));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("1"));
    // Ctrl+End goes to the block that holds the last byte, here 100 bytes of block 40.
    press(Qt::Key_End, Qt::ControlModifier);
    QVERIFY(gridShowsBlock(40, 100));
    QCOMPARE(warningTexts(), QStringList());

    // Page Down on the last block stays there and says so.
    press(Qt::Key_PageDown);
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("40"));
    QVERIFY(gridShowsBlock(40, 100));
    QCOMPARE(status(), QStringLiteral("Block 40 is the last block of the volume."));

    // A Go to past the end leaves the block on show, and Block # names it again; paging goes
    // on from it.
    goTo(QStringLiteral("100"));
    QCOMPARE(warningTexts().size(), 1);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("40"));
    recordedWarnings().clear();
    target->setFocus();
    press(Qt::Key_PageUp);
    QVERIFY(gridShowsBlock(39));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("39"));
    QVERIFY(status().isEmpty());
    press(Qt::Key_Home, Qt::ControlModifier);
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(warningTexts(), QStringList());
}

void TestFormMain::enterInTheFields()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto* path = child<QLineEdit>("edPath");
    path->setText(fixture);
    path->setFocus();
    press(path, Qt::Key_Return);
    QVERIFY(gridShowsBlock(0));
    auto* block = child<QLineEdit>("edBlockId");
    block->setText(QStringLiteral("$05"));
    block->setFocus();
    press(block, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(gridShowsBlock(5));
    QCOMPARE(block->text(), QStringLiteral("5"));
    QCOMPARE(warningTexts(), QStringList());
}

void TestFormMain::pagingWithoutVolume()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // Every way of asking for a block says the same.
    press(child<QTableView>("grid"), Qt::Key_End, Qt::ControlModifier);
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    press(child<QTableView>("grid"), Qt::Key_F5);
    const QString noVolume = QStringLiteral("Could not seek in file\nNo volume is open.");
    QCOMPARE(warningTexts(), QStringList({noVolume, noVolume, noVolume}));
    QCOMPARE(logLines.size(), 4); // "Application started", then the failures
    QVERIFY2(logLines.last().endsWith(" Could not seek in file (no volume is open)\n"), logLines.last().constData());
}

void TestFormMain::copyingCells()
{
    openPath(fixture);
    goTo(QStringLiteral("1"));
    auto* grid = child<QTableView>("grid");
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));

    // The four cells in the top-left corner: bytes 0, 1, 32 and 33 of block 1.
    const QAbstractItemModel* model = grid->model();
    grid->selectionModel()->select(QItemSelection(model->index(0, 0), model->index(1, 1)),
                                   QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("07 08\n27 28"));

    QAction* asText = nullptr;
    for (QAction* action : grid->actions())
        if (action->text() == QLatin1String("Copy as text"))
            asText = action;
    QVERIFY(asText);
    QCOMPARE(grid->contextMenuPolicy(), Qt::ActionsContextMenu);
    asText->trigger();
    QCOMPARE(clipboard->text(), QStringLiteral("..\n'("));

    // Copy as: the same bytes, in grid order, in the forms of the tools (whose exact output
    // the block arithmetic's test compares).
    auto copyAs = [&](const char* name) {
        auto* action = grid->findChild<QAction*>(QLatin1String(name));
        return action ? (action->trigger(), clipboard->text()) : QStringLiteral("no ") + QLatin1String(name);
    };
    QCOMPARE(copyAs("actCopyBase64"), QStringLiteral("BwgnKA=="));
    QCOMPARE(copyAs("actCopyHexDump"), QStringLiteral("00000200  07 08 27 28                                       |..'(|\n00000204\n"));
    QVERIFY(copyAs("actCopyCArray").startsWith(QStringLiteral("unsigned char block_1[] = {\n  0x07, 0x08, 0x27, 0x28\n};")));
}

void TestFormMain::hashesTheSelectedBytes()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(fixture);
    goTo(QStringLiteral("3"));
    auto* grid = child<QTableView>("grid");
    const QAbstractItemModel* model = grid->model();
    // Bytes 40 to 71 of block 3, from the keyboard: a click, then Shift+Down.
    grid->setCurrentIndex(model->index(1, 8));
    QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(window.get(), Qt::Key_H, Qt::ControlModifier);
    auto* dialog = window->findChild<QDialog*>(QStringLiteral("frmHash"));
    QVERIFY(dialog && dialog->isVisible());
    // What is offered first is the selection; every digest is asked for.
    QCOMPARE(dialog->findChild<QLineEdit*>("edFirst")->text(), QString::number(3 * 512 + 40));
    QCOMPARE(dialog->findChild<QLineEdit*>("edLength")->text(), QStringLiteral("33"));
    dialog->findChild<QCheckBox*>("chbMd5")->setChecked(true);
    dialog->findChild<QCheckBox*>("chbSha1")->setChecked(true);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnHash"), Qt::LeftButton);
    auto* digests = dialog->findChild<QPlainTextEdit*>("memDigests");
    QTRY_VERIFY(!digests->toPlainText().isEmpty());
    // As the tools print the same bytes, named by the volume and the bytes.
    QStringList expected;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) {
        QProcess sh;
        sh.start("sh", {"-c", QStringLiteral("dd if='%1' iflag=skip_bytes,count_bytes skip=%2 count=33 status=none | %3")
                                  .arg(fixture)
                                  .arg(3 * 512 + 40)
                                  .arg(QLatin1String(tool))});
        QVERIFY(sh.waitForFinished());
        expected << QString::fromLatin1(sh.readAllStandardOutput()).trimmed().replace(QStringLiteral("  -"),
                                                                                     QStringLiteral("  %1 (bytes 1576 to 1608)").arg(fixture));
    }
    QCOMPARE(digests->toPlainText().split(QLatin1Char('\n')), expected);
    QVERIFY(dialog->findChild<QPushButton*>("btnCopy")->isEnabled());
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnCopy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QVERIFY(dialog->findChild<QLabel*>("lblOutcome")->text().startsWith(QStringLiteral("Hashed 33 bytes.")));
    QVERIFY(!dialog->findChild<QCheckBox*>("chbVerify")->isVisible()); // a plain file records no hashes
    auto* bar = dialog->findChild<QProgressBar*>("pbHash");
    QCOMPARE(bar->value(), bar->maximum());
    // Each line is read whole at the dialog's own size.
    QCOMPARE(digests->horizontalScrollBar()->maximum(), 0);

    // A range the volume ends inside: the lines and the words name the bytes hashed.
    const qint64 size = QFileInfo(fixture).size();
    dialog->findChild<QLineEdit*>("edFirst")->setText(QString::number(size - 728));
    dialog->findChild<QLineEdit*>("edLength")->setText(QStringLiteral("4096"));
    dialog->findChild<QCheckBox*>("chbMd5")->setChecked(false);
    dialog->findChild<QCheckBox*>("chbSha1")->setChecked(false);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnHash"), Qt::LeftButton);
    QTRY_VERIFY(dialog->findChild<QLabel*>("lblOutcome")->text().startsWith(QStringLiteral("The volume ends first")));
    QProcess tail;
    tail.start("sh", {"-c", QStringLiteral("tail -c 728 '%1' | sha256sum").arg(fixture)});
    QVERIFY(tail.waitForFinished());
    QCOMPARE(digests->toPlainText(), QString::fromLatin1(tail.readAllStandardOutput()).trimmed().replace(
                                         QStringLiteral("  -"), QStringLiteral("  %1 (bytes %2 to %3)").arg(fixture).arg(size - 728).arg(size - 1)));
    QVERIFY2(dialog->findChild<QLabel*>("lblOutcome")->text().startsWith(QStringLiteral("The volume ends first: hashed the 728 bytes up to its end")),
             qPrintable(dialog->findChild<QLabel*>("lblOutcome")->text()));
    QCOMPARE(bar->value(), bar->maximum());
    // Another volume: nothing of this one's digests stays.
    const QString other = dir->filePath(QStringLiteral("other.img"));
    QVERIFY(writeFixtureFile(other, 8));
    openPath(other);
    QTRY_VERIFY(digests->toPlainText().isEmpty());
    QVERIFY(dialog->findChild<QLabel*>("lblOutcome")->text().isEmpty());
    QTRY_COMPARE(dialog->findChild<QLineEdit*>("edLength")->text(), QString::number(8 * 512));
    dialog->close();
}

void TestFormMain::bookmarksAreMarkedInTheGrid()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const QString disk = dir->filePath(QStringLiteral("marked.img"));
    QVERIFY(writeFixtureFile(disk, 64));
    openPath(disk);
    goTo(QStringLiteral("3"));
    auto* grid = child<QTableView>("grid");
    const QAbstractItemModel* model = grid->model();
    grid->setCurrentIndex(model->index(1, 8));
    QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
    auto* list = window->findChild<QDialog*>(QStringLiteral("frmBookmarks"));
    QVERIFY(list && list->isVisible());
    auto* rows = list->findChild<QTreeWidget*>("lvBookmarks");
    QTRY_COMPARE(rows->topLevelItemCount(), 1);
    // The name is offered for editing; typed over and kept.
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->parent() == rows->viewport());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("key"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(rows->topLevelItem(0)->text(0), QStringLiteral("key"));
    QCOMPARE(rows->topLevelItem(0)->text(3), QStringLiteral("33 from byte 1576"));
    // The bytes are marked, and say so to a screen reader; those outside are not.
    QTRY_COMPARE(model->index(1, 8).data(BlockModel::BookmarkRole).toString(), QStringLiteral("key"));
    QCOMPARE(model->index(2, 8).data(BlockModel::BookmarkRole).toString(), QStringLiteral("key"));
    QCOMPARE(model->index(2, 9).data(BlockModel::BookmarkRole).toString(), QString());
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(grid);
    QCOMPARE(table->tableInterface()->cellAt(1, 8)->text(QAccessible::Name), QStringLiteral("3D bookmarked: key"));
    QCOMPARE(table->tableInterface()->cellAt(1, 7)->text(QAccessible::Name), QStringLiteral("3C"));
    // From elsewhere, Enter on it goes there and selects its bytes in the block.
    list->close();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    goTo(QStringLiteral("9"));
    QTest::keyClick(window.get(), Qt::Key_B, Qt::ControlModifier);
    QTRY_VERIFY(list->isVisible());
    rows->setFocus();
    QTest::keyClick(rows, Qt::Key_Return);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("3"));
    QTRY_VERIFY(grid->selectionModel()->isSelected(model->index(1, 8)));
    QVERIFY(grid->selectionModel()->isSelected(model->index(2, 8)));
    QVERIFY(!grid->selectionModel()->isSelected(model->index(2, 9)));
    // The block is looked at in the main window: Alt+Left goes back from there at once.
    QTRY_COMPARE(QApplication::activeWindow(), window.get());
    QTRY_VERIFY(grid->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("9"));
    // The same disk under another name (as a loop device that came back under another
    // number): the list says where each lies by the name it has now.
    const QString renamed = dir->filePath(QStringLiteral("renamed.img"));
    QVERIFY(QFile::link(disk, renamed));
    openPath(renamed);
    QTest::keyClick(window.get(), Qt::Key_B, Qt::ControlModifier);
    QTRY_COMPARE(rows->topLevelItemCount(), 1);
    QTRY_VERIFY2(rows->topLevelItem(0)->text(4).startsWith(QStringLiteral("renamed.img \u00B7 ")), qPrintable(rows->topLevelItem(0)->text(4)));
    // Delete removes it, and its marks.
    QTest::keyClick(rows, Qt::Key_Delete);
    QTRY_COMPARE(rows->topLevelItemCount(), 0);
    QTRY_COMPARE(model->index(1, 8).data(BlockModel::BookmarkRole).toString(), QString());
    list->close();
}

void TestFormMain::diskMapGoesWhereItIsClicked()
{
    const QString image = dir->filePath(QStringLiteral("gpt.img"));
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(image);
    QTRY_VERIFY(child<QMenu>("miGo")->isEnabled()); // the layout is known
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier);
    auto* map = window->findChild<QDialog*>(QStringLiteral("frmDiskMap"));
    QVERIFY(map && map->isVisible());
    auto* view = map->findChild<DiskMapView*>("mapView");
    QVERIFY(view);
    // Partition 2 (sgdisk put it at 34816) is a band of its own; a click on its first cell
    // shows its first block.
    QTRY_VERIFY(view->picture().layout.size() > 3);
    const auto band = std::find_if(view->picture().layout.begin(), view->picture().layout.end(),
                                   [](const volume::MapRun& r) { return r.detail.startsWith("Partition 2"); });
    QVERIFY(band != view->picture().layout.end());
    QCOMPARE(band->first, 34816);
    const auto cell = view->cellRectOf(band->first);
    QVERIFY(cell);
    // The cell may begin a little before the band: its first block is what a click asks for.
    const std::int64_t clicked = band->first / view->blocksPerCell() * view->blocksPerCell();
    QTest::mouseClick(view, Qt::LeftButton, {}, cell->center());
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QString::number(clicked));
    // The map follows the block on show, also when paging.
    QTRY_COMPARE(view->picture().shown, std::optional<std::int64_t>(clicked));
    QTest::keyClick(child<QTableView>("grid"), Qt::Key_PageDown);
    QTRY_COMPARE(view->picture().shown, std::optional<std::int64_t>(clicked + 1));
    // The runs a screen reader walks name the band and its allocation, once the file system's
    // index has come.
    auto* runs = map->findChild<QTreeWidget*>("lvRuns");
    QStringList texts;
    const auto allocationNamed = [&] {
        texts.clear();
        for (int i = 0; i < runs->topLevelItemCount(); ++i)
            texts << runs->topLevelItem(i)->text(0);
        return std::any_of(texts.begin(), texts.end(), [](const QString& t) {
            return t.startsWith("blocks 2,048–34,815: Partition 1 \"alpha\" (Linux filesystem), ext4 \"ALPHA\"") && t.contains("% allocated");
        });
    };
    QVERIFY2(QTest::qWaitFor(allocationNamed, 20000), qPrintable(texts.join('|')));
    // Once the content is read, a band that holds files is not summed up as zeros: each kind
    // it holds is named with its share.
    const auto contentNamed = [&] {
        allocationNamed();
        return std::any_of(texts.begin(), texts.end(), [](const QString& t) {
            return t.startsWith("blocks 2,048–34,815") && t.contains(QRegularExpression("\\d+ % zeros")) && t.contains(" % low entropy");
        });
    };
    QVERIFY2(QTest::qWaitFor(contentNamed, 20000), qPrintable(texts.join('|')));
    // Every partition and file system has a colour of its own, none of the other layers', and
    // the legend names each; the PNG carries the legend and the scale below the map.
    const auto legend = view->legend();
    QSet<QRgb> bandColours;
    QSet<QRgb> otherColours;
    int bandsNamed = 0;
    for (const auto& [words, colour] : legend) {
        const bool band = words.startsWith("Partition ");
        bandsNamed += band ? 1 : 0;
        (band ? bandColours : otherColours).insert(colour.rgb());
    }
    QCOMPARE(bandsNamed, bandColours.size());
    QVERIFY2(bandsNamed >= 3, qPrintable(QString::number(bandsNamed)));
    QVERIFY(!bandColours.intersects(otherColours));
    QVERIFY(map->findChild<QLabel*>("lblLegend")->text().contains("Partition 2"));
    const QImage png = view->pictureWithLegend();
    QVERIFY(png.height() > view->height() + 20);
    QVERIFY2(view->scale().startsWith("A cell stands for "), qPrintable(view->scale()));
    // Zoomed in as far as it goes: a block a cell.
    for (int i = 0; i < 20; ++i)
        QTest::keyClick(view, Qt::Key_Plus);
    QCOMPARE(view->blocksPerCell(), 1);
    map->close();
    // The hash dialog offers the file system by its own words, once.
    window->findChild<QAction*>(QStringLiteral("actHashBlocks"))->trigger();
    auto* hash = window->findChild<QDialog*>(QStringLiteral("frmHash"));
    QVERIFY(hash && hash->isVisible());
    auto* ranges = hash->findChild<QComboBox*>("cbRange");
    QStringList offered;
    for (int i = 0; i < ranges->count(); ++i)
        offered << ranges->itemText(i);
    QVERIFY2(offered.contains(QStringLiteral("ext4 \"ALPHA\" (blocks 2,048 to 34,815)")), qPrintable(offered.join('|')));
    QVERIFY2(offered.contains(QStringLiteral("Partition 1 \"alpha\" (Linux filesystem) (blocks 2,048 to 34,815)")), qPrintable(offered.join('|')));
    hash->close();
}

void TestFormMain::diskMapFollowsEveryOpen()
{
    // Two volumes of different sizes, opened in turn from the keyboard while the map is open:
    // the map shows the volume on show each time, and no warning comes of it.
    const QString small = dir->filePath(QStringLiteral("small.img"));
    const QString large = dir->filePath(QStringLiteral("large.img"));
    QVERIFY(writeFixtureFile(small, 300));
    QVERIFY(writeFixtureFile(large, 5000));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(small);
    QTRY_VERIFY(sessionOf(window.get()) && sessionOf(window.get())->isOpen());
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier);
    auto* map = window->findChild<QDialog*>(QStringLiteral("frmDiskMap"));
    QVERIFY(map && map->isVisible());
    auto* view = map->findChild<DiskMapView*>("mapView");
    QTRY_COMPARE(view->picture().blocks, std::int64_t(300));
    auto* path = child<QLineEdit>("edPath");
    for (int i = 0; i < 20; ++i) {
        const bool big = i % 2 == 0;
        path->setText(big ? large : small);
        QTest::keyClick(path, Qt::Key_Return);
        QTRY_COMPARE(view->picture().blocks, big ? std::int64_t(5000) : std::int64_t(300));
        QVERIFY(map->isVisible());
    }
    QStringList warned;
    for (const RecordedWarning& warning : recordedWarnings())
        warned << warning.message;
    QVERIFY2(warned.isEmpty(), qPrintable(warned.join('|')));
    map->close();
}

void TestFormMain::selectionRunsInReadingOrder_data()
{
    // From row 0 column 10 to row 1 column 5: bytes 10 to 37, not a rectangle.
    QTest::addColumn<QString>("how");
    QTest::newRow("drag") << "drag";
    QTest::newRow("drag backwards") << "back";
    QTest::newRow("Shift+click") << "shift-click";
    QTest::newRow("Shift+arrows") << "shift-keys";
}

void TestFormMain::selectionRunsInReadingOrder()
{
    QFETCH(QString, how);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    openPath(fixture);
    goTo(QStringLiteral("1"));
    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier); // the inspector
    auto* grid = child<QTableView>("grid");
    QWidget* cells = grid->viewport();
    const QAbstractItemModel* model = grid->model();
    const auto at = [&](int row, int column) { return grid->visualRect(model->index(row, column)).center(); };
    const QPoint from = at(0, 10), to = at(1, 5);
    if (how == QLatin1String("drag") || how == QLatin1String("back")) {
        const QPoint start = how == QLatin1String("drag") ? from : to;
        const QPoint end = how == QLatin1String("drag") ? to : from;
        QTest::mousePress(cells, Qt::LeftButton, {}, start);
        QTest::mouseMove(cells, at(0, 20)); // on the way
        QTest::mouseMove(cells, end);
        QTest::mouseRelease(cells, Qt::LeftButton, {}, end);
    } else if (how == QLatin1String("shift-click")) {
        QTest::mouseClick(cells, Qt::LeftButton, {}, from);
        QTest::mouseClick(cells, Qt::LeftButton, Qt::ShiftModifier, to);
    } else {
        QTest::mouseClick(cells, Qt::LeftButton, {}, from);
        QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(grid, Qt::Key_Left, Qt::ShiftModifier);
    }
    QCOMPARE(grid->selectionModel()->selectedIndexes().size(), 28);
    QVERIFY(grid->selectionModel()->isSelected(model->index(0, 31)));
    QVERIFY(grid->selectionModel()->isSelected(model->index(1, 0)));
    QVERIFY(!grid->selectionModel()->isSelected(model->index(1, 6)));

    // Copy as takes those bytes in order; the inspector its first.
    QClipboard* clipboard = QGuiApplication::clipboard();
    grid->findChild<QAction*>(QStringLiteral("actCopyBase64"))->trigger();
    QByteArray expected;
    for (int i = 10; i <= 37; ++i)
        expected.append(static_cast<char>(fixtureByte(1, i)));
    QCOMPARE(clipboard->text(), QString::fromLatin1(expected.toBase64()));
    auto* panel = child<QTableWidget>("tblInspector");
    QString uint8;
    for (int row = 0; row < panel->rowCount(); ++row)
        if (panel->item(row, 0)->text() == QLatin1String("UInt8"))
            uint8 = panel->item(row, 1)->text();
    QCOMPARE(uint8, QString::number(fixtureByte(1, 10)));

    // A plain click or arrow starts again from one byte.
    QTest::keyClick(grid, Qt::Key_Right);
    QCOMPARE(grid->selectionModel()->selectedIndexes().size(), 1);
}

void TestFormMain::tooltipsFollowTheShownBlock()
{
    auto* block = child<QLineEdit>("edBlockId");
    const QAbstractItemModel* model = child<QTableView>("grid")->model();
    auto tip = [&](int row, int column) { return model->data(model->index(row, column), Qt::ToolTipRole).toString(); };
    QVERIFY(tip(0, 0).isEmpty()); // nothing on show yet

    openPath(fixture);
    QCOMPARE(block->toolTip(), QStringLiteral("40 blocks of 512 bytes (20580 bytes)"));
    goTo(QStringLiteral("39"));
    QCOMPARE(tip(1, 2), QStringLiteral("Offset 20002 (0x4E22)\nByte 33 hex, 51 decimal, '3'"));

    // A "Go to" past the end leaves the block on show, its number in the field and its
    // tooltips.
    goTo(QStringLiteral("100"));
    QCOMPARE(warningTexts(), QStringList({"Error reading file\nBlock 100 is past the end of the volume; "
                                         "the last block is 40."}));
    QCOMPARE(block->text(), QStringLiteral("39"));
    QCOMPARE(tip(1, 2), QStringLiteral("Offset 20002 (0x4E22)\nByte 33 hex, 51 decimal, '3'"));

    // No volume open after a failed open: no size to tell, and no bytes to describe.
    openPath(QStringLiteral("/nonexistent"));
    QVERIFY(block->toolTip().isEmpty());
    QVERIFY(tip(1, 2).isEmpty());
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

void TestFormMain::saveBlocksTakesTheHomeFolder()
{
    // "~/" in the file field is the home folder, as in Volume.
    openPath(fixture);
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(dir->path()));
    const auto restore = qScopeGuard([&] { qputenv("HOME", home); });
    child<QAction>("actSaveBlocks")->trigger();
    auto* dialog = window->findChild<QDialog*>(QStringLiteral("frmSaveBlocks"));
    QVERIFY(dialog);
    auto* file = dialog->findChild<QLineEdit*>(QStringLiteral("edFile"));
    file->setText(QStringLiteral("~/saved.img"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("btnStart")), Qt::LeftButton);
    QCOMPARE(file->text(), dir->filePath(QStringLiteral("saved.img")));
    QTRY_VERIFY_WITH_TIMEOUT(dialog->findChild<QPushButton*>(QStringLiteral("btnStart"))->isEnabled(), 10000);
    QCOMPARE(QFileInfo(dir->filePath(QStringLiteral("saved.img"))).size(), QFileInfo(fixture).size());
    dialog->close();
}

void TestFormMain::pastTheEnd()
{
    openPath(fixture);
    goTo(QStringLiteral("6"));
    for (const char* beyond : {"41", "2147483647", "18014398509481982", "18014398509481983"}) { // up to the largest number
        recordedWarnings().clear();
        logLines.clear();
        goTo(QLatin1String(beyond));
        QCOMPARE(warningTexts(), QStringList({QStringLiteral("Error reading file\nBlock %1 is past the end of the "
                                                             "volume; the last block is 40.")
                                                  .arg(QLatin1String(beyond))}));
        // The block on show stays, and Block # names it.
        QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("6"));
        QVERIFY(gridShowsBlock(6));
        // The log names the file, the block and its byte offset.
        QCOMPARE(logLines.size(), 1);
        QVERIFY2(logLines[0].contains(QStringLiteral("Error reading file %1: block %2 at byte offset %3")
                                          .arg(fixture, QLatin1String(beyond))
                                          .arg(QByteArray(beyond).toLongLong() * 512)
                                          .toUtf8()),
                 logLines[0].constData());
    }

    // A device with endless data reads even at the largest block number.
    recordedWarnings().clear();
    openPath(QStringLiteral("/dev/zero"));
    goTo(QStringLiteral("2147483647"));
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(cell(15, 31), QStringLiteral("00"));
}

void TestFormMain::partialLastBlock_data()
{
    QTest::addColumn<int>("size");
    for (int size : {0, 1, 36, 511, 513, 1000, 20580})
        QTest::newRow(qPrintable(QString::number(size))) << size;
}

void TestFormMain::partialLastBlock()
{
    // Every byte of a file can be shown: the last block shows the bytes that exist and blank,
    // greyed cells after them; nothing is warned of.
    QFETCH(int, size);
    const QString path = dir->filePath(QStringLiteral("part.img"));
    QVERIFY(writeFixtureFile(path, size / 512, size % 512));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(path);
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    press(grid, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(warningTexts(), QStringList());
    if (size == 0) {
        QCOMPARE(status(), QStringLiteral("The volume is empty: it has no bytes to show."));
        QVERIFY(cell(0, 0).isEmpty());
        return;
    }
    const int last = (size - 1) / 512;
    const int count = size - last * 512;
    QVERIFY(gridShowsBlock(last, count));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QString::number(last));
    const QAbstractItemModel* model = grid->model();
    auto tip = [&](int i) { return model->data(model->index(i / 32, i % 32), Qt::ToolTipRole).toString(); };
    QVERIFY(tip(count - 1).startsWith(QStringLiteral("Offset %1 ").arg(size - 1)));
    if (count < 512) {
        QCOMPARE(status(), QStringLiteral("The volume ends at byte %1, inside block %2: only %3 of its 512 bytes exist.")
                               .arg(size)
                               .arg(last)
                               .arg(count));
        QCOMPARE(tip(count), QStringLiteral("Past the end of the volume, which ends at byte %1").arg(size));
        QVERIFY(model->data(model->index(count / 32, count % 32), Qt::BackgroundRole).isValid());
    }
    // Copying takes the bytes that exist, and no more.
    grid->selectAll();
    press(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text().remove(QLatin1Char('\n')).remove(QLatin1Char(' ')).size(), 2 * count);
    // Page Down stays on the last block.
    press(grid, Qt::Key_PageDown);
    QCOMPARE(status(), QStringLiteral("Block %1 is the last block of the volume.").arg(last));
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

void TestFormMain::longTextsDoNotWidenTheWindow()
{
    // A file with a long name: the location line ends in "…" where the window ends, and the
    // window keeps its width.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(900, window->height());
    const int width = window->width();
    const QString image = dir->filePath(QString(200, QLatin1Char('n')) + QStringLiteral(".img"));
    QVERIFY(QFile::copy(fixture, image));
    openPath(image);
    auto* line = child<QLabel>("lblLocation");
    QTRY_VERIFY(line->text().startsWith(QString(200, QLatin1Char('n'))));
    QCoreApplication::processEvents();
    QCOMPARE(window->width(), width);
    QVERIFY(window->minimumSizeHint().width() <= width);
    QVERIFY(line->toolTip().startsWith(line->text()));
}

void TestFormMain::namesOnTheDiskAreWrittenOut()
{
    // A partition named with terminal escapes and a bidi override, as sgdisk writes it.
    const QString image = dir->filePath(QStringLiteral("named.img"));
    QProcess sgdisk;
    sgdisk.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("truncate -s 4M '%1' && sgdisk -n 1:2048:+1M "
                                                                               "-c 1:\"$(printf 'a\\033]0;t\\007b\\342\\200\\256c')\" '%1'")
                                                                    .arg(image)});
    if (!sgdisk.waitForFinished(30000) || sgdisk.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("sgdisk: ") + QString::fromLocal8Bit(sgdisk.readAllStandardError())));
    window->show();
    openPath(image);
    QTRY_VERIFY(child<QMenu>("miGo")->isEnabled()); // the layout is known
    goTo(QStringLiteral("2048"));
    auto* line = child<QLabel>("lblLocation");
    QTRY_VERIFY2(line->text().contains(QStringLiteral("\"a\\x1b]0;t\\x07b\\u202ec\"")), qPrintable(line->text()));
    // The Structure panel decodes the partition entries, names and all.
    QTest::keyClick(window.get(), Qt::Key_U, Qt::ControlModifier);
    auto* panel = child<QTreeWidget>("tblStructure");
    goTo(QStringLiteral("2"));
    QString value;
    QTRY_VERIFY2_WITH_TIMEOUT(([&] {
                                  for (QTreeWidgetItemIterator it(panel); *it; ++it)
                                      if ((*it)->text(1).contains(QStringLiteral("\\x1b]0;t\\x07b\\u202ec")))
                                          value = (*it)->text(1) + QLatin1Char('|') + (*it)->toolTip(1);
                                  return !value.isEmpty();
                              }()),
                              "no partition name in the Structure panel", 10000);
    // The status line, which says what the disk's words are part of.
    QStatusBar bar;
    StatusMessage message(&bar);
    message.show(QStringLiteral("Partition 1 \"a\x1b]0;t\x07" "b\u202ec\""));
    const QString status = message.text();
    QCOMPARE(status, QStringLiteral("Partition 1 \"a\\x1b]0;t\\x07b\\u202ec\""));
    for (const QString& shown : {line->text(), line->toolTip(), value, status})
        QVERIFY2(!shown.contains(QChar(0x1b)) && !shown.contains(QChar(0x07)) && !shown.contains(QChar(0x202e)), qPrintable(shown));
}

void TestFormMain::locationLineAndGoMenu()
{
    const QString image = dir->filePath(QStringLiteral("gpt.img"));
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    window->show();
    openPath(image);
    auto* line = child<QLabel>("lblLocation");
    const QString dot = QStringLiteral(" \u00B7 ");
    // The name of what is open first, its whole path in the tooltip; then where block 0 lies.
    QTRY_COMPARE(line->text(), QStringLiteral("gpt.img") + dot + QStringLiteral("Protective MBR"));
    QCOMPARE(line->toolTip(), line->text() + QLatin1Char('\n') + image);
    QCOMPARE(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name), line->text());

    // The Go menu reaches the table's structures, the partitions' ends and the superblocks.
    auto* go = child<QMenu>("miGo");
    QVERIFY(go->isEnabled());
    QStringList entries;
    for (QAction* action : go->actions())
        entries.append(action->text());
    for (const char* entry : {"GPT header (primary) (block 1)", "Partition 1: first block (block 2048)",
                              "Partition 3: last block (block 100351)", "ext4 superblock (block 2050)",
                              "NTFS boot sector (block 67584)", "Backup GPT header (block 131071)"})
        QVERIFY2(entries.contains(QLatin1String(entry)), qPrintable(entries.join(QLatin1Char('|'))));
    // Once the file systems are indexed (the menu is filled again then), the line also says
    // what the block is to its file system.
    QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QAction*>(QStringLiteral("actGoToFile")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("lblIndexing")->isHidden(), 30000);
    QAction* superblock = nullptr;
    for (QAction* action : go->actions())
        if (action->text() == QLatin1String("ext4 superblock (block 2050)"))
            superblock = action;
    QVERIFY(superblock);
    superblock->trigger();
    settle();
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("2050"));
    QCOMPARE(line->text(), QStringLiteral("gpt.img") + dot
                               + QStringLiteral("Partition 1 \"alpha\" (Linux filesystem) \u00B7 ext4 \"ALPHA\" "
                                                "\u00B7 block 2 of the partition \u00B7 ext4 superblock \u00B7 allocated \u00B7 metadata: superblock, byte 0"));
    // A place of the Go menu is a jump: Back returns from it (the status bar says where to),
    // Forward goes to it again, and so do the mouse's side buttons.
    auto* back = child<QLabel>("lblBack");
    QCOMPARE(back->text(), QStringLiteral("Back: block 0"));
    QTest::keyClick(window.get(), Qt::Key_Left, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QVERIFY(back->isHidden());
    QTest::mousePress(child<QTableView>("grid")->viewport(), Qt::ForwardButton);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("2050"));
    QTest::mousePress(child<QTableView>("grid")->viewport(), Qt::BackButton);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QTest::keyClick(window.get(), Qt::Key_Right, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("2050"));
    settle();

    // File > Save blocks offers the smallest area that holds the block on show: here the ext4
    // file system, which ends before its partition does.
    child<QAction>("actSaveBlocks")->trigger();
    auto* save = window->findChild<QDialog*>(QStringLiteral("frmSaveBlocks"));
    QVERIFY(save && save->isVisible());
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edFrom"))->text(), QStringLiteral("2048"));
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edTo"))->text(), QStringLiteral("34815"));
    save->close();
    // With bytes of it selected, the block itself.
    auto* grid = child<QTableView>("grid");
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(0, 0)).center());
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, grid->visualRect(grid->model()->index(0, 7)).center());
    child<QAction>("actSaveBlocks")->trigger();
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edFrom"))->text(), QStringLiteral("2050"));
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edTo"))->text(), QStringLiteral("2050"));
    save->close();

    // Nothing open: nothing said, nowhere to go.
    openPath(QStringLiteral("/nonexistent"));
    QVERIFY(line->text().isEmpty());
    QVERIFY(!go->isEnabled());
}

// Ctrl+J goes to the next block that holds data, over the zeros between; Alt+Left returns; with
// none before, Ctrl+Shift+J says so and stays.
void TestFormMain::nextDataBlockIsAJump()
{
    const QString path = dir->filePath(QStringLiteral("zeros.img"));
    QByteArray bytes(400 * 512, '\0');
    bytes[300 * 512 + 17] = 'x';
    QVERIFY(writeFile(path, bytes));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(path);
    child<QTableView>("grid")->setFocus();
    QVERIFY(child<QAction>("actNextData")->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_J, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLineEdit>("edBlockId")->text(), QStringLiteral("300"), 20000);
    QTest::keyClick(window.get(), Qt::Key_Left, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QTest::keyClick(window.get(), Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QStringLiteral("No block before this one holds data")), 20000);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    goTo(QStringLiteral("399"));
    QTest::keyClick(window.get(), Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLineEdit>("edBlockId")->text(), QStringLiteral("300"), 20000);
}

// Starts a slow disk; skips the test where this machine cannot have one.
#define START_SLOW_DISK(disk, ...)                                                                \
    SlowDisk disk(SlowDisk::Options{__VA_ARGS__});                                               \
    if (disk.unavailable())                                                                      \
        QSKIP(qPrintable(disk.error()));                                                         \
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));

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

void TestFormMain::unreadableBlocksArePlaces()
{
    START_SLOW_DISK(disk, 64, 0, {}, (QList<qint64>{7, 8, 9}));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get())); // for the F5 shortcut
    openPath(disk.file());
    goTo(QStringLiteral("6"));
    logLines.clear();

    // A block typed and asked for is warned of, naming it; the grid shows that block, with no
    // bytes, and why in its cells' tooltips.
    goTo(QStringLiteral("7"));
    QCOMPARE(warningTexts(), QStringList({"Error reading file\nBlock 7 could not be read: Input/output error."}));
    QCOMPARE(logLines.size(), 1);
    QVERIFY2(logLines[0].endsWith(QStringLiteral(" Error reading file %1: block 7 at byte offset 3584: "
                                                 "Input/output error (error 5)\n")
                                      .arg(disk.file())
                                      .toUtf8()),
             logLines[0].constData());
    const QAbstractItemModel* model = child<QTableView>("grid")->model();
    for (int i = 0; i < 512; ++i)
        QCOMPARE(cell(i / 32, i % 32), QStringLiteral("??"));
    QCOMPARE(model->data(model->index(3, 4), Qt::ToolTipRole).toString(),
             QStringLiteral("Block 7 could not be read: Input/output error"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("7"));
    // Nothing to copy from it.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    child<QTableView>("grid")->selectAll();
    press(child<QTableView>("grid"), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

    // Paging passes a run of bad blocks with no box to press: the status bar says each.
    recordedWarnings().clear();
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("8"));
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QCOMPARE(status(), QStringLiteral("Block 8 could not be read: Input/output error."));
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    QVERIFY(gridShowsBlock(10));
    QVERIFY(recordedWarnings().isEmpty());
    press(child<QTableView>("grid"), Qt::Key_PageUp);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("9"));
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QCOMPARE(sessionOf(window.get())->unreadable().blocks(), 3);

    // F5 reads the failed block again from the device.
    const int readsBefore = disk.readsOf(9);
    press(child<QTableView>("grid"), Qt::Key_F5);
    QTRY_VERIFY(disk.readsOf(9) > readsBefore);
    settle();
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("9"));
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QVERIFY(recordedWarnings().isEmpty());

    // A search passes them too, and says how many it met and how many are known in all.
    goTo(QStringLiteral("0"));
    find(QStringLiteral("not on this disk"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 0 to 63. 3 blocks could not be read "
                                      "(3 in all so far: View \u25B8 Unreadable sectors)."));
    // A hit past them says they were passed: one in them would have been missed. (The bytes
    // that run from block 20 into block 21 are found there only.)
    goTo(QStringLiteral("0"));
    find(QStringLiteral("89 8A 8B 93"), QStringLiteral("Hex bytes"));
    QCOMPARE(status(), QStringLiteral("Found at byte %1 (block 20, byte 509). 3 blocks before it could not be read: a hit "
                                      "there would have been missed (View \u25B8 Unreadable sectors).").arg(21 * 512 - 3));

    // View > Unreadable sectors lists them as one run, with Go to.
    child<QAction>("actShowUnreadable")->trigger();
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("lvUnreadable"));
    QVERIFY(list && list->isVisible());
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("7\u20139"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("3"));
    QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("Input/output error"));
    QCOMPARE(list->topLevelItem(0)->text(4), QStringLiteral("a search")); // the last read of them
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnGoTo")), Qt::LeftButton);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("7"));
    settle();
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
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

void TestFormMain::inspectorFollowsTheCursor()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const int low = window->height();
    openPath(fixture);
    goTo(QStringLiteral("38"));
    auto* panel = child<QTableWidget>("tblInspector");
    QVERIFY(!panel->isVisible());
    // View > Inspector (Ctrl+I) shows it below the grid; the window grows by its height.
    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier);
    QVERIFY(panel->isVisible());
    QTRY_VERIFY(window->height() >= low + panel->height());
    QCOMPARE(QAccessible::queryAccessibleInterface(panel)->text(QAccessible::Name), QStringLiteral("Inspector"));
    auto value = [panel](const QString& name) {
        for (int row = 0; row < panel->rowCount(); ++row)
            if (panel->item(row, 0)->text() == name)
                return panel->item(row, 1)->text();
        return QString();
    };
    // It follows the arrow keys at once.
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 0));
    QCOMPARE(value(QStringLiteral("UInt8")), QString::number(fixtureByte(38, 0)));
    QTest::keyClick(grid, Qt::Key_Right);
    QCOMPARE(value(QStringLiteral("UInt8")), QString::number(fixtureByte(38, 1)));
    // At the block's last byte a 16-bit value takes its second byte from the next block.
    grid->setCurrentIndex(grid->model()->index(15, 31));
    const QString across = QString::number(fixtureByte(38, 511) | fixtureByte(39, 0) << 8);
    QTRY_COMPARE(value(QStringLiteral("UInt16 (LE)")), across);
    // In the last block, which holds 100 bytes, values take the bytes that exist.
    goTo(QStringLiteral("40"));
    grid->setCurrentIndex(grid->model()->index(3, 3)); // byte 99, the last
    QCOMPARE(value(QStringLiteral("UInt8")), QString::number(fixtureByte(40, 99)));
    QCOMPARE(value(QStringLiteral("UInt16 (LE)")), QStringLiteral("the volume ends before its 2 bytes"));
    // On a volume of two whole blocks, a GUID at byte 504 of the last one runs past its end;
    // 64 bits still fit.
    const QString two = dir->filePath(QStringLiteral("two.img"));
    QVERIFY(writeFixtureFile(two, 2));
    openPath(two);
    goTo(QStringLiteral("1"));
    grid->setCurrentIndex(grid->model()->index(15, 24));
    QTRY_COMPARE(value(QStringLiteral("GUID")), QStringLiteral("the volume ends before its 16 bytes"));
    QVERIFY(!value(QStringLiteral("UInt64 (LE)")).startsWith(QStringLiteral("the volume")));
    // A value is copied from the context menu's "Copy value".
    panel->setCurrentCell(1, 1);
    child<QAction>("actCopyValue")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), value(QStringLiteral("UInt8")));
    // The choice is kept.
    QVERIFY(window->close());
    QVERIFY(readFile(besideExe(".ini")).contains("ShowInspector=1\n"));
    recreateWindow();
    QVERIFY(child<QAction>("actShowInspector")->isChecked());
}

void TestFormMain::selectionAndMessagesBelongToTheBlock()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QByteArray disk(20 * 512, '\0');
    disk.replace(12 * 512 + 100, 4, "MARK");
    const QString image = dir->filePath(QStringLiteral("mark.img"));
    QVERIFY(writeFile(image, disk));
    openPath(image);
    auto* grid = child<QTableView>("grid");
    auto* location = child<QLabel>("lblLocation");
    // A hit: its message and the location line are both in sight, and the hit is selected.
    find(QStringLiteral("MARK"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("12"));
    QVERIFY(status().startsWith(QStringLiteral("Found at byte")));
    QVERIFY(child<QLabel>("lblMessage")->isVisible());
    QVERIFY(location->isVisible() && !location->text().isEmpty());
    QCOMPARE(selectedBytes(), QList<int>({100, 101, 102, 103}));
    // F5 reads the same block again: the selection stays. Another block: it goes.
    press(grid, Qt::Key_F5);
    QCOMPARE(selectedBytes(), QList<int>({100, 101, 102, 103}));
    press(grid, Qt::Key_PageDown);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("13"));
    QCOMPARE(selectedBytes(), QList<int>());
    press(grid, Qt::Key_PageUp);
    QCOMPARE(selectedBytes(), QList<int>());
    // Another volume: nothing selected either.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(2, 2)).center());
    QCOMPARE(selectedBytes(), QList<int>({66}));
    openPath(fixture);
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(selectedBytes(), QList<int>());
}

void TestFormMain::textColumnFollowsTheGrid()
{
    QByteArray disk(4 * 512, '\0');
    disk.replace(512 + 32, 13, QByteArray("Hello\x01\x7F\xFFworld", 13));
    const QString image = dir->filePath(QStringLiteral("text.img"));
    QVERIFY(writeFile(image, disk));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    openPath(image);
    goTo(QStringLiteral("1"));
    auto* text = child<QTableView>("tblText");
    QVERIFY(!text->isVisible());
    // View > Text (Ctrl+T): the bytes as characters, printable ASCII or ".".
    QTest::keyClick(window.get(), Qt::Key_T, Qt::ControlModifier);
    QVERIFY(text->isVisible());
    // What each cell shows, as a screen reader gets it too.
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(text)->tableInterface();
    QVERIFY(cells);
    QString row;
    for (int column = 0; column < 14; ++column)
        row += cells->cellAt(1, column)->text(QAccessible::Name);
    QCOMPARE(row, QStringLiteral("Hello...world."));
    auto* grid = child<QTableView>("grid");
    // A drag in the text selects the same bytes in the grid, in reading order...
    const auto at = [text](int row, int column) { return text->visualRect(text->model()->index(row, column)).center(); };
    QTest::mousePress(text->viewport(), Qt::LeftButton, {}, at(1, 0));
    QTest::mouseMove(text->viewport(), at(1, 12));
    QTest::mouseRelease(text->viewport(), Qt::LeftButton, {}, at(1, 12));
    QCOMPARE(selectedBytes(), (QList<int>{32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44}));
    // ... and Copy there copies them as characters.
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Hello...world"));
    // The grid's cursor is the text's: an arrow in the grid moves both.
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Right);
    QCOMPARE(text->currentIndex(), text->model()->index(1, 13));
    // Kept in the settings.
    QVERIFY(window->close());
    QVERIFY(readFile(besideExe(".ini")).contains("ShowText=1\n"));
}

void TestFormMain::structurePanelAndGridSelectEachOther()
{
    const QString image = dir->filePath(QStringLiteral("gpt.img"));
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    window->show();
    openPath(image);
    QTest::keyClick(window.get(), Qt::Key_U, Qt::ControlModifier);
    auto* panel = child<QTreeWidget>("tblStructure");
    QVERIFY(panel->isVisible());
    const auto item = [panel](const QString& name) -> QTreeWidgetItem* {
        for (QTreeWidgetItemIterator it(panel); *it; ++it)
            if ((*it)->text(0) == name)
                return *it;
        return nullptr;
    };
    QTRY_VERIFY(item(QStringLiteral("Protective MBR")));
    goTo(QStringLiteral("1"));
    QTRY_VERIFY(item(QStringLiteral("GPT header (primary)")));
    QCOMPARE(item(QStringLiteral("Signature"))->text(1), QStringLiteral("\"EFI PART\""));

    // A field selects its bytes in the grid...
    panel->setCurrentItem(item(QStringLiteral("Header CRC32")));
    QCOMPARE(selectedBytes(), (QList<int>{16, 17, 18, 19}));
    // ...and a byte of the grid selects its field.
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 26));
    QTRY_COMPARE(panel->currentItem()->text(0), QStringLiteral("My LBA"));
    // Enter on a field that points somewhere goes there: the backup header.
    panel->setFocus();
    panel->setCurrentItem(item(QStringLiteral("Alternate LBA")));
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("131071"));
    QTRY_VERIFY(item(QStringLiteral("Backup GPT header")));

    // A block no structure is known at says so.
    goTo(QStringLiteral("40"));
    QTRY_COMPARE(panel->topLevelItem(0)->text(0), QStringLiteral("No structure the layout knows is at this block"));

    // A reader started in place of one that stopped is given the layout to decode by.
    const pid_t reader = readerPidOf(*sessionOf(window.get()));
    QVERIFY(reader > 0);
    ::kill(reader, SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(readerPidOf(*sessionOf(window.get())) > 0 && readerPidOf(*sessionOf(window.get())) != reader, 10000);
    goTo(QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("GPT header (primary)")), 10000);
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

void TestFormMain::findTextKeptAcrossRuns()
{
    window->show();
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("edFind")->setText(QStringLiteral("Disk label é"));
    child<QComboBox>("cbFindAs")->setCurrentIndex(2);
    child<QCheckBox>("chbMatchCase")->setChecked(true);
    QVERIFY(window->close());
    recreateWindow();
    window->show();
    QCOMPARE(child<QLineEdit>("edFind")->text(), QStringLiteral("Disk label é"));
    QCOMPARE(child<QComboBox>("cbFindAs")->currentText(), QStringLiteral("Text (UTF-16LE)"));
    QVERIFY(child<QCheckBox>("chbMatchCase")->isChecked());
}

void TestFormMain::findsBytesAndText()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const int heightWithoutBar = window->height();
    openPath(fixture);
    // Where block 30 ends and block 31 begins: the only place of these two bytes.
    const QString seam = QStringLiteral("%1 %2").arg(fixtureByte(30, 511), 2, 16, QLatin1Char('0')).arg(fixtureByte(31, 0), 2, 16, QLatin1Char('0'));
    find(seam, QStringLiteral("Hex bytes"));
    QVERIFY(child<QWidget>("pnlFind")->isVisible());
    QVERIFY(window->height() > heightWithoutBar); // the window grows by the bar
    QVERIFY(gridShowsBlock(30));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("30"));
    QCOMPARE(selectedBytes(), QList<int>({511})); // the part of the hit in this block
    QCOMPARE(status(), QStringLiteral("Found at byte %1 (block 30, byte 511).").arg(31 * 512 - 1));
    // Nothing after it; the place stays. Backwards from the hit: nothing before it either.
    find(seam, QStringLiteral("Hex bytes"), Qt::Key_F3);
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 31 to 40."));
    QVERIFY(gridShowsBlock(30));
    find(seam, QStringLiteral("Hex bytes"), Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 0 to 30."));
    // Page Down shows the rest of the hit.
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    QVERIFY(gridShowsBlock(31));

    // Text, as ASCII and as UTF-16LE, with and without regard to case.
    QByteArray disk(8 * 512, '\0');
    disk.replace(1000, 10, "Disk label");
    disk.replace(3000, 8, QByteArray("D\0I\0S\0K\0", 8));
    const QString text = dir->filePath(QStringLiteral("text.img"));
    QVERIFY(writeFile(text, disk));
    openPath(text);
    find(QStringLiteral("DISK LABEL"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("1"));
    QCOMPARE(selectedBytes(), QList<int>({488, 489, 490, 491, 492, 493, 494, 495, 496, 497}));
    child<QCheckBox>("chbMatchCase")->setChecked(true);
    goTo(QStringLiteral("0"));
    find(QStringLiteral("DISK LABEL"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 0 to 7."));
    child<QCheckBox>("chbMatchCase")->setChecked(false);
    find(QStringLiteral("disk"), QStringLiteral("Text (UTF-16LE)"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("5"));
    QCOMPARE(selectedBytes(), QList<int>({440, 441, 442, 443, 444, 445, 446, 447}));
    QVERIFY(recordedWarnings().isEmpty());

    // Esc closes the bar; the window shrinks back.
    QTest::keyClick(child<QLineEdit>("edFind"), Qt::Key_Escape);
    QVERIFY(!child<QWidget>("pnlFind")->isVisible());
    QTRY_COMPARE(window->height(), heightWithoutBar);
}

void TestFormMain::findRefusesWhatCannotBeFound_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("warning");
    QTest::newRow("empty") << true << "Hex bytes" << "" << "Cannot search for this\nNothing to find.";
    QTest::newRow("odd") << true << "Hex bytes" << "55 A"
                         << "Cannot search for this\nThe hexadecimal digits are odd in number: every byte takes two.";
    QTest::newRow("not hex") << true << "Hex bytes" << "55 AZ"
                             << "Cannot search for this\n\"Z\" at position 5 is not a hexadecimal digit.";
    QTest::newRow("too long") << true << "Text (ASCII)" << QString(65537, QLatin1Char('x'))
                              << "Cannot search for this\nThe pattern is longer than 64 KiB.";
    QTest::newRow("not ascii") << true << "Text (ASCII)" << QString::fromUtf8("\u00c5")
                               << QString::fromUtf8("Cannot search for this\n\"\u00c5\" is not an ASCII character: find it "
                                                    "as UTF-16LE text or as hex bytes.");
    QTest::newRow("no volume") << false << "Hex bytes" << "55 AA" << "Nothing to search\nNo volume is open.";
}

void TestFormMain::findRefusesWhatCannotBeFound()
{
    QFETCH(bool, open);
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(QString, warning);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    if (open) {
        openPath(fixture);
        goTo(QStringLiteral("7"));
    }
    find(text, type);
    QCOMPARE(warningTexts(), QStringList({warning}));
    // Nothing was searched: the place and the status line are as they were.
    QVERIFY(!open || gridShowsBlock(7));
    QVERIFY(status().isEmpty());
}

void TestFormMain::findShowsProgressAndStopsOnEscape()
{
    // A sparse file of 4 TiB: its holes are skipped, and the search says so.
    const QString sparse = dir->filePath(QStringLiteral("huge.img"));
    if (!makeSparseFile(sparse, 4LL << 40))
        QSKIP("this file system cannot hold a 4 TiB sparse file");
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(sparse);
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("edFind")->setText(QStringLiteral("55 AA"));
    QTest::keyClick(child<QLineEdit>("edFind"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Not found: searched blocks 0 to 8589934591.")), 20000);
    QVERIFY2(status().contains(QStringLiteral("4.0 TiB of holes (a sparse file's, all zeros) skipped.")), qPrintable(status()));

    // A disk of 512 GiB whose every byte is stored (the test file system's): the search runs
    // long enough to be watched and stopped.
    START_SLOW_DISK(disk, 1 << 30, 0, {}, {});
    const QString path = disk.file();
    openPath(path);
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("edFind")->setText(QStringLiteral("55 AA 55 AA 55 AA"));
    QTest::keyClick(child<QLineEdit>("edFind"), Qt::Key_Return);
    QVERIFY(!child<QPushButton>("btnFindNext")->isEnabled());
    QVERIFY(child<QPushButton>("btnFindCancel")->isEnabled());
    // Progress: the share searched, the block reached, the speed, and from the first second
    // on the time left.
    QTRY_VERIFY2_WITH_TIMEOUT(QRegularExpression(QStringLiteral("^Searching: \\d+ % \u2014 block [1-9]\\d* \u2014 \\d+ MB/s \u2014 .+ left \u2014 Esc stops$"))
                                  .match(status())
                                  .hasMatch(),
                              qPrintable(status()), 20000);
    // The window stays usable meanwhile.
    goTo(QStringLiteral("5"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("5"));
    QTest::keyClick(child<QTableView>("grid"), Qt::Key_Escape);
    QVERIFY(child<QPushButton>("btnFindNext")->isEnabled());
    QVERIFY(child<QWidget>("pnlFind")->isVisible()); // the first Esc stops the search only
    QVERIFY(status().startsWith(QStringLiteral("Search cancelled at block ")));
    QVERIFY(logLines.last().contains("Search cancelled at block "));
    // The search's threads let go of the volume after the chunk they were reading.
    window.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!holdsOpen(path), 10000);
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
