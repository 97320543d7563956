// The reader's job engine, without Qt: a pass takes its chunks in order whatever order the
// workers finish in, jumps and stops where it is told, ends at once when cancelled at any
// chunk, tells unreadable runs block by block, finds holes; the threads are kept for the next
// work and all joined when they stop; each kind of job keeps to its limit. Also built with
// ThreadSanitizer. Prints "N passed, N failed" and fails on any failure.
#include "Check.h"
#include "reader/VolumeHandle.h"
#include "reader/engine/ChunkPass.h"
#include "reader/engine/Jobs.h"
#include "reader/engine/Threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace reader;
using namespace reader::engine;

namespace {

constexpr auto Deadline = std::chrono::seconds(10);

// A worker that takes a little while, more for some chunks than for others, so that workers
// finish out of order.
std::function<std::int64_t(std::int64_t)> slowWorker()
{
    return [](std::int64_t k) {
        std::this_thread::sleep_for(std::chrono::microseconds((k * 7919) % 5 * 300));
        return k * 10;
    };
}

void passTakesChunksInOrder()
{
    std::vector<std::int64_t> taken;
    std::atomic<bool> cancel{false};
    const PassEnd end = runPass<std::int64_t>(
        200, 4, 8, [] { return slowWorker(); },
        [&](std::int64_t k, std::int64_t&& value) {
            CHECK(value == k * 10);
            taken.push_back(k);
            return k + 1;
        },
        cancel);
    CHECK(end == PassEnd::Done);
    bool inOrder = taken.size() == 200;
    for (std::size_t i = 0; i < taken.size(); ++i)
        inOrder = inOrder && taken[i] == static_cast<std::int64_t>(i);
    CHECK(inOrder);
}

void passJumpsAndStops()
{
    std::vector<std::int64_t> taken;
    std::atomic<bool> cancel{false};
    const PassEnd end = runPass<std::int64_t>(
        100, 3, 6, [] { return slowWorker(); },
        [&](std::int64_t k, std::int64_t&&) {
            taken.push_back(k);
            return k == 2 ? std::int64_t{40} : k == 41 ? std::int64_t{1000} : k + 1;
        },
        cancel);
    CHECK(end == PassEnd::Done);
    CHECK((taken == std::vector<std::int64_t>{0, 1, 2, 40, 41}));
}

// Cancelled from the pass itself at chunk `at`, or from another thread meanwhile: no chunk is
// taken after it, and the pass says it was cancelled.
void passEndsWhenCancelledAnywhere()
{
    for (const std::int64_t at : {0, 1, 17, 49}) {
        std::atomic<bool> cancel{false};
        std::int64_t last = -1;
        const PassEnd end = runPass<std::int64_t>(
            50, 4, 8, [] { return slowWorker(); },
            [&](std::int64_t k, std::int64_t&&) {
                last = k;
                if (k == at)
                    cancel = true;
                return k + 1;
            },
            cancel);
        CHECK(end == (at == 49 ? PassEnd::Done : PassEnd::Cancelled));
        CHECK(last == at);
    }
    // A worker stuck in a read: the pass ends when cancelled, without waiting for it. (The
    // gate outlives the test: the workers hold it until they are let go.)
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const PassEnd end = runPass<int>(
        10, 2, 4,
        [gate] {
            return std::function<int(std::int64_t)>([gate](std::int64_t) {
                std::unique_lock lock(gate->mutex);
                gate->released.wait(lock, [&] { return gate->release; });
                return 0;
            });
        },
        [](std::int64_t k, int&&) { return k + 1; }, cancel);
    CHECK(end == PassEnd::Cancelled);
    CHECK(std::chrono::steady_clock::now() - started < Deadline);
    canceller.join();
    {
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
}

void passWithoutMemory()
{
    std::atomic<bool> cancel{false};
    int taken = 0;
    const PassEnd end = runPass<int>(
        10, 2, 4, [] { return std::function<int(std::int64_t)>(); },
        [&](std::int64_t k, int&&) {
            ++taken;
            return k + 1;
        },
        cancel);
    CHECK(end == PassEnd::NoMemory && taken == 0);
}

void plansCutTheRange()
{
    const ChunkPlan forward = ChunkPlan::of(1000, 10000, 4096);
    CHECK(forward.chunks == 3 && forward.first == 0);
    CHECK((forward.range(0) == std::pair<std::int64_t, std::int64_t>{1000, 4096}));
    CHECK((forward.range(2) == std::pair<std::int64_t, std::int64_t>{8192, 10000}));
    CHECK(forward.chunkOf(5000) == 1 && forward.chunkOf(10000) == 3);
    const ChunkPlan backward = ChunkPlan::of(0, 10000, 4096, false);
    CHECK(backward.chunks == 3 && backward.first == 8192);
    CHECK((backward.range(0) == std::pair<std::int64_t, std::int64_t>{8192, 10000}));
    CHECK((backward.range(2) == std::pair<std::int64_t, std::int64_t>{0, 4096}));
    const ChunkPlan endless = ChunkPlan::of(0, NoEnd, 1 << 20);
    CHECK(endless.chunks == NoEnd);
    CHECK(endless.range(NoEnd / (1 << 20)).second == NoEnd);
    CHECK(ChunkPlan::of(5, 5, 4096).chunks == 0);
}

// Unreadable pieces are told as the blocks they touch, one run each, at chunk edges too.
void unreadableRunsByBlock()
{
    const std::vector<Piece> pieces = {{0, 1024, Piece::Read},         {1024, 512, Piece::Unreadable},
                                       {1536, 2560, Piece::Read},      {4096, 100, Piece::Unreadable},
                                       {4196, 4000, Piece::Read},      {8192 - 4, 4, Piece::Unreadable},
                                       {8192, 4096, Piece::Absent}};
    std::vector<std::pair<std::int64_t, std::int64_t>> told;
    const std::int64_t blocks = tellUnreadable(pieces, 5, [&](std::int64_t first, std::int64_t last, int error) {
        CHECK(error == 5);
        told.emplace_back(first, last);
    });
    CHECK((told == std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}, {8, 8}, {15, 15}}));
    CHECK(blocks == 3);
    CHECK(tellUnreadable(pieces, 5, nullptr) == 3);
}

