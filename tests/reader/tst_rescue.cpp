// Getting a range off a failing disk: a disk in memory whose chosen sectors fail (each read
// that touches one fails, as a real disk's do). What can be read is saved byte for byte, every
// bad sector is found and marked as such, no sector is read more than a bounded number of
// times, a rescue that goes on from a map reads only what the map does not have, and a cancel
// stops it. Where errors come quickly, failed areas are read again in pieces before sector by
// sector.
#include "Check.h"
#include "reader/Rescue.h"

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

using Map = core::RescueMap;

struct FakeDisk {
    std::int64_t unit = 512;
    std::vector<std::uint8_t> bytes;
    std::set<std::int64_t> bad; // sectors
    mutable std::map<std::int64_t, int> reads; // of each sector
    mutable std::map<std::int64_t, int> lengths; // reads of each length
    // A clock the reads move on: a byte read costs a nanosecond, an error `errorNs`.
    std::int64_t errorNs = 0;
    mutable std::int64_t clockNs = 0;
    mutable int failures = 0;

    explicit FakeDisk(std::int64_t size, std::int64_t sectorSize = 512)
        : unit(sectorSize), bytes(static_cast<std::size_t>(size))
    {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
    }

    reader::RescueSource source() const
    {
        reader::RescueSource s;
        s.unit = unit;
        s.now = [this] { return clockNs; };
        s.read = [this](std::int64_t offset, std::uint8_t* buffer, std::size_t length, std::size_t& count) {
            count = 0;
            if (offset % unit != 0 || length % unit != 0)
                return EINVAL; // as a direct read would be refused
            const std::int64_t end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(length),
                                                            static_cast<std::int64_t>(bytes.size()));
            ++lengths[static_cast<std::int64_t>(length)];
            for (std::int64_t s = offset / unit; s * unit < end; ++s)
                ++reads[s];
            for (std::int64_t s = offset / unit; s * unit < end; ++s)
                if (bad.count(s)) {
                    clockNs += errorNs;
                    ++failures;
                    return EIO;
                }
            clockNs += static_cast<std::int64_t>(length);
            if (end > offset) {
                std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(end - offset));
                count = static_cast<std::size_t>(end - offset);
            }
            return 0;
        };
        return s;
    }
};

struct Result {
    std::vector<std::uint8_t> copy;
    Map map;
    reader::RescueOutcome outcome;
};

Result run(const FakeDisk& disk, const Map& start, int retries = 1, int cancelAfter = -1)
{
    Result r;
    r.copy.assign(disk.bytes.size(), 0);
    // The copy as an earlier save left it: what its map says is finished.
    for (const Map::Area& a : start.areas())
        if (a.status == Map::Finished)
            std::memcpy(r.copy.data() + a.pos, disk.bytes.data() + a.pos, static_cast<std::size_t>(a.size));
    r.map = start;
    std::atomic<bool> cancel{false};
    int calls = 0;
    reader::RescueCallbacks callbacks;
    callbacks.saved = [&](std::int64_t pos, const std::uint8_t* bytes, std::size_t size) {
        std::memcpy(r.copy.data() + pos, bytes, size);
        r.map.set(pos, static_cast<std::int64_t>(size), Map::Finished);
        if (++calls == cancelAfter)
            cancel = true;
    };
    callbacks.marked = [&](const Map::Area& a) { r.map.set(a.pos, a.size, a.status); };
    r.outcome = reader::rescue(disk.source(), r.map.size(), start.pending(0, start.size()), retries, cancel, callbacks);
    return r;
}

// Every good byte saved, every bad sector marked bad, nothing left in between.
void checkComplete(const FakeDisk& disk, const Result& r)
{
    const auto size = static_cast<std::int64_t>(disk.bytes.size());
    CHECK(!r.outcome.cancelled && r.outcome.error == 0);
    CHECK(r.map.bytesWith(Map::NonTried, 0, size) == 0);
    CHECK(r.map.bytesWith(Map::NonTrimmed, 0, size) == 0);
    CHECK(r.map.bytesWith(Map::NonScraped, 0, size) == 0);
    std::int64_t badBytes = 0;
    for (std::int64_t s : disk.bad)
        badBytes += std::min(disk.unit, size - s * disk.unit);
    CHECK(r.map.bytesWith(Map::Bad, 0, size) == badBytes);
    bool same = true;
    for (std::int64_t i = 0; i < size; ++i)
        if (!disk.bad.count(i / disk.unit) && r.copy[static_cast<std::size_t>(i)] != disk.bytes[static_cast<std::size_t>(i)]) {
            if (same)
                std::fprintf(stderr, "byte %lld differs (unit %lld)\n", static_cast<long long>(i), static_cast<long long>(disk.unit));
            same = false;
        }
    CHECK(same);
}

