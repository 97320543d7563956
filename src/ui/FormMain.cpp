#include "ui/FormMain.h"

#include "core/BlockMath.h"
#include "ui/ButtonKeys.h"
#include "volume/OpenFailure.h"
#include "ProductInfo.h"
#include "ui/FormAbout.h"
#include "ui/FormSettings.h"
#include "core/Log.h"
#include "ui/LogUnit.h"
#include "ui/Warning.h"
#include "platform/Conversions.h"
#include "ui_FormMain.h"

#include <QClipboard>
#include <QCompleter>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Grid geometry: data cells 20 x 18 pixels, the offset column 32 wide, lines 1 pixel. Qt draws
// a cell's grid line inside its section, hence the extra pixel per section.
constexpr int CellWidth = 20;
constexpr int CellHeight = 18;
constexpr int OffsetColumnWidth = 32;
constexpr int GridLine = 1;

// The device path of a suggestion in the Volume field (its display text says more).
constexpr int DevicePathRole = Qt::UserRole + 1;

} // namespace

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
    ui->grid->setModel(&blockModel);

    // Keyboard use: the focus starts in the first field; Tab leaves the grid (the arrow keys
    // move inside it); Enter presses a focused button, and in the fields does what the button
    // beside them does; F10 opens the menu bar; the grid and the block field page through the
    // volume (eventFilter).
    ui->edPath->setFocus();
    ui->grid->setTabKeyNavigation(false);
    pressButtonsOnEnter(this);
    connect(ui->edPath, &QLineEdit::returnPressed, this, &TfrmMain::btnVolumeOpenClick);
    connect(ui->edBlockId, &QLineEdit::returnPressed, this, &TfrmMain::btnGoToBlockClick);
    auto* openMenuBar = new QAction(this);
    openMenuBar->setShortcut(Qt::Key_F10);
    addAction(openMenuBar);
    connect(openMenuBar, &QAction::triggered, this, &TfrmMain::openFirstMenu);
    ui->grid->installEventFilter(this);
    ui->edBlockId->installEventFilter(this);

    // Copying from the grid: Ctrl+C and the context menu.
    auto* copyHex = new QAction(tr("Copy"), ui->grid);
    copyHex->setObjectName(QStringLiteral("actCopyHex"));
    copyHex->setShortcut(QKeySequence::Copy);
    // Ctrl+C while the grid has the focus; the view would otherwise copy only the current cell.
    copyHex->setShortcutContext(Qt::WidgetShortcut);
    auto* copyText = new QAction(tr("Copy as text"), ui->grid);
    copyText->setObjectName(QStringLiteral("actCopyText"));
    connect(copyHex, &QAction::triggered, this, [this] { copySelection(false); });
    connect(copyText, &QAction::triggered, this, [this] { copySelection(true); });
    ui->grid->addActions({copyHex, copyText});
    ui->grid->setContextMenuPolicy(Qt::ActionsContextMenu);

    // The Volume field suggests the machine's block devices, read when it gets the focus.
    ui->edPath->installEventFilter(this);
    auto* deviceCompleter = new QCompleter(&deviceList, this);
    deviceCompleter->setCompletionRole(DevicePathRole); // the path is completed; the list shows more
    deviceCompleter->setCaseSensitivity(Qt::CaseSensitive);
    ui->edPath->setCompleter(deviceCompleter);

    // Disks this user may not open are asked for through udisks2; the answer comes later.
    connect(&udisks, &UDisksClient::opened, this, &TfrmMain::udisksOpened);
    connect(&udisks, &UDisksClient::refused, this, &TfrmMain::udisksRefused);

    connect(ui->btnVolumeOpen, &QPushButton::clicked, this, &TfrmMain::btnVolumeOpenClick);
    connect(ui->btnGoToBlock, &QPushButton::clicked, this, &TfrmMain::btnGoToBlockClick);
    connect(ui->actShowLog, &QAction::triggered, this, &TfrmMain::actShowLogExecute);
    connect(ui->actShowSettings, &QAction::triggered, this, &TfrmMain::actShowSettingsExecute);
    connect(ui->actShowAbout, &QAction::triggered, this, &TfrmMain::actShowAboutExecute);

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
    settings.Read(files.ini, {screen.width(), screen.height()});

    // The border is fixed, so the stored size is not applied: the window keeps its own.
    const Settings::FrmMain& placement = settings._frmMain;
    // The stored place is that of the frame, which the window manager adds around the window.
    // A top-level window moved before it exists is placed by its frame, but only if its size
    // is final by then: a later resize would place the client area there instead.
    layout()->activate();
    move(placement.AppPositionX, placement.AppPositionY);
    applyAlwaysOnTop();
    if (placement.Maximized)
        setWindowState(windowState() | Qt::WindowMaximized);

    applyLogFile();
    labelGrid();
}

