/*
 * Tells an installed copy from one run out of its own folder by looking for a desktop entry
 * relative to the executable, then builds the settings and log paths to match. Without the entry
 * both names derive from the executable alone and the environment is never consulted. Building
 * paths creates nothing on disk; makeParentFolders() does that when it is given one of them.
 */
#include "FileLocations.h"

#include "Conversions.h"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Works on the text alone and is never empty: "/a/b" gives "/a", "/b" gives "/", and a bare "b"
// gives ".".
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An environment value that the XDG rules accept: set, not empty, an absolute path.
std::string absoluteValue(const EnvironmentLookup& environment, const char* name)
{
    const char* value = environment(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string homeFolder(const EnvironmentLookup& environment)
{
    std::string home = absoluteValue(environment, "HOME");
    if (home.empty()) {
        passwd entry {};
        passwd* found = nullptr;
        char buffer[4096];
        // Success with `found` still null means the user has no entry. The strings of `entry` lie
        // in `buffer`, so the folder is copied into `home` before the buffer goes.
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found
            && found->pw_dir && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    return home;
}

} // namespace

FileLocations fileLocations(const std::string& exeName, const std::string& applicationId,
                            const EnvironmentLookup& environment)
{
    FileLocations locations;
    const std::string desktopEntry =
        folderOf(exeName) + "/../share/applications/" + applicationId + ".desktop";
    // With an empty id the name tested would be just ".desktop", so that case counts as not
    // installed.
    locations.installed = !applicationId.empty() && isFile(desktopEntry);
    if (!locations.installed) {
        locations.ini = ChangeFileExt(exeName, ".ini");
        locations.log = ChangeFileExt(exeName, ".log");
        return locations;
    }

    const std::string home = homeFolder(environment);
    std::string config = absoluteValue(environment, "XDG_CONFIG_HOME");
    if (config.empty())
        config = home + "/.config";
    std::string state = absoluteValue(environment, "XDG_STATE_HOME");
    if (state.empty())
        state = home + "/.local/state";
    locations.ini = config + "/morvane/morvane.ini";
    locations.log = state + "/morvane/morvane.log";
    return locations;
}

bool makeParentFolders(const std::string& file)
{
    const std::string folder = folderOf(file);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    // "/" and "." are their own parents here, so they end the recursion. For "/x/y/f" with only
    // "/x" present, the inner call finds "/x" and this one then makes "/x/y".
    if (folder == "/" || folder == "." || !makeParentFolders(folder))
        return false;
    // Another process may create the folder between stat() and mkdir(), hence EEXIST counts as
    // success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace platform
