#include "layout/LayoutProbe.h"

#include "layout/BootSectors.h"
#include "platform/VolumeFile.h"

#include "layout/Checksums.h"
#include "layout/StructureDecoders.h"
#include "platform/VolumeFile.h"

#include <cerrno>
#include <unistd.h>

#include <blkid/blkid.h>
#include <libfdisk/libfdisk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

struct ProbeFree {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeFree>;

struct ContextFree {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
using Context = std::unique_ptr<fdisk_context, ContextFree>;

std::string value(blkid_probe probe, const char* name)
{
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data)
        return {};
    return std::string(data, strnlen(data, length));
}

// The name people give the block that identifies a file system of type `type`.
std::string superblockName(const std::string& type)
{
    if (type == "vfat")
        return "FAT boot sector";
    if (type == "exfat")
        return "exFAT boot sector";
    if (type == "ntfs")
        return "NTFS boot sector";
    return type + " superblock";
}

// What a file system's first bytes say of its size and of its structures besides the one
// libblkid found: the bytes it spans (0 when not known), and regions for the structures.
struct FileSystemFacts {
    std::int64_t bytes = 0;
    std::vector<Region> structures;
};

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t width) { return readLE(b, offset, width); }

FileSystemFacts factsOf(const VolumeReader& read, const std::string& type, std::int64_t offset)
{
    FileSystemFacts facts;
    std::vector<std::uint8_t> b;
    const auto structure = [&](std::int64_t byte, std::int64_t bytes, const std::string& name, StructureType kind) {
        Region r{Region::Kind::Structure, (offset + byte) / BlockSize, (offset + byte + bytes - 1) / BlockSize, name, 0, {}};
        r.structure = kind;
        r.base = offset;
        facts.structures.push_back(std::move(r));
    };
    if (type == "vfat") {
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
            structure(static_cast<std::int64_t>(start), static_cast<std::int64_t>(rootEntries * 32), "FAT root folder",
                      StructureType::FatDirectory);
            facts.structures.back().entrySize = 32;
        }
        if (boot.fat32) {
            const std::uint64_t info = boot.fsInfoSector;
            const std::uint64_t backup = boot.backupBootSector;
            if (info != 0 && info != 0xFFFF && info < boot.reservedSectors)
                structure(static_cast<std::int64_t>(info * bps), BlockSize, "FAT FSInfo", StructureType::FatFsInfo);
            if (backup != 0 && backup != 0xFFFF && backup < boot.reservedSectors)
                structure(static_cast<std::int64_t>(backup * bps), BlockSize, "FAT backup boot sector", StructureType::FatBoot);
            // The root folder lies in clusters, as any folder: its first cluster is named here
            // (the FAT chains the rest, which the structure panel follows).
            const std::uint64_t perCluster = boot.sectorsPerCluster * bps;
            const std::uint64_t root = boot.rootCluster;
            const std::uint64_t dataStart = boot.dataOffset();
            if (perCluster > 0 && root >= 2 && root < 0x0FFFFFF7 && dataStart + (root - 2 + 1) * perCluster <= total * bps) {
                structure(static_cast<std::int64_t>(dataStart + (root - 2) * perCluster), static_cast<std::int64_t>(perCluster),
                          "FAT root folder", StructureType::FatDirectory);
                facts.structures.back().entrySize = 32;
            }
        }
    } else if (type == "exfat") {
        if (readStructureBytes(read, offset, BlockSize, b) != 0)
            return facts;
        const std::uint64_t shift = le(b, 108, 1);
        if (shift < 9 || shift > 12)
            return facts;
        const std::uint64_t sectors = le(b, 72, 8);
        if (sectors < (std::uint64_t{1} << 50))
            facts.bytes = static_cast<std::int64_t>(sectors << shift);
        structure(static_cast<std::int64_t>(12u << shift), BlockSize, "exFAT backup boot sector", StructureType::ExfatBoot);
    } else if (type == "ntfs") {
        if (readStructureBytes(read, offset, BlockSize, b) != 0)
            return facts;
        const NtfsBoot boot = ntfsBoot(b);
        const std::uint64_t bps = boot.bytesPerSector;
        const std::uint64_t sectors = boot.sectors;
        if (!boot.sectorSizeValid() || sectors >= (std::uint64_t{1} << 50))
            return facts;
        // The backup boot sector follows the volume's last sector: it is NTFS's, though the
        // boot sector does not count it.
        facts.bytes = static_cast<std::int64_t>((sectors + 1) * bps);
        structure(static_cast<std::int64_t>(sectors * bps), static_cast<std::int64_t>(bps), "NTFS backup boot sector",
                  StructureType::NtfsBoot);
    } else if (type == "ext2" || type == "ext3" || type == "ext4" || type == "jbd") {
        if (readStructureBytes(read, offset + 1024, 1024, b) != 0 || le(b, 56, 2) != 0xEF53)
            return facts;
        const std::uint64_t log = le(b, 24, 4);
        if (log >= 7)
            return facts;
        const std::uint64_t blockBytes = 1024u << log;
        std::uint64_t blocks = le(b, 4, 4);
        const bool wide = le(b, 96, 4) & 0x80;
        if (wide)
            blocks |= le(b, 336, 4) << 32;
        if (blocks < (std::uint64_t{1} << 40))
            facts.bytes = static_cast<std::int64_t>(blocks * blockBytes);
        const std::uint64_t perGroup = le(b, 32, 4);
        const std::uint64_t firstData = le(b, 20, 4);
        const std::uint64_t descSize = wide ? le(b, 254, 2) : 32;
        const bool metaBg = le(b, 96, 4) & 0x10;
        if (perGroup > 0 && blocks > firstData && descSize >= 32 && descSize <= 1024 && !metaBg) {
            const std::uint64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
            const std::uint64_t tableBytes = groups * descSize;
            if (tableBytes < (std::uint64_t{1} << 30)) {
                // In the block after the superblock's: with bigalloc and 1 KiB blocks the first
                // data block is 0, yet the superblock still lies in block 1.
                const auto start = static_cast<std::int64_t>((1024 / blockBytes + 1) * blockBytes);
                structure(start, static_cast<std::int64_t>(tableBytes), type + " group descriptors",
                          StructureType::ExtGroupDescriptors);
                facts.structures.back().entrySize = static_cast<std::uint32_t>(descSize);
            }
        }
    }
    return facts;
}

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

