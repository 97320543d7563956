#pragma once

#include "reader/VolumeHandle.h"
#include "reader/engine/ChunkPass.h"
#include "protocol/Search.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace reader {

using protocol::SearchOutcome;
using protocol::SearchRequest;

// Where a search has got to, for a progress display on another thread.
using SearchProgress = engine::Progress;

// Told of each run of sectors that could not be read: blocks `first` to `last`, and why.
using UnreadableCallback = engine::UnreadableRuns;

// Searches `volume`. Plain C++: it runs on whatever thread calls it.
//
// The volume is read in large chunks, the next chunk being read while the current one is
// searched. A chunk that cannot be read is read again sector by sector; sectors that still fail
// are skipped (told through `unreadable`) and the search goes on past them. Stops soon after `cancel` becomes true (a read already under way is
// waited for). `progress` may be null.
protocol::SearchOutcome runSearch(std::shared_ptr<const VolumeHandle> volume, const protocol::SearchRequest& request,
                        const std::atomic<bool>& cancel, SearchProgress* progress,
                        const UnreadableCallback& unreadable);

} // namespace reader
