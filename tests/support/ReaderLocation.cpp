// The tests start the reader process from the build tree: the test programs do not sit beside
// it. A copy of a test that was given its own copy of the reader (one run as another user, who
// may not enter the build tree) starts that one.
#include "volume/ReaderClient.h"

#include <filesystem>
#include <system_error>

namespace {

std::string readerToStart()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / "morvane-reader";
        if (std::filesystem::is_regular_file(beside, error))
            return beside.string();
    }
    return MORVANE_READER;
}

const bool located = (volume::ReaderClient::setExecutable(readerToStart()), true);

} // namespace
