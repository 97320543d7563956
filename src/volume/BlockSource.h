#pragma once

#include "core/BlockMath.h"

#include <cstdint>

namespace volume {

// What one read of a 512-byte block gave.
struct BlockRead {
    std::int64_t number = 0;  // the block asked for
    blockmath::Block bytes{}; // its bytes; only the first `count` are meaningful
    int count = 0;            // how many of its 512 bytes exist: fewer at the end of the volume
    int error = 0;            // the system error number when the read failed, else 0
    std::int64_t volumeSize = -1; // the volume's size in bytes, told when the read came back short
                                  // (-1: not known, as for a character device)
    bool directRefused = false;   // direct reads were refused; this and later reads are buffered

    bool complete() const { return error == 0 && count == blockmath::BlockSize; }
};

// Something blocks can be read from: an open volume, or a stand-in in tests. read() may block
// for as long as the device takes and is called from several threads at once.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Reads block `number` (0 to BlockModel's largest). With `bypassCache` the bytes come
    // from the device itself, not from anything the system remembers of them.
    virtual BlockRead read(std::int64_t number, bool bypassCache) const = 0;
};

} // namespace volume
