/*
 * Runs a byte search as a job: the start parameters are turned into the request that runSearch
 * takes, and what it returns is the job's result. Unreadable ranges are sent while the search is
 * still going.
 */
#include "protocol/jobs/SearchJob.h"

#include "core/ByteSearch.h"
#include "reader/SearchRun.h"
#include "reader/jobs/Runner.h"

namespace reader::jobs {

using protocol::jobs::SearchJob;

template <> Runner runnerOf<SearchJob>()
{
    return runner<SearchJob>({MostAliveOfAKind, engine::Jobs::When::NewestWins}, true,
                             [](const SearchJob::Params& params, const Context& context, engine::Job& job,
                                Output<SearchJob>& output) {
                                 protocol::SearchRequest what;
                                 // The pattern is prepared once per job, with its case rule built
                                 // in, and held as a shared const object, so copies of the request
                                 // share it.
                                 what.pattern = std::make_shared<const core::ByteSearch>(params.pattern, params.anyCase);
                                 what.forward = params.forward;
                                 what.from = params.from;
                                 what.size = params.size;
                                 return runSearch(context.volume, what, job.cancel, &job.progress,
                                                  [&output](std::int64_t first, std::int64_t last, int error) {
                                                      output.unreadable(first, last, error);
                                                  });
                             });
}

} // namespace reader::jobs
