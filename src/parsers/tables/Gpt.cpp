#include "parsers/tables/Gpt.h"

#include "parsers/BootSectors.h"
#include "parsers/Checksums.h"
#include "parsers/StructureDecoders.h"

#include <algorithm>
#include <string>
#include <vector>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t width) { return readLE(b, offset, width); }

// The GPT, read and checked here.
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

} // namespace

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

} // namespace layout