// The file system in `length` bytes from `offset`, if libblkid knows one: its extent (up to
// its own end, where it says where that is), the block of its superblock or boot sector, and
// its other structures. `partition` is the number of the partition it is in, or 0.
void probeFileSystem(int fd, const VolumeReader& read, std::int64_t offset, std::int64_t length, int partition,
                     VolumeLayout& layout)
{
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, offset, length) != 0)
        return;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
    blkid_probe_enable_partitions(probe.get(), 0);
    std::string type;
    std::string label;
    if (blkid_do_safeprobe(probe.get()) == 0) {
        type = value(probe.get(), "TYPE");
        label = value(probe.get(), "LABEL");
    } else if (looksLikeFat(read, offset)) {
        // libblkid refuses a FAT32 volume whose FSInfo sector fails its signatures, though its
        // boot sector is sound and fsck.fat reads it: it is a FAT volume with a damaged FSInfo.
        // Its label is the boot sector's.
        type = "vfat";
        label = fatBootLabel(read, offset);
    }
    if (type.empty())
        return;
    const std::int64_t first = offset / BlockSize;
    std::int64_t last = (offset + length) / BlockSize - 1;
    FileSystemFacts facts = factsOf(read, type, offset);
    if (facts.bytes > length && facts.bytes < (std::int64_t{1} << 60)) {
        // It says it is larger than the space it has: the layout cuts it at the volume's end,
        // and says so.
        last = first + (facts.bytes + BlockSize - 1) / BlockSize - 1;
    } else if (facts.bytes > 0 && facts.bytes < length) {
        // It ends before the space it was given does: what follows is not the file system's.
        const std::int64_t end = first + (facts.bytes + BlockSize - 1) / BlockSize - 1;
        Region unused{Region::Kind::Unused, end + 1, last,
                      partition > 0 ? "free space in partition " + std::to_string(partition)
                                    : std::string("free space after the file system"),
                      0, {}};
        layout.add(std::move(unused));
        last = end;
    }
    layout.add({Region::Kind::FileSystem, first, last, type, 0, label.empty() ? type : type + " \"" + label + "\""});
    std::string magic = value(probe.get(), "SBMAGIC_OFFSET");
    if (magic.empty() && type == "vfat")
        magic = "0";
    if (!magic.empty()) {
        const std::int64_t block = (offset + std::strtoll(magic.c_str(), nullptr, 10)) / BlockSize;
        Region super{Region::Kind::Superblock, block, block, superblockName(type), 0, {}};
        super.base = offset;
        if (type == "vfat") {
            super.structure = StructureType::FatBoot;
        } else if (type == "exfat") {
            super.structure = StructureType::ExfatBoot;
        } else if (type == "ntfs") {
            super.structure = StructureType::NtfsBoot;
        } else if (type == "ext2" || type == "ext3" || type == "ext4") {
            // The superblock is 1024 bytes from the file system's start, and 1024 long.
            super.first = first + 2;
            super.last = first + 3;
            super.structure = StructureType::ExtSuperblock;
        }
        layout.add(std::move(super));
    }
    for (Region& structure : facts.structures)
        if (structure.last <= last)
            layout.add(std::move(structure));
}

