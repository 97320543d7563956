/*
 * Turns the raw bytes around a volume block into a DecodedStructure. decodeAt first looks for the
 * smallest layout region that carries a structure, and decodeRegion works out offset, length and
 * context for its type. Failing such a region, the file system around the block is searched
 * through its own metadata: ext inode tables, the MFT or FAT folders. Both ways fill a
 * StructureContext, read through readStructureBytes, let decodeStructure produce the fields and
 * then set the name. Nothing is kept here between calls, so the metadata is read again each time.
 */
#include "layout/StructureDecoders.h"

#include "layout/Checksums.h"
#include "layout/decoders/Fields.h"

#include <algorithm>
#include <cstring>

namespace layout {

using namespace decoders;

// Works on bytes already in memory and has no reader, so facts that lie elsewhere on the volume
// (the ext superblock, the CRC of the GPT entries) must come in through `context`. A type without
// a case leaves the result without fields, so a new StructureType needs one here and in
// decodeRegion.
DecodedStructure decodeStructure(StructureType type, const std::uint8_t* bytes, std::size_t size,
                                 const StructureContext& context)
{
    DecodedStructure out;
    out.firstByte = context.firstByte;
    // The field is 32 bits wide: a larger size is clamped instead of wrapping round to a small
    // one.
    out.length = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    out.unreadableBytes = context.unreadableBytes;
    // A sector size of 0, or one such as 700 that is no multiple of BlockSize, is replaced in a
    // copy before a decoder sees it.
    StructureContext c = context;
    if (c.sectorSize < BlockSize || c.sectorSize % BlockSize != 0)
        c.sectorSize = BlockSize;
    Builder b(out, bytes, size);
    switch (type) {
    case StructureType::Mbr:
    case StructureType::ProtectiveMbr:
    case StructureType::Ebr:
        decodeMbr(b, type, c);
        break;
    case StructureType::GptHeader:
        decodeGptHeader(b, c);
        break;
    case StructureType::GptEntries:
        decodeGptEntries(b, c);
        break;
    case StructureType::FatBoot:
        decodeFatBoot(b, c);
        break;
    case StructureType::FatFsInfo:
        decodeFsInfo(b);
        break;
    case StructureType::ExfatBoot:
        decodeExfatBoot(b, c);
        break;
    case StructureType::NtfsBoot:
        decodeNtfsBoot(b, c);
        break;
    case StructureType::ExtSuperblock:
        decodeExtSuperblock(b, c);
        break;
    case StructureType::ExtGroupDescriptors:
        decodeExtGroups(b, c);
        break;
    case StructureType::ExtInodes:
        decodeExtInodes(b, c);
        break;
    case StructureType::FatDirectory:
        decodeFatDirectory(b, c);
        break;
    case StructureType::NtfsMftRecord:
        decodeMftRecord(b, c);
        break;
    case StructureType::None:
        break;
    }
    // Unread bytes arrive as zeros, so a bad signature or checksum may come from them alone. The
    // read failure therefore goes first in the list and replaces whatever damage was set before.
    if (context.unreadableBytes > 0) {
        out.problems.insert(out.problems.begin(), std::to_string(context.unreadableBytes) + " of its bytes could not be read");
        out.damage = "unreadable";
    }
    return out;
}

} // namespace layout

namespace layout {

using namespace decoders;

// Gives `out` exactly `length` bytes and returns how many of them could not be read. Those are
// zero, so the rest can still be decoded at its proper offsets; callers that need the whole
// structure compare the result with 0.
std::uint32_t readStructureBytes(const VolumeReader& read, std::int64_t offset, std::size_t length, std::vector<std::uint8_t>& out)
{
    out.assign(length, 0);
    if (read(offset, reinterpret_cast<char*>(out.data()), length).whole(length))
        return 0;
    // Short or failed: block by block, so that one bad sector costs only its own bytes.
    std::uint32_t missing = 0;
    for (std::size_t at = 0; at < length; at += BlockSize) {
        const std::size_t piece = std::min<std::size_t>(BlockSize, length - at);
        const long long got = read(offset + static_cast<std::int64_t>(at), reinterpret_cast<char*>(out.data() + at), piece).count;
        // A failed read loses the whole piece, a short one its tail: with 100 of 512 bytes read,
        // 412 count as missing. The lost part is zeroed again because the first read of the full
        // length, or this one, may have left bytes in it.
        if (got < 0 || static_cast<std::size_t>(got) < piece) {
            const std::size_t from = got > 0 ? static_cast<std::size_t>(got) : 0;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + from), out.begin() + static_cast<std::ptrdiff_t>(at + piece), 0);
            missing += static_cast<std::uint32_t>(piece - from);
        }
    }
    return missing;
}

