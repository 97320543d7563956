/*
 * Maps an ext file system's own layout with libext2fs: which blocks are allocated, where the
 * superblocks, descriptors, bitmaps and inode tables lie, and which blocks hold extended
 * attributes. The library reads through an I/O manager that passes its reads to the caller's
 * reader, shifted by the volume's first byte. The superblock's sizes are checked before the
 * library opens anything; then the map is filled from the block bitmap, the group descriptors and
 * the inodes. A failure up to the block bitmap gives a reason and no map, while trouble later only
 * leaves entries out.
 */
#include "layout/ExtMetadata.h"
#include "layout/decoders/Fields.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace layout {

namespace {

// libext2fs reads through an I/O manager: this one reads the volume through the program's own
// reader, and refuses every write.
struct Volume {
    const VolumeReader* read = nullptr;
    std::int64_t firstByte = 0;
    std::int64_t sizeBytes = 0;
};
thread_local const Volume* opening = nullptr; // handed to openChannel, which the library calls

errcode_t openChannel(const char* name, int flags, io_channel* channel);

errcode_t closeChannel(io_channel channel)
{
    // The library can share a channel by raising its count, so only the last close frees it.
    // private_data is not freed, as the channel does not own the Volume.
    if (--channel->refcount > 0)
        return 0;
    ext2fs_free_mem(&channel->name);
    ext2fs_free_mem(&channel);
    return 0;
}

errcode_t setBlockSize(io_channel channel, int size)
{
    if (size <= 0)
        return EXT2_ET_INVALID_ARGUMENT;
    channel->block_size = size;
    return 0;
}

errcode_t readBlocks64(io_channel channel, unsigned long long block, int count, void* data)
{
    const auto* volume = static_cast<const Volume*>(channel->private_data);
    // A negative count is a number of bytes.
    const std::uint64_t bytes = count < 0 ? static_cast<std::uint64_t>(-static_cast<long long>(count))
                                          : static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(channel->block_size);
    const auto size = static_cast<std::uint64_t>(volume->sizeBytes);
    // Comparing block numbers first keeps the product below from overflowing. With 10240 bytes and
    // 1024-byte blocks, block 11 fails here, while block 10 passes and its offset of 10240 is
    // caught by the end check. Each failure zeroes the buffer, so a caller that goes on finds no
    // stale bytes.
    if (block > size / static_cast<std::uint64_t>(channel->block_size) || bytes > size) {
        std::memset(data, 0, bytes);
        return EXT2_ET_LLSEEK_FAILED;
    }
    const std::uint64_t offset = block * static_cast<std::uint64_t>(channel->block_size);
    if (offset + bytes > size) {
        std::memset(data, 0, bytes);
        return EXT2_ET_SHORT_READ;
    }
    const long long got = (*volume->read)(volume->firstByte + static_cast<std::int64_t>(offset), static_cast<char*>(data), bytes);
    if (got < 0 || static_cast<std::uint64_t>(got) != bytes) {
        std::memset(data, 0, bytes);
        return EXT2_ET_SHORT_READ;
    }
    return 0;
}

errcode_t readBlocks(io_channel channel, unsigned long block, int count, void* data)
{
    return readBlocks64(channel, block, count, data);
}

errcode_t refuseWrite64(io_channel, unsigned long long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t refuseWrite(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t flush(io_channel) { return 0; }
errcode_t setOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

struct_io_manager makeManager()
{
    struct_io_manager manager{};
    manager.magic = EXT2_ET_MAGIC_IO_MANAGER;
    manager.name = "volume reader";
    manager.open = openChannel;
    manager.close = closeChannel;
    manager.set_blksize = setBlockSize;
    manager.read_blk = readBlocks;
    manager.write_blk = refuseWrite;
    manager.flush = flush;
    manager.set_option = setOption;
    manager.read_blk64 = readBlocks64;
    manager.write_blk64 = refuseWrite64;
    return manager;
}
struct_io_manager manager = makeManager();

errcode_t openChannel(const char* name, int flags, io_channel* channel)
{
    // The library hands its open callback only a name and flags, so the volume comes from
    // `opening`; without one, or when asked to write, the open is refused.
    if (!opening || (flags & IO_FLAG_RW))
        return EXT2_ET_RO_FILSYS;
    io_channel made = nullptr;
    if (const errcode_t error = ext2fs_get_memzero(sizeof(struct_io_channel), &made))
        return error;
    const std::size_t length = std::strlen(name) + 1;
    if (const errcode_t error = ext2fs_get_mem(length, &made->name)) {
        ext2fs_free_mem(&made);
        return error;
    }
    std::memcpy(made->name, name, length);
    made->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    made->manager = &manager;
    // Holds until the library sets another size. The superblock starts at byte 1024, which makes
    // it block 1 at this size.
    made->block_size = 1024;
    made->refcount = 1;
    made->private_data = const_cast<Volume*>(opening);
    *channel = made;
    return 0;
}

// Whether the superblock's sizes fit the volume: the library sizes its tables by them before
// reading anything else, so a damaged one could ask for gigabytes.
bool sizesFit(const Volume& volume, std::string& error)
{
    std::uint8_t super[1024];
    if ((*volume.read)(volume.firstByte + 1024, reinterpret_cast<char*>(super), sizeof super) != sizeof super) {
        error = "its superblock cannot be read";
        return false;
    }
    auto field = [&super](std::size_t offset, std::size_t width) { return decoders::number(super, sizeof super, offset, width); };
    const std::uint64_t logSize = field(24, 4);
    if (field(56, 2) != EXT2_SUPER_MAGIC || logSize > 6) {
        error = "its superblock is not an ext superblock";
        return false;
    }
    std::uint64_t blocks = field(4, 4);
    if (field(0x60, 4) & EXT4_FEATURE_INCOMPAT_64BIT)
        blocks |= field(0x150, 4) << 32;
    const std::uint64_t blockSize = std::uint64_t(1024) << logSize;
    // With a logSize of 2, blocks are 4096 bytes and a 1 GiB volume holds at most 262144 of them.
    // Dividing the volume's size, not multiplying the count, keeps a huge count from overflowing.
    if (blocks > static_cast<std::uint64_t>(volume.sizeBytes) / blockSize) {
        error = "its superblock says " + std::to_string(blocks) + " blocks, more than its volume holds";
        return false;
    }
    return true;
}

struct Closer {
    void operator()(ext2_filsys fs) const { ext2fs_close_free(&fs); }
};

} // namespace

std::optional<ExtMetadata> readExtMetadata(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes,
                                           std::string& error)
{
    static std::once_flag errorTable;
    // Both calls change state of the whole process, hence once. error_message needs the table to
    // have words for the library's own codes.
    std::call_once(errorTable, [] {
        initialize_ext2_error_table();
        // The library prints what it finds wrong on the way (a descriptor pointing outside the
        // file system); what matters comes back as its error codes.
        set_com_err_hook([](const char*, errcode_t, const char*, va_list) {});
    });
    // Declared before `fs`, so it outlasts the channel that points to it: on every return the file
    // system is closed first.
    const Volume volume{&read, firstByte, sizeBytes};
    if (!sizesFit(volume, error))
        return std::nullopt;
    ext2_filsys opened = nullptr;
    opening = &volume;
    // Checksums are the structure panel's to judge: a damaged descriptor still says where
    // its group's tables are.
    const errcode_t openError = ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS | EXT2_FLAG_IGNORE_CSUM_ERRORS, 0, 0,
                                             &manager, &opened);
    // openChannel has put the pointer into the channel, so later reads do not need this one, and
    // no later open on this thread can pick up a volume that is gone.
    opening = nullptr;
    if (openError) {
        error = error_message(openError);
        return std::nullopt;
    }
    std::unique_ptr<struct_ext2_filsys, Closer> fs(opened);
    // A tree of extents, not a bit a block: a 16 TiB file system's bitmap would take 512 MiB.
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    if (const errcode_t bitmapError = ext2fs_read_block_bitmap(fs.get())) {
        error = std::string("its block bitmap cannot be read: ") + error_message(bitmapError);
        return std::nullopt;
    }

    ExtMetadata map;
    map.blockSize = fs->blocksize;
    map.firstDataBlock = fs->super->s_first_data_block;
    map.blocks = ext2fs_blocks_count(fs->super);
    // Runs of the bitmap, found a run at a time.
    for (blk64_t at = map.firstDataBlock; at < map.blocks;) {
        // Each entry holds a run's first block and its state; the run ends where the next begins,
        // or at the last block. Of 100 blocks with 0-9 and 40-99 set, the first turn adds {0,
        // true} and moves to 10; the second adds {10, false} and {40, true} and finds no clear
        // block. allocatedBlocks is then 10 + 60 = 70.
        blk64_t set = 0;
        blk64_t clear = 0;
        const bool anySet = ext2fs_find_first_set_block_bitmap2(fs->block_map, at, map.blocks - 1, &set) == 0;
        if (!anySet) {
            map.allocation.push_back({at, false});
            break;
        }
        if (set > at)
            map.allocation.push_back({at, false});
        map.allocation.push_back({set, true});
        const bool anyClear = ext2fs_find_first_zero_block_bitmap2(fs->block_map, set, map.blocks - 1, &clear) == 0;
        map.allocatedBlocks += (anyClear ? clear : map.blocks) - set;
        if (!anyClear)
            break;
        at = clear;
    }

    auto add = [&map](blk64_t first, std::uint64_t count, std::string name) {
        // The order of these tests matters: once `first` is known to be below the block count, the
        // subtraction cannot wrap, whereas first + count could overflow.
        if (count == 0 || first >= map.blocks || count > map.blocks - first)
            return; // a damaged descriptor's: nowhere in the file system
        map.structures.push_back({first, count, std::move(name)});
    };
    const bool metaGroups = ext2fs_has_feature_meta_bg(fs->super);
    // With meta_bg, s_first_meta_bg is the number of descriptor blocks still kept in the old place
    // behind the superblock; later ones sit within the groups they describe, and no blocks are
    // counted as reserved.
    const std::uint64_t descriptorBlocks = metaGroups ? fs->super->s_first_meta_bg : fs->desc_blocks;
    const std::uint64_t reservedBlocks = metaGroups ? 0 : fs->super->s_reserved_gdt_blocks;
    for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
        blk64_t super = 0;
        blk64_t oldDescriptors = 0;
        blk64_t newDescriptors = 0;
        blk_t used = 0;
        // A location of 0 means the group has no such copy, except that group 0's superblock can
        // really be in block 0, so the group number is tested first.
        ext2fs_super_and_bgd_loc2(fs.get(), group, &super, &oldDescriptors, &newDescriptors, &used);
        const std::string ofGroup = " of group " + std::to_string(group);
        if (group == 0) {
            // Block 0 holds the superblock when blocks are larger than 1 KiB.
            add(super, 1, "superblock");
        } else if (super != 0) {
            add(super, 1, "backup superblock" + ofGroup);
        }
        if (oldDescriptors != 0) {
            add(oldDescriptors, std::min<std::uint64_t>(descriptorBlocks, fs->desc_blocks),
                group == 0 ? std::string("group descriptors") : "backup group descriptors" + ofGroup);
            // The reserved blocks directly follow the descriptors: with one descriptor block at
            // block 1 and 256 reserved, they are blocks 2 to 257.
            add(oldDescriptors + descriptorBlocks, reservedBlocks,
                group == 0 ? std::string("reserved GDT blocks") : "reserved GDT blocks" + ofGroup);
        }
        if (newDescriptors != 0)
            add(newDescriptors, 1, "group descriptors" + ofGroup);
        // With flex_bg these can lie among another group's blocks, so the name says whose they
        // are, not where, and the list is not sorted by block.
        add(ext2fs_block_bitmap_loc(fs.get(), group), 1, "block bitmap" + ofGroup);
        add(ext2fs_inode_bitmap_loc(fs.get(), group), 1, "inode bitmap" + ofGroup);
        add(ext2fs_inode_table_loc(fs.get(), group), fs->inode_blocks_per_group, "inode table" + ofGroup);
    }
    // The resize inode's own block: the map of the reserved GDT blocks.
    if (ext2fs_has_feature_resize_inode(fs->super)) {
        ext2_inode inode{};
        if (ext2fs_read_inode(fs.get(), EXT2_RESIZE_INO, &inode) == 0 && inode.i_block[EXT2_DIND_BLOCK] != 0)
            add(inode.i_block[EXT2_DIND_BLOCK], 1, "resize inode");
    }
    // The blocks of extended attributes, which no file walk meets: one a file at most (shared
    // between files with the same attributes).
    ext2_inode_scan scan = nullptr;
    if (ext2fs_open_inode_scan(fs.get(), 0, &scan) == 0) {
        ext2_ino_t inode = 0;
        ext2_inode record{};
        // Inode number 0 marks the end of the scan. An error ends it as well, and the blocks found
        // so far are kept.
        while (ext2fs_get_next_inode(scan, &inode, &record) == 0 && inode != 0) {
            if (record.i_links_count == 0)
                continue;
            const blk64_t block = ext2fs_file_acl_block(fs.get(), &record);
            // A shared block is listed once for each inode that names it.
            if (block != 0 && block < map.blocks)
                map.attributeBlocks.push_back({inode, block});
        }
        ext2fs_close_inode_scan(scan);
    }
    return map;
}

} // namespace layout
