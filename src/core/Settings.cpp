/*
 * Moves the program's settings between an INI file and the members of Settings. Read corrects
 * window values that do not fit the given screen and an unknown search type, and still reports
 * success after doing so. Write stores the members as they are, under the same sections and keys,
 * so the two lists of names must stay in step. Neither lets a standard exception out: both turn it
 * into false, and Write can also give the reason.
 */
#include "core/Settings.h"

#include "platform/IniFile.h"

#include <cerrno>
#include <cstring>
#include <exception>

namespace {

constexpr char SectionMain[] = "frmMain";
constexpr char SectionLogging[] = "Logging";
constexpr char SectionBrowser[] = "Browser";
constexpr char SectionFind[] = "Find";

// The limits are inclusive: on a screen 1920 wide, a width from 250 to 1940 is kept, while 249 or
// 1941 becomes 250.
constexpr std::int32_t MinimumWidth = 250;
constexpr std::int32_t MinimumHeight = 200;
// A window may stick out of the screen by this much before its size is refused.
constexpr std::int32_t SizeTolerance = 20;

} // namespace

bool Settings::Read(const std::string& iniFileName, ScreenSize screen)
{
    // Values go straight into the members, so after an exception those already read stay changed
    // and the rest keep what they held.
    try {
        const platform::IniFile ini(iniFileName);
        auto& main = _frmMain;

        main.AppWidth = ini.ReadInteger(SectionMain, "AppWidth", 350);
        main.AppHeight = ini.ReadInteger(SectionMain, "AppHeight", 300);
        // An unusable size falls back to the minimum, not to the screen size.
        if (main.AppWidth < MinimumWidth || main.AppWidth > screen.width + SizeTolerance)
            main.AppWidth = MinimumWidth;
        if (main.AppHeight < MinimumHeight || main.AppHeight > screen.height + SizeTolerance)
            main.AppHeight = MinimumHeight;

        // The size must be settled before this point, because the position is limited by it. On a
        // screen 1920 wide, a window of 800 at 1500 is moved to 1120. The pull from the far edge
        // comes after the test for negative values, so a window of 1935, allowed by the tolerance,
        // ends up at -15.
        main.AppPositionX = ini.ReadInteger(SectionMain, "AppPositionX", 30);
        main.AppPositionY = ini.ReadInteger(SectionMain, "AppPositionY", 30);
        if (main.AppPositionX < 0)
            main.AppPositionX = 0;
        if (main.AppPositionY < 0)
            main.AppPositionY = 0;
        // Pull the window back so that it ends at the screen's edge (compared as differences:
        // a position near the integer limit must not overflow).
        if (main.AppPositionX > screen.width - main.AppWidth)
            main.AppPositionX = screen.width - main.AppWidth;
        if (main.AppPositionY > screen.height - main.AppHeight)
            main.AppPositionY = screen.height - main.AppHeight;

        main.Maximized = ini.ReadBool(SectionMain, "Maximized", false);
        main.AlwaysOnTop = ini.ReadBool(SectionMain, "AlwaysOnTop", false);
        main.ShowInspector = ini.ReadBool(SectionMain, "ShowInspector", false);
        main.ShowText = ini.ReadBool(SectionMain, "ShowText", false);
        main.ShowStructure = ini.ReadBool(SectionMain, "ShowStructure", false);

        logging.LogToFile = ini.ReadBool(SectionLogging, "LogToFile", false);
        // Stored as a signed number; a negative one reads as a very large capacity.
        logging.MaxUiLogLines =
            static_cast<std::uint32_t>(ini.ReadInteger(SectionLogging, "MaxUiLogLines", 1000));

        browser.Path = ini.ReadString(SectionBrowser, "Path", "\\\\.\\I:");

        find.Text = ini.ReadString(SectionFind, "Text", "");
        find.Type = ini.ReadInteger(SectionFind, "Type", 0);
        if (find.Type < 0 || find.Type > 2)
            find.Type = 0;
        find.MatchCase = ini.ReadBool(SectionFind, "MatchCase", false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// `reason` may be null, and it is left alone on success. MaxUiLogLines passes through a signed
// number: 3000000000 is stored as -1294967296, and the cast in Read brings back the same value.
bool Settings::Write(const std::string& iniFileName, std::string* reason) const
{
    // Returns false so that each failing path can set the reason and leave in one statement. The
    // text is taken as a std::string, which copies what strerror returns.
    auto fail = [reason](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    try {
        platform::IniFile ini(iniFileName);
        // Leaves before an entry is set or the file updated when the existing file could not be
        // loaded.
        if (!ini.IsReadable())
            return fail(std::strerror(ini.LoadError()));
        // Stops at the first entry that cannot be written; those before it are still saved.
        const bool allWritten =
            ini.WriteInteger(SectionMain, "AppWidth", _frmMain.AppWidth)
            && ini.WriteInteger(SectionMain, "AppHeight", _frmMain.AppHeight)
            && ini.WriteInteger(SectionMain, "AppPositionX", _frmMain.AppPositionX)
            && ini.WriteInteger(SectionMain, "AppPositionY", _frmMain.AppPositionY)
            && ini.WriteBool(SectionMain, "Maximized", _frmMain.Maximized)
            && ini.WriteBool(SectionMain, "AlwaysOnTop", _frmMain.AlwaysOnTop)
            && ini.WriteBool(SectionMain, "ShowInspector", _frmMain.ShowInspector)
            && ini.WriteBool(SectionMain, "ShowText", _frmMain.ShowText)
            && ini.WriteBool(SectionMain, "ShowStructure", _frmMain.ShowStructure)
            && ini.WriteBool(SectionLogging, "LogToFile", logging.LogToFile)
            && ini.WriteInteger(SectionLogging, "MaxUiLogLines",
                                static_cast<std::int32_t>(logging.MaxUiLogLines))
            && ini.WriteString(SectionBrowser, "Path", browser.Path)
            && ini.WriteString(SectionFind, "Text", find.Text)
            && ini.WriteInteger(SectionFind, "Type", find.Type)
            && ini.WriteBool(SectionFind, "MatchCase", find.MatchCase);
        // Called even when an entry was refused, so that the ones before it are kept. Its own
        // failure is reported first, and errno is read at once, before another call can change it.
        if (!ini.UpdateFile())
            return fail(std::strerror(errno));
        // The window and logging entries come before the two free texts in the chain, so a refused
        // path or find text does not hold them back.
        if (!allWritten)
            return fail("the volume path or the find text holds a line break, which the file cannot keep");
        return true;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
