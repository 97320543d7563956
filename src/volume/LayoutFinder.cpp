#include "volume/LayoutFinder.h"

#include "layout/LayoutProbe.h"
#include "platform/VolumeFile.h"

#include <QMetaObject>

#include <cstring>
#include <mutex>
#include <thread>

namespace volume {

// Shared by a find's thread and this object: the thread answers only while it is valid.
struct LayoutFinder::Token {
    std::mutex mutex;
    LayoutFinder* finder = nullptr; // null once the answer no longer counts
};

LayoutFinder::LayoutFinder(QObject* parent)
    : QObject(parent)
{
}

LayoutFinder::~LayoutFinder() { cancel(); }

void LayoutFinder::cancel()
{
    if (!current)
        return;
    std::lock_guard lock(current->mutex);
    current->finder = nullptr;
    current.reset();
}

void LayoutFinder::find(std::shared_ptr<const VolumeHandle> source, std::int64_t sizeBytes)
{
    cancel();
    auto token = std::make_shared<Token>();
    token->finder = this;
    current = token;
    // The probe reads through the page cache, with a descriptor of its own: the volume's may
    // read directly, which the libraries cannot. It holds no lock and is the probe's alone, so
    // the volume can be closed and opened again while the probe goes on.
    const platform::FileHandle fd = platform::reopenForReading(source->descriptor());
    if (fd == platform::InvalidHandle) {
        const QString reason = QString::fromLocal8Bit(std::strerror(platform::lastError()));
        QMetaObject::invokeMethod(
            this, [this, token, reason] { if (token == current) emit failed(reason); }, Qt::QueuedConnection);
        return;
    }
    std::thread([fd, sizeBytes, token] {
        const layout::VolumeLayout layout = layout::probe(fd, sizeBytes);
        platform::closeHandle(fd);
        // Posted only while the finder is there; heard only if no newer find has begun.
        std::lock_guard lock(token->mutex);
        if (LayoutFinder* finder = token->finder) {
            QMetaObject::invokeMethod(
                finder, [finder, token, layout] { if (token == finder->current) emit finder->found(layout); },
                Qt::QueuedConnection);
        }
    }).detach();
}

} // namespace volume
