#include "reader/ContentRun.h"

#include "platform/VolumeFile.h"
#include "core/BlockMath.h"
#include "reader/engine/ChunkPass.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace reader {

namespace {

constexpr std::size_t Sampled = 4 << 10;
// The most a worker reads at once: a unit larger than this (a very large volume's) is read in
// slices of it.
constexpr std::int64_t Slice = 4 << 20;

struct BadRun {
    std::int64_t first; // blocks, inclusive
    std::int64_t last;
};

struct ChunkResult {
    std::vector<protocol::ContentUnit> units;
    std::vector<BadRun> bad; // the blocks that could not be read, each sector tried on its own
    bool ended = false;      // the volume ends in this chunk
    int error = 0;
};

// Sets the bit of each part of a unit that [bytes, bytes + size) holds a byte other than 0 in;
// the bytes begin `at` bytes into the unit.
void markNonzero(std::array<std::uint64_t, 2>& mask, const std::uint8_t* bytes, std::int64_t size, std::int64_t at, std::int64_t partBytes)
{
    for (std::int64_t i = 0; i < size;) {
        const std::int64_t part = (at + i) / partBytes;
        const std::int64_t partEnd = std::min(size, (part + 1) * partBytes - at);
        bool nonzero = false;
        std::int64_t j = i;
        std::uint64_t any = 0;
        for (; j + 8 <= partEnd && any == 0; j += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, bytes + j, 8);
            any |= w;
        }
        nonzero = any != 0;
        for (; j < partEnd && !nonzero; ++j)
            nonzero = bytes[j] != 0;
        if (nonzero && part < protocol::ContentParts)
            mask[static_cast<std::size_t>(part / 64)] |= std::uint64_t{1} << (part % 64);
        i = partEnd;
    }
}

// What one read left of [from, to): the bytes not read set to 0 in `buffer` (which holds the
// read from `bufferStart` on), the unreadable ones told in `result`, whether the volume ends
// there, and how many bytes were read.
std::int64_t takePieces(const ChunkRead& read, std::int64_t from, std::int64_t to, std::uint8_t* buffer, std::int64_t bufferStart,
                        ChunkResult& result)
{
    std::int64_t readable = 0;
    for (const Piece& piece : clip(read.pieces, from, to)) {
        if (piece.kind != Piece::Read)
            std::memset(buffer + (piece.offset - bufferStart), 0, static_cast<std::size_t>(piece.length));
        if (piece.kind == Piece::Absent) {
            result.ended = true;
        } else if (piece.kind == Piece::Unreadable) {
            const std::int64_t first = piece.offset / blockmath::BlockSize;
            const std::int64_t last = (piece.end() - 1) / blockmath::BlockSize;
            if (!result.bad.empty() && result.bad.back().last + 1 >= first)
                result.bad.back().last = std::max(result.bad.back().last, last);
            else
                result.bad.push_back({first, last});
        } else {
            readable += piece.length;
        }
    }
    return readable;
}

// Moves the bytes read of [from, to) to the front of it, in order: what the summary is made of
// where some sectors could not be read.
std::int64_t gatherReadable(const ChunkRead& read, std::int64_t from, std::int64_t to, std::uint8_t* unitBytes)
{
    std::int64_t kept = 0;
    for (const Piece& piece : clip(read.pieces, from, to))
        if (piece.kind == Piece::Read) {
            std::memmove(unitBytes + kept, unitBytes + (piece.offset - from), static_cast<std::size_t>(piece.length));
            kept += piece.length;
        }
    return kept;
}

struct Pass {
    std::shared_ptr<const VolumeHandle> volume;
    std::int64_t unit = 0;
    std::int64_t size = 0;
    std::int64_t chunkUnits = 0;
    std::int64_t units = 0;
    std::int64_t partBytes = 512;
    engine::Holes holes;