// The names libfdisk gives the table's structures, in the words people use.
std::string structureName(std::string_view name)
{
    if (name == "PMBR")
        return "Protective MBR";
    if (name == "GPT Header")
        return "GPT header (primary)";
    if (name == "GPT Entries")
        return "GPT entries";
    if (name == "GPT Backup Entries")
        return "Backup GPT entries";
    if (name == "GPT Backup Header")
        return "Backup GPT header";
    return std::string(name); // "MBR", "EBR", and whatever other tables have
}

void addStructures(int fd, VolumeLayout& layout, Context& context)
{
    context.reset(fdisk_new_context());
    if (!context || fdisk_assign_device_by_fd(context.get(), fd, "volume", 1) != 0 || !fdisk_has_label(context.get()))
        return;
    std::uint64_t sector = fdisk_get_sector_size(context.get());
    if (sector < BlockSize)
        sector = BlockSize;
    for (int n = 0; n < 256; ++n) {
        const char* name = nullptr;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        if (fdisk_locate_disklabel(context.get(), n, &name, &offset, &size) != 0 || !name)
            break;
        if (size == 0)
            continue;
        // A structure takes whole logical sectors: on a 4Kn disk the GPT header's sector is
        // blocks 8 to 15, though the header itself is shorter.
        const std::uint64_t start = offset - offset % sector;
        const std::uint64_t end = (offset + size + sector - 1) / sector * sector;
        const auto first = static_cast<std::int64_t>(start / BlockSize);
        const auto last = static_cast<std::int64_t>(end / BlockSize) - 1;
        Region region{Region::Kind::Structure, first, last, structureName(name), 0, {}};
        const std::string_view kind(name);
        region.structure = kind == "MBR" ? StructureType::Mbr
                         : kind == "EBR" ? StructureType::Ebr
                         : kind == "PMBR" ? StructureType::ProtectiveMbr
                                          : StructureType::None;
        layout.add(std::move(region));
    }
}

// A partition's type in words: libfdisk's name for it, or the code or GUID itself.
std::string typeName(blkid_partition partition, fdisk_context* context)
{
    const char* typeString = blkid_partition_get_type_string(partition);
    const int code = blkid_partition_get_type(partition);
    fdisk_label* label = context ? fdisk_get_label(context, nullptr) : nullptr;
    fdisk_parttype* type = nullptr;
    if (label && typeString)
        type = fdisk_label_get_parttype_from_string(label, typeString);
    else if (label && code)
        type = fdisk_label_get_parttype_from_code(label, static_cast<unsigned>(code));
    if (type && fdisk_parttype_get_name(type))
        return fdisk_parttype_get_name(type);
    if (typeString)
        return typeString;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", code);
    return hex;
}

