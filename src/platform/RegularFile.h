#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The whole content of a regular file of at most `maxSize` bytes. Nothing if the file is
// missing (then `missing` is set, when given), unreadable, larger than `maxSize`, or not a
// regular file: a FIFO, a device or a folder is never read, so nothing here can block. errno
// then tells why (EISDIR for a folder, EINVAL for another non-file, EFBIG for a large file).
std::optional<std::string> readRegularFile(const std::string& path, std::uint64_t maxSize,
                                           bool* missing = nullptr);

} // namespace platform
