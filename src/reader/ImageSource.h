#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/Hash.h"

namespace reader {

// A disk whose bytes are not the bytes of a file: an evidence image or a disk served over the
// network block device protocol. Read from several threads at once; a read may block as long
// as the storage (or the network) takes.
class ImageSource {
public:
    virtual ~ImageSource() = default;

    // Reads up to `length` bytes at `offset` of the disk into `buffer`: the bytes read (fewer
    // only at the end of the disk), or -1 with a system error number in `error`.
    virtual long long readAt(std::int64_t offset, char* buffer, std::size_t length, int& error) const = 0;
    // The disk's size in bytes (the virtual size, not the size of its container).
    virtual std::int64_t size() const = 0;
    // Drops anything kept of the bytes from `offset` on, `length` long, so that the next read
    // asks the storage again.
    virtual void forget(std::int64_t offset, std::size_t length) const { (void)offset, (void)length; }
    // Why the disk can no longer be read at all (a lost connection), or empty.
    virtual std::string lost() const { return {}; }
    // The digests the image recorded of its disk when it was made; none for most kinds.
    virtual protocol::StoredHashes storedHashes() const { return {}; }

protected:
    // How much of a read of `length` bytes at `offset` lies on a disk of `size` bytes, as
    // readAt() is to read it: 0 at or past the end (and for nothing asked), -1 with EINVAL in
    // `error` for a negative offset; `error` is cleared otherwise.
    static long long onDisk(std::int64_t offset, std::size_t length, std::int64_t size, int& error)
    {
        error = 0;
        if (offset < 0) {
            error = EINVAL;
            return -1;
        }
        if (offset >= size)
            return 0;
        return std::min<std::int64_t>(static_cast<std::int64_t>(length), size - offset);
    }
};

} // namespace reader
