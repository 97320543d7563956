#pragma once

#include "volume/BlockDevices.h"
#include "ui/BlockModel.h"
#include "core/Settings.h"
#include "volume/UDisksClient.h"
#include "platform/FileLocations.h"
#include "platform/VolumeFile.h"

#include <QMainWindow>
#include <QStandardItemModel>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class TfrmMain;
}
class TfrmSettings;
class TfrmAbout;
class TfrmLog;
class QKeyEvent;

// The main window: the block viewer with its path and block fields, the hex grid and the menu
// that reaches the log window, the settings dialog and the About dialog.
class TfrmMain : public QMainWindow {
    Q_OBJECT

public:
    // `exeName` is the executable's path: the settings file (".ini") and the log file (".log")
    // sit beside it under the same base name, or in the user's folders when the program is
    // installed (platform/FileLocations.h).
    explicit TfrmMain(const std::string& exeName, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The windows reached from the menu; they are created after this one. A window that is
    // not given is simply not shown.
    void setWindows(TfrmSettings* settingsWindow, TfrmAbout* aboutWindow, TfrmLog* logWindow);

    // Seeks to block `blockId`, reads it and shows it in the grid; warns on failure.
    void ReadBlock();

signals:
    // The window has agreed to close; the program ends.
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void FormCloseQuery(bool& canClose);
    void FormDestroy();

    void btnVolumeOpenClick();
    void btnGoToBlockClick();
    void actShowLogExecute();
    void actShowSettingsExecute();
    void actShowAboutExecute();

    void udisksOpened(int fd);
    void udisksRefused(const QString& errorName, const QString& message);
    void refuseOpen(const std::string& reason, const std::string& detail);
    void volumeOpened();

    void readDeviceList();
    void fillDeviceList(const std::vector<BlockDevice>& devices);

    void goToBlock(std::int64_t number);
    void goToLastBlock();
    bool pagingKey(const QKeyEvent& key);
    void copySelection(bool asText);

    void labelGrid();
    void closeVolume();
    static platform::FileLocations locateFiles(const std::string& exeName);
    void applyLogFile();
    void applyAlwaysOnTop();
    void openFirstMenu();
    void fitBorderToState();

    const platform::FileLocations files; // the settings and log files
    std::unique_ptr<Ui::TfrmMain> ui;
    BlockModel blockModel;
    Settings settings;

    platform::FileHandle hVolume = platform::InvalidHandle;
    UDisksClient udisks;           // asks for disks this user may not open directly
    QStandardItemModel deviceList; // the Volume field's suggestions
    QString openingPath;           // the path of the last "Open"
    platform::FileAccess openingAccess = platform::FileAccess::Read;
    std::int64_t blockId = 0; // block on show, or last asked for; 0 to BlockModel::MaxBlockNumber
    bool firstShowDone = false;   // the one-time part of FormShow has run

    TfrmSettings* frmSettings = nullptr;
    TfrmAbout* frmAbout = nullptr;
    TfrmLog* frmLog = nullptr;
};
