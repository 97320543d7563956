#include "parsers/fs/ext/ExtMetadata.h"
#include "parsers/Fields.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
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
    if (block > size / static_cast<std::uint64_t>(channel->block_size) || bytes > size) {
        std::memset(data, 0, bytes);
        return EXT2_ET_LLSEEK_FAILED;
    }
    const std::uint64_t offset = block * static_cast<std::uint64_t>(channel->block_size);
    if (offset + bytes > size) {
        std::memset(data, 0, bytes);
        return EXT2_ET_SHORT_READ;
    }
    if (!(*volume->read)(volume->firstByte + static_cast<std::int64_t>(offset), static_cast<char*>(data), bytes).whole(bytes)) {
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
    if (!(*volume.read)(volume.firstByte + 1024, reinterpret_cast<char*>(super), sizeof super).whole(sizeof super)) {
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
    if (blocks > static_cast<std::uint64_t>(volume.sizeBytes) / blockSize) {
        error = "its superblock says " + std::to_string(blocks) + " blocks, more than its volume holds";
        return false;
    }
    return true;
}

struct Closer {
    void operator()(ext2_filsys fs) const { ext2fs_close_free(&fs); }
};

// Opens the file system on `volume`, which must outlive what is returned; nothing, with the
// reason, when the library cannot.
std::unique_ptr<struct_ext2_filsys, Closer> open(const Volume& volume, std::string& error)
{
    static std::once_flag errorTable;
    std::call_once(errorTable, [] {
        initialize_ext2_error_table();
        // The library prints what it finds wrong on the way (a descriptor pointing outside the
        // file system); what matters comes back as its error codes.
        set_com_err_hook([](const char*, errcode_t, const char*, va_list) {});
    });
    if (!sizesFit(volume, error))
        return nullptr;
    ext2_filsys opened = nullptr;
    opening = &volume;
    // Checksums are the structure panel's to judge: a damaged descriptor still says where
    // its group's tables are.
    const errcode_t openError = ext2fs_open2("volume", nullptr, EXT2_FLAG_64BITS | EXT2_FLAG_IGNORE_CSUM_ERRORS, 0, 0,
                                             &manager, &opened);
    opening = nullptr;
    if (openError) {
        error = error_message(openError);
        return nullptr;
    }
    std::unique_ptr<struct_ext2_filsys, Closer> fs(opened);
    // A tree of extents, not a bit a block: a 16 TiB file system's bitmap would take 512 MiB.
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    return fs;
}

// The blocks of one file, as the library's block iterator gives them.
struct BlockCollector {
    ExtFile* file = nullptr;
    std::uint64_t blocks = 0; // of the file system
    std::uint64_t mapBlocks = 0;
    const std::function<bool()>* cancelled = nullptr;
    std::uint64_t calls = 0;
};

void addRun(std::vector<ExtFile::Run>& runs, std::uint64_t block, std::uint64_t fileBlock)
{
    if (!runs.empty() && runs.back().first + runs.back().count == block && runs.back().fileBlock + runs.back().count == fileBlock)
        ++runs.back().count;
    else
        runs.push_back({block, fileBlock, 1});
}

int collectBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t fileBlock, blk64_t, int, void* data)
{
    auto& collector = *static_cast<BlockCollector*>(data);
    if ((++collector.calls & 0xFFFF) == 0 && *collector.cancelled && (*collector.cancelled)())
        return BLOCK_ABORT;
    if (*block >= collector.blocks) {
        // A damaged map may point past the file system: what lies inside stays.
        if (collector.file->error.empty())
            collector.file->error = "a run of its blocks lies past the end of the file system";
        return 0;
    }
    if (fileBlock >= 0)
        addRun(collector.file->data, *block, static_cast<std::uint64_t>(fileBlock));
    else
        addRun(collector.file->map, *block, collector.mapBlocks++);
    return 0;
}

