#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace layout {

// The value of `width` bytes (1 to 8) at `offset`, least significant first; 0 when they do not
// all lie inside `bytes`. Every reading of an on-disk number goes through this.
std::uint64_t readLE(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width);

// What an NTFS boot sector says of the volume's shape, read once for the probe, the image probe
// and the Structure panel.
struct NtfsBoot {
    bool named = false;                  // its OEM ID is "NTFS    "
    std::uint64_t bytesPerSector = 0;    // as written
    std::uint64_t sectorsPerCluster = 0; // as written: above 128 it stands for 2^(256-n)
    std::uint64_t clusterSectors = 0;    // what that stands for; 0 when it is no power of two
    std::uint64_t clusterBytes = 0;      // 0 when the two above make no cluster size
    std::uint64_t sectors = 0;           // of the volume, its backup boot sector not counted
    std::uint64_t mftCluster = 0;
    std::uint64_t mirrorCluster = 0;
    // Bytes per sector a power of two from 256 to 4096.
    bool sectorSizeValid() const;
    // Where the MFT begins, in bytes from the volume's start; -1 when that is not known or lies
    // past `volumeBytes`.
    std::int64_t mftOffset(std::int64_t volumeBytes) const;
};
NtfsBoot ntfsBoot(std::span<const std::uint8_t> sector);

// What a FAT boot sector's BIOS parameter block says.
struct FatBoot {
    std::uint64_t bytesPerSector = 0;
    std::uint64_t sectorsPerCluster = 0;
    std::uint64_t reservedSectors = 0;
    std::uint64_t fats = 0;
    std::uint64_t rootEntries = 0;   // FAT12/16's root folder; 0 on FAT32
    std::uint64_t totalSectors = 0;  // the 16-bit count, else the 32-bit one
    std::uint64_t sectorsPerFat = 0; // the 16-bit count, else FAT32's
    bool fat32 = false;              // the 16-bit sectors per FAT is 0
    std::uint64_t fsInfoSector = 0;  // FAT32 only
    std::uint64_t backupBootSector = 0;
    std::uint64_t rootCluster = 0;
    // Bytes per sector a power of two from 512 to 4096.
    bool sectorSizeValid() const;
    // Where the data area (cluster 2) begins, in bytes from the volume's start.
    std::uint64_t dataOffset() const;
};
FatBoot fatBoot(std::span<const std::uint8_t> sector);

} // namespace layout
