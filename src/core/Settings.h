#pragma once

#include <cstdint>
#include <string>

// All that Morvane remembers between runs, kept in an INI file beside the executable:
//   [frmMain]  AppWidth, AppHeight, AppPositionX, AppPositionY, Maximized, AlwaysOnTop,
//              ShowInspector, ShowText, ShowStructure
//   [Logging]  LogToFile, MaxUiLogLines
//   [Browser]  Path
//   [Find]     Text, Type, MatchCase
// Until the first Read every number and flag is 0 and the path is empty.
struct Settings {
    struct FrmMain {
        std::int32_t AppPositionX = 0; // left edge of the main window, screen pixels
        std::int32_t AppPositionY = 0; // top edge
        std::int32_t AppHeight = 0;    // outer height
        std::int32_t AppWidth = 0;     // outer width
        bool Maximized = false;
        bool AlwaysOnTop = false;
        bool ShowInspector = false; // the inspector panel below the grid
        bool ShowText = false;      // the bytes as characters, below the grid
        bool ShowStructure = false; // the structure at the block on show, field by field
    };
    struct Logging {
        bool LogToFile = false;          // append log lines to the log file
        std::uint32_t MaxUiLogLines = 0; // lines kept by the log window
    };
    struct Browser {
        std::string Path; // last volume path typed in the main window
    };
    struct Find {
        std::string Text;       // last text typed in the find bar
        std::int32_t Type = 0;  // 0: hex bytes, 1: text as ASCII, 2: text as UTF-16LE
        bool MatchCase = false;
    };

    // Size of the primary screen, which the stored placement must fit.
    struct ScreenSize {
        int width = 0;
        int height = 0;
    };

    FrmMain _frmMain;
    Logging logging;
    Browser browser;
    Find find;

    // Fills every field from the file, with defaults for what is missing or does not convert,
    // and pulls the placement onto `screen`. Returns false if reading failed part way; fields
    // read before the failure keep their new values.
    bool Read(const std::string& iniFileName, ScreenSize screen);

    // Writes every field to the file. Returns false at the first entry that cannot be written;
    // entries written before it stay written. On failure `reason`, when given, says why in
    // plain words.
    bool Write(const std::string& iniFileName, std::string* reason = nullptr) const;
};
