/*
 * Searches a volume for a byte pattern, forwards or backwards, one chunk at a time. Two chunks
 * take turns: while one is searched, the next can already be read on another thread. Each finished
 * read is cut into runs of read, unreadable and absent bytes, which are fed to, or skipped in, a
 * scan that lives across all chunks. The hit, the range covered and the count of unreadable blocks
 * gather in one outcome.
 */
#include "volume/SearchRun.h"

#include "core/BlockMath.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace volume {

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;
// The upper bound where the request gives a negative size, that is, no known end.
constexpr std::int64_t NoEnd = std::numeric_limits<std::int64_t>::max();

// One chunk of the volume and the buffer it is read into.
struct Chunk {
    // The allocation can come out null; run() checks both buffers before the first read.
    explicit Chunk(std::size_t size)
        : buffer(static_cast<std::uint8_t*>(std::aligned_alloc(VolumeHandle::SpanAlignment, size)), &std::free)
        , capacity(size)
    {
    }
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer;
    std::size_t capacity;
    std::int64_t offset = 0;
    std::size_t length = 0;
    VolumeHandle::SpanRead read;
};

// Reads a chunk on a thread of its own. The thread holds the chunk and the volume, so a read
// that never returns holds up nobody: whoever stops waiting for it simply lets go.
std::future<void> startRead(std::shared_ptr<const VolumeHandle> volume, std::shared_ptr<Chunk> chunk)
{
    // A future made from a promise does not wait in its destructor, as one from std::async would.
    // With detach() this lets run() return on a hit while the chunk read ahead is still under way.
    std::promise<void> done;
    std::future<void> ready = done.get_future();
    std::thread([volume = std::move(volume), chunk = std::move(chunk), done = std::move(done)]() mutable {
        chunk->read = volume->readSpan(chunk->offset, chunk->buffer.get(), chunk->length);
        done.set_value();
    }).detach();
    return ready;
}

// A run of bytes of a chunk: bytes that were read, bytes that could not be, or bytes past the
// end of the volume.
struct Piece {
    enum Kind { Read, Unreadable, Absent };
    std::int64_t offset;
    std::int64_t length;
    Kind kind;
};

// Adjoining runs of one kind are merged: 512 read bytes at 0 and 512 more at 512 become one piece
// of 1024. Empty runs are dropped, so callers need not test their lengths.
void addPiece(std::vector<Piece>& pieces, std::int64_t offset, std::int64_t length, Piece::Kind kind)
{
    if (length <= 0)
        return;
    if (!pieces.empty() && pieces.back().kind == kind && pieces.back().offset + pieces.back().length == offset)
        pieces.back().length += length;
    else
        pieces.push_back({offset, length, kind});
}

// Keeps the request, the cancel flag and the callback by reference, so it must not outlive the
// call that made it.
class Runner {
public:
    Runner(std::shared_ptr<const VolumeHandle> volume, const SearchRequest& request, const std::atomic<bool>& cancel,
           SearchProgress* progress, const UnreadableCallback& unreadable)
        : volume(std::move(volume))
        , request(request)
        , cancel(cancel)
        , progress(progress)
        , unreadable(unreadable)
    {
    }

    SearchOutcome run();

private:
    std::int64_t chunkEnd(std::int64_t offset) const
    {
        const auto size = static_cast<std::int64_t>(request.chunkSize);
        // Compared by subtraction because offset + size could overflow. A known size then cuts the
        // last chunk short: with chunks of 4096 and a size of 10000, the chunk at 8192 ends at
        // 10000.
        const std::int64_t end = offset > NoEnd - size ? NoEnd : offset + size;
        return request.size >= 0 ? std::min(end, request.size) : end;
    }
    void readAgainBySector(Chunk& chunk, std::vector<Piece>& pieces);
    // The pieces of `chunk` within [lo, hi), in order, with the unreadable ones told.
    std::vector<Piece> piecesOf(Chunk& chunk, std::int64_t lo, std::int64_t hi, bool& ended);
    void advance(std::int64_t searched, std::int64_t position);

    std::shared_ptr<const VolumeHandle> volume;
    const SearchRequest& request;
    const std::atomic<bool>& cancel;
    SearchProgress* progress;
    const UnreadableCallback& unreadable;
    SearchOutcome outcome;
};

