#include "reader/SearchRun.h"

#include "core/BlockMath.h"
#include "platform/VolumeFile.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace reader {

namespace {

constexpr std::int64_t NoEnd = engine::NoEnd;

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
// the pass's workers. A chunk's worker also reads the few bytes of the neighbouring chunk that
// a hit across the two may lie in: forwards it finds the hits that end in its chunk, backwards
// those that begin in it. So the first chunk in the order of the search that has a hit has the
// hit searched for, and no worker needs another.
struct Search {
    std::shared_ptr<const VolumeHandle> volume;
    std::shared_ptr<const core::ByteSearch> pattern;
    engine::ChunkPlan plan; // hits lie in [plan.lo, plan.hi)
    std::int64_t size = -1;
    // The volume is a file whose holes can be found, and the pattern cannot match zeros alone:
    // chunks of a hole need not be read.
    engine::Holes holes;

    ChunkResult searchChunk(std::int64_t k, std::uint8_t* buffer, std::size_t capacity) const;
};

ChunkResult Search::searchChunk(std::int64_t k, std::uint8_t* buffer, std::size_t capacity) const
{
    ChunkResult result;
    const bool forward = plan.forward;
    const std::int64_t lo = plan.lo;
    const std::int64_t hi = plan.hi;
    const auto [ownStart, ownEnd] = plan.range(k);
    const auto keep = static_cast<std::int64_t>(pattern->size()) - 1;
    // The bytes searched: the chunk's own, and before it (forwards) or after it (backwards)
    // the most of a hit that can lie outside it.
    const std::int64_t scanStart = forward ? std::max(lo, ownStart - keep) : ownStart;
    const std::int64_t scanEnd = forward ? ownEnd : std::min(hi, ownEnd > NoEnd - keep ? NoEnd : ownEnd + keep);
    // Nothing stored in the bytes searched: a hole, all zeros, which the pattern cannot match.
    if (const std::optional<std::int64_t> holeEnd = holes.over(scanStart, scanEnd)) {
        result.hole = true;
        result.holeEnd = *holeEnd;
        result.own = engine::holePieces(ownStart, ownEnd, size);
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
    search->size = request.size;
    const auto keep = static_cast<std::int64_t>(request.pattern->size()) - 1;
    const std::int64_t chunkSize = std::max<std::int64_t>(static_cast<std::int64_t>(request.chunkSize), 4096);
    std::int64_t lo = 0;
    std::int64_t hi = request.size >= 0 ? request.size : NoEnd;
    if (request.forward)
        lo = std::max<std::int64_t>(request.from, 0);
    else
        hi = std::min(hi, request.from > NoEnd - keep ? NoEnd : std::max<std::int64_t>(request.from, 0) + keep);
    outcome.rangeStart = outcome.rangeEnd = request.forward ? lo : hi;
    if (progress)
        progress->position.store(outcome.rangeStart, std::memory_order_relaxed);
    if (lo >= hi)
        return outcome;
    search->plan = engine::ChunkPlan::of(lo, hi, chunkSize, request.forward);
    const engine::ChunkPlan& plan = search->plan;

    engine::readingThrough(*search->volume);
    // A sparse file's holes read as zeros: unless the pattern matches zeros alone, they are
    // skipped rather than read.
    const std::vector<std::uint8_t> zeros(request.pattern->size(), 0);
    if (request.pattern->findFirst(zeros.data(), zeros.size()) == core::ByteSearch::NotFound)
        search->holes = engine::Holes(*search->volume, lo);

    // Each worker has a buffer of its own for a chunk and the edges around it.
    const int workers = engine::passWorkers();
    const std::size_t capacity = engine::spanCapacity(chunkSize + 2 * keep, search->volume->sectorSize());
    const auto makeWorker = [search, capacity]() -> std::function<ChunkResult(std::int64_t)> {
        std::shared_ptr<std::uint8_t> buffer = engine::alignedBuffer(capacity);
        if (!buffer)
            return {};
        return [search, buffer, capacity](std::int64_t k) { return search->searchChunk(k, buffer.get(), capacity); };
    };
    const auto take = [&](std::int64_t k, ChunkResult&& result) -> std::int64_t {
        outcome.directRefused = outcome.directRefused || result.directRefused;
        const auto [ownStart, ownEnd] = plan.range(k);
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
        }
        outcome.unreadableBlocks += engine::tellUnreadable(result.own, result.error, unreadable);
        if (request.forward)
            outcome.rangeEnd = dataEnd;
        else
            outcome.rangeStart = ownStart;
        if (progress)
            progress->add(searched, request.forward ? outcome.rangeEnd : outcome.rangeStart);
        if (result.hole)
            outcome.skippedBytes += searched;
        outcome.hit = result.hit;
        // Forwards the search stops at the end of the volume; backwards it began there.
        if (outcome.hit || (request.forward && ended))
            return plan.chunks;
        // Forwards over a hole: on to the chunk where the next stored bytes (less the most of a
        // hit that may begin in the hole) lie, without reading what is between.
        if (request.forward && result.hole && result.holeEnd > ownEnd) {
            const std::int64_t resume = result.holeEnd == NoEnd ? hi : std::min(hi, result.holeEnd - keep);
            const std::int64_t next = plan.chunkOf(resume);
            if (next > k + 1) {
                const std::int64_t jumpedTo = next >= plan.chunks ? hi : plan.range(next).first;
                const std::int64_t reached = search->size >= 0 ? std::min(jumpedTo, search->size) : jumpedTo;
                const std::int64_t jumped = std::max<std::int64_t>(0, reached - ownEnd);
                outcome.skippedBytes += jumped;
                outcome.rangeEnd = reached;
                if (progress)
                    progress->add(jumped, outcome.rangeEnd);
                return next;
            }
        }
        return k + 1;
    };
    const engine::PassEnd end = engine::runPass<ChunkResult>(plan.chunks, workers, 2 * workers, makeWorker, take, cancel);
    outcome.cancelled = end == engine::PassEnd::Cancelled;
    if (end == engine::PassEnd::NoMemory)
        outcome.error = ENOMEM; // no memory to search with
    return outcome;
}

} // namespace reader