    ChunkResult summarizeChunk(std::int64_t k, std::uint8_t* buffer) const
    {
        ChunkResult result;
        const std::int64_t firstUnit = k * chunkUnits;
        const std::int64_t lastUnit = std::min(units, firstUnit + chunkUnits); // exclusive
        const std::int64_t start = firstUnit * unit;
        const std::int64_t end = std::min(size, lastUnit * unit);
        result.units.resize(static_cast<std::size_t>(lastUnit - firstUnit));
        if (holes.over(start, end)) {
            for (auto& u : result.units)
                u.kind = protocol::ContentUnit::Zeros;
            return result;
        }
        if (unit > Slice) {
            result.units[0] = summarizeLarge(start, end, buffer, result);
            return result;
        }
        const AlignedSpan span = alignedSpan(*volume, start, end, size);
        const ChunkRead read = readChunk(*volume, span.start, span.end, buffer);
        result.error = read.error;
        for (std::int64_t u = firstUnit; u < lastUnit; ++u) {
            const std::int64_t from = u * unit;
            const std::int64_t to = std::min(size, from + unit);
            protocol::ContentUnit& out = result.units[static_cast<std::size_t>(u - firstUnit)];
            const std::int64_t readable = takePieces(read, from, to, buffer, span.start, result);
            std::uint8_t* bytes = buffer + (from - span.start);
            if (readable == 0 && to > from && !result.ended) {
                out.kind = protocol::ContentUnit::Unreadable;
            } else if (to > from) {
                std::array<std::uint64_t, 2> mask{};
                markNonzero(mask, bytes, to - from, 0, partBytes);
                // A unit with sectors that could not be read is summed up from those that could.
                const std::int64_t kept = readable == to - from ? readable : gatherReadable(read, from, to, bytes);
                out = summarize(bytes, static_cast<std::size_t>(kept));
                if (out.kind != protocol::ContentUnit::Zeros)
                    out.nonzero = mask;
            }
        }
        return result;
    }

    // One unit of more than a slice, [start, end), read slice by slice: its kind from every
    // byte, its entropy from the first slice that is not one byte over and over.
    protocol::ContentUnit summarizeLarge(std::int64_t start, std::int64_t end, std::uint8_t* buffer, ChunkResult& result) const
    {
        using U = protocol::ContentUnit;
        U whole;
        bool any = false;
        std::array<std::uint64_t, 2> mask{};
        for (std::int64_t at = start; at < end; at += Slice) {
            const std::int64_t sliceEnd = std::min(end, at + Slice);
            const AlignedSpan span = alignedSpan(*volume, at, sliceEnd, size);
            const ChunkRead read = readChunk(*volume, span.start, span.end, buffer);
            result.error = read.error ? read.error : result.error;
            const std::int64_t readable = takePieces(read, at, sliceEnd, buffer, span.start, result);
            std::uint8_t* bytes = buffer + (at - span.start);
            markNonzero(mask, bytes, sliceEnd - at, at - start, partBytes);
            const std::int64_t kept = readable == sliceEnd - at ? readable : gatherReadable(read, at, sliceEnd, bytes);
            if (kept > 0) {
                const U part = summarize(bytes, static_cast<std::size_t>(kept));
                if (!any)
                    whole = part;
                else if (whole.kind != U::Mixed && (part.kind != whole.kind || part.value != whole.value))
                    // Two bytes at least: the part's variety, or one bit where each slice is one byte.
                    whole = part.kind == U::Mixed ? part : U{U::Mixed, 0, 32, {}};
                any = true;
            }
            if (result.ended)
                break;
        }
        if (!any) // nothing read: for want of readable sectors, or the volume has ended before it
            whole.kind = result.bad.empty() ? U::NotRead : U::Unreadable;
        else if (whole.kind != U::Zeros)
            whole.nonzero = mask;
        return whole;
    }
};

} // namespace