// Reads a chunk again in small units after its whole read failed, so that only the units that fail
// themselves are lost to the search. The bytes go to their usual places in the chunk's buffer, so
// piece offsets work as after a whole read.
void Runner::readAgainBySector(Chunk& chunk, std::vector<Piece>& pieces)
{
    const std::int64_t unit = volume->sectorSize() > 0 ? volume->sectorSize() : BlockSize;
    const std::int64_t end = chunk.offset + static_cast<std::int64_t>(chunk.length);
    for (std::int64_t at = chunk.offset; at < end; at += unit) {
        const std::int64_t length = std::min(unit, end - at);
        const VolumeHandle::SpanRead read = volume->readSpan(
            at, chunk.buffer.get() + (at - chunk.offset), static_cast<std::size_t>(length));
        outcome.directRefused = outcome.directRefused || read.directRefused;
        if (read.error != 0) {
            addPiece(pieces, at, length, Piece::Unreadable);
            continue;
        }
        const auto count = static_cast<std::int64_t>(read.count);
        addPiece(pieces, at, count, Piece::Read);
        // A short count without an error is taken as the end of the volume, so the rest of the
        // chunk is absent: 100 bytes read at 1024 in a chunk ending at 4096 leave 2972.
        if (count < length) {
            addPiece(pieces, at + count, end - at - count, Piece::Absent);
            return;
        }
    }
}

std::vector<Piece> Runner::piecesOf(Chunk& chunk, std::int64_t lo, std::int64_t hi, bool& ended)
{
    outcome.directRefused = outcome.directRefused || chunk.read.directRefused;
    std::vector<Piece> all;
    const auto length = static_cast<std::int64_t>(chunk.length);
    if (chunk.read.error == 0) {
        const auto count = static_cast<std::int64_t>(chunk.read.count);
        addPiece(all, chunk.offset, count, Piece::Read);
        addPiece(all, chunk.offset + count, length - count, Piece::Absent);
    } else {
        readAgainBySector(chunk, all);
    }
    std::vector<Piece> clipped;
    ended = false;
    for (const Piece& piece : all) {
        const std::int64_t a = std::max(piece.offset, lo);
        const std::int64_t b = std::min(piece.offset + piece.length, hi);
        // Noted before the clipping, so the end of the volume is seen even when it lies outside
        // [lo, hi).
        if (piece.kind == Piece::Absent)
            ended = true;
        if (a >= b)
            continue;
        clipped.push_back({a, b - a, piece.kind});
        if (piece.kind == Piece::Unreadable) {
            // Blocks touched only in part count too. If blocks were 512 bytes, bytes 1000 to 1099
            // would lie in blocks 1 and 2 and count as two.
            outcome.unreadableBlocks += (b - 1) / BlockSize - a / BlockSize + 1;
            // The error handed on is that of the whole-chunk read, not of the single sector.
            if (unreadable)
                unreadable(a / BlockSize, (b - 1) / BlockSize, chunk.read.error);
        }
    }
    return clipped;
}

void Runner::advance(std::int64_t searched, std::int64_t position)
{
    if (!progress)
        return;
    // Relaxed order will do for two separate figures, but a watcher may see the new count beside
    // the old position.
    progress->done.fetch_add(searched, std::memory_order_relaxed);
    progress->position.store(position, std::memory_order_relaxed);
}

