/*
 * Collects the entries and block runs of one file system into an index owned by the caller, while
 * a walk feeds it files. Each entry gets a number, and the runs added next carry that number until
 * another entry is added or resumed. A parallel list keeps the inode of each entry, which later
 * decides who keeps a block claimed twice. Runs pile up unsorted until finish orders them, so it
 * comes after the last file.
 */
#include "parsers/index/IndexBuilder.h"

#include "layout/FileKinds.h"
#include "parsers/fs/FileSystem.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_map>

namespace layout {

IndexBuilder::IndexBuilder(const IndexCallbacks& callbacks, FileSystemIndex& index, const VolumeReader& read)
    : callbacks(callbacks)
    , built(index)
    , read(read)
{
}

void IndexBuilder::say(const std::string& text) const
{
    if (callbacks.log)
        callbacks.log(built.name + ": " + text);
}

std::uint32_t IndexBuilder::addEntry(std::uint32_t parent, const std::string& name, std::uint8_t kind, bool deleted, bool part,
                                     std::uint64_t inode)
{
    entry = static_cast<std::uint32_t>(built.fileList.size());
    // The length is kept in 16 bits, so a longer name is cut, and only the kept part is appended.
    const std::size_t length = std::min<std::size_t>(name.size(), 0xFFFF);
    built.fileList.push_back({parent, static_cast<std::uint32_t>(built.names.size()), static_cast<std::uint16_t>(length), kind,
                              deleted, part});
    built.names.append(name, 0, length);
    inodeOf.push_back(inode);
    return entry;
}

void IndexBuilder::addRun(bool deleted, std::uint64_t first, std::uint64_t fileBlock, std::uint64_t count, bool counted)
{
    auto& runs = deleted ? built.gone : built.live;
    // A run's length has 32 bits, so a longer one is split: 5,000,000,000 blocks become runs of
    // 4,294,967,295 and 705,032,705.
    for (std::uint64_t done = 0; done < count;) {
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, UINT32_MAX));
        runs.push_back({first + done, fileBlock + done, length, entry});
        done += length;
    }
    if (counted)
        indexedBlocks += count;
}

void IndexBuilder::addStructure(const std::string& name, std::uint64_t first, std::uint64_t count)
{
    const std::uint64_t blocks = static_cast<std::uint64_t>(built.sizeBytes) / built.blockSize;
    // Subtracting avoids an overflow of first + count. Of 1000 blocks, 10 from block 990 fit and
    // 11 do not.
    if (count == 0 || first >= blocks || count > blocks - first)
        return; // a damaged boot sector's: nowhere in the file system
    // Rank 0 sorts before any higher inode number, which lets the structure keep its blocks.
    addEntry(FileSystemIndex::NoParent, "<" + name + ">", Structure, false, false, 0);
    addRun(false, first, 0, count, false);
}

void IndexBuilder::addInodeBlocks()
{
    if (inodeBlocks.empty() || cancelled())
        return;
    std::unordered_map<std::uint64_t, std::uint32_t> entryOf;
    // Parts repeat their file's inode and a deleted entry's may be in use again, so neither may
    // stand for the file here.
    for (std::uint32_t i = 0; i < built.fileList.size(); ++i)
        if (!built.fileList[i].part && !built.fileList[i].deleted && built.fileList[i].kind != Structure)
            entryOf.emplace(inodeOf[i], i);
    for (const InodeBlock& held : inodeBlocks) {
        const auto file = entryOf.find(held.inode);
        if (file == entryOf.end())
            continue;
        addEntry(file->second, "", ExtendedAttributes, false, true, held.inode);
        addRun(false, held.block, 0, 1, false);
    }
    inodeBlocks.clear();
}

void IndexBuilder::fileUnreadable(std::uint32_t file, const std::string& why)
{
    if (unreadableFiles++ == 0)
        firstError = built.pathOf(file) + ": " + why;
}

void IndexBuilder::sayUnreadable() const
{
    if (unreadableFiles > 0)
        say(std::to_string(unreadableFiles) + (unreadableFiles == 1 ? " file cannot be read and is" : " files cannot be read and are")
            + " left out, the first one because: " + firstError);
}

void IndexBuilder::showProgress()
{
    if (callbacks.progress && allocatedBlocks > 0) {
        // Deleted files' runs and blocks claimed twice count too, so the sum can pass the
        // allocated total; hence the cap at 99.
        const int percent = static_cast<int>(std::min<std::uint64_t>(99, indexedBlocks * 100 / allocatedBlocks));
        if (percent != lastPercent) {
            lastPercent = percent;
            callbacks.progress(percent);
        }
    }
}

std::string IndexBuilder::nameOf(std::uint32_t file) const
{
    return built.names.substr(built.fileList[file].name, built.fileList[file].nameLength);
}

bool IndexBuilder::covered(std::uint64_t block, std::size_t runs) const
{
    const auto end = built.live.begin() + static_cast<std::ptrdiff_t>(runs);
    // Finds the first run starting after the block; only the one before it can hold the block.
    // With runs 10-14 and 20-24, block 22 is covered and 16 is not.
    auto it = std::upper_bound(built.live.begin(), end, block, [](std::uint64_t b, const FileSystemIndex::Run& r) { return b < r.first; });
    return it != built.live.begin() && block < std::prev(it)->first + std::prev(it)->count;
}

void IndexBuilder::makeDisjointByInode(std::vector<FileSystemIndex::Run>& runs) const
{
    makeDisjoint(runs, [this](const FileSystemIndex::Run& a, const FileSystemIndex::Run& b) {
        // Within one inode the earlier entry wins, then the lower file block.
        return std::make_tuple(inodeOf[a.file], a.file, a.fileBlock) < std::make_tuple(inodeOf[b.file], b.file, b.fileBlock);
    });
}

std::shared_ptr<const FileSystemIndex> IndexBuilder::allocationOnly() const
{
    auto copy = std::make_shared<FileSystemIndex>(built);
    copy->live.clear();
    copy->fileList.clear();
    copy->names.clear();
    return copy;
}

void IndexBuilder::finish(const fs::FileSystem* module)
{
    built.fileList.shrink_to_fit();
    built.names.shrink_to_fit();
    // Live and deleted runs are settled separately, and before the module's turn, since covered
    // needs sorted runs.
    makeDisjointByInode(built.live);
    makeDisjointByInode(built.gone);
    if (module)
        module->afterFiles(*this);
    built.live.shrink_to_fit();
    built.gone.shrink_to_fit();
}

} // namespace layout
