// FAT12, FAT16 and FAT32: where their structures lie, their decoders, and their folders found
// through the root folder's chain or the index. The Sleuth Kit indexes their files.
#include "parsers/fs/FileSystem.h"

#include "parsers/BootSectors.h"
#include "layout/FileKinds.h"
#include "parsers/fs/fat/FatDecoders.h"
#include "parsers/fs/fat/FatIndex.h"

#include <algorithm>

namespace layout::fs {

namespace {

using namespace decoders;

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t width) { return readLE(b, offset, width); }

// The volume label a FAT boot sector holds (FAT32's further in), without its padding; empty
// for none.
std::string fatBootLabel(const VolumeReader& read, std::int64_t offset)
{
    std::vector<std::uint8_t> b;
    if (readStructureBytes(read, offset, BlockSize, b) != 0)
        return {};
    const std::size_t at = le(b, 22, 2) == 0 ? 71 : 43;
    if (b[at - 5] != 0x29) // no extended boot signature: no label
        return {};
    std::string label(reinterpret_cast<const char*>(b.data() + at), 11);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0'))
        label.pop_back();
    for (char& c : label)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return label == "NO NAME" ? std::string() : label;
}

// Whether the sector at `offset` is a FAT boot sector with a sound BIOS parameter block.
bool looksLikeFat(const VolumeReader& read, std::int64_t offset)
{
    std::vector<std::uint8_t> b;
    if (readStructureBytes(read, offset, BlockSize, b) != 0 || le(b, 510, 2) != 0xAA55)
        return false;
    const std::uint64_t bps = le(b, 11, 2);
    const std::uint64_t spc = le(b, 13, 1);
    const std::uint64_t media = le(b, 21, 1);
    const std::uint64_t total = le(b, 19, 2) ? le(b, 19, 2) : le(b, 32, 4);
    const std::uint64_t perFat = le(b, 22, 2) ? le(b, 22, 2) : le(b, 36, 4);
    return bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 && spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0
           && le(b, 14, 2) >= 1 && le(b, 16, 1) >= 1 && le(b, 16, 1) <= 4 && (media == 0xF0 || media >= 0xF8) && total > 0
           && perFat > 0;
}

// A FAT volume's cluster geometry, from its boot sector at `base`: where the clusters begin
// and how long they are. Left 0 when the boot sector gives nothing sound.
void fatGeometry(const VolumeReader& read, std::int64_t base, StructureContext& c)
{
    std::vector<std::uint8_t> b;
    if (readStructureBytes(read, base, BlockSize, b) != 0)
        return;
    const std::uint64_t bps = number(b.data(), b.size(), 11, 2);
    const std::uint64_t spc = number(b.data(), b.size(), 13, 1);
    if (!powerOfTwo(bps, 512, 4096) || !powerOfTwo(spc, 1, 128))
        return;
    const std::uint64_t perFat = number(b.data(), b.size(), 22, 2) ? number(b.data(), b.size(), 22, 2) : number(b.data(), b.size(), 36, 4);
    const std::uint64_t rootSectors = (number(b.data(), b.size(), 17, 2) * 32 + bps - 1) / bps;
    const std::uint64_t start = number(b.data(), b.size(), 14, 2) + number(b.data(), b.size(), 16, 1) * perFat + rootSectors;
    c.dataStart = static_cast<std::int64_t>(start * bps);
    c.clusterBytes = static_cast<std::int64_t>(bps * spc);
}

// Where block `block` lies in a FAT32 volume's root folder, which lies in clusters like any
// folder's: the index of its first entry, found by following the root folder's chain in the FAT.
std::optional<std::int64_t> fat32RootEntry(const VolumeReader& read, const StructureContext& c, std::int64_t block)
{
    std::vector<std::uint8_t> boot;
    if (c.clusterBytes == 0 || readStructureBytes(read, c.base, BlockSize, boot) != 0 || number(boot.data(), boot.size(), 22, 2) != 0)
        return std::nullopt;
    const std::int64_t fatStart = c.base + static_cast<std::int64_t>(number(boot.data(), boot.size(), 14, 2) * number(boot.data(), boot.size(), 11, 2));
    const std::int64_t here = block * BlockSize;
    std::uint64_t cluster = number(boot.data(), boot.size(), 44, 4);
    std::vector<std::uint8_t> sector;
    std::int64_t sectorAt = -1;
    for (std::int64_t n = 0; n < 65536 && cluster >= 2 && cluster < 0x0FFFFFF7; ++n) {
        const std::int64_t start = c.base + c.dataStart + static_cast<std::int64_t>(cluster - 2) * c.clusterBytes;
        if (here >= start && here < start + c.clusterBytes)
            return (n * c.clusterBytes + (here - start)) / 32;
        const std::int64_t entryAt = fatStart + static_cast<std::int64_t>(cluster) * 4;
        const std::int64_t wanted = entryAt / BlockSize * BlockSize;
        if (wanted != sectorAt) {
            if (readStructureBytes(read, wanted, BlockSize, sector) != 0)
                return std::nullopt;
            sectorAt = wanted;
        }
        cluster = number(sector.data(), sector.size(), static_cast<std::size_t>(entryAt - wanted), 4) & 0x0FFFFFFF;
    }
    return std::nullopt;
}

// The entries of a FAT folder that block `block` holds, where the index says it is a folder's.
std::optional<DecodedStructure> fatFolderAt(const VolumeReader& read, const Region& fs, std::int64_t block,
                                            const OwnerLookup& owner)
{
    StructureContext c;
    c.base = fs.first * BlockSize;
    fatGeometry(read, c.base, c);
    c.firstByte = block * BlockSize;
    std::string name;
    if (const std::optional<std::int64_t> entry = fat32RootEntry(read, c, block)) {
        c.firstEntry = static_cast<std::uint32_t>(*entry);
        name = "FAT root folder";
    } else if (const std::optional<BlockOwner> who = owner ? owner(block) : std::nullopt; who && who->kind == "directory") {
        c.firstEntry = static_cast<std::uint32_t>(std::min<std::int64_t>(who->offset / 32, UINT32_MAX)); // across its clusters
        name = "FAT folder " + (who->path.empty() ? std::string("/") : who->path);
    } else {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    c.unreadableBytes = readStructureBytes(read, c.firstByte, BlockSize, bytes);
    DecodedStructure decoded = layout::decodeStructure(StructureType::FatDirectory, bytes.data(), bytes.size(), c);
    decoded.name = name + ": entries " + std::to_string(c.firstEntry) + " to " + std::to_string(c.firstEntry + 15);
    return decoded;
}

class Fat final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"vfat", "msdos"};
        return names;
    }

    std::span<const StructureType> structures() const override
    {
        static constexpr StructureType known[] = {StructureType::FatBoot, StructureType::FatFsInfo, StructureType::FatDirectory};
        return known;
    }

    void decode(StructureType type, Builder& b, const StructureContext& c) const override
    {
        if (type == StructureType::FatBoot)
            decodeFatBoot(b, c);
        else if (type == StructureType::FatFsInfo)
            decodeFsInfo(b);
        else
            decodeFatDirectory(b, c);
    }

    bool place(const VolumeReader& volume, const Region& region, std::int64_t block, StructureRead& read) const override
    {
        if (region.structure != StructureType::FatDirectory)
            return true;
        read.context.entrySize = 32;
        fatGeometry(volume, region.base, read.context);
        const std::optional<EntryRange> entries = placeEntries(region, block, 32, std::nullopt, read);
        if (!entries)
            return false;
        read.name += ": entries " + std::to_string(entries->from) + " to " + std::to_string(entries->to - 1);
        return true;
    }

    std::optional<std::string> recognise(const VolumeReader& read, std::int64_t offset) const override
    {
        // libblkid refuses a FAT32 volume whose FSInfo sector fails its signatures, though its
        // boot sector is sound and fsck.fat reads it: it is a FAT volume with a damaged FSInfo.
        // Its label is the boot sector's.
        if (!looksLikeFat(read, offset))
            return std::nullopt;
        return fatBootLabel(read, offset);
    }

    Facts facts(const VolumeReader& read, const std::string&, std::int64_t offset) const override
    {
        Facts facts;
        std::vector<std::uint8_t> b;
        if (readStructureBytes(read, offset, BlockSize, b) != 0)
            return facts;
        const FatBoot boot = fatBoot(b);
        const std::uint64_t bps = boot.bytesPerSector;
        const std::uint64_t total = boot.totalSectors;
        if (!boot.sectorSizeValid())
            return facts;
        facts.bytes = static_cast<std::int64_t>(total * bps);
        const std::uint64_t rootEntries = boot.rootEntries;
        if (rootEntries > 0 && !boot.fat32) { // FAT12 and FAT16: the root folder has a place of its own
            const std::uint64_t start = (boot.reservedSectors + boot.fats * boot.sectorsPerFat) * bps;
            facts.add(offset, static_cast<std::int64_t>(start), static_cast<std::int64_t>(rootEntries * 32), "FAT root folder",
                      StructureType::FatDirectory)
                .entrySize = 32;
        }
        if (boot.fat32) {
            const std::uint64_t info = boot.fsInfoSector;
            const std::uint64_t backup = boot.backupBootSector;
            if (info != 0 && info != 0xFFFF && info < boot.reservedSectors)
                facts.add(offset, static_cast<std::int64_t>(info * bps), BlockSize, "FAT FSInfo", StructureType::FatFsInfo);
            if (backup != 0 && backup != 0xFFFF && backup < boot.reservedSectors)
                facts.add(offset, static_cast<std::int64_t>(backup * bps), BlockSize, "FAT backup boot sector", StructureType::FatBoot);
            // The root folder lies in clusters, as any folder: its first cluster is named here
            // (the FAT chains the rest, which the structure panel follows).
            const std::uint64_t perCluster = boot.sectorsPerCluster * bps;
            const std::uint64_t root = boot.rootCluster;
            const std::uint64_t dataStart = boot.dataOffset();
            if (perCluster > 0 && root >= 2 && root < 0x0FFFFFF7 && dataStart + (root - 2 + 1) * perCluster <= total * bps)
                facts.add(offset, static_cast<std::int64_t>(dataStart + (root - 2) * perCluster), static_cast<std::int64_t>(perCluster),
                          "FAT root folder", StructureType::FatDirectory)
                    .entrySize = 32;
        }
        return facts;
    }

    std::optional<Region> superblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic) const override
    {
        // Its boot sector is its first, whether libblkid says so or not.
        return defaultSuperblock(type, offset, magic.value_or(0), "FAT boot sector", StructureType::FatBoot);
    }

    std::span<const std::string_view> sleuthKitTypes() const override
    {
        static constexpr std::string_view names[] = {"fat12", "fat16", "fat32"};
        return names;
    }

    std::optional<std::uint8_t> rootFileKind(std::string_view name) const override { return fatRootFileKind(name); }

    std::optional<DecodedStructure> metadataAt(const VolumeReader& read, const Region& fileSystem, std::int64_t block,
                                               const OwnerLookup& owner) const override
    {
        return fatFolderAt(read, fileSystem, block, owner);
    }
};

} // namespace

std::optional<std::uint8_t> fatRootFileKind(std::string_view name)
{
    if (name == "$FAT1" || name == "$FAT2")
        return layout::Fat;
    if (name == "$MBR")
        return Boot;
    return std::nullopt;
}

const FileSystem& fatModule()
{
    static const Fat module;
    return module;
}

} // namespace layout::fs
