#include "ui/FormMain.h"

#include "ProductInfo.h"
#include "core/BlockMath.h"
#include "core/Log.h"
#include "platform/Conversions.h"
#include "ui/ButtonKeys.h"
#include "ui/DeviceSuggestions.h"
#include "ui/FormAbout.h"
#include "ui/StructureLink.h"
#include "ui/TypedPath.h"
#include "ui/StructurePanel.h"
#include "ui/ValuesPanel.h"
#include "ui/FormSaveBlocks.h"
#include "ui/FormShortcuts.h"
#include "ui/FormSettings.h"
#include "ui/FormUnreadable.h"
#include "ui/LocationBar.h"
#include "ui/LogUnit.h"
#include "ui/Messages.h"
#include "ui/FindBar.h"
#include "ui/LogPath.h"
#include "ui/FindTool.h"
#include "ui/GridLink.h"
#include "ui/ValuesLink.h"
#include "ui/ReadStatus.h"
#include "ui/ScreenKeeper.h"
#include "ui/StatusMessage.h"
#include "ui/Warning.h"
#include "volume/BlockSaver.h"
#include "volume/Session.h"
#include "volume/Workspace.h"
#include "ui_FormMain.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

TfrmMain::TfrmMain(const std::string& exeName, QWidget* parent)
    : QMainWindow(parent)
    , files(locateFiles(exeName))
    , ui(std::make_unique<Ui::TfrmMain>())
{
    ui->setupUi(this);
    // A single border: no maximize button and no resizing by the user.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    fitBorderToState();
    grid = new BlockGrid(ui->grid, ui->edBlockId);
    grid->attachTextView(ui->tblText);
    // The window grows with its panels: it is kept on its screen.
    new ScreenKeeper(this);
    workspace = new volume::Workspace(this);
    messages = new Messages(this);
    // The status bar: where the block on show lies (and the Go menu to the places worth going
    // to), and beside it the window's messages.
    location = new LocationBar(ui->StatusBar, ui->miGo, this);
    statusMessage = new StatusMessage(ui->StatusBar);
    readStatus = new ReadStatus(statusMessage, [this] { return session && session->readsWaiting(); }, this);
    connect(location, &LocationBar::goToRequested, this, [this](std::int64_t number) { goToBlock(number); });
    connect(location, &LocationBar::fileRequested, this, [this] { location->goToFile(this); });

    // Finding bytes: Ctrl+F opens the find bar, F3 and Shift+F3 find the next and the previous
    // hit, Esc stops a search or closes the bar.
    findTool = new FindTool(ui->pnlFind, grid, readStatus, statusMessage, this);
    connect(ui->actFind, &QAction::triggered, findTool, &FindTool::open);
    connect(ui->actFindNext, &QAction::triggered, findTool, [this] { findTool->find(true); });
    connect(ui->actFindPrevious, &QAction::triggered, findTool, [this] { findTool->find(false); });
    auto* escape = new QAction(tr("Stop the search, or close the find bar"), this);
    escape->setObjectName(QStringLiteral("actStopFind"));
    escape->setShortcut(Qt::Key_Escape);
    addAction(escape);
    connect(escape, &QAction::triggered, findTool, &FindTool::stopOrClose);

    // Keyboard use: the focus starts in the first field; Tab leaves the grid (the arrow keys
    // move inside it); Enter presses a focused button, and in the fields does what the button
    // beside them does; F10 opens the menu bar; the grid and the block field page through the
    // volume; F5 reads the block on show again, from the device.
    ui->edPath->setFocus();
    pressButtonsOnEnter(this);
    connect(ui->edPath, &QLineEdit::returnPressed, this, &TfrmMain::btnVolumeOpenClick);
    connect(ui->edBlockId, &QLineEdit::returnPressed, this, &TfrmMain::btnGoToBlockClick);
    auto* openMenuBar = new QAction(tr("Open the menu bar"), this);
    openMenuBar->setShortcut(Qt::Key_F10);
    addAction(openMenuBar);
    connect(openMenuBar, &QAction::triggered, this, &TfrmMain::openFirstMenu);
    auto* readAgainAction = new QAction(tr("Read again"), this);
    readAgainAction->setObjectName(QStringLiteral("actReadAgain"));
    readAgainAction->setShortcut(Qt::Key_F5);
    addAction(readAgainAction);
    connect(readAgainAction, &QAction::triggered, this, &TfrmMain::readAgain);
    connect(grid, &BlockGrid::pageRequested, this, &TfrmMain::page);
    // The inspector follows the grid's current cell.
    valuesLink = new ValuesLink(grid, ui->tblInspector, this);
    connect(ui->actShowInspector, &QAction::toggled, this, &TfrmMain::showInspector);
    connect(ui->actShowText, &QAction::toggled, this, &TfrmMain::showText);
    // The Structure panel decodes the structure at the block on show, in the reader.
    connect(ui->actShowStructure, &QAction::toggled, this, &TfrmMain::showStructure);
    structureLink = new StructureLink(grid, ui->tblStructure, this);
    gridLink = new GridLink(grid, ui->edBlockId, readStatus, location, structureLink, messages, this);
    connect(ui->tblStructure, &StructurePanel::goToRequested, this, [this](std::int64_t number) { goToBlock(number); });

    // The Volume field suggests the machine's block devices.
    new DeviceSuggestions(ui->edPath);

    connect(ui->btnVolumeOpen, &QPushButton::clicked, this, &TfrmMain::btnVolumeOpenClick);
    connect(ui->btnGoToBlock, &QPushButton::clicked, this, &TfrmMain::btnGoToBlockClick);
    connect(ui->actOpenImage, &QAction::triggered, this, &TfrmMain::actOpenImageExecute);
    connect(ui->actOpenPath, &QAction::triggered, this, [this] {
        ui->edPath->setFocus(Qt::ShortcutFocusReason);
        ui->edPath->selectAll();
    });
    connect(ui->actQuit, &QAction::triggered, this, &QWidget::close);
    connect(ui->actShowLog, &QAction::triggered, this, &TfrmMain::actShowLogExecute);
    connect(ui->actShowUnreadable, &QAction::triggered, this, &TfrmMain::showUnreadable);
    connect(ui->actSaveBlocks, &QAction::triggered, this, &TfrmMain::saveBlocks);
    connect(ui->actShowSettings, &QAction::triggered, this, &TfrmMain::actShowSettingsExecute);
    connect(ui->actShowAbout, &QAction::triggered, this, &TfrmMain::actShowAboutExecute);
    connect(ui->actShowShortcuts, &QAction::triggered, this, &TfrmMain::actShowShortcutsExecute);

    FormCreate();
}

