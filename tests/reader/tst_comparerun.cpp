// A comparison of two volumes, without Qt, so that it also runs under ThreadSanitizer: many
// small chunks compared by several workers at once give every difference in order whatever
// chunk it lies in, the next and the previous differing block are found from anywhere, a
// cancel from another thread ends a pass while its progress is read there, a pass that ends
// while its workers still read leaves them to finish on their own, and bytes a side does not
// know are compared with nothing.
#include "Check.h"
#include "reader/CompareRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t FileSize = 4 << 20;
constexpr std::size_t Chunk = 16 << 10; // 256 chunks

std::shared_ptr<const reader::VolumeHandle> makeVolume(const std::vector<std::int64_t>& changed)
{
    char path[] = "/tmp/morvane-comparerun-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return nullptr;
    ::unlink(path);
    std::vector<std::uint8_t> bytes(FileSize);
    for (std::int64_t i = 0; i < FileSize; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + i / 512);
    for (std::int64_t at : changed)
        bytes[static_cast<std::size_t>(at)] ^= 0xA5;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return nullptr;
    return std::make_shared<const reader::VolumeHandle>(fd);
}

protocol::CompareRequest request(protocol::CompareRequest::Mode mode, std::int64_t from)
{
    protocol::CompareRequest r;
    r.mode = mode;
    r.from = from;
    r.leftSize = FileSize;
    r.rightSize = FileSize;
    r.chunkSize = Chunk;
    r.withBytes = true;
    return r;
}

// At the very start and end, across chunk edges and in the middle of chunks.
const std::vector<std::int64_t> Changed = {0, 5 * Chunk - 1, 5 * Chunk, 100 * Chunk + 300, 200 * Chunk - 1, FileSize - 1};

void findsEveryDifference()
{
    const auto left = makeVolume({});
    const auto right = makeVolume(Changed);
    CHECK(left && right);
    if (!left || !right)
        return;
    std::atomic<bool> cancel{false};
    std::vector<protocol::DiffRun> runs;
    reader::CompareCallbacks told;
    told.runs = [&](std::vector<protocol::DiffRun>&& batch) { runs.insert(runs.end(), batch.begin(), batch.end()); };
    const auto whole = reader::runCompare(left, right, request(protocol::CompareRequest::Mode::Whole, 0), cancel, nullptr, told);
    CHECK(whole.differingBytes == static_cast<std::int64_t>(Changed.size()));
    std::vector<std::int64_t> found;
    for (const protocol::DiffRun& run : runs)
        for (std::int64_t at = run.first; at <= run.last; ++at)
            if (run.left[static_cast<std::size_t>(at - run.first)] != run.right[static_cast<std::size_t>(at - run.first)])
                found.push_back(at);
    CHECK(found == Changed);

    // Next from each differing block's start finds it; Previous from it, the one before.
    for (std::size_t i = 0; i < Changed.size(); ++i) {
        const std::int64_t block = Changed[i] / 512;
        auto next = reader::runCompare(left, right, request(protocol::CompareRequest::Mode::Next, block * 512), cancel, nullptr, {});
        CHECK(next.block.value_or(-1) == block && next.selectFirst == Changed[i]);
        auto previous = reader::runCompare(left, right, request(protocol::CompareRequest::Mode::Previous, block * 512), cancel, nullptr, {});
        std::int64_t before = -1;
        for (std::int64_t at : Changed)
            if (at / 512 < block)
                before = at / 512;
        CHECK(previous.block.value_or(-1) == before);
    }
}

std::vector<protocol::DiffRun> wholeRuns(const std::shared_ptr<const reader::VolumeHandle>& left,
                                         const std::shared_ptr<const reader::VolumeHandle>& right, std::size_t chunk)
{
    std::atomic<bool> cancel{false};
    std::vector<protocol::DiffRun> runs;
    reader::CompareCallbacks told;
    told.runs = [&](std::vector<protocol::DiffRun>&& batch) { runs.insert(runs.end(), batch.begin(), batch.end()); };
    auto r = request(protocol::CompareRequest::Mode::Whole, 0);
    r.chunkSize = chunk;
    reader::runCompare(left, right, r, cancel, nullptr, told);
    return runs;
}

bool sameRuns(const std::vector<protocol::DiffRun>& a, const std::vector<protocol::DiffRun>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const protocol::DiffRun& x, const protocol::DiffRun& y) {
               return x.first == y.first && x.last == y.last && x.differing == y.differing && x.left == y.left && x.right == y.right;
           });
}

