// ext's index by its own library (libext2fs, through ExtMetadata): the allocation of every block
// and the structures it places, then every file's blocks, its block map or extent tree and its
// blocks of extended attributes. The Sleuth Kit misses much of ext's metadata (the tables
// flex_bg moves to other groups, the backups in groups not yet initialised, the reserved GDT
// blocks, and block 0 with 4 KiB blocks): where it walks ext all the same, the allocation is
// taken from here.
#include "parsers/fs/ext/ExtIndex.h"

#include "layout/FileKinds.h"
#include "parsers/fs/ext/ExtMetadata.h"
#include "parsers/index/IndexBuilder.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace layout::fs {

namespace {

constexpr std::int64_t BlockSize = 512;

// Whether an ext superblock lies where `fileSystem` begins.
bool isExt(const VolumeReader& read, const Region& fileSystem)
{
    std::uint8_t magic[2] = {};
    return read(fileSystem.first * BlockSize + 1024 + 56, reinterpret_cast<char*>(magic), 2).whole(2) && magic[0] == 0x53 && magic[1] == 0xEF;
}

// The allocation and the structures of an ext file system from its own library; false when
// it cannot give them (said in the log), and The Sleuth Kit's stand.
// Quietly, when something else is asked if it cannot.
// The blocks of extended attributes are left to the walk of the files when `walksFiles`.
bool mapExt(IndexBuilder& b, bool sayWhy, bool walksFiles, std::uint64_t* blocks)
{
    FileSystemIndex& index = b.index();
    std::string error;
    const std::optional<ExtMetadata> map = readExtMetadata(b.volume(), index.firstByte, index.sizeBytes, error, !walksFiles);
    if (map && index.blockSize == 0)
        index.blockSize = map->blockSize; // read by the library alone
    if (!map || map->blockSize != index.blockSize || map->allocation.empty()) {
        if (sayWhy)
            b.say("its metadata map cannot be read, the blocks' allocation is The Sleuth Kit's: "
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
    auto& runs = b.allocation();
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
    b.allocatedBlocks = map->allocatedBlocks;
    for (const ExtMetadata::AttributeBlock& held : map->attributeBlocks)
        b.inodeBlocks.push_back({held.inode, held.block});
    if (blocks)
        *blocks = map->blocks;
    // Each structure is an entry of its own, named as the library places it.
    for (const ExtMetadata::Structure& structure : map->structures)
        b.addStructure(structure.name, structure.first, structure.count);
    return true;
}

// An ext file system's files, from its own library: every block each file was given (the
// unwritten ones, and those past its end), the blocks of its extent tree or block map, and
// the files in use that no folder names. False when the library cannot walk it.
bool walkFiles(IndexBuilder& b, std::string& error)
{
    std::vector<std::uint32_t> entryOf; // of each file met
    const bool walked = walkExtFiles(
        b.volume(), b.index().firstByte, b.index().sizeBytes, b.callbacks.cancelled,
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
            const std::uint32_t self = b.addEntry(parent, file.name, kind, file.deleted, false, file.inode);
            // What the root folder holds lies in no folder: its paths begin with its own "/".
            entryOf.push_back(file.folder < 0 && file.name.empty() ? FileSystemIndex::NoParent : self);
            for (const ExtFile::Run& run : file.data)
                b.addRun(file.deleted, run.first, run.fileBlock, run.count);
            if (!file.map.empty()) {
                b.addEntry(self, "", BlockMap, file.deleted, true, file.inode);
                for (const ExtFile::Run& run : file.map)
                    b.addRun(file.deleted, run.first, run.fileBlock, run.count);
            }
            // A block of extended attributes may be shared: the lowest inode keeps it.
            if (file.attributeBlock != 0) {
                b.addEntry(self, "", ExtendedAttributes, false, true, file.inode);
                b.addRun(file.deleted, file.attributeBlock, 0, 1);
            }
            if (!file.error.empty() && !file.deleted)
                b.fileUnreadable(self, file.error);
            b.showProgress();
        },
        error);
    if (!walked)
        return false;
    b.sayUnreadable();
    return true;
}

} // namespace

OwnIndex indexExt(const VolumeReader& read, const Region& fileSystem, const IndexCallbacks& callbacks)
{
    if (!isExt(read, fileSystem))
        return {};
    auto index = std::make_shared<FileSystemIndex>();
    index->name = fileSystem.detail;
    index->firstByte = fileSystem.first * BlockSize;
    index->sizeBytes = (fileSystem.last - fileSystem.first + 1) * BlockSize;
    IndexBuilder builder(callbacks, *index, read);
    std::uint64_t blocks = 0;
    if (!mapExt(builder, false, true, &blocks))
        return {};
    // A file system may end before its partition does: what follows is none of its blocks.
    if (blocks <= static_cast<std::uint64_t>(index->sizeBytes) / index->blockSize)
        index->sizeBytes = static_cast<std::int64_t>(blocks * index->blockSize);
    if (callbacks.allocationKnown)
        callbacks.allocationKnown(builder.allocationOnly());
    std::string error;
    if (!walkFiles(builder, error)) {
        const bool cancelled = builder.cancelled();
        if (!cancelled && callbacks.log)
            callbacks.log(fileSystem.detail + ": its files cannot be walked: " + error);
        return {nullptr, cancelled};
    }
    builder.finish(nullptr);
    index->filesKnown = true;
    return {index, false};
}

bool mapExtAllocation(IndexBuilder& builder) { return mapExt(builder, true, false, nullptr); }

} // namespace layout::fs
