#pragma once

#include <functional>
#include <string>

// Where Morvane keeps its settings file and its log file.
//
// A copy run from a folder of its own (the build folder, a portable copy on a USB stick) keeps
// them beside the executable, named after it: "morvane.ini" and "morvane.log".
//
// An installed copy keeps them per user, following the XDG base directories:
//     $XDG_CONFIG_HOME/morvane/morvane.ini   (default ~/.config/morvane/morvane.ini)
//     $XDG_STATE_HOME/morvane/morvane.log    (default ~/.local/state/morvane/morvane.log)
// A copy counts as installed when the desktop entry an installation puts beside it exists:
// <folder of the executable>/../share/applications/<application id>.desktop. That is true
// for a package and for `cmake --install` into any prefix, and never for a build folder.
namespace platform {

struct FileLocations {
    std::string ini;
    std::string log;
    bool installed = false;
};

// Looks up an environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The locations for the executable at `exeName` (an absolute path). `environment` gives
// HOME, XDG_CONFIG_HOME and XDG_STATE_HOME; values that are empty or not absolute paths are
// ignored, as the XDG rules ask. Without a usable HOME the user's home folder comes from the
// password database.
FileLocations fileLocations(const std::string& exeName, const std::string& applicationId,
                            const EnvironmentLookup& environment);

// Creates the folders above `file` that are missing, each private to the user (mode 0700).
// True if the folder of `file` exists afterwards.
bool makeParentFolders(const std::string& file);

} // namespace platform