bool isExtended(blkid_partition partition)
{
    const int code = blkid_partition_get_type(partition);
    return blkid_partition_is_extended(partition) || code == 0x05 || code == 0x0f || code == 0x85;
}


// ---- The GPT, read and checked here ----------------------------------------------------------
//
// libblkid and libfdisk take a GPT as a whole or not at all: a truncated image (the backup
// header gone) or one unreadable sector in the entry array loses every partition, and neither
// says which header failed which check. The table is small and its checks are exact, so it is
// read here as sgdisk reads it: the primary header and its entries when they pass their CRCs,
// else the backup's, else what there is.

struct GptCopy {
    bool readable = false;  // the header's sector could be read
    bool valid = false;     // signature, size, CRC and own LBA all right
    std::string damage;     // the header's, in a few words
    std::int64_t lba = 0;   // where it lies
    std::uint64_t alternate = 0, entriesLba = 0, count = 0, entrySize = 0;
    std::uint32_t entriesCrc = 0;
    std::vector<std::uint8_t> entries;
    std::uint32_t entriesUnreadable = 0; // bytes of the array that could not be read
    bool entriesSound = false;           // read whole and matching the CRC
};

constexpr std::size_t MostGptEntryBytes = 4u << 20;

GptCopy readGptCopy(const VolumeReader& read, std::uint32_t sector, std::int64_t lba, std::int64_t lastLba, bool primary)
{
    GptCopy copy;
    copy.lba = lba;
    std::vector<std::uint8_t> bytes;
    if (readStructureBytes(read, lba * sector, sector, bytes) != 0) {
        copy.damage = "unreadable";
        return copy;
    }
    copy.readable = true;
    StructureContext c;
    c.sectorSize = sector;
    c.firstByte = lba * sector;
    c.lastLba = lastLba;
    c.primary = primary;
    const DecodedStructure header = decodeStructure(StructureType::GptHeader, bytes.data(), bytes.size(), c);
    copy.damage = header.damage;
    copy.valid = header.damage.empty();
    if (!copy.valid)
        return copy;
    copy.alternate = le(bytes, 32, 8);
    copy.entriesLba = le(bytes, 72, 8);
    copy.count = le(bytes, 80, 4);
    copy.entrySize = le(bytes, 84, 4);
    copy.entriesCrc = static_cast<std::uint32_t>(le(bytes, 88, 4));
    if (copy.count * copy.entrySize > MostGptEntryBytes || copy.entriesLba > static_cast<std::uint64_t>(lastLba)) {
        copy.valid = false;
        copy.damage = "entries out of reach";
        return copy;
    }
    copy.entriesUnreadable = readStructureBytes(read, static_cast<std::int64_t>(copy.entriesLba) * sector,
                                                copy.count * copy.entrySize, copy.entries);
    copy.entriesSound = copy.entriesUnreadable == 0 && checksum::crc32(copy.entries.data(), copy.entries.size()) == copy.entriesCrc;
    return copy;
}

struct GptPartition {
    int number = 0;
    std::int64_t firstLba = 0, lastLba = 0;
    std::string type; // the type GUID
    std::string name;
};

// The partitions in `copy`'s entries, but none from entries that could not be read.
std::vector<GptPartition> gptPartitions(const GptCopy& copy)
{
    std::vector<GptPartition> list;
    for (std::uint64_t i = 0; i < copy.count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i * copy.entrySize);
        if (at + 128 > copy.entries.size())
            break;
        const std::uint8_t* e = copy.entries.data() + at;
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; }))
            continue;
        GptPartition p;
        p.number = static_cast<int>(i + 1);
        p.firstLba = static_cast<std::int64_t>(le(copy.entries, at + 32, 8) & 0x7FFFFFFFFFFFFFFFull);
        p.lastLba = static_cast<std::int64_t>(le(copy.entries, at + 40, 8) & 0x7FFFFFFFFFFFFFFFull);
        p.type = guidText(e);
        DecodedStructure one = decodeStructure(StructureType::GptEntries, e, 128, StructureContext{});
        for (const StructureField& f : one.fields)
            if (f.name == "Name" && f.value.size() >= 2)
                p.name = f.value.substr(1, f.value.size() - 2);
        if (p.lastLba >= p.firstLba)
            list.push_back(std::move(p));
    }
    return list;
}

