#pragma once

#include "core/RescueMap.h"
#include "layout/FileIndex.h"
#include "layout/VolumeLayout.h"
#include "protocol/BlockRead.h"
#include "protocol/Compare.h"
#include "protocol/Hash.h"
#include "protocol/Messages.h"
#include "protocol/Search.h"
#include "volume/JumpHistory.h"
#include "volume/Navigation.h"
#include "volume/UnreadableMap.h"
#include "volume/Volume.h"
#include "volume/jobs/JobClient.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace protocol {
struct PeerReady;
struct Ready;
struct Block;
struct IndexStep;
}

namespace volume {

class BlockSaver;
class ReaderClient;

// The range a save saves, [hashFrom, hashTo), whose SHA-256 its reader takes with bad sectors
// as `fill`; hashFrom -1: none.
struct SaveHash {
    std::int64_t hashFrom = -1;
    std::int64_t hashTo = 0;
    std::vector<std::uint8_t> fill{0};
};

// One open volume as the window sees it, from its open to its close: opening it, its reader
// process (started for it, started again when it stops), the block on show and the one on its
// way, its layout, the indexes of its file systems, the save under way, and the client of its
// reader's long jobs. It is
// made for one path and lives until the volume is closed; nothing of it is used again for
// another volume. The window shows what this tells and asks it for blocks; it holds nothing of
// the volume itself.
class Session : public QObject {
    Q_OBJECT

public:
    // A session for `path`, opened read-write when `readWrite` (which still never writes);
    // nothing happens until open().
    Session(const QString& path, bool readWrite, QObject* parent = nullptr);
    // Closes the volume if it is still open.
    ~Session() override;

    // Opens the volume; opened() or refused() tell the outcome, possibly before this returns.
    // Once only: a session is not opened again.
    void open();
    // Ends the session for good: a save under way ends (its map written as it stands), a
    // search is cancelled, the reader is let go of without waiting for a read stuck in the
    // device. Nothing is told after this.
    void close();
    bool isOpen() const { return state != State::Closed && state != State::Releasing && state != State::Opening; }
    // Being opened: waiting for a reader of ours that still holds it, for udisks2 (and the
    // password polkit may ask for), for a server, or for its reader to be ready.
    bool isOpening() const
    {
        return state == State::Releasing || state == State::Opening || (state == State::Starting && !everReady);
    }
    bool isClosed() const { return closed; }
    QString path() const { return volumePath; }
    // What an image holds and how large its disk is ("qcow2, 20 GiB virtual", "E01, 4 MiB
    // virtual", "NBD, 1 GiB virtual"); empty for a device or a file read as it is.
    QString imageDescription() const;
    // The volume's size in bytes as last told by its reader, or -1 when it has none.
    std::int64_t size() const { return sizeBytes; }
    // The volume's logical sector size: a device's own, 512 for a file.
    int sectorSize() const { return sectorBytes; }

    // Asks for block `number` for the grid; the newest request is the one answered
    // (blockRead()). `mark` is shown with it (mark() while and after blockRead() is told);
    // with `bypassCache` the bytes come from the device itself. blockAsked() tells the number.
    void show(std::int64_t number, std::optional<protocol::Mark> mark = std::nullopt, bool bypassCache = false);
    // What is marked in the block on show.
    std::optional<protocol::Mark> mark() const { return shownMark; }
    // The block on show: the last block answered that is a place of the volume (read whole or
    // in part, or unreadable); none before the first answer. A block past the end is no place:
    // what was on show stays.
    std::optional<std::int64_t> blockOnShow() const { return onShow; }
    // The block on its way, while it is.
    std::optional<std::int64_t> blockAwaited() const
    {
        return awaited ? std::optional<std::int64_t>(awaited->number) : std::nullopt;
    }
    // Where the user is: the block on its way, else the one on show, else block 0.
    std::int64_t currentBlock() const { return awaited ? awaited->number : onShow.value_or(0); }
    // A step from where the user is (volume/Navigation.h): asks for the block it leads to, if
    // any. Paging is not a jump: history() does not change.
    Move go(Step step);
    // A jump to block `number` (Go to, the Go menu, a search's hit, a bookmark, a structure's
    // link): shown like show(), and where the user was is remembered for Back.
    void jump(std::int64_t number, std::optional<protocol::Mark> mark = std::nullopt);
    // Back to where the last jump left, or Forward again after Back: the block gone to, or
    // none when there is nowhere to go (historyChanged() tells what changes).
    std::optional<std::int64_t> back();
    std::optional<std::int64_t> forward();
    const JumpHistory& history() const { return jumps; }
    // True while a block asked for has not come yet, also while the reader is being started
    // (an open reads block 0).
    bool isReading() const
    {
        return awaited.has_value() || state == State::Releasing || state == State::Starting
               || state == State::Restarting;
    }
    // True while the newest block asked for waits because every reader thread is stuck in a
    // read of the device.
    bool readsWaiting() const { return waiting; }
    // Asks for block `number` for the inspector (nextBlockRead()).
    void readNext(std::int64_t number);
    // Asks for block `number` for one side of a comparison on show (sideBlockRead()); each
    // side has its own newest request, so that one volume can show two places.
    void readSide(protocol::Side side, std::int64_t number);

