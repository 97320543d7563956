#include "parsers/fs/ext/ExtMetadata.h"
#include "parsers/index/Index.h"

#include "layout/FileIndex.h"
#include "layout/FileKinds.h"
#include "parsers/fs/iso9660/IsoNames.h"
#include "parsers/Fields.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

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


// The kind of the file `name` in the folder `folder` ("" for the root folder, else "docs/").
std::uint8_t kindOf(TSK_FS_TYPE_ENUM type, const char* folder, const char* name, TSK_FS_META_TYPE_ENUM metaType)
{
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
    if (*folder == '\0' && TSK_FS_TYPE_ISFAT(type)) {
        if (std::strcmp(name, "$FAT1") == 0 || std::strcmp(name, "$FAT2") == 0)
            return Fat;
        if (std::strcmp(name, "$MBR") == 0)
            return Boot;
        if (std::strcmp(name, "$ALLOC_BITMAP") == 0)
            return Bitmap; // exFAT's
        if (std::strcmp(name, "$UPCASE_TABLE") == 0)
            return UpCase;
    }
    if (metaType == TSK_FS_META_TYPE_DIR)
        return Directory;
    return Plain;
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

} // namespace

// Walks a file system once: first the allocation of every block, then every file's blocks.
class FileIndexBuilder {
public:
    FileIndexBuilder(const IndexCallbacks& callbacks, FileSystemIndex& index, TSK_FS_INFO* fs, const VolumeReader& read)
        : callbacks(callbacks)
        , index(index)
        , fs(fs)
        , read(&read)
    {
    }

    bool cancelled() const { return callbacks.cancelled && callbacks.cancelled(); }