TfrmMain::~TfrmMain()
{
    // The close query has normally released the volume already; a window destroyed without
    // being closed must not keep the device open.
    closeVolume();
    FormDestroy();
}

void TfrmMain::setWindows(TfrmSettings* settingsWindow, TfrmAbout* aboutWindow, TfrmLog* logWindow)
{
    frmSettings = settingsWindow;
    frmAbout = aboutWindow;
    frmLog = logWindow;
}

platform::FileLocations TfrmMain::locateFiles(const std::string& exeName)
{
    if (exeName.empty())
        return {};
    return platform::fileLocations(exeName, MORVANE_APPLICATION_ID,
                                   [](const char* name) { return std::getenv(name); });
}

void TfrmMain::FormCreate()
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QRect screen = primary ? primary->geometry() : QRect();
    if (!settings.Read(files.ini, {screen.width(), screen.height()}))
        CSingleton<CLog>::Instance()->Write("Could not read the settings from %s: the defaults are used",
                                            files.ini.c_str());

    // The border is fixed, so the stored size is not applied: the window keeps its own.
    const Settings::FrmMain& placement = settings._frmMain;
    // The stored place is that of the frame, which the window manager adds around the window.
    // A top-level window moved before it exists is placed by its frame, but only if its size
    // is final by then: a later resize would place the client area there instead.
    // The inspector and the text, when shown, make the window taller: they are there before
    // the window is placed.
    ui->actShowInspector->setChecked(placement.ShowInspector);
    ui->actShowText->setChecked(placement.ShowText);
    ui->actShowStructure->setChecked(placement.ShowStructure);
    layout()->activate();
    move(placement.AppPositionX, placement.AppPositionY);
    applyAlwaysOnTop();
    if (placement.Maximized)
        setWindowState(windowState() | Qt::WindowMaximized);

    applyLogFile();
}

