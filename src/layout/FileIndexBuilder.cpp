/*
 * Builds a FileSystemIndex by having The Sleuth Kit walk a file system that it reads through the
 * program's own reader. indexFileSystem() wraps the reader as an external image, opens the file
 * system and drives a FileIndexBuilder, whose static callbacks get the builder back through the
 * library's user pointer. The allocation is walked first: its result can be handed out early, and
 * its count of allocated blocks is the measure for the progress of the file walk. finish() then
 * sorts the runs for lookup. Cancelling at any stage gives a null result, while read errors during
 * the walks are logged and what was gathered stays.
 */
#include "layout/FileIndex.h"
#include "layout/FileKinds.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

// The Sleuth Kit reads the volume through this: a disk image of its "external" kind whose
// reads go to the program's own reader.
struct Image {
    TSK_IMG_INFO info; // first, so that the library sees only this
    // Borrowed: the caller's reader has to outlive the image, which is closed before
    // indexFileSystem() returns.
    const VolumeReader* read;
};

ssize_t readImage(TSK_IMG_INFO* info, TSK_OFF_T offset, char* buffer, size_t length)
{
    // Valid because `info` is the first member, so both pointers have the same address.
    const auto* image = reinterpret_cast<Image*>(info);
    const long long got = (*image->read)(offset, buffer, length);
    if (got < 0) {
        // The library expects -1 together with its own error state, which takeError() later turns
        // into the logged text.
        tsk_error_reset();
        tsk_error_set_errno(TSK_ERR_IMG_READ);
        tsk_error_set_errstr("cannot read %zu bytes at byte %lld", length, static_cast<long long>(offset));
        return -1;
    }
    return static_cast<ssize_t>(got);
}

// Frees the whole Image, as `info` lies at its start; this pairs with the calloc in
// indexFileSystem().
void closeImage(TSK_IMG_INFO* info) { std::free(info); }
void describeImage(TSK_IMG_INFO*, FILE*) {}

// The library's last error in one line, and forgotten.
std::string takeError()
{
    const char* text = tsk_error_get();
    // Copied before the reset, because the text belongs to the library.
    std::string error = text ? text : "unknown error";
    tsk_error_reset();
    std::replace(error.begin(), error.end(), '\n', ' ');
    while (!error.empty() && error.back() == ' ')
        error.pop_back();
    return error;
}


// The kind of the file `name` in the folder `folder` ("" for the root folder, else "docs/").
std::uint8_t kindOf(TSK_FS_TYPE_ENUM type, const char* folder, const char* name, TSK_FS_META_TYPE_ENUM metaType)
{
    // These names count only in the root folder; a user's file called "$MFT" in "docs/" is an
    // ordinary one.
    if (*folder == '\0' && TSK_FS_TYPE_ISNTFS(type)) {
        static const std::pair<const char*, Kind> names[] = {
            {"$MFT", Mft},       {"$MFTMirr", MftMirror}, {"$LogFile", Journal},  {"$Bitmap", Bitmap}, {"$Boot", Boot},
            {"$Secure", Secure}, {"$UpCase", UpCase},     {"$AttrDef", AttrDef}, {"$Volume", VolumeInfo}};
        for (const auto& [known, kind] : names)
            if (std::strcmp(name, known) == 0)
                return kind;
        if (name[0] == '$')
            return SystemFile;
    }
    // FAT has no such files: The Sleuth Kit makes up these names for the boot sector and the two
    // tables.
    if (*folder == '\0' && TSK_FS_TYPE_ISFAT(type)) {
        if (std::strcmp(name, "$FAT1") == 0 || std::strcmp(name, "$FAT2") == 0)
            return Fat;
        if (std::strcmp(name, "$MBR") == 0)
            return Boot;
    }
    if (metaType == TSK_FS_META_TYPE_DIR)
        return Directory;
    return Plain;
}

// Guards for the library's handles.
struct FsCloser {
    void operator()(TSK_FS_INFO* fs) const { tsk_fs_close(fs); }
};
struct ImageCloser {
    void operator()(TSK_IMG_INFO* image) const { tsk_img_close(image); }
};
struct FileCloser {
    void operator()(TSK_FS_FILE* file) const { tsk_fs_file_close(file); }
};

} // namespace

// Walks a file system once: first the allocation of every block, then every file's blocks.
class FileIndexBuilder {
public:
    // Keeps references and a bare pointer, so all three arguments must outlive the builder.
    FileIndexBuilder(const IndexCallbacks& callbacks, FileSystemIndex& index, TSK_FS_INFO* fs)
        : callbacks(callbacks)
        , index(index)
        , fs(fs)
    {
    }