// The runs of a file whose extent tree is only its root, in the inode (most files): taken from
// there, without the library's extent handle, which costs more than the rest of a small file's
// walk. False for anything else (a deeper tree, a block map, a root that is not sound), which
// the library's iterator reads.
bool inodeExtents(const ext2_inode& record, std::uint64_t blocks, ExtFile& file)
{
    if (!(record.i_flags & EXT4_EXTENTS_FL) || (record.i_flags & EXT4_INLINE_DATA_FL))
        return false;
    const auto* header = reinterpret_cast<const ext3_extent_header*>(record.i_block);
    const unsigned entries = ext2fs_le16_to_cpu(header->eh_entries);
    if (ext2fs_le16_to_cpu(header->eh_magic) != EXT3_EXT_MAGIC || ext2fs_le16_to_cpu(header->eh_depth) != 0
        || entries > ext2fs_le16_to_cpu(header->eh_max) || entries > 4)
        return false;
    const auto* extents = reinterpret_cast<const ext3_extent*>(header + 1);
    std::vector<ExtFile::Run> runs;
    for (unsigned i = 0; i < entries; ++i) {
        const ext3_extent& e = extents[i];
        std::uint64_t length = ext2fs_le16_to_cpu(e.ee_len);
        if (length > EXT_INIT_MAX_LEN)
            length -= EXT_INIT_MAX_LEN; // unwritten: given all the same
        const std::uint64_t start = (std::uint64_t{ext2fs_le16_to_cpu(e.ee_start_hi)} << 32) | ext2fs_le32_to_cpu(e.ee_start);
        if (length == 0)
            continue;
        if (start >= blocks || length > blocks - start)
            return false; // the library says what is wrong with it
        runs.push_back({start, ext2fs_le32_to_cpu(e.ee_block), length});
    }
    file.data.insert(file.data.end(), runs.begin(), runs.end());
    return true;
}

// One entry of a folder, as it was read.
struct Entry {
    std::string name;
    ext2_ino_t inode = 0;
    bool deleted = false;
};

int collectEntry(ext2_ino_t, int kind, ext2_dir_entry* entry, int, int blockSize, char*, void* data)
{
    auto& entries = *static_cast<std::vector<Entry>*>(data);
    if (kind == DIRENT_DOT_FILE || kind == DIRENT_DOT_DOT_FILE || entry->inode == 0)
        return 0;
    const int length = ext2fs_dirent_name_len(entry);
    // A removed entry is what is left of it: its length may say anything.
    if (length <= 0 || length > EXT2_NAME_LEN || length > blockSize)
        return 0;
    entries.push_back({std::string(entry->name, static_cast<std::size_t>(length)), entry->inode, kind == DIRENT_DELETED_FILE});
    return 0;
}

} // namespace