void TfrmMain::applyLogFile()
{
    // An installed copy keeps its log in a folder of the user's that may not exist yet.
    if (files.installed && settings.logging.LogToFile)
        platform::makeParentFolders(files.log);
    CSingleton<CLog>::Instance()->SetLogFile(
        settings.logging.LogToFile ? files.log : std::string());
}

void TfrmMain::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    fitBorderToState();
    // Restored from maximized: back to the stored placement, at its fixed size.
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if ((change->oldState() & Qt::WindowMaximized) && !(windowState() & Qt::WindowMaximized)) {
        layout()->activate();
        if (QWindow* native = windowHandle()) {
            native->resize(size());
            native->setFramePosition({settings._frmMain.AppPositionX, settings._frmMain.AppPositionY});
        }
    }
}

void TfrmMain::fitBorderToState()
{
    // The user cannot resize the window, but it may be maximized by the settings: only then
    // is its size free.
    if (windowState() & Qt::WindowMaximized) {
        layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        layout()->setSizeConstraint(QLayout::SetFixedSize);
    }
}

void TfrmMain::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, as on a restore from minimized;
    // only a show by the program counts as the window being shown.
    if (!event->spontaneous())
        FormShow();
}

void TfrmMain::FormShow()
{
    if (!firstShowDone) {
        firstShowDone = true;
        if (frmLog) {
            frmLog->maxUiLogLines = settings.logging.MaxUiLogLines;
            CSingleton<CLog>::Instance()->bindSink(frmLog, [log = frmLog](char* line) { log->OnLogLine(line); });
        }
        ui->edPath->setText(QFile::decodeName(QByteArray::fromStdString(settings.browser.Path)));
        // Selected, so that the first path typed replaces the stored one.
        ui->edPath->selectAll();
        ui->pnlFind->setTyped({QString::fromStdString(settings.find.Text), settings.find.Type, settings.find.MatchCase});
    }
    CSingleton<CLog>::Instance()->Write("Application started");
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    event->accept();
    emit closed();
}

void TfrmMain::FormCloseQuery(bool& canClose)
{
    Settings::FrmMain& placement = settings._frmMain;
    placement.Maximized = (windowState() & Qt::WindowMaximized) != 0;
    // While maximized the placement to come back to is the one stored before.
    if (!placement.Maximized) {
        const QRect outer = frameGeometry();
        placement.AppWidth = outer.width();
        placement.AppHeight = outer.height();
        placement.AppPositionY = outer.top();
        placement.AppPositionX = outer.left();
    }
    settings.browser.Path = QFile::encodeName(ui->edPath->text()).toStdString();
    const FindBar::Typed find = ui->pnlFind->typed();
    settings.find = {find.text.toStdString(), find.type, find.matchCase};

    closeVolume();
    // A file that cannot be written does not keep the program open, but the user hears of it
    // once, and the log keeps a record.
    if (files.installed)
        platform::makeParentFolders(files.ini);
    std::string reason;
    if (!files.ini.empty() && !settings.Write(files.ini, &reason)) {
        CSingleton<CLog>::Instance()->Write("Could not save the settings to %s: %s",
                                            files.ini.c_str(), reason.c_str());
        ShowWarning(this, tr("Could not save the settings to %1:\n%2")
                              .arg(QFile::decodeName(QByteArray::fromStdString(files.ini)),
                                   QString::fromLocal8Bit(reason.c_str())));
    }
    canClose = true;
}

void TfrmMain::FormDestroy() { CSingleton<CLog>::Release(); }

void TfrmMain::closeVolume()
{
    // Reads still under way keep the descriptor until they return; their answers no longer
    // count, and the grid no longer shows anything of this volume. A save of it ends, and its
    // map is written as it stands.
    if (volume::Session* closing = std::exchange(session, nullptr))
        workspace->close(closing);
    showSession(nullptr);
    readStatus->clear();
    grid->clear();
    ui->edBlockId->setToolTip(QString());
}

