#include "reader/CompareRun.h"

#include "core/BlockMath.h"
#include "platform/VolumeFile.h"
#include "reader/engine/ChunkPass.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace reader {

using protocol::CompareOutcome;
using protocol::CompareRequest;
using protocol::DiffRun;
using protocol::Side;

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;
constexpr std::int64_t NoEnd = engine::NoEnd;

// The first index at or after `i` where `a` and `b` differ, or `n`.
std::size_t nextDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t i)
{
    constexpr std::size_t Stride = 4096;
    while (i + Stride <= n && std::memcmp(a + i, b + i, Stride) == 0)
        i += Stride;
    while (i + 8 <= n) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            break;
        i += 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// A stretch of a chunk that could not be compared, for want of one side's bytes.
struct Gap {
    Side side;
    std::int64_t first; // relative bytes [first, end)
    std::int64_t end;
    int error;
};

struct ChunkResult {
    std::vector<DiffRun> runs;
    std::int64_t differing = 0;
    std::int64_t compared = 0;
    std::int64_t holes = 0;
    std::int64_t holeEnd = 0; // a chunk of holes on both sides: where the next stored bytes lie (NoEnd: none)
    std::vector<Gap> gaps;
    std::int64_t notComparedBlocks = 0;
    bool directRefused = false;
    // The bytes compared (equal unless a run says otherwise) from the chunk's first byte on and
    // up to its last, up to RunGap of each, and the left side's bytes there: what a run that
    // goes on across the chunk's edge holds between its differing bytes.
    std::int64_t headCompared = 0;
    std::int64_t tailCompared = 0;
    std::array<std::uint8_t, protocol::RunGap> head{};
    std::array<std::uint8_t, protocol::RunGap> tail{};
};

// One side of the comparison: its volume and where its range begins.
struct SideOf {
    std::shared_ptr<const VolumeHandle> volume;
    std::int64_t start = 0;
    std::int64_t size = 0;
    bool holesKnown = false; // a file whose holes can be found
    std::vector<protocol::UnknownArea> unknown; // relative, in order

    // The first unknown byte at or after relative `from`, NoEnd when none.
    std::int64_t nextUnknown(std::int64_t from) const
    {
        const auto area = std::upper_bound(unknown.begin(), unknown.end(), from,
                                           [](std::int64_t at, const protocol::UnknownArea& a) { return at < a.end; });
        return area == unknown.end() ? NoEnd : std::max(area->first, from);
    }

    // Where the next bytes stored at or after relative `from` lie (relative), NoEnd when none;
    // nothing when the holes are not known.
    std::optional<std::int64_t> nextStored(std::int64_t from) const
    {
        std::int64_t at = 0;
        if (!holesKnown || !platform::nextStoredData(volume->descriptor(), start + from, at))
            return std::nullopt;
        return at < 0 ? NoEnd : at - start;
    }
};

// `pieces` (relative) with the bytes read that lie in `unknown` (relative, in order) made
// Absent: they are there, but what they should hold is not known.
std::vector<Piece> withUnknown(const std::vector<Piece>& pieces, const std::vector<protocol::UnknownArea>& unknown)
{
    if (unknown.empty())
        return pieces;
    std::vector<Piece> out;
    for (const Piece& piece : pieces) {
        if (piece.kind != Piece::Read) {
            addPiece(out, piece.offset, piece.length, piece.kind);
            continue;
        }
        std::int64_t at = piece.offset;
        const std::int64_t end = piece.end();
        auto area = std::upper_bound(unknown.begin(), unknown.end(), at,
                                     [](std::int64_t from, const protocol::UnknownArea& a) { return from < a.end; });
        for (; at < end && area != unknown.end() && area->first < end; ++area) {
            const std::int64_t from = std::max(area->first, at);
            if (from > at)
                addPiece(out, at, from - at, Piece::Read);
            const std::int64_t to = std::min(area->end, end);
            addPiece(out, from, to - from, Piece::Absent);
            at = to;
        }
        if (at < end)
            addPiece(out, at, end - at, Piece::Read);
    }
    return out;
}

// A side's unknown areas, relative to its start and cut to it.
std::vector<protocol::UnknownArea> relative(const std::vector<protocol::UnknownArea>& areas, std::int64_t start)
{
    std::vector<protocol::UnknownArea> out;
    for (const protocol::UnknownArea& area : areas)
        if (area.end > start)
            out.push_back({std::max<std::int64_t>(area.first - start, 0), area.end - start});
    return out;
}

// The chunks of the range are numbered in the order of the comparison and compared by a few
// workers at once, so that reading one chunk and comparing another overlap; the comparison
// takes their results in order.
struct Comparison {
    SideOf left, right;
    bool forward = true;
    bool withBytes = false;
    engine::ChunkPlan plan; // the range compared, relative

    ChunkResult compareChunk(std::int64_t k, std::uint8_t* leftBuffer, std::uint8_t* rightBuffer) const;
};

ChunkResult Comparison::compareChunk(std::int64_t k, std::uint8_t* leftBuffer, std::uint8_t* rightBuffer) const
{
    ChunkResult result;
    // Not a structured binding: the lambdas below take these, which clang 14 cannot.
    const auto range = plan.range(k);
    const std::int64_t a = range.first;
    const std::int64_t b = range.second;
    // Holes on both sides are equal, zeros against zeros: not read.
    // (Unless a side's bytes there are not known: they are not compared.)
    if (const auto l = left.nextStored(a); l && *l >= b) {
        const std::int64_t unknownAt = std::min(left.nextUnknown(a), right.nextUnknown(a));
        if (const auto r = right.nextStored(a); r && *r >= b && unknownAt >= b) {
            result.holes = b - a;
            result.holeEnd = std::min({*l, *r, unknownAt});
            result.headCompared = result.tailCompared = std::min(b - a, protocol::RunGap); // zeros
            return result;
        }
    }
    struct Read {
        std::vector<Piece> pieces; // relative
        const std::uint8_t* at = nullptr; // the bytes of relative offset 0
        int error = 0;
    };
    auto readSide = [&](const SideOf& side, std::uint8_t* buffer) {
        const AlignedSpan span = alignedSpan(*side.volume, side.start + a, side.start + b, side.size);
        ChunkRead read = readChunk(*side.volume, span.start, span.end, buffer);
        result.directRefused = result.directRefused || read.directRefused;
        Read got;
        for (const Piece& piece : clip(read.pieces, side.start + a, side.start + b))
            got.pieces.push_back({piece.offset - side.start, piece.length, piece.kind});
        got.pieces = withUnknown(got.pieces, side.unknown);
        got.at = buffer - (span.start - side.start);
        got.error = read.error;
        return got;
    };
    const Read l = readSide(left, leftBuffer);
    const Read r = readSide(right, rightBuffer);

    // Walk both sides' pieces together.
    std::int64_t lastCounted = -1; // the last block counted as not compared
    auto notCompared = [&](Side side, std::int64_t from, std::int64_t to, int error) {
        if (!result.gaps.empty() && result.gaps.back().side == side && result.gaps.back().end == from
            && result.gaps.back().error == error)
            result.gaps.back().end = to;
        else
            result.gaps.push_back({side, from, to, error});
    };
    auto countBlocks = [&](std::int64_t from, std::int64_t to) {
        const std::int64_t first = std::max(from / BlockSize, lastCounted + 1);
        const std::int64_t last = (to - 1) / BlockSize;
        if (last >= first)
            result.notComparedBlocks += last - first + 1;
        lastCounted = std::max(lastCounted, last);
    };
    std::size_t i = 0, j = 0;
    for (std::int64_t at = a; at < b;) {
        while (i < l.pieces.size() && l.pieces[i].end() <= at)
            ++i;
        while (j < r.pieces.size() && r.pieces[j].end() <= at)
            ++j;
        if (i == l.pieces.size() || j == r.pieces.size())
            break; // cannot be: the pieces cover the chunk
        const Piece& pl = l.pieces[i];
        const Piece& pr = r.pieces[j];
        const std::int64_t to = std::min({pl.end(), pr.end(), b});
        if (pl.kind == Piece::Read && pr.kind == Piece::Read) {
            result.differing += findDifferences(l.at + at, r.at + at, static_cast<std::size_t>(to - at), at, result.runs,
                                                withBytes);
            result.compared += to - at;
            if (at == a + result.headCompared && result.headCompared < protocol::RunGap) {
                const std::int64_t more = std::min(to - at, protocol::RunGap - result.headCompared);
                std::memcpy(result.head.data() + result.headCompared, l.at + at, static_cast<std::size_t>(more));
                result.headCompared += more;
            }
            if (to == b) {
                result.tailCompared = std::min(to - at, protocol::RunGap);
                std::memcpy(result.tail.data(), l.at + (b - result.tailCompared), static_cast<std::size_t>(result.tailCompared));
            }
        } else {
            // Bytes past a side's end (it has shrunk since its size was told), and bytes whose
            // contents are not known, are no more comparable than bytes that cannot be read.
            if (pl.kind != Piece::Read)
                notCompared(Side::Left, at, to, pl.kind == Piece::Unreadable ? l.error : ENODATA);
            if (pr.kind != Piece::Read)
                notCompared(Side::Right, at, to, pr.kind == Piece::Unreadable ? r.error : ENODATA);
            countBlocks(at, to);
        }
        at = to;
    }
    return result;
}

// Bytes `first` to `last` of a block are what is selected in it.
void selectInBlock(CompareOutcome& outcome, std::int64_t block, std::int64_t first, std::int64_t last)
{
    outcome.block = block;
    outcome.selectFirst = std::max(first, block * BlockSize);
    outcome.selectLast = std::min(last, block * BlockSize + BlockSize - 1);
}

} // namespace