bool walkExtFiles(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes,
                  const std::function<bool()>& cancelled, const std::function<void(const ExtFile&)>& met, std::string& error)
{
    const Volume volume{&read, firstByte, sizeBytes};
    const std::unique_ptr<struct_ext2_filsys, Closer> fs = open(volume, error);
    if (!fs)
        return false;
    if (const errcode_t bitmapError = ext2fs_read_inode_bitmap(fs.get())) {
        error = std::string("its inode bitmap cannot be read: ") + error_message(bitmapError);
        return false;
    }
    const ext2_ino_t inodes = fs->super->s_inodes_count;
    const std::uint64_t blocks = ext2fs_blocks_count(fs->super);
    std::vector<bool> seen(static_cast<std::size_t>(inodes) + 1, false);
    std::int64_t filesMet = 0;
    auto inUse = [&](ext2_ino_t inode) { return ext2fs_test_inode_bitmap2(fs->inode_map, inode) != 0; };

    // A file's blocks from its extent tree or block map; none when its data lies in its inode.
    auto give = [&](ExtFile& file, const ext2_inode& record) {
        if (!file.deleted) {
            const blk64_t attributes = ext2fs_file_acl_block(fs.get(), &record);
            file.attributeBlock = attributes < blocks ? attributes : 0;
        }
        if (inodeExtents(record, blocks, file)) {
            // All its extents lie in the inode: read there, as the library's iterator would.
        } else if (!(record.i_flags & EXT4_INLINE_DATA_FL) && ext2fs_inode_has_valid_blocks2(fs.get(), const_cast<ext2_inode*>(&record))) {
            BlockCollector collector{&file, blocks, 0, &cancelled, 0};
            const errcode_t iterateError = ext2fs_block_iterate3(fs.get(), static_cast<ext2_ino_t>(file.inode), BLOCK_FLAG_READ_ONLY,
                                                                 nullptr, collectBlock, &collector);
            if (iterateError && file.error.empty())
                file.error = error_message(iterateError);
        }
        met(file);
        return filesMet++;
    };

    struct Folder {
        ext2_ino_t inode;
        std::int64_t number; // among the files met
    };
    std::vector<Folder> folders;
    {
        ExtFile root;
        root.inode = EXT2_ROOT_INO;
        root.directory = true;
        ext2_inode record{};
        if (ext2fs_read_inode(fs.get(), EXT2_ROOT_INO, &record) != 0) {
            error = "its root folder cannot be read";
            return false;
        }
        seen[EXT2_ROOT_INO] = true;
        folders.push_back({EXT2_ROOT_INO, give(root, record)});
    }
    while (!folders.empty()) {
        if (cancelled && cancelled())
            return false;
        const Folder folder = folders.back();
        folders.pop_back();
        std::vector<Entry> entries;
        ext2fs_dir_iterate2(fs.get(), folder.inode, DIRENT_FLAG_INCLUDE_REMOVED, nullptr, collectEntry, &entries);
        for (const Entry& entry : entries) {
            if (entry.inode > inodes || entry.inode == EXT2_ROOT_INO)
                continue;
            if (entry.deleted) {
                // A deleted name whose inode has since been given to another file owns nothing.
                if (inUse(entry.inode))
                    continue;
            } else {
                // A file with several names is met once, under the first.
                if (seen[entry.inode])
                    continue;
                seen[entry.inode] = true;
            }
            ext2_inode record{};
            if (ext2fs_read_inode(fs.get(), entry.inode, &record) != 0)
                continue;
            ExtFile file;
            file.inode = entry.inode;
            file.folder = folder.number;
            file.name = entry.name;
            file.deleted = entry.deleted;
            file.directory = LINUX_S_ISDIR(record.i_mode);
            const std::int64_t number = give(file, record);
            if (file.directory && !file.deleted)
                folders.push_back({entry.inode, number});
        }
    }
    // Files in use that no folder names.
    const ext2_super_block& super = *fs->super;
    std::vector<ext2_ino_t> unnamed;
    for (std::uint64_t at = 1; at <= inodes;) {
        ext2_ino_t set = 0;
        ext2_ino_t clear = 0;
        if (ext2fs_find_first_set_inode_bitmap2(fs->inode_map, static_cast<ext2_ino_t>(at), inodes, &set) != 0)
            break;
        const std::uint64_t end = ext2fs_find_first_zero_inode_bitmap2(fs->inode_map, set, inodes, &clear) == 0
                                      ? std::uint64_t{clear}
                                      : std::uint64_t{inodes} + 1;
        for (std::uint64_t inode = set; inode < end; ++inode)
            if (!seen[inode] && inode != EXT2_RESIZE_INO) // the resize inode's blocks are the metadata's
                unnamed.push_back(static_cast<ext2_ino_t>(inode));
        at = end;
    }
    for (const ext2_ino_t inode : unnamed) {
        if ((inode & 0xFF) == 0 && cancelled && cancelled())
            return false;
        ext2_inode record{};
        if (ext2fs_read_inode(fs.get(), inode, &record) != 0 || (record.i_blocks == 0 && record.osd2.linux2.l_i_blocks_hi == 0))
            continue; // no block of its own to name
        ExtFile file;
        file.inode = inode;
        file.directory = LINUX_S_ISDIR(record.i_mode);
        if (inode == super.s_journal_inum) {
            file.role = ExtFile::Role::Journal;
            file.name = "<journal>";
        } else if (inode == super.s_orphan_file_inum) {
            file.role = ExtFile::Role::SystemFile;
            file.name = "<orphan file>";
        } else if (inode == super.s_usr_quota_inum || inode == super.s_grp_quota_inum || inode == super.s_prj_quota_inum) {
            file.role = ExtFile::Role::SystemFile;
            file.name = inode == super.s_usr_quota_inum ? "<user quota>" : inode == super.s_grp_quota_inum ? "<group quota>" : "<project quota>";
        } else if (inode == EXT2_BAD_INO) {
            file.role = ExtFile::Role::SystemFile;
            file.name = "<bad blocks>";
        } else if (inode == EXT2_BOOT_LOADER_INO) {
            file.role = ExtFile::Role::SystemFile;
            file.name = "<boot loader>";
        } else if (record.i_flags & EXT4_EA_INODE_FL) {
            file.role = ExtFile::Role::AttributeValue;
            file.name = "<extended attribute value, inode " + std::to_string(inode) + ">";
        } else if (inode < EXT2_FIRST_INODE(&super)) {
            file.role = ExtFile::Role::SystemFile;
            file.name = "<reserved inode " + std::to_string(inode) + ">";
        } else {
            if (record.i_links_count == 0 && record.i_dtime != 0)
                continue; // deleted, and left marked in use: nothing of it is a file's
            file.role = ExtFile::Role::Unnamed;
            file.name = "<inode " + std::to_string(inode) + ", in no folder>";
        }
        give(file, record);
    }
    return true;
}

