#include "reader/Rescue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace reader {

namespace {

using Map = core::RescueMap;
using Area = Map::Area;

class Rescuer {
public:
    Rescuer(const RescueSource& source, std::int64_t size, const std::atomic<bool>& cancel, const RescueCallbacks& callbacks)
        : source(source), cancel(cancel), callbacks(callbacks), map(size)
    {
    }

    bool start(const std::vector<Area>& pending)
    {
        const std::size_t capacity = static_cast<std::size_t>(RescueChunk + 2 * std::max<std::int64_t>(source.unit, 4096));
        buffer.reset(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (capacity + 4095) / 4096 * 4096)));
        if (!buffer)
            return false;
        // What is not pending is none of this rescue's business: finished, as far as it goes.
        map.set(0, map.size(), Map::Finished);
        for (const Area& a : pending)
            map.set(a.pos, a.size, a.status);
        return true;
    }

    void run(int retries)
    {
        copy();
        copySkipped();
        if (errorsComeQuickly())
            readAgainInPieces();
        trim();
        scrape();
        for (int i = 0; i < retries && !stopped(); ++i)
            retry();
    }

    bool stopped() const { return cancel.load(); }

private:
    // Reads [pos, pos + size) (any bytes; the read itself covers whole units): the bytes, or
    // null with the reason in `error`.
    const std::uint8_t* read(std::int64_t pos, std::int64_t size, int& error)
    {
        const std::int64_t unit = source.unit;
        const std::int64_t start = pos - pos % unit;
        const std::int64_t end = (pos + size + unit - 1) / unit * unit;
        std::size_t count = 0;
        const std::int64_t began = now();
        error = source.read(start, buffer.get(), static_cast<std::size_t>(end - start), count);
        // Fewer bytes than asked for can only be the end of the volume; short of the bytes
        // wanted, the read failed.
        if (error == 0 && static_cast<std::int64_t>(count) < pos + size - start)
            error = EIO;
        const std::int64_t took = now() - began;
        if (error != 0) {
            failedNs += took;
            ++failedReads;
        } else if (end - start >= RescuePiece) {
            goodNs += took;
            goodBytes += end - start;
        }
        return error == 0 ? buffer.get() + (pos - start) : nullptr;
    }

    void saved(std::int64_t pos, const std::uint8_t* bytes, std::int64_t size)
    {
        map.set(pos, size, Map::Finished);
        callbacks.saved(pos, bytes, static_cast<std::size_t>(size));
    }

    void mark(std::int64_t pos, std::int64_t size, Map::Status status)
    {
        map.set(pos, size, status);
        callbacks.marked({pos, size, status});
    }

    // The areas with `status` now, in order.
    std::vector<Area> areasWith(Map::Status status) const
    {
        std::vector<Area> out;
        for (const Area& a : map.areas())
            if (a.status == status)
                out.push_back(a);
        return out;
    }

    // Reads `area` (not tried yet) in large reads, forwards; where one fails, it is left for
    // trimming and the next bytes are skipped (left not tried), further after each failure
    // in a row, so that the good areas of a failing disk are got first.
    void copy()
    {
        for (const Area& area : areasWith(Map::NonTried)) {
            std::int64_t pos = area.pos;
            std::int64_t skip = RescueFirstSkip;
            while (pos < area.end() && !stopped()) {
                // Reads end on chunk boundaries, so that every read is a whole chunk.
                const std::int64_t size = std::min(area.end(), (pos / RescueChunk + 1) * RescueChunk) - pos;
                int error = 0;
                if (const std::uint8_t* bytes = read(pos, size, error)) {
                    saved(pos, bytes, size);
                    pos += size;
                    skip = RescueFirstSkip;
                    continue;
                }
                mark(pos, size, Map::NonTrimmed);
                pos += size;
                pos = std::min(area.end(), pos + skip); // the skipped bytes stay not tried
                skip = std::min<std::int64_t>(skip * 2, std::max<std::int64_t>(map.size() / 100, RescueChunk));
            }
        }
    }

    // The areas skipped, backwards, without skipping: a failed read is left for trimming.
    void copySkipped()
    {
        std::vector<Area> skipped = areasWith(Map::NonTried);
        for (auto it = skipped.rbegin(); it != skipped.rend() && !stopped(); ++it) {
            std::int64_t end = it->end();
            while (end > it->pos && !stopped()) {
                const std::int64_t pos = std::max(it->pos, (end - 1) / RescueChunk * RescueChunk);
                int error = 0;
                if (const std::uint8_t* bytes = read(pos, end - pos, error))
                    saved(pos, bytes, end - pos);
                else
                    mark(pos, end - pos, Map::NonTrimmed);
                end = pos;
            }
        }
    }

    std::int64_t now() const
    {
        if (source.now)
            return source.now();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Whether a failed read has cost no more, on average, than a good large read: then reading
    // a failed area again in pieces costs little and saves most of its sector-by-sector reads.
    // On a disk that takes long over each error (a failing hard disk retrying inside), it would
    // only add errors, and each one wears the disk.
    bool errorsComeQuickly() const
    {
        if (failedReads == 0 || goodBytes == 0)
            return false;
        const double perChunk = static_cast<double>(goodNs) / static_cast<double>(goodBytes) * RescueChunk;
        return static_cast<double>(failedNs) / static_cast<double>(failedReads) <= perChunk;
    }

    // Each area a large read failed in, again in pieces: what they get is saved, a piece that
    // fails is left for trimming.
    void readAgainInPieces()
    {
        for (const Area& area : areasWith(Map::NonTrimmed)) {
            if (area.size <= RescuePiece)
                continue;
            for (std::int64_t pos = area.pos; pos < area.end() && !stopped();) {
                const std::int64_t size = std::min(area.end(), (pos / RescuePiece + 1) * RescuePiece) - pos;
                int error = 0;
                if (const std::uint8_t* bytes = read(pos, size, error))
                    saved(pos, bytes, size);
                pos += size;
            }
        }
    }

    // One unit at `pos` (cut to the area): whether it could be read.
    bool readUnit(std::int64_t pos, std::int64_t limit)
    {
        const std::int64_t size = std::min(source.unit - pos % source.unit, limit - pos);
        int error = 0;
        if (const std::uint8_t* bytes = read(pos, size, error)) {
            saved(pos, bytes, size);
            return true;
        }
        mark(pos, size, Map::Bad);
        return false;
    }

    std::int64_t nextUnit(std::int64_t pos) const { return pos - pos % source.unit + source.unit; }

    // Each area a large read failed in: read unit by unit from its start until one fails, and
    // from its end until one fails; what lies between is left for scraping.
    void trim()
    {
        for (const Area& area : areasWith(Map::NonTrimmed)) {
            if (stopped())
                return;
            std::int64_t from = area.pos;
            while (from < area.end() && !stopped()) {
                const bool good = readUnit(from, area.end());
                from = std::min(area.end(), nextUnit(from));
                if (!good)
                    break;
            }
            std::int64_t to = area.end();
            while (to > from && !stopped()) {
                const std::int64_t pos = std::max(from, (to - 1) / source.unit * source.unit);
                const bool good = readUnit(pos, to);
                to = pos;
                if (!good)
                    break;
            }
            if (to > from)
                mark(from, to - from, Map::NonScraped);
        }
    }

    // Each trimmed area, unit by unit.
    void scrape()
    {
        for (const Area& area : areasWith(Map::NonScraped))
            for (std::int64_t pos = area.pos; pos < area.end() && !stopped(); pos = std::min(area.end(), nextUnit(pos)))
                readUnit(pos, area.end());
    }

    // Each unit still bad, once more.
    void retry()
    {
        for (const Area& area : areasWith(Map::Bad))
            for (std::int64_t pos = area.pos; pos < area.end() && !stopped(); pos = std::min(area.end(), nextUnit(pos)))
                readUnit(pos, area.end());
    }

    const RescueSource& source;
    const std::atomic<bool>& cancel;
    const RescueCallbacks& callbacks;
    Map map;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer{nullptr, &std::free};
    // What reads have cost so far: failed ones, and good ones of at least a piece.
    std::int64_t failedNs = 0, failedReads = 0, goodNs = 0, goodBytes = 0;
};

} // namespace

RescueOutcome rescue(const RescueSource& source, std::int64_t size, const std::vector<core::RescueMap::Area>& pending,
                     int retries, const std::atomic<bool>& cancel, const RescueCallbacks& callbacks)
{
    RescueOutcome outcome;
    Rescuer rescuer(source, size, cancel, callbacks);
    if (!rescuer.start(pending)) {
        outcome.error = ENOMEM;
        return outcome;
    }
    rescuer.run(retries);
    outcome.cancelled = rescuer.stopped();
    return outcome;
}

} // namespace reader