    void walkAllocation()
    {
        // ext's own library knows its metadata; The Sleuth Kit misses much of it (the tables
        // flex_bg moves to other groups, the backups in groups not yet initialised, the
        // reserved GDT blocks, and block 0 with 4 KiB blocks).
        if (TSK_FS_TYPE_ISEXT(fs->ftype) && mapExt())
            return;
        const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(
            TSK_FS_BLOCK_WALK_FLAG_AONLY | TSK_FS_BLOCK_WALK_FLAG_ALLOC | TSK_FS_BLOCK_WALK_FLAG_UNALLOC
            | TSK_FS_BLOCK_WALK_FLAG_META | TSK_FS_BLOCK_WALK_FLAG_CONT);
        if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block, flags, &FileIndexBuilder::onBlock, this) != 0
            && !cancelled())
            say("the allocation of its blocks cannot be read: " + takeError());
        if (fs->ftype == TSK_FS_TYPE_EXFAT)
            mapExfat();
    }

    // exFAT's structures before its clusters, which The Sleuth Kit marks as metadata without
    // saying what they are: where the boot sector puts them.
    void mapExfat()
    {
        std::uint8_t boot[512];
        if (!(*read)(index.firstByte, reinterpret_cast<char*>(boot), sizeof boot).whole(sizeof boot))
            return;
        auto u32 = [&boot](std::size_t at) { return decoders::number(boot, sizeof boot, at, 4); };
        const unsigned shift = boot[108];
        if (shift < 9 || shift > 12 || (std::uint64_t(1) << shift) % index.blockSize != 0)
            return;
        const std::uint64_t perSector = (std::uint64_t(1) << shift) / index.blockSize; // index blocks a sector
        addStructure("boot region", 0, 12 * perSector);
        addStructure("backup boot region", 12 * perSector, 12 * perSector);
        const std::uint64_t fatOffset = u32(80) * perSector;
        const std::uint64_t fatLength = u32(84) * perSector;
        for (unsigned fat = 0; fat < std::min<unsigned>(boot[110], 2); ++fat)
            addStructure(fat == 0 ? "FAT" : "second FAT", fatOffset + fat * fatLength, fatLength);
    }

    // A structure of the file system that no file holds, as an entry of its own; where a file
    // claims its blocks too, the structure keeps them.
    void addStructure(const std::string& name, std::uint64_t first, std::uint64_t count)
    {
        const std::uint64_t blocks = static_cast<std::uint64_t>(index.sizeBytes) / index.blockSize;
        if (count == 0 || first >= blocks || count > blocks - first)
            return; // a damaged boot sector's: nowhere in the file system
        addEntry(FileSystemIndex::NoParent, "<" + name + ">", Structure, false, false, 0);
        for (std::uint64_t done = 0; done < count;) {
            const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, UINT32_MAX));
            index.live.push_back({first + done, done, length, current});
            done += length;
        }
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
        if (!cancelled() && tsk_fs_dir_walk(fs, fs->root_inum, flags, &FileIndexBuilder::onName, this) != 0 && !cancelled())
            say("some folders cannot be read: " + takeError());
        // The journal of ext3 and ext4 has no name.
        if (!cancelled() && TSK_FS_TYPE_ISEXT(fs->ftype) && fs->journ_inum != 0 && !seen(fs->journ_inum)) {
            std::unique_ptr<TSK_FS_FILE, FileCloser> journal(tsk_fs_file_open_meta(fs, nullptr, fs->journ_inum));
            if (journal && journal->meta)
                addFile(journal.get(), FileSystemIndex::NoParent, "<journal>", Journal, false);
            tsk_error_reset();
        }
        addAttributeBlocks();
        if (unreadableFiles > 0)
            say(std::to_string(unreadableFiles) + (unreadableFiles == 1 ? " file cannot be read and is" : " files cannot be read and are")
                + " left out, the first one because: " + firstError);
    }

    // The Sleuth Kit reads an ISO 9660 image's Joliet tree where there is one, and never its Rock
    // Ridge names. Each file it found is named as the Rock Ridge tree names it: of the paths there
    // whose data begins at the file's block (more than one for hard links), the one whose names
    // begin with the file's own Joliet (or 8.3) names, folder by folder, so that a hard link's
    // other path never renames this file's folders. The files Joliet leaves out (xorriso does,
    // past 240 characters of path) are added from the Rock Ridge tree, with their folders.
    void takeRockRidgeTree()
    {
        const std::vector<RockRidgeFile> files = readRockRidgeFiles(*read, index.firstByte, index.sizeBytes);
        if (files.empty() || index.blockSize != 2048)
            return;
        std::unordered_multimap<std::uint64_t, std::size_t> byBlock;
        for (std::size_t i = 0; i < files.size(); ++i)
            byBlock.emplace(files[i].extents.front().first, i);
        const auto nameOf = [this](std::uint32_t at) {
            return index.names.substr(index.fileList[at].name, index.fileList[at].nameLength);
        };
        const auto begins = [](const std::string& whole, const std::string& start) {
            return start.size() <= whole.size()
                   && std::equal(start.begin(), start.end(), whole.begin(), [](char x, char y) {
                       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
                   });
        };
        std::vector<bool> renamed(index.fileList.size(), false);
        std::vector<bool> named(files.size(), false);
        for (const FileSystemIndex::Run& run : index.live) {
            if (run.fileBlock != 0 || index.fileList[run.file].part || index.fileList[run.file].kind != Plain)
                continue;
            std::vector<std::uint32_t> chain; // the file, then its folders up to the root's
            for (std::uint32_t at = run.file; at < index.fileList.size() && chain.size() < 256; at = index.fileList[at].parent)
                chain.push_back(at);
            const RockRidgeFile* best = nullptr;
            bool fitting = false;
            std::size_t candidates = 0;
            for (auto [it, end] = byBlock.equal_range(run.first); it != end; ++it) {
                const RockRidgeFile& f = files[it->second];
                ++candidates;
                bool fits = f.path.size() == chain.size();
                for (std::size_t i = 0; fits && i < chain.size(); ++i)
                    fits = begins(f.path[f.path.size() - 1 - i], nameOf(chain[i]));
                if (fits || !best)
                    best = &f;
                if (fits) {
                    fitting = true;
                    break;
                }
            }
            if (!best)
                continue;
            for (auto [it, end] = byBlock.equal_range(run.first); it != end; ++it)
                named[it->second] = true; // every name of the file is found
            // Where several paths hold the data and none fits the names the library read, only
            // the file is renamed: a folder is named only by a path that is surely its file's.
            const std::size_t levels = fitting || candidates == 1 ? chain.size() : 1;
            for (std::size_t i = 0; i < levels && i < best->path.size() && !renamed[chain[i]]; ++i) {
                const std::string& name = best->path[best->path.size() - 1 - i];
                FileSystemIndex::File& entry = index.fileList[chain[i]];
                entry.name = static_cast<std::uint32_t>(index.names.size());
                entry.nameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
                index.names.append(name, 0, entry.nameLength);
                renamed[chain[i]] = true;
            }
        }
        // The folders by their names now, to add what Joliet left out where it belongs.
        std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> folderNamed;
        for (std::uint32_t i = 0; i < index.fileList.size(); ++i)
            if (index.fileList[i].kind == Directory && !index.fileList[i].part && !index.fileList[i].deleted && index.fileList[i].nameLength > 0)
                folderNamed.emplace(std::make_pair(index.fileList[i].parent, nameOf(i)), i);
        const std::size_t before = index.fileList.size();
        const std::size_t liveBefore = index.live.size(); // sorted and disjoint; what is added is not
        std::unordered_set<std::uint64_t> added;
        for (std::size_t i = 0; i < files.size() && !cancelled(); ++i) {
            const RockRidgeFile& f = files[i];
            const std::uint64_t first = f.extents.front().first;
            if (named[i] || covered(first, liveBefore) || !added.insert(first).second)
                continue; // found by the library, or another name of a file found or added
            std::uint32_t parent = FileSystemIndex::NoParent;
            for (std::size_t c = 0; c + 1 < f.path.size(); ++c) {
                const auto key = std::make_pair(parent, f.path[c]);
                auto known = folderNamed.find(key);
                if (known == folderNamed.end()) {
                    addEntry(parent, f.path[c], Directory, false, false, UINT64_MAX);
                    known = folderNamed.emplace(key, current).first;
                }
                parent = known->second;
            }
            addEntry(parent, f.path.back(), Plain, false, false, UINT64_MAX);
            std::uint64_t fileBlock = 0;
            for (const auto& [block, bytes] : f.extents) {
                const std::uint64_t count = std::min<std::uint64_t>((bytes + 2047) / 2048, UINT32_MAX);
                index.live.push_back({block, fileBlock, static_cast<std::uint32_t>(count), current});
                fileBlock += count;
            }
        }
        if (index.fileList.size() != before)
            makeDisjoint(index.live, [this](const FileSystemIndex::Run& a, const FileSystemIndex::Run& b) {
                return std::make_tuple(inodeOf[a.file], a.file, a.fileBlock) < std::make_tuple(inodeOf[b.file], b.file, b.fileBlock);
            });
    }

    // Whether one of the first `runs` live runs (sorted and disjoint) holds block `block`.
    bool covered(std::uint64_t block, std::size_t runs) const
    {
        const auto end = index.live.begin() + static_cast<std::ptrdiff_t>(runs);
        auto it = std::upper_bound(index.live.begin(), end, block, [](std::uint64_t b, const FileSystemIndex::Run& r) { return b < r.first; });
        return it != index.live.begin() && block < std::prev(it)->first + std::prev(it)->count;
    }

    // A copy of the index with only the allocation: the files walked so far (ext's structures)
    // are not in order yet.
    std::shared_ptr<const FileSystemIndex> allocationOnly() const
    {
        auto copy = std::make_shared<FileSystemIndex>(index);
        copy->live.clear();
        copy->fileList.clear();
        copy->names.clear();
        return copy;
    }

    void finish()
    {
        folders.clear();
        index.fileList.shrink_to_fit();
        index.names.shrink_to_fit();
        // Where files claim the same block, the one with the lowest inode number keeps it (the
        // file system's structures before any file): the owner `ifind -d` names.
        const auto rank = [this](const FileSystemIndex::Run& a, const FileSystemIndex::Run& b) {
            const std::uint64_t ia = inodeOf[a.file];
            const std::uint64_t ib = inodeOf[b.file];
            if (ia != ib)
                return ia < ib;
            if (a.file != b.file)
                return a.file < b.file;
            return a.fileBlock < b.fileBlock;
        };
        makeDisjoint(index.live, rank);
        makeDisjoint(index.gone, rank);
        if (fs && fs->ftype == TSK_FS_TYPE_ISO9660)
            takeRockRidgeTree();
        index.live.shrink_to_fit();
        index.gone.shrink_to_fit();
    }