void rescuesAroundBadSectors(std::int64_t unit)
{
    // 5 MiB and a partial sector; bad: a lone sector, a run of 40 across a chunk boundary, the
    // very first and the very last sector.
    FakeDisk disk(5 * (1 << 20) + 300, unit);
    const std::int64_t sectors = (static_cast<std::int64_t>(disk.bytes.size()) + unit - 1) / unit;
    disk.bad = {0, 300, sectors - 1};
    for (std::int64_t s = (1 << 20) / unit - 20; s < (1 << 20) / unit + 20; ++s)
        disk.bad.insert(s);
    const Result r = run(disk, Map(static_cast<std::int64_t>(disk.bytes.size())), 1);
    checkComplete(disk, r);
    // Bounded reads: a large read, trimming or scraping, and one retry, at most a few each.
    int most = 0;
    for (const auto& [sector, count] : disk.reads)
        most = std::max(most, count);
    CHECK(most <= 4);
}

// A bad area of scattered sectors: where errors come as fast as reads, the areas large reads
// failed in are read again in pieces, so that far fewer sectors are read one by one; where each
// error takes long, they are not, so that no sector is read more often than it must be.
void readsFailedAreasInPiecesOnlyWhereErrorsAreQuick()
{
    struct Cost {
        int failed = 0;    // reads that failed
        int oneByOne = 0;  // reads of one sector
    };
    const auto rescueWithErrorsTaking = [](std::int64_t errorNs) {
        FakeDisk disk(8 << 20);
        disk.errorNs = errorNs;
        for (std::int64_t s = (2 << 20) / 512; s < (6 << 20) / 512; s += 300)
            disk.bad.insert(s);
        const Result r = run(disk, Map(static_cast<std::int64_t>(disk.bytes.size())), 0);
        checkComplete(disk, r);
        return Cost{disk.failures, disk.lengths[512]};
    };
    const Cost quick = rescueWithErrorsTaking(1000);
    const Cost slow = rescueWithErrorsTaking(50'000'000);
    // 4 MiB is 8192 sectors: in 64 KiB pieces, only the 28 failed pieces' 128 sectors are left.
    CHECK(quick.oneByOne <= 28 * 128);
    CHECK(slow.oneByOne > 4096);
    CHECK(slow.failed < quick.failed);
}

void goesOnFromAMap()
{
    FakeDisk disk(3 << 20);
    disk.bad = {10, 11};
    Map start(static_cast<std::int64_t>(disk.bytes.size()));
    // An earlier save got the first MiB but sectors 10 and 11, and left a trimmed area.
    start.set(0, 1 << 20, Map::Finished);
    start.set(10 * 512, 1024, Map::Bad);
    start.set(2 << 20, 4096, Map::NonScraped);
    const Result r = run(disk, start, 0);
    // Nothing finished is read again; the bad sectors, with no retry asked for, are not either.
    for (std::int64_t s = 0; s < (1 << 20) / 512; ++s)
        if (disk.reads.count(s)) {
            CHECK(!"a finished sector was read again");
            break;
        }
    CHECK(r.map.bytesWith(Map::Finished, 0, r.map.size()) == r.map.size() - 1024);
    checkComplete(disk, r);
}

void stopsWhenCancelled()
{
    FakeDisk disk(8 << 20);
    const Result r = run(disk, Map(static_cast<std::int64_t>(disk.bytes.size())), 1, 2);
    CHECK(r.outcome.cancelled);
    CHECK(r.map.bytesWith(Map::Finished, 0, r.map.size()) == 2 << 20); // two chunks, then it stopped
}

} // namespace

int main()
{
    rescuesAroundBadSectors(512);
    rescuesAroundBadSectors(4096);
    readsFailedAreasInPiecesOnlyWhereErrorsAreQuick();
    goesOnFromAMap();
    stopsWhenCancelled();
    return report();
}