// Differing bytes close together on both sides of chunk edges (of every size tried) and of the
// 64 KiB stretches runs are kept within: the same runs, with the same bytes, whatever the chunks.
void runsDoNotDependOnTheChunking()
{
    const auto left = makeVolume({});
    std::uint32_t seed = 12345;
    const auto random = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<std::int64_t> changed;
        for (int pair = 0; pair < 4; ++pair) {
            const std::int64_t edge = (1 + static_cast<std::int64_t>(random(60))) * 65536 - (random(2) ? 0 : 4096 * random(3));
            const std::int64_t a = edge - 1 - static_cast<std::int64_t>(random(18));
            changed.push_back(a);
            changed.push_back(a + 1 + static_cast<std::int64_t>(random(20)));
        }
        if (round == 0)
            changed = {4194303 - 4096, 4194305 - 4096, 1048575, 1048577}; // one byte apart, across an edge
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        const auto right = makeVolume(changed);
        CHECK(right != nullptr);
        if (!right)
            return;
        const auto one = wholeRuns(left, right, 4 << 20); // the whole file in one chunk
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{12288}, Chunk})
            CHECK(sameRuns(one, wholeRuns(left, right, chunk)));
        // Bytes one to sixteen apart make one run, unless a 64 KiB stretch ends between them.
        std::size_t expected = 0;
        for (std::size_t i = 0; i < changed.size(); ++i)
            if (i == 0 || changed[i] - changed[i - 1] > protocol::RunGap || changed[i] / protocol::MaxRunBytes != changed[i - 1] / protocol::MaxRunBytes)
                ++expected;
        CHECK(one.size() == expected);
    }
}

void cancelFromAnotherThread()
{
    const auto left = makeVolume({});
    const auto right = makeVolume({});
    if (!left || !right)
        return;
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> cancel{false};
        reader::CompareProgress progress;
        protocol::CompareOutcome outcome;
        std::thread compare([&] {
            // Round and round until cancelled: each pass finds the sides identical.
            while (!cancel.load())
                outcome = reader::runCompare(left, right, request(protocol::CompareRequest::Mode::Whole, 0), cancel, &progress, {});
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (progress.done.load() < FileSize && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        CHECK(progress.done.load() >= FileSize);
        cancel = true;
        compare.join();
        CHECK(outcome.differingBytes == 0);
    }
}

void endsWhileWorkersStillRead()
{
    // The difference is in the first chunk; the workers have taken the next ones and finish
    // them after the pass has returned and the caller has let its volumes go.
    for (int round = 0; round < 20; ++round) {
        auto left = makeVolume({});
        auto right = makeVolume({100});
        std::atomic<bool> cancel{false};
        const auto outcome = reader::runCompare(left, right, request(protocol::CompareRequest::Mode::Next, 0), cancel, nullptr, {});
        CHECK(outcome.block.value_or(-1) == 0);
        left.reset();
        right.reset();
    }
}

void comparesNothingUnknown()
{
    // What the right side does not know (a rescue did not save it) is neither equal nor
    // different: the difference in it is not found, and its blocks are told apart.
    const auto left = makeVolume({});
    const auto right = makeVolume(Changed);
    if (!left || !right)
        return;
    std::atomic<bool> cancel{false};
    auto r = request(protocol::CompareRequest::Mode::Whole, 0);
    r.rightUnknown = {{100 * Chunk, 100 * Chunk + 1024}};
    std::int64_t unreadableBlocks = 0;
    reader::CompareCallbacks told;
    told.unreadable = [&](protocol::Side side, std::int64_t first, std::int64_t last, int) {
        CHECK(side == protocol::Side::Right);
        unreadableBlocks += last - first + 1;
    };
    const auto outcome = reader::runCompare(left, right, r, cancel, nullptr, told);
    CHECK(outcome.differingBytes == static_cast<std::int64_t>(Changed.size()) - 1);
    CHECK(outcome.notComparedBlocks == 2 && unreadableBlocks == 2);
}

} // namespace

int main()
{
    findsEveryDifference();
    runsDoNotDependOnTheChunking();
    cancelFromAnotherThread();
    endsWhileWorkersStillRead();
    comparesNothingUnknown();
    return report();
}
