#pragma once

#include "volume/Session.h"
#include "volume/jobs/JobHandle.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <vector>

// A job of one kind on a session's reader, with what it told kept and signalled, for tests to
// wait on (QSignalSpy) and look at.
class JobSignals : public QObject {
    Q_OBJECT

signals:
    void finished();
    void unreadable(std::int64_t first, std::int64_t last, int error);
    void items();
};

template <class K> class JobSpy : public JobSignals {
public:
    explicit JobSpy(volume::Session& session, std::optional<volume::UnreadableMap::Reader> mapAs = std::nullopt)
        : handle(session.jobs(), mapAs)
    {
        handle.onResult = [this](const typename K::Result& result) {
            results.push_back(result);
            emit finished();
        };
        handle.onUnreadable = [this](std::int64_t first, std::int64_t last, int error, protocol::Side) {
            emit unreadable(first, last, error);
        };
        handle.onItems = [this](const typename K::Items& got) {
            told.push_back(got);
            emit items();
        };
    }

    volume::JobHandle<K> handle;
    std::vector<typename K::Result> results;
    std::vector<typename K::Items> told;
};
