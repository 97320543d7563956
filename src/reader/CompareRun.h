#pragma once

#include "protocol/Compare.h"
#include "reader/VolumeHandle.h"
#include "reader/engine/ChunkPass.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace reader {

// Where a comparison has got to, for a progress display on another thread.
// (bytes compared or passed over so far, and the relative offset reached).
using CompareProgress = engine::Progress;

struct CompareCallbacks {
    // Whole: differing runs, in order (each batch after the last).
    std::function<void(std::vector<protocol::DiffRun>&& runs)> runs;
    // Relative blocks `first` to `last` of `side` could not be read, and why.
    std::function<void(protocol::Side side, std::int64_t first, std::int64_t last, int error)> unreadable;
};

// Compares `left` and `right` (which may be one volume) as `request` says. Plain C++: it runs
// on whatever thread calls it.
//
// Both sides are read in large chunks, a few chunks at once, each chunk of each side once;
// where both sides are holes of sparse files the chunk is equal without being read. Equality
// is decided byte for byte. What cannot be read on a side is compared with nothing: it is told
// (`unreadable`) and counted apart, neither equal nor different. Stops soon after `cancel`
// becomes true (a read already under way is waited for). `progress` may be null.
protocol::CompareOutcome runCompare(std::shared_ptr<const VolumeHandle> left, std::shared_ptr<const VolumeHandle> right,
                                    const protocol::CompareRequest& request, const std::atomic<bool>& cancel,
                                    CompareProgress* progress, const CompareCallbacks& callbacks);

// The differing runs of `a` against `b` (`n` bytes each, the first at relative offset `base`),
// appended to `runs` (whose last run may be continued when it ends right before `base`).
// Returns the number of differing bytes.
std::int64_t findDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::int64_t base,
                             std::vector<protocol::DiffRun>& runs, bool withBytes);

} // namespace reader
