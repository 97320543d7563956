/*
 * Runs the search on a detached thread that shares a Run with this object: results come back as
 * closures posted through it, while progress is polled from its atomics.
 */
#include "volume/VolumeSearch.h"

#include <thread>

namespace volume {

// Shared by a search's thread and this object.
struct VolumeSearch::Run : BackgroundRun<VolumeSearch> {
    using BackgroundRun::BackgroundRun;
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
    current->drop();
    current.reset();
}

void VolumeSearch::start(std::shared_ptr<const VolumeHandle> volume, const SearchRequest& request)
{
    cancel();
    auto run = std::make_shared<Run>(this);
    current = run;
    clock.start();
    // Detached, so cancel() and the destructor never wait for a stuck read; the captured pointers
    // keep volume and run alive until the thread ends.
    std::thread([volume = std::move(volume), request, run] {
        auto post = [&run](auto deliver) { run->post(deliver); };
        const SearchOutcome outcome = runSearch(
            volume, request, run->cancel, &run->progress, [&post](std::int64_t first, std::int64_t last, int error) {
                post([first, last, error](VolumeSearch* owner) { emit owner->unreadable(first, last, error); });
            });
        // Reset comes before the signal, so a slot on finished() sees running() false and can
        // start another search without losing it here.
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
    // Relaxed loads: done and position may stem from slightly different moments.
    now.done = current->progress.done.load(std::memory_order_relaxed);
    now.position = current->progress.position.load(std::memory_order_relaxed);
    now.elapsedMs = clock.elapsed();
    return now;
}

} // namespace volume
