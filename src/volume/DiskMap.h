#pragma once

#include "core/RescueMap.h"
#include "layout/FileIndex.h"
#include "layout/VolumeLayout.h"
#include "protocol/Content.h"
#include "protocol/jobs/ContentJob.h"
#include "volume/UnreadableMap.h"
#include "volume/jobs/JobHandle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace volume {

class Session;

// What the disk map draws, layer by layer, as runs of blocks: each run a stretch of the volume
// of one kind, with its words.
struct MapRun {
    enum class Layer { Layout, Allocation, Content, Reading };
    Layer layer = Layer::Layout;
    std::int64_t first = 0; // blocks, inclusive
    std::int64_t last = 0;
    QString kind;   // "partition", "file system", "gap", "table"; "data", "metadata", "free",
                    // "free, holds data"; "zeros", "one byte", "low entropy", "high entropy",
                    // "not read yet", "unreadable"; "unreadable", "non-tried", "non-trimmed",
                    // "non-scraped", "bad", "finished"
    QString detail; // what it is: "Partition 1 \"alpha\" (Linux filesystem)", "ext4 \"ALPHA\""
    double entropy = -1; // content: the mean bits a byte, where known
    bool operator==(const MapRun&) const = default;
};

// Partitions and file systems as bands, the table's structures, the gaps between partitions and
// the unused ends of partitions: every block of [0, blocks) in exactly one run.
std::vector<MapRun> layoutRuns(const layout::VolumeLayout& layout, std::int64_t blocks);
// The file systems' allocation, from their indexes: data, metadata and free blocks, and free
// blocks that are not all zeros ("free, holds data": where deleted files may be).
std::vector<MapRun> allocationRuns(const std::vector<std::shared_ptr<const layout::FileSystemIndex>>& indexes,
                                   const std::vector<protocol::ContentUnit>& units, std::int64_t unitBytes);
// The content pass's units, joined where they are of a kind; entropy below 6 bits a byte is low.
// The blocks in `unreadable` are "unreadable", and no others but units of which nothing was read.
std::vector<MapRun> contentRuns(const std::vector<protocol::ContentUnit>& units, std::int64_t unitBytes, std::int64_t blocks,
                                const UnreadableMap* unreadable = nullptr);
// What could not be read, and while a save runs, its map's phases.
std::vector<MapRun> readingRuns(const UnreadableMap& unreadable, const core::RescueMap* rescue, std::int64_t blocks);
// The runs as CSV: layer, kind, first and last block, blocks, detail, entropy. A header first.
QByteArray mapCsv(const std::vector<MapRun>& runs);
// The entropy below which mixed bytes count as low (text, code, tables), in bits a byte.
constexpr double LowEntropy = 6.0;

// The content pass of one session's volume and what it found, kept with the session (made
// when its map is first opened): units of protocol::contentUnitFor(size) bytes, summed up in
// the reader at the disk's own speed, with progress and Cancel.
class DiskMap : public QObject {
    Q_OBJECT

public:
    explicit DiskMap(Session* session);

    // Starts the pass where there is no result yet (or again after a cancel); false when the
    // volume has no size or its reader is not ready.
    bool startContent();
    void cancelContent();
    bool running() const { return pass.running(); }
    std::int64_t unitBytes() const { return unit; }
    const std::vector<protocol::ContentUnit>& units() const { return found; }
    // How far the pass has got: units summed up so far, of all, and for how long.
    std::int64_t unitsDone() const { return done; }
    std::int64_t elapsedMs() const { return clock.isValid() ? clock.elapsed() : 0; }
    bool complete() const { return !found.empty() && done == static_cast<std::int64_t>(found.size()); }

signals:
    // Units have been summed up (or the pass has begun or ended).
    void changed();
    // The pass has ended: what to say (complete, cancelled, or why it stopped).
    void ended(const QString& text);

private:
    QPointer<Session> session;
    JobHandle<protocol::jobs::ContentJob> pass; // on the session's reader
    std::int64_t unit = 0;
    std::int64_t done = 0;
    std::vector<protocol::ContentUnit> found;
    QElapsedTimer clock;
};

} // namespace volume
