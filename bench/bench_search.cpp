// Speed of a search of a whole volume, side by side with what bounds it: on a 1 GiB file in the
// page cache, once of random bytes and once of zeros, each with the pattern near the end.
//   read    pread of the same 4 MiB chunks, nothing matched (the floor)
//   memmem  pread of the chunks, then glibc's memmem over each (one thread)
//   search  the program's search (reader::runSearch): chunks read ahead on a second thread,
//           matched by core::ByteSearch
//   grep    grep -c -a -F over the file
// Prints the best of a few runs of each, in MB/s and against the plain read.
//     build/bench/bench_search [folder, /var/tmp] [runs, 3]
#include "BestOf.h"
#include "platform/VolumeFile.h"
#include "reader/SearchRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t FileSize = 1LL << 30;
constexpr std::size_t Chunk = 4 << 20;
const std::string Needle = "MorvaneNeedle-7f3a9c";

bool writeImage(const std::string& path, bool random)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> buffer(Chunk);
    std::mt19937_64 generator(42);
    for (std::int64_t at = 0; at < FileSize; at += Chunk) {
        if (random)
            for (std::size_t i = 0; i < Chunk; i += 8) {
                const std::uint64_t value = generator();
                std::memcpy(buffer.data() + i, &value, 8);
            }
        if (at + static_cast<std::int64_t>(Chunk) == FileSize) // the hit, near the end
            std::memcpy(buffer.data() + Chunk - 4096 + 17, Needle.data(), Needle.size());
        if (::write(fd, buffer.data(), Chunk) != static_cast<ssize_t>(Chunk)) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

std::unique_ptr<std::uint8_t, decltype(&std::free)> alignedBuffer()
{
    return {static_cast<std::uint8_t*>(std::aligned_alloc(4096, Chunk)), &std::free};
}

void measure(const std::string& path, const char* what, int runs)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot open %s\n", path.c_str());
        return;
    }
    const std::int64_t expected = FileSize - 4096 + 17;
    auto buffer = alignedBuffer();

    const double read = best(runs, [&] {
        for (std::int64_t at = 0; at < FileSize; at += Chunk)
            if (::pread(fd, buffer.get(), Chunk, at) != static_cast<ssize_t>(Chunk))
                return false;
        return true;
    });
    const double memmemSeconds = best(runs, [&] {
        // Plain memmem has no carry: this baseline looks at each chunk alone (a hit across
        // chunks would be missed, which makes it, if anything, faster).
        for (std::int64_t at = 0; at < FileSize; at += Chunk) {
            if (::pread(fd, buffer.get(), Chunk, at) != static_cast<ssize_t>(Chunk))
                return false;
            if (const void* hit = ::memmem(buffer.get(), Chunk, Needle.data(), Needle.size()))
                return at + (static_cast<const std::uint8_t*>(hit) - buffer.get()) == expected;
        }
        return false;
    });

    // The program's search, over a handle as the window opens it.
    const platform::FileHandle handle = platform::openExisting(path, platform::FileAccess::Read);
    auto volume = std::make_shared<const reader::VolumeHandle>(handle);
    protocol::SearchRequest request;
    request.pattern = std::make_shared<const core::ByteSearch>(std::vector<std::uint8_t>(Needle.begin(), Needle.end()));
    request.size = FileSize;
    std::atomic<bool> cancel{false};
    const double search = best(runs, [&] {
        const protocol::SearchOutcome outcome = reader::runSearch(volume, request, cancel, nullptr, {});
        return outcome.hit && *outcome.hit == expected;
    });
    volume.reset();

    const double grep = best(runs, [&] {
        const std::string command = "grep -c -a -F '" + Needle + "' '" + path + "' >/dev/null";
        return std::system(command.c_str()) == 0;
    });
    ::close(fd);

    const double mb = static_cast<double>(FileSize) / 1e6;
    auto line = [&](const char* name, double seconds) {
        if (seconds < 0)
            std::printf("  %-8s failed\n", name);
        else
            std::printf("  %-8s %8.3f s %8.0f MB/s %6.2fx the read\n", name, seconds, mb / seconds, read / seconds);
    };
    std::printf("%s (1 GiB, in the page cache):\n", what);
    line("read", read);
    line("memmem", memmemSeconds);
    line("search", search);
    line("grep", grep);
    if (search > 0 && grep > 0)
        std::printf("  search is %.1fx as fast as grep\n", grep / search);
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    for (const bool random : {true, false}) {
        const std::string path = folder + (random ? "/morvane-bench-random.img" : "/morvane-bench-zeros.img");
        if (!writeImage(path, random)) {
            std::printf("cannot write %s\n", path.c_str());
            return 1;
        }
        measure(path, random ? "random bytes" : "zeros", runs);
        ::unlink(path.c_str());
    }
    return 0;
}