private:
    void say(const std::string& text)
    {
        if (callbacks.log)
            callbacks.log(index.name + ": " + text);
    }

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

    static TSK_WALK_RET_ENUM onBlock(const TSK_FS_BLOCK* block, void* self)
    {
        auto& builder = *static_cast<FileIndexBuilder*>(self);
        const bool allocated = block->flags & TSK_FS_BLOCK_FLAG_ALLOC;
        const bool metadata = block->flags & TSK_FS_BLOCK_FLAG_META;
        auto& runs = builder.index.allocation;
        if (runs.empty() || runs.back().allocated != allocated || runs.back().metadata != metadata)
            runs.push_back({block->addr, allocated, metadata});
        if (allocated)
            ++builder.allocatedBlocks;
        if ((++builder.walked & 0xFFFF) == 0 && builder.cancelled())
            return TSK_WALK_STOP;
        return TSK_WALK_CONT;
    }

public:
    std::uint64_t extBlocks() const { return extBlockCount; }

    // An ext file system's files, from its own library: every block each file was given (the
    // unwritten ones, and those past its end), the blocks of its extent tree or block map, and
    // the files in use that no folder names. False when the library cannot walk it.
    bool walkExtFiles(std::string& error)
    {
        std::vector<std::uint32_t> entryOf; // of each file met
        const bool walked = layout::walkExtFiles(
            *read, index.firstByte, index.sizeBytes, callbacks.cancelled,
            [&](const ExtFile& file) {
                const std::uint32_t parent = file.folder >= 0 && static_cast<std::size_t>(file.folder) < entryOf.size()
                                                 ? entryOf[static_cast<std::size_t>(file.folder)]
                                                 : FileSystemIndex::NoParent;
                std::uint8_t kind = file.directory ? Directory : Plain;
                if (file.role == ExtFile::Role::Journal)
                    kind = Journal;
                else if (file.role == ExtFile::Role::SystemFile)
                    kind = SystemFile;
                else if (file.role == ExtFile::Role::AttributeValue)
                    kind = ExtendedAttributes;
                addEntry(parent, file.name, kind, file.deleted, false, file.inode);
                const std::uint32_t self = current;
                // What the root folder holds lies in no folder: its paths begin with its own "/".
                entryOf.push_back(file.folder < 0 && file.name.empty() ? FileSystemIndex::NoParent : self);
                auto& runs = file.deleted ? index.gone : index.live;
                for (const ExtFile::Run& run : file.data)
                    addRuns(runs, run);
                if (!file.map.empty()) {
                    addEntry(self, "", BlockMap, file.deleted, true, file.inode);
                    for (const ExtFile::Run& run : file.map)
                        addRuns(runs, run);
                }
                // A block of extended attributes may be shared: the lowest inode keeps it.
                if (file.attributeBlock != 0) {
                    addEntry(self, "", ExtendedAttributes, false, true, file.inode);
                    addRuns(runs, {file.attributeBlock, 0, 1});
                }
                if (!file.error.empty() && !file.deleted && unreadableFiles++ == 0)
                    firstError = index.pathOf(self) + ": " + file.error;
                showProgress();
            },
            error);
        if (!walked)
            return false;
        if (unreadableFiles > 0)
            say(std::to_string(unreadableFiles) + (unreadableFiles == 1 ? " file cannot be read and is" : " files cannot be read and are")
                + " left out, the first one because: " + firstError);
        return true;
    }

    // The allocation and the structures of an ext file system from its own library; false when
    // it cannot give them (said in the log), and The Sleuth Kit's stand.
    // Quietly, when something else is asked if it cannot.
    // The blocks of extended attributes are left to the walk of the files when `walksFiles`.
    bool mapExt(bool sayWhy = true, bool walksFiles = false)
    {
        std::string error;
        const std::optional<ExtMetadata> map = readExtMetadata(*read, index.firstByte, index.sizeBytes, error, !walksFiles);
        if (map && index.blockSize == 0)
            index.blockSize = map->blockSize; // read by the library alone
        if (!map || map->blockSize != index.blockSize || map->allocation.empty()) {
            if (sayWhy)
                say("its metadata map cannot be read, the blocks' allocation is The Sleuth Kit's: "
                + (map ? std::string("it disagrees with The Sleuth Kit's reading of the superblock") : error));
            return false;
        }
        // The allocation changes where the bitmap or the metadata changes.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> metadata; // first, end; merged
        for (const ExtMetadata::Structure& structure : map->structures)
            metadata.emplace_back(structure.first, structure.first + structure.count);
        std::sort(metadata.begin(), metadata.end());
        std::size_t merged = 0;
        for (std::size_t i = 0; i < metadata.size(); ++i) {
            if (merged > 0 && metadata[i].first <= metadata[merged - 1].second)
                metadata[merged - 1].second = std::max(metadata[merged - 1].second, metadata[i].second);
            else
                metadata[merged++] = metadata[i];
        }
        metadata.resize(merged);
        std::vector<std::uint64_t> changes;
        for (const ExtMetadata::Change& change : map->allocation)
            changes.push_back(change.first);
        for (const auto& [first, end] : metadata) {
            changes.push_back(first);
            changes.push_back(end);
        }
        std::sort(changes.begin(), changes.end());
        changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
        auto& runs = index.allocation;
        runs.clear();
        for (const std::uint64_t at : changes) {
            if (at >= map->blocks || at < map->allocation.front().first)
                continue;
            const auto change = std::prev(std::upper_bound(map->allocation.begin(), map->allocation.end(), at,
                                                           [](std::uint64_t b, const ExtMetadata::Change& c) { return b < c.first; }));
            const auto after = std::upper_bound(metadata.begin(), metadata.end(), std::make_pair(at, UINT64_MAX));
            const bool isMetadata = after != metadata.begin() && at < std::prev(after)->second;
            if (runs.empty() || runs.back().allocated != change->allocated || runs.back().metadata != isMetadata)
                runs.push_back({at, change->allocated, isMetadata});
        }
        allocatedBlocks = map->allocatedBlocks;
        attributeBlocks = map->attributeBlocks;
        extBlockCount = map->blocks;
        // Each structure is an entry of its own, named as the library places it.
        for (const ExtMetadata::Structure& structure : map->structures)
            addStructure(structure.name, structure.first, structure.count);
        return true;
    }