std::int64_t findDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::int64_t base,
                             std::vector<DiffRun>& runs, bool withBytes)
{
    std::int64_t differing = 0;
    for (std::size_t i = nextDifference(a, b, n, 0); i < n; i = nextDifference(a, b, n, i + 1)) {
        const std::int64_t pos = base + static_cast<std::int64_t>(i);
        DiffRun* run = runs.empty() ? nullptr : &runs.back();
        // A run goes on over fewer than RunGap equal bytes, when those lie here, and never
        // across a multiple of MaxRunBytes: where runs begin and end depends on the bytes
        // alone, not on how the range is cut into chunks.
        const bool goesOn = run && pos - run->last <= protocol::RunGap && run->last + 1 >= base
                            && pos / protocol::MaxRunBytes == run->first / protocol::MaxRunBytes;
        if (!goesOn) {
            runs.push_back({pos, pos, 0, {}, {}});
            run = &runs.back();
        } else if (withBytes) {
            const auto from = static_cast<std::size_t>(run->last + 1 - base);
            run->left.insert(run->left.end(), a + from, a + i);
            run->right.insert(run->right.end(), b + from, b + i);
        }
        run->last = pos;
        ++run->differing;
        ++differing;
        if (withBytes) {
            run->left.push_back(a[i]);
            run->right.push_back(b[i]);
        }
    }
    return differing;
}

