#pragma once

#include "platform/VolumeFile.h"
#include "volume/BlockSource.h"

#include <atomic>
#include <string>

namespace volume {

// An open volume's descriptor, shared by everything that reads it (hold it by shared_ptr):
// the descriptor is closed, and its exclusive lock released, when the last holder lets go, so
// a read that is stuck in the kernel never leaves a closed descriptor under it.
//
// Block devices are read directly (O_DIRECT) in whole logical sectors, so that readahead never
// drags neighbouring bad sectors into a read and the page cache never shows old contents. A
// 512-byte block on a 4Kn disk is taken from the 4096-byte sector that holds it. Where direct
// reads are refused the handle falls back to buffered reads for good. Other files are read
// through the page cache.
class VolumeHandle final : public BlockSource {
public:
    // Takes over `fd`, an open descriptor locked for this program (platform::openExisting or
    // adoptDescriptor), and switches direct reads on for a block device.
    explicit VolumeHandle(platform::FileHandle fd);
    ~VolumeHandle() override;
    VolumeHandle(const VolumeHandle&) = delete;
    VolumeHandle& operator=(const VolumeHandle&) = delete;

    BlockRead read(std::int64_t number, bool bypassCache) const override;

    platform::FileHandle descriptor() const { return fd; }
    // The logical sector size of a block device, 0 for anything else.
    int sectorSize() const { return sector; }
    bool readsDirectly() const { return direct.load(); }
    // Why direct reads were refused at the start (a system error number), or 0.
    int directError() const { return refusedAtStart; }

private:
    BlockRead readBuffered(std::int64_t number, bool bypassCache) const;
    BlockRead readDirect(std::int64_t number) const;

    const platform::FileHandle fd;
    int sector = 0;
    int refusedAtStart = 0;
    mutable std::atomic<bool> direct{false};
};

} // namespace volume
