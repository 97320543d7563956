#pragma once

#include "layout/FileIndex.h"
#include "parsers/VolumeReader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The metadata map and the allocation of an ext2/3/4 file system, from the file system's own
// library: where its superblocks, group descriptors, bitmaps and inode tables lie, and which
// blocks its bitmap marks as in use.
namespace layout {

struct ExtMetadata {
    std::uint32_t blockSize = 0;
    std::uint64_t firstDataBlock = 0;
    std::uint64_t blocks = 0; // blocks from 0 to blocks - 1
    struct Change {
        std::uint64_t first = 0; // from this block on, up to the next change
        bool allocated = false;
    };
    std::vector<Change> allocation;
    std::uint64_t allocatedBlocks = 0;
    struct Structure {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::string name; // "inode table of group 3"
    };
    std::vector<Structure> structures; // by group, in the order the groups come
    struct AttributeBlock {
        std::uint64_t inode = 0;
        std::uint64_t block = 0;
    };
    std::vector<AttributeBlock> attributeBlocks; // the blocks of extended attributes, by inode
};

// A file of an ext file system, as a walk of its folders meets it, with where its blocks lie.
struct ExtFile {
    std::uint64_t inode = 0;
    std::int64_t folder = -1; // the folder that names it: the number of that folder among the files met; -1 for none
    std::string name;         // "" for the root folder; "<journal>" and the like for files no folder names
    enum class Role : std::uint8_t { Named, Journal, SystemFile, AttributeValue, Unnamed };
    Role role = Role::Named;
    bool directory = false;
    bool deleted = false; // a name left in its folder after the file was deleted
    struct Run {
        std::uint64_t first = 0;     // file-system block
        std::uint64_t fileBlock = 0; // the file's block it holds (for map blocks: their order)
        std::uint64_t count = 0;
    };
    std::vector<Run> data; // every block it was given, the unwritten and those past its end too
    std::vector<Run> map;  // the blocks of its extent tree or indirect blocks
    std::uint64_t attributeBlock = 0; // its block of extended attributes, 0 for none
    std::string error;     // why its blocks could not all be read
};

// Walks every folder of the ext file system from the root, then the files in use that no folder
// names (the journal, quota and orphan files, extended attributes' values, files cut off from
// their folder), giving each file to `met` in an order where a folder comes before what it holds.
// False when the library cannot open the file system (`error` says why) or `cancelled` said so.
bool walkExtFiles(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes,
                  const std::function<bool()>& cancelled, const std::function<void(const ExtFile&)>& met, std::string& error);

// Reads the map of the ext file system whose first byte is `firstByte`, through `read`. Nothing
// when the library cannot open it or its bitmap, with the reason in `error`. The blocks of
// extended attributes take a scan of every inode: only `withAttributeBlocks`.
std::optional<ExtMetadata> readExtMetadata(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes,
                                           std::string& error, bool withAttributeBlocks = true);

} // namespace layout
