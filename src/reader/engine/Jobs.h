#pragma once

#include "reader/engine/ChunkPass.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace reader::engine {

// One long job of the reader: its id, whether it is to stop, and where it has got to.
struct Job {
    std::uint64_t id = 0;
    int kind = 0;
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    Progress progress;
    std::function<void()> woken; // set before it starts

    bool running() const { return !finished.load() && !cancel.load(); }
};

// The reader's long jobs, by kind. Each kind is registered once with its rules: how many of its
// jobs may be alive at once (a cancelled job on a stuck disk holds its threads and buffers until
// its reads return: cancelling and starting again must not pile them up), and whether a new job
// cancels the one under way or is refused while it runs. Jobs run on the reader's threads.
class Jobs {
public:
    enum class When { NewestWins, OneAtATime };
    struct Kind {
        int mostAlive = 2;
        When when = When::NewestWins;
    };

    // What a job's body gives back: the frame that ends it, sent once the job is marked
    // finished, so that no word of its progress follows its end.
    using Body = std::function<std::vector<std::uint8_t>(Job&)>;
    using Send = std::function<void(std::vector<std::uint8_t>)>;

    explicit Jobs(Send send);

    void define(int kind, Kind rules);

    // Starts job `id` of `kind`; null (nothing started) when the kind is at its limit.
    // `woken` is called when it is cancelled, for a job that waits on something of its own.
    std::shared_ptr<Job> start(int kind, std::uint64_t id, Body body, std::function<void()> woken = {});
    // Cancels job `id` of `kind`, if it is the kind's latest.
    void cancel(int kind, std::uint64_t id);
    // Cancels the latest job of `kind`.
    void cancelLatest(int kind);
    // Cancels every job.
    void cancelAll();
    // The latest job of `kind`, running or not; null when there has been none.
    std::shared_ptr<Job> latest(int kind) const;

private:
    struct KindState {
        Kind rules;
        std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<Job> latest;
    };
    static void cancelJob(Job& job);

    Send send;
    mutable std::mutex mutex;
    std::map<int, KindState> kinds;
};

} // namespace reader::engine
