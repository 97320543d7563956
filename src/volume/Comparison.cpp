/*
 * Finds the places worth comparing and drives the passes that compare two volumes through the
 * reader of one session. A pass goes from start() to send(), by way of openPeer(), peerOpened()
 * and peerAnswered() while the reader has no access to the other volume yet. Runs, unreadable
 * stretches and the outcome then come back through the job's callbacks. `mode` says that a pass is
 * wanted, `peer` how far the second volume has got, and `swapped` which session reads. The reader
 * calls its own volume left, so sides are turned round on the way out and on the way back.
 */
#include "volume/Comparison.h"

#include "core/BlockMath.h"
#include "core/RescueMap.h"
#include "protocol/Messages.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace volume {

namespace proto = protocol;
using Mode = proto::CompareRequest::Mode;

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;

// With the right session reading, the reader's left is this comparison's right, so a side it names
// has to be turned.
proto::Side flipped(proto::Side side) { return side == proto::Side::Left ? proto::Side::Right : proto::Side::Left; }

} // namespace

// The partition table's pairs are tried before the boot sectors, and the first pair that holds
// `block` in either half is taken. The primary goes on the left, whichever half was asked about.
std::optional<Comparison::Places> Comparison::copiesAt(const layout::VolumeLayout& layout, std::int64_t block, QString* what)
{
    using Kind = layout::Region::Kind;
    const std::vector<layout::Region>& regions = layout.regions();
    const auto named = [&](const char* name) -> const layout::Region* {
        for (const layout::Region& region : regions)
            if (region.kind == Kind::Structure && region.name == name)
                return &region;
        return nullptr;
    };
    const auto holds = [block](const layout::Region& region) { return block >= region.first && block <= region.last; };
    const auto pair = [&](const layout::Region& one, const layout::Region& copy, std::int64_t length) {
        if (what)
            *what = tr("%1 and %2").arg(QString::fromStdString(one.name), QString::fromStdString(copy.name));
        return Places{one.first, copy.first, length};
    };
    // The table's structures and their backups, by name.
    static constexpr std::pair<const char*, const char*> copies[] = {
        {"GPT header (primary)", "Backup GPT header"},
        {"GPT entries", "Backup GPT entries"},
    };
    for (const auto& [primaryName, backupName] : copies) {
        const layout::Region* primary = named(primaryName);
        const layout::Region* backup = named(backupName);
        if (!primary || !backup)
            continue;
        // Region ends are inclusive, hence the + 1: 2 to 33 against 100 to 131 gives 31 + 1 = 32
        // blocks. The shorter of the two sets the length, so neither side runs on into what
        // follows it.
        const std::int64_t length = std::min(primary->last - primary->first, backup->last - backup->first) + 1;
        if (holds(*primary) || holds(*backup))
            return pair(*primary, *backup, length);
    }
    // A file system's boot sector and its backup: the backup is a structure inside the file
    // system (or just past its end, as NTFS keeps it), the boot sector its first block.
    for (const layout::Region& backup : regions) {
        if (backup.kind != Kind::Structure || backup.name.find("backup boot sector") == std::string::npos)
            continue;
        for (const layout::Region& system : regions) {
            // A file system of blocks 100 to 199 accepts a backup that begins at 200, just past
            // its end, but not one at 201.
            if (system.kind != Kind::FileSystem || backup.first < system.first || backup.first > system.last + 1)
                continue;
            if (block == system.first || holds(backup)) {
                const std::int64_t length = backup.last - backup.first + 1; // a sector, of whatever size
                // The layout has no region for the boot sector itself, so one is made from the
                // file system's first blocks, as long as the backup.
                layout::Region boot = system;
                boot.name = tr("the boot sector").toStdString();
                boot.last = boot.first + length - 1;
                return pair(boot, backup, length);
            }
        }
    }
    return std::nullopt;
}

// The length in bytes must match exactly and is the sole test; with two partitions of one length,
// the earlier in the layout's order is returned.
std::optional<layout::Region> Comparison::partitionSized(const layout::VolumeLayout& disk, std::int64_t bytes)
{
    for (const layout::Region& region : disk.regions())
        if (region.kind == layout::Region::Kind::Partition && (region.last - region.first + 1) * BlockSize == bytes)
            return region;
    return std::nullopt;
}

