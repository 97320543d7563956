/*
 * Runs a hash over the volume as a job, with the outcome of runHash as its result and unreadable
 * ranges sent as they are reported.
 */
#include "protocol/jobs/HashJob.h"

#include "reader/HashRun.h"
#include "reader/jobs/Runner.h"

namespace reader::jobs {

using protocol::jobs::HashJob;

template <> Runner runnerOf<HashJob>()
{
    // Progress is told for this kind, since runHash is handed the job's own progress.
    return runner<HashJob>({MostAliveOfAKind, engine::Jobs::When::NewestWins}, true,
                           [](const HashJob::Params& params, const Context& context, engine::Job& job, Output<HashJob>& output) {
                               return runHash(context.volume, params, job.cancel, &job.progress,
                                              [&output](std::int64_t first, std::int64_t last, int error) {
                                                  output.unreadable(first, last, error);
                                              });
                           });
}

} // namespace reader::jobs
