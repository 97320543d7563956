#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace volume {

// The blocks of an open volume found unreadable so far, by whatever read them (the grid, a
// search, an index, a save, a hash, the disk map's content pass), as runs of 512-byte blocks: runs that touch or overlap are one.
// A block read well afterwards is taken out.
class UnreadableMap {
public:
    // What read them.
    enum class Reader : std::uint8_t { Shown, Search, Index, Save, Hash, Content, DataLook };
    struct Run {
        std::int64_t first = 0; // the first block
        std::int64_t last = 0;  // the last block, inclusive
        int error = 0;          // the system error number of the latest read that failed in it
        Reader by = Reader::Shown; // what made that read
    };

    // Blocks `first` to `last` (inclusive) could not be read by `by`, for `error`. Returns
    // whether the map changed.
    bool add(std::int64_t first, std::int64_t last, int error, Reader by = Reader::Shown);
    // Block `number` was read after all. Returns whether the map changed.
    bool remove(std::int64_t number);
    void clear() { runs.clear(); }

    bool empty() const { return runs.empty(); }
    // How many blocks are in the map.
    std::int64_t blocks() const;
    // The runs, in order.
    std::vector<Run> list() const;

private:
    std::map<std::int64_t, Run> runs; // by first block
};

} // namespace volume
