#pragma once

#include "layout/FileIndex.h"
#include "parsers/VolumeReader.h"

#include <cstdint>
#include <string>
#include <vector>

// The names of an ISO 9660 image's files as a file manager shows them: the Rock Ridge names
// (long, any case) where the image has them, from the format's own library.
namespace layout {

// A file with data as the Rock Ridge tree has it: its path (one name a folder) and its extents
// (the 2048-byte block each begins at, and its bytes). Every name of a file with hard links is
// one of these, all with the same extents.
struct RockRidgeFile {
    std::vector<std::string> path;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> extents;
};

// Reads the image whose first byte is `firstByte`: its files, folder by folder in the order of
// their names; empty when it has no Rock Ridge names or cannot be read.
std::vector<RockRidgeFile> readRockRidgeFiles(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes);

} // namespace layout
