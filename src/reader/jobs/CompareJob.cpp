/*
 * Adapts the comparison of two volumes to the job runner. runCompare does the work and reports
 * through two callbacks: differing runs are gathered into batches before they go to the output,
 * while unreadable blocks are passed on at once. The callbacks hold references to locals of the
 * job's body, so they are valid only until it returns.
 */
#include "protocol/jobs/CompareJob.h"

#include "reader/CompareRun.h"
#include "reader/jobs/Runner.h"

#include <cerrno>

namespace reader::jobs {

using protocol::jobs::CompareJob;

template <> Runner runnerOf<CompareJob>()
{
    return runner<CompareJob>(
        {MostAliveOfAKind, engine::Jobs::When::NewestWins}, true,
        [](const CompareJob::Params& params, const Context& context, engine::Job& job, Output<CompareJob>& output) {
            // Without a peer the volume is compared with itself, over whatever ranges the request
            // names.
            const std::shared_ptr<const VolumeHandle> right = params.withPeer ? context.peer : context.volume;
            if (!right)
                return CompareJob::failed(ENODEV, params); // no other volume was given
            CompareCallbacks told;
            // Runs go in frames of at most MaxRunsBytes of bytes, in the background stream.
            CompareJob::Items batch;
            std::size_t batchBytes = 0;
            std::int64_t listed = 0;
            auto sendBatch = [&] {
                if (batch.runs.empty())
                    return;
                output.items(batch);
                batch.runs.clear();
                batchBytes = 0;
            };
            told.runs = [&](std::vector<protocol::DiffRun>&& runs) {
                for (protocol::DiffRun& r : runs) {
                    listed += static_cast<std::int64_t>(r.left.size() + r.right.size());
                    // `listed` never goes down, so once the limit is passed this run and all later
                    // ones are still reported, but without their bytes.
                    if (listed > CompareJob::MaxListedRunBytes) {
                        r.left.clear();
                        r.right.clear();
                    }
                    // The added 64 gives even a run without bytes a cost, so emptied runs fill a
                    // batch too.
                    const std::size_t bytes = r.left.size() + r.right.size() + 64;
                    // Sent before the run is added, so a batch passes the limit only when a single
                    // run is larger than it by itself.
                    if (batchBytes + bytes > CompareJob::MaxRunsBytes)
                        sendBatch();
                    batchBytes += bytes;
                    batch.runs.push_back(std::move(r));
                }
                // Looked at once per call, after all its runs are in, so a batch can hold more
                // than 4096.
                if (batch.runs.size() >= 4096)
                    sendBatch();
            };
            told.unreadable = [&output](protocol::Side side, std::int64_t first, std::int64_t last, int error) {
                output.unreadable(first, last, error, side);
            };
            const protocol::CompareOutcome outcome = runCompare(context.volume, right, params.request, job.cancel, &job.progress, told);
            // Sends the last, partly filled batch before the outcome is returned; without it those
            // runs would be lost.
            sendBatch();
            return outcome;
        });
}

} // namespace reader::jobs