namespace {

// The most bytes read for one structure: a GPT entry array of 128 entries is 16 KiB; this
// leaves room for odd but valid ones and keeps a crafted count from reading the disk through.
constexpr std::size_t MostStructureBytes = 4u << 20;

// A FAT volume's cluster geometry, from its boot sector at `base`: where the clusters begin
// and how long they are. Left 0 when the boot sector gives nothing sound.
void fatGeometry(const VolumeReader& read, std::int64_t base, StructureContext& c)
{
    std::vector<std::uint8_t> b;
    if (readStructureBytes(read, base, BlockSize, b) != 0)
        return;
    const std::uint64_t bps = number(b.data(), b.size(), 11, 2);
    const std::uint64_t spc = number(b.data(), b.size(), 13, 1);
    // Tested before bps is used as a divisor. On return `c` keeps its zeros, and fat32RootEntry
    // takes a clusterBytes of 0 as "no geometry".
    if (!powerOfTwo(bps, 512, 4096) || !powerOfTwo(spc, 1, 128))
        return;
    // FAT12 and FAT16 keep the length of a FAT in the 16-bit field at 22; FAT32 leaves that 0 and
    // uses the 32-bit field at 36.
    const std::uint64_t perFat = number(b.data(), b.size(), 22, 2) ? number(b.data(), b.size(), 22, 2) : number(b.data(), b.size(), 36, 4);
    // The fixed root folder, rounded up to sectors: 512 entries of 32 bytes fill 32 sectors of
    // 512. FAT32 stores 0 entries here and so adds nothing.
    const std::uint64_t rootSectors = (number(b.data(), b.size(), 17, 2) * 32 + bps - 1) / bps;
    // Reserved sectors, then the FATs, then the fixed root folder. With 32 reserved sectors, 2
    // FATs of 1000 and no fixed root, clusters begin at sector 2032, byte 1040384 for 512-byte
    // sectors. That is counted from the boot sector, so users add c.base.
    const std::uint64_t start = number(b.data(), b.size(), 14, 2) + number(b.data(), b.size(), 16, 1) * perFat + rootSectors;
    c.dataStart = static_cast<std::int64_t>(start * bps);
    c.clusterBytes = static_cast<std::int64_t>(bps * spc);
}

// Picks the shortest region of this kind that contains the block, both ends included, or null.
// Between equally long ones the first stays, as the comparison is strict. The result points into
// the layout's own list and must not outlive it.
const Region* innermost(const VolumeLayout& layout, std::int64_t block, Region::Kind kind)
{
    const Region* found = nullptr;
    for (const Region& region : layout.regions())
        if (region.kind == kind && region.first <= block && block <= region.last
            && (!found || region.last - region.first < found->last - found->first))
            found = &region;
    return found;
}

bool isExt(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

// Whether ext group `group` holds a copy of the superblock (and so its first block is that copy).
bool extGroupHasSuper(const std::uint8_t* super, std::uint64_t group)
{
    if (group <= 1)
        return true;
    if (number(super, 1024, 92, 4) & 0x200) // sparse_super2: the two groups it names
        return group == number(super, 1024, 588, 4) || group == number(super, 1024, 592, 4);
    if (!(number(super, 1024, 100, 4) & 0x1)) // without sparse_super: every group
        return true;
    // With sparse_super, copies sit in powers of 3, 5 and 7. Group 49 matches through 7, 49; group
    // 15 does not, since 3, 9, 27 and 5, 25 and 7, 49 each step over it.
    for (const std::uint64_t base : {3u, 5u, 7u}) {
        std::uint64_t power = base;
        while (power < group)
            power *= base;
        if (power == group)
            return true;
    }
    return false;
}

// The group descriptors of `groups` groups, one after another, from wherever they lie: in the
// blocks after the superblock's, and with meta_bg from the first meta group on in the first
// group of each meta group (after its superblock copy), as the file system's own library finds
// them. What cannot be read is zeros.
std::vector<std::uint8_t> extDescriptors(const VolumeReader& read, std::int64_t fsByte, const std::uint8_t* super, std::uint64_t groups)
{
    // The shift and the descriptor size are used as they stand, so the superblock must be checked
    // first: extInodesAt refuses a shift of 7 or more and a descriptor size of 0 before it calls
    // this.
    const std::int64_t blockBytes = std::int64_t{1024} << number(super, 1024, 24, 4);
    const std::size_t descSize = extDescriptorSize(super);
    const std::uint64_t perBlock = static_cast<std::uint64_t>(blockBytes) / descSize;
    const std::uint64_t firstData = number(super, 1024, 20, 4);
    const std::uint64_t perGroup = number(super, 1024, 32, 4);
    const bool metaGroups = number(super, 1024, 96, 4) & 0x10;
    const std::uint64_t firstMetaGroup = number(super, 1024, 260, 4);
    // The superblock is at byte 1024, which is block 1 with 1 KiB blocks and, by rounding down,
    // block 0 with larger ones. The descriptors then start at block 2 or block 1.
    const std::uint64_t superBlock = 1024 / static_cast<std::uint64_t>(blockBytes); // bigalloc's first data block is 0
    std::vector<std::uint8_t> table;
    // Rounded up: 100 groups at 64 descriptors a block need 2 blocks.
    const std::uint64_t tableBlocks = (groups + perBlock - 1) / perBlock;
    for (std::uint64_t i = 0; i < tableBlocks; ++i) {
        std::uint64_t at = superBlock + 1 + i;
        if (metaGroups && i >= firstMetaGroup) {
            // Descriptor block i describes the groups from i * perBlock on and lies in the first
            // of them. With 64 descriptors a block, 32768 blocks a group and firstData 0, i = 1
            // gives group 64 and block 2097152, plus 1 if that group began with a superblock copy.
            const std::uint64_t first = i * perBlock;
            at = firstData + first * perGroup + (extGroupHasSuper(super, first) ? 1 : 0);
        }
        std::vector<std::uint8_t> bytes;
        // The bound keeps the byte offset within 63 bits. A block out of range or not fully read
        // still adds a block of zeros, so that later descriptors keep their index; extInodesAt
        // skips a group whose table start is 0.
        if (at > static_cast<std::uint64_t>(INT64_MAX / blockBytes)
            || readStructureBytes(read, fsByte + static_cast<std::int64_t>(at) * blockBytes, static_cast<std::size_t>(blockBytes), bytes) != 0)
            bytes.assign(static_cast<std::size_t>(blockBytes), 0);
        bytes.resize(static_cast<std::size_t>(blockBytes), 0);
        table.insert(table.end(), bytes.begin(), bytes.end());
    }
    // Cuts off the unused rest of the last block, so the table is exactly one descriptor per
    // group.
    table.resize(static_cast<std::size_t>(groups * descSize), 0);
    return table;
}

// The inodes of an ext inode table that block `block` holds, if it is in one.
std::optional<DecodedStructure> extInodesAt(const VolumeReader& read, const Region& fs, std::int64_t block)
{
    const std::int64_t fsByte = fs.first * BlockSize;
    std::vector<std::uint8_t> super;
    if (readStructureBytes(read, fsByte + 1024, 1024, super) != 0 || number(super.data(), 1024, 56, 2) != ExtMagic)
        return std::nullopt;
    const std::uint64_t logBlock = number(super.data(), 1024, 24, 4);
    const std::uint64_t perGroup = number(super.data(), 1024, 32, 4);
    const std::uint64_t inodesPerGroup = number(super.data(), 1024, 40, 4);
    // Revision 0 (the field at 76) has fixed inodes of 128 bytes; later revisions store the size
    // at 88.
    const std::uint64_t inodeSize = number(super.data(), 1024, 76, 4) == 0 ? 128 : number(super.data(), 1024, 88, 2);
    const std::size_t descSize = extDescriptorSize(super.data());
    // The arithmetic below rests on these bounds: blocks of at most 64 KiB, and an inode size that
    // is a power of two from 128 to 4096, so it can be divided by.
    if (logBlock >= 7 || perGroup == 0 || descSize == 0 || inodeSize < 128 || inodeSize > 4096 || (inodeSize & (inodeSize - 1)))
        return std::nullopt;
    const std::int64_t blockBytes = 1024 << logBlock;
    std::uint64_t blocks = number(super.data(), 1024, 4, 4);
    // The field at 336 is the high half of the block count only when the 64-bit feature is set.
    if (number(super.data(), 1024, 96, 4) & Incompat64Bit)
        blocks |= number(super.data(), 1024, 336, 4) << 32;
    const std::uint64_t groups = extGroupCount(super.data());
    // The whole descriptor table is held in memory, so its size is capped before any of it is
    // read.
    if (groups == 0 || groups * descSize > MostStructureBytes)
        return std::nullopt;
    const std::vector<std::uint8_t> table = extDescriptors(read, fsByte, super.data(), groups);
    // Blocks are counted from the start of the volume, ext block numbers from the start of the
    // file system; from here on positions are relative to the latter.
    const std::int64_t here = block * BlockSize - fsByte;
    // Rounded up to whole blocks: 8192 inodes of 256 bytes take 512 blocks of 4096.
    const std::uint64_t tableBlocks = (inodesPerGroup * inodeSize + blockBytes - 1) / blockBytes;
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::size_t at = static_cast<std::size_t>(g * descSize);
        std::uint64_t start = number(table.data(), table.size(), at + 8, 4);
        if (descSize >= 64)
            start |= number(table.data(), table.size(), at + 40, 4) << 32;
        // A start of 0 or past the last block names no table. That group is passed over and the
        // others are still tried.
        if (start == 0 || start >= blocks)
            continue;
        const std::int64_t from = static_cast<std::int64_t>(start) * blockBytes;
        const std::int64_t to = from + static_cast<std::int64_t>(tableBlocks) * blockBytes;
        if (here < from || here >= to)
            continue;
        // The inodes that touch this block. With 256-byte inodes and 512-byte blocks, 1024 bytes
        // into the table gives 1024 / 256 = 4 to 1535 / 256 = 5. An inode larger than a block
        // gives first == last, and is read from its own start even when the block lies in its
        // middle.
        const std::int64_t first = (here - from) / static_cast<std::int64_t>(inodeSize);
        const std::int64_t last = std::min<std::int64_t>((here + BlockSize - 1 - from) / static_cast<std::int64_t>(inodeSize),
                                                         static_cast<std::int64_t>(inodesPerGroup) - 1);
        if (first > last)
            return std::nullopt; // past the group's last inode, in the table's last block
        StructureContext c;
        c.base = fsByte;
        c.firstByte = fsByte + from + first * static_cast<std::int64_t>(inodeSize);
        c.entrySize = static_cast<std::uint32_t>(inodeSize);
        // A zero-based index over the whole file system, while inode numbers begin at 1: with 8192
        // inodes a group, index 4 in group 2 is 16388 and is named inode 16389.
        c.firstEntry = static_cast<std::uint32_t>(g * inodesPerGroup + static_cast<std::uint64_t>(first));
        // Borrowed, not copied: `super` has to stay alive and unchanged until decodeStructure
        // returns.
        c.extSuperblock = super.data();
        std::vector<std::uint8_t> bytes;
        c.unreadableBytes = readStructureBytes(read, c.firstByte, static_cast<std::size_t>(last - first + 1) * inodeSize, bytes);
        DecodedStructure decoded = decodeStructure(StructureType::ExtInodes, bytes.data(), bytes.size(), c);
        decoded.name = fs.name + " inode table of group " + std::to_string(g) + ": inodes " + std::to_string(c.firstEntry + 1)
                       + " to " + std::to_string(c.firstEntry + 1 + static_cast<std::uint64_t>(last - first));
        return decoded;
    }
    return std::nullopt;
}

// The MFT record that block `block` lies in, if it lies in the MFT.
std::optional<DecodedStructure> mftRecordAt(const VolumeReader& read, const Region& fs, std::int64_t block)
{
    const std::int64_t fsByte = fs.first * BlockSize;
    std::vector<std::uint8_t> boot;
    if (readStructureBytes(read, fsByte, BlockSize, boot) != 0 || std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0)
        return std::nullopt;
    const std::uint64_t bps = number(boot.data(), boot.size(), 11, 2);
    const std::uint64_t spcRaw = number(boot.data(), boot.size(), 13, 1);
    // Up to 128 the byte is the count itself; from 244 on it is a negative exponent, so 248 means
    // 1 << 8 = 256 sectors. Values in between become 0, which the next check refuses along with
    // counts that are no power of two.
    const std::uint64_t spc = spcRaw <= 128 ? spcRaw : (spcRaw >= 244 ? 1ull << (256 - spcRaw) : 0);
    if (!powerOfTwo(bps, 256, 4096) || spc == 0 || (spc & (spc - 1)))
        return std::nullopt;
    const std::int64_t clusterBytes = static_cast<std::int64_t>(bps * spc);
    // The signed byte is a count of clusters when positive and a negative exponent of bytes when
    // not: 0xF6 is -10, so 1 << 10 = 1024 bytes. The limit on the exponent keeps the shift small,
    // and the size is checked below.
    const auto recordRaw = static_cast<std::int8_t>(boot[64]);
    const std::int64_t recordBytes = recordRaw < 0 ? (-recordRaw < 20 ? std::int64_t{1} << -recordRaw : 0) : recordRaw * clusterBytes;
    const std::uint64_t mftCluster = number(boot.data(), boot.size(), 48, 8);
    if (recordBytes < 512 || recordBytes > 65536 || mftCluster >= (1ull << 40))
        return std::nullopt;
    // The MFT's own record 0 says where the MFT's runs are.
    const std::int64_t mftByte = fsByte + static_cast<std::int64_t>(mftCluster) * clusterBytes;
    std::vector<std::uint8_t> zero;
    if (readStructureBytes(read, mftByte, static_cast<std::size_t>(recordBytes), zero) != 0 || std::memcmp(zero.data(), "FILE", 4) != 0)
        return std::nullopt;
    // On disk NTFS replaces the last two bytes of each sector of a record with a check value. They
    // must be put back before the attributes are walked, or a field lying across a sector end is
    // read wrong.
    applyFixups(zero, static_cast<std::size_t>(bps));
    struct Run {
        std::int64_t vcn, lcn, length;
    };
    // The MFT's extents, taken from record 0 first and then from its extension records; recordByte
    // searches the list while it is still growing. vcn counts clusters within the MFT, lcn
    // clusters of the volume.
    std::vector<Run> runs;
    // The runs of a non-resident attribute that begins at `at` in `record` (its mapping pairs).
    // Values past 2^36 clusters are no NTFS volume's (and would overflow as bytes): a run that
    // says so ends the list.
    constexpr std::int64_t MostClusters = std::int64_t{1} << 36;
    // Each pair starts with a byte whose low half gives the size of the length and whose high half
    // that of the offset. The bytes 21 18 34 56 mean 0x18 = 24 clusters at a step of 0x5634 =
    // 22068 from the previous run's lcn. A zero byte ends the list, and a pair reaching past the
    // attribute stops it.
    const auto decodeRuns = [MostClusters](const std::vector<std::uint8_t>& record, std::size_t at, std::size_t length, std::vector<Run>& into) {
        std::size_t r = at + number(record.data(), record.size(), at + 32, 2);
        std::int64_t vcn = static_cast<std::int64_t>(std::min<std::uint64_t>(number(record.data(), record.size(), at + 16, 8), MostClusters));
        std::int64_t lcn = 0;
        while (r < at + length && r < record.size() && record[r] != 0 && into.size() < 65536) {
            const unsigned lengthBytes = record[r] & 0x0F;
            const unsigned offsetBytes = record[r] >> 4;
            if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || r + 1 + lengthBytes + offsetBytes > at + length)
                break;
            const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(number(record.data(), record.size(), r + 1, lengthBytes), MostClusters));
            // A pair without an offset is a hole. It adds no run, but vcn still moves on below, so
            // that the runs after it keep their place in the file.
            if (offsetBytes > 0) {
                std::uint64_t delta = number(record.data(), record.size(), r + 1 + lengthBytes, offsetBytes);
                // The step is signed, so its top bit is spread upwards: a one-byte 0xF0 becomes
                // -16. Eight bytes are already full width, and shifting by 64 would be undefined.
                if (delta & (1ull << (8 * offsetBytes - 1)))
                    delta |= offsetBytes < 8 ? ~0ull << (8 * offsetBytes) : 0;
                const auto step = static_cast<std::int64_t>(delta);
                // The step's own range is tested first, so that the sums after it cannot overflow.
                if (step > MostClusters || step < -MostClusters || lcn + step < 0 || lcn + step > MostClusters || vcn + count > MostClusters)
                    break;
                lcn += step;
                into.push_back({vcn, lcn, count});
            }
            vcn += count;
            r += 1 + lengthBytes + offsetBytes;
        }
    };
    // Each attribute of a record: its type, where it begins and its length.
    const auto eachAttribute = [](const std::vector<std::uint8_t>& record, const auto& take) {
        std::size_t at = number(record.data(), record.size(), 20, 2);
        while (at + 16 <= record.size()) {
            const std::uint64_t type = number(record.data(), record.size(), at, 4);
            const std::uint64_t length = number(record.data(), record.size(), at + 4, 4);
            // Besides the end marker, a length below 16 stops the walk, since 0 would keep it in
            // place for ever. What `take` receives thus lies wholly in the record, with at least
            // 16 bytes to index.
            if (type == 0xFFFFFFFF || length < 16 || at + length > record.size())
                break;
            take(type, at, static_cast<std::size_t>(length));
            at += length;
        }
    };
    // The runs of a record's unnamed $DATA: a fragmented MFT's go on in extension records, each
    // with the runs from its starting VCN on, which record 0's $ATTRIBUTE_LIST names.
    const auto takeRuns = [&](const std::vector<std::uint8_t>& record) {
        eachAttribute(record, [&](std::uint64_t type, std::size_t at, std::size_t length) {
            // Type 0x80 is $DATA; byte 8 is 1 for a non-resident attribute and byte 9 is the
            // length of its name. 64 bytes is the full non-resident header, which decodeRuns reads
            // from.
            if (type == 0x80 && record[at + 8] == 1 && record[at + 9] == 0 && length >= 64)
                decodeRuns(record, at, length, runs);
        });
    };
    const auto listedRecords = [&](const std::vector<std::uint8_t>& record) {
        std::vector<std::uint8_t> list;
        eachAttribute(record, [&](std::uint64_t type, std::size_t at, std::size_t length) {
            if (type != 0x20 || !list.empty())
                return;
            if (record[at + 8] == 0) { // resident: its entries in the record
                const std::size_t from = at + number(record.data(), record.size(), at + 20, 2);
                const std::size_t end = std::min<std::size_t>(at + length, from + number(record.data(), record.size(), at + 16, 4));
                if (from < end)
                    list.assign(record.begin() + static_cast<std::ptrdiff_t>(from), record.begin() + static_cast<std::ptrdiff_t>(end));
                return;
            }
            // Non-resident (as ntfs-3g writes a long one): read from its clusters.
            if (length < 64)
                return;
            std::vector<Run> listRuns;
            decodeRuns(record, at, length, listRuns);
            // The attribute's data size, capped at 256 KiB so that a false size cannot make the
            // list grow without limit. It also trims the last run, which is allocated in whole
            // clusters.
            const std::uint64_t size = std::min<std::uint64_t>(number(record.data(), record.size(), at + 48, 8), 256 << 10);
            for (const Run& run : listRuns) {
                if (run.lcn < 0 || list.size() >= size)
                    break;
                std::vector<std::uint8_t> part;
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - list.size(), static_cast<std::uint64_t>(run.length * clusterBytes)));
                // An unreadable stretch ends the list here; the entries gathered before it are
                // still used.
                if (readStructureBytes(read, fsByte + run.lcn * clusterBytes, want, part) != 0)
                    break;
                list.insert(list.end(), part.begin(), part.end());
            }
        });
        std::vector<std::uint64_t> more;
        for (std::size_t e = 0; e + 24 <= list.size() && more.size() < 4096;) {
            const std::uint64_t entryLength = number(list.data(), list.size(), e + 4, 2);
            // 24 bytes covers the fields read below, and refusing less keeps a length of 0 from
            // looping for ever.
            if (entryLength < 24)
                break;
            const std::uint64_t holder = number(list.data(), list.size(), e + 16, 6);
            // Keeps unnamed $DATA held outside record 0, whose own runs are already taken. Each
            // holder is listed once, since a second visit would add its runs twice. The low 48
            // bits read at 16 are the record number, without the sequence number above them.
            if (number(list.data(), list.size(), e, 4) == 0x80 && list[e + 6] == 0 && holder != 0
                && std::find(more.begin(), more.end(), holder) == more.end())
                more.push_back(holder);
            e += entryLength;
        }
        return more;
    };
    takeRuns(zero);
    // Where a record of the MFT lies, by the runs known so far.
    const auto recordByte = [&](std::int64_t record) -> std::optional<std::int64_t> {
        const std::int64_t inMft = record * recordBytes;
        for (const Run& run : runs)
            if (run.lcn >= 0 && inMft >= run.vcn * clusterBytes && inMft + recordBytes <= (run.vcn + run.length) * clusterBytes)
                return fsByte + (run.lcn - run.vcn) * clusterBytes + inMft;
        return std::nullopt;
    };
    // The order matters: an extension record can itself lie in a run that an earlier one
    // described, and recordByte finds it only once that run has been added. One that cannot be
    // found or read is skipped.
    for (const std::uint64_t holder : listedRecords(zero)) {
        if (holder >= (1ull << 32))
            continue;
        const auto where = recordByte(static_cast<std::int64_t>(holder));
        std::vector<std::uint8_t> extension;
        if (!where || readStructureBytes(read, *where, static_cast<std::size_t>(recordBytes), extension) != 0
            || std::memcmp(extension.data(), "FILE", 4) != 0)
            continue;
        applyFixups(extension, static_cast<std::size_t>(bps));
        // An extension record of the MFT's own: its base record is record 0 (a base record's
        // reference is all zero; record 0's carries its sequence number), and it says it is
        // that record.
        // (NTFS 3.0's records, whose update sequence begins at 42, have no number of their own.)
        const std::uint64_t base = number(extension.data(), extension.size(), 32, 8);
        const bool numbered = number(extension.data(), extension.size(), 4, 2) >= 48;
        if (base != 0 && (base & 0xFFFFFFFFFFFFull) == 0 && (!numbered || number(extension.data(), extension.size(), 44, 4) == holder))
            takeRuns(extension);
    }
    const std::int64_t here = block * BlockSize - fsByte;
    const std::int64_t cluster = here / clusterBytes;
    for (const Run& run : runs) {
        // The reverse of recordByte: the run is sought by its place on the volume, not by its
        // place in the MFT.
        if (run.lcn < 0 || cluster < run.lcn || cluster >= run.lcn + run.length)
            continue;
        // For a run with vcn 1000 and lcn 5000, clusters of 4096 and records of 1024, a block 1536
        // bytes into cluster 5003 is at 1003 * 4096 + 1536 = 4109824 in the MFT. That is record
        // 4013, which starts at 4109312, one block earlier.
        const std::int64_t inMft = (run.vcn + cluster - run.lcn) * clusterBytes + here % clusterBytes;
        const std::int64_t record = inMft / recordBytes;
        const std::int64_t recordStart = record * recordBytes;
        // A record split over two runs is not read here.
        if (recordStart < run.vcn * clusterBytes || recordStart + recordBytes > (run.vcn + run.length) * clusterBytes)
            return std::nullopt;
        StructureContext c;
        c.base = fsByte;
        c.firstByte = fsByte + (run.lcn - run.vcn) * clusterBytes + recordStart;
        c.firstEntry = static_cast<std::uint32_t>(std::min<std::int64_t>(record, UINT32_MAX));
        std::vector<std::uint8_t> bytes;
        c.unreadableBytes = readStructureBytes(read, c.firstByte, static_cast<std::size_t>(recordBytes), bytes);
        // Without the signature there is no update sequence to go by, so the bytes are passed on
        // as read. With it, the result of the fixups goes to the decoder.
        if (std::memcmp(bytes.data(), "FILE", 4) == 0)
            c.fixupProblem = applyFixups(bytes, static_cast<std::size_t>(bps));
        DecodedStructure decoded = decodeStructure(StructureType::NtfsMftRecord, bytes.data(), bytes.size(), c);
        decoded.name = "NTFS MFT record " + std::to_string(record);
        return decoded;
    }
    return std::nullopt;
}