// A missing map and an unreadable one both return nothing, and `why` alone tells them apart: it is
// left untouched when there is no map. A readable map with nothing pending gives an empty list
// instead.
std::optional<std::vector<proto::UnknownArea>> Comparison::rescueGaps(const QString& path, QString* why)
{
    const QString mapPath = path + QStringLiteral(".map");
    if (!QFileInfo(mapPath).isFile())
        return std::nullopt;
    QFile file(mapPath);
    // A map of the largest disks is a few megabytes; past this it is no map.
    constexpr qint64 MaxMapBytes = 64 << 20;
    // The size is checked before the file is opened, because the whole of it is read into memory
    // below.
    if (file.size() > MaxMapBytes || !file.open(QIODevice::ReadOnly)) {
        if (why)
            *why = file.size() > MaxMapBytes ? tr("%1 is too large for a map").arg(mapPath) : file.errorString();
        return std::nullopt;
    }
    std::string error;
    const std::optional<core::RescueMap> map = core::RescueMap::parse(file.readAll().toStdString(), -1, error);
    if (!map) {
        if (why)
            *why = QString::fromStdString(error);
        return std::nullopt;
    }
    // The image holds the map's range from its first byte on (a map of a whole disk: from 0).
    const std::int64_t from = map->origin() ? map->origin()->from : 0;
    const std::int64_t to = map->origin() ? map->origin()->to : map->size();
    std::vector<proto::UnknownArea> gaps;
    for (const core::RescueMap::Area& area : map->pending(from, to))
        if (area.size > 0)
            gaps.push_back({area.pos - from, area.end() - from});
    // Too many to send: neighbours are joined over the smallest gaps first, which leaves more
    // bytes uncompared and never calls a byte equal or different that was not saved.
    for (std::int64_t joinBelow = 512; gaps.size() > proto::MaxUnknownAreas; joinBelow *= 2) {
        std::vector<proto::UnknownArea> joined;
        for (const proto::UnknownArea& gap : gaps)
            if (!joined.empty() && gap.first - joined.back().end < joinBelow)
                joined.back().end = gap.end;
            else
                joined.push_back(gap);
        gaps = std::move(joined);
    }
    return gaps;
}

bool Comparison::unknownIn(proto::Side side, std::int64_t block) const
{
    const std::vector<proto::UnknownArea>& gaps = maps[static_cast<int>(side)].gaps;
    const std::int64_t first = block * BlockSize;
    // This finds the first gap that ends past the block's first byte; the block is touched if that
    // gap also begins before the block's end. The search relies on the gaps being in order and
    // apart. A gap of a few bytes marks the whole block.
    const auto gap = std::upper_bound(gaps.begin(), gaps.end(), first,
                                      [](std::int64_t at, const proto::UnknownArea& area) { return at < area.end; });
    return gap != gaps.end() && gap->first < first + BlockSize;
}

QString Comparison::mapOf(proto::Side side) const { return maps[static_cast<int>(side)].path; }

Comparison::Comparison(Session* left, Session* right, Places places, QObject* parent)
    : QObject(parent)
    , left(left)
    , right(right)
    , where(places)
{
    connect(&peerOpen, &Volume::opened, this, &Comparison::peerOpened);
    connect(&peerOpen, &Volume::refused, this, [this](const QString& reason, const QString&) { peerRefused(reason); });
    listen(left);
    if (right != left)
        listen(right);
    // The names are taken here because the report may be read after a session has gone.
    lastWhole.leftName = left->path();
    lastWhole.rightName = right->path();
    // An image saved off a failing disk: what its map has as not saved is not compared.
    for (const proto::Side side : {proto::Side::Left, proto::Side::Right}) {
        const Session* session = side == proto::Side::Left ? left : right;
        // Maps are looked for beside image files alone; a device has no gaps, and its side of
        // `maps` stays empty.
        if (session->volumeIsDevice())
            continue;
        QString why;
        if (auto gaps = rescueGaps(session->path(), &why))
            maps[static_cast<int>(side)] = {session->path() + QStringLiteral(".map"), std::move(*gaps)};
        else if (!why.isEmpty())
            badMap = tr("The map beside %1 cannot be read, so the bytes it has as not saved are compared as they are: %2")
                         .arg(session->path(), why);
        if (left == right)
            break; // both sides are one volume: the same map
    }
    // Both entries are filled even for one session, so that send() and unknownIn() can index by
    // side without a special case.
    if (left == right)
        maps[1] = maps[0];
}

Comparison::~Comparison()
{
    // The pass is stopped before the volume it reads is taken from the reader below.
    cancel();
    // The other volume is held by the comparing reader no longer than the comparison.
    if (peer != Peer::None && comparing())
        comparing()->dropPeer();
}

void Comparison::listen(Session* session)
{
    // Only what the comparing session's reader says of this comparison is taken.
    connect(session, &Session::peerReady, this, [this, session](const proto::PeerReady& ready) {
        // Which session compares is looked up when the answer comes, since `swapped` may have
        // changed after the connection was made. An answer in another state than Given is one
        // nobody waits for.
        if (session == comparing() && peer == Peer::Given)
            peerAnswered(ready);
    });
}

