// A search of a whole volume, without Qt, so that it also runs under ThreadSanitizer: many small
// chunks searched by several workers at once find the first (or last) hit whatever chunk it lies
// in or across, a cancel from another thread ends the search, a search that ends while its
// workers still read leaves them to finish on their own, and a sparse file's holes are skipped
// where the pattern cannot lie in them.
#include "Check.h"
#include "platform/VolumeFile.h"
#include "reader/SearchRun.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t FileSize = 4 << 20;
constexpr std::size_t Chunk = 16 << 10; // 256 chunks
const std::string Needle = "needle-across-chunks";

std::shared_ptr<const reader::VolumeHandle> makeVolume(const std::vector<std::int64_t>& places)
{
    char path[] = "/tmp/morvane-searchrun-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return nullptr;
    ::unlink(path);
    std::vector<char> bytes(FileSize, 'x');
    for (std::int64_t at : places)
        std::memcpy(bytes.data() + at, Needle.data(), Needle.size());
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return nullptr;
    return std::make_shared<const reader::VolumeHandle>(fd);
}

protocol::SearchRequest request(bool forward, std::int64_t from)
{
    protocol::SearchRequest r;
    r.pattern = std::make_shared<const core::ByteSearch>(std::vector<std::uint8_t>(Needle.begin(), Needle.end()));
    r.forward = forward;
    r.from = from;
    r.size = FileSize;
    r.chunkSize = Chunk;
    return r;
}

void findsHitsInAnyChunk()
{
    // Across chunk edges, at the very start and end, and in the middle of a chunk.
    const std::vector<std::int64_t> places = {0, 5 * Chunk - 7, 100 * Chunk + 300, 200 * Chunk - 1,
                                              FileSize - static_cast<std::int64_t>(Needle.size())};
    const auto volume = makeVolume(places);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    std::atomic<bool> cancel{false};
    for (std::size_t i = 0; i < places.size(); ++i) {
        protocol::SearchOutcome outcome = reader::runSearch(volume, request(true, places[i]), cancel, nullptr, {});
        CHECK(outcome.hit.value_or(-1) == places[i]);
        outcome = reader::runSearch(volume, request(true, places[i] + 1), cancel, nullptr, {});
        CHECK(outcome.hit.value_or(-1) == (i + 1 < places.size() ? places[i + 1] : -1));
        outcome = reader::runSearch(volume, request(false, places[i] + 1), cancel, nullptr, {});
        CHECK(outcome.hit.value_or(-1) == places[i]);
        outcome = reader::runSearch(volume, request(false, places[i]), cancel, nullptr, {});
        CHECK(outcome.hit.value_or(-1) == (i > 0 ? places[i - 1] : -1));
    }
}

void cancelFromAnotherThread()
{
    const auto volume = makeVolume({});
    if (!volume)
        return;
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> cancel{false};
        reader::SearchProgress progress;
        protocol::SearchOutcome outcome;
        std::thread search([&] {
            // Round and round until cancelled: each search ends without a hit, the next begins.
            while (!cancel.load()) {
                outcome = reader::runSearch(volume, request(round % 2 == 0, round % 2 == 0 ? 0 : FileSize), cancel,
                                            &progress, {});
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (progress.done.load() < FileSize && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        CHECK(progress.done.load() >= FileSize);
        cancel = true;
        search.join();
        CHECK(!outcome.hit);
    }
}

void endsWhileWorkersStillRead()
{
    // The hit is in the first chunk; the workers have taken the next ones and finish them
    // after the search has returned and its volume has been let go by the caller.
    for (int round = 0; round < 20; ++round) {
        auto volume = makeVolume({100});
        std::atomic<bool> cancel{false};
        const protocol::SearchOutcome outcome = reader::runSearch(volume, request(true, 0), cancel, nullptr, {});
        CHECK(outcome.hit.value_or(-1) == 100);
        volume.reset();
    }
}

void skipsTheHolesOfASparseFile()
{
    // 4 TiB, of which three places are stored: 4 KiB of "x" at 1 MiB, the needle 5,000 bytes
    // before the end, and nothing else. The holes read as zeros.
    constexpr std::int64_t Size = 4LL << 40;
    constexpr std::int64_t Data = 1 << 20;
    constexpr std::int64_t Hit = Size - 5000;
    char path[] = "/tmp/morvane-sparse-XXXXXX";
    const int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    ::unlink(path);
    const std::vector<char> xs(4096, 'x');
    if (::ftruncate(fd, Size) != 0 || ::pwrite(fd, xs.data(), xs.size(), Data) != 4096
        || ::pwrite(fd, Needle.data(), Needle.size(), Hit) != static_cast<ssize_t>(Needle.size())) {
        std::fprintf(stderr, "skipped: this file system cannot hold a sparse file of 4 TiB\n");
        ::close(fd);
        return;
    }
    std::int64_t stored = 0;
    if (!platform::nextStoredData(fd, 0, stored)) {
        std::fprintf(stderr, "skipped: this file system does not tell where a file's holes are\n");
        ::close(fd);
        return;
    }
    const auto volume = std::make_shared<const reader::VolumeHandle>(fd);
    std::atomic<bool> cancel{false};
    const auto search = [&](std::vector<std::uint8_t> pattern, bool forward, std::int64_t from, std::size_t chunk) {
        protocol::SearchRequest r;
        r.pattern = std::make_shared<const core::ByteSearch>(std::move(pattern));
        r.forward = forward;
        r.from = from;
        r.size = Size;
        r.chunkSize = chunk;
        return reader::runSearch(volume, r, cancel, nullptr, {});
    };
    // The needle, found without reading the terabytes of holes before it.
    protocol::SearchOutcome outcome = search(std::vector<std::uint8_t>(Needle.begin(), Needle.end()), true, 0, 4 << 20);
    CHECK(outcome.hit.value_or(-1) == Hit);
    CHECK(outcome.skippedBytes > Size - (64LL << 20));
    // A hit that begins in a hole and ends in stored bytes, where a chunk of hole ends.
    outcome = search({0, 0, 0, 'x'}, true, 0, 64 << 10);
    CHECK(outcome.hit.value_or(-1) == Data - 3);
    CHECK(outcome.skippedBytes > 0);
    // Zeros are found in a hole: nothing is skipped for them.
    outcome = search({0, 0, 0, 0}, true, Data + 10, 64 << 10);
    CHECK(outcome.hit.value_or(-1) == Data + 4096);
    CHECK(outcome.skippedBytes == 0);
    // Backwards, from just past the needle to the stored bytes at 1 MiB.
    outcome = search({'x', 'x'}, false, 8LL << 30, 4 << 20);
    CHECK(outcome.hit.value_or(-1) == Data + 4094);
}

} // namespace

int main()
{
    skipsTheHolesOfASparseFile();
    findsHitsInAnyChunk();
    cancelFromAnotherThread();
    endsWhileWorkersStillRead();
    return report();
}