void TfrmMain::applyLogFile()
{
    // An installed copy keeps its log in a folder of the user's that may not exist yet.
    if (files.installed && settings._Logging.LogToFile)
        platform::makeParentFolders(files.log);
    CSingleton<CLog>::Instance()->SetLogFile(
        settings._Logging.LogToFile ? files.log : std::string());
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

void TfrmMain::labelGrid()
{
    // The header texts come from the model; here the header cells get their sizes so that the
    // whole block fits the control without scroll bars.
    QHeaderView* columns = ui->grid->horizontalHeader();
    QHeaderView* rows = ui->grid->verticalHeader();
    for (QHeaderView* header : {columns, rows}) {
        header->setSectionResizeMode(QHeaderView::Fixed);
        header->setSectionsMovable(false);
        header->setSectionsClickable(false);
        header->setMinimumSectionSize(1);
    }
    columns->setDefaultSectionSize(CellWidth + GridLine);
    columns->setFixedHeight(CellHeight + GridLine);
    rows->setDefaultSectionSize(CellHeight + GridLine);
    rows->setFixedWidth(OffsetColumnWidth + GridLine);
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
            frmLog->maxUiLogLines = settings._Logging.MaxUiLogLines;
            CSingleton<CLog>::Instance()->callback = [log = frmLog](char* line) { log->OnLogLine(line); };
        }
        ui->edPath->setText(QFile::decodeName(QByteArray::fromStdString(settings._Browser.Path)));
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
    settings._Browser.Path = QFile::encodeName(ui->edPath->text()).toStdString();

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
    if (hVolume != platform::InvalidHandle) {
        platform::closeHandle(hVolume);
        hVolume = platform::InvalidHandle;
    }
}

void TfrmMain::btnVolumeOpenClick()
{
    closeVolume();
    udisks.cancel(); // an answer still on its way for an earlier path no longer counts
    ui->edBlockId->setToolTip(QString());
    openingPath = ui->edPath->text();
    openingAccess = ui->chbReadOnly->isChecked() ? platform::FileAccess::Read
                                                 : platform::FileAccess::ReadWrite;
    const std::string path = QFile::encodeName(openingPath).toStdString();
    hVolume = platform::openExisting(path, openingAccess);
    if (hVolume != platform::InvalidHandle) {
        volumeOpened();
        return;
    }
    const int error = platform::lastError();
    // A disk this user may not open: the desktop's way is to ask udisks2, which asks polkit
    // (and the user, for a password). The answer comes later; the window stays usable.
    if ((error == EACCES || error == EPERM) && platform::isBlockDevice(path)) {
        udisks.open(openingPath, openingAccess == platform::FileAccess::ReadWrite);
        return;
    }
    refuseOpen(openfailure::reasonForError(error), "error " + std::to_string(error));
}

void TfrmMain::udisksOpened(int fd)
{
    hVolume = platform::adoptDescriptor(fd, openingAccess);
    if (hVolume == platform::InvalidHandle) {
        const int error = platform::lastError();
        refuseOpen(openfailure::reasonForError(error), "error " + std::to_string(error));
        return;
    }
    volumeOpened();
}

void TfrmMain::udisksRefused(const QString& errorName, const QString& message)
{
    refuseOpen(openfailure::reasonForRefusal(errorName.toStdString()),
               (errorName + (message.isEmpty() ? QString() : QStringLiteral(": ") + message)).toStdString());
}

void TfrmMain::refuseOpen(const std::string& reason, const std::string& detail)
{
    // The reason is said below the warning's text, and kept in the log with its details.
    CSingleton<CLog>::Instance()->Write("Could not open volume %s: %s (%s)",
                                        QFile::encodeName(openingPath).constData(), reason.c_str(),
                                        detail.c_str());
    ShowWarning(this, tr("Could not open volume") + QLatin1Char('\n') + QString::fromStdString(reason));
}

void TfrmMain::volumeOpened()
{
    std::int64_t size = 0;
    if (platform::volumeSize(hVolume, size))
        ui->edBlockId->setToolTip(QString::fromStdString(blockmath::describeSize(size)));
    blockId = 0;
    ReadBlock();
}

void TfrmMain::goToBlock(std::int64_t number)
{
    // The same path as typing the number and pressing "Go to", warnings included.
    ui->edBlockId->setText(QString::fromStdString(platform::IntToStr(number)));
    btnGoToBlockClick();
}

