#pragma once

#include "layout/FileIndex.h"
#include "parsers/VolumeReader.h"

#include <functional>
#include <memory>
#include <string>

namespace layout {

struct IndexCallbacks {
    std::function<bool()> cancelled;            // asked often: true stops the walk
    std::function<void(int percent)> progress;  // how far the walk of the files has got
    // The allocation is known (before the files are): a first index to answer with.
    std::function<void(std::shared_ptr<const FileSystemIndex>)> allocationKnown;
    std::function<void(const std::string&)> log; // what could not be read, in a line
};

// Indexes the file system of `fileSystem` (a Region::Kind::FileSystem of the volume's layout),
// reading through `read`: by its module's own walk where it has one, else with The Sleuth Kit. Returns the complete index, or null when the
// file system cannot be read at all (said through log) or the walk was cancelled. What cannot
// be read on the way is skipped and said through log.
std::shared_ptr<const FileSystemIndex> indexFileSystem(const VolumeReader& read, std::int64_t volumeSize,
                                                       const Region& fileSystem, const IndexCallbacks& callbacks);

} // namespace layout
