#include "protocol/jobs/NextDataJob.h"

#include "core/BlockMath.h"
#include "reader/engine/ChunkPass.h"
#include "reader/jobs/Runner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace reader::jobs {

using protocol::jobs::NextDataJob;

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;
constexpr std::int64_t Chunk = 4 << 20;
// The most runs of stored bytes kept while going backwards: one before many more is looked
// for again, after these.
constexpr std::size_t MostRuns = 65536;

std::int64_t blockFloor(std::int64_t at) { return at / BlockSize * BlockSize; }
std::int64_t blockCeil(std::int64_t at) { return (at + BlockSize - 1) / BlockSize * BlockSize; }

// Whether a block's bytes hold one other than 0.
bool holdsData(const std::uint8_t* bytes, std::int64_t length)
{
    std::int64_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        if (word != 0)
            return true;
    }
    for (; i < length; ++i)
        if (bytes[i] != 0)
            return true;
    return false;
}

// One look through a volume, block by block, in whole chunks read at once.
class Look {
public:
    Look(const NextDataJob::Params& params, const VolumeHandle& volume, engine::Job& job, Output<NextDataJob>& output)
        : params(params)
        , volume(volume)
        , job(job)
        , output(output)
        , holes(volume, 0)
        , buffer(engine::alignedBuffer(engine::spanCapacity(Chunk, volume.sectorSize())))
    {
    }

    NextDataJob::Result run()
    {
        result.reached = params.from;
        if (!buffer) {
            result.error = ENOMEM;
            return result;
        }
        const std::int64_t size = params.size;
        if (params.forward) {
            const std::int64_t first = std::min((params.from + 1) * BlockSize, blockCeil(size));
            forwards(first, blockCeil(size));
        } else {
            backwards(std::min(params.from * BlockSize, blockCeil(size)));
        }
        return result;
    }

private:
    // Forwards from `at`: each run of stored bytes in turn, the holes between passed over.
    void forwards(std::int64_t at, std::int64_t end)
    {
        while (at < end && !over()) {
            const std::optional<std::int64_t> data = holes.dataFrom(at);
            if (!data) { // holes not known: every block is read
                if (!scan(at, end) && !over())
                    result.reached = std::max<std::int64_t>(end / BlockSize - 1, params.from);
                return;
            }
            const std::int64_t from = std::max(at, blockFloor(std::min(*data, end)));
            passHole(at, from);
            if (from >= end)
                break;
            const std::int64_t to = std::min(end, blockCeil(holes.dataEnd(*data).value_or(end)));
            if (scan(from, std::max(to, from + BlockSize)))
                return;
            at = std::max(to, from + BlockSize);
        }
        if (!over())
            result.reached = std::max<std::int64_t>(end / BlockSize - 1, params.from);
    }

    // Backwards from `end`: the runs of stored bytes before it are found going forwards (the
    // system tells holes only that way), then looked through from the last.
    void backwards(std::int64_t end)
    {
        // Where every MostRuns-th run begins, from the first walk: a later walk (for the runs
        // before the first kept) starts at the last of these before it, not at 0.
        std::vector<std::int64_t> marks{0};
        while (end > 0 && !over()) {
            std::deque<std::pair<std::int64_t, std::int64_t>> runs;
            std::int64_t at = *std::prev(std::upper_bound(marks.begin(), marks.end(), std::max<std::int64_t>(end - 1, 0)));
            std::size_t walked = 0;
            bool known = true;
            bool dropped = at > 0; // runs before the first kept
            while (at < end && !over()) {
                const std::optional<std::int64_t> data = holes.dataFrom(at);
                if (!data) {
                    known = false;
                    break;
                }
                if (*data >= end)
                    break;
                const std::int64_t from = blockFloor(*data);
                const std::int64_t to = std::min(end, blockCeil(holes.dataEnd(*data).value_or(end)));
                runs.emplace_back(from, std::max(to, from + BlockSize));
                if (++walked % MostRuns == 0 && from > marks.back())
                    marks.push_back(from);
                if (runs.size() > MostRuns) {
                    runs.pop_front();
                    dropped = true;
                }
                at = runs.back().second;
            }
            if (over())
                return;
            if (!known) {
                if (!scanBack(0, end) && !over())
                    result.reached = 0;
                return;
            }
            for (auto run = runs.rbegin(); run != runs.rend() && !over(); ++run) {
                passHole(run->second, end);
                if (scanBack(run->first, std::min(run->second, end)))
                    return;
                end = run->first;
            }
            // The runs before the first kept are looked for again, up to it.
            if (!dropped) {
                passHole(0, end);
                end = 0;
            }
        }
        if (!over())
            result.reached = 0;
    }