// Where block `block` lies in a FAT32 volume's root folder, which lies in clusters like any
// folder's: the index of its first entry, found by following the root folder's chain in the FAT.
std::optional<std::int64_t> fat32RootEntry(const VolumeReader& read, const StructureContext& c, std::int64_t block)
{
    std::vector<std::uint8_t> boot;
    // A non-zero 16-bit FAT length means FAT12 or FAT16, whose root folder is not a cluster chain.
    if (c.clusterBytes == 0 || readStructureBytes(read, c.base, BlockSize, boot) != 0 || number(boot.data(), boot.size(), 22, 2) != 0)
        return std::nullopt;
    const std::int64_t fatStart = c.base + static_cast<std::int64_t>(number(boot.data(), boot.size(), 14, 2) * number(boot.data(), boot.size(), 11, 2));
    const std::int64_t here = block * BlockSize;
    std::uint64_t cluster = number(boot.data(), boot.size(), 44, 4);
    std::vector<std::uint8_t> sector;
    std::int64_t sectorAt = -1;
    // Clusters are numbered from 2, and 0x0FFFFFF7 and above mark a bad cluster or the chain's
    // end. The count of 65536 ends a chain that loops back on itself.
    for (std::int64_t n = 0; n < 65536 && cluster >= 2 && cluster < 0x0FFFFFF7; ++n) {
        const std::int64_t start = c.base + c.dataStart + static_cast<std::int64_t>(cluster - 2) * c.clusterBytes;
        // The n clusters already passed count too: in the third cluster (n = 2) of 4096 bytes, a
        // block 512 bytes in starts at entry (8192 + 512) / 32 = 272.
        if (here >= start && here < start + c.clusterBytes)
            return (n * c.clusterBytes + (here - start)) / 32;
        const std::int64_t entryAt = fatStart + static_cast<std::int64_t>(cluster) * 4;
        const std::int64_t wanted = entryAt / BlockSize * BlockSize;
        // Neighbouring clusters have their FAT entries in the same block, so the block last read
        // is kept and used again.
        if (wanted != sectorAt) {
            if (readStructureBytes(read, wanted, BlockSize, sector) != 0)
                return std::nullopt;
            sectorAt = wanted;
        }
        // The top four bits of a FAT32 entry are reserved and no part of the cluster number.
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
    // The root folder is tried first, as its chain can be followed from the boot sector alone.
    // Other folders need the owner lookup, which may be empty; without it, or when the owner is
    // not a directory, there is no result.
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
    DecodedStructure decoded = decodeStructure(StructureType::FatDirectory, bytes.data(), bytes.size(), c);
    // A 512-byte block holds 16 entries of 32 bytes, hence the last is 15 after the first.
    decoded.name = name + ": entries " + std::to_string(c.firstEntry) + " to " + std::to_string(c.firstEntry + 15);
    return decoded;
}

// The shortest region that carries a structure and contains the block, whatever its kind, or null;
// on a tie the first one stays.
const Region* structureAt(const VolumeLayout& layout, std::int64_t block)
{
    const Region* found = nullptr;
    for (const Region& region : layout.regions()) {
        if (region.structure == StructureType::None || block < region.first || block > region.last)
            continue;
        if (!found || region.last - region.first < found->last - found->first)
            found = &region;
    }
    return found;
}

} // namespace

