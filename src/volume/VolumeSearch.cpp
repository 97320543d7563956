#include "volume/VolumeSearch.h"

#include <QMetaObject>

#include <mutex>
#include <thread>

namespace volume {

// Shared by a search's thread and this object: the thread is heard only while `owner` is set.
struct VolumeSearch::Run {
    std::mutex mutex;
    VolumeSearch* owner = nullptr;
    std::atomic<bool> cancel{false};
    SearchProgress progress;
};

VolumeSearch::VolumeSearch(QObject* parent)
    : QObject(parent)
{
}

VolumeSearch::~VolumeSearch() { cancel(); }

void VolumeSearch::cancel()
{
    if (!current)
        return;
    current->cancel = true;
    std::lock_guard lock(current->mutex);
    current->owner = nullptr;
    current.reset();
}

void VolumeSearch::start(std::shared_ptr<const VolumeHandle> volume, const SearchRequest& request)
{
    cancel();
    auto run = std::make_shared<Run>();
    run->owner = this;
    current = run;
    clock.start();
    // Posted only while this object is there; heard only while the run is still the current one.
    auto post = [run](auto&& deliver) {
        std::lock_guard lock(run->mutex);
        if (VolumeSearch* owner = run->owner) {
            QMetaObject::invokeMethod(
                owner, [owner, run, deliver] { if (run == owner->current) deliver(owner); }, Qt::QueuedConnection);
        }
    };
    std::thread([volume = std::move(volume), request, run, post] {
        const SearchOutcome outcome = runSearch(
            volume, request, run->cancel, &run->progress, [&post](std::int64_t first, std::int64_t last, int error) {
                post([first, last, error](VolumeSearch* owner) { emit owner->unreadable(first, last, error); });
            });
        post([outcome](VolumeSearch* owner) {
            owner->current.reset();
            emit owner->finished(outcome);
        });
    }).detach();
}

VolumeSearch::Progress VolumeSearch::progress() const
{
    Progress now;
    if (!current)
        return now;
    now.done = current->progress.done.load(std::memory_order_relaxed);
    now.position = current->progress.position.load(std::memory_order_relaxed);
    now.elapsedMs = clock.elapsed();
    return now;
}

} // namespace volume