SearchOutcome Runner::run()
{
    const core::ByteSearch& pattern = *request.pattern;
    const auto chunkSize = static_cast<std::int64_t>(request.chunkSize);
    const auto keep = static_cast<std::int64_t>(pattern.size()) - 1;
    // The bytes a hit may lie in.
    std::int64_t lo = 0;
    std::int64_t hi = request.size >= 0 ? request.size : NoEnd;
    // Forwards, a hit may start at `from` itself. Backwards, it must start before it, though it
    // may reach past: with `from` 1000 and a pattern of 4 bytes, hi is 1003 and the last possible
    // start is 999.
    if (request.forward)
        lo = std::max<std::int64_t>(request.from, 0);
    else
        hi = std::min(hi, request.from > NoEnd - keep ? NoEnd : request.from + keep);
    // The range starts out empty at the edge the search sets out from; forwards its end moves,
    // backwards its start.
    outcome.rangeStart = outcome.rangeEnd = request.forward ? lo : hi;
    if (lo >= hi || pattern.size() == 0)
        return outcome;
    if (progress)
        progress->position.store(outcome.rangeStart, std::memory_order_relaxed);

    auto current = std::make_shared<Chunk>(request.chunkSize);
    auto next = std::make_shared<Chunk>(request.chunkSize);
    if (!current->buffer || !next->buffer) {
        outcome.cancelled = true;
        return outcome;
    }
    core::ForwardScan forwards(pattern, lo);
    core::BackwardScan backwards(pattern, hi);

    // Chunks lie on multiples of the chunk size, and piecesOf() clips what sticks out of the
    // range. With chunks of 4096, lo 5000 starts at 4096 and hi 10000 at 8192. The hi - 1 matters
    // when hi is itself a multiple: 8192 starts at 4096, not at a chunk wholly outside the range.
    const std::int64_t first = request.forward ? lo - lo % chunkSize : (hi - 1) - (hi - 1) % chunkSize;
    current->offset = first;
    current->length = static_cast<std::size_t>(chunkEnd(first) - first);
    std::future<void> pending = startRead(volume, current);
    for (;;) {
        pending.wait();
        // Looked at once per chunk, after its read; the outcome's range then covers just the
        // chunks searched before.
        if (cancel.load()) {
            outcome.cancelled = true;
            break;
        }
        const std::int64_t nextOffset = request.forward ? current->offset + chunkSize : current->offset - chunkSize;
        const bool more = request.forward ? nextOffset < hi : current->offset > lo;
        auto readNext = [&] {
            next->offset = nextOffset;
            next->length = static_cast<std::size_t>(chunkEnd(nextOffset) - nextOffset);
            pending = startRead(volume, next);
        };
        // Only a whole chunk lets the next read start at once. After an error the sector reads go
        // first, and after a short count a forward search may have no more to read.
        const bool clean = current->read.error == 0 && current->read.count == current->length;
        if (clean && more)
            readNext(); // read while this chunk is searched
        bool ended = false;
        const std::vector<Piece> pieces = piecesOf(*current, lo, hi, ended);
        // Forwards the search stops at the end of the volume; backwards it has begun there.
        const bool goOn = more && !(request.forward && ended);
        if (!clean && goOn)
            readNext();

        std::int64_t searched = 0;
        // Bytes that were not read are skipped rather than fed: the scan's position stays in step
        // with the volume, and whatever the buffer holds there is not compared.
        auto take = [&](const Piece& piece, auto& scan) -> std::optional<std::int64_t> {
            searched += piece.length;
            if (piece.kind != Piece::Read) {
                scan.skip(piece.length);
                return std::nullopt;
            }
            // The piece may begin inside the chunk: at 5000 in a chunk at 4096, its bytes start
            // 904 into the buffer.
            return scan.feed(current->buffer.get() + (piece.offset - current->offset),
                             static_cast<std::size_t>(piece.length));
        };
        if (request.forward) {
            for (const Piece& piece : pieces) {
                if (piece.kind == Piece::Absent)
                    break;
                if ((outcome.hit = take(piece, forwards)))
                    break;
            }
            outcome.rangeEnd = forwards.position();
        } else {
            // Whatever lies between these pieces and the bytes already searched is past the end.
            const std::int64_t top = pieces.empty() ? backwards.position() : pieces.back().offset + pieces.back().length;
            if (top < backwards.position())
                backwards.skip(backwards.position() - top);
            // Pieces are in rising order, so a backward scan takes them from the last. An absent
            // piece does not stop it, since the bytes below may well be there.
            for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
                if ((outcome.hit = take(*piece, backwards)))
                    break;
            }
            outcome.rangeStart = backwards.position();
        }
        // A piece that holds the hit is counted at its full length.
        advance(searched, request.forward ? outcome.rangeEnd : outcome.rangeStart);
        if (outcome.hit || !goOn)
            break;
        // `pending` now belongs to the chunk that becomes current. The other one's read has
        // finished, so its buffer is free for the next.
        std::swap(current, next);
    }
    return outcome;
}

} // namespace

SearchOutcome runSearch(std::shared_ptr<const VolumeHandle> volume, const SearchRequest& request,
                        const std::atomic<bool>& cancel, SearchProgress* progress,
                        const UnreadableCallback& unreadable)
{
    return Runner(std::move(volume), request, cancel, progress, unreadable).run();
}

} // namespace volume