    // Without a callback the work cannot be cancelled.
    bool cancelled() const { return callbacks.cancelled && callbacks.cancelled(); }

    void walkAllocation()
    {
        // AONLY asks for addresses and flags without reading block contents. Allocated and
        // unallocated, metadata and content are all requested, so that the changes recorded
        // describe the whole range.
        const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(
            TSK_FS_BLOCK_WALK_FLAG_AONLY | TSK_FS_BLOCK_WALK_FLAG_ALLOC | TSK_FS_BLOCK_WALK_FLAG_UNALLOC
            | TSK_FS_BLOCK_WALK_FLAG_META | TSK_FS_BLOCK_WALK_FLAG_CONT);
        if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block, flags, &FileIndexBuilder::onBlock, this) != 0
            && !cancelled())
            say("the allocation of its blocks cannot be read: " + takeError());
    }

    void walkFiles()
    {
        // Deleted names are walked too, but NOORPHAN leaves out the search for deleted files that
        // no folder names any more.
        const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_RECURSE | TSK_FS_DIR_WALK_FLAG_ALLOC
                                                                  | TSK_FS_DIR_WALK_FLAG_UNALLOC
                                                                  | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
        if (tsk_fs_dir_walk(fs, fs->root_inum, flags, &FileIndexBuilder::onName, this) != 0 && !cancelled())
            say("some folders cannot be read: " + takeError());
        // The journal of ext3 and ext4 has no name.
        if (!cancelled() && TSK_FS_TYPE_ISEXT(fs->ftype) && fs->journ_inum != 0 && !seen(fs->journ_inum)) {
            // Opened by its inode, the file comes without a name, so one is supplied; pathOf()
            // returns names that begin with '<' without a leading slash.
            std::unique_ptr<TSK_FS_FILE, FileCloser> journal(tsk_fs_file_open_meta(fs, nullptr, fs->journ_inum));
            if (journal && journal->meta)
                addFile(journal.get(), FileSystemIndex::NoParent, "<journal>", Journal, false);
            // Clears what a failed open may have left, so that a later message does not report it.
            tsk_error_reset();
        }
        if (unreadableFiles > 0)
            say(std::to_string(unreadableFiles) + (unreadableFiles == 1 ? " file" : " files")
                + " cannot be read and are left out, the first one because: " + firstError);
    }

    void finish()
    {
        // The folder map serves only to find parents during the walk.
        folders.clear();
        index.fileList.shrink_to_fit();
        index.names.shrink_to_fit();
        auto byFirst = [](const FileSystemIndex::Run& a, const FileSystemIndex::Run& b) { return a.first < b.first; };
        // Runs were appended file by file, in no order of blocks, but the binary search in find()
        // needs them by first block.
        std::sort(index.live.begin(), index.live.end(), byFirst);
        std::sort(index.gone.begin(), index.gone.end(), byFirst);
        index.live.shrink_to_fit();
        index.gone.shrink_to_fit();
    }

