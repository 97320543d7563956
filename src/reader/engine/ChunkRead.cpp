/*
 * Reads a span of a volume and describes the outcome as adjoining pieces in offset order.
 * readChunk tries the span in one read and goes sector by sector only when that fails, so one bad
 * sector does not cost the whole span. Both ways build their list through addPiece, while
 * alignedSpan widens a wanted range beforehand and clip cuts the pieces back to it afterwards.
 */
#include "reader/engine/ChunkRead.h"

#include "core/BlockMath.h"

#include <algorithm>
#include <limits>

namespace reader {

namespace {

constexpr std::int64_t NoEnd = std::numeric_limits<std::int64_t>::max();

void readAgainBySector(const VolumeHandle& volume, std::int64_t start, std::int64_t end, std::uint8_t* buffer,
                       ChunkRead& result)
{
    const std::int64_t unit = volume.sectorSize() > 0 ? volume.sectorSize() : blockmath::BlockSize;
    for (std::int64_t at = start; at < end;) {
        // Whole sectors, so that a direct read may take them.
        const std::int64_t next = std::min((at / unit + 1) * unit, end);
        const VolumeHandle::SpanRead read = volume.readSpan(at, buffer + (at - start), static_cast<std::size_t>(next - at));
        result.directRefused = result.directRefused || read.directRefused;
        if (read.error != 0) {
            addPiece(result.pieces, at, next - at, Piece::Unreadable);
        } else {
            const auto count = static_cast<std::int64_t>(read.count);
            addPiece(result.pieces, at, count, Piece::Read);
            // A short read without an error means the volume ended here, so all the rest is Absent
            // and no further sector is tried.
            if (count < next - at) {
                addPiece(result.pieces, at + count, end - at - count, Piece::Absent);
                return;
            }
        }
        at = next;
    }
}

} // namespace

void addPiece(std::vector<Piece>& pieces, std::int64_t offset, std::int64_t length, Piece::Kind kind)
{
    // Callers pass lengths of 0 freely, such as the Absent rest of a full read; they leave no
    // piece.
    if (length <= 0)
        return;
    if (!pieces.empty() && pieces.back().kind == kind && pieces.back().end() == offset)
        pieces.back().length += length;
    else
        pieces.push_back({offset, length, kind});
}

std::vector<Piece> clip(const std::vector<Piece>& pieces, std::int64_t lo, std::int64_t hi)
{
    std::vector<Piece> inside;
    for (const Piece& piece : pieces) {
        const std::int64_t a = std::max(piece.offset, lo);
        const std::int64_t b = std::min(piece.end(), hi);
        if (a < b)
            inside.push_back({a, b - a, piece.kind});
    }
    return inside;
}

AlignedSpan alignedSpan(const VolumeHandle& volume, std::int64_t first, std::int64_t last, std::int64_t size)
{
    const std::int64_t align = volume.readsDirectly() && volume.sectorSize() > 0 ? volume.sectorSize() : 1;
    AlignedSpan span;
    span.start = first - first % align;
    // Rounding up is skipped where it would overflow.
    span.end = last % align == 0 || last > NoEnd - align ? last : last + align - last % align;
    if (size >= 0)
        span.end = std::max(std::min(span.end, size), last);
    return span;
}

ChunkRead readChunk(const VolumeHandle& volume, std::int64_t start, std::int64_t end, std::uint8_t* buffer)
{
    ChunkRead result;
    const VolumeHandle::SpanRead read = volume.readSpan(start, buffer, static_cast<std::size_t>(end - start));
    result.directRefused = read.directRefused;
    if (read.error == 0) {
        const auto count = static_cast<std::int64_t>(read.count);
        addPiece(result.pieces, start, count, Piece::Read);
        addPiece(result.pieces, start + count, end - start - count, Piece::Absent);
    } else {
        // The error of the whole read is the one kept; errors of single sectors only mark their
        // pieces Unreadable.
        result.error = read.error;
        readAgainBySector(volume, start, end, buffer, result);
    }
    return result;
}

} // namespace reader