CompareOutcome runCompare(std::shared_ptr<const VolumeHandle> left, std::shared_ptr<const VolumeHandle> right,
                          const CompareRequest& request, const std::atomic<bool>& cancel, CompareProgress* progress,
                          const CompareCallbacks& callbacks)
{
    CompareOutcome outcome;
    const std::int64_t common = request.commonLength();
    const std::int64_t longer = request.longerLength();
    outcome.leftLength = request.leftLength();
    outcome.rightLength = request.rightLength();
    if (request.leftStart < 0 || request.rightStart < 0 || request.leftStart % BlockSize != 0
        || request.rightStart % BlockSize != 0 || !left || !right) {
        outcome.error = EINVAL;
        return outcome;
    }
    const bool forward = request.mode != CompareRequest::Mode::Previous;
    const std::int64_t from = std::clamp<std::int64_t>(request.from, 0, longer);
    outcome.rangeStart = outcome.rangeEnd = from;
    // Before the end of both sides, from the tail of the longer: each of its blocks differs.
    if (!forward && from > common) {
        const std::int64_t block = (from - 1) / BlockSize;
        selectInBlock(outcome, block, common, longer - 1);
        return outcome;
    }

    auto run = std::make_shared<Comparison>();
    run->left = {std::move(left), request.leftStart, request.leftSize, false, {}};
    run->right = {std::move(right), request.rightStart, request.rightSize, false, {}};
    run->left.unknown = relative(request.leftUnknown, request.leftStart);
    run->right.unknown = relative(request.rightUnknown, request.rightStart);
    run->forward = forward;
    run->withBytes = request.withBytes && request.mode == CompareRequest::Mode::Whole;
    const std::int64_t chunkSize = std::max<std::int64_t>(static_cast<std::int64_t>(request.chunkSize) / 4096 * 4096, 4096);
    run->plan = engine::ChunkPlan::of(forward ? std::min(from, common) : 0, forward ? common : from, chunkSize, forward);
    const engine::ChunkPlan& plan = run->plan;
    const std::int64_t hi = plan.hi;
    for (SideOf* side : {&run->left, &run->right}) {
        side->holesKnown = !side->volume->image() && engine::Holes(*side->volume, 0).known();
        if (!side->volume->image())
            engine::readingThrough(*side->volume);
    }

    const std::size_t capacity =
        engine::spanCapacity(chunkSize, std::max(run->left.volume->sectorSize(), run->right.volume->sectorSize()));
    const auto makeWorker = [run, capacity]() -> std::function<ChunkResult(std::int64_t)> {
        std::shared_ptr<std::uint8_t> l = engine::alignedBuffer(capacity);
        std::shared_ptr<std::uint8_t> r = engine::alignedBuffer(capacity);
        if (!l || !r)
            return {};
        return [run, l, r](std::int64_t k) { return run->compareChunk(k, l.get(), r.get()); };
    };

    std::optional<DiffRun> pending; // Whole: the last run, which the next chunk may go on with
    std::int64_t previousEnd = -1;  // where the last chunk taken ended, and its last bytes
    std::array<std::uint8_t, protocol::RunGap> previousTail{};
    std::int64_t previousTailCompared = 0;
    auto flush = [&](std::vector<DiffRun>&& runs) {
        outcome.runs += static_cast<std::int64_t>(runs.size());
        if (callbacks.runs && !runs.empty())
            callbacks.runs(std::move(runs));
    };
    const auto take = [&](std::int64_t k, ChunkResult&& result) -> std::int64_t {
        const auto [ownStart, ownEnd] = plan.range(k);
        outcome.directRefused = outcome.directRefused || result.directRefused;
        outcome.comparedBytes += result.compared;
        outcome.holeBytes += result.holes;
        outcome.notComparedBlocks += result.notComparedBlocks;
        for (const Gap& gap : result.gaps)
            if (callbacks.unreadable)
                callbacks.unreadable(gap.side, gap.first / BlockSize, (gap.end - 1) / BlockSize, gap.error);
        if (forward)
            outcome.rangeEnd = ownEnd;
        else
            outcome.rangeStart = ownStart;
        if (progress)
            progress->add(ownEnd - ownStart, forward ? outcome.rangeEnd : outcome.rangeStart);

        if (request.mode == CompareRequest::Mode::Whole) {
            outcome.differingBytes += result.differing;
            std::vector<DiffRun> runs = std::move(result.runs);
            // A run that goes on across the chunks' edge: fewer than RunGap equal bytes, all of them
            // compared, between the last differing byte before the edge and the first after it.
            if (pending && !runs.empty() && previousEnd == ownStart) {
                DiffRun& next = runs.front();
                const std::int64_t before = previousEnd - (pending->last + 1); // equal bytes in the last chunk
                const std::int64_t after = next.first - ownStart;              // and in this one
                if (next.first - pending->last <= protocol::RunGap && before <= previousTailCompared
                    && after <= result.headCompared && pending->first / protocol::MaxRunBytes == next.last / protocol::MaxRunBytes) {
                    if (run->withBytes) {
                        const auto* tailEnd = previousTail.data() + previousTailCompared;
                        for (std::vector<std::uint8_t>* side : {&pending->left, &pending->right}) {
                            side->insert(side->end(), tailEnd - before, tailEnd);
                            side->insert(side->end(), result.head.data(), result.head.data() + after);
                        }
                    }
                    pending->last = next.last;
                    pending->differing += next.differing;
                    pending->left.insert(pending->left.end(), next.left.begin(), next.left.end());
                    pending->right.insert(pending->right.end(), next.right.begin(), next.right.end());
                    runs.erase(runs.begin());
                }
            }
            previousEnd = ownEnd;
            previousTail = result.tail;
            previousTailCompared = result.tailCompared;
            if (!runs.empty()) {
                std::vector<DiffRun> done;
                if (pending)
                    done.push_back(std::move(*pending));
                pending = std::move(runs.back());
                runs.pop_back();
                done.insert(done.end(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
                flush(std::move(done));
            }
        } else if (!result.runs.empty()) {
            if (forward) {
                const DiffRun& first = result.runs.front();
                selectInBlock(outcome, first.first / BlockSize, first.first, first.last);
            } else {
                // The last differing block, and the first run in it.
                const std::int64_t block = result.runs.back().last / BlockSize;
                for (const DiffRun& r : result.runs)
                    if (r.last >= block * BlockSize) {
                        selectInBlock(outcome, block, r.first, r.last);
                        break;
                    }
            }
            return plan.chunks;
        }

        // Forwards over holes on both sides: on to the chunk where either side stores bytes
        // again, without asking of what lies between.
        if (forward && result.holes > 0 && result.holeEnd > ownEnd) {
            const std::int64_t next = plan.chunkOf(std::min(hi, result.holeEnd));
            if (next > k + 1) {
                const std::int64_t jumpedTo = next >= plan.chunks ? hi : plan.range(next).first;
                outcome.holeBytes += jumpedTo - ownEnd;
                outcome.rangeEnd = jumpedTo;
                if (progress)
                    progress->add(jumpedTo - ownEnd, jumpedTo);
                return next;
            }
        }
        return k + 1;
    };
    const int workers = engine::passWorkers();
    const engine::PassEnd end = engine::runPass<ChunkResult>(plan.chunks, workers, 2 * workers, makeWorker, take, cancel);
    outcome.cancelled = end == engine::PassEnd::Cancelled;
    if (end == engine::PassEnd::NoMemory) {
        outcome.error = ENOMEM;
        return outcome;
    }
    if (pending && !outcome.cancelled) {
        std::vector<DiffRun> last;
        last.push_back(std::move(*pending));
        flush(std::move(last));
    }
    // Forwards past the end of the shorter side: the tail of the longer differs.
    if (forward && request.mode == CompareRequest::Mode::Next && !outcome.block && !outcome.cancelled
        && outcome.rangeEnd >= common && longer > common && from < longer) {
        const std::int64_t at = std::max(from, common);
        selectInBlock(outcome, at / BlockSize, at, longer - 1);
    }
    return outcome;
}

} // namespace reader
