#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// How the parsers read the volume they parse: through a function, so that the same parser
// reads a file, an image's disk or a region of another volume.
namespace layout {

// What one read of the volume gave: the bytes read (fewer at the end of the volume), or why
// nothing could be read.
struct VolumeRead {
    long long count = -1; // -1: nothing was read
    int error = 0;        // then the system error number (0 where none is known)

    static VolumeRead of(long long bytes) { return {bytes, 0}; }
    static VolumeRead failed(int why) { return {-1, why}; }
    bool ok() const { return count >= 0; }
    // Exactly `length` bytes were read.
    bool whole(std::size_t length) const { return count >= 0 && static_cast<std::size_t>(count) == length; }
};

// Reads `length` bytes at byte `offset` of the volume into `buffer`.
using VolumeReader = std::function<VolumeRead(std::int64_t offset, char* buffer, std::size_t length)>;

} // namespace layout