void TfrmMain::showSession(volume::Session* shown)
{
    session = shown;
    location->setSession(shown);
    structureLink->setSession(shown);
    gridLink->setSession(shown);
    valuesLink->setSession(shown);
    findTool->setSession(shown);
    if (frmSaveBlocks)
        frmSaveBlocks->setSaver(shown ? &shown->saver() : nullptr);
    if (frmUnreadable)
        frmUnreadable->showMap(shown ? shown->unreadable() : volume::UnreadableMap());
    if (!shown)
        return;
    // Opening may take a while (udisks2 may ask for a password): the outcome comes later.
    connect(shown, &volume::Session::opened, this, &TfrmMain::volumeOpened);
    connect(shown, &volume::Session::refused, this, &TfrmMain::volumeRefused);
    connect(shown, &volume::Session::logLine, this, [](const QString& text) {
        CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
    });
    connect(shown, &volume::Session::readerStopped, this, &TfrmMain::readerStopped);
    connect(shown, &volume::Session::unreadableChanged, this, [this] {
        if (frmUnreadable && session)
            frmUnreadable->showMap(session->unreadable());
    });
}

bool TfrmMain::volumeOpen() const { return session && session->isOpen(); }

std::int64_t TfrmMain::blockId() const { return session ? session->currentBlock() : 0; }

void TfrmMain::btnVolumeOpenClick()
{
    // The field shows the path opened.
    ui->edPath->setText(typedPath(ui->edPath->text()));
    openVolume(ui->edPath->text());
}

void TfrmMain::openVolume(const QString& path)
{
    closeVolume();
    showSession(workspace->add(path, !ui->chbReadOnly->isChecked()));
    session->open();
}

void TfrmMain::volumeOpened(std::int64_t size)
{
    if (size >= 0)
        ui->edBlockId->setToolTip(QString::fromStdString(blockmath::describeSize(size)));
    ReadBlock();
}

void TfrmMain::volumeRefused(const QString& reason, const QString& detail)
{
    // The reason is said below the warning's text, and kept in the log with its details.
    CSingleton<CLog>::Instance()->Write("Could not open volume %s: %s (%s)", logPath(session->path()).constData(),
                                        reason.toUtf8().constData(), detail.toUtf8().constData());
    messages->warn(tr("Could not open volume") + QLatin1Char('\n') + reason);
}

void TfrmMain::warnNoVolume()
{
    if (session && session->isOpening()) {
        // Not refused yet: udisks2 may be asking for a password, a server may be slow.
        readStatus->note(tr("%1 is still being opened.").arg(QFileInfo(session->path()).fileName()));
        return;
    }
    CSingleton<CLog>::Instance()->Write("Could not seek in file (no volume is open)");
    ShowWarning(this, tr("Could not seek in file") + QLatin1Char('\n') + tr("No volume is open."));
}

void TfrmMain::goToBlock(std::int64_t number, bool warnIfUnreadable)
{
    if (number < 0 || number > BlockModel::MaxBlockNumber) {
        CSingleton<CLog>::Instance()->Write("Invalid block id");
        ShowWarning(this, tr("Invalid block id"));
        return;
    }
    ui->edBlockId->setText(QString::fromStdString(platform::IntToStr(number)));
    if (!volumeOpen()) {
        warnNoVolume();
        return;
    }
    gridLink->request(number, false, std::nullopt, warnIfUnreadable);
}

void TfrmMain::page(BlockGrid::Step step)
{
    if (!volumeOpen()) {
        warnNoVolume();
        return;
    }
    // From the block on its way, or else the block on show (also one that could not be read).
    stepped(session->go(step == BlockGrid::Step::First      ? volume::Step::First
                        : step == BlockGrid::Step::Previous ? volume::Step::Previous
                        : step == BlockGrid::Step::Next     ? volume::Step::Next
                                                            : volume::Step::Last));
}

void TfrmMain::stepped(const volume::Move& move)
{
    using O = volume::Move::Outcome;
    switch (move.outcome) {
    case O::Go:
    case O::AtFirst: // nothing comes before block 0
        break;
    case O::NoEnd: {
        // Nothing that has an end (a FIFO, a character device): finding the end is a seek to
        // the end, and it fails like one.
        const int error = ESPIPE;
        ShowWarning(this, tr("Could not seek in file"));
        CSingleton<CLog>::Instance()->Write("Could not seek in file (error %d)\n", error);
        break;
    }
    case O::Empty:
        readStatus->note(tr("The volume is empty: it has no bytes to show."));
        break;
    case O::AtLast:
        readStatus->note(tr("Block %1 is the last block of the volume.").arg(move.block));
        break;
    }
}

