/*
 * Starts long jobs on the shared threads and keeps, for each kind, its rules, its latest job and a
 * count of those still alive. Cancelling only raises a flag and calls the job's hook; the body has
 * to notice and return before the count drops. The mutex guards the map, while the flags and
 * counts are atomic because job threads change them without it.
 */
#include "reader/engine/Jobs.h"

#include "reader/engine/Threads.h"

#include <utility>

namespace reader::engine {

Jobs::Jobs(Send send)
    : send(std::move(send))
{
}

void Jobs::define(int kind, Kind rules)
{
    std::lock_guard lock(mutex);
    kinds[kind].rules = rules;
}

void Jobs::cancelJob(Job& job)
{
    job.cancel = true;
    // Called with the mutex held, so the hook must not call back into this Jobs object.
    if (job.woken)
        job.woken();
}

std::shared_ptr<Job> Jobs::start(int kind, std::uint64_t id, Body body, std::function<void()> woken)
{
    std::shared_ptr<Job> job;
    std::shared_ptr<std::atomic<int>> alive;
    {
        std::lock_guard lock(mutex);
        KindState& state = kinds[kind];
        if (state.rules.when == When::OneAtATime && state.latest && !state.latest->finished.load())
            return nullptr;
        if (state.rules.when == When::NewestWins && state.latest)
            cancelJob(*state.latest);
        // Checked after the cancel above, since a cancelled job counts until its body returns.
        // With a limit of 2 and two such jobs alive, a third start is refused.
        if (state.alive->load() >= state.rules.mostAlive)
            return nullptr;
        ++*state.alive;
        job = std::make_shared<Job>();
        job->id = id;
        job->kind = kind;
        job->woken = std::move(woken);
        state.latest = job;
        alive = state.alive;
    }
    // The thread uses `send` through `this`, so the Jobs object must outlive its jobs.
    const bool started = Threads::shared().run([this, job, alive, body = std::move(body)] {
        std::vector<std::uint8_t> last = body(*job);
        job->finished = true;
        --*alive; // the workers of its pass end with their reads
        if (!last.empty())
            send(std::move(last));
    });
    if (!started) { // no thread to run it on: refused like one over the limit
        // The refused job stays the kind's latest; marking it finished keeps it from blocking a
        // OneAtATime kind.
        job->finished = true;
        --*alive;
        return nullptr;
    }
    return job;
}

void Jobs::cancel(int kind, std::uint64_t id)
{
    std::lock_guard lock(mutex);
    const auto found = kinds.find(kind);
    // Matching the id keeps a late cancel for an older job from stopping its successor.
    if (found != kinds.end() && found->second.latest && found->second.latest->id == id)
        cancelJob(*found->second.latest);
}

void Jobs::cancelLatest(int kind)
{
    std::lock_guard lock(mutex);
    const auto found = kinds.find(kind);
    if (found != kinds.end() && found->second.latest)
        cancelJob(*found->second.latest);
}

void Jobs::cancelAll()
{
    std::lock_guard lock(mutex);
    // The latest is enough: an earlier job was either cancelled or finished before it was
    // replaced.
    for (auto& [kind, state] : kinds)
        if (state.latest)
            cancelJob(*state.latest);
}

std::shared_ptr<Job> Jobs::latest(int kind) const
{
    std::lock_guard lock(mutex);
    const auto found = kinds.find(kind);
    return found == kinds.end() ? nullptr : found->second.latest;
}

} // namespace reader::engine