    // Asks for the structure at block `number`, decoded field by field (structureDecoded());
    // the newest request is the one answered. Asked before the layout is known, it is answered
    // once it is.
    void decodeStructure(std::int64_t number);
    // The same for one side of a comparison on show (sideStructureDecoded()).
    void decodeSide(protocol::Side side, std::int64_t number);

    // Saving blocks: the reader reads `pending` (areas of the volume not saved yet, in order
    // and apart, each with what is known of it) the way rescue tools do and tells what it read
    // (saveData) and found unreadable (saveMarked), then saveFinished. One at a time. It reads
    // on only as far as saveWritten() lets it (protocol::MaxSaveAhead past the bytes written).
    // The reader also takes the SHA-256 of `hash`'s range as it reads (saveFinished() tells it
    // when the range came whole and in order).
    std::uint64_t startSave(const std::vector<core::RescueMap::Area>& pending, int retries, const SaveHash& hash = {});
    void cancelSave();
    // The save's file has the first `bytes` of the saveData bytes the reader sent for it.
    void saveWritten(std::int64_t bytes);
    bool saving() const { return saveId != 0; }
    // File > Save blocks of this volume: its file and map, written while the reader reads.
    BlockSaver& saver() { return *blockSaver; }

    // The long jobs of this volume's reader (a search, a hash, a comparison, the content
    // pass): each tool holds a JobHandle of its kind on it.
    JobClient& jobs() { return *jobClient; }

    // Comparing (volume::Comparison drives it). Hands the reader another volume to read beside
    // this one, the right side of comparisons to come (peerReady() tells); the descriptors are
    // closed here. A reader started again has none (a comparison under way ends with EPIPE).
    void givePeer(const OpenedVolume& peer);
    // The reader lets go of the volume given.
    void dropPeer();
    // What the open volume is: the device (a block device's own number, or the device of the
    // file system that holds an image file) and the inode; 0 when nothing is open.
    quint64 volumeDevice() const { return isOpen() ? heldDevice : 0; }
    quint64 volumeInode() const { return isOpen() ? heldInode : 0; }
    // Whether the open volume is a block device (else a file).
    bool volumeIsDevice() const { return isOpen() && deviceVolume; }

    // What tells this volume from others (a digest of its first and last MiB, its partition
    // table's ids), asked of the reader once (fingerprinted() tells it) and kept.
    void takeFingerprint();
    const std::optional<protocol::FingerprintTaken>& fingerprint() const { return print; }

    // The layout found, once it is; the file systems indexed so far (indexed() told each).
    const std::optional<layout::VolumeLayout>& layout() const { return foundLayout; }
    std::vector<std::shared_ptr<const layout::FileSystemIndex>> indexes() const;

    // The blocks found unreadable since the volume was opened (unreadableChanged() tells).
    const UnreadableMap& unreadable() const { return unreadableBlocks; }

    // How much processor time the parsers get for a volume or file system of `bytes`: a
    // probe or an index that takes more is ended.
    static std::int64_t parserBudgetMs(std::int64_t bytes);

signals:
    void opened(std::int64_t size);
    // Block `number` has been asked for the grid (by show()).
    void blockAsked(std::int64_t number);
    // Where Back or Forward go has changed.
    void historyChanged();
    void refused(const QString& reason, const QString& detail);
    void blockRead(const protocol::BlockRead& read);
    void nextBlockRead(const protocol::BlockRead& read);
    void sideBlockRead(protocol::Side side, const protocol::BlockRead& read);
    void layoutFound(const layout::VolumeLayout& layout);
    void layoutFailed(const QString& reason);
    void indexed(std::shared_ptr<const layout::FileSystemIndex> index);
    // How far indexing has got ("Indexing ext4 "ALPHA": 42 %"); empty when it is done.
    void indexing(const QString& text);
    // A line for the log: what could not be read, what the reader did.
    void logLine(const QString& line);
    void unreadableChanged();
    // The structure at block `number`, or none (nothing the layout knows is there).
    void structureDecoded(std::int64_t number, std::shared_ptr<const layout::DecodedStructure> structure);
    void sideStructureDecoded(protocol::Side side, std::int64_t number, std::shared_ptr<const layout::DecodedStructure> structure);
    void saveData(std::int64_t pos, const std::vector<std::uint8_t>& bytes);
    void saveMarked(const core::RescueMap::Area& area);
    // error: the save could not go on (a system error number); 0 when it ended or was cancelled.
    // `sha256`: of the range as read from the volume, when the reader had all of it in order.
    void saveFinished(int error, bool cancelled, const QByteArray& sha256);
    void peerReady(const protocol::PeerReady& ready);
    void fingerprinted();
    // The reader stopped and a new one is being started (or, when `final`, is not).
    void readerStopped(const QString& text, bool final);

private:
    // Releasing: a reader of ours that was let go of still holds the volume (it ends as soon as
    // its read returns); the open waits a little for it.
    enum class State { Closed, Releasing, Opening, Starting, Ready, Restarting };
    enum class Job { None, Probe, Index };

