// Speed of the program's hash of a whole volume, side by side with the sum tools, on a 1 GiB
// file of random bytes in the page cache:
//   sha256sum, md5sum, sha1sum   the tools over the file
//   sha256, md5, sha1            the program's hash (reader::runHash) with that digest alone
//   all three                    the program's hash with MD5, SHA-1 and SHA-256 in one pass
// Prints the best of a few runs of each, in MB/s; SHA-256 against sha256sum, and the pass of
// all three against the slowest digest alone.
//     build/bench/bench_hash [folder, /var/tmp] [runs, 3]
#include "BestOf.h"
#include "platform/VolumeFile.h"
#include "reader/HashRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t FileSize = 1LL << 30;

bool writeImage(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> buffer(4 << 20);
    std::mt19937_64 generator(42);
    for (std::int64_t at = 0; at < FileSize; at += static_cast<std::int64_t>(buffer.size())) {
        for (std::size_t i = 0; i < buffer.size(); i += 8) {
            const std::uint64_t value = generator();
            std::memcpy(buffer.data() + i, &value, 8);
        }
        if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

void line(const char* name, double seconds)
{
    if (seconds < 0)
        std::printf("  %-12s failed\n", name);
    else
        std::printf("  %-12s %7.0f MB/s\n", name, static_cast<double>(FileSize) / seconds / 1e6);
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string path = folder + "/morvane-bench-hash.img";
    if (!writeImage(path)) {
        std::printf("cannot write %s\n", path.c_str());
        return 1;
    }
    const platform::FileHandle fd = platform::openExisting(path, platform::FileAccess::Read);
    if (fd == platform::InvalidHandle) {
        std::printf("cannot open %s\n", path.c_str());
        return 1;
    }
    const auto volume = std::make_shared<const reader::VolumeHandle>(fd);
    auto tool = [&](const char* name) {
        return best(runs, [&] { return std::system((std::string(name) + " '" + path + "' >/dev/null").c_str()) == 0; });
    };
    auto ours = [&](std::uint8_t algorithms) {
        return best(runs, [&] {
            protocol::HashRequest request;
            request.first = 0;
            request.end = FileSize;
            request.algorithms = algorithms;
            std::atomic<bool> cancel{false};
            const protocol::HashOutcome outcome = reader::runHash(volume, request, cancel, nullptr, {});
            return outcome.error == 0 && outcome.hashedBytes == FileSize;
        });
    };
    tool("cat"); // into the page cache
    // Side by side, each tool next to the same digest of ours.
    const double sha256sum = tool("sha256sum");
    const double sha256 = ours(protocol::Sha256);
    const double md5sum = tool("md5sum");
    const double md5 = ours(protocol::Md5);
    const double sha1sum = tool("sha1sum");
    const double sha1 = ours(protocol::Sha1);
    const double all = ours(protocol::AllHashes);
    std::printf("Hashing 1 GiB in the page cache, best of %d:\n", runs);
    line("sha256sum", sha256sum);
    line("sha256", sha256);
    line("md5sum", md5sum);
    line("md5", md5);
    line("sha1sum", sha1sum);
    line("sha1", sha1);
    line("all three", all);
    if (sha256 > 0 && sha256sum > 0)
        std::printf("  SHA-256 at %.2fx the speed of sha256sum\n", sha256sum / sha256);
    const double slowest = std::max({sha256, md5, sha1});
    if (all > 0 && slowest > 0)
        std::printf("  all three in one pass take %.2fx the time of the slowest alone\n", all / slowest);
    ::unlink(path.c_str());
    return 0;
}
