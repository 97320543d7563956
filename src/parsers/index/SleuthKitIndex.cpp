// The index walk through The Sleuth Kit, for every file system it reads; a file system's
// module adds what its own metadata knows better (parsers/fs/), and one with a walk of its own
// (ext, through libext2fs) is asked first.
#include "parsers/index/Index.h"

#include "layout/FileKinds.h"
#include "parsers/fs/FileSystem.h"
#include "parsers/index/IndexBuilder.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

// The Sleuth Kit reads the volume through this: a disk image of its "external" kind whose
// reads go to the program's own reader.
struct Image {
    TSK_IMG_INFO info; // first, so that the library sees only this
    const VolumeReader* read;
};

ssize_t readImage(TSK_IMG_INFO* info, TSK_OFF_T offset, char* buffer, size_t length)
{
    const auto* image = reinterpret_cast<Image*>(info);
    const VolumeRead got = (*image->read)(offset, buffer, length);
    if (!got.ok()) {
        tsk_error_reset();
        tsk_error_set_errno(TSK_ERR_IMG_READ);
        tsk_error_set_errstr("cannot read %zu bytes at byte %lld: %s", length, static_cast<long long>(offset),
                             got.error != 0 ? std::strerror(got.error) : "not known why");
        return -1;
    }
    return static_cast<ssize_t>(got.count);
}

void closeImage(TSK_IMG_INFO* info) { std::free(info); }
void describeImage(TSK_IMG_INFO*, FILE*) {}

// The library's last error in one line, and forgotten.
std::string takeError()
{
    const char* text = tsk_error_get();
    std::string error = text ? text : "unknown error";
    tsk_error_reset();
    std::replace(error.begin(), error.end(), '\n', ' ');
    while (!error.empty() && error.back() == ' ')
        error.pop_back();
    return error;
}

// An NTFS attribute's type, as NTFS names it.
const char* ntfsTypeName(TSK_FS_ATTR_TYPE_ENUM type)
{
    switch (type) {
    case TSK_FS_ATTR_TYPE_NTFS_ATTRLIST: return "$ATTRIBUTE_LIST";
    case TSK_FS_ATTR_TYPE_NTFS_OBJID: return "$OBJECT_ID";
    case TSK_FS_ATTR_TYPE_NTFS_SEC: return "$SECURITY_DESCRIPTOR";
    case TSK_FS_ATTR_TYPE_NTFS_DATA: return "$DATA";
    case TSK_FS_ATTR_TYPE_NTFS_IDXROOT: return "$INDEX_ROOT";
    case TSK_FS_ATTR_TYPE_NTFS_IDXALLOC: return "$INDEX_ALLOCATION";
    case TSK_FS_ATTR_TYPE_NTFS_BITMAP: return "$BITMAP";
    case TSK_FS_ATTR_TYPE_NTFS_REPARSE: return "$REPARSE_POINT";
    case TSK_FS_ATTR_TYPE_NTFS_EA: return "$EA";
    case TSK_FS_ATTR_TYPE_NTFS_LOG: return "$LOGGED_UTILITY_STREAM";
    default: return "$ATTRIBUTE";
    }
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

// Walks a file system once with The Sleuth Kit: first the allocation of every block, then
// every file's blocks.
class SleuthKitWalk {
public:
    SleuthKitWalk(IndexBuilder& builder, TSK_FS_INFO* fs)
        : b(builder)
        , fs(fs)
        , module(fs::sleuthKitModule(tsk_fs_type_toname(fs->ftype)))
    {
    }

    bool cancelled() const { return b.cancelled(); }

    void walkAllocation()
    {
        // A file system's own metadata may know its allocation better than The Sleuth Kit.
        if (module && module->mapAllocation(b))
            return;
        const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(
            TSK_FS_BLOCK_WALK_FLAG_AONLY | TSK_FS_BLOCK_WALK_FLAG_ALLOC | TSK_FS_BLOCK_WALK_FLAG_UNALLOC
            | TSK_FS_BLOCK_WALK_FLAG_META | TSK_FS_BLOCK_WALK_FLAG_CONT);
        if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block, flags, &SleuthKitWalk::onBlock, this) != 0
            && !cancelled())
            b.say("the allocation of its blocks cannot be read: " + takeError());
        if (module)
            module->afterAllocation(b);
    }

    void walkFiles()
    {
        // The root folder has no name in any folder: it is "/".
        std::unique_ptr<TSK_FS_FILE, FileCloser> root(tsk_fs_file_open_meta(fs, nullptr, fs->root_inum));
        if (root && root->meta) {
            markSeen(fs->root_inum);
            addFile(root.get(), FileSystemIndex::NoParent, "", Directory, false);
        }
        tsk_error_reset();
        const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_RECURSE | TSK_FS_DIR_WALK_FLAG_ALLOC
                                                                  | TSK_FS_DIR_WALK_FLAG_UNALLOC
                                                                  | TSK_FS_DIR_WALK_FLAG_NOORPHAN);
        if (!cancelled() && tsk_fs_dir_walk(fs, fs->root_inum, flags, &SleuthKitWalk::onName, this) != 0 && !cancelled())
            b.say("some folders cannot be read: " + takeError());
        // The journal of ext3 and ext4 has no name.
        if (!cancelled() && TSK_FS_TYPE_ISEXT(fs->ftype) && fs->journ_inum != 0 && !seen(fs->journ_inum)) {
            std::unique_ptr<TSK_FS_FILE, FileCloser> journal(tsk_fs_file_open_meta(fs, nullptr, fs->journ_inum));
            if (journal && journal->meta)
                addFile(journal.get(), FileSystemIndex::NoParent, "<journal>", Journal, false);
            tsk_error_reset();
        }
        b.addInodeBlocks();
        b.sayUnreadable();
        folders.clear();
    }

    const fs::FileSystem* fileSystem() const { return module; }