private:
    void addRuns(std::vector<FileSystemIndex::Run>& runs, const ExtFile::Run& run)
    {
        for (std::uint64_t done = 0; done < run.count;) {
            const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.count - done, UINT32_MAX));
            runs.push_back({run.first + done, run.fileBlock + done, count, current});
            done += count;
        }
        indexedBlocks += run.count;
    }

    void showProgress()
    {
        if (callbacks.progress && allocatedBlocks > 0) {
            const int percent = static_cast<int>(std::min<std::uint64_t>(99, indexedBlocks * 100 / allocatedBlocks));
            if (percent != lastPercent) {
                lastPercent = percent;
                callbacks.progress(percent);
            }
        }
    }

    static TSK_WALK_RET_ENUM onName(TSK_FS_FILE* file, const char* path, void* self)
    {
        auto& builder = *static_cast<FileIndexBuilder*>(self);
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
        const std::uint8_t kind = kindOf(builder.fs->ftype, folder, name, file->meta->type);
        if (kind == Directory && !deleted)
            builder.folders.emplace(std::string(folder) + name + "/", static_cast<std::uint32_t>(builder.index.fileList.size()));
        builder.addFile(file, parent, name, kind, deleted);
        return builder.cancelled() ? TSK_WALK_STOP : TSK_WALK_CONT;
    }

    // ext's blocks of extended attributes, each a part of the first file (the lowest inode)
    // that has it.
    void addAttributeBlocks()
    {
        if (attributeBlocks.empty() || cancelled())
            return;
        std::unordered_map<std::uint64_t, std::uint32_t> entryOf;
        for (std::uint32_t i = 0; i < index.fileList.size(); ++i)
            if (!index.fileList[i].part && !index.fileList[i].deleted && index.fileList[i].kind != Structure)
                entryOf.emplace(inodeOf[i], i);
        for (const ExtMetadata::AttributeBlock& attributes : attributeBlocks) {
            const auto file = entryOf.find(attributes.inode);
            if (file == entryOf.end())
                continue;
            addEntry(file->second, "", ExtendedAttributes, false, true, attributes.inode);
            index.live.push_back({attributes.block, 0, 1, current});
        }
        attributeBlocks.clear();
    }

    void addEntry(std::uint32_t parent, const std::string& name, std::uint8_t kind, bool deleted, bool part, std::uint64_t inode)
    {
        current = static_cast<std::uint32_t>(index.fileList.size());
        const std::size_t length = std::min<std::size_t>(name.size(), 0xFFFF);
        index.fileList.push_back({parent, static_cast<std::uint32_t>(index.names.size()), static_cast<std::uint16_t>(length),
                                  kind, deleted, part});
        index.names.append(name, 0, length);
        inodeOf.push_back(inode);
    }

    // A file and the blocks of each of its streams: its data, and for ext its block map, for
    // NTFS its other attributes that lie outside its record (folder indexes, named streams).
    void addFile(TSK_FS_FILE* file, std::uint32_t parent, const char* name, std::uint8_t kind, bool deleted)
    {
        addEntry(parent, name, kind, deleted, false, file->meta->addr);
        const std::uint32_t self = current;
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
                current = self;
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
                addEntry(self, partName, partKind, deleted, true, file->meta->addr);
            }
            // The runs of the stream: all the clusters it was given, the slack after its last
            // byte too.
            auto& runs = deleted ? index.gone : index.live;
            // Only as far as the stream goes: the library's run of an ext4 extent tree is
            // longer than the tree.
            const std::uint64_t streamBytes = static_cast<std::uint64_t>(std::max<TSK_OFF_T>(
                std::max<TSK_OFF_T>(attribute->nrd.allocsize, attribute->size), 0));
            const std::uint64_t streamBlocks = streamBytes / index.blockSize + (streamBytes % index.blockSize != 0);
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
                for (std::uint64_t done = 0; done < length;) {
                    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, UINT32_MAX));
                    runs.push_back({run->addr + done, run->offset + done, count, current});
                    done += count;
                }
                indexedBlocks += length;
            }
        }
        // The rest is said once for all such files.
        if (!error.empty() && !cancelled() && !deleted && unreadableFiles++ == 0)
            firstError = index.pathOf(self) + ": " + error;
        showProgress();
    }

    const IndexCallbacks& callbacks;
    FileSystemIndex& index;
    TSK_FS_INFO* fs;
    const VolumeReader* read;
    std::vector<bool> seenInodes;
    std::vector<std::uint64_t> inodeOf; // of each file: its rank where files claim one block
    std::vector<ExtMetadata::AttributeBlock> attributeBlocks; // ext's, named once the files are known
    std::unordered_map<std::string, std::uint32_t> folders; // "docs/deep/" -> its file
    std::uint64_t walked = 0;
    std::uint64_t allocatedBlocks = 0;
    std::uint64_t indexedBlocks = 0;
    int lastPercent = -1;
    int unreadableFiles = 0;
    std::string firstError;
    std::uint32_t current = 0; // the entry being added
    std::uint64_t extBlockCount = 0;
};