protocol::ContentUnit summarize(const std::uint8_t* bytes, std::size_t size)
{
    protocol::ContentUnit unit;
    if (size == 0)
        return unit;
    // One byte over and over: compared a word at a time.
    const std::uint8_t first = bytes[0];
    std::uint64_t word = 0;
    std::memset(&word, first, sizeof word);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes + i, 8);
        if (w != word)
            break;
    }
    if (i + 8 > size) {
        while (i < size && bytes[i] == first)
            ++i;
        if (i == size) {
            unit.kind = first == 0 ? protocol::ContentUnit::Zeros : protocol::ContentUnit::OneByte;
            unit.value = first;
            return unit;
        }
    }
    // The histogram of the first bytes, in four tables so that counts do not wait on each other.
    const std::size_t counted = std::min(size, Sampled);
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    std::size_t j = 0;
    for (; j + 4 <= counted; j += 4) {
        ++tables[0][bytes[j]];
        ++tables[1][bytes[j + 1]];
        ++tables[2][bytes[j + 2]];
        ++tables[3][bytes[j + 3]];
    }
    for (; j < counted; ++j)
        ++tables[0][bytes[j]];
    double entropy = 0;
    int seen = 0;
    for (int b = 0; b < 256; ++b) {
        const std::uint32_t n = tables[0][static_cast<std::size_t>(b)] + tables[1][static_cast<std::size_t>(b)]
                                + tables[2][static_cast<std::size_t>(b)] + tables[3][static_cast<std::size_t>(b)];
        if (n == 0)
            continue;
        ++seen;
        const double p = static_cast<double>(n) / static_cast<double>(counted);
        entropy -= p * std::log2(p);
    }
    // A sample's entropy falls short of the whole's by about (values seen - 1) / (2 N ln 2)
    // (Miller and Madow): added back, so that random bytes come out at 8 bits a byte.
    entropy = std::min(8.0, entropy + static_cast<double>(seen - 1) / (2.0 * static_cast<double>(counted) * std::log(2.0)));
    unit.kind = protocol::ContentUnit::Mixed;
    unit.entropy = static_cast<std::uint8_t>(std::min(255.0, std::round(entropy * 32)));
    return unit;
}

protocol::ContentOutcome runContent(std::shared_ptr<const VolumeHandle> volume, const protocol::ContentRequest& request,
                                    const std::atomic<bool>& cancel, const ContentTold& told, const ContentUnreadable& unreadable)
{
    protocol::ContentOutcome outcome;
    if (request.unitBytes < 4096 || request.unitBytes % 4096 != 0 || request.size <= 0)
        return outcome;
    auto pass = std::make_shared<Pass>();
    pass->volume = std::move(volume);
    pass->unit = request.unitBytes;
    pass->size = request.size;
    // A chunk is at most a slice (or one unit, read in slices).
    pass->chunkUnits = std::clamp<std::int64_t>(Slice / request.unitBytes, 1, std::max<std::int64_t>(1, static_cast<std::int64_t>(request.chunkUnits)));
    pass->units = (request.size + request.unitBytes - 1) / request.unitBytes;
    pass->partBytes = protocol::contentPartBlocks(request.unitBytes) * blockmath::BlockSize;
    const std::int64_t chunks = (pass->units + pass->chunkUnits - 1) / pass->chunkUnits;
    pass->holes = engine::Holes(*pass->volume, 0);
    engine::readingThrough(*pass->volume);
    const int workers = engine::passWorkers();
    const std::size_t capacity = engine::spanCapacity(std::min(pass->chunkUnits * pass->unit, Slice), pass->volume->sectorSize());
    const auto makeWorker = [pass, capacity]() -> std::function<ChunkResult(std::int64_t)> {
        std::shared_ptr<std::uint8_t> buffer = engine::alignedBuffer(capacity);
        if (!buffer)
            return {};
        return [pass, buffer](std::int64_t k) { return pass->summarizeChunk(k, buffer.get()); };
    };
    const auto take = [&](std::int64_t k, ChunkResult&& taken) -> std::int64_t {
        const auto count = static_cast<std::int64_t>(taken.units.size());
        if (unreadable)
            for (const BadRun& bad : taken.bad)
                unreadable(bad.first, bad.last, taken.error != 0 ? taken.error : EIO);
        told(k * pass->chunkUnits, std::move(taken.units));
        outcome.units = k * pass->chunkUnits + count;
        return taken.ended ? chunks : k + 1;
    };
    const engine::PassEnd end = engine::runPass<ChunkResult>(chunks, workers, 2 * workers, makeWorker, take, cancel);
    outcome.cancelled = end == engine::PassEnd::Cancelled;
    if (end == engine::PassEnd::NoMemory)
        outcome.error = ENOMEM;
    return outcome;
}

} // namespace reader
