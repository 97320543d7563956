/*
 * Keeps failed blocks as inclusive runs keyed by their first block, with at least one block
 * between neighbours. add() merges and remove() splits so that this gap holds, which lets blocks()
 * simply sum the lengths.
 */
#include "volume/UnreadableMap.h"

#include <algorithm>
#include <limits>

namespace volume {

bool UnreadableMap::add(std::int64_t first, std::int64_t last, int error, Reader by)
{
    if (first < 0 || last < first)
        return false;
    // Takes in every run that overlaps [first, last] or touches it.
    auto it = runs.upper_bound(first);
    // Runs are disjoint, so only the one before can reach back to `first`.
    if (it != runs.begin() && std::prev(it)->second.last >= first - 1)
        --it;
    const bool inside = it != runs.end() && it->second.first <= first && it->second.last >= last;
    if (inside && it->second.error == error && it->second.by == by)
        return false;
    // The newest error and reader label the whole merged run: with 10 to 19 held, adding 20 to 25
    // gives 10 to 25 under the new error.
    Run merged{first, last, error, by};
    // At the largest value `last + 1` would overflow; every later run is then taken in.
    while (it != runs.end() && (last == std::numeric_limits<std::int64_t>::max() || it->second.first <= last + 1)) {
        merged.first = std::min(merged.first, it->second.first);
        merged.last = std::max(merged.last, it->second.last);
        it = runs.erase(it);
    }
    runs.emplace(merged.first, merged);
    return true;
}

bool UnreadableMap::remove(std::int64_t number)
{
    auto it = runs.upper_bound(number);
    if (it == runs.begin())
        return false;
    --it;
    Run run = it->second;
    if (run.last < number)
        return false;
    runs.erase(it);
    // Removing 15 from 10 to 19 leaves 10 to 14 and 16 to 19; removing 10 leaves only 11 to 19.
    if (run.first < number)
        runs.emplace(run.first, Run{run.first, number - 1, run.error, run.by});
    if (number < run.last)
        runs.emplace(number + 1, Run{number + 1, run.last, run.error, run.by});
    return true;
}

std::int64_t UnreadableMap::blocks() const
{
    std::int64_t total = 0;
    for (const auto& entry : runs)
        total += entry.second.last - entry.second.first + 1;
    return total;
}

std::vector<UnreadableMap::Run> UnreadableMap::list() const
{
    std::vector<Run> out;
    out.reserve(runs.size());
    for (const auto& entry : runs)
        out.push_back(entry.second);
    return out;
}

} // namespace volume
