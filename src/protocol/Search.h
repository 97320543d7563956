#pragma once

#include "core/ByteSearch.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace protocol {

// One search of a volume for a pattern, from a place forwards to the end or backwards to the
// start, and what it found.
struct SearchRequest {
    std::shared_ptr<const core::ByteSearch> pattern;
    bool forward = true;
    // Forwards: hits begin at this byte or after it. Backwards: hits begin before it.
    std::int64_t from = 0;
    // The volume's size in bytes, or -1 when not known (the search then ends where reads do).
    std::int64_t size = -1;
    std::size_t chunkSize = 4 << 20;
};

struct SearchOutcome {
    std::optional<std::int64_t> hit; // where the hit begins
    std::int64_t rangeStart = 0;     // the bytes searched, [rangeStart, rangeEnd)
    std::int64_t rangeEnd = 0;
    std::int64_t unreadableBlocks = 0; // 512-byte blocks skipped because they could not be read
    std::int64_t skippedBytes = 0;     // of a sparse file's holes, which cannot hold the pattern
    bool cancelled = false;
    bool directRefused = false; // direct reads were refused on the way (see BlockRead)
    int error = 0; // the search could not run: the system error number (ENOMEM: no buffers)
};

} // namespace protocol
