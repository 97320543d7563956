/*
 * Builds the layers of a disk map as runs of blocks and writes them out as CSV. The layers are
 * made by painting labels over a range, general ones first and exact ones on top, so the order of
 * the paint calls decides what is seen. The allocation layer also draws on the content units, to
 * tell free space that holds data. DiskMap runs the pass that collects those units: startContent()
 * sizes the list, arriving items fill it, and the result is turned into a sentence for the user.
 */
#include "volume/DiskMap.h"

#include "core/BlockMath.h"
#include "volume/Csv.h"
#include "volume/Session.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace volume {

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;

// Paints runs of one layer over [0, blocks): a later paint wins where paints overlap.
class Painting {
public:
    Painting(MapRun::Layer layer, std::int64_t blocks, const QString& kind, const QString& detail = QString())
        : layer(layer)
        , blocks(blocks)
    {
        // Block 0 has a label from here on, and paint() relies on that. With no blocks the map
        // stays empty, and paint() returns early since its range is then empty too.
        if (blocks > 0)
            starts[0] = {kind, detail, -1};
    }
    // Over a base of blocks 0 to 99, painting A on 10 to 19 leaves starts at 0, 10 and 20.
    // Painting B on 15 to 29 then drops the start at 20 and leaves base at 0, A at 10, B at 15 and
    // base at 30.
    void paint(std::int64_t first, std::int64_t last, const QString& kind, const QString& detail, double entropy = -1)
    {
        first = std::max<std::int64_t>(first, 0);
        last = std::min(last, blocks - 1);
        if (first > last)
            return;
        // What runs after the painted stretch goes on as it was.
        auto after = std::prev(starts.upper_bound(last));
        // Copied before the erase, which may remove the very entry that it comes from.
        const Label rest = after->second;
        starts.erase(starts.lower_bound(first), starts.upper_bound(last));
        starts[first] = {kind, detail, entropy};
        // A run that already begins right after the stretch keeps its own label.
        if (last + 1 < blocks && !starts.count(last + 1))
            starts[last + 1] = rest;
    }
    std::vector<MapRun> runs() const
    {
        std::vector<MapRun> out;
        for (auto it = starts.begin(); it != starts.end(); ++it) {
            // A run lasts up to the block before the next start, and the last one to the end of
            // the range.
            const std::int64_t last = std::next(it) == starts.end() ? blocks - 1 : std::next(it)->first - 1;
            const Label& l = it->second;
            // Neighbours with the same label become one run, unless one has an entropy: that is
            // the mean of its own stretch and would be wrong for the joined one.
            if (!out.empty() && out.back().kind == l.kind && out.back().detail == l.detail && l.entropy < 0 && out.back().entropy < 0)
                out.back().last = last;
            else
                out.push_back({layer, it->first, last, l.kind, l.detail, l.entropy});
        }
        return out;
    }

private:
    struct Label {
        QString kind;
        QString detail;
        double entropy = -1;
    };
    MapRun::Layer layer;
    std::int64_t blocks;
    // The first block of each run and its label; where a run ends is not stored but follows from
    // the next key.
    std::map<std::int64_t, Label> starts;
};

QString words(const std::string& text) { return QString::fromStdString(text); }

const char* layerName(MapRun::Layer layer)
{
    switch (layer) {
    case MapRun::Layer::Layout:
        return "layout";
    case MapRun::Layer::Allocation:
        return "allocation";
    case MapRun::Layer::Content:
        return "content";
    case MapRun::Layer::Reading:
        return "reading";
    }
    return "";
}

} // namespace

