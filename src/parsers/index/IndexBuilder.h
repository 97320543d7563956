#pragma once

#include "layout/FileIndex.h"
#include "parsers/index/Index.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace layout {

namespace fs {
class FileSystem;
}

// What builds a FileSystemIndex, whoever walks the file system (The Sleuth Kit's walk, or a file
// system's own library): the allocation, the entries of files and of the file system's own
// structures, the runs of their blocks, progress, and the ordering once every file is known.
// A file system's module adds to it what its own metadata knows.
class IndexBuilder {
public:
    IndexBuilder(const IndexCallbacks& callbacks, FileSystemIndex& index, const VolumeReader& read);

    bool cancelled() const { return callbacks.cancelled && callbacks.cancelled(); }
    // A line for the log, after the file system's name.
    void say(const std::string& text) const;
    const VolumeReader& volume() const { return read; }
    FileSystemIndex& index() { return built; }
    const IndexCallbacks& callbacks;

    // The allocation, as the places where it changes; and how many blocks are allocated, which
    // progress counts against.
    std::vector<FileSystemIndex::AllocationRun>& allocation() { return built.allocation; }
    std::uint64_t allocatedBlocks = 0;

    // Adds an entry: a file, a folder, a part of a file (`part`: its parent is the file) or a
    // structure. `inode` ranks it where entries claim one block (the lowest keeps it). Gives its
    // number, which the runs added next belong to.
    std::uint32_t addEntry(std::uint32_t parent, const std::string& name, std::uint8_t kind, bool deleted, bool part,
                           std::uint64_t inode);
    std::uint32_t current() const { return entry; }
    // Makes entry `file` the one the runs added next belong to again.
    void resume(std::uint32_t file) { entry = file; }
    // Adds `count` blocks from `first` to the entry added last, holding its blocks from
    // `fileBlock` on: among the deleted files' runs or the live ones. Counted for progress
    // unless `counted` is false.
    void addRun(bool deleted, std::uint64_t first, std::uint64_t fileBlock, std::uint64_t count, bool counted = true);
    // A structure of the file system that no file holds, as an entry of its own named
    // "<name>"; where a file claims its blocks too, the structure keeps them. Nothing when it
    // lies outside the file system (a damaged boot sector's).
    void addStructure(const std::string& name, std::uint64_t first, std::uint64_t count);

    // Blocks that belong to a file known by its inode, found before the files are (ext's
    // blocks of extended attributes): each becomes a part of that file once the files are known.
    struct InodeBlock {
        std::uint64_t inode = 0;
        std::uint64_t block = 0;
    };
    std::vector<InodeBlock> inodeBlocks;
    void addInodeBlocks();

    // A file whose blocks cannot all be read: counted, the first said with its path and why.
    void fileUnreadable(std::uint32_t file, const std::string& why);
    // Says in one line how many files could not be read.
    void sayUnreadable() const;
    void showProgress();

    // The entries and runs so far, for what a module changes once the files are known.
    std::vector<FileSystemIndex::File>& files() { return built.fileList; }
    std::string& names() { return built.names; }
    std::vector<FileSystemIndex::Run>& live() { return built.live; }
    std::string nameOf(std::uint32_t file) const;
    // Whether one of the first `runs` live runs (sorted and disjoint) holds block `block`.
    bool covered(std::uint64_t block, std::size_t runs) const;
    // Makes `runs` disjoint and sorted; where entries claim the same block, the one with the
    // lowest inode number keeps it (the file system's structures before any file): the owner
    // `ifind -d` names.
    void makeDisjointByInode(std::vector<FileSystemIndex::Run>& runs) const;

    // A copy of the index with only the allocation: the files walked so far (ext's structures)
    // are not in order yet.
    std::shared_ptr<const FileSystemIndex> allocationOnly() const;
    // Puts the runs in order once every file is known, and lets `module` (if any) change what
    // its own metadata knows better.
    void finish(const fs::FileSystem* module);

private:
    FileSystemIndex& built;
    const VolumeReader& read;
    std::vector<std::uint64_t> inodeOf; // of each entry: its rank where entries claim one block
    std::uint32_t entry = 0;            // the entry added last
    std::uint64_t indexedBlocks = 0;
    int lastPercent = -1;
    int unreadableFiles = 0;
    std::string firstError;
};

} // namespace layout