std::optional<ExtMetadata> readExtMetadata(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes,
                                           std::string& error, bool withAttributeBlocks)
{
    const Volume volume{&read, firstByte, sizeBytes};
    const std::unique_ptr<struct_ext2_filsys, Closer> fs = open(volume, error);
    if (!fs)
        return std::nullopt;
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
        if (count == 0 || first >= map.blocks || count > map.blocks - first)
            return; // a damaged descriptor's: nowhere in the file system
        map.structures.push_back({first, count, std::move(name)});
    };
    const bool metaGroups = ext2fs_has_feature_meta_bg(fs->super);
    const std::uint64_t descriptorBlocks = metaGroups ? fs->super->s_first_meta_bg : fs->desc_blocks;
    const std::uint64_t reservedBlocks = metaGroups ? 0 : fs->super->s_reserved_gdt_blocks;
    for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
        blk64_t super = 0;
        blk64_t oldDescriptors = 0;
        blk64_t newDescriptors = 0;
        blk_t used = 0;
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
            add(oldDescriptors + descriptorBlocks, reservedBlocks,
                group == 0 ? std::string("reserved GDT blocks") : "reserved GDT blocks" + ofGroup);
        }
        if (newDescriptors != 0)
            add(newDescriptors, 1, "group descriptors" + ofGroup);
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
    if (withAttributeBlocks && ext2fs_open_inode_scan(fs.get(), 0, &scan) == 0) {
        ext2_ino_t inode = 0;
        ext2_inode record{};
        while (ext2fs_get_next_inode(scan, &inode, &record) == 0 && inode != 0) {
            if (record.i_links_count == 0)
                continue;
            const blk64_t block = ext2fs_file_acl_block(fs.get(), &record);
            if (block != 0 && block < map.blocks)
                map.attributeBlocks.push_back({inode, block});
        }
        ext2fs_close_inode_scan(scan);
    }
    return map;
}

} // namespace layout
