// Speed of a comparison of two volumes, side by side with cmp and with what bounds it, on two
// 1 GiB files in the page cache (random bytes, so that nothing is a hole):
//   read    pread of both files in the same 4 MiB chunks, one after the other (the floor)
//   next    the program's comparison (reader::runCompare) looking for the first difference, 4 KiB
//           before the end, against `cmp A B`, which stops at the same byte
//   whole   the whole-range pass with the runs' bytes, as the window's list asks, on a copy with
//           1,000 scattered differences, against `cmp -l A C`
// And the memory the whole pass takes: the largest resident size before and after, for 1 GiB
// and for a quarter of it (flat: the same growth).
//     build/bench/bench_compare [folder, /var/tmp] [runs, 3]
#include "BestOf.h"
#include "platform/VolumeFile.h"
#include "reader/CompareRun.h"

#include <sys/resource.h>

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
constexpr std::int64_t Difference = FileSize - 4096 + 17;
constexpr int Scattered = 1000;

bool writeImage(const std::string& path, const std::vector<std::int64_t>& changed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> buffer(Chunk);
    std::mt19937_64 generator(42);
    auto next = changed.begin();
    for (std::int64_t at = 0; at < FileSize; at += Chunk) {
        for (std::size_t i = 0; i < Chunk; i += 8) {
            const std::uint64_t value = generator();
            std::memcpy(buffer.data() + i, &value, 8);
        }
        for (; next != changed.end() && *next < at + static_cast<std::int64_t>(Chunk); ++next)
            buffer[static_cast<std::size_t>(*next - at)] ^= 0x5A;
        if (::write(fd, buffer.data(), Chunk) != static_cast<ssize_t>(Chunk)) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

long maxResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::shared_ptr<const reader::VolumeHandle> handle(const std::string& path)
{
    return std::make_shared<const reader::VolumeHandle>(platform::openExisting(path, platform::FileAccess::Read));
}

protocol::CompareOutcome compare(const std::shared_ptr<const reader::VolumeHandle>& a,
                                 const std::shared_ptr<const reader::VolumeHandle>& b, protocol::CompareRequest::Mode mode,
                                 std::int64_t length, std::int64_t* runs = nullptr)
{
    protocol::CompareRequest request;
    request.mode = mode;
    request.leftSize = FileSize;
    request.rightSize = FileSize;
    request.length = length;
    request.withBytes = mode == protocol::CompareRequest::Mode::Whole;
    std::atomic<bool> cancel{false};
    reader::CompareCallbacks callbacks;
    std::int64_t told = 0;
    callbacks.runs = [&told](std::vector<protocol::DiffRun>&& batch) { told += static_cast<std::int64_t>(batch.size()); };
    const protocol::CompareOutcome outcome = reader::runCompare(a, b, request, cancel, nullptr, callbacks);
    if (runs)
        *runs = told;
    return outcome;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string a = folder + "/morvane-bench-compare-a.img";
    const std::string b = folder + "/morvane-bench-compare-b.img";
    const std::string c = folder + "/morvane-bench-compare-c.img";
    std::vector<std::int64_t> scattered;
    std::mt19937_64 places(7);
    for (int i = 0; i < Scattered; ++i)
        scattered.push_back(static_cast<std::int64_t>(places() % static_cast<std::uint64_t>(FileSize)));
    std::sort(scattered.begin(), scattered.end());
    scattered.erase(std::unique(scattered.begin(), scattered.end()), scattered.end());
    if (!writeImage(a, {}) || !writeImage(b, {Difference}) || !writeImage(c, scattered)) {
        std::printf("cannot write the files in %s\n", folder.c_str());
        return 1;
    }

    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(static_cast<std::uint8_t*>(std::aligned_alloc(4096, Chunk)),
                                                               &std::free);
    const double read = best(runs, [&] {
        for (const std::string& path : {a, c}) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            for (std::int64_t at = 0; at < FileSize; at += Chunk)
                if (::pread(fd, buffer.get(), Chunk, at) != static_cast<ssize_t>(Chunk)) {
                    ::close(fd);
                    return false;
                }
            ::close(fd);
        }
        return true;
    });
    const double cmpFirst = best(runs, [&] {
        // cmp says where the first difference is, and ends with status 1.
        return std::system(("cmp '" + a + "' '" + b + "' >/dev/null").c_str()) == 256;
    });
    // Not to /dev/null: GNU cmp then takes -l for -s and stops at the first difference.
    const std::string list = folder + "/morvane-bench-compare.list";
    const double cmpList = best(runs, [&] {
        return std::system(("cmp -l '" + a + "' '" + c + "' >'" + list + "'").c_str()) == 256;
    });
    ::unlink(list.c_str());

    auto left = handle(a);
    auto right = handle(b);
    auto third = handle(c);
    const double next = best(runs, [&] {
        const protocol::CompareOutcome outcome = compare(left, right, protocol::CompareRequest::Mode::Next, -1);
        return outcome.block && *outcome.block == Difference / 512;
    });
    std::int64_t told = 0;
    const long before = maxResidentKiB();
    protocol::CompareOutcome quarter = compare(left, third, protocol::CompareRequest::Mode::Whole, FileSize / 4 / 512 * 512);
    const long afterQuarter = maxResidentKiB();
    const double whole = best(runs, [&] {
        const protocol::CompareOutcome outcome = compare(left, third, protocol::CompareRequest::Mode::Whole, -1, &told);
        return outcome.differingBytes == static_cast<std::int64_t>(scattered.size());
    });
    const long afterWhole = maxResidentKiB();

    const double mb = 2.0 * static_cast<double>(FileSize) / 1e6;
    auto line = [&](const char* name, double seconds) {
        if (seconds < 0)
            std::printf("  %-10s failed\n", name);
        else
            std::printf("  %-10s %8.3f s %8.0f MB/s of both sides\n", name, seconds, mb / seconds);
    };
    std::printf("two 1 GiB files of random bytes in the page cache, best of %d:\n", runs);
    line("read", read);
    line("cmp", cmpFirst);
    line("next", next);
    line("cmp -l", cmpList);
    line("whole", whole);
    if (next > 0 && cmpFirst > 0)
        std::printf("  next difference: %.2fx the time cmp takes (aim: at most 1.1x)\n", next / cmpFirst);
    if (whole > 0 && cmpList > 0 && read > 0)
        std::printf("  whole range: %.2fx the speed of cmp -l (aim: at least 0.9x), %.2fx the time of the two reads (aim: at most 1x); %lld runs\n",
                    cmpList / whole, whole / read, static_cast<long long>(told));
    std::printf("  largest resident size: %ld KiB before, %ld KiB after a quarter (%lld differing bytes), %ld KiB after the whole\n",
                before, afterQuarter, static_cast<long long>(quarter.differingBytes), afterWhole);
    for (const std::string& path : {a, b, c})
        ::unlink(path.c_str());
    return 0;
}
