/*
 * Turns the raw bytes of an NTFS or FAT boot sector into numbers and derives the cluster size and
 * byte offsets from them. ntfsBoot and fatBoot take each number through readLE, which gives 0 for
 * bytes outside the span, so a short sector yields zeros and not a failure. Neither rejects odd
 * values: sectorSizeValid is there for callers that rely on the sizes.
 */
#include "parsers/BootSectors.h"

#include <algorithm>
#include <iterator>

namespace layout {

namespace {

bool powerOfTwoIn(std::uint64_t v, std::uint64_t low, std::uint64_t high)
{
    // Zero passes the bit test too, so `low` must be at least 1.
    return v >= low && v <= high && (v & (v - 1)) == 0;
}

} // namespace

std::uint64_t readLE(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width)
{
    // `offset` is checked first, as the subtraction would wrap round otherwise.
    if (width > 8 || offset > bytes.size() || width > bytes.size() - offset)
        return 0;
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | bytes[offset + i];
    return value;
}

bool NtfsBoot::sectorSizeValid() const { return powerOfTwoIn(bytesPerSector, 256, 4096); }

std::int64_t NtfsBoot::mftOffset(std::int64_t volumeBytes) const
{
    // Dividing the volume's size, and not multiplying first, keeps a huge mftCluster from
    // overflowing the product.
    if (clusterBytes == 0 || volumeBytes <= 0 || mftCluster >= static_cast<std::uint64_t>(volumeBytes) / clusterBytes)
        return -1;
    return static_cast<std::int64_t>(mftCluster * clusterBytes);
}

NtfsBoot ntfsBoot(std::span<const std::uint8_t> sector)
{
    NtfsBoot boot;
    static constexpr std::uint8_t Name[] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    boot.named = sector.size() >= 11 && std::equal(std::begin(Name), std::end(Name), sector.begin() + 3);
    boot.bytesPerSector = readLE(sector, 11, 2);
    boot.sectorsPerCluster = readLE(sector, 13, 1);
    boot.sectors = readLE(sector, 40, 8);
    boot.mftCluster = readLE(sector, 48, 8);
    boot.mirrorCluster = readLE(sector, 56, 8);
    // Clusters of 128 KiB and more (formatted with -c, common on large volumes) are written
    // as a negative power of two: 0xF9 is 2^7 sectors.
    const std::uint64_t spc = boot.sectorsPerCluster;
    // 249 gives 1 << 7 = 128 sectors and 244 gives 4096; 129 to 243 give 0, and so no cluster
    // size.
    const std::uint64_t clusterSectors = spc <= 128 ? spc : (spc >= 244 ? std::uint64_t{1} << (256 - spc) : 0);
    if (clusterSectors != 0 && (clusterSectors & (clusterSectors - 1)) == 0)
        boot.clusterSectors = clusterSectors;
    if (boot.sectorSizeValid())
        boot.clusterBytes = boot.bytesPerSector * boot.clusterSectors;
    return boot;
}

bool FatBoot::sectorSizeValid() const { return powerOfTwoIn(bytesPerSector, 512, 4096); }

std::uint64_t FatBoot::dataOffset() const
{
    // Rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, or 14 sectors of 512.
    // With 1 reserved sector and 2 FATs of 9, the data begins at (1 + 18 + 14) * 512 = 16896.
    const std::uint64_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / (bytesPerSector ? bytesPerSector : 1);
    return (reservedSectors + fats * sectorsPerFat + rootSectors) * bytesPerSector;
}

FatBoot fatBoot(std::span<const std::uint8_t> sector)
{
    FatBoot boot;
    boot.bytesPerSector = readLE(sector, 11, 2);
    boot.sectorsPerCluster = readLE(sector, 13, 1);
    boot.reservedSectors = readLE(sector, 14, 2);
    boot.fats = readLE(sector, 16, 1);
    boot.rootEntries = readLE(sector, 17, 2);
    const std::uint64_t total16 = readLE(sector, 19, 2);
    boot.totalSectors = total16 != 0 ? total16 : readLE(sector, 32, 4);
    const std::uint64_t perFat16 = readLE(sector, 22, 2);
    boot.fat32 = perFat16 == 0;
    boot.sectorsPerFat = boot.fat32 ? readLE(sector, 36, 4) : perFat16;
    if (boot.fat32) {
        boot.rootCluster = readLE(sector, 44, 4);
        boot.fsInfoSector = readLE(sector, 48, 2);
        boot.backupBootSector = readLE(sector, 50, 2);
    }
    return boot;
}

} // namespace layout
