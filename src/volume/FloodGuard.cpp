/*
 * Meters one reader's small frames, error lines and half-arrived frames against the times its
 * callers pass in; each check keeps its own state and returns false once its limit is passed.
 */
#include "volume/FloodGuard.h"

#include <algorithm>
#include <utility>

namespace volume {

bool FloodGuard::takeFrame(std::uint16_t type, std::uint32_t cap, std::size_t bytes, std::int64_t nowMs)
{
    if (cap > SmallCap)
        return true;
    Second& second = seconds[type];
    // The second is a fixed window, not a sliding one: frames at 0 and 999 ms share a budget, one
    // at 1000 ms starts afresh.
    if (second.start < 0 || nowMs - second.start >= 1000) {
        second.start = nowMs;
        second.bytes = 0;
    }
    // The header counts too: empty frames are not free.
    second.bytes += bytes + 6;
    return second.bytes <= SmallBytesPerSecond;
}

bool FloodGuard::takeLine(std::int64_t nowMs)
{
    // At 50 lines a second, 20 ms earn one token; a time that runs backwards earns none.
    if (lineClock >= 0)
        lineTokens = std::min(LineBurst, lineTokens + double(std::max<std::int64_t>(0, nowMs - lineClock)) * LinesPerSecond / 1000);
    lineClock = nowMs;
    if (lineTokens >= 1) {
        lineTokens -= 1;
        return true;
    }
    ++dropped;
    return false;
}

std::uint64_t FloodGuard::takeDropped() { return std::exchange(dropped, 0); }

bool FloodGuard::partialFrame(bool partial, std::int64_t nowMs)
{
    if (!partial) {
        partialSince = -1;
        return true;
    }
    if (partialSince < 0)
        partialSince = nowMs;
    return nowMs - partialSince <= PartialFrameMs;
}

} // namespace volume
