#pragma once

#include "protocol/JobAnswer.h"
#include "protocol/Messages.h"
#include "volume/UnreadableMap.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace volume {

class ReaderClient;

// Where a job has got to, as the window last heard it.
struct JobProgress {
    std::int64_t done = 0;
    std::int64_t position = 0;
    std::int64_t elapsedMs = 0;
};

// One job under way, as the job client keeps it: what its answers go to (a JobHandle).
class JobSlot {
public:
    virtual ~JobSlot() = default;
    virtual void answered(const protocol::JobAnswer& answer) = 0; // its items or its result
    virtual void unreadable(const protocol::JobUnreadable& blocks) = 0;
    virtual void gone(int error) = 0; // it ends without a result
    virtual void dropped() = 0;       // it was cancelled from elsewhere: nothing more is told

    JobProgress now;
    QElapsedTimer clock;
    std::optional<UnreadableMap::Reader> mapAs; // what the map of unreadable blocks names it
};

// The window's end of the reader's long jobs: gives each its id, sends its start and cancel,
// and hands what the reader tells of it (progress, unreadable runs, items, result) to its
// handle. A job whose reader stops ends with EPIPE. Used on the window's thread only.
class JobClient : public QObject {
    Q_OBJECT

public:
    explicit JobClient(QObject* parent = nullptr);

    // The reader that serves jobs from now on (null: none, and none can start).
    void attach(ReaderClient* reader);
    bool ready() const;

    // Starts a job: the frame `start(id)` makes is sent; `slot` hears of it until it ends or is
    // cancelled. Its id, or 0 when there is no reader to start it.
    std::uint64_t start(JobSlot& slot, const std::function<std::vector<std::uint8_t>(std::uint64_t id)>& start);
    // The reader is told to stop job `id`; nothing more of it is heard.
    void cancel(std::uint64_t id);
    // Every job under way is cancelled (the volume is being closed).
    void cancelAll();
    // Job `id` has had its end: nothing more of it is heard.
    void ended(std::uint64_t id);
    // A job is under way.
    bool busy() const { return !running.empty(); }
    // The reader has gone: each job under way ends with `error`.
    void readerGone(int error);

signals:
    // A job has begun or ended.
    void busyChanged();
    // A job's reads went through the page cache: direct reads were refused.
    void directRefused();
    // Blocks a job could not read, for the map of unreadable blocks.
    void unreadableFound(std::int64_t first, std::int64_t last, int error, volume::UnreadableMap::Reader reader);

private:
    void progressed(const protocol::JobProgress& progress);
    void unreadableTold(const protocol::JobUnreadable& blocks);
    void answered(const protocol::JobAnswer& answer);

    QPointer<ReaderClient> reader;
    std::vector<QMetaObject::Connection> wires;
    std::uint64_t lastId = 0;
    std::map<std::uint64_t, JobSlot*> running;
    // Jobs cancelled whose result has not come yet: what they could not read still goes into
    // the map of unreadable blocks.
    std::map<std::uint64_t, UnreadableMap::Reader> windingDown;
};

} // namespace volume