// A file with data at its start and at 1 MiB, 4 MiB long: the holes are where the system says.
void holesOfASparseFile()
{
    char path[] = "/tmp/tst_engine_XXXXXX";
    const int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    ::unlink(path);
    const std::vector<char> data(65536, 'x');
    CHECK(::pwrite(fd, data.data(), data.size(), 0) == 65536);
    CHECK(::pwrite(fd, data.data(), data.size(), 1 << 20) == 65536);
    CHECK(::ftruncate(fd, 4 << 20) == 0);
    const VolumeHandle volume(fd);
    const Holes holes(volume, 0);
    if (!holes.known()) {
        std::printf("SKIP holes: this file system does not say where its holes are\n");
        return;
    }
    CHECK(!holes.over(0, 4096));
    CHECK(!holes.over(512 * 1024, (1 << 20) + 1));
    CHECK(holes.over(512 * 1024, 1 << 20).value_or(0) == 1 << 20);
    CHECK(holes.over(2 << 20, 3 << 20).value_or(0) == NoEnd);
    CHECK(!Holes().known() && !Holes().over(0, 4096));
    const std::vector<Piece> past = holePieces(4 << 20, (4 << 20) + 8192, (4 << 20) + 4096);
    CHECK(past.size() == 2 && past[0].kind == Piece::Read && past[0].length == 4096 && past[1].kind == Piece::Absent
          && past[1].length == 4096);
}

void threadsAreKeptAndJoined()
{
    {
        Threads threads;
        std::atomic<int> done{0};
        for (int i = 0; i < 500; ++i) {
            threads.run([&] { done.fetch_add(1); });
            if (i % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto end = std::chrono::steady_clock::now() + Deadline;
        while (done.load() < 500 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CHECK(done.load() == 500);
        CHECK(threads.count() < 100); // kept and used again, not one per piece of work
        CHECK(threads.stop(std::chrono::milliseconds(5000)));
        CHECK(threads.count() == 0);
        threads.run([&] { done.fetch_add(1); }); // dropped once stopped
        CHECK(done.load() == 500);
    }
    // Work that does not end in time is not waited for past the deadline; once it ends, its
    // thread is joined.
    Threads threads;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> started{false};
    threads.run([&] {
        started = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    while (!started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(threads.busy() == 1);
    CHECK(!threads.stop(std::chrono::milliseconds(20)));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    CHECK(threads.stop(std::chrono::milliseconds(5000)));
    CHECK(threads.count() == 0);
}

// Each kind keeps to its limit: the newest job cancels the one under way and is refused only
// while as many as the limit are still alive; one at a time refuses while one runs.
void jobsKeepToTheirLimits()
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> sent;
    Jobs jobs([&](std::vector<std::uint8_t> frame) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(frame));
        changed.notify_all();
    });
    jobs.define(0, {2, Jobs::When::NewestWins});
    jobs.define(1, {2, Jobs::When::OneAtATime});
    bool release = false;
    // A job that ignores its cancel until released, as one stuck in a read does.
    const auto stuck = [&](std::uint8_t tag) {
        return [&, tag](Job&) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
            return std::vector<std::uint8_t>{tag};
        };
    };
    const std::shared_ptr<Job> first = jobs.start(0, 1, stuck(1));
    CHECK(first != nullptr);
    const std::shared_ptr<Job> second = jobs.start(0, 2, stuck(2));
    CHECK(second != nullptr && first->cancel.load() && !second->cancel.load());
    CHECK(jobs.start(0, 3, stuck(3)) == nullptr); // two alive already
    CHECK(second->cancel.load());                  // cancelled all the same: the newest counts
    CHECK(jobs.start(1, 10, stuck(10)) != nullptr);
    CHECK(jobs.start(1, 11, stuck(11)) == nullptr);
    bool woken = false;
    jobs.cancel(1, 10);
    CHECK(jobs.latest(1)->cancel.load());
    {
        std::unique_lock lock(mutex);
        release = true;
        changed.notify_all();
        CHECK(changed.wait_for(lock, Deadline, [&] { return sent.size() == 3; }));
    }
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (!(first->finished && second->finished) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(first->finished && second->finished);
    // Finished, the kinds take new jobs again; one woken when it is cancelled.
    const std::shared_ptr<Job> again = jobs.start(1, 12, [](Job&) { return std::vector<std::uint8_t>{}; }, [&] { woken = true; });
    CHECK(again != nullptr);
    jobs.cancelAll();
    CHECK(woken || again->finished.load());
}

} // namespace

int main()
{
    passTakesChunksInOrder();
    passJumpsAndStops();
    passEndsWhenCancelledAnywhere();
    passWithoutMemory();
    plansCutTheRange();
    unreadableRunsByBlock();
    holesOfASparseFile();
    threadsAreKeptAndJoined();
    jobsKeepToTheirLimits();
    return report();
}
