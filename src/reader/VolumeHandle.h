#pragma once

#include "platform/VolumeFile.h"
#include "reader/BlockSource.h"
#include "reader/ImageSource.h"

#include <atomic>
#include <memory>
#include <string>

namespace reader {

// An open volume's descriptor, shared by everything that reads it (hold it by shared_ptr):
// the descriptor is closed, and its exclusive lock released, when the last holder lets go, so
// a read that is stuck in the kernel never leaves a closed descriptor under it.
//
// Block devices are read directly (O_DIRECT) in whole logical sectors, so that readahead never
// drags neighbouring bad sectors into a read and the page cache never shows old contents. A
// 512-byte block on a 4Kn disk is taken from the 4096-byte sector that holds it. Where direct
// reads are refused the handle falls back to buffered reads for good. Other files are read
// through the page cache. A disk in an image (evidence file, network block device) is read
// through its ImageSource instead: it has no descriptor.
class VolumeHandle final : public BlockSource {
public:
    // Takes over `fd`, an open descriptor locked for this program (platform::openExisting or
    // adoptDescriptor), and switches direct reads on for a block device.
    explicit VolumeHandle(platform::FileHandle fd);
    explicit VolumeHandle(std::unique_ptr<ImageSource> image);
    ~VolumeHandle() override;
    VolumeHandle(const VolumeHandle&) = delete;
    VolumeHandle& operator=(const VolumeHandle&) = delete;

    protocol::BlockRead read(std::int64_t number, bool bypassCache) const override;

    // A read of many blocks at once, for work that goes through the whole volume.
    struct SpanRead {
        std::size_t count = 0; // bytes read: fewer than asked only at the end of the volume
        int error = 0;         // the system error number when the read failed, else 0
        bool directRefused = false; // see BlockRead
    };
    static constexpr std::size_t SpanAlignment = 4096;
    // Reads up to `length` bytes at `offset` into `buffer`, which is aligned to SpanAlignment.
    // While the handle reads directly, `offset` and `length` must be whole sectors.
    SpanRead readSpan(std::int64_t offset, void* buffer, std::size_t length) const;

    // Reads `length` bytes at any `offset` into any buffer, in whole sectors where the handle
    // reads directly: the bytes read (fewer at the end of the volume), or -1 with the system
    // error number in `error`.
    long long readBytes(std::int64_t offset, char* buffer, std::size_t length, int& error) const;

    // The volume's size in bytes now (a file may grow); false when it has none.
    bool size(std::int64_t& bytes) const;

    // The descriptor of a file or device, -1 for an image.
    platform::FileHandle descriptor() const { return fd; }
    const ImageSource* image() const { return source.get(); }
    // The logical sector size of a block device, 0 for anything else.
    int sectorSize() const { return sector; }
    bool readsDirectly() const { return direct.load(); }
    // Why direct reads were refused at the start (a system error number), or 0.
    int directError() const { return refusedAtStart; }

private:
    protocol::BlockRead readBuffered(std::int64_t number, bool bypassCache) const;
    protocol::BlockRead readDirect(std::int64_t number) const;

    const platform::FileHandle fd;
    const std::unique_ptr<ImageSource> source;
    int sector = 0;
    int refusedAtStart = 0;
    mutable std::atomic<bool> direct{false};
};

} // namespace reader
