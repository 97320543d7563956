#pragma once

#include "core/BlockMath.h"

#include <cstdint>
#include <string>

namespace protocol {

// What one read of a 512-byte block gave.
struct BlockRead {
    std::int64_t number = 0;  // the block asked for
    blockmath::Block bytes{}; // its bytes; only the first `count` are meaningful
    int count = 0;           // how many of its 512 bytes exist: fewer at the end of the volume
    int error = 0;            // the system error number when the read failed, else 0
    std::int64_t volumeSize = -1; // the volume's size in bytes, told when the read came back short
                                  // (-1: not known, as for a character device)
    bool directRefused = false;   // direct reads were refused; this and later reads are buffered

    bool complete() const { return error == 0 && count == blockmath::BlockSize; }
};

// Bytes of a block to select when it is shown: where a search found its pattern.
struct Mark {
    int first = 0;           // the first byte of the block that is marked
    int count = 0;           // how many of its bytes
    std::int64_t offset = 0; // the first byte's offset in the volume
    std::int64_t unreadableBefore = 0; // blocks the search that found it could not read on its way
    std::string label; // what the mark is when it is no search's hit (a bookmark), said when shown
};

// How many reads of a volume may be under way at once; when that many are stuck in the device,
// a newer request waits for one of them to return.
constexpr int MaxReadsInFlight = 4;

} // namespace protocol
