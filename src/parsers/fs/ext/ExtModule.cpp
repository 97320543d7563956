// ext2, ext3 and ext4 (and an external journal's device): where their structures lie, their
// decoders, the inode tables found through the group descriptors, and the index of their files
// by their own library (ExtIndex).
#include "parsers/fs/FileSystem.h"

#include "parsers/BootSectors.h"
#include "parsers/fs/ext/ExtDecoders.h"
#include "parsers/fs/ext/ExtIndex.h"

#include <algorithm>

namespace layout::fs {

namespace {

using namespace decoders;

// Whether ext group `group` holds a copy of the superblock (and so its first block is that copy).
bool extGroupHasSuper(const std::uint8_t* super, std::uint64_t group)
{
    if (group <= 1)
        return true;
    // Feature flags and fields are taken straight from the raw superblock bytes by offset, so
    // `super` must hold the full 1024 bytes.
    if (number(super, 1024, 92, 4) & 0x200) // sparse_super2: the two groups it names
        return group == number(super, 1024, 588, 4) || group == number(super, 1024, 592, 4);
    if (!(number(super, 1024, 100, 4) & 0x1)) // without sparse_super: every group
        return true;
    // Otherwise a copy lies in the groups that are powers of 3, 5 or 7. Group 49 passes at base 7
    // (7, 49); group 15 fails, since the powers step over it: 27, 25 and 49.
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
    // The shift and the division below rely on checks the caller has made: extInodesAt turns away
    // a log of 7 or more and a descriptor size of 0 before it calls.
    const std::int64_t blockBytes = std::int64_t{1024} << number(super, 1024, 24, 4);
    const std::size_t descSize = extDescriptorSize(super);
    const std::uint64_t perBlock = static_cast<std::uint64_t>(blockBytes) / descSize;
    const std::uint64_t firstData = number(super, 1024, 20, 4);
    const std::uint64_t perGroup = number(super, 1024, 32, 4);
    const bool metaGroups = number(super, 1024, 96, 4) & 0x10;
    const std::uint64_t firstMetaGroup = number(super, 1024, 260, 4);
    // The superblock lies at byte 1024: block 1 with 1 KiB blocks, block 0 with larger ones. The
    // descriptors so start at block 2 or block 1.
    const std::uint64_t superBlock = 1024 / static_cast<std::uint64_t>(blockBytes); // bigalloc's first data block is 0
    std::vector<std::uint8_t> table;
    // Rounded up, so a partly filled last block is read too: 129 groups at 128 descriptors a block
    // take 2 blocks.
    const std::uint64_t tableBlocks = (groups + perBlock - 1) / perBlock;
    for (std::uint64_t i = 0; i < tableBlocks; ++i) {
        std::uint64_t at = superBlock + 1 + i;
        // One block of descriptors covers one meta group. With 64 descriptors a block, block 3
        // describes groups from 192 on; at 32768 blocks a group and first data block 0 it lies at
        // block 6291456, with no block added because group 192 has no superblock copy under
        // sparse_super.
        if (metaGroups && i >= firstMetaGroup) {
            const std::uint64_t first = i * perBlock;
            at = firstData + first * perGroup + (extGroupHasSuper(super, first) ? 1 : 0);
        }
        std::vector<std::uint8_t> bytes;
        // The bound keeps the product with the block size from overflowing. A block that fails is
        // replaced by zeros and not skipped, so the descriptors after it keep their places;
        // extInodesAt then passes over the zeroed ones, as their table start is 0.
        if (at > static_cast<std::uint64_t>(INT64_MAX / blockBytes)
            || readStructureBytes(read, fsByte + static_cast<std::int64_t>(at) * blockBytes, static_cast<std::size_t>(blockBytes), bytes) != 0)
            bytes.assign(static_cast<std::size_t>(blockBytes), 0);
        bytes.resize(static_cast<std::size_t>(blockBytes), 0);
        table.insert(table.end(), bytes.begin(), bytes.end());
    }
    // Cuts off what follows the last group's descriptor in its block, leaving group g at byte g *
    // descSize.
    table.resize(static_cast<std::size_t>(groups * descSize), 0);
    return table;
}

// The inodes of an ext inode table that block `block` holds, if it is in one.
std::optional<DecodedStructure> extInodesAt(const VolumeReader& read, const Region& fs, std::int64_t block)
{
    // `block` and the region count in units of BlockSize, not in the file system's own blocks, so
    // positions are compared in bytes from here on.
    const std::int64_t fsByte = fs.first * BlockSize;
    std::vector<std::uint8_t> super;
    if (readStructureBytes(read, fsByte + 1024, 1024, super) != 0 || number(super.data(), 1024, 56, 2) != ExtMagic)
        return std::nullopt;
    const std::uint64_t logBlock = number(super.data(), 1024, 24, 4);
    const std::uint64_t perGroup = number(super.data(), 1024, 32, 4);
    const std::uint64_t inodesPerGroup = number(super.data(), 1024, 40, 4);
    // Revision 0 has no inode size field; its inodes are 128 bytes.
    const std::uint64_t inodeSize = number(super.data(), 1024, 76, 4) == 0 ? 128 : number(super.data(), 1024, 88, 2);
    const std::size_t descSize = extDescriptorSize(super.data());
    // These values come from the disk and are used below as shifts, divisors and sizes, so they
    // are bounded first. The last test lets through powers of two alone.
    if (logBlock >= 7 || perGroup == 0 || descSize == 0 || inodeSize < 128 || inodeSize > 4096 || (inodeSize & (inodeSize - 1)))
        return std::nullopt;
    const std::int64_t blockBytes = 1024 << logBlock;
    std::uint64_t blocks = number(super.data(), 1024, 4, 4);
    if (number(super.data(), 1024, 96, 4) & Incompat64Bit)
        blocks |= number(super.data(), 1024, 336, 4) << 32;
    const std::uint64_t groups = extGroupCount(super.data());
    // Bounds the table before memory is taken for it, since the group count follows from sizes the
    // superblock claims.
    if (groups == 0 || groups * descSize > MostStructureBytes)
        return std::nullopt;
    const std::vector<std::uint8_t> table = extDescriptors(read, fsByte, super.data(), groups);
    const std::int64_t here = block * BlockSize - fsByte;
    // Rounded up to whole blocks: 8192 inodes of 256 bytes take 512 blocks of 4 KiB. With no
    // inodes per group it is 0, and no block matches below.
    const std::uint64_t tableBlocks = (inodesPerGroup * inodeSize + blockBytes - 1) / blockBytes;
    // Each group's descriptor is tried in turn, because with flex_bg a group's inode table may lie
    // outside that group and the position of `block` does not tell whose it is.
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::size_t at = static_cast<std::size_t>(g * descSize);
        std::uint64_t start = number(table.data(), table.size(), at + 8, 4);
        // The high half of the table's address exists only in descriptors of 64 bytes or more; in
        // shorter ones these bytes belong to the next group.
        if (descSize >= 64)
            start |= number(table.data(), table.size(), at + 40, 4) << 32;
        if (start == 0 || start >= blocks)
            continue;
        const std::int64_t from = static_cast<std::int64_t>(start) * blockBytes;
        const std::int64_t to = from + static_cast<std::int64_t>(tableBlocks) * blockBytes;
        if (here < from || here >= to)
            continue;
        // The inodes that touch this block, whole even where they begin before it or end after it.
        // With 256-byte inodes and a 512-byte BlockSize, 1024 bytes into the table gives indexes 4
        // to 5.
        const std::int64_t first = (here - from) / static_cast<std::int64_t>(inodeSize);
        const std::int64_t last = std::min<std::int64_t>((here + BlockSize - 1 - from) / static_cast<std::int64_t>(inodeSize),
                                                         static_cast<std::int64_t>(inodesPerGroup) - 1);
        if (first > last)
            return std::nullopt; // past the group's last inode, in the table's last block
        StructureContext c;
        c.base = fsByte;
        c.firstByte = fsByte + from + first * static_cast<std::int64_t>(inodeSize);
        c.entrySize = static_cast<std::uint32_t>(inodeSize);
        // Counted from 0 over the whole file system, while inode numbers start at 1, hence the + 1
        // in the name. Index 4 of group 2, at 8192 inodes a group, is entry 16388 and inode 16389.
        c.firstEntry = static_cast<std::uint32_t>(g * inodesPerGroup + static_cast<std::uint64_t>(first));
        // Borrowed from the local vector, which outlives the decoding below.
        c.extSuperblock = super.data();
        std::vector<std::uint8_t> bytes;
        // Unreadable bytes do not end the decoding here: their number goes to the decoder with the
        // rest.
        c.unreadableBytes = readStructureBytes(read, c.firstByte, static_cast<std::size_t>(last - first + 1) * inodeSize, bytes);
        DecodedStructure decoded = layout::decodeStructure(StructureType::ExtInodes, bytes.data(), bytes.size(), c);
        decoded.name = fs.name + " inode table of group " + std::to_string(g) + ": inodes " + std::to_string(c.firstEntry + 1)
                       + " to " + std::to_string(c.firstEntry + 1 + static_cast<std::uint64_t>(last - first));
        return decoded;
    }
    return std::nullopt;
}

// Adds no fields of its own: methods that need the superblock read it again from the volume they
// are given, so one constant instance serves all file systems. An external journal's device
// ("jbd") shares the module but is kept out of indexing and inode lookup.
class Ext final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"ext2", "ext3", "ext4", "jbd"};
        return names;
    }

    std::span<const StructureType> structures() const override
    {
        static constexpr StructureType known[] = {StructureType::ExtSuperblock, StructureType::ExtGroupDescriptors,
                                                  StructureType::ExtInodes};
        return known;
    }

    void decode(StructureType type, Builder& b, const StructureContext& c) const override
    {
        // What is neither of the first two is decoded as inodes, so a type added to structures()
        // needs its own branch here.
        if (type == StructureType::ExtSuperblock)
            decodeExtSuperblock(b, c);
        else if (type == StructureType::ExtGroupDescriptors)
            decodeExtGroups(b, c);
        else
            decodeExtInodes(b, c);
    }

    bool place(const VolumeReader& volume, const Region& region, std::int64_t block, StructureRead& read) const override
    {
        switch (region.structure) {
        case StructureType::ExtSuperblock:
            read.offset = region.base + 1024;
            read.length = 1024;
            return true;
        case StructureType::ExtGroupDescriptors: {
            // The superblock is kept in `read.extra` because the context points into it: that
            // buffer must stay unchanged for as long as the context is used.
            if (readStructureBytes(volume, region.base + 1024, 1024, read.extra) != 0)
                return false;
            read.context.extSuperblock = read.extra.data();
            read.context.entrySize = static_cast<std::uint32_t>(extDescriptorSize(read.extra.data()));
            const std::optional<EntryRange> groups
                = placeEntries(region, block, read.context.entrySize, extGroupCount(read.extra.data()), read);
            if (!groups)
                return false;
            // `to` is one past the last group, so a range from 0 to 16 is named "groups 0 to 15".
            read.name += " of groups " + std::to_string(groups->from) + " to " + std::to_string(groups->to - 1);
            return true;
        }
        default:
            return false; // inode tables are found through the group descriptors, not kept as regions
        }
    }

    bool checkedByBlock(StructureType type) const override { return type == StructureType::ExtGroupDescriptors; }

    Facts facts(const VolumeReader& read, const std::string& type, std::int64_t offset) const override
    {
        Facts facts;
        std::vector<std::uint8_t> b;
        // Captures `b` by reference, as the buffer is still empty here and is filled by the read
        // below.
        const auto le = [&b](std::size_t at, std::size_t width) { return readLE(b, at, width); };
        if (readStructureBytes(read, offset + 1024, 1024, b) != 0 || le(56, 2) != ExtMagic)
            return facts;
        const std::uint64_t log = le(24, 4);
        if (log >= 7)
            return facts;
        const std::uint64_t blockBytes = 1024u << log;
        std::uint64_t blocks = le(4, 4);
        const bool wide = le(96, 4) & Incompat64Bit;
        if (wide)
            blocks |= le(336, 4) << 32;
        // Below 2^40 blocks of at most 64 KiB the product stays under 2^56 and fits a signed
        // 64-bit size. Beyond that the size is left unset.
        if (blocks < (std::uint64_t{1} << 40))
            facts.bytes = static_cast<std::int64_t>(blocks * blockBytes);
        const std::uint64_t perGroup = le(32, 4);
        const std::uint64_t firstData = le(20, 4);
        const std::uint64_t descSize = wide ? le(254, 2) : 32;
        const bool metaBg = le(96, 4) & 0x10;
        // With meta_bg the descriptors are scattered over the groups and cannot be given as one
        // region. `blocks > firstData` keeps the subtraction below from wrapping.
        if (perGroup > 0 && blocks > firstData && descSize >= 32 && descSize <= 1024 && !metaBg) {
            // Rounded up, as the last group may be short: 1000000 blocks from block 0 at 32768 a
            // group make 31 groups, or 1984 bytes of 64-byte descriptors.
            const std::uint64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
            const std::uint64_t tableBytes = groups * descSize;
            if (tableBytes < (std::uint64_t{1} << 30)) {
                // In the block after the superblock's: with bigalloc and 1 KiB blocks the first
                // data block is 0, yet the superblock still lies in block 1.
                const auto start = static_cast<std::int64_t>((1024 / blockBytes + 1) * blockBytes);
                // `start` is 2048 with 1 KiB blocks and 4096 with 4 KiB ones.
                facts.add(offset, start, static_cast<std::int64_t>(tableBytes), type + " group descriptors",
                          StructureType::ExtGroupDescriptors)
                    .entrySize = static_cast<std::uint32_t>(descSize);
            }
        }
        return facts;
    }

    std::optional<Region> superblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic) const override
    {
        std::optional<Region> super = FileSystem::superblock(type, offset, magic);
        // A journal device keeps the region the base class gives.
        if (super && type != "jbd") {
            // The superblock is 1024 bytes from the file system's start, and 1024 long.
            super->first = offset / BlockSize + 2;
            super->last = offset / BlockSize + 3;
            super->structure = StructureType::ExtSuperblock;
        }
        return super;
    }

    std::optional<DecodedStructure> metadataAt(const VolumeReader& read, const Region& fileSystem, std::int64_t block,
                                               const OwnerLookup&) const override
    {
        if (fileSystem.name == "jbd")
            return std::nullopt;
        return extInodesAt(read, fileSystem, block);
    }

    bool indexes(const std::string& type) const override { return type != "jbd"; }

    OwnIndex ownIndex(const VolumeReader& read, const Region& fileSystem, const IndexCallbacks& callbacks) const override
    {
        return indexExt(read, fileSystem, callbacks);
    }

    std::span<const std::string_view> sleuthKitTypes() const override
    {
        static constexpr std::string_view names[] = {"ext2", "ext3", "ext4"};
        return names;
    }

    bool mapAllocation(IndexBuilder& builder) const override { return mapExtAllocation(builder); }
};

} // namespace

const FileSystem& extModule()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const Ext module;
    return module;
}

} // namespace layout::fs
