#pragma once

#include "protocol/Content.h"
#include "reader/VolumeHandle.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace reader {

// What units of bytes hold: all zeros, one byte over and over, or how much they vary (their
// Shannon entropy, in bits a byte, from a histogram of their first 4 KiB; whether they are
// all zeros or one byte is decided from every byte). Plain C++, for any thread.
protocol::ContentUnit summarize(const std::uint8_t* bytes, std::size_t size);

// Goes through `volume` unit by unit (protocol::ContentRequest), telling the summaries in
// order as they come (`told(firstUnit, units)`, a chunk's worth at a time). A few workers read
// ahead while the pass tells; a sparse file's holes are zeros without being read. Where a read
// fails, each sector is read again on its own: those that still fail are told
// (`unreadable(firstBlock, lastBlock, error)`, before the units they lie in) and left out of
// their unit's summary; only a unit with no sector read at all is Unreadable. Stops soon after
// `cancel` becomes true.
using ContentTold = std::function<void(std::int64_t firstUnit, std::vector<protocol::ContentUnit>&& units)>;
using ContentUnreadable = std::function<void(std::int64_t first, std::int64_t last, int error)>;
protocol::ContentOutcome runContent(std::shared_ptr<const VolumeHandle> volume, const protocol::ContentRequest& request,
                                    const std::atomic<bool>& cancel, const ContentTold& told,
                                    const ContentUnreadable& unreadable = {});

} // namespace reader
