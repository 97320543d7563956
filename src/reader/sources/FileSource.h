#pragma once

#include "platform/VolumeFile.h"
#include "protocol/BlockRead.h"
#include "reader/sources/Source.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace reader {

// A file or a device read as it is, through its descriptor (closed with it).
//
// Block devices are read directly (O_DIRECT) in whole logical sectors, so that readahead never
// drags neighbouring bad sectors into a read and the page cache never shows old contents. A
// 512-byte block on a 4Kn disk is taken from the 4096-byte sector that holds it. Where direct
// reads are refused the source falls back to buffered reads for good. Other files are read
// through the page cache.
class FileSource final : public Source {
public:
    // Takes over `fd`, an open descriptor locked for this program, and switches direct reads on
    // for a block device.
    explicit FileSource(platform::FileHandle fd);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::int64_t size() const override;
    void forget(std::int64_t offset, std::size_t length) const override;

    // The same as the volume handle's (VolumeHandle.h): a block, a span into an aligned buffer.
    protocol::BlockRead readBlock(std::int64_t number, bool bypassCache) const;
    struct SpanRead {
        std::size_t count = 0;
        int error = 0;
        bool directRefused = false;
    };
    SpanRead readSpan(std::int64_t offset, void* buffer, std::size_t length) const;
    bool sizeNow(std::int64_t& bytes) const { return platform::volumeSize(fd, bytes); }
    // Up to `length` bytes at any offset (not negative), as far as the file goes now: a file
    // may grow while it is read.
    core::Result<std::size_t> readAny(std::int64_t offset, char* buffer, std::size_t length) const
    {
        if (offset < 0)
            return core::Failure{EINVAL, whatReadingIs()};
        int error = 0;
        const long long got = readInside(offset, buffer, length, error);
        if (got < 0)
            return core::Failure{error != 0 ? error : EIO, whatReadingIs()};
        return static_cast<std::size_t>(got);
    }

    platform::FileHandle descriptor() const { return fd; }
    int sectorSize() const { return sector; }
    bool readsDirectly() const { return direct.load(); }
    int directError() const { return refusedAtStart; }

    static constexpr std::size_t SpanAlignment = 4096;

protected:
    // Any offset and length into any buffer, in whole sectors while reads are direct.
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    protocol::BlockRead readBuffered(std::int64_t number, bool bypassCache) const;
    protocol::BlockRead readDirect(std::int64_t number) const;

    const platform::FileHandle fd;
    int sector = 0;
    int refusedAtStart = 0;
    mutable std::atomic<bool> direct{false};
};

} // namespace reader