private:
    void say(const std::string& text)
    {
        if (callbacks.log)
            callbacks.log(index.name + ": " + text);
    }

    // Also grows the table to cover `inode`, so a caller may write that entry afterwards. Doubling
    // avoids a reallocation for each new inode: at size 100, inode 150 gives max(151, 200) = 200.
    bool seen(TSK_INUM_T inode)
    {
        if (inode >= seenInodes.size())
            seenInodes.resize(std::max<std::size_t>(inode + 1, seenInodes.size() * 2), false);
        return seenInodes[inode];
    }

    static TSK_WALK_RET_ENUM onBlock(const TSK_FS_BLOCK* block, void* self)
    {
        auto& builder = *static_cast<FileIndexBuilder*>(self);
        const bool allocated = block->flags & TSK_FS_BLOCK_FLAG_ALLOC;
        const bool metadata = block->flags & TSK_FS_BLOCK_FLAG_META;
        auto& runs = builder.index.allocation;
        // Records only changes and relies on blocks arriving in ascending order. Metadata in 0 to
        // 9, allocated content in 10 to 99 and free blocks from 100 give three entries, at 0, 10
        // and 100.
        if (runs.empty() || runs.back().allocated != allocated || runs.back().metadata != metadata)
            runs.push_back({block->addr, allocated, metadata});
        if (allocated)
            ++builder.allocatedBlocks;
        // Asks about cancelling once every 65536 blocks, to keep the callback cheap.
        if ((++builder.walked & 0xFFFF) == 0 && builder.cancelled())
            return TSK_WALK_STOP;
        return TSK_WALK_CONT;
    }

    static TSK_WALK_RET_ENUM onName(TSK_FS_FILE* file, const char* path, void* self)
    {
        auto& builder = *static_cast<FileIndexBuilder*>(self);
        if (builder.cancelled())
            return TSK_WALK_STOP;
        // Without its metadata a name leads to no blocks.
        if (!file->name || !file->meta || !file->name->name)
            return TSK_WALK_CONT;
        const char* name = file->name->name;
        // Taken as a file, the "." of the root folder would enter the index as "/.".
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            return TSK_WALK_CONT;
        const bool deleted = file->name->flags & TSK_FS_NAME_FLAG_UNALLOC;
        if (deleted) {
            // A deleted name whose inode has since been given to another file owns nothing.
            if (!(file->meta->flags & TSK_FS_META_FLAG_UNALLOC))
                return TSK_WALK_CONT;
        } else {
            // A file with several names is indexed once, under the first.
            if (builder.seen(file->meta->addr))
                return TSK_WALK_CONT;
            // In bounds because seen() has just grown the table.
            builder.seenInodes[file->meta->addr] = true;
        }
        const char* folder = path ? path : "";
        std::uint32_t parent = FileSystemIndex::NoParent;
        if (*folder != '\0') {
            const auto known = builder.folders.find(folder);
            if (known != builder.folders.end())
                parent = known->second;
        }
        const std::uint8_t kind = kindOf(builder.fs->ftype, folder, name, file->meta->type);
        // Must come before addFile(), since the list's present size is the number this folder is
        // about to get. Its contents are walked later and so get higher numbers, which pathOf()
        // relies on.
        if (kind == Directory && !deleted)
            builder.folders.emplace(std::string(folder) + name + "/", static_cast<std::uint32_t>(builder.index.fileList.size()));
        builder.addFile(file, parent, name, kind, deleted);
        return builder.cancelled() ? TSK_WALK_STOP : TSK_WALK_CONT;
    }

    void addFile(TSK_FS_FILE* file, std::uint32_t parent, const char* name, std::uint8_t kind, bool deleted)
    {
        current = static_cast<std::uint32_t>(index.fileList.size());
        // The length is stored in 16 bits, so a longer name is cut to 65535 bytes.
        const std::size_t length = std::min<std::size_t>(std::strlen(name), 0xFFFF);
        // The name's position is the size of `names` before the append below.
        index.fileList.push_back({parent, static_cast<std::uint32_t>(index.names.size()), static_cast<std::uint16_t>(length), kind, deleted});
        index.names.append(name, length);
        target = deleted ? &index.gone : &index.live;
        // Marks where this file's runs begin, so that onFileBlock() does not extend a run of the
        // file before it.
        currentStart = target->size();
        const auto flags = TSK_FS_FILE_WALK_FLAG_AONLY;
        if (tsk_fs_file_walk(file, flags, &FileIndexBuilder::onFileBlock, this) != 0) {
            // What was walked of it stays; the rest is said once for all such files.
            const std::string error = takeError();
            // Failures on deleted files are not counted, though takeError() has still cleared
            // them.
            if (!cancelled() && !deleted) {
                if (unreadableFiles++ == 0)
                    firstError = index.pathOf(current) + ": " + error;
            }
        }
        if (callbacks.progress && allocatedBlocks > 0) {
            // Blocks of deleted files are counted as indexed but may not be allocated, so the
            // ratio can pass 100; the cap also leaves the end to the caller. With 500 of 2000
            // blocks it is 25.
            const int percent = static_cast<int>(std::min<std::uint64_t>(99, indexedBlocks * 100 / allocatedBlocks));
            if (percent != lastPercent) {
                lastPercent = percent;
                callbacks.progress(percent);
            }
        }
    }

    static TSK_WALK_RET_ENUM onFileBlock(TSK_FS_FILE*, TSK_OFF_T offset, TSK_DADDR_T address, char*, size_t,
                                         TSK_FS_BLOCK_FLAG_ENUM flags, void* self)
    {
        auto& builder = *static_cast<FileIndexBuilder*>(self);
        // Holes and bytes kept in the metadata itself lie in no block of their own.
        if (flags & (TSK_FS_BLOCK_FLAG_SPARSE | TSK_FS_BLOCK_FLAG_RES))
            return TSK_WALK_CONT;
        const std::uint64_t fileBlock = static_cast<std::uint64_t>(offset) / builder.index.blockSize;
        auto& runs = *builder.target;
        if (runs.size() > builder.currentStart) {
            FileSystemIndex::Run& last = runs.back();
            // A run grows only if the block follows on both in the file system and in the file.
            // After blocks 100 and 101 as file blocks 0 and 1, a hole at 2 and block 102 as file
            // block 3, the addresses join but 0 + 2 is not 3, so a new run begins.
            if (last.first + last.count == address && last.fileBlock + last.count == fileBlock && last.count < UINT32_MAX) {
                ++last.count;
                ++builder.indexedBlocks;
                return TSK_WALK_CONT;
            }
        }
        runs.push_back({address, fileBlock, 1, builder.current});
        ++builder.indexedBlocks;
        // Checked once every 4096 runs; blocks that merely lengthen a run have returned above.
        if ((runs.size() & 0xFFF) == 0 && builder.cancelled())
            return TSK_WALK_STOP;
        return TSK_WALK_CONT;
    }

    const IndexCallbacks& callbacks;
    FileSystemIndex& index;
    TSK_FS_INFO* fs;
    std::vector<bool> seenInodes;
    std::unordered_map<std::string, std::uint32_t> folders; // "docs/deep/" -> its file
    std::uint64_t walked = 0;
    std::uint64_t allocatedBlocks = 0;
    std::uint64_t indexedBlocks = 0;
    // Starts at -1 so that 0 percent is reported too.
    int lastPercent = -1;
    int unreadableFiles = 0;
    std::string firstError;
    std::uint32_t current = 0;                  // the file being walked
    // Points at the index's `live` or `gone`, set anew for each file.
    std::vector<FileSystemIndex::Run>* target = nullptr; // its runs go here
    std::size_t currentStart = 0;               // its first run there
};

