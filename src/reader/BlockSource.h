#pragma once

#include "protocol/BlockRead.h"

namespace reader {

using protocol::BlockRead;

// Something blocks can be read from: an open volume, or a stand-in in tests. read() may block
// for as long as the device takes and is called from several threads at once.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Reads block `number` (0 to blockmath::MaxBlockNumber). With `bypassCache` the bytes come
    // from the device itself, not from anything the system remembers of them.
    virtual protocol::BlockRead read(std::int64_t number, bool bypassCache) const = 0;
};

} // namespace reader
