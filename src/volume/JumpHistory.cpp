/*
 * Keeps two bounded stacks of blocks, newest at the back; Back and Forward are the same step with
 * the stacks swapped. After jumped(10, 50), back(50) returns 10 and puts 50 ahead, and forward(10)
 * then returns 50.
 */
#include "volume/JumpHistory.h"

namespace volume {

namespace {

void push(std::deque<std::int64_t>& places, std::int64_t place)
{
    places.push_back(place);
    if (places.size() > JumpHistory::Limit)
        places.pop_front();
}

std::optional<std::int64_t> step(std::deque<std::int64_t>& from, std::deque<std::int64_t>& to, std::int64_t current)
{
    // Leaves both stacks untouched, so a step with nowhere to go does not record the current
    // block.
    if (from.empty())
        return std::nullopt;
    const std::int64_t place = from.back();
    from.pop_back();
    push(to, current);
    return place;
}

} // namespace

void JumpHistory::jumped(std::int64_t from, std::int64_t to)
{
    if (from == to)
        return;
    // Past Limit, push drops the oldest place.
    push(behind, from);
    ahead.clear();
}

std::optional<std::int64_t> JumpHistory::back(std::int64_t current) { return step(behind, ahead, current); }

std::optional<std::int64_t> JumpHistory::forward(std::int64_t current) { return step(ahead, behind, current); }

std::optional<std::int64_t> JumpHistory::backTarget() const
{
    return behind.empty() ? std::nullopt : std::optional<std::int64_t>(behind.back());
}

std::optional<std::int64_t> JumpHistory::forwardTarget() const
{
    return ahead.empty() ? std::nullopt : std::optional<std::int64_t>(ahead.back());
}

} // namespace volume