std::shared_ptr<const FileSystemIndex> indexFileSystem(const VolumeReader& read, std::int64_t volumeSize,
                                                       const Region& fileSystem, const IndexCallbacks& callbacks)
{
    auto say = [&](const std::string& text) {
        if (callbacks.log)
            callbacks.log(fileSystem.detail + ": " + text);
    };
    // Zeroed C memory, because the library's structure is plain C and closeImage() releases it
    // with free().
    auto* image = static_cast<Image*>(std::calloc(1, sizeof(Image)));
    if (!image)
        return nullptr;
    image->info.tag = TSK_IMG_INFO_TAG;
    image->read = &read;
    std::unique_ptr<TSK_IMG_INFO, ImageCloser> opened(
        tsk_img_open_external(image, volumeSize, BlockSize, readImage, closeImage, describeImage));
    if (!opened) {
        std::free(image);
        say("cannot be read: " + takeError());
        return nullptr;
    }
    // Declared after `opened` and so closed before it, as the file system reads through the image.
    // The library detects the type itself instead of taking it from the region.
    std::unique_ptr<TSK_FS_INFO, FsCloser> fs(
        tsk_fs_open_img(opened.get(), fileSystem.first * BlockSize, TSK_FS_TYPE_DETECT));
    if (!fs) {
        say("cannot be read: " + takeError());
        return nullptr;
    }
    auto index = std::make_shared<FileSystemIndex>();
    index->name = fileSystem.detail;
    index->firstByte = fileSystem.first * BlockSize;
    // `last` is inclusive: blocks 2048 to 4095 make 2048 * 512 = 1048576 bytes.
    index->sizeBytes = (fileSystem.last - fileSystem.first + 1) * BlockSize;
    index->blockSize = fs->block_size;
    // onFileBlock() divides by this size.
    if (index->blockSize == 0)
        return nullptr;

    FileIndexBuilder builder(callbacks, *index, fs.get());
    builder.walkAllocation();
    // Leaves before the callback below, so a partly walked allocation is not handed out.
    if (builder.cancelled())
        return nullptr;
    if (callbacks.allocationKnown)
        callbacks.allocationKnown(std::make_shared<const FileSystemIndex>(*index));
    builder.walkFiles();
    if (builder.cancelled())
        return nullptr;
    builder.finish();
    // Set only after the runs are sorted, because owner() searches them once this is true.
    index->filesKnown = true;
    return index;
}

} // namespace layout
