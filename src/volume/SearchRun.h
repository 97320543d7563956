#pragma once

#include "core/ByteSearch.h"
#include "volume/VolumeHandle.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace volume {

// One search of a volume for a pattern, from a place forwards to the end or backwards to the
// start. Plain C++: it runs on whatever thread calls runSearch.
//
// The volume is read in large chunks, the next chunk being read while the current one is
// searched. A chunk that cannot be read is read again sector by sector; sectors that still fail
// are skipped (told through `unreadable`) and the search goes on past them.
struct SearchRequest {
    std::shared_ptr<const core::ByteSearch> pattern;
    bool forward = true;
    // Forwards: hits begin at this byte or after it. Backwards: hits begin before it.
    std::int64_t from = 0;
    // The volume's size in bytes, or -1 when not known (the search then ends where reads do).
    std::int64_t size = -1;
    std::size_t chunkSize = 4 << 20;
};

// Where a search has got to, for a progress display on another thread.
struct SearchProgress {
    std::atomic<std::int64_t> done{0};     // bytes searched so far
    std::atomic<std::int64_t> position{0}; // the offset reached
};

struct SearchOutcome {
    std::optional<std::int64_t> hit; // where the hit begins
    std::int64_t rangeStart = 0;     // the bytes searched, [rangeStart, rangeEnd)
    std::int64_t rangeEnd = 0;
    std::int64_t unreadableBlocks = 0; // 512-byte blocks skipped because they could not be read
    bool cancelled = false;
    bool directRefused = false; // direct reads were refused on the way (see BlockRead)
    int error = 0; // the search could not run: the system error number (ENOMEM: no buffers)
};

// Told of each run of sectors that could not be read: blocks `first` to `last`, and why.
using UnreadableCallback = std::function<void(std::int64_t first, std::int64_t last, int error)>;

// Searches `volume`. Stops soon after `cancel` becomes true (a read already under way is
// waited for). `progress` may be null.
SearchOutcome runSearch(std::shared_ptr<const VolumeHandle> volume, const SearchRequest& request,
                        const std::atomic<bool>& cancel, SearchProgress* progress,
                        const UnreadableCallback& unreadable);

} // namespace volume
