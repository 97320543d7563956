#pragma once

#include <QMetaObject>

#include <atomic>
#include <memory>
#include <mutex>

namespace volume {

// The link between work on a thread of its own and the object that started it: the work posts
// what it has to tell to the object's thread, and is heard only while the object still counts
// on it. Dropping the run (for a newer one, a cancel, or the object's end) cuts the link at once
// and asks the work to stop; the work may go on for a while (a read cannot be interrupted) and
// ends unheard. Hold it by shared_ptr, on both sides.
template <class Owner> class BackgroundRun : public std::enable_shared_from_this<BackgroundRun<Owner>> {
public:
    explicit BackgroundRun(Owner* owner)
        : owner(owner)
    {
    }
    virtual ~BackgroundRun() = default;

    // Set when the run is dropped: the work looks at it between steps.
    std::atomic<bool> cancel{false};

    // Cuts the link and asks the work to stop. On the owner's thread.
    void drop()
    {
        cancel = true;
        std::lock_guard lock(mutex);
        owner = nullptr;
    }

    // Runs deliver(owner) on the owner's thread, unless the run is dropped before it gets there.
    template <class Deliver> void post(Deliver deliver)
    {
        std::lock_guard lock(mutex);
        if (!owner)
            return;
        Owner* to = owner;
        QMetaObject::invokeMethod(
            to, [self = this->shared_from_this(), to, deliver] { if (self->owner == to) deliver(to); },
            Qt::QueuedConnection);
    }

private:
    std::mutex mutex;
    Owner* owner; // null once dropped; only ever changed on the owner's thread
};

} // namespace volume