std::vector<MapRun> layoutRuns(const layout::VolumeLayout& layout, std::int64_t blocks)
{
    using K = layout::Region::Kind;
    Painting painting(MapRun::Layer::Layout, blocks, QStringLiteral("gap"), QStringLiteral("no partition"));
    const auto partitionWords = [](const layout::Region& r) {
        // Partition 2 with the detail "Linux" reads "Partition 2 Linux", and without a detail
        // "Partition 2".
        return QStringLiteral("Partition %1%2").arg(r.partition).arg(r.detail.empty() ? QString() : QLatin1Char(' ') + words(r.detail));
    };
    // The innermost partition around [first, last], if any.
    const auto partitionAround = [&layout](std::int64_t first, std::int64_t last) {
        const layout::Region* around = nullptr;
        for (const layout::Region& r : layout.regions())
            if (r.kind == K::Partition && r.first <= first && last <= r.last && (!around || r.first >= around->first))
                around = &r;
        return around;
    };
    const auto insideFileSystem = [&layout](const layout::Region& structure) {
        return std::any_of(layout.regions().begin(), layout.regions().end(), [&](const layout::Region& r) {
            return r.kind == K::FileSystem && r.first <= structure.first && structure.last <= r.last;
        });
    };
    // Outer first: the partitions (an extended one before its logical ones), then the file
    // systems in them, then what a file system leaves unused, then the table's structures (a
    // file system's own, its superblock and the like, are part of its band).
    for (const K kind : {K::Partition, K::FileSystem, K::Unused, K::Structure})
        for (const layout::Region& r : layout.regions()) {
            if (r.kind != kind)
                continue;
            switch (kind) {
            case K::Partition:
                painting.paint(r.first, r.last, QStringLiteral("partition"), partitionWords(r));
                break;
            case K::FileSystem: {
                const QString fs = words(r.detail.empty() ? r.name : r.detail);
                const layout::Region* in = partitionAround(r.first, r.last);
                painting.paint(r.first, r.last, QStringLiteral("file system"), in ? partitionWords(*in) + QStringLiteral(", ") + fs : fs);
                break;
            }
            case K::Unused: {
                const layout::Region* in = partitionAround(r.first, r.last);
                painting.paint(r.first, r.last, QStringLiteral("unused"), in ? partitionWords(*in) + QStringLiteral(", ") + words(r.name) : words(r.name));
                break;
            }
            default:
                // A structure counts as inside when it lies wholly in a file system; the others,
                // such as the partition table's, get a band of their own.
                if (!insideFileSystem(r))
                    painting.paint(r.first, r.last, QStringLiteral("table"), words(r.name));
                break;
            }
        }
    return painting.runs();
}

