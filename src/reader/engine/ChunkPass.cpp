/*
 * Cuts a byte range into numbered chunks and supplies what a pass over them needs: a worker count,
 * aligned buffers, knowledge of a file's holes and a tally of unreadable blocks. A ChunkPlan is
 * built once by of(), and its range() and chunkOf() then convert between chunk numbers and offsets
 * by arithmetic alone. Holes asks the platform at each call and keeps only a descriptor it does
 * not own, so the volume must outlive it.
 */
#include "reader/engine/ChunkPass.h"

#include "core/BlockMath.h"
#include "platform/VolumeFile.h"

#include <algorithm>
#include <thread>

namespace reader::engine {

int passWorkers()
{
    // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 2.
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 2u, 4u));
}

ChunkPlan ChunkPlan::of(std::int64_t lo, std::int64_t hi, std::int64_t size, bool forward)
{
    ChunkPlan plan;
    plan.lo = lo;
    plan.hi = hi;
    plan.size = std::max<std::int64_t>(size, 1);
    plan.forward = forward;
    // An empty range keeps chunks at 0, which runPass answers with Done before it makes any
    // worker.
    if (lo >= hi)
        return plan;
    if (forward) {
        plan.first = lo - lo % plan.size;
        // Rounded up, so a partly filled last chunk counts. With lo 10, hi 25 and size 8, first is
        // 8 and chunks is (25 - 8 + 7) / 8 = 3: [10, 16), [16, 24) and [24, 25) once range() has
        // cut them.
        plan.chunks = hi == NoEnd ? NoEnd : (hi - plan.first + plan.size - 1) / plan.size;
    } else {
        plan.first = (hi - 1) - (hi - 1) % plan.size;
        plan.chunks = plan.first / plan.size + 1;
    }
    return plan;
}

std::pair<std::int64_t, std::int64_t> ChunkPlan::range(std::int64_t k) const
{
    const std::int64_t start = forward ? first + k * size : first - k * size;
    // Near the top of the 64-bit range start + size would overflow, so the end is held at NoEnd
    // before it is cut to hi.
    const std::int64_t end = start > NoEnd - size ? NoEnd : start + size;
    return {std::max(start, lo), std::min(end, hi)};
}

std::int64_t ChunkPlan::chunkOf(std::int64_t offset) const
{
    return offset >= hi ? chunks : (std::max(offset, lo) - first) / size;
}

Buffer alignedBuffer(std::size_t bytes)
{
    constexpr std::size_t Alignment = VolumeHandle::SpanAlignment;
    // aligned_alloc takes whole multiples of the alignment.
    const std::size_t whole = (bytes + Alignment - 1) / Alignment * Alignment;
    return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(Alignment, whole)), &std::free);
}

std::size_t spanCapacity(std::int64_t span, std::int64_t sectorSize)
{
    constexpr auto Alignment = static_cast<std::int64_t>(VolumeHandle::SpanAlignment);
    const std::int64_t sector = std::max<std::int64_t>(sectorSize, 4096);
    // A volume that reports a sector size of 0 still gets 4096 spare bytes on each side.
    return static_cast<std::size_t>((span + 2 * sector + Alignment - 1) / Alignment * Alignment);
}

Holes::Holes(const VolumeHandle& volume, std::int64_t from)
{
    std::int64_t stored = 0;
    // The first query is only a probe: if it fails, descriptor stays -1 and every later question
    // returns nothing.
    if (platform::nextStoredData(volume.descriptor(), from, stored))
        descriptor = volume.descriptor();
}

std::optional<std::int64_t> Holes::over(std::int64_t start, std::int64_t end) const
{
    std::int64_t stored = 0;
    // A negative `stored` means no data follows. For [100, 200), data at 150 gives nothing, while
    // data at 200 gives 200.
    if (descriptor < 0 || !platform::nextStoredData(descriptor, start, stored) || (stored >= 0 && stored < end))
        return std::nullopt;
    return stored < 0 ? NoEnd : stored;
}

std::optional<std::int64_t> Holes::dataFrom(std::int64_t from) const
{
    std::int64_t stored = 0;
    if (descriptor < 0 || !platform::nextStoredData(descriptor, from, stored))
        return std::nullopt;
    return stored < 0 ? NoEnd : stored;
}

std::optional<std::int64_t> Holes::dataEnd(std::int64_t from) const
{
    std::int64_t hole = 0;
    if (descriptor < 0 || !platform::nextHole(descriptor, from, hole))
        return std::nullopt;
    return hole;
}

std::vector<Piece> holePieces(std::int64_t start, std::int64_t end, std::int64_t size)
{
    if (size < 0 || end <= size)
        return {{start, end - start, Piece::Read}};
    // With size 100, [80, 120) becomes 20 bytes Read and 20 Absent. A chunk wholly past the end
    // gets a Read piece of length 0 first.
    const std::int64_t cut = std::max(start, size);
    return {{start, std::max<std::int64_t>(0, size - start), Piece::Read}, {cut, end - cut, Piece::Absent}};
}

void readingThrough(const VolumeHandle& volume)
{
    if (volume.sectorSize() == 0)
        platform::adviseSequential(volume.descriptor());
}

std::int64_t tellUnreadable(const std::vector<Piece>& pieces, int error, const UnreadableRuns& told)
{
    std::int64_t blocks = 0;
    for (const Piece& piece : pieces) {
        if (piece.kind != Piece::Unreadable)
            continue;
        const std::int64_t first = piece.offset / blockmath::BlockSize;
        // end() is exclusive, so a piece that stops on a block boundary does not count the block
        // after it.
        const std::int64_t last = (piece.end() - 1) / blockmath::BlockSize;
        blocks += last - first + 1;
        if (told)
            told(first, last, error);
    }
    return blocks;
}

} // namespace reader::engine