JobHandle<proto::jobs::CompareJob>& Comparison::job()
{
    // There is one handle for each direction, because a handle is bound to the jobs of one
    // session's reader. The caller must know that comparing() is not null.
    std::unique_ptr<JobHandle<proto::jobs::CompareJob>>& made = jobs[swapped ? 1 : 0];
    if (!made) {
        made = std::make_unique<JobHandle<proto::jobs::CompareJob>>(comparing()->jobs());
        made->onItems = [this](const proto::jobs::CompareJob::Items& runs) { runsArrived(runs); };
        made->onUnreadable = [this](std::int64_t first, std::int64_t last, int error, proto::Side side) {
            unreadableArrived(side, first, last, error);
        };
        made->onResult = [this](const proto::CompareOutcome& outcome) { ended(outcome); };
    }
    return *made;
}

// The search begins at the block after `block`: next(4) starts at block 5, and next(-1) at byte 0.
void Comparison::next(std::int64_t block) { start(Mode::Next, (block + 1) * BlockSize); }

void Comparison::previous(std::int64_t block) { start(Mode::Previous, std::max<std::int64_t>(block, 0) * BlockSize); }

void Comparison::whole()
{
    // The old list is emptied before start(), which may fail at once; the report then shows no
    // runs of an earlier pass.
    lastWhole.runs.clear();
    lastWhole.notCompared.clear();
    lastWholeOutcome.reset();
    keptBytes = 0;
    cut = false;
    start(Mode::Whole, 0);
}

void Comparison::cancel()
{
    if (!mode)
        return;
    // With `mode` empty, runs and unreadable stretches still on their way are dropped when they
    // arrive. A peer being opened is not stopped: it becomes ready and serves the next pass.
    mode.reset();
    if (sent && comparing())
        job().cancel();
    sent = false;
}

JobProgress Comparison::progress() const
{
    // The handle is looked at directly, as job() would make one. Until the request is sent there
    // is nothing to report, even though running() is already true.
    const auto& made = jobs[swapped ? 1 : 0];
    return sent && comparing() && made ? made->progress() : JobProgress{};
}

std::int64_t Comparison::rangeBytes() const
{
    // A side gives what lies between its start and its volume's end, cut to the asked length. With
    // a length of 8 blocks, sides with 10 and 6 left count as 8 and 6, and the range is 8.
    auto sideOf = [this](Session* s, std::int64_t start) {
        const std::int64_t rest = s && s->size() > start * BlockSize ? s->size() - start * BlockSize : 0;
        return where.length >= 0 ? std::min(rest, where.length * BlockSize) : rest;
    };
    return std::max(sideOf(left, where.leftStart), sideOf(right, where.rightStart));
}

void Comparison::start(Mode wanted, std::int64_t at)
{
    cancel();
    if (!left || !right || !left->isOpen() || !right->isOpen()) {
        fail(tr("both volumes must be open"));
        return;
    }
    // The request is noted before the peer is asked for, since peerAnswered() sends whatever
    // `mode` and `from` hold by then.
    mode = wanted;
    from = at;
    if (left == right || peer == Peer::Ready)
        send();
    else if (peer == Peer::None)
        openPeer();
    // else: sent once the peer is there
}

void Comparison::openPeer()
{
    // The other side is opened again as its session opened it, for the comparing reader.
    peer = Peer::Opening;
    Session* held = other();
    // The refusal is handled within this call, so `peer` must already be Opening or peerRefused()
    // would ignore it. That may lead back here once with the sides swapped; `triedSwapped` stops
    // it there.
    if (held->volumeDevice() == 0 && held->volumeInode() == 0) {
        // Nothing held to open again: a disk on a server.
        peerRefused(tr("it is not a file or a device"));
        return;
    }
    peerOpen.openBeside(held->path(), held->volumeDevice(), held->volumeInode());
}

void Comparison::peerOpened(const OpenedVolume& opened)
{
    // The descriptors came with the signal and no reader will take them now, so they are closed
    // here; a negative one was not opened.
    if (peer != Peer::Opening || !comparing()) {
        for (int fd : opened.segments)
            ::close(fd);
        for (int fd : {opened.fd, opened.probeFd})
            if (fd >= 0)
                ::close(fd);
        return;
    }
    // The state is set before the peer is handed over, because listen() lets an answer through in
    // the state Given alone.
    peer = Peer::Given;
    comparing()->givePeer(opened); // its answer: peerAnswered
}

void Comparison::peerRefused(const QString& reason)
{
    if (peer != Peer::Opening)
        return;
    peer = Peer::None;
    // The swap is tried once in the life of the comparison: `triedSwapped` is not set back, so a
    // later refusal fails at once.
    if (!triedSwapped) {
        triedSwapped = true;
        swapped = !swapped;
        openPeer();
        return;
    }
    fail(tr("%1 could not be opened again to compare: %2").arg(other()->path(), reason));
}

