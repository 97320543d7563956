#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace reader {

// Chunks of a volume numbered in the order a pass takes them, worked on by a few workers at
// once (so that reading one chunk and working on another overlap) and taken by the pass in
// that order. Workers go at most `window` chunks ahead of the chunk the pass takes next; a
// pass may jump forwards over chunks it need not see (a hole), and stop. Plain C++: workers
// and the pass are threads of the caller's.
//
// Threads are woken only when what they wait for is there: on a virtual machine every wake-up
// costs tens of microseconds.
template <class Result> class OrderedChunks {
public:
    // How often a pass waiting for a chunk looks whether it has been cancelled.
    static constexpr auto CancelCheck = std::chrono::milliseconds(50);

    std::int64_t chunks = 0; // how many there are (INT64_MAX when the volume's end is not known)
    std::int64_t window = 0; // how far ahead of the chunk taken next the workers may go

    // A worker: works out chunk after chunk with `compute(k)` until the last or stop().
    template <class Compute> void work(Compute compute)
    {
        for (;;) {
            std::int64_t k = 0;
            {
                std::unique_lock lock(mutex);
                ++blocked;
                roomFree.wait(lock, [this] { return stopped || nextToTake >= chunks || nextToTake < inUse + window; });
                --blocked;
                if (stopped || nextToTake >= chunks)
                    return;
                k = nextToTake++;
            }
            Result result = compute(k);
            bool wanted = false;
            {
                std::lock_guard lock(mutex);
                if (stopped)
                    return;
                if (k < inUse)
                    continue; // the pass has gone past it, over a hole
                results.emplace(k, std::move(result));
                wanted = awaited == k;
            }
            if (wanted)
                resultReady.notify_one();
        }
    }

    // The pass: chunk `k`'s result (the next in order), once a worker has it; nothing when
    // `cancel` became true meanwhile.
    std::optional<Result> take(std::int64_t k, const std::atomic<bool>& cancel)
    {
        std::optional<Result> result;
        bool room = false;
        {
            std::unique_lock lock(mutex);
            awaited = k;
            while (!results.count(k) && !cancel.load())
                resultReady.wait_for(lock, CancelCheck);
            awaited = -1;
            if (cancel.load())
                return std::nullopt;
            auto found = results.find(k);
            result = std::move(found->second);
            results.erase(found);
            inUse = k + 1;
            room = blocked > 0;
        }
        if (room)
            roomFree.notify_all();
        return result;
    }

    // The pass goes on at chunk `next`: what lies before it is not worked on.
    void skipTo(std::int64_t next)
    {
        {
            std::lock_guard lock(mutex);
            inUse = next;
            nextToTake = std::max(nextToTake, next);
            results.erase(results.begin(), results.lower_bound(next));
        }
        roomFree.notify_all();
    }

    // The pass has ended: workers take no more chunks (one in a read finishes it first).
    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        roomFree.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable resultReady; // for the pass, waiting for chunk `awaited`
    std::condition_variable roomFree;    // for workers, waiting until they may go further ahead
    std::int64_t nextToTake = 0;         // the next chunk for a worker
    std::int64_t inUse = 0;              // the chunk the pass takes next
    std::int64_t awaited = -1;           // the chunk the pass is waiting for, or -1
    int blocked = 0;                     // workers waiting for room
    bool stopped = false;
    std::map<std::int64_t, Result> results;
};

} // namespace reader
