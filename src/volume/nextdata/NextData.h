#pragma once

#include "protocol/jobs/NextDataJob.h"
#include "volume/jobs/JobHandle.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

namespace volume {

class Session;

// Go ▸ Next data block and Previous data block for one session's volume: the nearest block
// after (or before) a place that holds a byte other than 0, looked for by its reader, the holes
// of a sparse file passed over at once. One look at a time, a new one in place of the old.
class NextData : public QObject {
    Q_OBJECT

public:
    explicit NextData(Session* session, QObject* parent = nullptr);

    // Looks from block `from` (not itself) forwards or backwards; false when the reader is
    // not ready.
    bool look(std::int64_t from, bool forward);
    void cancel();
    bool looking() const { return job.running(); }
    JobProgress progress() const { return job.progress(); }

signals:
    // Block `block` holds data (the nearest in the direction asked).
    void found(std::int64_t block);
    // None does, up to the end or the start (or the look could not run): what to say.
    void notFound(const QString& text);

private:
    void ended(const protocol::jobs::NextDataJob::Result& result);

    QPointer<Session> session;
    JobHandle<protocol::jobs::NextDataJob> job;
    bool forward = true;
    std::int64_t askedFrom = 0;
};

} // namespace volume
