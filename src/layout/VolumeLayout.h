#pragma once

#include "layout/Structure.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What lies where on a volume: its partition table's own structures, its partitions, the file
// systems in them (or on the whole volume) and their superblocks or boot sectors, in 512-byte
// blocks. A plain value: filled by the probe (LayoutProbe.h), asked by block number.
namespace layout {

struct Region {
    enum class Kind;
    Region() = default;
    Region(Kind kind, std::int64_t first, std::int64_t last, std::string name, int partition = 0, std::string detail = {})
        : kind(kind)
        , first(first)
        , last(last)
        , name(std::move(name))
        , partition(partition)
        , detail(std::move(detail))
    {
    }

    enum class Kind {
        Structure,  // a structure of the partition table: MBR, GPT header, GPT entries, EBR ...
        Partition,  // a partition
        FileSystem, // a file system, in a partition or on the whole volume
        Superblock, // the block that holds a file system's superblock or boot sector
        Unused,     // space in a partition after the end of the file system in it
    };
    Kind kind = Kind::Structure;
    std::int64_t first = 0; // first block
    std::int64_t last = 0;  // last block (inclusive)
    std::string name;       // what it is, in the words people use: "GPT header", "ext4 superblock"
    int partition = 0;      // a partition's number (Kind::Partition); 0 elsewhere
    std::string detail;     // a partition's name or type, a file system's type and label
    // Structures: what the decoders make of it, and what its checks found wrong in a few words
    // ("CRC mismatch"); empty when it is sound.
    StructureType structure = StructureType::None;
    std::string damage;
    // Where the structure's numbers count from, in bytes: the file system's first byte, the
    // extended partition's; for an array, the array's first byte.
    std::int64_t base = 0;
    std::uint32_t entrySize = 0; // arrays: the size of one entry
    // A partition or file system that runs past the end of the volume is cut there: the last
    // block its table or superblock gives it; -1 when it is whole.
    std::int64_t cutShortOf = -1;
    // A file system whose files the reader can index, to say which file owns a block.
    bool indexed = false;
};

class VolumeLayout {
public:
    // Adds a region; regions that run past `lastBlock` are cut there, empty ones are dropped.
    void add(Region region);
    // The number of the volume's last block (-1 for an empty volume).
    void setLastBlock(std::int64_t last) { lastBlock = last; }
    std::int64_t lastBlockNumber() const { return lastBlock; }
    // The volume's logical sector size, in which its tables count.
    void setSectorSize(std::uint32_t size) { sector = size; }
    std::uint32_t sectorSize() const { return sector; }
    // What the partitions were taken from, when it is not plain ("from the backup GPT: the
    // primary is damaged"), or what is missing ("the backup GPT is missing"): said with them.
    void setTableNote(std::string note) { tableNote = std::move(note); }
    const std::string& note() const { return tableNote; }
    // Sets what the checks of region `index` found wrong, and where its numbers count from.
    void setDamage(std::size_t index, std::string damage) { list.at(index).damage = std::move(damage); }
    void setBase(std::size_t index, std::int64_t base) { list.at(index).base = base; }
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
    std::uint32_t sector = 512;
    std::string tableNote;
};

} // namespace layout