std::vector<MapRun> allocationRuns(const std::vector<std::shared_ptr<const layout::FileSystemIndex>>& indexes,
                                   const std::vector<protocol::ContentUnit>& units, std::int64_t unitBytes)
{
    std::vector<MapRun> out;
    for (const auto& index : indexes) {
        // A missing index, or one without a block size, says nothing about its blocks and adds no
        // runs.
        if (!index || index->blockSize == 0)
            continue;
        const std::int64_t fsFirst = index->firstByte / BlockSize;
        const std::int64_t fsBlocks = index->sizeBytes / BlockSize;
        // The painting counts from the file system's first block, as its index does; the runs are
        // moved to the disk's numbers at the end.
        Painting painting(MapRun::Layer::Allocation, fsBlocks, QStringLiteral("free"), words(index->name));
        const auto& changes = index->allocationRuns();
        const std::int64_t perFsBlock = index->blockSize / BlockSize > 0 ? index->blockSize / BlockSize : 1;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            // An entry holds until the next one, and the last until the end of the file system.
            // With 8 blocks to a file system block, entries at 10 and 12 make the first of them
            // run from 80 to 95.
            const std::int64_t first = static_cast<std::int64_t>(changes[i].first) * perFsBlock;
            const std::int64_t last = i + 1 < changes.size() ? static_cast<std::int64_t>(changes[i + 1].first) * perFsBlock - 1 : fsBlocks - 1;
            // Metadata is asked first, since such blocks may be marked as allocated too.
            const QString kind = changes[i].metadata ? QStringLiteral("metadata") : changes[i].allocated ? QStringLiteral("data") : QStringLiteral("free");
            painting.paint(first, last, kind, words(index->name));
        }
        // Free blocks that hold a byte other than 0, judged by the parts of their units the pass
        // told apart (a block each, where units are 64 KiB): a part counts only when it lies
        // wholly in the free run, so that no free block of zeros is said to hold data because
        // live data lies beside it.
        const std::vector<MapRun> fsRuns = painting.runs();
        const std::int64_t perUnit = unitBytes / BlockSize;
        const std::int64_t perPart = protocol::contentPartBlocks(unitBytes);
        for (const MapRun& run : fsRuns) {
            if (run.kind != QLatin1String("free") || perUnit <= 0)
                continue;
            // Content units count from the start of the disk, so the run is moved to disk numbers
            // before units are looked up.
            const std::int64_t runFirst = fsFirst + run.first;
            const std::int64_t runLast = fsFirst + run.last;
            // Stretches of such parts that meet are painted as one.
            std::int64_t from = -1;
            std::int64_t to = -1;
            // Holds one stretch back until the next shows whether they meet. Given 4, 5 and 9, it
            // keeps 4 to 5, paints that when 9 comes, and leaves 9 to the paint after the loop.
            const auto take = [&](std::int64_t first, std::int64_t last) {
                if (from >= 0 && first == to + 1) {
                    to = last;
                    return;
                }
                if (from >= 0)
                    painting.paint(from - fsFirst, to - fsFirst, QStringLiteral("free, holds data"), run.detail);
                from = first;
                to = last;
            };
            // The units at both ends of the run may reach beyond it, which is why parts are tested
            // against the run below. Without a content pass there are no units, and the loop does
            // nothing.
            for (std::int64_t u = runFirst / perUnit; u <= runLast / perUnit && u < static_cast<std::int64_t>(units.size()); ++u) {
                const protocol::ContentUnit& unit = units[static_cast<std::size_t>(u)];
                // Units not yet read, of zeros or unreadable give no ground to say that data is
                // there.
                if (unit.kind != protocol::ContentUnit::OneByte && unit.kind != protocol::ContentUnit::Mixed)
                    continue;
                const std::int64_t unitFirst = u * perUnit;
                const std::int64_t unitEnd = unitFirst + perUnit; // exclusive
                // Rounded up: 10 blocks in parts of 4 make 3 parts, and the last is cut to the
                // unit's end below.
                const std::int64_t parts = (perUnit + perPart - 1) / perPart;
                const bool whole = parts == protocol::ContentParts && unit.nonzero[0] == ~std::uint64_t{0} && unit.nonzero[1] == ~std::uint64_t{0};
                // A short way for a unit with the bits of its parts all set and no edge of the run
                // in it: one stretch instead of a step for each part. A unit that crosses an edge
                // goes through its parts.
                if (whole && runFirst <= unitFirst && unitEnd - 1 <= runLast) {
                    take(unitFirst, unitEnd - 1);
                    continue;
                }
                for (std::int64_t part = 0; part < parts; ++part) {
                    // The bits lie in two words of 64: part 70 is bit 6 of the second word.
                    if (!(unit.nonzero[static_cast<std::size_t>(part / 64)] & (std::uint64_t{1} << (part % 64))))
                        continue;
                    const std::int64_t first = unitFirst + part * perPart;
                    const std::int64_t last = std::min(unitEnd, first + perPart) - 1;
                    if (runFirst <= first && last <= runLast)
                        take(first, last);
                }
            }
            // The last stretch has no successor to push it out, so it is painted here.
            if (from >= 0)
                painting.paint(from - fsFirst, to - fsFirst, QStringLiteral("free, holds data"), run.detail);
        }
        for (MapRun run : painting.runs()) {
            run.first += fsFirst;
            run.last += fsFirst;
            out.push_back(std::move(run));
        }
    }
    // The runs were added one file system after another, in the order of the indexes, which need
    // not be that of the disk.
    std::sort(out.begin(), out.end(), [](const MapRun& a, const MapRun& b) { return a.first < b.first; });
    return out;
}

