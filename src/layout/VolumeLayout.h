#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What lies where on a volume: its partition table's own structures, its partitions, the file
// systems in them (or on the whole volume) and their superblocks or boot sectors, in 512-byte
// blocks. A plain value: filled by the probe (LayoutProbe.h), asked by block number.
namespace layout {

struct Region {
    enum class Kind {
        Structure,  // a structure of the partition table: MBR, GPT header, GPT entries, EBR ...
        Partition,  // a partition
        FileSystem, // a file system, in a partition or on the whole volume
        Superblock, // the block that holds a file system's superblock or boot sector
    };
    Kind kind = Kind::Structure;
    std::int64_t first = 0; // first block
    std::int64_t last = 0;  // last block (inclusive)
    std::string name;       // what it is, in the words people use: "GPT header", "ext4 superblock"
    int partition = 0;      // a partition's number (Kind::Partition); 0 elsewhere
    std::string detail;     // a partition's name or type, a file system's type and label
};

class VolumeLayout {
public:
    // Adds a region; regions that run past `lastBlock` are cut there, empty ones are dropped.
    void add(Region region);
    // The number of the volume's last block (-1 for an empty volume).
    void setLastBlock(std::int64_t last) { lastBlock = last; }
    std::int64_t lastBlockNumber() const { return lastBlock; }
    // Sorts the regions by their first block (longer ones first where they start together).
    void finish();

    const std::vector<Region>& regions() const { return list; }
    bool empty() const { return list.empty(); }

    // Where block `block` lies, in one line: the partition (number, name or type), the file
    // system (type, label), the block's place in the partition, and the structure at the block;
    // free space between partitions; or that nothing was recognised on the volume.
    std::string describe(std::int64_t block) const;

private:
    std::vector<Region> list;
    std::int64_t lastBlock = -1;
};

} // namespace layout
