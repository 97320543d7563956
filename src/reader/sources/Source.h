#pragma once

#include "core/Result.h"
#include "protocol/Hash.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace reader {

// Where a volume's bytes come from: a file or a device, an evidence image, a virtual machine's
// disk, a disk served over the network block device protocol, or a part or a transform of
// another source (a volume inside a volume). Read from several threads at once; a read may
// block as long as the storage (or the network) takes.
class Source {
public:
    virtual ~Source() = default;

    // Reads up to `length` bytes at `offset` into `buffer`: the bytes read (fewer only at the
    // end), or why not. The bounds are checked here, once for every source: a negative offset
    // is refused (EINVAL), nothing is read at or past the end, a read is cut at the end (where
    // the size is known).
    core::Result<std::size_t> readAt(std::int64_t offset, char* buffer, std::size_t length) const
    {
        if (offset < 0)
            return core::Failure{EINVAL, whatReadingIs()};
        const std::int64_t end = size();
        if (end >= 0) {
            if (offset >= end || length == 0)
                return std::size_t{0};
            length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), end - offset));
        }
        int error = 0;
        const long long got = readInside(offset, buffer, length, error);
        if (got < 0)
            return core::Failure{error != 0 ? error : EIO, whatReadingIs()};
        return static_cast<std::size_t>(got);
    }
    // What a read of it is, in words ("reading the E01 image").
    virtual const char* whatReadingIs() const { return "reading the volume"; }

    // The disk's size in bytes (the virtual size, not the size of its container); -1 when it
    // is not known (reads then go as far as the source gives).
    virtual std::int64_t size() const = 0;
    // Drops anything kept of the bytes from `offset` on, `length` long, so that the next read
    // asks the storage again.
    virtual void forget(std::int64_t offset, std::size_t length) const { (void)offset, (void)length; }
    // Why the disk can no longer be read at all (a lost connection), or empty.
    virtual std::string lost() const { return {}; }
    // The digests the image recorded of its disk when it was made; none for most kinds.
    virtual protocol::StoredHashes storedHashes() const { return {}; }

protected:
    // The source's own read: `offset` is not negative, and [offset, offset + length) lies on
    // the disk where its size is known. `error` is 0 on entry.
    virtual long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const = 0;
};

} // namespace reader
