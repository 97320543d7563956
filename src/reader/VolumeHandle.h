#pragma once

#include "platform/VolumeFile.h"
#include "reader/BlockSource.h"
#include "reader/sources/FileSource.h"
#include "reader/sources/Source.h"

#include <memory>

namespace reader {

// An open volume, shared by everything that reads it (hold it by shared_ptr): its source is
// closed (a file's descriptor, and its exclusive lock, released) when the last holder lets go,
// so a read that is stuck in the kernel never leaves a closed descriptor under it.
//
// The source is a file or a device (FileSource: read directly where it is a block device), or
// a disk in an image, on a server, or inside another volume: read through its Source, with no
// descriptor of its own.
class VolumeHandle final : public BlockSource {
public:
    // Takes over `fd`, an open descriptor locked for this program (platform::openExisting or
    // adoptDescriptor), and switches direct reads on for a block device.
    explicit VolumeHandle(platform::FileHandle fd);
    explicit VolumeHandle(std::shared_ptr<const Source> image);
    ~VolumeHandle() override;
    VolumeHandle(const VolumeHandle&) = delete;
    VolumeHandle& operator=(const VolumeHandle&) = delete;

    protocol::BlockRead read(std::int64_t number, bool bypassCache) const override;

    // A read of many blocks at once, for work that goes through the whole volume.
    using SpanRead = FileSource::SpanRead;
    static constexpr std::size_t SpanAlignment = FileSource::SpanAlignment;
    // Reads up to `length` bytes at `offset` into `buffer`, which is aligned to SpanAlignment.
    // While the handle reads directly, `offset` and `length` must be whole sectors.
    SpanRead readSpan(std::int64_t offset, void* buffer, std::size_t length) const;

    // Reads `length` bytes at any `offset` into any buffer, in whole sectors where the handle
    // reads directly: the bytes read (fewer at the end of the volume), or why not.
    core::Result<std::size_t> readBytes(std::int64_t offset, char* buffer, std::size_t length) const;

    // The volume's size in bytes now (a file may grow); false when it has none.
    bool size(std::int64_t& bytes) const;

    // Where its bytes come from, for a volume inside it to read it.
    std::shared_ptr<const Source> source() const { return from; }
    // The descriptor of a file or device, -1 for anything else.
    platform::FileHandle descriptor() const { return file ? file->descriptor() : platform::InvalidHandle; }
    // The source when it is not a file or a device (an image, a server, a volume inside
    // another), else null.
    const Source* image() const { return file ? nullptr : from.get(); }
    // The logical sector size of a block device, 0 for anything else.
    int sectorSize() const { return file ? file->sectorSize() : 0; }
    bool readsDirectly() const { return file && file->readsDirectly(); }
    // Why direct reads were refused at the start (a system error number), or 0.
    int directError() const { return file ? file->directError() : 0; }

private:
    protocol::BlockRead readImage(std::int64_t number, bool bypassCache) const;

    std::shared_ptr<const Source> from;
    const FileSource* file = nullptr; // `from`, when it is a file or a device
};

} // namespace reader
