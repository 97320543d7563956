/*
 * Answers, for a 512-byte block of the volume, whether the file system has it allocated and which
 * file holds it. owner() turns the block into a file-system block, looks it up among the sorted
 * allocation changes, then among the file runs through find(), and gets the path from pathOf().
 * hasFile() and firstBlockOf() go the other way and start from a path. makeDisjoint() brings
 * overlapping runs into the sorted, disjoint form that find() depends on.
 */
#include "layout/FileIndex.h"

#include "layout/FileKinds.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>

namespace layout {

namespace {
constexpr std::int64_t BlockSize = 512;
} // namespace

// Needs `in` sorted and disjoint, since it tests only the last run that begins at or before
// `block`. With runs 10 to 14 and 20 to 24, block 12 lands in the first, while block 17 picks the
// first too, fails 17 < 15 and gives null.
const FileSystemIndex::Run* FileSystemIndex::find(const std::vector<Run>& in, std::uint64_t block) const
{
    auto after = std::upper_bound(in.begin(), in.end(), block,
                                  [](std::uint64_t b, const Run& run) { return b < run.first; });
    if (after == in.begin())
        return nullptr;
    const Run& run = *(after - 1);
    return block < run.first + run.count ? &run : nullptr;
}

std::optional<BlockOwner> FileSystemIndex::owner(std::int64_t block) const
{
    // The upper bound keeps the multiplication by 512 below from overflowing.
    if (block < 0 || blockSize == 0 || block > (INT64_MAX / BlockSize))
        return std::nullopt;
    const std::int64_t byte = block * BlockSize;
    if (byte < firstByte || byte - firstByte >= sizeBytes)
        return std::nullopt;
    // With firstByte 1048576 and 4096-byte blocks, volume block 2057 is byte 1053184, 4608 bytes
    // in: file-system block 1, byte 512 within it.
    const auto fsBlock = static_cast<std::uint64_t>((byte - firstByte) / blockSize);
    const auto within = static_cast<std::uint64_t>((byte - firstByte) % blockSize);
    BlockOwner owner;
    auto change = std::upper_bound(allocation.begin(), allocation.end(), fsBlock,
                                   [](std::uint64_t b, const AllocationRun& run) { return b < run.first; });
    // An entry holds until the next one, so the change just before the upper bound applies. Before
    // the first entry the allocation stays Unknown.
    if (change != allocation.begin()) {
        --change;
        owner.allocation = change->allocated ? BlockOwner::Allocation::Allocated : BlockOwner::Allocation::Unallocated;
        owner.metadata = change->metadata;
    }
    if (!filesKnown)
        return owner;
    const Run* run = find(live, fsBlock);
    // A deleted file's blocks are its own only while no other file has them.
    if (!run && owner.allocation != BlockOwner::Allocation::Allocated)
        run = find(gone, fsBlock);
    if (run) {
        const File& file = fileList[run->file];
        owner.path = pathOf(run->file);
        // A kind past the end of the table falls back to entry 0, the empty string.
        owner.kind = Kinds[file.kind < std::size(Kinds) ? file.kind : 0];
        owner.deleted = file.deleted;
        // The file system's own files and structures are its metadata, whatever its bitmap says.
        if (file.kind != Plain && file.kind != Directory)
            owner.metadata = true;
        // If block 1 begins a run whose fileBlock is 10, byte 512 within it is at file offset 10 *
        // 4096 + 512 = 41472.
        owner.offset = static_cast<std::int64_t>((run->fileBlock + (fsBlock - run->first)) * blockSize + within);
    }
    return owner;
}

std::string FileSystemIndex::pathOf(std::uint32_t file) const
{
    std::string path;
    std::uint32_t at = file;
    // A part of a file: the file's path and the part's name after it.
    if (at < fileList.size() && fileList[at].part) {
        const File& part = fileList[at];
        path.assign(names.data() + part.name, part.nameLength);
        // Parents have lower numbers than their children, so this catches NoParent as well as a
        // broken link that could loop.
        if (part.parent >= at)
            return path;
        at = part.parent;
    }
    // From the file up to the root folder; a folder is always added before what is in it, so
    // the chain ends.
    for (std::string_view suffix = path; at < fileList.size();) {
        const File& entry = fileList[at];
        const std::string_view name(names.data() + entry.name, entry.nameLength);
        if (!name.empty() && name.front() == '<')
            return std::string(name) + std::string(suffix); // a file of the file system that has no name
        path.insert(0, name);
        path.insert(0, 1, '/');
        if (entry.parent >= at)
            break;
        at = entry.parent;
    }
    return path;
}

bool FileSystemIndex::hasFile(const std::string& path) const
{
    // Builds the path of each candidate in turn, so the cost grows with the number of files.
    for (std::uint32_t i = 0; i < fileList.size(); ++i)
        if (!fileList[i].deleted && !fileList[i].part && pathOf(i) == path)
            return true;
    return false;
}

std::optional<std::int64_t> FileSystemIndex::firstBlockOf(const std::string& path) const
{
    for (std::uint32_t i = 0; i < fileList.size(); ++i) {
        if (fileList[i].deleted || fileList[i].part || pathOf(i) != path)
            continue;
        for (const Run& run : live) {
            if (run.file == i && run.fileBlock == 0) {
                // In unsigned arithmetic: an index of a damaged file system may name blocks far
                // past any volume.
                const std::uint64_t byte = static_cast<std::uint64_t>(firstByte) + run.first * blockSize;
                if (run.first > UINT64_MAX / blockSize || byte < static_cast<std::uint64_t>(firstByte)
                    || byte > static_cast<std::uint64_t>(INT64_MAX))
                    return std::nullopt;
                return static_cast<std::int64_t>(byte) / BlockSize;
            }
        }
        // The file exists but no run holds its block 0, as when it is empty or begins with a hole.
        return std::nullopt;
    }
    return std::nullopt;
}

std::size_t FileSystemIndex::memoryUsed() const
{
    return sizeof(*this) + allocation.capacity() * sizeof(AllocationRun) + (live.capacity() + gone.capacity()) * sizeof(Run)
           + fileList.capacity() * sizeof(File) + names.capacity();
}

void makeDisjoint(std::vector<FileSystemIndex::Run>& runs,
                  const std::function<bool(const FileSystemIndex::Run&, const FileSystemIndex::Run&)>& rank)
{
    using Run = FileSystemIndex::Run;
    auto byFirst = [](const Run& a, const Run& b) { return a.first < b.first; };
    std::sort(runs.begin(), runs.end(), byFirst);
    bool overlap = false;
    std::uint64_t reach = 0;
    for (const Run& run : runs) {
        // `reach` is the end of the previous run; that is enough, because the scan stops at the
        // first overlap.
        if (run.first < reach) {
            overlap = true;
            break;
        }
        reach = run.first + run.count;
    }
    if (!overlap)
        return;
    // Runs are laid down in rank order; each gets only the blocks no earlier one has.
    std::stable_sort(runs.begin(), runs.end(), rank);
    std::map<std::uint64_t, Run> laid; // by first block, disjoint
    for (const Run& run : runs) {
        const std::uint64_t end = run.first + run.count;
        std::uint64_t at = run.first;
        // Only the laid run that begins at or before `at` can cover it; the start moves past that
        // run's end, possibly beyond `end`, and then nothing of this run is left.
        auto next = laid.upper_bound(at);
        if (next != laid.begin()) {
            const Run& before = std::prev(next)->second;
            at = std::max(at, before.first + before.count);
        }
        // Fills the gaps between laid runs. With 10 to 14 laid, a run of 10 blocks from 8 with
        // fileBlock 0 leaves 8 to 9 at fileBlock 0 and 15 to 17 at fileBlock 7.
        while (at < end) {
            const std::uint64_t stop = next == laid.end() ? end : std::min(end, next->second.first);
            if (stop > at) {
                Run piece = run;
                piece.first = at;
                piece.fileBlock = run.fileBlock + (at - run.first);
                piece.count = static_cast<std::uint32_t>(stop - at);
                laid.emplace_hint(next, at, piece);
            }
            if (next == laid.end())
                break;
            at = std::max(at, next->second.first + next->second.count);
            ++next;
        }
    }
    runs.clear();
    runs.reserve(laid.size());
    for (const auto& [first, run] : laid)
        runs.push_back(run);
}

} // namespace layout
