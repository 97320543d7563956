#pragma once

#include "volume/BackgroundRun.h"
#include "volume/SearchRun.h"

#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <memory>

namespace volume {

// Runs one search of the open volume at a time (runSearch) on a thread of its own and tells the
// outcome on this object's thread. Cancelling, a newer search and the end of this object drop
// the search at once: its thread stops after the chunk it is reading, which on a stuck device
// may be much later, and nothing it finds is heard of any more.
class VolumeSearch : public QObject {
    Q_OBJECT

public:
    explicit VolumeSearch(QObject* parent = nullptr);
    ~VolumeSearch() override;

    // Starts searching `volume` in place of any search under way.
    void start(std::shared_ptr<const VolumeHandle> volume, const SearchRequest& request);
    // Drops the search under way, if any.
    void cancel();
    bool running() const { return current != nullptr; }

    // How far the search under way has got.
    struct Progress {
        std::int64_t done = 0;     // bytes searched
        std::int64_t position = 0; // the offset reached
        std::int64_t elapsedMs = 0;
    };
    Progress progress() const;

signals:
    // Blocks `first` to `last` could not be read and were skipped (`error`: why).
    void unreadable(std::int64_t first, std::int64_t last, int error);
    void finished(const volume::SearchOutcome& outcome);

private:
    struct Run;
    std::shared_ptr<Run> current; // the search whose outcome counts
    QElapsedTimer clock;
};

} // namespace volume

Q_DECLARE_METATYPE(volume::SearchOutcome)
