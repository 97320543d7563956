/*
 * Indexes the file systems of a volume on a detached thread and reports progress, indexes and
 * problems as signals on the owner's thread. index() starts a run that the object and the thread
 * share, and the indexing callbacks post through it. cancel() drops that run, after which nothing
 * it posts is delivered, so a newer run is never mixed with an older one. The thread reads the
 * volume through the function that readerFor() makes.
 */
#include "volume/FileIndexer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace volume {

FileIndexer::FileIndexer(QObject* parent)
    : QObject(parent)
{
}

// The thread is not waited for: it may outlive this object, and dropping the run keeps it from
// reaching the object afterwards.
FileIndexer::~FileIndexer() { cancel(); }

void FileIndexer::cancel()
{
    if (!current)
        return;
    current->drop();
    current.reset();
}

// The returned function gives the number of bytes read, or -1 on failure. It holds the handle by
// shared_ptr, so the volume's handle lives as long as the reader does.
layout::VolumeReader readerFor(std::shared_ptr<const VolumeHandle> source)
{
    return [source](std::int64_t offset, char* buffer, std::size_t length) -> long long {
        if (offset < 0)
            return -1;
        const std::int64_t align = source->readsDirectly() && source->sectorSize() > 0 ? source->sectorSize() : 1;
        if (align == 1) {
            const VolumeHandle::SpanRead read = source->readSpan(offset, buffer, length);
            return read.error != 0 ? -1 : static_cast<long long>(read.count);
        }
        // Direct reads take whole sectors into an aligned buffer; the bytes asked for are cut
        // from them.
        const std::int64_t start = offset - offset % align;
        const std::int64_t end = offset + static_cast<std::int64_t>(length);
        // With 512-byte sectors, offset 700 and length 100 give start 512, end 800 and alignedEnd
        // 1024: one sector is read.
        const std::int64_t alignedEnd = (end + align - 1) / align * align;
        const auto size = static_cast<std::size_t>(alignedEnd - start);
        // aligned_alloc() is given a multiple of the alignment, so the allocation may be larger
        // than the size that is read.
        const std::size_t allocation = (size + VolumeHandle::SpanAlignment - 1) / VolumeHandle::SpanAlignment
                                       * VolumeHandle::SpanAlignment;
        std::unique_ptr<char, decltype(&std::free)> sectors(
            static_cast<char*>(std::aligned_alloc(VolumeHandle::SpanAlignment, allocation)), &std::free);
        if (!sectors)
            return -1;
        const VolumeHandle::SpanRead read = source->readSpan(start, sectors.get(), size);
        if (read.error != 0)
            return -1;
        // The bytes before the offset do not count. In the example a full sector leaves 512 - 188
        // = 324, cut to the 100 asked for; a read that stops before the offset goes negative and
        // becomes 0.
        const std::int64_t got = static_cast<std::int64_t>(read.count) - (offset - start);
        const std::int64_t count = std::clamp<std::int64_t>(got, 0, static_cast<std::int64_t>(length));
        std::memcpy(buffer, sectors.get() + (offset - start), static_cast<std::size_t>(count));
        return count;
    };
}

void FileIndexer::index(std::shared_ptr<const VolumeHandle> source, std::int64_t sizeBytes,
                        const layout::VolumeLayout& layout)
{
    cancel();
    std::vector<layout::Region> fileSystems;
    for (const layout::Region& region : layout.regions())
        if (region.kind == layout::Region::Kind::FileSystem && layout::indexable(region.name))
            fileSystems.push_back(region);
    if (fileSystems.empty() || !source)
        return;
    auto run = std::make_shared<Run>(this);
    current = run;
    // The thread captures copies and shared pointers but not this; the owner is reached only
    // through posted functions.
    std::thread([source = std::move(source), sizeBytes, fileSystems, run] {
        auto post = [&run](auto deliver) { run->post(deliver); };
        const layout::VolumeReader read = readerFor(source);
        for (const layout::Region& fileSystem : fileSystems) {
            const QString name = QString::fromStdString(fileSystem.detail);
            layout::IndexCallbacks callbacks;
            callbacks.cancelled = [&run] { return run->cancel.load(); };
            callbacks.progress = [&](int percent) {
                const QString text = FileIndexer::tr("Indexing %1: %2 %").arg(name).arg(percent);
                post([text](FileIndexer* owner) { emit owner->progress(text); });
            };
            // An index can be announced here while indexing still goes on, so indexed() may be
            // emitted more than once for one file system.
            callbacks.allocationKnown = [&](std::shared_ptr<const layout::FileSystemIndex> index) {
                post([index](FileIndexer* owner) { emit owner->indexed(index); });
            };
            callbacks.log = [&](const std::string& line) {
                const QString text = QString::fromStdString(line);
                post([text](FileIndexer* owner) { emit owner->problem(text); });
            };
            callbacks.progress(0);
            std::shared_ptr<const layout::FileSystemIndex> index =
                layout::indexFileSystem(read, sizeBytes, fileSystem, callbacks);
            // A dropped run also skips the file systems that remain.
            if (run->cancel.load())
                return;
            if (index)
                post([index](FileIndexer* owner) { emit owner->indexed(index); });
        }
        // Clearing current happens on the owner's thread. If a newer run has taken over, this one
        // was dropped and the function is not run, so it cannot clear the newer one.
        post([](FileIndexer* owner) {
            owner->current.reset();
            emit owner->progress(QString());
        });
    }).detach();
}

} // namespace volume