private:
    bool seen(TSK_INUM_T inode)
    {
        if (inode >= seenInodes.size())
            seenInodes.resize(std::max<std::size_t>(inode + 1, seenInodes.size() * 2), false);
        return seenInodes[inode];
    }

    void markSeen(TSK_INUM_T inode)
    {
        seen(inode);
        seenInodes[inode] = true;
    }

    // The kind of the file `name` in the folder `folder` ("" for the root folder, else "docs/"):
    // the file system's own files are known by the names The Sleuth Kit gives them.
    std::uint8_t kindOf(const char* folder, const char* name, TSK_FS_META_TYPE_ENUM metaType) const
    {
        if (*folder == '\0' && module)
            if (const std::optional<std::uint8_t> kind = module->rootFileKind(name))
                return *kind;
        return metaType == TSK_FS_META_TYPE_DIR ? Directory : Plain;
    }

    static TSK_WALK_RET_ENUM onBlock(const TSK_FS_BLOCK* block, void* self)
    {
        auto& builder = *static_cast<SleuthKitWalk*>(self);
        const bool allocated = block->flags & TSK_FS_BLOCK_FLAG_ALLOC;
        const bool metadata = block->flags & TSK_FS_BLOCK_FLAG_META;
        auto& runs = builder.b.allocation();
        if (runs.empty() || runs.back().allocated != allocated || runs.back().metadata != metadata)
            runs.push_back({block->addr, allocated, metadata});
        if (allocated)
            ++builder.b.allocatedBlocks;
        if ((++builder.walked & 0xFFFF) == 0 && builder.b.cancelled())
            return TSK_WALK_STOP;
        return TSK_WALK_CONT;
    }

    static TSK_WALK_RET_ENUM onName(TSK_FS_FILE* file, const char* path, void* self)
    {
        auto& builder = *static_cast<SleuthKitWalk*>(self);
        if (builder.cancelled())
            return TSK_WALK_STOP;
        if (!file->name || !file->meta || !file->name->name)
            return TSK_WALK_CONT;
        const char* name = file->name->name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            return TSK_WALK_CONT;
        // The library's own folder of orphan files is no folder of the file system. It takes the
        // number after the last inode, which on HFS+ is a real file's too: it goes by its name.
        if (file->meta->addr == TSK_FS_ORPHANDIR_INUM(builder.fs) && std::strcmp(name, "$OrphanFiles") == 0)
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
            builder.markSeen(file->meta->addr);
        }
        const char* folder = path ? path : "";
        std::uint32_t parent = FileSystemIndex::NoParent;
        if (*folder != '\0') {
            const auto known = builder.folders.find(folder);
            if (known != builder.folders.end())
                parent = known->second;
        }
        const std::uint8_t kind = builder.kindOf(folder, name, file->meta->type);
        if (kind == Directory && !deleted)
            builder.folders.emplace(std::string(folder) + name + "/", static_cast<std::uint32_t>(builder.b.files().size()));
        builder.addFile(file, parent, name, kind, deleted);
        return builder.cancelled() ? TSK_WALK_STOP : TSK_WALK_CONT;
    }

    // A file and the blocks of each of its streams: its data, and for ext its block map, for
    // NTFS its other attributes that lie outside its record (folder indexes, named streams).
    void addFile(TSK_FS_FILE* file, std::uint32_t parent, const char* name, std::uint8_t kind, bool deleted)
    {
        const std::uint32_t self = b.addEntry(parent, name, kind, deleted, false, file->meta->addr);
        std::string error;
        const int attributes = tsk_fs_file_attr_getsize(file);
        if (attributes < 0)
            error = takeError();
        // The file's own data: the library's default stream, unless that is a named one (NTFS's
        // $Secure has only its $SDS).
        const TSK_FS_ATTR* data = attributes > 0 ? tsk_fs_file_attr_get(file) : nullptr;
        if (attributes > 0 && !data)
            tsk_error_reset(); // a file with no data stream: NTFS's $ObjId and the like
        if (data && data->name && data->name[0] != '\0' && std::strcmp(data->name, "$Data") != 0)
            data = nullptr;
        for (int i = 0; i < attributes && !cancelled(); ++i) {
            const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get_idx(file, i);
            if (!attribute || !(attribute->flags & TSK_FS_ATTR_NONRES))
                continue; // kept in the file's record: no block of its own
            if (attribute == data) {
                b.resume(self);
            } else {
                const bool named = attribute->name && attribute->name[0] != '\0';
                std::uint8_t partKind = kind;
                std::string partName;
                if (attribute->type == TSK_FS_ATTR_TYPE_UNIX_INDIR || attribute->type == TSK_FS_ATTR_TYPE_UNIX_EXTENT) {
                    partKind = BlockMap;
                } else if (TSK_FS_TYPE_ISNTFS(fs->ftype)) {
                    partName = ":";
                    if (named)
                        partName += attribute->name;
                    if (!named || (attribute->type != TSK_FS_ATTR_TYPE_NTFS_DATA && attribute->type != TSK_FS_ATTR_TYPE_NTFS_IDXALLOC))
                        partName += std::string(named ? ":" : "") + ntfsTypeName(attribute->type);
                    // A folder's index is the folder's; a file's named streams are data.
                    if ((kind == Directory && attribute->type != TSK_FS_ATTR_TYPE_NTFS_IDXALLOC)
                        || (kind == Plain && attribute->type != TSK_FS_ATTR_TYPE_NTFS_DATA))
                        partKind = Attribute;
                } else {
                    partKind = Attribute;
                    partName = ":" + std::to_string(attribute->type) + (named ? std::string(":") + attribute->name : std::string());
                }
                b.addEntry(self, partName, partKind, deleted, true, file->meta->addr);
            }
            // The runs of the stream: all the clusters it was given, the slack after its last
            // byte too, but only as far as the stream goes (the library's run of an ext4 extent
            // tree is longer than the tree).
            const std::uint64_t streamBytes = static_cast<std::uint64_t>(std::max<TSK_OFF_T>(
                std::max<TSK_OFF_T>(attribute->nrd.allocsize, attribute->size), 0));
            const std::uint64_t streamBlocks = streamBytes / b.index().blockSize + (streamBytes % b.index().blockSize != 0);
            std::uint64_t seenRuns = 0;
            for (const TSK_FS_ATTR_RUN* run = attribute->nrd.run; run; run = run->next) {
                // A damaged file can have millions of runs.
                if ((++seenRuns & 0xFFF) == 0 && cancelled())
                    break;
                if (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE) || run->len == 0
                    || run->offset >= streamBlocks)
                    continue;
                // A damaged table may point past the file system: what lies inside stays.
                const std::uint64_t end = static_cast<std::uint64_t>(fs->last_block) + 1;
                if (run->addr >= end || run->len > end - run->addr) {
                    if (error.empty())
                        error = "a run of its blocks lies past the end of the file system";
                    if (run->addr >= end)
                        continue;
                }
                const std::uint64_t length = std::min<std::uint64_t>({run->len, end - run->addr, streamBlocks - run->offset});
                b.addRun(deleted, run->addr, run->offset, length);
            }
        }
        // The rest is said once for all such files.
        if (!error.empty() && !cancelled() && !deleted)
            b.fileUnreadable(self, error);
        b.showProgress();
    }

    IndexBuilder& b;
    TSK_FS_INFO* fs;
    const fs::FileSystem* module;
    std::vector<bool> seenInodes;
    std::unordered_map<std::string, std::uint32_t> folders; // "docs/deep/" -> its file
    std::uint64_t walked = 0;
};

} // namespace