void Comparison::peerAnswered(const proto::PeerReady& ready)
{
    if (ready.problem.empty() && ready.size >= 0) {
        peer = Peer::Ready;
        // The size the reader reports for its peer is what send() uses for the other side.
        peerSize = ready.size;
        if (mode)
            send();
        return;
    }
    peer = Peer::None;
    if (!triedSwapped) {
        // The other way round: the other side's reader reads this side beside its own.
        triedSwapped = true;
        swapped = !swapped;
        // If the pass was cancelled meanwhile, the swap stays and the next start() opens the peer
        // that way round.
        if (mode)
            openPeer();
        return;
    }
    fail(tr("%1 and %2 cannot be read by one reader: %3")
             .arg(left->path(), right->path(), QString::fromStdString(ready.problem)));
}

void Comparison::send()
{
    Session* reading = comparing();
    proto::CompareRequest request;
    request.mode = *mode;
    request.from = from;
    request.length = where.length >= 0 ? where.length * BlockSize : -1;
    // In the request, left means the reading session's own volume. With the left side at block 0,
    // the right at 2048 and `swapped` set, leftStart is block 2048 and rightStart block 0, in
    // bytes.
    const std::int64_t ownStart = (swapped ? where.rightStart : where.leftStart) * BlockSize;
    const std::int64_t otherStart = (swapped ? where.leftStart : where.rightStart) * BlockSize;
    request.leftStart = ownStart;
    request.rightStart = otherStart;
    request.leftSize = std::max<std::int64_t>(reading->size(), 0);
    request.rightSize = left == right ? request.leftSize : std::max<std::int64_t>(peerSize, 0);
    // Only the pass over the whole range keeps bytes, for its list; the searches need the place
    // alone.
    request.withBytes = *mode == Mode::Whole;
    request.leftUnknown = maps[swapped ? 1 : 0].gaps;
    request.rightUnknown = maps[swapped ? 0 : 1].gaps;
    sent = job().start({request, left != right}) != 0;
    if (!sent)
        fail(tr("the reader of %1 is not ready").arg(reading->path()));
}

void Comparison::runsArrived(const proto::jobs::CompareJob::Items& runs)
{
    if (mode != Mode::Whole)
        return;
    // The list keeps the bytes of its runs up to a bound; beyond it the runs alone.
    constexpr std::int64_t MaxKeptBytes = proto::jobs::CompareJob::MaxListedRunBytes;
    for (const proto::DiffRun& run : runs.runs) {
        proto::DiffRun kept{run.first, run.last, run.differing, {}, {}};
        const auto bytes = static_cast<std::int64_t>(run.left.size() + run.right.size());
        // A run past the bound is still listed, without its bytes, and a smaller one after it may
        // still fit. With a bound of 100 and 90 kept, a run of 8 + 8 is stripped and a next one of
        // 4 + 4 is kept.
        if (run.left.empty() || keptBytes + bytes > MaxKeptBytes) {
            cut = true;
        } else {
            keptBytes += bytes;
            kept.left = swapped ? run.right : run.left;
            kept.right = swapped ? run.left : run.right;
        }
        lastWhole.runs.push_back(std::move(kept));
    }
    emit runsAdded();
}

void Comparison::unreadableArrived(proto::Side side, std::int64_t first, std::int64_t last, int error)
{
    if (mode == Mode::Whole)
        lastWhole.notCompared.push_back({swapped ? flipped(side) : side, first, last, error});
}

void Comparison::ended(const proto::CompareOutcome& told)
{
    proto::CompareOutcome outcome = told;
    if (swapped)
        std::swap(outcome.leftLength, outcome.rightLength);
    // The pass is over before any signal goes out, so a slot may start the next one, and `was`
    // remembers which kind it was.
    const std::optional<Mode> was = std::exchange(mode, std::nullopt);
    sent = false;
    if (outcome.error == EPIPE)
        peer = Peer::None; // a reader started again has no peer
    if (was == Mode::Whole) {
        lastWhole.leftLength = outcome.leftLength;
        lastWhole.rightLength = outcome.rightLength;
        lastWholeOutcome = outcome;
    }
    if (outcome.block)
        emit found(*outcome.block, outcome.selectFirst, outcome.selectLast);
    emit finished(outcome);
}

void Comparison::fail(const QString& reason)
{
    // Cleared before the signal, so that a slot of failed() finds nothing running and can start
    // again.
    mode.reset();
    sent = false;
    emit failed(reason);
}

} // namespace volume