// Whether block 0 is a protective MBR (or unreadable, or no MBR at all): a GPT may be read.
bool mayHoldGpt(const VolumeReader& read)
{
    std::vector<std::uint8_t> mbr;
    if (readStructureBytes(read, 0, BlockSize, mbr) != 0 || le(mbr, 510, 2) != 0xAA55)
        return true;
    for (std::size_t i = 0; i < 4; ++i)
        if (mbr[446 + 16 * i + 4] == 0xEE)
            return true;
    return false;
}

// Reads the GPT; false when neither header is a GPT header.
bool addGpt(const VolumeReader& read, std::uint32_t sector, std::int64_t sizeBytes, VolumeLayout& layout,
            std::vector<GptPartition>& partitions)
{
    const std::int64_t lastLba = sizeBytes / sector - 1;
    if (lastLba < 2 || !mayHoldGpt(read))
        return false;
    const GptCopy primary = readGptCopy(read, sector, 1, lastLba, true);
    // The backup is where the primary says, else at the last sector.
    std::int64_t backupLba = lastLba;
    bool backupPastEnd = false;
    if (primary.valid) {
        if (primary.alternate > static_cast<std::uint64_t>(lastLba))
            backupPastEnd = true;
        else if (primary.alternate > 1)
            backupLba = static_cast<std::int64_t>(primary.alternate);
    }
    GptCopy backup;
    if (!backupPastEnd)
        backup = readGptCopy(read, sector, backupLba, lastLba, false);
    if (!primary.valid && !backup.valid)
        return false;

    const GptCopy* used = nullptr;
    std::string note;
    const auto why = [](const GptCopy& copy) {
        if (!copy.valid)
            return copy.damage == "unreadable" ? std::string("its header cannot be read") : "its header is damaged: " + copy.damage;
        return copy.entriesUnreadable ? std::string("its entries cannot all be read") : std::string("its entries are damaged: CRC mismatch");
    };
    if (primary.valid && primary.entriesSound) {
        used = &primary;
        if (backupPastEnd)
            note = "the backup GPT is missing: the disk ends before LBA " + std::to_string(primary.alternate);
        else if (!backup.valid || !backup.entriesSound)
            note = "the backup GPT is damaged: " + why(backup);
    } else if (backup.valid && backup.entriesSound) {
        used = &backup;
        note = "partitions from the backup GPT: the primary is damaged (" + why(primary) + ")";
    } else {
        used = primary.valid ? &primary : &backup;
        note = std::string(used == &primary ? "the primary GPT" : "the backup GPT") + " serves as it stands: " + why(*used)
               + (backupPastEnd ? "; the backup GPT is missing" : "");
    }
    layout.setTableNote(note);

    const std::int64_t perSector = sector / BlockSize;
    const auto area = [&](std::int64_t lba, std::int64_t sectors, const std::string& name, StructureType type,
                          const std::string& damage, std::uint32_t entrySize = 0) {
        Region r{Region::Kind::Structure, lba * perSector, (lba + sectors) * perSector - 1, name, 0, {}};
        r.structure = type;
        r.damage = damage;
        r.base = lba * sector;
        r.entrySize = entrySize;
        layout.add(std::move(r));
    };
    // A hybrid MBR keeps partitions of its own beside the protective entry, for systems that
    // read no GPT: said, for they may disagree with the GPT.
    std::string mbrName = "Protective MBR";
    if (std::vector<std::uint8_t> mbr; readStructureBytes(read, 0, BlockSize, mbr) == 0 && le(mbr, 510, 2) == 0xAA55) {
        int own = 0;
        for (std::size_t entry = 0; entry < 4; ++entry) {
            const std::uint64_t type = le(mbr, 446 + entry * 16 + 4, 1);
            own += type != 0 && type != 0xEE ? 1 : 0;
        }
        if (own > 0)
            mbrName = "Hybrid MBR (a protective entry and " + std::to_string(own) + (own == 1 ? " partition" : " partitions")
                      + " of its own)";
    }
    area(0, 1, mbrName, StructureType::ProtectiveMbr, {});
    area(1, 1, "GPT header (primary)", StructureType::GptHeader, primary.damage);

    // The entry arrays: the primary's where its header says (else at LBA 2, where they belong),
    // sized as the header in use says; each checked against the CRC of the header in use.
    const auto arraySectors = [&](const GptCopy& c) {
        return static_cast<std::int64_t>((c.count * c.entrySize + sector - 1) / sector);
    };
    const auto arrayDamage = [&](const GptCopy& owner, std::int64_t lba) -> std::string {
        if (&owner == used || owner.valid) {
            if (owner.entriesUnreadable)
                return "unreadable";
            return owner.entriesSound ? std::string() : std::string("CRC mismatch");
        }
        // A damaged header's array is checked against the CRC of the header in use.
        std::vector<std::uint8_t> bytes;
        if (readStructureBytes(read, lba * sector, used->count * used->entrySize, bytes) != 0)
            return "unreadable";
        return checksum::crc32(bytes.data(), bytes.size()) == used->entriesCrc ? std::string() : std::string("CRC mismatch");
    };
    const std::int64_t primaryArray = primary.valid ? static_cast<std::int64_t>(primary.entriesLba) : 2;
    const GptCopy& primaryShape = primary.valid ? primary : *used;
    auto addArray = [&](const GptCopy& owner, const GptCopy& shape, std::int64_t lba, const std::string& name) {
        area(lba, arraySectors(shape), name, StructureType::GptEntries, arrayDamage(owner, lba),
             static_cast<std::uint32_t>(shape.entrySize));
    };
    addArray(primary, primaryShape, primaryArray, "GPT entries");
    if (!backupPastEnd) {
        const GptCopy& backupShape = backup.valid ? backup : *used;
        const std::int64_t backupArray = backup.valid ? static_cast<std::int64_t>(backup.entriesLba)
                                                      : backupLba - arraySectors(backupShape);
        if (backupArray > 1 && backupArray < backupLba)
            addArray(backup, backupShape, backupArray, "Backup GPT entries");
        area(backupLba, 1, "Backup GPT header", StructureType::GptHeader, backup.damage);
    }
    partitions = gptPartitions(*used);
    return true;
}

