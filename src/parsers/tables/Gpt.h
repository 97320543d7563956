#pragma once

#include "layout/VolumeLayout.h"
#include "parsers/VolumeReader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace layout {

struct GptPartition {
    int number = 0;
    std::int64_t firstLba = 0, lastLba = 0;
    std::string type; // the type GUID
    std::string name;
};

// Reads the GPT of a volume of `sizeBytes` with logical sectors of `sector` bytes: adds its
// structures to `layout` (with what their checks found) and gives its partitions. The primary
// header and its entries serve when they pass their CRCs, else the backup's, else what there is,
// and the layout's note says which. False when neither header is a GPT header.
bool addGpt(const VolumeReader& read, std::uint32_t sector, std::int64_t sizeBytes, VolumeLayout& layout,
            std::vector<GptPartition>& partitions);

} // namespace layout
