#include "reader/SearchRun.h"

#include "core/BlockMath.h"
#include "platform/VolumeFile.h"
#include "reader/ChunkRead.h"
#include "reader/OrderedChunks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace reader {

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;
constexpr std::int64_t NoEnd = std::numeric_limits<std::int64_t>::max();

using Buffer = std::unique_ptr<std::uint8_t, decltype(&std::free)>;

// What a worker found in one chunk.
struct ChunkResult {
    std::vector<Piece> own; // the chunk's own bytes
    std::optional<std::int64_t> hit;
    // A chunk of a sparse file's hole, not read: no hit can lie in it. Forwards, the hole goes
    // on to `holeEnd` (NoEnd: to the end of the file).
    bool hole = false;
    std::int64_t holeEnd = 0;
    int error = 0; // why its unreadable bytes could not be read
    bool directRefused = false;
};

// The volume is cut into chunks, numbered in the order of the search, each searched by one of
// a few workers at once (so that reading one chunk and matching another overlap, and reading
// from the page cache goes as fast as the cores allow). A chunk's worker also reads the few
// bytes of the neighbouring chunk that a hit across the two may lie in: forwards it finds the
// hits that end in its chunk, backwards those that begin in it. So the first chunk in the
// order of the search that has a hit has the hit searched for, and no worker needs another.
struct Search {
    std::shared_ptr<const VolumeHandle> volume;
    std::shared_ptr<const core::ByteSearch> pattern;
    bool forward = true;
    std::int64_t lo = 0; // hits lie in [lo, hi)
    std::int64_t hi = 0;
    std::int64_t size = -1;
    std::int64_t chunkSize = 0;
    std::int64_t firstChunk = 0; // the offset of chunk 0
    // The volume is a file whose holes can be found, and the pattern cannot match zeros alone:
    // chunks of a hole need not be read.
    bool skipHoles = false;
    OrderedChunks<ChunkResult> pool; // its chunks (NoEnd of them when the volume's end is not known)

    // Chunk k's own bytes, [first, second).
    std::pair<std::int64_t, std::int64_t> ownRange(std::int64_t k) const
    {
        const std::int64_t start = forward ? firstChunk + k * chunkSize : firstChunk - k * chunkSize;
        const std::int64_t end = start > NoEnd - chunkSize ? NoEnd : start + chunkSize;
        return {std::max(start, lo), std::min(end, hi)};
    }

    ChunkResult searchChunk(std::int64_t k, std::uint8_t* buffer, std::size_t capacity) const;
};

ChunkResult Search::searchChunk(std::int64_t k, std::uint8_t* buffer, std::size_t capacity) const
{
    ChunkResult result;
    const auto [ownStart, ownEnd] = ownRange(k);
    const auto keep = static_cast<std::int64_t>(pattern->size()) - 1;
    // The bytes searched: the chunk's own, and before it (forwards) or after it (backwards)
    // the most of a hit that can lie outside it.
    const std::int64_t scanStart = forward ? std::max(lo, ownStart - keep) : ownStart;
    const std::int64_t scanEnd = forward ? ownEnd : std::min(hi, ownEnd > NoEnd - keep ? NoEnd : ownEnd + keep);
    // Nothing stored in the bytes searched: a hole, all zeros, which the pattern cannot match.
    std::int64_t stored = 0;
    if (skipHoles && platform::nextStoredData(volume->descriptor(), scanStart, stored) && (stored < 0 || stored >= scanEnd)) {
        result.hole = true;
        result.holeEnd = stored < 0 ? NoEnd : stored;
        result.own = {{ownStart, ownEnd - ownStart, Piece::Read}};
        if (size >= 0 && ownEnd > size)
            result.own = {{ownStart, std::max<std::int64_t>(0, size - ownStart), Piece::Read},
                          {std::max(ownStart, size), ownEnd - std::max(ownStart, size), Piece::Absent}};
        return result;
    }
    // The bytes read: whole sectors while the volume is read directly.
    const AlignedSpan span = alignedSpan(*volume, scanStart, scanEnd, size);
    const std::int64_t readStart = span.start;
    const std::int64_t readEnd = std::min(span.end, readStart + static_cast<std::int64_t>(capacity));
    ChunkRead read = readChunk(*volume, readStart, readEnd, buffer);
    result.directRefused = read.directRefused;
    result.error = read.error;
    const std::vector<Piece>& pieces = read.pieces;
    result.own = clip(pieces, ownStart, ownEnd);

    const std::vector<Piece> scanned = clip(pieces, scanStart, scanEnd);
    auto bytesOf = [&](const Piece& piece) { return buffer + (piece.offset - readStart); };
    if (forward) {
        core::ForwardScan scan(*pattern, scanStart);
        for (const Piece& piece : scanned) {
            if (piece.kind == Piece::Absent)
                break;
            if (piece.kind == Piece::Unreadable)
                scan.skip(piece.length);
            else if ((result.hit = scan.feed(bytesOf(piece), static_cast<std::size_t>(piece.length))))
                break;
        }
    } else {
        core::BackwardScan scan(*pattern, scanEnd);
        for (auto piece = scanned.rbegin(); piece != scanned.rend(); ++piece) {
            if (piece->kind != Piece::Read)
                scan.skip(piece->length);
            else if ((result.hit = scan.feed(bytesOf(*piece), static_cast<std::size_t>(piece->length))))
                break;
        }
    }
    return result;
}

int workerCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 2u, 4u));
}

} // namespace

protocol::SearchOutcome runSearch(std::shared_ptr<const VolumeHandle> volume, const protocol::SearchRequest& request,
                        const std::atomic<bool>& cancel, SearchProgress* progress,
                        const UnreadableCallback& unreadable)
{
    protocol::SearchOutcome outcome;
    if (!request.pattern || request.pattern->size() == 0)
        return outcome;
    auto search = std::make_shared<Search>();
    search->volume = std::move(volume);
    search->pattern = request.pattern;
    search->forward = request.forward;
    search->size = request.size;
    const auto keep = static_cast<std::int64_t>(request.pattern->size()) - 1;
    const std::int64_t chunkSize = std::max<std::int64_t>(static_cast<std::int64_t>(request.chunkSize), 4096);
    search->chunkSize = chunkSize;
    search->hi = request.size >= 0 ? request.size : NoEnd;
    if (request.forward)
        search->lo = std::max<std::int64_t>(request.from, 0);
    else
        search->hi = std::min(search->hi, request.from > NoEnd - keep ? NoEnd : std::max<std::int64_t>(request.from, 0) + keep);
    const std::int64_t lo = search->lo;
    const std::int64_t hi = search->hi;
    outcome.rangeStart = outcome.rangeEnd = request.forward ? lo : hi;
    if (progress)
        progress->position.store(outcome.rangeStart, std::memory_order_relaxed);
    if (lo >= hi)
        return outcome;
    if (request.forward) {
        search->firstChunk = lo - lo % chunkSize;
        search->pool.chunks = hi == NoEnd ? NoEnd : (hi - search->firstChunk + chunkSize - 1) / chunkSize;
    } else {
        search->firstChunk = (hi - 1) - (hi - 1) % chunkSize;
        search->pool.chunks = search->firstChunk / chunkSize + 1;
    }

    // A file is read from one end to the other: the system may read ahead generously.
    if (search->volume->sectorSize() == 0)
        platform::adviseSequential(search->volume->descriptor());
    // A sparse file's holes read as zeros: unless the pattern matches zeros alone, they are
    // skipped rather than read.
    std::int64_t stored = 0;
    const std::vector<std::uint8_t> zeros(request.pattern->size(), 0);
    search->skipHoles = request.pattern->findFirst(zeros.data(), zeros.size()) == core::ByteSearch::NotFound
                        && platform::nextStoredData(search->volume->descriptor(), lo, stored);

    // Each worker has a buffer of its own for a chunk and the edges around it.
    const int workers = workerCount();
    search->pool.window = 2 * workers;
    const std::int64_t sector = std::max<std::int64_t>(search->volume->sectorSize(), 4096);
    // aligned_alloc takes whole multiples of the alignment.
    constexpr auto Alignment = static_cast<std::int64_t>(VolumeHandle::SpanAlignment);
    const auto capacity = static_cast<std::size_t>((chunkSize + 2 * (keep + sector) + Alignment - 1) / Alignment * Alignment);
    std::vector<Buffer> buffers;
    for (int i = 0; i < workers; ++i) {
        buffers.emplace_back(static_cast<std::uint8_t*>(std::aligned_alloc(VolumeHandle::SpanAlignment, capacity)),
                             &std::free);
        if (!buffers.back()) {
            outcome.error = ENOMEM; // no memory to search with
            return outcome;
        }
    }
    // The workers hold the search: one stuck in a read holds up nobody, and ends when the read
    // returns.
    for (Buffer& buffer : buffers)
        std::thread([search, buffer = std::move(buffer), capacity] {
            search->pool.work([&](std::int64_t k) { return search->searchChunk(k, buffer.get(), capacity); });
        }).detach();

    for (std::int64_t k = 0; k < search->pool.chunks; ++k) {
        std::optional<ChunkResult> taken = search->pool.take(k, cancel);
        if (!taken) {
            outcome.cancelled = true;
            break;
        }
        ChunkResult result = std::move(*taken);

        outcome.directRefused = outcome.directRefused || result.directRefused;
        const auto [ownStart, ownEnd] = search->ownRange(k);
        std::int64_t searched = 0;
        std::int64_t dataEnd = ownEnd; // where the volume ends, if it ends in this chunk
        bool ended = false;
        for (const Piece& piece : result.own) {
            if (piece.kind == Piece::Absent) {
                ended = true;
                dataEnd = piece.offset;
                continue;
            }
            searched += piece.length;
            if (piece.kind == Piece::Unreadable) {
                const std::int64_t first = piece.offset / BlockSize;
                const std::int64_t last = (piece.end() - 1) / BlockSize;
                outcome.unreadableBlocks += last - first + 1;
                if (unreadable)
                    unreadable(first, last, result.error);
            }
        }
        if (request.forward)
            outcome.rangeEnd = dataEnd;
        else
            outcome.rangeStart = ownStart;
        if (progress) {
            progress->done.fetch_add(searched, std::memory_order_relaxed);
            progress->position.store(request.forward ? outcome.rangeEnd : outcome.rangeStart, std::memory_order_relaxed);
        }
        if (result.hole)
            outcome.skippedBytes += searched;
        outcome.hit = result.hit;
        // Forwards the search stops at the end of the volume; backwards it began there.
        if (outcome.hit || (request.forward && ended))
            break;
        // Forwards over a hole: on to the chunk where the next stored bytes (less the most of a
        // hit that may begin in the hole) lie, without reading what is between.
        if (request.forward && result.hole && result.holeEnd > ownEnd) {
            const std::int64_t resume = result.holeEnd == NoEnd ? hi : std::min(hi, result.holeEnd - keep);
            const std::int64_t next = resume >= hi ? search->pool.chunks : (resume - search->firstChunk) / chunkSize;
            if (next > k + 1) {
                const std::int64_t jumpedTo = next >= search->pool.chunks ? hi : search->ownRange(next).first;
                const std::int64_t jumped = std::max<std::int64_t>(0, (search->size >= 0 ? std::min(jumpedTo, search->size) : jumpedTo) - ownEnd);
                outcome.skippedBytes += jumped;
                outcome.rangeEnd = search->size >= 0 ? std::min(jumpedTo, search->size) : jumpedTo;
                if (progress) {
                    progress->done.fetch_add(jumped, std::memory_order_relaxed);
                    progress->position.store(outcome.rangeEnd, std::memory_order_relaxed);
                }
                search->pool.skipTo(next);
                k = next - 1; // the loop's ++k takes it there
            }
        }
    }
    search->pool.stop();
    return outcome;
}

} // namespace reader
