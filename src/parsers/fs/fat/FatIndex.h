#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace layout::fs {

// The kind of the file The Sleuth Kit names `name` in a FAT (or exFAT) volume's root folder,
// where it is one of the files it makes of the volume's own structures ("$FAT1", "$MBR").
std::optional<std::uint8_t> fatRootFileKind(std::string_view name);

} // namespace layout::fs
