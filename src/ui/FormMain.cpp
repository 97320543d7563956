#include "ui/FormMain.h"

#include "ProductInfo.h"
#include "core/Log.h"
#include "platform/Conversions.h"
#include "ui/bookmarks/BookmarkTool.h"
#include "ui/ButtonKeys.h"
#include "ui/compare/CompareTool.h"
#include "ui/DeviceSuggestions.h"
#include "ui/diskmap/DiskMapTool.h"
#include "ui/find/FindBar.h"
#include "ui/find/FindTool.h"
#include "ui/FormAbout.h"
#include "ui/FormShortcuts.h"
#include "ui/FormSettings.h"
#include "ui/grid/GridLink.h"
#include "ui/hash/HashTool.h"
#include "ui/history/HistoryTool.h"
#include "ui/location/LocationBar.h"
#include "ui/LogPath.h"
#include "ui/LogUnit.h"
#include "ui/Messages.h"
#include "ui/ReadStatus.h"
#include "ui/save/SaveTool.h"
#include "ui/ScreenKeeper.h"
#include "ui/StatusMessage.h"
#include "ui/structure/StructureLink.h"
#include "ui/structure/StructurePanel.h"
#include "ui/TypedPath.h"
#include "ui/unreadable/UnreadableTool.h"
#include "ui/values/ValuesLink.h"
#include "ui/Warning.h"
#include "ui/WindowFrame.h"
#include "ui/nextdata/NextDataTool.h"
#include "volume/Session.h"
#include "volume/Workspace.h"
#include "ui_FormMain.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>

#include <cstdlib>

TfrmMain::TfrmMain(const std::string& exeName, QWidget* parent)
    : QMainWindow(parent)
    , files(locateFiles(exeName))
    , ui(std::make_unique<Ui::TfrmMain>())
{
    ui->setupUi(this);
    frame = new WindowFrame(this, settings._frmMain);
    grid = new BlockGrid(ui->grid, ui->edBlockId);
    grid->attachTextView(ui->tblText);
    // The window grows with its panels: it is kept on its screen.
    new ScreenKeeper(this);
    workspace = new volume::Workspace(this);
    messages = new Messages(this);
    // The status bar: where the block on show lies, its Go menu, and the window's messages.
    location = following(new LocationBar(ui->StatusBar, ui->miGo, this));
    statusMessage = new StatusMessage(ui->StatusBar);
    readStatus = new ReadStatus(statusMessage, [this] { return session && session->readsWaiting(); }, this);
    structureLink = following(new StructureLink(grid, ui->tblStructure, this));
    gridLink = following(new GridLink(grid, ui->edBlockId, readStatus, location, structureLink, messages, this));
    connect(location, &LocationBar::goToRequested, gridLink, [this](std::int64_t number) { gridLink->goTo(number); });
    connect(location, &LocationBar::fileRequested, this, [this] { location->goToFile(this); });
    following(new HistoryTool(this, ui->StatusBar, location, ui->actBack, ui->actForward));
    following(new ui::NextDataTool(this, location, readStatus)); // Go ▸ Next data block, after Back and Forward

    // Finding bytes: Ctrl+F, F3 and Shift+F3 find; Esc stops a search or closes the bar.
    findTool = following(new FindTool(ui->pnlFind, grid, readStatus, statusMessage, this));
    findTool->bindActions(ui->actFind, ui->actFindNext, ui->actFindPrevious);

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
    connect(readAgainAction, &QAction::triggered, gridLink, &GridLink::readAgain);
    connect(grid, &BlockGrid::pageRequested, gridLink, &GridLink::page);
    // The panels below the grid, each shown or not as the settings keep it: the inspector
    // follows the grid's current cell; the Structure panel decodes the structure at the block on
    // show, in the reader.
    valuesLink = following(new ValuesLink(grid, ui->tblInspector, this));
    const auto panel = [this](QAction* action, QWidget* shown, bool Settings::FrmMain::*kept, auto then) {
        connect(action, &QAction::toggled, this, [this, shown, kept, then](bool on) {
            settings._frmMain.*kept = on;
            shown->setVisible(on);
            then();
        });
    };
    panel(ui->actShowInspector, ui->tblInspector, &Settings::FrmMain::ShowInspector, [this] { valuesLink->update(); });
    panel(ui->actShowText, ui->tblText, &Settings::FrmMain::ShowText, [] {});
    panel(ui->actShowStructure, ui->tblStructure, &Settings::FrmMain::ShowStructure, [this] { structureLink->blockShown(); });
    connect(ui->tblStructure, &StructurePanel::goToRequested, gridLink, [this](std::int64_t number) { gridLink->goTo(number); });
    saveTool = following(new SaveTool(this, grid, location, gridLink, readStatus));
    unreadableTool = following(new UnreadableTool(this, gridLink));
    connect(ui->actHashBlocks, &QAction::triggered, following(new HashTool(this, grid, gridLink, readStatus)), &HashTool::open);
    following(new BookmarkTool(this, grid, gridLink, location, readStatus, messages))->bindActions(ui->actAddBookmark, ui->actShowBookmarks);
    compareTool = following(new CompareTool(workspace, this));
    connect(ui->actShowDiskMap, &QAction::triggered, following(new DiskMapTool(this, gridLink, readStatus, compareTool)), &DiskMapTool::open);
    connect(ui->actCompareWith, &QAction::triggered, compareTool, &CompareTool::compareWith);
    connect(ui->actCompareTwoPlaces, &QAction::triggered, compareTool, &CompareTool::twoPlaces);
    ui->tblStructure->addAction(ui->actCompareTwoPlaces); // the structure on show and its copy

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
    connect(ui->actShowUnreadable, &QAction::triggered, unreadableTool, &UnreadableTool::open);
    connect(ui->actSaveBlocks, &QAction::triggered, saveTool, &SaveTool::open);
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
    frame->setLogWindow(logWindow);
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

    // The inspector and the text, when shown, make the window taller: they are there before
    // the window is placed.
    const Settings::FrmMain& placement = settings._frmMain;
    ui->actShowInspector->setChecked(placement.ShowInspector);
    ui->actShowText->setChecked(placement.ShowText);
    ui->actShowStructure->setChecked(placement.ShowStructure);
    frame->restore();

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
    if (event->type() == QEvent::WindowStateChange)
        frame->stateChanged(*static_cast<QWindowStateChangeEvent*>(event));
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
    // The close is never refused.
    FormCloseQuery();
    event->accept();
    emit closed();
}