void TfrmMain::readAgain()
{
    if (!volumeOpen()) {
        warnNoVolume();
        return;
    }
    if (!session->blockOnShow()) {
        readStatus->note(tr("No block is on show to read again."));
        return;
    }
    gridLink->request(*session->blockOnShow(), true, std::nullopt, false);
}

void TfrmMain::btnGoToBlockClick()
{
    // Every block whose byte offset fits a 64-bit file offset can be asked for.
    const std::int64_t requested = platform::StrToNonNegativeDef(
        ui->edBlockId->text().toStdString(), BlockModel::MaxBlockNumber, -1);
    // A number typed and asked for is told with a warning when it cannot be read; a block
    // reached by paging or a menu is told in the status bar, so that bad blocks can be passed.
    goToBlock(requested, true); // -1 when the text is no block number
}

void TfrmMain::ReadBlock(bool warnIfUnreadable) { goToBlock(blockId(), warnIfUnreadable); }

void TfrmMain::showInspector(bool shown)
{
    settings._frmMain.ShowInspector = shown;
    ui->tblInspector->setVisible(shown);
    valuesLink->update();
}

void TfrmMain::showText(bool shown)
{
    settings._frmMain.ShowText = shown;
    ui->tblText->setVisible(shown);
}

void TfrmMain::showStructure(bool shown)
{
    settings._frmMain.ShowStructure = shown;
    ui->tblStructure->setVisible(shown);
    structureLink->blockShown();
}

void TfrmMain::openPath(const QString& path)
{
    ui->edPath->setText(path);
    openVolume(path);
}

void TfrmMain::actOpenImageExecute()
{
    QFileDialog chooser(this, tr("Open image"), QFileInfo(ui->edPath->text()).absolutePath(),
                        tr("Disk images (*.img *.iso *.raw *.dd *.bin *.E01 *.e01 *.qcow2 *.qcow *.vmdk *.vhdx *.vhd *.vdi);;"
                           "Raw images (*.img *.iso *.raw *.dd *.bin);;"
                           "Expert Witness images (*.E01 *.e01);;"
                           "Virtual machines' disks (*.qcow2 *.qcow *.vmdk *.vhdx *.vhd *.vdi);;"
                           "All files (*)"));
    chooser.setObjectName(QStringLiteral("dlgOpenImage"));
    chooser.setFileMode(QFileDialog::ExistingFile);
    if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty())
        openPath(chooser.selectedFiles().constFirst());
}

void TfrmMain::saveBlocks()
{
    if (!volumeOpen()) {
        warnNoVolume();
        return;
    }
    if (!frmSaveBlocks) {
        frmSaveBlocks = new TfrmSaveBlocks(this);
        frmSaveBlocks->setObjectName(QStringLiteral("frmSaveBlocks"));
        // The save's start and its outcome (saved, unreadable, the map) go to the log and the
        // status bar.
        connect(frmSaveBlocks, &TfrmSaveBlocks::logLine, this, [this](const QString& line) {
            CSingleton<CLog>::Instance()->Write("%s", line.toUtf8().constData());
            readStatus->note(line);
        });
    }
    frmSaveBlocks->setSaver(&session->saver());
    // Offered: the block on show where bytes of it are selected; else its partition or file
    // system; else the whole volume.
    const std::int64_t last = std::max<std::int64_t>(blockmath::lastBlock(session->size()), 0);
    const std::optional<BlockGrid::Range> selected = grid->selectedRange();
    auto area = grid->hasBlock() ? location->areaAround(grid->shownNumber()) : std::nullopt;
    if (selected && selected->last > selected->first)
        area = std::pair<std::int64_t, std::int64_t>(grid->shownNumber(), grid->shownNumber());
    frmSaveBlocks->offer(area ? area->first : 0, area ? std::min(area->second, last) : last);
    frmSaveBlocks->show();
    frmSaveBlocks->raise();
    frmSaveBlocks->activateWindow();
}

void TfrmMain::showUnreadable()
{
    if (!frmUnreadable) {
        frmUnreadable = new TfrmUnreadable(this);
        frmUnreadable->setObjectName(QStringLiteral("frmUnreadable"));
        connect(frmUnreadable, &TfrmUnreadable::goToRequested, this, [this](std::int64_t block) { goToBlock(block); });
    }
    frmUnreadable->showMap(session ? session->unreadable() : volume::UnreadableMap());
    frmUnreadable->show();
    frmUnreadable->raise();
    frmUnreadable->activateWindow();
}

