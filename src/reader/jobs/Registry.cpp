/*
 * Builds the list of runners from the macro list of kinds; a kind listed there without its
 * runnerOf definition fails to link.
 */
#include "protocol/jobs/Kinds.h"
#include "reader/jobs/Runner.h"

namespace reader::jobs {

#define MORVANE_DECLARE(K) template <> Runner runnerOf<K>();
MORVANE_JOB_KINDS(MORVANE_DECLARE)
#undef MORVANE_DECLARE

const std::vector<Runner>& allRunners()
{
#define MORVANE_RUNNER(K) runnerOf<K>(),
    static const std::vector<Runner> runners = {MORVANE_JOB_KINDS(MORVANE_RUNNER)};
#undef MORVANE_RUNNER
    return runners;
}

} // namespace reader::jobs
