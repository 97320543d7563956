#pragma once

#include "core/RescueMap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace reader {

// Gets the bytes of a range of a volume off it the way rescue tools do, so that a failing disk
// gives as much as it can before it gives up: large reads first, skipping ahead (further each
// time) where they fail; then the areas skipped, read backwards; where the disk answers errors
// about as fast as it reads, the areas a large read failed in are read again in smaller pieces;
// then what is left is trimmed from both ends and scraped sector by sector; last, sectors still
// bad are tried again a few times. Every sector is read a bounded number of times. Plain C++: it runs
// on whatever thread calls it.
struct RescueSource {
    // The unit reads are made in (the sector size); offsets and lengths passed to `read` are
    // whole units.
    std::int64_t unit = 512;
    // Reads up to `length` bytes at `offset` into `buffer` (aligned for direct reads), telling
    // how many in `count` (fewer only at the end of the volume): 0, or the system error number.
    std::function<int(std::int64_t offset, std::uint8_t* buffer, std::size_t length, std::size_t& count)> read;
    // Nanoseconds on a steady clock, to weigh failed reads against good ones; the system's
    // steady clock when empty.
    std::function<std::int64_t()> now;
};

struct RescueCallbacks {
    // Bytes that were read: [pos, pos + size).
    std::function<void(std::int64_t pos, const std::uint8_t* bytes, std::size_t size)> saved;
    // An area found unreadable or left for a later pass: '*' (a large read failed in it),
    // '/' (trimmed, not scraped) or '-' (a sector that failed on its own).
    std::function<void(const core::RescueMap::Area& area)> marked;
};

struct RescueOutcome {
    bool cancelled = false;
    int error = 0; // the rescue could not run (ENOMEM: no buffer)
};

// Rescues `pending`: areas of a volume of `size` bytes, in order and apart, each with what is
// known of it. Stops soon after `cancel` becomes true (a read under way is waited for).
RescueOutcome rescue(const RescueSource& source, std::int64_t size, const std::vector<core::RescueMap::Area>& pending,
                     int retries, const std::atomic<bool>& cancel, const RescueCallbacks& callbacks);

// The largest read, the first skip after a failed one, and the pieces a failed area is read in
// again where errors come quickly.
constexpr std::int64_t RescueChunk = 1 << 20;
constexpr std::int64_t RescueFirstSkip = 64 << 10;
constexpr std::int64_t RescuePiece = 64 << 10;

} // namespace reader