    void tryOpen();
    void volumeOpened(const OpenedVolume& opened);
    void volumeRefused(const QString& reason, const QString& detail);
    void readerReady(const protocol::Ready& ready);
    void blockArrived(const protocol::Block& block);
    void layoutArrived(const layout::VolumeLayout& layout);
    void layoutNotFound(const QString& reason);
    void indexStep(std::uint16_t type, const protocol::IndexStep& step);
    void indexArrived(std::uint32_t id, std::shared_ptr<const layout::FileSystemIndex> index);
    void readerGone(const QString& why, bool overBudget);
    void failAwaited(int error);
    void directRefused(); // said once in the log
    void otherWorkChanged(); // the user's own work in the reader has begun or ended
    bool directRefusedSaid = false;
    static bool connectionError(int error); // the block awaited for the grid comes no more: says why
    void sendIndex();
    void dropReader();
    QString name() const;
    QString quotedPath() const; // the path as the log writes it
    void readerUnfit(const QString& reason);
    void imageNamesFile(const QString& name);
    int namedFiles = 0; // by the image being opened

    Volume volume;
    const QString volumePath;
    const bool readWrite;
    bool closed = false;
    BlockSaver* blockSaver = nullptr;
    ReaderClient* client = nullptr;
    State state = State::Closed;
    bool everReady = false; // a reader of this open has been ready
    bool connectionLost = false; // the disk's server has gone: F5 connects again
    QString imageFormat;  // as imageDescription() names it
    QString servedFormat; // the format qemu-nbd serves, once it has been asked to
    std::int64_t sizeBytes = -1;
    int sectorBytes = 512;
    quint64 heldDevice = 0;
    quint64 heldInode = 0;
    bool deviceVolume = false;

    std::uint64_t lastRequest = 0;
    struct Request {
        std::uint64_t id = 0;
        std::int64_t number = 0;
        bool bypassCache = false;
        std::optional<protocol::Mark> mark;
    };
    std::optional<Request> awaited;     // the grid's newest request, until answered
    std::optional<Request> nextAwaited; // the inspector's
    std::optional<Request> sideAwaited[2]; // a comparison's, left and right
    // The structure panel's (on the Grid channel) and a comparison's sides', by channel.
    static constexpr std::size_t Channels = 4; // protocol::ChannelCount
    std::array<std::optional<Request>, Channels> structureAwaited;
    void sendStructureRequests();
    std::optional<std::int64_t> shown;  // the grid's last block read whole or in part
    std::optional<std::int64_t> onShow; // the grid's last block answered that is a place
    std::optional<protocol::Mark> shownMark;      // and what is marked in it
    UnreadableMap unreadableBlocks;
    bool waiting = false;
    JumpHistory jumps;
    bool fingerprintWanted = false;
    std::optional<protocol::FingerprintTaken> print;

    std::optional<layout::VolumeLayout> foundLayout;
    bool probeFailed = false;
    std::vector<layout::Region> fileSystems; // to index, by id
    std::set<std::uint32_t> indexDone, indexFailed;
    std::map<std::uint32_t, std::shared_ptr<const layout::FileSystemIndex>> indexesKept; // by id
    Job job = Job::None;
    std::uint32_t jobIndex = 0;

    std::uint64_t saveId = 0;
    std::uint64_t lastSave = 0;
    JobClient* jobClient = nullptr;

    std::deque<qint64> restarts; // when the reader was last started again
    QElapsedTimer clock;
    QTimer release;
    QElapsedTimer releasing;
};

} // namespace volume
