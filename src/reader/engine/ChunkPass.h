#pragma once

#include "reader/VolumeHandle.h"
#include "reader/engine/ChunkRead.h"
#include "reader/engine/OrderedChunks.h"
#include "reader/engine/Threads.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// One ordered pass over a range of a volume, the shape of every long job of the reader (search,
// compare, hash, the content pass): the range is cut into chunks, a few workers on the reader's
// threads work chunk after chunk ahead of the pass, each with buffers of its own, and the pass
// takes their results in order, may jump over chunks (a hole), stops on cancel or when it is
// told. A job supplies what a worker does with a chunk and what the pass does with its result.
namespace reader::engine {

constexpr std::int64_t NoEnd = std::numeric_limits<std::int64_t>::max();

// Workers of a pass: enough that reading one chunk and working on another overlap, and that a
// page cache is read as fast as the cores allow.
int passWorkers();

// Chunks of [lo, hi) in the order a pass takes them: forwards from the chunk `lo` lies in, or
// backwards from the one `hi - 1` lies in. Chunks begin at multiples of `size` (a chunk at the
// edge is cut to the range). `hi` may be NoEnd: forwards, a volume whose end is not known.
struct ChunkPlan {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    std::int64_t size = 1;
    bool forward = true;
    std::int64_t first = 0;  // the offset of chunk 0
    std::int64_t chunks = 0; // how many (NoEnd when the end is not known)

    static ChunkPlan of(std::int64_t lo, std::int64_t hi, std::int64_t size, bool forward = true);
    // Chunk k's bytes, cut to the range.
    std::pair<std::int64_t, std::int64_t> range(std::int64_t k) const;
    // Forwards: the chunk `offset` lies in; `chunks` at or past the range's end.
    std::int64_t chunkOf(std::int64_t offset) const;
};

// A buffer aligned for reads that bypass the cache.
using Buffer = std::unique_ptr<std::uint8_t, decltype(&std::free)>;
// `bytes` rounded up to a whole number of VolumeHandle::SpanAlignment; null when there is no
// memory for it.
Buffer alignedBuffer(std::size_t bytes);
// Bytes for a buffer that holds `span` bytes and a sector on either side of it.
std::size_t spanCapacity(std::int64_t span, std::int64_t sectorSize);

// The holes of a file, where its system can say where they are; none known otherwise.
class Holes {
public:
    Holes() = default;
    Holes(const VolumeHandle& volume, std::int64_t from);
    bool known() const { return descriptor >= 0; }
    // When [start, end) lies wholly in a hole: where the hole ends (NoEnd: at the file's end).
    std::optional<std::int64_t> over(std::int64_t start, std::int64_t end) const;
    // Where the next bytes stored at or after `from` begin (NoEnd: none), and where those
    // stored from `from` end; nothing when the holes are not known.
    std::optional<std::int64_t> dataFrom(std::int64_t from) const;
    std::optional<std::int64_t> dataEnd(std::int64_t from) const;

private:
    int descriptor = -1;
};

// The pieces of a chunk in a hole, [start, end): read (as zeros) up to the volume's end at
// `size` (-1: not known), absent past it.
std::vector<Piece> holePieces(std::int64_t start, std::int64_t end, std::int64_t size);

// A file read from one end to the other: the system may read ahead generously.
void readingThrough(const VolumeHandle& volume);

// Told of each run of blocks that could not be read, `first` to `last`, and why.
using UnreadableRuns = std::function<void(std::int64_t first, std::int64_t last, int error)>;
// Tells each Unreadable piece as the run of blocks it touches; how many blocks those are.
std::int64_t tellUnreadable(const std::vector<Piece>& pieces, int error, const UnreadableRuns& told);

// Where a pass has got to, for a progress display on another thread.
struct Progress {
    std::atomic<std::int64_t> done{0};     // bytes gone through so far
    std::atomic<std::int64_t> position{0}; // the offset reached
    void add(std::int64_t bytes, std::int64_t at)
    {
        done.fetch_add(bytes, std::memory_order_relaxed);
        position.store(at, std::memory_order_relaxed);
    }
};

enum class PassEnd { Done, Cancelled, NoMemory }; // NoMemory: no buffers, or no thread

// Runs a pass of `chunks` chunks. `makeWorker()` gives one worker's function from chunk number
// to Result, holding its buffers and whatever it reads from (an empty function: no memory for
// it); `workers` of them run on the reader's threads, at most `window` chunks ahead of the pass.
// `take(k, result)` is given each result in order and returns the chunk to take next: k + 1, a
// later one (those between are not worked on), or `chunks` or more to stop. A worker stuck in a
// read holds nobody up: it ends when the read returns, with what it holds.
template <class Result, class MakeWorker, class Take>
PassEnd runPass(std::int64_t chunks, int workers, std::int64_t window, MakeWorker makeWorker, Take take,
                const std::atomic<bool>& cancel)
{
    if (chunks <= 0)
        return PassEnd::Done;
    auto pool = std::make_shared<OrderedChunks<Result>>();
    pool->chunks = chunks;
    pool->window = window;
    std::vector<std::function<Result(std::int64_t)>> made;
    for (int i = 0; i < workers && i < chunks; ++i) {
        made.push_back(makeWorker());
        if (!made.back())
            return PassEnd::NoMemory;
    }
    int started = 0;
    for (auto& worker : made)
        started += Threads::shared().run([pool, worker = std::move(worker)] { pool->work(worker); }) ? 1 : 0;
    if (started == 0)
        return PassEnd::NoMemory; // not even one thread to read with
    PassEnd end = PassEnd::Done;
    for (std::int64_t k = 0; k < chunks;) {
        std::optional<Result> taken = pool->take(k, cancel);
        if (!taken) {
            end = PassEnd::Cancelled;
            break;
        }
        const std::int64_t next = take(k, std::move(*taken));
        if (next >= chunks)
            break;
        if (next > k + 1)
            pool->skipTo(next);
        k = std::max(next, k + 1);
    }
    pool->stop();
    return end;
}

} // namespace reader::engine
