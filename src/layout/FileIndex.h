#pragma once

#include "layout/VolumeLayout.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace protocol {
class IndexCodec;
}

// Which file owns a block: an index of a file system's blocks, built once by walking every file
// with The Sleuth Kit, then asked in a binary search. Plain C++.
namespace layout {

// What owns one 512-byte block of the volume inside a file system.
struct BlockOwner {
    enum class Allocation { Unknown, Allocated, Unallocated };
    Allocation allocation = Allocation::Unknown;
    bool metadata = false;     // the file system marks the block as its own metadata
    std::string path;          // the file that holds it, inside the file system; empty if none
    std::int64_t offset = 0;   // the byte offset of the block in that file
    bool deleted = false;      // the file was deleted; its blocks are still mapped to it
    std::string kind;          // for the file system's own files: "MFT", "FAT", "journal", "directory" ...
};

class FileSystemIndex {
public:
    // The file system, as the layout names it (ext4 "ALPHA"), and where it lies.
    std::string name;
    std::int64_t firstByte = 0; // its first byte in the volume
    std::int64_t sizeBytes = 0;
    std::uint32_t blockSize = 0; // the file system's block (or sector, for FAT) in bytes
    bool filesKnown = false;     // the files have been walked; before, only allocation is known

    // The owner of the volume's 512-byte block `block`; nothing when the block lies outside
    // the file system.
    std::optional<BlockOwner> owner(std::int64_t block) const;
    // The volume block that holds the first byte of the file at `path` ("/docs/readme.txt"),
    // or nothing: no such file, or one whose bytes lie in its metadata (or are none).
    std::optional<std::int64_t> firstBlockOf(const std::string& path) const;

    // Whether the file system has a file at `path` (deleted ones aside).
    bool hasFile(const std::string& path) const;
    std::size_t fileCount() const { return fileList.size(); }
    // The path of file `file` (0 to fileCount() - 1).
    std::string pathOf(std::uint32_t file) const;

    // A run of a file's blocks: `count` file-system blocks from `first`, which hold the file's
    // blocks from `fileBlock` on. 24 bytes.
    struct Run {
        std::uint64_t first = 0;
        std::uint64_t fileBlock = 0;
        std::uint32_t count = 0;
        std::uint32_t file = 0; // 0 to fileCount() - 1
    };
    // A file: its name, in the folder it is in. 16 bytes, and the name's. A part of a file (its
    // block map, an NTFS attribute) is an entry of its own: `part` set, `parent` the file, and
    // the name added to the file's path as it stands (":$I30", or nothing for a block map).
    struct File {
        std::uint32_t parent = NoParent; // the folder, or NoParent in the root folder
        std::uint32_t name = 0;          // where its name begins in `names`
        std::uint16_t nameLength = 0;
        std::uint8_t kind = 0;           // into the table of kinds
        bool deleted = false;
        bool part = false;
    };
    static constexpr std::uint32_t NoParent = 0xFFFFFFFF;
    // Where the allocation changes: from `first` on, up to the next entry, blocks are
    // allocated or not, metadata or not.
    struct AllocationRun {
        std::uint64_t first = 0;
        bool allocated = false;
        bool metadata = false;
    };

    std::size_t runCount() const { return live.size() + gone.size(); }
    // The allocation, as the places where it changes (file-system blocks from the start of the
    // file system), in order.
    const std::vector<AllocationRun>& allocationRuns() const { return allocation; }
    // The memory the index takes, roughly, in bytes.
    std::size_t memoryUsed() const;

private:
    friend class IndexBuilder;
    friend class protocol::IndexCodec;
    const Run* find(const std::vector<Run>& in, std::uint64_t block) const;

    std::vector<AllocationRun> allocation; // sorted by first
    std::vector<Run> live;                 // the runs of files that exist, sorted by first, disjoint
    std::vector<Run> gone;                 // the runs of deleted files, sorted by first, disjoint
    std::vector<File> fileList;
    std::string names; // every file's name, one after another
};

// Makes `runs` disjoint and sorts them by first block. Where several runs claim one block (a
// deleted file's blocks given to another that was deleted too, or cross-linked files on a
// damaged volume), the block stays with the run that comes first in `rank`'s order; the others
// keep what is left of them, in pieces.
void makeDisjoint(std::vector<FileSystemIndex::Run>& runs,
                  const std::function<bool(const FileSystemIndex::Run&, const FileSystemIndex::Run&)>& rank);

} // namespace layout