std::vector<MapRun> contentRuns(const std::vector<protocol::ContentUnit>& units, std::int64_t unitBytes, std::int64_t blocks,
                                const UnreadableMap* unreadable)
{
    std::vector<MapRun> out;
    if (unitBytes <= 0)
        return out;
    const std::int64_t perUnit = unitBytes / BlockSize;
    double entropySum = 0;
    std::int64_t entropyUnits = 0;
    // Gives the run that ends its mean entropy. Units store it in 32nds, so two units of 160 and
    // 192 have a mean of 176, which makes 5.5. With no unit counted the run keeps -1, meaning that
    // none is known.
    auto close = [&] {
        if (!out.empty() && entropyUnits > 0)
            out.back().entropy = entropySum / static_cast<double>(entropyUnits) / 32.0;
        entropySum = 0;
        entropyUnits = 0;
    };
    for (std::size_t u = 0; u < units.size(); ++u) {
        const protocol::ContentUnit& c = units[u];
        QString kind;
        QString detail;
        switch (c.kind) {
        case protocol::ContentUnit::NotRead:
            kind = QStringLiteral("not read yet");
            break;
        case protocol::ContentUnit::Zeros:
            kind = QStringLiteral("zeros");
            break;
        case protocol::ContentUnit::OneByte:
            kind = QStringLiteral("one byte");
            detail = QStringLiteral("0x") + QStringLiteral("%1").arg(c.value, 2, 16, QLatin1Char('0')).toUpper();
            break;
        case protocol::ContentUnit::Mixed:
            // The limit is scaled up to the 32nds in which the unit stores its entropy.
            kind = c.entropy < LowEntropy * 32 ? QStringLiteral("low entropy") : QStringLiteral("high entropy");
            break;
        default:
            kind = QStringLiteral("unreadable");
            break;
        }
        const std::int64_t first = static_cast<std::int64_t>(u) * perUnit;
        // The last unit may reach past the end of the volume and is cut there.
        const std::int64_t last = std::min(blocks - 1, first + perUnit - 1);
        if (out.empty() || out.back().kind != kind || out.back().detail != detail) {
            // Must come before the new run is added, as close() writes to the last run in the
            // list.
            close();
            out.push_back({MapRun::Layer::Content, first, last, kind, detail, -1});
        } else {
            out.back().last = last;
        }
        if (c.kind == protocol::ContentUnit::Mixed) {
            entropySum += c.entropy;
            ++entropyUnits;
        } else if (c.kind == protocol::ContentUnit::Zeros || c.kind == protocol::ContentUnit::OneByte) {
            // Such a unit adds nothing to the sum but is counted, so its run shows an entropy of 0
            // rather than none.
            ++entropyUnits;
        }
    }
    close();
    if (!unreadable || unreadable->empty() || out.empty())
        return out;
    // The blocks that could not be read, exactly: a unit is summed up from the rest of it.
    Painting painting(MapRun::Layer::Content, std::min(blocks, out.back().last + 1), out.front().kind);
    for (const MapRun& run : out)
        painting.paint(run.first, run.last, run.kind, run.detail, run.entropy);
    for (const UnreadableMap::Run& run : unreadable->list())
        painting.paint(run.first, run.last, QStringLiteral("unreadable"), QString());
    return painting.runs();
}

std::vector<MapRun> readingRuns(const UnreadableMap& unreadable, const core::RescueMap* rescue, std::int64_t blocks)
{
    Painting painting(MapRun::Layer::Reading, blocks, QStringLiteral("read or not tried"), QString());
    if (rescue) {
        using S = core::RescueMap::Status;
        for (const core::RescueMap::Area& a : rescue->areas()) {
            const char* kind = a.status == S::Finished     ? "finished"
                               : a.status == S::NonTrimmed ? "non-trimmed"
                               : a.status == S::NonScraped ? "non-scraped"
                               : a.status == S::Bad        ? "bad"
                                                           : "non-tried";
            // Areas are in bytes and are widened to whole blocks. Where two meet within a block,
            // the one later in the map has it.
            painting.paint(a.pos / BlockSize, (a.pos + a.size - 1) / BlockSize, QLatin1String(kind), QStringLiteral("Save blocks"));
        }
    }
    // Painted after the rescue's areas, so that a block that failed shows its error whatever the
    // map says of it.
    for (const UnreadableMap::Run& run : unreadable.list())
        painting.paint(run.first, run.last, QStringLiteral("unreadable"), QString::fromLocal8Bit(std::strerror(run.error)));
    return painting.runs();
}