namespace {

// Whether an ext superblock lies where `fileSystem` begins.
bool isExt(const VolumeReader& read, const Region& fileSystem)
{
    std::uint8_t magic[2] = {};
    return read(fileSystem.first * BlockSize + 1024 + 56, reinterpret_cast<char*>(magic), 2).whole(2) && magic[0] == 0x53 && magic[1] == 0xEF;
}

// An ext file system, by its own library alone; null when the library cannot read it (The
// Sleuth Kit is asked then) or the walk was cancelled (`cancelled` then set).
std::shared_ptr<const FileSystemIndex> indexExt(const VolumeReader& read, const Region& fileSystem,
                                                const IndexCallbacks& callbacks, bool& cancelled)
{
    auto index = std::make_shared<FileSystemIndex>();
    index->name = fileSystem.detail;
    index->firstByte = fileSystem.first * BlockSize;
    index->sizeBytes = (fileSystem.last - fileSystem.first + 1) * BlockSize;
    FileIndexBuilder builder(callbacks, *index, nullptr, read);
    if (!builder.mapExt(false, true))
        return nullptr;
    // A file system may end before its partition does: what follows is none of its blocks.
    if (builder.extBlocks() <= static_cast<std::uint64_t>(index->sizeBytes) / index->blockSize)
        index->sizeBytes = static_cast<std::int64_t>(builder.extBlocks() * index->blockSize);
    if (callbacks.allocationKnown)
        callbacks.allocationKnown(builder.allocationOnly());
    std::string error;
    if (!builder.walkExtFiles(error)) {
        cancelled = builder.cancelled();
        if (!cancelled && callbacks.log)
            callbacks.log(fileSystem.detail + ": its files cannot be walked: " + error);
        return nullptr;
    }
    builder.finish();
    index->filesKnown = true;
    return index;
}

} // namespace

std::shared_ptr<const FileSystemIndex> indexFileSystem(const VolumeReader& read, std::int64_t volumeSize,
                                                       const Region& fileSystem, const IndexCallbacks& callbacks)
{
    auto say = [&](const std::string& text) {
        if (callbacks.log)
            callbacks.log(fileSystem.detail + ": " + text);
    };
    if (isExt(read, fileSystem)) {
        bool cancelled = false;
        if (auto index = indexExt(read, fileSystem, callbacks, cancelled))
            return index;
        if (cancelled)
            return nullptr;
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

    FileIndexBuilder builder(callbacks, *index, fs.get(), read);
    builder.walkAllocation();
    if (builder.cancelled())
        return nullptr;
    if (callbacks.allocationKnown) {
        callbacks.allocationKnown(builder.allocationOnly());
    }
    builder.walkFiles();
    if (builder.cancelled())
        return nullptr;
    builder.finish();
    index->filesKnown = true;
    return index;
}

} // namespace layout
