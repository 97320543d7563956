// exFAT: its boot sector and the backup of the boot region, with the boot region's checksum.
// The Sleuth Kit indexes its files; its structures before the clusters are named here.
// The Sleuth Kit reads it as a kind of FAT, and names its own files as it names FAT's.
#include "parsers/fs/FileSystem.h"

#include "parsers/BootSectors.h"
#include "layout/FileKinds.h"
#include "parsers/fs/exfat/ExfatDecoders.h"
#include "parsers/fs/fat/FatIndex.h"
#include "parsers/index/IndexBuilder.h"

#include <algorithm>

namespace layout::fs {

namespace {

using namespace decoders;

class Exfat final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"exfat"};
        return names;
    }

    std::span<const StructureType> structures() const override
    {
        static constexpr StructureType known[] = {StructureType::ExfatBoot};
        return known;
    }

    void decode(StructureType, Builder& b, const StructureContext& c) const override { decodeExfatBoot(b, c); }

    bool place(const VolumeReader& volume, const Region&, std::int64_t, StructureRead& read) const override
    {
        // The checksum covers the boot region's first eleven sectors; the twelfth holds it.
        std::vector<std::uint8_t> first;
        readStructureBytes(volume, read.offset, BlockSize, first);
        const std::uint64_t shift = number(first.data(), first.size(), 108, 1);
        if (shift < 9 || shift > 12)
            return true;
        const std::size_t sector = std::size_t{1} << shift;
        if (readStructureBytes(volume, read.offset, 12 * sector, read.extra) != 0)
            return true;
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 11 * sector; ++i) {
            if (i == 106 || i == 107 || i == 112)
                continue;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + read.extra[i];
        }
        read.context.bootRegionChecksum = sum;
        read.context.storedBootChecksum = static_cast<std::uint32_t>(number(read.extra.data(), read.extra.size(), 11 * sector, 4));
        read.length = 12 * sector; // the structure is the whole boot region
        return true;
    }

    Facts facts(const VolumeReader& read, const std::string&, std::int64_t offset) const override
    {
        Facts facts;
        std::vector<std::uint8_t> b;
        if (readStructureBytes(read, offset, BlockSize, b) != 0)
            return facts;
        const std::uint64_t shift = readLE(b, 108, 1);
        if (shift < 9 || shift > 12)
            return facts;
        const std::uint64_t sectors = readLE(b, 72, 8);
        if (sectors < (std::uint64_t{1} << 50))
            facts.bytes = static_cast<std::int64_t>(sectors << shift);
        facts.add(offset, static_cast<std::int64_t>(12u << shift), BlockSize, "exFAT backup boot sector", StructureType::ExfatBoot);
        return facts;
    }

    std::span<const std::string_view> sleuthKitTypes() const override
    {
        static constexpr std::string_view names[] = {"exfat"};
        return names;
    }

    // The structures before the clusters, which The Sleuth Kit marks as metadata without saying
    // what they are: where the boot sector puts them.
    void afterAllocation(IndexBuilder& b) const override
    {
        const FileSystemIndex& index = b.index();
        std::uint8_t boot[512];
        if (!b.volume()(index.firstByte, reinterpret_cast<char*>(boot), sizeof boot).whole(sizeof boot))
            return;
        auto u32 = [&boot](std::size_t at) { return number(boot, sizeof boot, at, 4); };
        const unsigned shift = boot[108];
        if (shift < 9 || shift > 12 || (std::uint64_t(1) << shift) % index.blockSize != 0)
            return;
        const std::uint64_t perSector = (std::uint64_t(1) << shift) / index.blockSize; // index blocks a sector
        b.addStructure("boot region", 0, 12 * perSector);
        b.addStructure("backup boot region", 12 * perSector, 12 * perSector);
        const std::uint64_t fatOffset = u32(80) * perSector;
        const std::uint64_t fatLength = u32(84) * perSector;
        for (unsigned fat = 0; fat < std::min<unsigned>(boot[110], 2); ++fat)
            b.addStructure(fat == 0 ? "FAT" : "second FAT", fatOffset + fat * fatLength, fatLength);
    }

    // The Sleuth Kit's names for its own files in the root folder.
    std::optional<std::uint8_t> rootFileKind(std::string_view name) const override
    {
        if (name == "$ALLOC_BITMAP")
            return Bitmap;
        if (name == "$UPCASE_TABLE")
            return UpCase;
        return fatRootFileKind(name);
    }

    std::optional<Region> superblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic) const override
    {
        return defaultSuperblock(type, offset, magic, "exFAT boot sector", StructureType::ExfatBoot);
    }
};

} // namespace

const FileSystem& exfatModule()
{
    static const Exfat module;
    return module;
}

} // namespace layout::fs
