#pragma once

#include "core/Settings.h"
#include "platform/FileLocations.h"
#include "ui/grid/BlockGrid.h"
#include "protocol/BlockRead.h"

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class TfrmMain;
}
class TfrmSettings;
class TfrmAbout;
class TfrmLog;
class SaveTool;
class CompareTool;
class UnreadableTool;
class WindowFrame;
class LocationBar;
class StructureLink;
class Messages;
class ReadStatus;
class FindTool;
class GridLink;
class ValuesLink;
class StatusMessage;
namespace protocol {
struct SearchOutcome;
}
namespace volume {
class Session;
class Workspace;
}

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

    // Asks for block `blockId()`; the grid shows it once it has been read, or a warning says
    // why it could not be. The grid keeps the block on show meanwhile.
    void ReadBlock(bool warnIfUnreadable = false);
    // The block on its way, else the one on show (the session on show knows it); 0 when none.
    std::int64_t blockId() const;

    // Opens `path` as if typed into the Volume field and opened (a path given on the command
    // line).
    void openPath(const QString& path);

    // True while the window waits for the block it asked for last.
    bool isReading() const;
    // The program was told to end: closing asks nothing and warns of nothing (the log says it).
    void setQuietClose() { quietClose = true; }

signals:
    // The window has agreed to close; the program ends.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void FormCloseQuery();
    void FormDestroy();

    void btnVolumeOpenClick();
    void btnGoToBlockClick();
    void actShowLogExecute();
    void actShowSettingsExecute();
    void actShowAboutExecute();
    void actShowShortcutsExecute();

    void volumeRefused(const QString& reason, const QString& detail);
    void readerStopped(const QString& text, bool final);
    // Points the window and its tools at `shown` (none: no volume is on show).
    void showSession(volume::Session* shown);


    void openVolume(const QString& path);


    void actOpenImageExecute();

    void closeVolume();
    static platform::FileLocations locateFiles(const std::string& exeName);
    void applyLogFile();
    void openFirstMenu();

    // Makes `tool` follow the session on show (its setSession), after the tools made before it.
    template <class Tool> Tool* following(Tool* tool)
    {
        followers.push_back([tool](volume::Session* shown) { tool->setSession(shown); });
        return tool;
    }
    std::vector<std::function<void(volume::Session*)>> followers;

    const platform::FileLocations files; // the settings and log files
    std::unique_ptr<Ui::TfrmMain> ui;
    Settings settings;

    volume::Workspace* workspace = nullptr; // the volumes open
    volume::Session* session = nullptr;     // the one on show, if any
    Messages* messages = nullptr;       // warnings about answers that came later
    BlockGrid* grid = nullptr;
    ReadStatus* readStatus = nullptr;
    LocationBar* location = nullptr;
    StructureLink* structureLink = nullptr;
    FindTool* findTool = nullptr;
    GridLink* gridLink = nullptr;
    ValuesLink* valuesLink = nullptr;
    StatusMessage* statusMessage = nullptr;
    SaveTool* saveTool = nullptr;
    CompareTool* compareTool = nullptr;
    UnreadableTool* unreadableTool = nullptr;
    WindowFrame* frame = nullptr;
    bool firstShowDone = false;   // the one-time part of FormShow has run
    bool quietClose = false;

    TfrmSettings* frmSettings = nullptr;
    TfrmAbout* frmAbout = nullptr;
    TfrmLog* frmLog = nullptr;
};
