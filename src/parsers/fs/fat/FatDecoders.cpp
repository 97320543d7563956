// FAT12/16/32: the boot sector and its BIOS parameter block, FSInfo, folder entries.
#include "parsers/fs/fat/FatDecoders.h"

#include "parsers/Fields.h"

#include <cstring>

namespace layout::decoders {

namespace {

// ---- FAT ------------------------------------------------------------------------------------

constexpr FieldDef FatBpb[] = {
    {"Jump", 0, 3, Type::Bytes, LE, Show::Summary},
    {"OEM name", 3, 8, Type::Ascii, LE, Show::Text},
    {"Bytes per sector", 11, 2, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per cluster", 13, 1, Type::Unsigned, LE, Show::Decimal},
    {"Reserved sectors", 14, 2, Type::Unsigned, LE, Show::Decimal},
    {"Number of FATs", 16, 1, Type::Unsigned, LE, Show::Decimal},
    {"Root entries", 17, 2, Type::Unsigned, LE, Show::Decimal},
    {"Total sectors (16-bit)", 19, 2, Type::Unsigned, LE, Show::Decimal},
    {"Media", 21, 1, Type::Unsigned, LE, Show::Hex},
    {"Sectors per FAT (16-bit)", 22, 2, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per track", 24, 2, Type::Unsigned, LE, Show::Decimal},
    {"Heads", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Hidden sectors", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Total sectors (32-bit)", 32, 4, Type::Unsigned, LE, Show::Decimal},
};
// These offsets start at 36, the same place as the FAT12/16 rows, so only one of the two tables
// can fit a given boot sector.
constexpr FieldDef Fat32Ext[] = {
    {"Sectors per FAT", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 40, 2, Type::Unsigned, LE, Show::Hex},
    {"Version", 42, 2, Type::Unsigned, LE, Show::Hex},
    {"Root cluster", 44, 4, Type::Unsigned, LE, Show::Decimal},
    {"FSInfo sector", 48, 2, Type::Unsigned, LE, Show::Decimal},
    {"Backup boot sector", 50, 2, Type::Unsigned, LE, Show::Decimal},
    {"Reserved", 52, 12, Type::Bytes, LE, Show::Summary},
    {"Drive number", 64, 1, Type::Unsigned, LE, Show::Hex},
    {"Reserved (NT)", 65, 1, Type::Unsigned, LE, Show::Hex},
    {"Boot signature", 66, 1, Type::Unsigned, LE, Show::Hex},
    {"Volume ID", 67, 4, Type::Unsigned, LE, Show::Hex},
    {"Volume label", 71, 11, Type::Ascii, LE, Show::Text},
    {"File system type", 82, 8, Type::Ascii, LE, Show::Text},
};
// The same six fields that end the FAT32 layout, 28 bytes earlier: the drive number is at 36
// instead of 64, the label at 43 instead of 71.
constexpr FieldDef Fat16Ext[] = {
    {"Drive number", 36, 1, Type::Unsigned, LE, Show::Hex},
    {"Reserved (NT)", 37, 1, Type::Unsigned, LE, Show::Hex},
    {"Boot signature", 38, 1, Type::Unsigned, LE, Show::Hex},
    {"Volume ID", 39, 4, Type::Unsigned, LE, Show::Hex},
    {"Volume label", 43, 11, Type::Ascii, LE, Show::Text},
    {"File system type", 54, 8, Type::Ascii, LE, Show::Text},
};
// The rows fill the sector without gaps, ending at 508 + 4 = 512. decodeFsInfo finds fields by
// these names, so a name changed here must change there too.
constexpr FieldDef FsInfo[] = {
    {"Lead signature", 0, 4, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 4, 480, Type::Bytes, LE, Show::Summary},
    {"Structure signature", 484, 4, Type::Unsigned, LE, Show::Hex},
    {"Free clusters", 488, 4, Type::Unsigned, LE, Show::Decimal},
    {"Next free cluster", 492, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved (2)", 496, 12, Type::Bytes, LE, Show::Summary},
    {"Trail signature", 508, 4, Type::Unsigned, LE, Show::Hex},
};

// ---- FAT folder entries ---------------------------------------------------------------------

constexpr FieldDef FatShortEntry[] = {
    {"Name", 0, 8, Type::Ascii, LE, Show::Text},
    {"Extension", 8, 3, Type::Ascii, LE, Show::Text},
    {"Attributes", 11, 1, Type::Unsigned, LE, Show::Hex},
    {"Reserved (NT)", 12, 1, Type::Unsigned, LE, Show::Hex},
    {"Creation time (tenths)", 13, 1, Type::Unsigned, LE, Show::Decimal},
    {"Creation time", 14, 2, Type::Unsigned, LE, Show::Hex},
    {"Creation date", 16, 2, Type::Unsigned, LE, Show::Hex},
    {"Access date", 18, 2, Type::Unsigned, LE, Show::Hex},
    {"First cluster (high)", 20, 2, Type::Unsigned, LE, Show::Decimal},
    {"Modification time", 22, 2, Type::Unsigned, LE, Show::Hex},
    {"Modification date", 24, 2, Type::Unsigned, LE, Show::Hex},
    {"First cluster (low)", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Size", 28, 4, Type::Unsigned, LE, Show::Decimal},
};
// A long-name entry holds 5 + 6 + 2 = 13 UTF-16 characters in three pieces. Its attributes sit at
// byte 11 as in a short entry, so the decoder can read that byte before it knows which layout
// applies.
constexpr FieldDef FatLongEntry[] = {
    {"Sequence", 0, 1, Type::Unsigned, LE, Show::Hex},
    {"Name characters 1 to 5", 1, 10, Type::Utf16, LE, Show::Text},
    {"Attributes", 11, 1, Type::Unsigned, LE, Show::Hex},
    {"Type", 12, 1, Type::Unsigned, LE, Show::Decimal},
    {"Checksum", 13, 1, Type::Unsigned, LE, Show::Hex},
    {"Name characters 6 to 11", 14, 12, Type::Utf16, LE, Show::Text},
    {"First cluster", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Name characters 12 and 13", 28, 4, Type::Utf16, LE, Show::Text},
};

// Unpacks a 16-bit date: 7 bits of years since 1980, 4 of month, 5 of day. 0x5A21 gives 45, 1 and
// 1, so 2025-01-01. Nothing is range-checked, so 0 comes out as 1980-00-00.
std::string fatDate(std::uint64_t v)
{
    // The latest year a 16-bit value can give is 1980 + 127 = 2107, so the text is ten characters
    // and its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(1980 + (v >> 9)), static_cast<unsigned>((v >> 5) & 15),
                  static_cast<unsigned>(v & 31));
    return text;
}

// Unpacks a 16-bit time: 5 bits of hours, 6 of minutes, 5 of seconds counted in twos. 0x6C2F gives
// 13, 33 and 15, so 13:33:30.
std::string fatTime(std::uint64_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(v >> 11), static_cast<unsigned>((v >> 5) & 63),
                  static_cast<unsigned>((v & 31) * 2));
    return text;
}

// The checksum of a short name that its long-name entries carry.
std::uint8_t shortNameChecksum(const std::uint8_t* name)
{
    std::uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256. After 'A' the sum is
    // 0x41; a space then gives 0x80 + 0x20 + 0x20 = 0xC0. The 11 bytes are the name and extension
    // together, padding included.
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name[i]);
    return sum;
}

} // namespace

// Adds the fields first, so that a damaged sector is still shown, then checks the values, and
// works out link targets only once the sector and cluster sizes are known to be usable.
void decodeFatBoot(Builder& b, const StructureContext& c)
{
    b.add(FatBpb);
    // A zero 16-bit FAT size marks FAT32, which keeps its size in the 32-bit field at 36. Input
    // too short to hold the field is treated as FAT12/16.
    const bool fat32 = b.has(22, 2) && b.u(22, 2) == 0;
    if (fat32)
        b.add(Fat32Ext);
    else
        b.add(Fat16Ext);
    b.add(MbrTail);
    b.signature55AA(510);
    // The checks below read from the common parameter block, which ends at byte 36; shorter input
    // would have nothing to check.
    if (!b.has(0, 36))
        return;
    const std::uint64_t bps = b.u(11, 2);
    const std::uint64_t spc = b.u(13, 1);
    if (!powerOfTwo(bps, 512, 4096))
        b.problem(b.field("Bytes per sector"), "Bytes per sector " + decimal(bps) + " is not 512, 1024, 2048 or 4096",
                  "bad bytes per sector");
    if (!powerOfTwo(spc, 1, 128))
        b.problem(b.field("Sectors per cluster"), "Sectors per cluster " + decimal(spc) + " is not a power of two up to 128",
                  "bad sectors per cluster");
    if (b.u(16, 1) == 0)
        b.problem(b.field("Number of FATs"), "There are no FATs", "no FATs");
    if (b.u(14, 2) == 0)
        b.problem(b.field("Reserved sectors"), "Reserved sectors is 0: the boot sector itself is reserved",
                  "no reserved sectors");
    // Both faults are already reported by now. The targets multiply and divide by these sizes, and
    // a sector size of 0 would mean a division by zero below.
    if (!powerOfTwo(bps, 512, 4096) || !powerOfTwo(spc, 1, 128))
        return;
    // Where the fields point, in blocks of the volume.
    const std::int64_t fs = c.base / BlockSize;
    // Turns a sector number of the volume into an absolute block. Volume sectors may be larger
    // than blocks: with 4096-byte sectors and 512-byte blocks, sector 6 lies 48 blocks after the
    // start.
    const auto sectors = [&](std::uint64_t n) { return fs + static_cast<std::int64_t>(n * bps / BlockSize); };
    // The first FAT follows the reserved sectors directly, so their count is also its sector
    // number.
    if (StructureField* f = b.field("Reserved sectors"))
        f->target = sectors(b.u(14, 2));
    if (fat32) {
        const FatBoot boot = fatBoot(b.span());
        // 0 and 0xFFFF both stand for no such sector; following 0 would lead back to the boot
        // sector itself.
        if (StructureField* f = b.field("FSInfo sector"); f && boot.fsInfoSector != 0 && boot.fsInfoSector != 0xFFFF)
            f->target = sectors(boot.fsInfoSector);
        if (StructureField* f = b.field("Backup boot sector"); f && boot.backupBootSector != 0 && boot.backupBootSector != 0xFFFF)
            f->target = sectors(boot.backupBootSector);
        const std::uint64_t root = boot.rootCluster;
        // Data clusters are numbered from 2, and values from 0x0FFFFFF7 up are bad-cluster and
        // end-of-chain marks. dataOffset is in bytes, hence the division: with data at sector 2080
        // and 8 sectors per cluster, cluster 5 starts at 2080 + 3 * 8 = 2104.
        if (StructureField* f = b.field("Root cluster"); f && root >= 2 && root < 0x0FFFFFF7)
            f->target = sectors(boot.dataOffset() / bps + (root - 2) * spc);
    }
}

void decodeFsInfo(Builder& b)
{
    b.add(FsInfo);
    const struct {
        const char* name;
        std::size_t offset;
        std::uint32_t expected;
    } signatures[] = {{"Lead signature", 0, 0x41615252}, {"Structure signature", 484, 0x61417272},
                      {"Trail signature", 508, 0xAA550000}};
    // A signature that lies past the end of short input is skipped, not reported as wrong.
    for (const auto& s : signatures) {
        if (!b.has(s.offset, 4))
            continue;
        const std::uint64_t v = b.u(s.offset, 4);
        if (v != s.expected)
            b.problem(b.field(s.name), std::string(s.name) + " is " + hexText(v, 4) + "; it should be " + hexText(s.expected, 4),
                      "bad signature");
    }
    // All ones means the count was never recorded. The note is appended, so the raw number stays
    // visible.
    if (StructureField* f = b.field("Free clusters"); f && b.u(488, 4) == 0xFFFFFFFF)
        f->value += " (not known)";
    if (StructureField* f = b.field("Next free cluster"); f && b.u(492, 4) == 0xFFFFFFFF)
        f->value += " (not known)";
}

void decodeFatDirectory(Builder& b, const StructureContext& c)
{
    // Numbering continues from firstEntry because the bytes may come from the middle of a folder.
    // A trailing piece shorter than 32 bytes is not decoded.
    for (std::size_t at = 0, n = c.firstEntry; at + 32 <= b.size; at += 32, ++n) {
        const std::string group = "Entry " + std::to_string(n);
        const std::uint8_t first = b.bytes[at];
        const std::uint8_t attributes = b.bytes[at + 11];
        if (first == 0) {
            // The end of the folder: the rest of the entries are unused.
            StructureField f;
            f.group = group;
            f.name = "End of the folder";
            f.value = "0x00: no entries after this one";
            f.offset = static_cast<std::uint32_t>(at);
            f.size = 32;
            b.out.fields.push_back(std::move(f));
            break;
        }
        // Read-only, hidden, system and volume label set together mark a long-name entry; the mask
        // ignores the top two bits.
        if ((attributes & 0x3F) == 0x0F && first != 0xE5) {
            b.add(FatLongEntry, at, group + " (long name)");
            const std::string g = group + " (long name)";
            // The low five bits are the part number and 0x40 flags the last part, so 0x43 reads
            // "part 3, the last".
            if (StructureField* f = b.field("Sequence", g))
                f->value += " (part " + std::to_string(first & 0x1F) + ((first & 0x40) ? ", the last" : "") + ")";
            // The checksum is that of the short name after the run of long-name entries.
            std::size_t next = at + 32;
            // Long-name entries precede their short entry, so this steps over the remaining parts.
            // With parts at 0, 32 and 64, all three are compared with the short entry at 96.
            while (next + 32 <= b.size && (b.bytes[next + 11] & 0x3F) == 0x0F)
                next += 32;
            // No comparison is made when the short entry lies beyond these bytes, or is an end
            // mark or deleted: deletion overwrites the first name byte, which changes the
            // checksum.
            if (next + 32 <= b.size && b.bytes[next] != 0 && b.bytes[next] != 0xE5) {
                const std::uint8_t expected = shortNameChecksum(b.bytes + next);
                if (b.bytes[at + 13] != expected)
                    b.problem(b.field("Checksum", g), g + ": checksum is " + hexText(b.bytes[at + 13], 1)
                                                          + "; the short name after it gives " + hexText(expected, 1),
                              "long-name checksum mismatch");
            }
            continue;
        }
        // Field names repeat from entry to entry, so the group is what lets the lookups below find
        // this entry's fields.
        const std::string g = first == 0xE5 ? group + " (deleted)" : group;
        b.add(FatShortEntry, at, g);
        if (StructureField* f = b.field("Attributes", g)) {
            std::string words;
            // Words are joined in bit order: 0x21 gives "read-only, archive".
            for (const auto& [bit, word] : {std::pair{1u, "read-only"}, std::pair{2u, "hidden"}, std::pair{4u, "system"},
                                            std::pair{8u, "volume label"}, std::pair{16u, "folder"}, std::pair{32u, "archive"}})
                if (attributes & bit)
                    words += (words.empty() ? "" : ", ") + std::string(word);
            if (!words.empty())
                f->value += " (" + words + ")";
        }
        // The date replaces the hex value. The field's offset already counts from the start of the
        // buffer, so the entry's position is not added again.
        for (const char* name : {"Creation date", "Access date", "Modification date"})
            if (StructureField* f = b.field(name, g))
                f->value = fatDate(b.u(f->offset, 2));
        for (const char* name : {"Creation time", "Modification time"})
            if (StructureField* f = b.field(name, g))
                f->value = fatTime(b.u(f->offset, 2));
        // The number is stored in two halves: high 1 and low 5 make 65541.
        const std::uint64_t cluster = (b.u(at + 20, 2) << 16) | b.u(at + 26, 2);
        // Without known geometry there is no place to point to, and clusters 0 and 1 hold no data;
        // an empty file has 0 here.
        if (c.clusterBytes > 0 && cluster >= 2)
            if (StructureField* f = b.field("First cluster (low)", g))
                f->target = (c.base + c.dataStart + static_cast<std::int64_t>(cluster - 2) * c.clusterBytes) / BlockSize;
    }
}

} // namespace layout::decoders
