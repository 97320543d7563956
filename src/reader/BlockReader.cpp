#include "reader/BlockReader.h"

#include "reader/engine/Threads.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

namespace reader {

namespace {

struct Job {
    std::uint64_t request = 0;
    std::int64_t number = 0;
    bool bypassCache = false;
};

} // namespace

// Shared by the BlockReader and its reader threads, so that a thread that returns after the
// BlockReader is gone still finds it.
struct BlockReader::State {
    mutable std::mutex mutex;
    std::shared_ptr<const BlockSource> source; // guarded by mutex; null once stopped
    Callback done;         // guarded by mutex; empty once stopped
    std::uint64_t lastRequest = 0;
    std::array<std::optional<Job>, MaxInFlight> running; // one slot per reader thread
    std::optional<Job> pending; // the newest request while every slot is taken

    // The loop of one reader thread: reads its job, answers, and goes on with the pending
    // request, if any, before it ends.
    static void serve(std::shared_ptr<State> state, std::size_t slot, Job job);
};

void BlockReader::State::serve(std::shared_ptr<State> state, std::size_t slot, Job job)
{
    for (;;) {
        std::shared_ptr<const BlockSource> source;
        {
            std::lock_guard lock(state->mutex);
            source = state->source; // null once the BlockReader is gone
        }
        Answer answer;
        if (source)
            answer.read = source->read(job.number, job.bypassCache);
        // Let go of the volume before answering: whoever hears the answer may close it and
        // open it again at once.
        source.reset();

        std::lock_guard lock(state->mutex);
        answer.request = state->running[slot]->request; // a later request may have joined
        if (state->done)
            state->done(answer);
        if (!state->pending || !state->done) {
            state->running[slot].reset();
            state->pending.reset();
            return;
        }
        job = *state->pending;
        state->pending.reset();
        state->running[slot] = job;
    }
}

BlockReader::BlockReader(std::shared_ptr<const BlockSource> source, Callback done)
    : state(std::make_shared<State>())
{
    state->source = std::move(source);
    state->done = std::move(done);
}

BlockReader::~BlockReader()
{
    // Waits only for an answer being delivered right now, never for a read.
    std::lock_guard lock(state->mutex);
    state->done = nullptr;
    state->pending.reset();
    state->source.reset(); // the readers under way hold it until their reads return
}

std::uint64_t BlockReader::request(std::int64_t number, bool bypassCache, std::uint64_t id)
{
    std::lock_guard lock(state->mutex);
    state->lastRequest = id > state->lastRequest ? id : state->lastRequest + 1;
    const Job job{state->lastRequest, number, bypassCache};
    if (!bypassCache) {
        for (std::optional<Job>& running : state->running) {
            if (running && running->number == job.number) {
                running->request = job.request; // its answer is this request's answer
                state->pending.reset();
                return job.request;
            }
        }
    }
    for (std::size_t slot = 0; slot < state->running.size(); ++slot) {
        if (!state->running[slot]) {
            state->running[slot] = job;
            state->pending.reset(); // older than this request, which starts now
            if (!engine::Threads::shared().run([state = state, slot, job] { State::serve(state, slot, job); })) {
                // No thread to be had: the request fails like a read the system refused.
                state->running[slot].reset();
                Answer answer{job.request, {}};
                answer.read.number = number;
                answer.read.error = EAGAIN;
                if (state->done)
                    state->done(answer);
            }
            return job.request;
        }
    }
    state->pending = job;
    return job.request;
}

int BlockReader::busy() const
{
    std::lock_guard lock(state->mutex);
    int count = 0;
    for (const std::optional<Job>& running : state->running)
        count += running ? 1 : 0;
    return count;
}

bool BlockReader::waiting() const
{
    std::lock_guard lock(state->mutex);
    return state->pending.has_value();
}

} // namespace reader