void TfrmMain::FormCloseQuery()
{
    frame->remember();
    settings.browser.Path = QFile::encodeName(ui->edPath->text()).toStdString();
    const FindBar::Typed find = ui->pnlFind->typed();
    settings.find = {find.text.toStdString(), find.type, find.matchCase};

    closeVolume();
    // A file that cannot be written does not keep the program open, but the user hears of it
    // once (unless the program was told to end), and the log keeps a record.
    if (files.installed)
        platform::makeParentFolders(files.ini);
    std::string reason;
    if (!files.ini.empty() && !settings.Write(files.ini, &reason)) {
        CSingleton<CLog>::Instance()->Write("Could not save the settings to %s: %s", files.ini.c_str(), reason.c_str());
        if (!quietClose) // told to end (SIGTERM): nothing waits for an answer
            ShowWarning(this, tr("Could not save the settings to %1:\n%2")
                              .arg(QFile::decodeName(QByteArray::fromStdString(files.ini)),
                                   QString::fromLocal8Bit(reason.c_str())));
    }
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
}

void TfrmMain::showSession(volume::Session* shown)
{
    session = shown;
    for (const auto& follow : followers)
        follow(shown);
    if (!shown)
        return;
    // Opening may take a while (udisks2 may ask for a password): the outcome comes later.
    connect(shown, &volume::Session::refused, this, &TfrmMain::volumeRefused);
    connect(shown, &volume::Session::logLine, this, [](const QString& text) {
        CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
    });
    connect(shown, &volume::Session::readerStopped, this, &TfrmMain::readerStopped);
}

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

void TfrmMain::volumeRefused(const QString& reason, const QString& detail)
{
    // The reason is said below the warning's text, and kept in the log with its details.
    CSingleton<CLog>::Instance()->Write("Could not open volume %s: %s (%s)", logPath(session->path()).constData(),
                                        reason.toUtf8().constData(), detail.toUtf8().constData());
    messages->warn(tr("Could not open volume") + QLatin1Char('\n') + reason);
}

void TfrmMain::btnGoToBlockClick()
{
    // Every block whose byte offset fits a 64-bit file offset can be asked for.
    const std::int64_t requested = platform::StrToNonNegativeDef(
        ui->edBlockId->text().toStdString(), BlockModel::MaxBlockNumber, -1);
    // A number typed and asked for is told with a warning when it cannot be read; a block
    // reached by paging or a menu is told in the status bar, so that bad blocks can be passed.
    gridLink->goTo(requested, true); // -1 when the text is no block number
}

void TfrmMain::ReadBlock(bool warnIfUnreadable) { gridLink->goTo(blockId(), warnIfUnreadable); }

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

void TfrmMain::actShowLogExecute()
{
    if (!frmLog)
        return;
    frame->placeLogWindow();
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
    frame->applyAlwaysOnTop();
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

void TfrmMain::actShowShortcutsExecute()
{
    TfrmShortcuts dialog(this);
    dialog.setObjectName(QStringLiteral("TfrmShortcuts"));
    dialog.showKeys(TfrmShortcuts::collect(this, TfrmShortcuts::mainWindowKeys()));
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
