#pragma once

#include "layout/FileIndex.h"

#include <cstdint>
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

// Reads the map of the ext file system whose first byte is `firstByte`, through `read`. Nothing
// when the library cannot open it or its bitmap, with the reason in `error`.
std::optional<ExtMetadata> readExtMetadata(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes,
                                           std::string& error);

} // namespace layout
