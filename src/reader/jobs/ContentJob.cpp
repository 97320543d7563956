/*
 * Runs a content job: runContent walks the volume, its units are gathered into batches that go out
 * as items, and unreadable ranges are sent as they are reported. What runContent returns becomes
 * the job's result.
 */
#include "protocol/jobs/ContentJob.h"

#include "reader/ContentRun.h"
#include "reader/jobs/Runner.h"

#include <chrono>

namespace reader::jobs {

using protocol::jobs::ContentJob;

template <> Runner runnerOf<ContentJob>()
{
    return runner<ContentJob>(
        {MostAliveOfAKind, engine::Jobs::When::NewestWins}, false,
        [](const ContentJob::Params& params, const Context& context, engine::Job& job, Output<ContentJob>& output) {
            // Summaries go a few thousand at a time, and at least five times a second.
            ContentJob::Items batch;
            auto last = std::chrono::steady_clock::now();
            auto flush = [&] {
                if (!batch.units.empty())
                    output.items(batch);
                batch.units.clear();
                last = std::chrono::steady_clock::now();
            };
            const protocol::ContentOutcome outcome = runContent(
                context.volume, params, job.cancel,
                [&](std::int64_t first, std::vector<protocol::ContentUnit>&& units) {
                    // Only the first unit's number is kept; units added later are taken to follow
                    // on from it.
                    if (batch.units.empty())
                        batch.firstUnit = first;
                    batch.units.insert(batch.units.end(), units.begin(), units.end());
                    // The limit is checked after adding, so 4000 units joined by 500 leave as one
                    // batch of 4500.
                    if (batch.units.size() >= 4096 || std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200))
                        flush();
                },
                [&output](std::int64_t first, std::int64_t lastBlock, int error) { output.unreadable(first, lastBlock, error); });
            // Sends the remainder that reached neither limit, before the result is made.
            flush();
            return outcome;
        });
}

} // namespace reader::jobs