void TfrmMain::goToLastBlock()
{
    std::int64_t size = 0;
    if (!platform::volumeSize(hVolume, size)) {
        // Finding the end is a seek to the end, and it failed like one.
        const int error = platform::lastError();
        ShowWarning(this, tr("Could not seek in file"));
        CSingleton<CLog>::Instance()->Write("Could not seek in file (error %d)\n", error);
        return;
    }
    // A volume shorter than one block has no whole block: block 0 then reads short.
    goToBlock(std::max<std::int64_t>(blockmath::lastWholeBlock(size), 0));
}

bool TfrmMain::pagingKey(const QKeyEvent& key)
{
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && key.key() == Qt::Key_PageDown) {
        goToBlock(blockId + 1);
    } else if (modifiers == Qt::NoModifier && key.key() == Qt::Key_PageUp) {
        if (blockId > 0) // nothing comes before block 0
            goToBlock(blockId - 1);
    } else if (modifiers == Qt::ControlModifier && key.key() == Qt::Key_Home) {
        goToBlock(0);
    } else if (modifiers == Qt::ControlModifier && key.key() == Qt::Key_End) {
        goToLastBlock();
    } else {
        return false;
    }
    return true;
}

void TfrmMain::copySelection(bool asText)
{
    std::vector<int> cells;
    for (const QModelIndex& index : ui->grid->selectionModel()->selectedIndexes())
        cells.push_back(index.row() * BlockModel::Columns + index.column());
    std::string text;
    if (const auto& block = blockModel.shownBlock())
        text = asText ? blockmath::selectionAsText(*block, std::move(cells))
                      : blockmath::selectionAsHex(*block, std::move(cells));
    QGuiApplication::clipboard()->setText(QString::fromLatin1(text.data(), static_cast<int>(text.size())));
}

void TfrmMain::readDeviceList()
{
    std::string mountInfo;
    if (std::ifstream in("/proc/self/mountinfo"); in)
        mountInfo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fillDeviceList(listBlockDevices("/sys/class/block", mountInfo));
}

void TfrmMain::fillDeviceList(const std::vector<BlockDevice>& devices)
{
    deviceList.clear();
    for (const BlockDevice& device : devices) {
        auto* item = new QStandardItem;
        const QString path = QFile::decodeName(QByteArray::fromStdString(device.path));
        item->setData(path, DevicePathRole);
        item->setData(path + QStringLiteral("  \u2014  ") + QString::fromStdString(device.description),
                      Qt::DisplayRole);
        deviceList.appendRow(item);
    }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->edPath && event->type() == QEvent::FocusIn)
        readDeviceList();
    if (event->type() == QEvent::KeyPress && (watched == ui->grid || watched == ui->edBlockId)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (pagingKey(*key))
            return true;
        // Ctrl+C copies the selected cells, not only the current one.
        if (watched == ui->grid && key->matches(QKeySequence::Copy)) {
            copySelection(false);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::btnGoToBlockClick()
{
    // Every block whose byte offset fits a 64-bit file offset can be asked for.
    const std::int64_t requested = platform::StrToNonNegativeDef(
        ui->edBlockId->text().toStdString(), BlockModel::MaxBlockNumber, -1);
    if (requested < 0) {
        ShowWarning(this, tr("Invalid block id"));
        return;
    }
    blockId = requested;
    ReadBlock();
}

void TfrmMain::ReadBlock()
{
    ui->edBlockId->setText(QString::fromStdString(platform::IntToStr(blockId)));

    const std::int64_t offset = blockId * BlockModel::BlockSize; // cannot overflow: see MaxBlockNumber
    if (!platform::seekFromStart(hVolume, offset)) {
        const int error = platform::lastError();
        ShowWarning(this, tr("Could not seek in file"));
        CSingleton<CLog>::Instance()->Write("Could not seek in file (error %d)\n", error);
        return;
    }

    BlockModel::Block buffer;
    std::uint32_t count = 0;
    if (!platform::readBytes(hVolume, buffer.data(), buffer.size(), count)
        || count != buffer.size()) {
        ShowWarning(this, tr("Error reading file"));
        return;
    }
    blockModel.setBlock(buffer, blockId);
}

void TfrmMain::actShowLogExecute()
{
    if (!frmLog)
        return;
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
        frmLog->maxUiLogLines = settings._Logging.MaxUiLogLines;
}

void TfrmMain::openFirstMenu()
{
    // The first item of the menu bar that has entries; "File" has none.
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
}

void TfrmMain::actShowAboutExecute()
{
    if (frmAbout)
        frmAbout->exec();
}