// Each case sets offset, length, name and context for its type, and the common end reads and
// decodes. Fixed structures come out whole whichever block is asked for; in arrays, `block`
// selects the entries that touch it.
std::optional<DecodedStructure> decodeRegion(const VolumeReader& read, const VolumeLayout& layout, const Region& region,
                                             std::int64_t block)
{
    StructureContext c;
    c.sectorSize = layout.sectorSize() >= BlockSize ? layout.sectorSize() : BlockSize;
    // The volume's end in its own sectors: 2048 blocks of 512 bytes give a last LBA of 2047 with
    // 512-byte sectors and 255 with 4096-byte ones.
    c.lastLba = (layout.lastBlockNumber() + 1) * BlockSize / c.sectorSize - 1;
    c.base = region.base;
    c.entrySize = region.entrySize;
    std::int64_t offset = region.first * BlockSize;
    std::size_t length = BlockSize;
    std::vector<std::uint8_t> bytes;
    // Declared out here because c.extSuperblock may point into it, so it has to live until
    // decodeStructure has run.
    std::vector<std::uint8_t> extra;
    std::string name = region.name;

    switch (region.structure) {
    case StructureType::None:
        return std::nullopt;
    case StructureType::Mbr:
    case StructureType::ProtectiveMbr:
    case StructureType::Ebr:
    case StructureType::FatBoot:
    case StructureType::FatFsInfo:
    case StructureType::NtfsBoot:
        break;
    case StructureType::GptHeader: {
        // Brought down to the start of the sector, since with 4096-byte sectors a header covers
        // several blocks. The primary header is the one in sector 1.
        offset = offset / c.sectorSize * c.sectorSize;
        length = c.sectorSize;
        c.primary = offset / c.sectorSize == 1;
        // The entry array's CRC, when the header says where it is and it can all be read.
        std::vector<std::uint8_t> header;
        if (readStructureBytes(read, offset, c.sectorSize, header) == 0 && std::memcmp(header.data(), "EFI PART", 8) == 0) {
            const std::uint64_t lba = number(header.data(), header.size(), 72, 8);
            const std::uint64_t count = number(header.data(), header.size(), 80, 4);
            const std::uint64_t size = number(header.data(), header.size(), 84, 4);
            // Dividing the cap by the entry size tests the product without overflow: at 128 bytes,
            // up to 32768 entries pass. The limit on lba does the same for the byte offset. If any
            // test or the read fails, entriesCrc is left unset.
            if (size >= 128 && count <= MostStructureBytes / size && lba < static_cast<std::uint64_t>(INT64_MAX) / c.sectorSize
                && readStructureBytes(read, static_cast<std::int64_t>(lba * c.sectorSize), count * size, extra) == 0)
                c.entriesCrc = checksum::crc32(extra.data(), extra.size());
        }
        break;
    }
    case StructureType::ExtInodes:
    case StructureType::NtfsMftRecord:
        return std::nullopt; // found through their file system's metadata, not kept as regions
    case StructureType::GptEntries:
    case StructureType::FatDirectory:
    case StructureType::ExtGroupDescriptors: {
        if (region.structure == StructureType::FatDirectory) {
            c.entrySize = 32;
            fatGeometry(read, region.base, c);
        }
        if (region.structure == StructureType::ExtGroupDescriptors) {
            // The group count and descriptor size are in the superblock, so without all of it the
            // table cannot be split into descriptors.
            if (readStructureBytes(read, region.base + 1024, 1024, extra) != 0)
                return std::nullopt;
            c.extSuperblock = extra.data();
            c.entrySize = static_cast<std::uint32_t>(extDescriptorSize(extra.data()));
        }
        // An entry size below 32, 0 included, falls back to 128, GPT's usual size, which also
        // keeps the divisions valid.
        const std::int64_t entry = c.entrySize >= 32 ? c.entrySize : 128;
        const std::int64_t arrayStart = region.first * BlockSize;
        // `from` rounds down and `to` rounds up, so entries that straddle the block's edges are
        // read whole. Block 3 of an array of 128-byte entries gives from = 1536 / 128 = 12 and to
        // = 2175 / 128 = 16, that is entries 12 to 15 counted from 0.
        const std::int64_t from = (block * BlockSize - arrayStart) / entry;
        std::int64_t to = ((block + 1) * BlockSize - arrayStart + entry - 1) / entry; // past the last
        if (region.structure == StructureType::ExtGroupDescriptors) {
            // The last block of the table is not all descriptors.
            if (const std::uint64_t groups = extGroupCount(extra.data()); groups > 0)
                to = std::min<std::int64_t>(to, static_cast<std::int64_t>(std::min<std::uint64_t>(groups, INT64_MAX)));
        }
        // `to` can fall to `from` or below once it is cut to the group count, when the block lies
        // after the last descriptor.
        if (from < 0 || from > UINT32_MAX || to <= from || (to - from) * entry > static_cast<std::int64_t>(MostStructureBytes))
            return std::nullopt;
        c.firstEntry = static_cast<std::uint32_t>(from);
        offset = arrayStart + from * entry;
        length = static_cast<std::size_t>((to - from) * entry);
        // GPT entries are shown counted from 1, so `to`, one past the last index, is already the
        // last number. Groups and folder entries count from 0 and need the - 1.
        if (region.structure == StructureType::GptEntries)
            name += " " + std::to_string(from + 1) + " to " + std::to_string(to);
        else if (region.structure == StructureType::ExtGroupDescriptors)
            name += " of groups " + std::to_string(from) + " to " + std::to_string(to - 1);
        else
            name += ": entries " + std::to_string(from) + " to " + std::to_string(to - 1);
        break;
    }
    case StructureType::ExfatBoot: {
        // The checksum covers the boot region's first eleven sectors; the twelfth holds it.
        std::vector<std::uint8_t> first;
        // The result is not tested: a failed read leaves zeros, the shift is then out of range,
        // and just the first block is decoded, without checksums.
        readStructureBytes(read, offset, BlockSize, first);
        const std::uint64_t shift = number(first.data(), first.size(), 108, 1);
        if (shift >= 9 && shift <= 12) {
            const std::size_t sector = std::size_t{1} << shift;
            if (readStructureBytes(read, offset, 12 * sector, extra) == 0) {
                std::uint32_t sum = 0;
                for (std::size_t i = 0; i < 11 * sector; ++i) {
                    // The volume flags (106 and 107) and the percentage in use (112) change while
                    // the volume is used, so exFAT leaves them out of the sum.
                    if (i == 106 || i == 107 || i == 112)
                        continue;
                    // Rotates the sum right by one bit and adds the byte: a sum of 1 and a byte of
                    // 2 give 0x80000002.
                    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + extra[i];
                }
                c.bootRegionChecksum = sum;
                c.storedBootChecksum = static_cast<std::uint32_t>(number(extra.data(), extra.size(), 11 * sector, 4));
                length = 12 * sector; // the structure is the whole boot region
            }
        }
        break;
    }
    case StructureType::ExtSuperblock:
        // Taken from the file system's start, not region.first: the superblock is 1024 bytes and
        // spans more than one block.
        offset = region.base + 1024;
        length = 1024;
        break;
    }
    // Set after the switch because several cases move `offset`.
    c.firstByte = offset;
    c.unreadableBytes = readStructureBytes(read, offset, length, bytes);
    DecodedStructure decoded = decodeStructure(region.structure, bytes.data(), bytes.size(), c);
    decoded.name = name;
    return decoded;
}

// Regions of the layout take precedence, and an empty result from decodeRegion is final: the file
// system is not searched after it. `owner` is used for vfat alone, and file systems not named
// below give no result.
std::optional<DecodedStructure> decodeAt(const VolumeReader& read, const VolumeLayout& layout, std::int64_t block,
                                         const OwnerLookup& owner)
{
    if (const Region* region = structureAt(layout, block))
        return decodeRegion(read, layout, *region, block);
    const Region* fs = innermost(layout, block, Region::Kind::FileSystem);
    if (!fs)
        return std::nullopt;
    if (isExt(fs->name))
        return extInodesAt(read, *fs, block);
    if (fs->name == "ntfs")
        return mftRecordAt(read, *fs, block);
    if (fs->name == "vfat")
        return fatFolderAt(read, *fs, block, owner);
    return std::nullopt;
}

} // namespace layout
