#pragma once

#include "layout/FileIndex.h"
#include "volume/BackgroundRun.h"
#include "layout/VolumeLayout.h"
#include "volume/VolumeHandle.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace volume {

// Indexes the file systems of an open volume (layout::indexFileSystem), one after the other, on
// a thread of its own that starts once the layout is known, and tells the indexes on this
// object's thread: first each file system's allocation, then its whole index. Reads through the
// volume's own handle. Cancelled when the volume goes; closing never waits for it.
class FileIndexer : public QObject {
    Q_OBJECT

public:
    explicit FileIndexer(QObject* parent = nullptr);
    ~FileIndexer() override;

    // Starts indexing the file systems of `layout` on `source`, `sizeBytes` long, in place of
    // any indexing under way.
    void index(std::shared_ptr<const VolumeHandle> source, std::int64_t sizeBytes, const layout::VolumeLayout& layout);
    void cancel();

signals:
    // How far it has got, for the status bar: "Indexing ext4 "ALPHA": 42 %"; empty when done.
    void progress(const QString& text);
    // A file system's index: its allocation only, then (filesKnown) the whole of it.
    void indexed(std::shared_ptr<const layout::FileSystemIndex> index);
    // Something that could not be read, for the log.
    void problem(const QString& text);

private:
    using Run = BackgroundRun<FileIndexer>;
    std::shared_ptr<Run> current; // the indexing under way
};

// Reads bytes of the volume at any offset and length through `source`, in whole sectors
// where it reads directly.
layout::VolumeReader readerFor(std::shared_ptr<const VolumeHandle> source);

} // namespace volume

Q_DECLARE_METATYPE(std::shared_ptr<const layout::FileSystemIndex>)