void TfrmMain::actShowLogExecute()
{
    if (!frmLog)
        return;
    placeLogWindow();
    if (!frmLog->isVisible())
        frmLog->show();
    frmLog->raise();
    frmLog->activateWindow();
}

void TfrmMain::actShowSettingsExecute()
{
    if (!frmSettings)
        return;
    frmSettings->appSettings = &settings;
    frmSettings->exec();

    // Applied however the dialog was closed: after "Cancel" the values are the old ones. The
    // focus comes back to this window.
    applyAlwaysOnTop();
    if (isVisible())
        activateWindow();
    applyLogFile();
    if (frmLog)
        frmLog->maxUiLogLines = settings.logging.MaxUiLogLines;
}

void TfrmMain::openFirstMenu()
{
    // The first item of the menu bar that has entries.
    for (QAction* item : ui->MainMenu->actions()) {
        if (item->menu() && !item->menu()->isEmpty()) {
            ui->MainMenu->setActiveAction(item);
            return;
        }
    }
}

void TfrmMain::applyAlwaysOnTop()
{
    const bool onTop = settings._frmMain.AlwaysOnTop;
    if (onTop == windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        return;
    QWindow* native = windowHandle();
    if (!native) {
        setWindowFlag(Qt::WindowStaysOnTopHint, onTop); // taken into account when it is shown
        return;
    }
    // On a window that exists the state is changed in place: re-creating the window would
    // hide and show it, and a window manager may then drop the new state along with the old
    // window. It stays shown, where it is, with the focus.
    const Qt::WindowFlags flags = onTop ? windowFlags() | Qt::WindowStaysOnTopHint
                                        : windowFlags() & ~Qt::WindowStaysOnTopHint;
    overrideWindowFlags(flags);
    native->setFlags(flags);
    placeLogWindow();
}

// With "always on top", the log window belongs to the main window (a dialog-type window
// transient for it, which is all the window manager is told of whom a window belongs to), so
// that it is kept above the main window rather than under it; otherwise it is a window of its
// own, which the main window may cover. (The dialogs always belong to it.)
void TfrmMain::placeLogWindow()
{
    if (!frmLog || !windowHandle())
        return;
    const bool onTop = settings._frmMain.AlwaysOnTop;
    const Qt::WindowType type = onTop ? Qt::Dialog : Qt::Window;
    if (frmLog->windowType() == type && (!onTop || (frmLog->windowHandle() && frmLog->windowHandle()->transientParent())))
        return;
    // The window manager reads both when the window is shown.
    const bool shown = frmLog->isVisible();
    const QRect place = frmLog->geometry();
    if (frmLog->windowType() != type)
        frmLog->setWindowFlags((frmLog->windowFlags() & ~Qt::WindowType_Mask) | type);
    frmLog->winId();
    frmLog->windowHandle()->setTransientParent(onTop ? windowHandle() : nullptr);
    if (shown) {
        frmLog->setGeometry(place);
        frmLog->show();
    }
}

void TfrmMain::actShowShortcutsExecute()
{
    // The keys that are not actions: those of the grid, and Enter in the two fields and in the
    // Structure panel.
    std::vector<TfrmShortcuts::Key> more;
    const QString cells = tr("Grid, text and Block #");
    for (const auto& [keys, what] : BlockGrid::keysWithoutActions())
        more.push_back({keys, what, cells});
    more.push_back({QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText), tr("Open"), tr("Volume")});
    more.push_back({QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText), tr("Go to"), tr("Block #")});
    more.push_back({QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText),
                    tr("Go to the block the field points to"), tr("Structure")});
    TfrmShortcuts dialog(this);
    dialog.setObjectName(QStringLiteral("TfrmShortcuts"));
    dialog.showKeys(TfrmShortcuts::collect(this, more));
    dialog.exec();
}

void TfrmMain::actShowAboutExecute()
{
    if (frmAbout)
        frmAbout->exec();
}

bool TfrmMain::isReading() const { return session && session->isReading(); }

void TfrmMain::readerStopped(const QString& text, bool final)
{
    CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
    if (final)
        closeVolume(); // nothing can read the volume any more: it is closed, as if by the user
    readStatus->note(text);
}