std::shared_ptr<const FileSystemIndex> indexFileSystem(const VolumeReader& read, std::int64_t volumeSize,
                                                       const Region& fileSystem, const IndexCallbacks& callbacks)
{
    auto say = [&](const std::string& text) {
        if (callbacks.log)
            callbacks.log(fileSystem.detail + ": " + text);
    };
    for (const fs::FileSystem* module : fs::fileSystems()) {
        fs::OwnIndex own = module->ownIndex(read, fileSystem, callbacks);
        if (own.index || own.cancelled)
            return own.index;
    }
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
    std::unique_ptr<TSK_FS_INFO, FsCloser> fs(
        tsk_fs_open_img(opened.get(), fileSystem.first * BlockSize, TSK_FS_TYPE_DETECT));
    if (!fs) {
        say("cannot be read: " + takeError());
        return nullptr;
    }
    auto index = std::make_shared<FileSystemIndex>();
    index->name = fileSystem.detail;
    index->firstByte = fileSystem.first * BlockSize;
    index->sizeBytes = (fileSystem.last - fileSystem.first + 1) * BlockSize;
    index->blockSize = fs->block_size;
    if (index->blockSize == 0)
        return nullptr;
    // A file system may end before its partition does: what follows is none of its blocks.
    if (fs->block_count > 0 && static_cast<std::uint64_t>(fs->block_count) <= static_cast<std::uint64_t>(index->sizeBytes) / index->blockSize)
        index->sizeBytes = static_cast<std::int64_t>(fs->block_count * index->blockSize);

    IndexBuilder builder(callbacks, *index, read);
    SleuthKitWalk walk(builder, fs.get());
    walk.walkAllocation();
    if (builder.cancelled())
        return nullptr;
    if (callbacks.allocationKnown)
        callbacks.allocationKnown(builder.allocationOnly());
    walk.walkFiles();
    if (builder.cancelled())
        return nullptr;
    builder.finish(walk.fileSystem());
    index->filesKnown = true;
    return index;
}

} // namespace layout
