#pragma once

#include "layout/FileIndex.h"
#include "layout/VolumeLayout.h"
#include "protocol/JobAnswer.h"
#include "protocol/Messages.h"
#include "volume/FloodGuard.h"
#include "volume/Volume.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace volume {

// The window's end of one reader process: starts it, hands it the volume's descriptors, sends
// requests and turns its answers into signals on this object's thread. The reader parses disks
// somebody else made, so nothing it says is trusted: a message that does not decode ends it, as
// does a parser that spends more processor time than it was given. Destroying the client never
// waits: the reader sees its socket close and ends, at once or, when a read of it is stuck in
// the kernel, as soon as that read returns.
class ReaderClient : public QObject {
    Q_OBJECT

public:
    explicit ReaderClient(QObject* parent = nullptr);
    ~ReaderClient() override;

    // Starts the reader; once it has said that it is of this build and fully confined (its
    // hello, which must come first), hands it the volume's descriptors (the volume's, where
    // there is one a second read through the page cache, the further files of a split image,
    // or a connection to a server, whose bytes then pass through here). They are closed here
    // in any case. `opened.device` and `.inode` name what it holds open (see holdsOpen). False,
    // with the reason, when it cannot start; a reader that is unfit is told by unfit().
    bool start(const OpenedVolume& opened, QString& reason);

    // Hands the reader the file its image named (see needsFile); `fd` is closed here.
    void giveFile(int fd);

    // Hands the reader the other volume of a comparison (PeerVolume: its descriptor and the
    // further files of a split image); they are closed here, and its probe descriptor unused.
    void givePeer(const OpenedVolume& peer);

    // Sends a request; it is dropped when the reader has gone.
    void send(const std::vector<std::uint8_t>& frame);

    // Watches the reader while it parses: once it has spent `budgetMs` of processor time more
    // than now (all its threads), the reader is ended and stopped() says so. unwatch() stops
    // watching.
    void watchParser(std::int64_t budgetMs);
    void unwatchParser();
    // A search or a save is under way (or no longer): the processor time it takes is not
    // counted against the parser's budget.
    void setOtherWork(bool busy);

    // Ends the reader now (as a test does, or the watchdog).
    void kill(int signal);
    pid_t pid() const { return child; }
    bool running() const { return socket >= 0; }

    // Whether a reader process of this program, still running, holds the file `device`/`inode`
    // open (its read may be stuck): a volume that is busy may be busy because of us.
    static bool holdsOpen(dev_t device, ino_t inode);

    // Where the reader's executable is: set by whoever starts the program (tests, a copy in the
    // build folder); by default beside the executable, or in the installed helpers' folder.
    static void setExecutable(const std::string& path);
    static std::string executable();

signals:
    // The reader is of this build and fully confined; `hello` says what holds.
    void confined(const protocol::Hello& hello);
    // The reader is not to be used, nor started again: it is of another build, its lock-down
    // is incomplete, or it never said; `reason` in plain words. It has been ended.
    void unfit(const QString& reason);
    // The image names another file it needs (an extent, a backing file): `name` as the image
    // gives it, unchecked. Answer with giveFile(), or let the reader go.
    void needsFile(const QString& name);
    // A line the reader wrote to its standard error, its control and bidi characters written
    // out. Lines beyond a rate are not told: linesDropped() counts them now and then.
    void said(const QString& line);
    void linesDropped(std::uint64_t count);
    void ready(const protocol::Ready& ready);
    void block(const protocol::Block& block);
    void layoutFound(const layout::VolumeLayout& layout);
    void layoutFailed(const QString& reason);
    void indexStep(std::uint16_t type, const protocol::IndexStep& step);
    void indexed(std::uint32_t id, std::shared_ptr<const layout::FileSystemIndex> index);
    void problem(const QString& line);
    // A long job's progress, what it could not read, and its items or its result (JobClient
    // hands them to its handle).
    void jobProgress(const protocol::JobProgress& progress);
    void jobUnreadable(const protocol::JobUnreadable& unreadable);
    void jobAnswer(std::shared_ptr<const protocol::JobAnswer> answer);
    void saveData(std::shared_ptr<const protocol::SaveData> data);
    void saveMarked(const protocol::SaveMarked& marked);
    void saveFinished(const protocol::SaveFinished& finished);
    void unreadable(const protocol::Unreadable& blocks);
    void structureAt(const protocol::StructureAt& answer);
    void readsWaiting(bool waiting);
    void peerReady(const protocol::PeerReady& ready);
    void fingerprintTaken(const protocol::FingerprintTaken& taken);
    // The reader has gone: `why` in plain words ("signal 11", "it sent what it should not"),
    // `overBudget` when the watchdog ended it.
    void stopped(const QString& why, bool overBudget);
    // The disk's connection is gone (`reason` as the reader tells it); its reads fail from now on.
    void lost(const QString& reason);

private:
    void readable();
    void readErrors();
    void watchFlood();
    void checkFlood();
    bool greeted(const protocol::Hello& hello);
    bool handOver();
    bool sendDescriptors(const std::vector<std::uint8_t>& frame, const int* fds, std::size_t count);
    void refuseReader(const QString& reason);
    void writable();
    bool dispatch(const protocol::wire::Frame& frame);
    void checkParser();
    void end(const QString& why, bool overBudget);
    std::int64_t processorMs() const; // of the reader process, all its threads

    pid_t child = -1;
    int pidfd = -1;
    int socket = -1;
    int errors = -1; // the reader's standard error
    QSocketNotifier* errorInput = nullptr;
    QByteArray errorLine; // what it has written of a line so far
    std::vector<int> pending; // the volume's descriptors, until the reader has said hello
    protocol::VolumeMessage pendingWhat;
    std::size_t pendingCount = 0; // how many of `pending` go (a split image beyond the limit: not all)
    bool helloHeard = false;
    QTimer helloTimer;
    std::unique_ptr<class NbdRelay> relay; // the server's connection, while the reader reads over it
    QSocketNotifier* input = nullptr;
    QSocketNotifier* output = nullptr;
    QSocketNotifier* ended = nullptr; // the reader process has ended
    std::vector<std::uint8_t> outgoing;
    protocol::wire::FrameSplitter splitter{protocol::maxPayload};
    std::vector<std::uint8_t> inbox; // what a read of the socket takes in
    FloodGuard flood;
    QElapsedTimer clock;
    QTimer drainTimer; // what one turn did not take is taken in the next
    QTimer floodTimer; // while lines are dropped or a frame is partly in
    QTimer watchdog;
    std::int64_t budgetEnd = -1; // processor milliseconds of the reader at which it is ended
    std::int64_t pausedAt = -1;  // while a search or a save runs: its processor milliseconds then
    bool otherWork = false;
    bool killedForBudget = false;
};

} // namespace volume

Q_DECLARE_METATYPE(layout::VolumeLayout)
Q_DECLARE_METATYPE(std::shared_ptr<const layout::FileSystemIndex>)
