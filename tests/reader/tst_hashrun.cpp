// Hashing a range of a volume, without Qt, so that it also runs under ThreadSanitizer: many
// small chunks read by several workers and hashed by one thread for each digest give the
// digests of the bytes in order, for ranges that begin and end anywhere; a sparse file's holes
// are hashed as zeros; a range past the end stops at the end; a cancel from another thread
// ends a pass while its progress is read there.
#include "Check.h"
#include "reader/HashRun.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t FileSize = 3 << 20;
constexpr std::size_t Chunk = 64 << 10;

std::vector<std::uint8_t> pattern()
{
    std::vector<std::uint8_t> bytes(FileSize);
    for (std::int64_t i = 0; i < FileSize; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    return bytes;
}

// A file of `bytes`; with `holes`, only its first and last 64 KiB are written and the rest
// is a hole.
std::shared_ptr<const reader::VolumeHandle> makeVolume(const std::vector<std::uint8_t>& bytes, bool holes)
{
    char path[] = "/tmp/morvane-hashrun-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return nullptr;
    ::unlink(path);
    if (holes) {
        const std::size_t edge = 64 << 10;
        if (::pwrite(fd, bytes.data(), edge, 0) != static_cast<ssize_t>(edge)
            || ::pwrite(fd, bytes.data() + bytes.size() - edge, edge, static_cast<off_t>(bytes.size() - edge)) != static_cast<ssize_t>(edge))
            return nullptr;
    } else if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return nullptr;
    }
    return std::make_shared<const reader::VolumeHandle>(fd);
}

protocol::HashOutcome expected(const std::vector<std::uint8_t>& bytes, std::int64_t first, std::int64_t end)
{
    reader::Digests digests(protocol::AllHashes);
    digests.update(bytes.data() + first, static_cast<std::size_t>(end - first));
    protocol::HashOutcome outcome;
    digests.finish(outcome);
    return outcome;
}

protocol::HashRequest request(std::int64_t first, std::int64_t end, std::uint8_t algorithms)
{
    protocol::HashRequest r;
    r.first = first;
    r.end = end;
    r.algorithms = algorithms;
    r.chunkSize = Chunk;
    return r;
}

void hashesRangesInOrder(bool holes)
{
    std::vector<std::uint8_t> bytes = pattern();
    if (holes)
        std::fill(bytes.begin() + (64 << 10), bytes.end() - (64 << 10), 0);
    const auto volume = makeVolume(bytes, holes);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    std::atomic<bool> cancel{false};
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, FileSize}, {511, 513}, {Chunk - 1, 5 * Chunk + 7}, {FileSize - 100, FileSize}, {1000, 1000}};
    for (const auto& [first, end] : ranges) {
        const protocol::HashOutcome want = expected(bytes, first, end);
        const protocol::HashOutcome all = reader::runHash(volume, request(first, end, protocol::AllHashes), cancel, nullptr, {});
        CHECK(all.error == 0 && !all.cancelled && all.hashedBytes == end - first && all.unreadableBlocks == 0);
        CHECK(all.md5 == want.md5 && all.sha1 == want.sha1 && all.sha256 == want.sha256);
        // One digest alone is the same digest, and the others are not made.
        const protocol::HashOutcome one = reader::runHash(volume, request(first, end, protocol::Sha1), cancel, nullptr, {});
        CHECK(one.sha1 == want.sha1 && one.md5.empty() && one.sha256.empty());
    }
}

void stopsAtTheEnd()
{
    const std::vector<std::uint8_t> bytes = pattern();
    const auto volume = makeVolume(bytes, false);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    std::atomic<bool> cancel{false};
    const protocol::HashOutcome outcome = reader::runHash(volume, request(FileSize - 3000, FileSize + (1 << 20), protocol::Sha256), cancel, nullptr, {});
    CHECK(outcome.hashedBytes == 3000);
    CHECK(outcome.sha256 == expected(bytes, FileSize - 3000, FileSize).sha256);
}

void cancelsFromAnotherThread()
{
    const auto volume = makeVolume(pattern(), false);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    // Over and over, so that the cancel lands in every part of a pass.
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> cancel{false};
        reader::HashProgress progress;
        std::thread canceller([&] {
            while (progress.done.load() < round * (FileSize / 20) && progress.position.load() < FileSize)
                std::this_thread::yield();
            cancel = true;
        });
        const protocol::HashOutcome outcome = reader::runHash(volume, request(0, FileSize, protocol::AllHashes), cancel, &progress, {});
        canceller.join();
        // Cancelled, or done before the cancel came: never digests of part of the range.
        CHECK(outcome.cancelled ? outcome.sha256.empty() : outcome.hashedBytes == FileSize && outcome.sha256.size() == 32);
    }
}

} // namespace

int main()
{
    hashesRangesInOrder(false);
    hashesRangesInOrder(true);
    stopsAtTheEnd();
    cancelsFromAnotherThread();
    return report();
}