QByteArray mapCsv(const std::vector<MapRun>& runs)
{
    QByteArray csv = "layer,kind,first block,last block,blocks,detail,entropy\n";
    for (const MapRun& r : runs)
        csv += QByteArray(layerName(r.layer)) + ',' + csvCell(r.kind) + ',' + QByteArray::number(static_cast<qlonglong>(r.first)) + ','
               + QByteArray::number(static_cast<qlonglong>(r.last)) + ',' + QByteArray::number(static_cast<qlonglong>(r.last - r.first + 1))
               + ',' + csvCell(r.detail) + ',' + (r.entropy >= 0 ? QByteArray::number(r.entropy, 'f', 3) : QByteArray()) + '\n';
    return csv;
}

DiskMap::DiskMap(Session* shown)
    : QObject(shown)
    , session(shown)
    , pass(shown->jobs(), UnreadableMap::Reader::Content)
{
    pass.onItems = [this](const protocol::jobs::ContentJob::Items& got) {
        const auto first = static_cast<std::size_t>(got.firstUnit);
        // `found` was sized by startContent(), and units that would not fit must not be copied
        // past its end.
        if (first + got.units.size() > found.size())
            return; // not of this pass's volume
        std::copy(got.units.begin(), got.units.end(), found.begin() + static_cast<std::ptrdiff_t>(first));
        // The mark only moves up: 16 units from unit 64 bring it to 80, and units told again from
        // further down leave it there.
        done = std::max<std::int64_t>(done, got.firstUnit + static_cast<std::int64_t>(got.units.size()));
        emit changed();
    };
    pass.onResult = [this](const protocol::ContentOutcome& outcome) {
        QString text;
        // A stopped reader has its own sentence, so it is asked for before the other errors.
        if (outcome.error == EPIPE)
            text = tr("The content pass stopped: the volume's reader stopped.");
        else if (outcome.error != 0)
            text = tr("The content pass could not run: %1.").arg(QString::fromLocal8Bit(std::strerror(outcome.error)));
        else if (outcome.cancelled)
            text = tr("The content pass was cancelled: what it had not reached is not read yet.");
        else
            text = tr("The content pass has read the whole volume in %1 s.").arg(static_cast<double>(clock.elapsed()) / 1000.0, 0, 'f', 1);
        // The map is told to refresh before the closing words go out.
        emit changed();
        emit ended(text);
    };
}

bool DiskMap::startContent()
{
    // Refused while a pass runs, once the map is complete, or without a session or a size; false
    // means that no pass was started.
    if (!session || running() || complete() || session->size() <= 0)
        return false;
    protocol::ContentRequest request;
    request.size = session->size();
    request.unitBytes = protocol::contentUnitFor(request.size);
    // A new pass begins where the last ended short: from the start, keeping what was found.
    if (unit != request.unitBytes) {
        unit = request.unitBytes;
        // Rounded up so that a short last unit has its place: 100 bytes in units of 64 make 2.
        // This happens before the pass starts, as its items are checked against this list.
        found.assign(static_cast<std::size_t>((request.size + unit - 1) / unit), protocol::ContentUnit{});
        done = 0;
    }
    if (pass.start(request) == 0)
        return false;
    // The time told at the end counts from here, for this pass alone.
    clock.start();
    emit changed();
    return true;
}

void DiskMap::cancelContent()
{
    // The units found so far stay in the list and on the map.
    pass.cancel();
    emit changed();
}

} // namespace volume
