#pragma once

#include "reader/VolumeHandle.h"

#include <cstdint>
#include <vector>

namespace reader {

// A run of bytes of a span read from a volume: bytes that were read, bytes that could not be,
// or bytes past the end of the volume.
struct Piece {
    enum Kind { Read, Unreadable, Absent };
    std::int64_t offset;
    std::int64_t length;
    Kind kind;
    std::int64_t end() const { return offset + length; }
};

// Appends a piece, joining it to the last when they are of a kind and meet.
void addPiece(std::vector<Piece>& pieces, std::int64_t offset, std::int64_t length, Piece::Kind kind);
// The pieces that lie in [lo, hi), cut to it.
std::vector<Piece> clip(const std::vector<Piece>& pieces, std::int64_t lo, std::int64_t hi);

// What one span of a volume gave.
struct ChunkRead {
    std::vector<Piece> pieces; // the span, from its first byte to its last, in order
    int error = 0;             // why its unreadable bytes could not be read
    bool directRefused = false;
};

// The span [start, end) to read so that [first, last) is read in whole sectors while `volume`
// reads directly, and no further than its end when `size` (its size, or -1) is known.
struct AlignedSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};
AlignedSpan alignedSpan(const VolumeHandle& volume, std::int64_t first, std::int64_t last, std::int64_t size);

// Reads [start, end) of `volume` into `buffer` (aligned to VolumeHandle::SpanAlignment, room for
// end - start bytes). A span that cannot be read whole is read again sector by sector, and the
// sectors that still fail are told as Unreadable pieces; the bytes past the volume's end are
// an Absent piece.
ChunkRead readChunk(const VolumeHandle& volume, std::int64_t start, std::int64_t end, std::uint8_t* buffer);

} // namespace reader
