#pragma once

#include "layout/FileIndex.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The names of an ISO 9660 image's files as a file manager shows them: the Rock Ridge names
// (long, any case) where the image has them, from the format's own library.
namespace layout {

// Each file with data, by the 2048-byte block its data begins at: its path, one name a folder.
using IsoNames = std::unordered_map<std::uint64_t, std::vector<std::string>>;

// Reads the image whose first byte is `firstByte`; empty when it has no Rock Ridge names or
// cannot be read.
IsoNames readRockRidgeNames(const VolumeReader& read, std::int64_t firstByte, std::int64_t sizeBytes);

} // namespace layout
