// ext2/3/4: the superblock, the group descriptors, the inodes, with their checksums.
#include "parsers/fs/ext/ExtDecoders.h"

#include "parsers/Fields.h"

#include "parsers/Checksums.h"

#include <vector>

namespace layout::decoders {

namespace {

// ---- ext2/3/4 -------------------------------------------------------------------------------

constexpr FieldDef ExtSuper[] = {
    {"Inodes count", 0, 4, Type::Unsigned, LE, Show::Decimal},
    {"Blocks count", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks count", 8, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks count", 12, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free inodes count", 16, 4, Type::Unsigned, LE, Show::Decimal},
    {"First data block", 20, 4, Type::Unsigned, LE, Show::Decimal},
    {"Log block size", 24, 4, Type::Unsigned, LE, Show::Decimal},
    {"Log cluster size", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Blocks per group", 32, 4, Type::Unsigned, LE, Show::Decimal},
    {"Clusters per group", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inodes per group", 40, 4, Type::Unsigned, LE, Show::Decimal},
    {"Last mount time", 44, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Last write time", 48, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Mount count", 52, 2, Type::Unsigned, LE, Show::Decimal},
    {"Maximum mount count", 54, 2, Type::Signed, LE, Show::Decimal},
    {"Magic", 56, 2, Type::Unsigned, LE, Show::Hex},
    {"State", 58, 2, Type::Unsigned, LE, Show::Hex},
    {"Errors behaviour", 60, 2, Type::Unsigned, LE, Show::Decimal},
    {"Minor revision", 62, 2, Type::Unsigned, LE, Show::Decimal},
    {"Last check", 64, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Check interval", 68, 4, Type::Unsigned, LE, Show::Decimal},
    {"Creator OS", 72, 4, Type::Unsigned, LE, Show::Decimal},
    {"Revision", 76, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks uid", 80, 2, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks gid", 82, 2, Type::Unsigned, LE, Show::Decimal},
    {"First inode", 84, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode size", 88, 2, Type::Unsigned, LE, Show::Decimal},
    {"Block group number", 90, 2, Type::Unsigned, LE, Show::Decimal},
    {"Compatible features", 92, 4, Type::Unsigned, LE, Show::Hex},
    {"Incompatible features", 96, 4, Type::Unsigned, LE, Show::Hex},
    {"Read-only compatible features", 100, 4, Type::Unsigned, LE, Show::Hex},
    {"UUID", 104, 16, Type::Bytes, LE, Show::Summary},
    {"Volume name", 120, 16, Type::Ascii, LE, Show::Text},
    {"Last mounted on", 136, 64, Type::Ascii, LE, Show::Text},
    {"Reserved GDT blocks", 206, 2, Type::Unsigned, LE, Show::Decimal},
    {"Journal UUID", 208, 16, Type::Bytes, LE, Show::Summary},
    {"Journal inode", 224, 4, Type::Unsigned, LE, Show::Decimal},
    {"Journal device", 228, 4, Type::Unsigned, LE, Show::Decimal},
    {"Last orphan", 232, 4, Type::Unsigned, LE, Show::Decimal},
    {"Hash seed", 236, 16, Type::Bytes, LE, Show::Summary},
    {"Default hash version", 252, 1, Type::Unsigned, LE, Show::Decimal},
    {"Journal backup type", 253, 1, Type::Unsigned, LE, Show::Decimal},
    {"Group descriptor size", 254, 2, Type::Unsigned, LE, Show::Decimal},
    {"Default mount options", 256, 4, Type::Unsigned, LE, Show::Hex},
    {"First meta block group", 260, 4, Type::Unsigned, LE, Show::Decimal},
    {"File system created", 264, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Journal blocks", 268, 68, Type::Bytes, LE, Show::Summary},
    {"Blocks count (high)", 336, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks count (high)", 340, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks count (high)", 344, 4, Type::Unsigned, LE, Show::Decimal},
    {"Minimum extra inode size", 348, 2, Type::Unsigned, LE, Show::Decimal},
    {"Wanted extra inode size", 350, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 352, 4, Type::Unsigned, LE, Show::Hex},
    {"RAID stride", 356, 2, Type::Unsigned, LE, Show::Decimal},
    {"MMP interval", 358, 2, Type::Unsigned, LE, Show::Decimal},
    {"MMP block", 360, 8, Type::Unsigned, LE, Show::Decimal},
    {"RAID stripe width", 368, 4, Type::Unsigned, LE, Show::Decimal},
    {"Log groups per flex group", 372, 1, Type::Unsigned, LE, Show::Decimal},
    {"Checksum type", 373, 1, Type::Unsigned, LE, Show::Decimal},
    {"Kilobytes written", 376, 8, Type::Unsigned, LE, Show::Decimal},
    {"Error count", 404, 4, Type::Unsigned, LE, Show::Decimal},
    {"Checksum seed", 624, 4, Type::Unsigned, LE, Show::Hex},
    {"Checksum", 1020, 4, Type::Unsigned, LE, Show::Hex},
};

// Tested against the word at offset 100 of the superblock. When set without RoCompatMetadataCsum,
// a group descriptor carries a CRC-16.
constexpr std::uint32_t RoCompatGdtCsum = 0x10;
// Also tested at offset 100, and tested before RoCompatGdtCsum: with both bits set, the
// descriptors are checked by CRC-32C. It decides too whether the superblock and the inodes have a
// checksum to verify.
constexpr std::uint32_t RoCompatMetadataCsum = 0x400;
// Tested at offset 96, not 100. When set, the checksums of descriptors and inodes start from the
// word stored at offset 624 instead of from a CRC of the UUID.
constexpr std::uint32_t IncompatCsumSeed = 0x2000;

// Joins the words of the bits that are set, with spaces, in the table's order. A bit the table
// lacks adds nothing, so the caller keeps the raw number beside the words; no known bit gives an
// empty text.
std::string featureNames(std::uint64_t bits, const std::pair<std::uint32_t, const char*>* names, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        if (bits & names[i].first)
            text += (text.empty() ? "" : " ") + std::string(names[i].second);
    return text;
}

// The UUID as dumpe2fs prints it: its bytes in order.
std::string uuidText(const std::uint8_t* b)
{
    // Sixteen bytes give 32 hex digits and four dashes; with the closing null that is 37
    // characters, within the 40 here.
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}


// Offsets count from the start of one descriptor, and decodeExtGroups adds the table again for
// each. The block numbers here are the low 32 bits when descriptors are 64 bytes or more. The
// checksum at 30 is left out of its own calculation, or counted as zero, so its offset must agree
// with the code there.
constexpr FieldDef ExtGroup32[] = {
    {"Block bitmap", 0, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode bitmap", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode table", 8, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks", 12, 2, Type::Unsigned, LE, Show::Decimal},
    {"Free inodes", 14, 2, Type::Unsigned, LE, Show::Decimal},
    {"Directories", 16, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 18, 2, Type::Unsigned, LE, Show::Hex},
    {"Snapshot exclude bitmap", 20, 4, Type::Unsigned, LE, Show::Decimal},
    {"Block bitmap checksum", 24, 2, Type::Unsigned, LE, Show::Hex},
    {"Inode bitmap checksum", 26, 2, Type::Unsigned, LE, Show::Hex},
    {"Unused inodes", 28, 2, Type::Unsigned, LE, Show::Decimal},
    {"Checksum", 30, 2, Type::Unsigned, LE, Show::Hex},
};
// The second 32 bytes, added only when the descriptor is at least 64 bytes long; in a 32-byte
// descriptor these offsets would fall in the next group's. The first three fields are the upper
// halves that decodeExtGroups joins to the block numbers at 0, 4 and 8.
constexpr FieldDef ExtGroup64[] = {
    {"Block bitmap (high)", 32, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode bitmap (high)", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode table (high)", 40, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks (high)", 44, 2, Type::Unsigned, LE, Show::Decimal},
    {"Free inodes (high)", 46, 2, Type::Unsigned, LE, Show::Decimal},
    {"Directories (high)", 48, 2, Type::Unsigned, LE, Show::Decimal},
    {"Unused inodes (high)", 50, 2, Type::Unsigned, LE, Show::Decimal},
    {"Snapshot exclude bitmap (high)", 52, 4, Type::Unsigned, LE, Show::Decimal},
    {"Block bitmap checksum (high)", 56, 2, Type::Unsigned, LE, Show::Hex},
    {"Inode bitmap checksum (high)", 58, 2, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 60, 4, Type::Unsigned, LE, Show::Hex},
};

// ---- ext inodes -----------------------------------------------------------------------------

constexpr FieldDef ExtInode[] = {
    {"Mode", 0, 2, Type::Unsigned, LE, Show::Hex},
    {"Owner (uid)", 2, 2, Type::Unsigned, LE, Show::Decimal},
    {"Size", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Access time", 8, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Change time", 12, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Modification time", 16, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Deletion time", 20, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Group (gid)", 24, 2, Type::Unsigned, LE, Show::Decimal},
    {"Links", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Blocks (512-byte)", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 32, 4, Type::Unsigned, LE, Show::Hex},
    {"Version", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Block map or extents", 40, 60, Type::Bytes, LE, Show::Summary},
    {"Generation", 100, 4, Type::Unsigned, LE, Show::Decimal},
    {"Extended attributes block", 104, 4, Type::Unsigned, LE, Show::Decimal},
    {"Size (high)", 108, 4, Type::Unsigned, LE, Show::Decimal},
    {"Fragment address", 112, 4, Type::Unsigned, LE, Show::Decimal},
    {"Blocks (high)", 116, 2, Type::Unsigned, LE, Show::Decimal},
    {"Extended attributes block (high)", 118, 2, Type::Unsigned, LE, Show::Decimal},
    {"Owner (high)", 120, 2, Type::Unsigned, LE, Show::Decimal},
    {"Group (high)", 122, 2, Type::Unsigned, LE, Show::Decimal},
    {"Checksum (low)", 124, 2, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 126, 2, Type::Unsigned, LE, Show::Hex},
};
// Offsets count from the start of the inode, not from byte 128. The whole table is added when the
// inode is longer than 128 bytes, then decodeExtInodes takes out the fields that the inode's own
// extra size does not reach.
constexpr FieldDef ExtInodeExtra[] = {
    {"Extra size", 128, 2, Type::Unsigned, LE, Show::Decimal},
    {"Checksum (high)", 130, 2, Type::Unsigned, LE, Show::Hex},
    {"Change time (extra)", 132, 4, Type::Unsigned, LE, Show::Hex},
    {"Modification time (extra)", 136, 4, Type::Unsigned, LE, Show::Hex},
    {"Access time (extra)", 140, 4, Type::Unsigned, LE, Show::Hex},
    {"Creation time", 144, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Creation time (extra)", 148, 4, Type::Unsigned, LE, Show::Hex},
    {"Version (high)", 152, 4, Type::Unsigned, LE, Show::Decimal},
    {"Project", 156, 4, Type::Unsigned, LE, Show::Decimal},
};

// The top four bits choose the type and the low twelve are printed in octal, which takes in the
// set-uid, set-gid and sticky bits. For example 0x81A4 gives 0x8000 and 0x1A4: "regular file,
// 0644". A type outside the list stays "unknown".
std::string modeText(std::uint64_t mode)
{
    const char* type = "unknown";
    switch (mode & 0xF000) {
    case 0x1000: type = "FIFO"; break;
    case 0x2000: type = "character device"; break;
    case 0x4000: type = "directory"; break;
    case 0x6000: type = "block device"; break;
    case 0x8000: type = "regular file"; break;
    case 0xA000: type = "symbolic link"; break;
    case 0xC000: type = "socket"; break;
    default: break;
    }
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04llo", static_cast<unsigned long long>(mode & 07777));
    return std::string(type) + ", " + octal;
}

} // namespace

// Without the 64bit feature the field at 254 is ignored and the size is 32. With it, the size must
// be a power of two from 64 to 1024: 64 & 63 is 0 and passes, 96 & 95 is 64 and gives 0. Callers
// must test for 0 before stepping by it, or their loop would never advance.
std::size_t extDescriptorSize(const std::uint8_t* super)
{
    if (!(number(super, 1024, 96, 4) & Incompat64Bit))
        return 32;
    const std::uint64_t size = number(super, 1024, 254, 2);
    return size >= 64 && size <= 1024 && (size & (size - 1)) == 0 ? size : 0;
}

// Groups are counted from the first data block and a partial last group counts as one, hence the
// rounding up. With 20000 blocks, a first data block of 1 and 8192 blocks per group: (19999 +
// 8191) / 8192 = 3. The test for a zero group size prevents a division by zero, and the one for
// too few blocks keeps the unsigned subtraction from wrapping.
std::uint64_t extGroupCount(const std::uint8_t* super)
{
    const std::uint64_t perGroup = number(super, 1024, 32, 4);
    std::uint64_t blocks = number(super, 1024, 4, 4);
    // The high half at 336 counts only with the 64bit feature; otherwise those bytes must not
    // enlarge the count.
    if (number(super, 1024, 96, 4) & Incompat64Bit)
        blocks |= number(super, 1024, 336, 4) << 32;
    const std::uint64_t first = number(super, 1024, 20, 4);
    return perGroup == 0 || blocks <= first ? 0 : (blocks - first + perGroup - 1) / perGroup;
}

// Adds the raw fields first, then rewrites or extends some of their values and reports problems.
// Each field is looked up by its name, so a name changed in ExtSuper must be changed here too, or
// the remark attached to it is lost.
void decodeExtSuperblock(Builder& b, const StructureContext& c)
{
    // The fields are added before the length is tested, so a short read still goes through the
    // table but gets none of the checks below, which read up to byte 1024.
    b.add(ExtSuper);
    if (!b.has(0, 1024))
        return;
    // A wrong magic ends the decoding here: the other values then have no meaning, and checking
    // them would only pile up false problems.
    if (b.u(56, 2) != ExtMagic) {
        b.problem(b.field("Magic"), "Magic is " + hexText(b.u(56, 2), 2) + "; it should be 0xEF53", "no magic number");
        return;
    }
    // The block size is 1024 shifted left by this: 2 gives 4096 and 6 gives 65536, the largest
    // accepted. The limit of 7 also guards the shifts, since a damaged field could hold a count
    // far beyond the width of an integer.
    const std::uint64_t logBlock = b.u(24, 4);
    if (StructureField* f = b.field("Log block size"))
        f->value += logBlock < 7 ? " (" + std::to_string(1024u << logBlock) + "-byte blocks)" : " (too large)";
    if (logBlock >= 7)
        b.problem(b.field("Log block size"), "Log block size " + decimal(logBlock) + " gives blocks over 64 KiB",
                  "bad block size");
    if (StructureField* f = b.field("UUID"))
        f->value = uuidText(b.bytes + 104);
    // An all-zero UUID keeps the value the table gave it.
    if (StructureField* f = b.field("Journal UUID"); f && !allZero(b.bytes + 208, 16))
        f->value = uuidText(b.bytes + 208);
    static constexpr std::pair<std::uint32_t, const char*> compat[] = {
        {0x1, "dir_prealloc"}, {0x4, "has_journal"}, {0x8, "ext_attr"}, {0x10, "resize_inode"}, {0x20, "dir_index"},
        {0x200, "sparse_super2"}, {0x1000, "orphan_file"}};
    static constexpr std::pair<std::uint32_t, const char*> incompat[] = {
        {0x2, "filetype"}, {0x4, "needs_recovery"}, {0x8, "journal_dev"}, {0x10, "meta_bg"}, {0x40, "extent"},
        {0x80, "64bit"}, {0x100, "mmp"}, {0x200, "flex_bg"}, {0x400, "ea_inode"}, {0x1000, "dirdata"},
        {0x2000, "metadata_csum_seed"}, {0x4000, "large_dir"}, {0x8000, "inline_data"}, {0x10000, "encrypt"},
        {0x20000, "casefold"}};
    static constexpr std::pair<std::uint32_t, const char*> roCompat[] = {
        {0x1, "sparse_super"}, {0x2, "large_file"}, {0x8, "huge_file"}, {0x10, "uninit_bg"}, {0x20, "dir_nlink"},
        {0x40, "extra_isize"}, {0x100, "quota"}, {0x200, "bigalloc"}, {0x400, "metadata_csum"}, {0x1000, "read-only"},
        {0x2000, "project"}, {0x8000, "verity"}, {0x10000, "orphan_present"}};
    // Takes each table by reference to its array, so that std::size can count its entries. The
    // words follow the hex value: 0x2C2 in the incompatible features adds "(filetype extent 64bit
    // flex_bg)". When no bit is known the value stays as it was.
    const auto named = [&](const char* field, std::size_t offset, const auto& names) {
        StructureField* f = b.field(field);
        const std::string words = featureNames(b.u(offset, 4), names, std::size(names));
        if (f && !words.empty())
            f->value += " (" + words + ")";
    };
    named("Compatible features", 92, compat);
    named("Incompatible features", 96, incompat);
    named("Read-only compatible features", 100, roCompat);
    // Bit 0 and bit 1 are read separately, so both can show: 1 gives "(clean)", 3 gives "(clean,
    // errors)" and 0 gives "(not clean)".
    if (StructureField* f = b.field("State")) {
        const std::uint64_t state = b.u(58, 2);
        f->value += (state & 1) ? " (clean" : " (not clean";
        f->value += (state & 2) ? ", errors)" : ")";
    }
    if (b.u(100, 4) & RoCompatMetadataCsum) {
        // Covers the 1020 bytes before the checksum field, so nothing has to be zeroed first. It
        // starts from all ones, not from the seed used for descriptors and inodes.
        const std::uint32_t computed = checksum::crc32cRaw(~0u, b.bytes, 1020);
        const auto stored = static_cast<std::uint32_t>(b.u(1020, 4));
        if (computed != stored)
            b.problem(b.field("Checksum"), "Superblock checksum is " + hexText(stored, 4) + "; the superblock's bytes give "
                                               + hexText(computed, 4), "checksum mismatch");
    } else if (StructureField* f = b.field("Checksum")) {
        f->value += " (not used: no metadata_csum)";
    }
    // The target is counted in units of BlockSize from the start of the volume, while the field
    // counts file system blocks from c.base. With an unsound block size no target is set.
    if (logBlock < 7) {
        const std::int64_t blockBytes = 1024 << logBlock;
        const std::int64_t fs = c.base / BlockSize;
        if (StructureField* f = b.field("First data block"))
            f->target = fs + static_cast<std::int64_t>(b.u(20, 4)) * blockBytes / BlockSize;
    }
}

// Decodes a run of descriptors, which cannot be read alone: their size, the group count and the
// checksum's seed come from the superblock in the context. Without one, or with a wrong magic,
// nothing is added.
void decodeExtGroups(Builder& b, const StructureContext& c)
{
    if (!c.extSuperblock || number(c.extSuperblock, 1024, 56, 2) != ExtMagic)
        return;
    const std::uint8_t* super = c.extSuperblock;
    const std::size_t descSize = extDescriptorSize(super);
    const std::uint64_t logBlock = number(super, 1024, 24, 4);
    // A size of 0 would keep the loop below on the same descriptor, and a large log block size
    // would overflow the shift.
    if (descSize == 0 || logBlock >= 7)
        return;
    const std::int64_t blockBytes = 1024 << logBlock;
    const std::int64_t fs = c.base / BlockSize;
    const std::uint64_t ro = number(super, 1024, 100, 4);
    const std::uint64_t groups = extGroupCount(super);
    // The seed for CRC-32C: the stored one, which lets the UUID change without every checksum
    // being rewritten, or else the CRC of the UUID at 104. The CRC-16 further down does not use
    // it.
    std::uint32_t seed = 0;
    if (number(super, 1024, 96, 4) & IncompatCsumSeed)
        seed = static_cast<std::uint32_t>(number(super, 1024, 624, 4));
    else
        seed = checksum::crc32cRaw(~0u, super + 104, 16);
    // The number n starts at the first entry of the bytes read, not at 0, because it names the
    // group and goes into its checksum. A descriptor cut off by the end of the bytes is left out.
    for (std::size_t at = 0, n = c.firstEntry; at + descSize <= b.size; at += descSize, ++n) {
        // A count of 0 means it could not be worked out, and then sets no limit.
        if (groups && n >= groups)
            break; // the rest of the block is not descriptors
        const std::string group = "Group " + std::to_string(n);
        b.add(ExtGroup32, at, group);
        // A descriptor longer than 64 bytes shows no fields for the rest, but those bytes still
        // count in its checksum.
        if (descSize >= 64)
            b.add(ExtGroup64, at, group);
        // Joins the two halves of a block number; in a 32-byte descriptor the high offset is not
        // read, as it lies in the next one.
        const auto wide = [&](std::size_t lo, std::size_t hi) {
            std::uint64_t v = b.u(at + lo, 4);
            if (descSize >= 64)
                v |= b.u(at + hi, 4) << 32;
            return v;
        };
        for (const auto& [name, lo, hi] : {std::tuple{"Block bitmap", 0, 32}, std::tuple{"Inode bitmap", 4, 36},
                                           std::tuple{"Inode table", 8, 40}}) {
            const std::uint64_t v = wide(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
            // The group must be given as well, since every group has fields of the same names.
            // Numbers of 2^48 and above get no target, which bounds the multiplication. With
            // 4096-byte blocks and a BlockSize of 512, block 100 lies 800 units after the file
            // system's start.
            if (StructureField* f = b.field(name, group); f && v < (1ull << 48))
                f->target = fs + static_cast<std::int64_t>(v) * (blockBytes / BlockSize);
        }
        if (StructureField* f = b.field("Flags", group)) {
            const std::uint64_t flags = b.u(at + 18, 2);
            std::string words;
            for (const auto& [bit, word] : {std::pair{1u, "INODE_UNINIT"}, std::pair{2u, "BLOCK_UNINIT"},
                                            std::pair{4u, "ITABLE_ZEROED"}})
                if (flags & bit)
                    words += (words.empty() ? "" : ", ") + std::string(word);
            if (!words.empty())
                f->value += " (" + words + ")";
        }
        // The group number as four little-endian bytes, whatever the host's own order: group 258
        // gives 02 01 00 00. With it in the checksum, a descriptor copied to another group's place
        // does not match.
        const std::uint8_t groupBytes[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
        // Stays empty when neither checksum feature is set, which is told apart below from a
        // checksum that is computed and differs.
        std::optional<std::uint16_t> computed;
        if (ro & RoCompatMetadataCsum) {
            // Works on a copy because the checksum field counts as two zero bytes here, and the
            // bytes being shown must stay as they are. The CRC runs on from the seed through the
            // group number to the whole descriptor; its low 16 bits are what is stored.
            std::vector<std::uint8_t> copy(b.bytes + at, b.bytes + at + descSize);
            copy[30] = copy[31] = 0;
            std::uint32_t crc = checksum::crc32cRaw(seed, groupBytes, 4);
            crc = checksum::crc32cRaw(crc, copy.data(), copy.size());
            computed = static_cast<std::uint16_t>(crc & 0xFFFF);
        } else if (ro & RoCompatGdtCsum) {
            // The older sum starts from the UUID itself, then the group number, then the
            // descriptor. Here the checksum's two bytes are skipped, not counted as zeros, so the
            // descriptor is taken in two pieces: bytes 0 to 29, and from 32 on if it is longer.
            std::uint16_t crc = checksum::crc16Raw(0xFFFF, super + 104, 16);
            crc = checksum::crc16Raw(crc, groupBytes, 4);
            crc = checksum::crc16Raw(crc, b.bytes + at, 30);
            if (descSize > 32)
                crc = checksum::crc16Raw(crc, b.bytes + at + 32, descSize - 32);
            computed = crc;
        }
        const auto stored = static_cast<std::uint16_t>(b.u(at + 30, 2));
        if (computed && *computed != stored)
            b.problem(b.field("Checksum", group), group + ": descriptor checksum is " + hexText(stored, 2)
                                                      + "; the descriptor's bytes give " + hexText(*computed, 2),
                      "checksum mismatch");
        else if (!computed)
            if (StructureField* f = b.field("Checksum", group))
                f->value += " (not used)";
    }
}

// Decodes a run of inodes. As with the groups, the superblock in the context decides whether there
// are checksums and from what seed, and without a valid one nothing is added.
void decodeExtInodes(Builder& b, const StructureContext& c)
{
    if (!c.extSuperblock || number(c.extSuperblock, 1024, 56, 2) != ExtMagic)
        return;
    const std::uint8_t* super = c.extSuperblock;
    // An entry size under 128, such as 0 when it is not known, becomes 128: the length of the base
    // fields, and a step that moves the loop on.
    const std::size_t size = c.entrySize >= 128 ? c.entrySize : 128;
    const bool csum = number(super, 1024, 100, 4) & RoCompatMetadataCsum;
    std::uint32_t seed = 0;
    if (number(super, 1024, 96, 4) & IncompatCsumSeed)
        seed = static_cast<std::uint32_t>(number(super, 1024, 624, 4));
    else
        seed = checksum::crc32cRaw(~0u, super + 104, 16);
    // Only the 128 base bytes have to be present, so a last inode that is cut short after them is
    // still shown, though not checked.
    for (std::size_t at = 0, n = c.firstEntry; at + 128 <= b.size; at += size, ++n) {
        // Inodes are numbered from 1, entries from 0: entry 0 is inode 1. The checksum needs this
        // number too.
        const std::uint32_t inode = static_cast<std::uint32_t>(n + 1);
        const std::string group = "Inode " + std::to_string(inode);
        b.add(ExtInode, at, group);
        const std::size_t whole = std::min(size, b.size - at);
        const std::uint64_t extra = whole > 128 ? b.u(at + 128, 2) : 0;
        if (whole > 128)
            b.add(ExtInodeExtra, at, group);
        // Fields past the inode's extra size are not its own.
        if (whole > 128)
            std::erase_if(b.out.fields, [&](const StructureField& f) {
                // The extra size and the high checksum, at 128 and 130, stay whatever the size
                // says. With an extra size of 28 the inode's fields end at 156: "Version (high)",
                // which ends there, stays, and "Project", which ends at 160, goes.
                return f.group == group && f.offset >= at + 128 + 4 && f.offset + f.size > at + 128 + extra;
            });
        // An inode of zeros was never written, so it also has no checksum; going on would report a
        // mismatch for each of them.
        if (allZero(b.bytes + at, whole)) {
            if (StructureField* f = b.field("Mode", group))
                f->value = "unused";
            continue;
        }
        if (StructureField* f = b.field("Mode", group))
            f->value = modeText(b.u(at, 2)) + " (" + f->value + ")";
        if (StructureField* f = b.field("Flags", group)) {
            const std::uint64_t flags = b.u(at + 32, 4);
            std::string words;
            for (const auto& [bit, word] : {std::pair{0x80000u, "extents"}, std::pair{0x10000000u, "inline data"},
                                            std::pair{0x1000u, "hashed index"}, std::pair{0x10u, "immutable"},
                                            std::pair{0x20u, "append only"}, std::pair{0x200000u, "huge file"}})
                if (flags & bit)
                    words += (words.empty() ? "" : ", ") + std::string(word);
            if (!words.empty())
                f->value += " (" + words + ")";
        }
        // 0xF30A opens an extent tree's header, with the entry count 2 bytes after it and the
        // depth 6 bytes after it. Anything else, such as a block map, keeps its summary.
        if (StructureField* f = b.field("Block map or extents", group); f && b.u(at + 40, 2) == 0xF30A)
            f->value = "extent tree, " + std::to_string(b.u(at + 42, 2)) + " entries, depth " + std::to_string(b.u(at + 46, 2));
        // The checksum covers the full inode size, so one cut off by the end of the bytes cannot
        // be checked.
        if (!csum || whole < size)
            continue;
        // The upper half of the checksum exists only if the extra size reaches past byte 131, that
        // is, covers its own two bytes and the two after them.
        const bool high = size > 128 && extra >= 4;
        std::vector<std::uint8_t> copy(b.bytes + at, b.bytes + at + size);
        // Both halves of the checksum count as zeros, the upper one only when it exists; otherwise
        // its bytes are hashed as they are.
        copy[124] = copy[125] = 0;
        if (high)
            copy[130] = copy[131] = 0;
        const std::uint8_t number4[4] = {static_cast<std::uint8_t>(inode), static_cast<std::uint8_t>(inode >> 8),
                                         static_cast<std::uint8_t>(inode >> 16), static_cast<std::uint8_t>(inode >> 24)};
        // The order matters: seed, inode number, generation, then the whole inode, where the
        // generation is counted a second time. Each call continues from the result of the one
        // before.
        std::uint32_t crc = checksum::crc32cRaw(seed, number4, 4);
        crc = checksum::crc32cRaw(crc, b.bytes + at + 100, 4); // the generation
        crc = checksum::crc32cRaw(crc, copy.data(), copy.size());
        // Without the upper half, the computed sum is cut to 16 bits to match: 0x1234ABCD is then
        // compared as 0xABCD.
        std::uint32_t stored = static_cast<std::uint32_t>(b.u(at + 124, 2));
        if (high)
            stored |= static_cast<std::uint32_t>(b.u(at + 130, 2)) << 16;
        else
            crc &= 0xFFFF;
        if (crc != stored)
            b.problem(b.field("Checksum (low)", group), group + ": checksum is " + hexText(stored, high ? 4 : 2)
                                                            + "; the inode's bytes give " + hexText(crc, high ? 4 : 2),
                      "checksum mismatch");
    }
}

} // namespace layout::decoders