    bool over()
    {
        if (job.cancel.load())
            result.cancelled = true;
        return result.cancelled || result.block.has_value() || result.error != 0;
    }

    void passHole(std::int64_t from, std::int64_t to)
    {
        if (to <= from)
            return;
        result.holeBytes += to - from;
        job.progress.add(to - from, params.forward ? to : from);
    }

    // Reads [from, to) and looks at its blocks forwards; true when one holds data.
    bool scan(std::int64_t from, std::int64_t to)
    {
        for (std::int64_t at = from; at < to && !over(); at += Chunk) {
            const std::int64_t end = std::min(to, at + Chunk);
            if (look(at, end, true))
                return true;
            job.progress.add(end - at, end);
        }
        return result.block.has_value();
    }

    // The same, backwards from `to`.
    bool scanBack(std::int64_t from, std::int64_t to)
    {
        for (std::int64_t end = to; end > from && !over();) {
            const std::int64_t at = std::max(from, end - Chunk);
            if (look(at, end, false))
                return true;
            job.progress.add(end - at, at);
            end = at;
        }
        return result.block.has_value();
    }

    // The blocks of [from, to), in the direction asked: the first that holds data is the one.
    bool look(std::int64_t from, std::int64_t to, bool forward)
    {
        const AlignedSpan span = alignedSpan(volume, from, to, params.size);
        const ChunkRead read = readChunk(volume, span.start, span.end, buffer.get());
        const std::vector<Piece> pieces = clip(read.pieces, from, to);
        result.unreadableBlocks += engine::tellUnreadable(pieces, read.error != 0 ? read.error : EIO,
                                                          [this](std::int64_t first, std::int64_t last, int error) {
                                                              output.unreadable(first, last, error);
                                                          });
        const auto holds = [&](const Piece& piece, std::int64_t block) {
            const std::int64_t a = std::max(piece.offset, block * BlockSize);
            const std::int64_t b = std::min(piece.end(), (block + 1) * BlockSize);
            return holdsData(buffer.get() + (a - span.start), b - a);
        };
        const auto found = [&](std::int64_t block) {
            result.block = block;
            result.reached = block;
            return true;
        };
        if (forward) {
            for (const Piece& piece : pieces) {
                if (piece.kind == Piece::Absent)
                    return false;
                if (piece.kind == Piece::Read)
                    for (std::int64_t block = piece.offset / BlockSize; block * BlockSize < piece.end(); ++block)
                        if (holds(piece, block))
                            return found(block);
            }
        } else {
            for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
                if (piece->kind == Piece::Read)
                    for (std::int64_t block = (piece->end() - 1) / BlockSize; block >= piece->offset / BlockSize; --block)
                        if (holds(*piece, block))
                            return found(block);
        }
        return false;
    }

    const NextDataJob::Params& params;
    const VolumeHandle& volume;
    engine::Job& job;
    Output<NextDataJob>& output;
    const engine::Holes holes;
    const engine::Buffer buffer;
    NextDataJob::Result result;
};

} // namespace

template <> Runner runnerOf<NextDataJob>()
{
    return runner<NextDataJob>({MostAliveOfAKind, engine::Jobs::When::NewestWins}, true,
                               [](const NextDataJob::Params& params, const Context& context, engine::Job& job,
                                  Output<NextDataJob>& output) { return Look(params, *context.volume, job, output).run(); });
}

} // namespace reader::jobs