// Every structure's checks, made once the layout is known: what fails is said with its name.
void checkStructures(const VolumeReader& read, VolumeLayout& layout)
{
    for (std::size_t i = 0; i < layout.regions().size(); ++i) {
        const Region& region = layout.regions()[i];
        if (region.structure == StructureType::None || !region.damage.empty())
            continue;
        // An array is decoded a block at a time: its entries' checks are in every block.
        const bool array = region.structure == StructureType::GptEntries || region.structure == StructureType::ExtGroupDescriptors;
        const std::int64_t last = array ? std::min(region.last, region.first + 255) : region.first;
        for (std::int64_t block = region.first; block <= last; ++block) {
            const std::optional<DecodedStructure> decoded = decodeRegion(read, layout, region, block);
            if (decoded && !decoded->damage.empty()) {
                layout.setDamage(i, decoded->damage);
                break;
            }
        }
    }
}

VolumeReader readerOf(int fd)
{
    return [fd](std::int64_t offset, char* buffer, std::size_t length) {
        std::size_t done = 0;
        if (!platform::readAt(fd, buffer, length, offset, done) && done == 0)
            return VolumeRead::failed(platform::lastError());
        return VolumeRead::of(static_cast<long long>(done));
    };
}

} // namespace

VolumeLayout probe(int fd, std::int64_t sizeBytes, int* error, const VolumeReader* through)
{
    if (error)
        *error = 0;
    VolumeLayout layout;
    layout.setLastBlock(sizeBytes / BlockSize - 1);
    const VolumeReader read = through ? *through : readerOf(fd);
    const int logical = platform::logicalSectorSize(fd);
    const std::uint32_t sector = logical >= BlockSize && logical % BlockSize == 0 ? static_cast<std::uint32_t>(logical) : BlockSize;
    layout.setSectorSize(sector);

    std::vector<GptPartition> gpt;
    if (addGpt(read, sector, sizeBytes, layout, gpt)) {
        for (const GptPartition& p : gpt) {
            const std::int64_t perSector = sector / BlockSize;
            const std::int64_t first = p.firstLba * perSector;
            const std::int64_t count = (p.lastLba - p.firstLba + 1) * perSector;
            const std::string type = gptTypeName(p.type);
            std::string detail = p.name.empty() ? std::string() : "\"" + p.name + "\" ";
            detail += "(" + (type.empty() ? p.type : type) + ")";
            layout.add({Region::Kind::Partition, first, first + count - 1, "partition", p.number, detail});
            if (first <= layout.lastBlockNumber())
                probeFileSystem(fd, read, first * BlockSize, std::min(count, layout.lastBlockNumber() + 1 - first) * BlockSize,
                                p.number, layout);
        }
        checkStructures(read, layout);
        layout.finish();
        return layout;
    }

    Probe whole(blkid_new_probe());
    if (!whole || blkid_probe_set_device(whole.get(), fd, 0, sizeBytes) != 0)
        return layout;
    blkid_probe_enable_superblocks(whole.get(), 1);
    blkid_probe_set_superblocks_flags(whole.get(), BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(whole.get(), 1);
    blkid_probe_set_partitions_flags(whole.get(), BLKID_PARTS_MAGIC | BLKID_PARTS_ENTRY_DETAILS);
    errno = 0;
    if (blkid_do_safeprobe(whole.get()) == -1 && errno == EIO) {
        if (error)
            *error = EIO;
        return layout;
    }

    blkid_partlist partitions = blkid_probe_get_partitions(whole.get());
    const int count = partitions ? blkid_partlist_numof_partitions(partitions) : 0;
    // A table with no partitions next to a file system is the file system's boot sector
    // looking like an MBR (FAT, exFAT): the volume holds the file system alone.
    if (count <= 0) {
        probeFileSystem(fd, read, 0, sizeBytes, 0, layout);
        checkStructures(read, layout);
        layout.finish();
        return layout;
    }

    Context context;
    addStructures(fd, layout, context);
    std::int64_t extendedStart = -1;
    for (int i = 0; i < count; ++i) {
        blkid_partition partition = blkid_partlist_get_partition(partitions, i);
        const std::int64_t start = blkid_partition_get_start(partition); // in 512-byte sectors
        const std::int64_t size = blkid_partition_get_size(partition);
        if (start < 0 || size <= 0)
            continue;
        const char* name = blkid_partition_get_name(partition);
        std::string detail = name && *name ? "\"" + std::string(name) + "\" " : std::string();
        detail += "(" + std::string(blkid_partition_is_logical(partition) ? "logical, " : "")
                  + typeName(partition, context.get()) + ")";
        const int number = blkid_partition_get_partno(partition);
        layout.add({Region::Kind::Partition, start, start + size - 1, "partition", number, detail});
        if (isExtended(partition)) {
            if (extendedStart < 0)
                extendedStart = start;
        } else {
            probeFileSystem(fd, read, start * BlockSize, size * BlockSize, number, layout);
        }
    }
    // An EBR's second entry counts from the extended partition's start.
    for (std::size_t i = 0; i < layout.regions().size(); ++i)
        if (layout.regions()[i].structure == StructureType::Ebr && extendedStart >= 0)
            layout.setBase(i, extendedStart * BlockSize);
    checkStructures(read, layout);
    layout.finish();
    return layout;
}

} // namespace layout
