#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace protocol {

// One comparison of two places: a range of one volume (the left side) against a range of
// the same volume or of another (the right side), byte for byte. Offsets within the
// comparison are relative: byte 0 is each side's first byte. Each side runs from its start
// to its volume's end, or for `length` bytes when that is set; where one side is longer, the
// rest of it (the tail) differs.
// Bytes [first, end) of a side's volume whose contents are not known: areas a rescue did not
// save, which the copy holds as zeros. They are compared with nothing, as bytes that cannot be
// read are.
struct UnknownArea {
    std::int64_t first = 0;
    std::int64_t end = 0;
    bool operator==(const UnknownArea&) const = default;
};
constexpr std::size_t MaxUnknownAreas = 100000; // each side's, in one request

struct CompareRequest {
    enum class Mode : std::uint8_t {
        Next = 0,     // the first differing byte at or after `from`
        Previous = 1, // the last differing block before `from`
        Whole = 2,    // every differing run from `from` on
    };
    Mode mode = Mode::Next;
    std::int64_t leftStart = 0; // byte offsets of the sides in their volumes, whole blocks
    std::int64_t rightStart = 0;
    std::int64_t leftSize = 0; // the sizes of the volumes, in bytes
    std::int64_t rightSize = 0;
    std::int64_t length = -1;  // bytes of each side, or -1: to the volume's end
    std::int64_t from = 0;
    bool withBytes = false; // Whole: the runs carry both sides' bytes (up to MaxRunBytes each)
    std::size_t chunkSize = 4 << 20;
    // Each side's unknown bytes, as offsets in its volume: in order and apart.
    std::vector<UnknownArea> leftUnknown;
    std::vector<UnknownArea> rightUnknown;

    std::int64_t leftLength() const { return sideLength(leftStart, leftSize); }
    std::int64_t rightLength() const { return sideLength(rightStart, rightSize); }
    std::int64_t commonLength() const { return std::min(leftLength(), rightLength()); }
    std::int64_t longerLength() const { return std::max(leftLength(), rightLength()); }

private:
    std::int64_t sideLength(std::int64_t start, std::int64_t size) const
    {
        const std::int64_t rest = size > start ? size - start : 0;
        return length >= 0 && length < rest ? length : rest;
    }
};

// Differing bytes that lie close together: bytes `first` to `last` (relative, inclusive), of
// which `differing` differ. A run holds no stretch of RunGap equal bytes, and lies within one
// stretch of MaxRunBytes from a multiple of it (so that it is never longer).
struct DiffRun {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t differing = 0;
    // With CompareRequest::withBytes: bytes first to last of each side.
    std::vector<std::uint8_t> left;
    std::vector<std::uint8_t> right;

    std::int64_t length() const { return last - first + 1; }
};
constexpr std::int64_t RunGap = 16;
constexpr std::int64_t MaxRunBytes = 64 * 1024;

// Which side a run of blocks that could not be compared lies on.
enum class Side : std::uint8_t { Left = 0, Right = 1 };

struct CompareOutcome {
    // Next and Previous: the differing block found (relative), and the first run of differing
    // bytes in it, clipped to the block.
    std::optional<std::int64_t> block;
    std::int64_t selectFirst = 0;
    std::int64_t selectLast = 0;
    // The bytes compared or passed over, [rangeStart, rangeEnd) (relative).
    std::int64_t rangeStart = 0;
    std::int64_t rangeEnd = 0;
    std::int64_t comparedBytes = 0;   // read on both sides and compared byte for byte
    std::int64_t holeBytes = 0;       // holes of sparse files on both sides: equal, not read
    std::int64_t differingBytes = 0;  // Whole: in the range both sides have
    std::int64_t runs = 0;            // Whole: differing runs told
    std::int64_t notComparedBlocks = 0; // blocks that could not be read on one side or both
    std::int64_t leftLength = 0;
    std::int64_t rightLength = 0;
    bool cancelled = false;
    bool directRefused = false;
    int error = 0; // the comparison could not run: the system error number

    // Every byte of both sides was compared and none differs.
    bool identical() const
    {
        return !cancelled && error == 0 && leftLength == rightLength && differingBytes == 0 && notComparedBlocks == 0
               && rangeStart == 0 && rangeEnd == leftLength && !block;
    }
};

} // namespace protocol
