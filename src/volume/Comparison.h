#pragma once

#include "protocol/Compare.h"
#include "volume/CompareReport.h"
#include "protocol/jobs/CompareJob.h"
#include "volume/Session.h"
#include "volume/jobs/JobHandle.h"
#include "volume/Volume.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace volume {

// Two places compared byte for byte: a range of one session's volume (the left side) against
// a range of another's (the right side), or of the same one. Offsets within a comparison are
// relative: block 0 is each side's first block.
//
// One reader reads both sides, so that no byte of either comes here for comparing: the left
// session's reader, given the right volume opened again as its session opened it; where that
// cannot be (a disk on a server cannot be handed over, a virtual machine's disk is opened
// only by its own reader) the right session's reader, with the left volume handed to it.
class Comparison : public QObject {
    Q_OBJECT

public:
    // Where each side begins and how long they are, in blocks (-1: to each volume's end).
    struct Places {
        std::int64_t leftStart = 0;
        std::int64_t rightStart = 0;
        std::int64_t length = -1;
    };

    // Two places of one volume worth comparing at `block`: a structure and its copy (the
    // primary GPT header or entries and the backup's, a boot sector and its backup), the one
    // that holds `block` first; nothing when the layout knows no copy of anything there.
    // `what` names them ("GPT entries and Backup GPT entries").
    static std::optional<Places> copiesAt(const layout::VolumeLayout& layout, std::int64_t block, QString* what = nullptr);
    // A partition of `disk` as long as `bytes` (an image of it, perhaps): the first found.
    static std::optional<layout::Region> partitionSized(const layout::VolumeLayout& disk, std::int64_t bytes);

    // The bytes of the image at `path` that the rescue map beside it (`path` + ".map", as Save
    // blocks writes it, or a rescue tool) does not have as saved, as offsets in the image, in
    // order; nothing when there is no such map, or it cannot be read (`why` says why, then).
    static std::optional<std::vector<protocol::UnknownArea>> rescueGaps(const QString& path, QString* why = nullptr);

    // `left` and `right` may be one session; both must outlive this or be closed first
    // (nothing is asked of a session that has gone).
    Comparison(Session* left, Session* right, Places places, QObject* parent = nullptr);
    ~Comparison() override;

    Session* leftSession() const { return left; }
    Session* rightSession() const { return right; }
    const Places& places() const { return where; }

    // The first differing block after `block` (relative), or the last before it: found() and
    // finished() tell, or failed(). One pass at a time: a new one in place of the old.
    void next(std::int64_t block);
    void previous(std::int64_t block);
    // Every differing run of the whole range: runsAdded() as they come, then finished().
    void whole();
    void cancel();
    bool running() const { return mode.has_value(); }
    // The pass under way: which and how far.
    bool runningWhole() const { return mode == protocol::CompareRequest::Mode::Whole; }
    JobProgress progress() const;
    // The bytes of the range: the longer side's.
    std::int64_t rangeBytes() const;
    // Whether block `block` of a side's volume (its own number) holds bytes a rescue did not
    // save, by the map beside it; the map's path, when the side has one.
    bool unknownIn(protocol::Side side, std::int64_t block) const;
    QString mapOf(protocol::Side side) const;
    // A map beside a side that could not be read, and why; empty when there is none.
    const QString& mapProblem() const { return badMap; }

    // The last pass over the whole range, as far as it has got.
    const CompareReport& report() const { return lastWhole; }
    // Its outcome, once it has ended.
    const std::optional<protocol::CompareOutcome>& wholeOutcome() const { return lastWholeOutcome; }
    // Runs told without their bytes (more than the list keeps them for): the cmp list is cut.
    bool listCut() const { return cut; }

signals:
    // Next or previous: the differing block found (relative) and the first run of differing
    // bytes in it, clipped to the block (bytes counted from the comparison's start).
    void found(std::int64_t block, std::int64_t selectFirst, std::int64_t selectLast);
    // The pass has ended (after found(), when it found one).
    void finished(const protocol::CompareOutcome& outcome);
    // The comparison cannot be made: `reason` in plain words.
    void failed(const QString& reason);
    void runsAdded();

private:
    void start(protocol::CompareRequest::Mode mode, std::int64_t from);
    void send();
    void openPeer();
    void peerOpened(const OpenedVolume& opened);
    void peerRefused(const QString& reason);
    void peerAnswered(const protocol::PeerReady& ready);
    void runsArrived(const protocol::jobs::CompareJob::Items& runs);
    void unreadableArrived(protocol::Side side, std::int64_t first, std::int64_t last, int error);
    // The job on the comparing session's reader, made when first needed.
    JobHandle<protocol::jobs::CompareJob>& job();
    void ended(const protocol::CompareOutcome& outcome);
    void fail(const QString& reason);
    Session* comparing() const { return swapped ? right.data() : left.data(); }
    Session* other() const { return swapped ? left.data() : right.data(); }
    void listen(Session* session);

    QPointer<Session> left;
    QPointer<Session> right;
    const Places where;
    Volume peerOpen;
    bool swapped = false;     // the right session's reader compares
    bool triedSwapped = false;
    enum class Peer { None, Opening, Given, Ready } peer = Peer::None;
    std::int64_t peerSize = -1;
    std::optional<protocol::CompareRequest::Mode> mode; // the pass under way
    std::int64_t from = 0;
    bool sent = false;
    // The comparisons asked of the left session's reader, and of the right's.
    std::unique_ptr<JobHandle<protocol::jobs::CompareJob>> jobs[2];
    CompareReport lastWhole;
    std::optional<protocol::CompareOutcome> lastWholeOutcome;
    std::int64_t keptBytes = 0;
    bool cut = false;
    struct Map {
        QString path;
        std::vector<protocol::UnknownArea> gaps;
    };
    Map maps[2]; // left, right
    QString badMap;
};

} // namespace volume
