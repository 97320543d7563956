#include "reader/engine/Threads.h"

#include <system_error>
#include <utility>

namespace reader::engine {

Threads& Threads::shared()
{
    // Never destroyed: the process ends with _exit, and a thread stuck in a read must still
    // find it when the read returns.
    static auto* threads = new Threads;
    return *threads;
}

Threads::~Threads()
{
    stop(std::chrono::milliseconds::max());
}

bool Threads::run(std::function<void()> work)
{
    std::unique_lock lock(mutex);
    if (stopping)
        return true;
    queued.push_back(std::move(work));
    if (idle >= queued.size()) {
        lock.unlock();
        workGiven.notify_one();
        return true;
    }
    if (threads.size() >= MostThreads)
        return true; // it waits for a thread to come free
    try {
        threads.emplace_back([this] { serve(); });
        ++alive;
    } catch (const std::system_error&) {
        // The system has no thread to give: the work is not taken (those there are may all be
        // stuck in reads).
        queued.pop_back();
        return false;
    }
    return true;
}

std::size_t Threads::count() const
{
    std::lock_guard lock(mutex);
    return alive;
}

std::size_t Threads::busy() const
{
    std::lock_guard lock(mutex);
    return working;
}

void Threads::serve()
{
    std::unique_lock lock(mutex);
    for (;;) {
        ++idle;
        workGiven.wait(lock, [this] { return stopping || !queued.empty(); });
        --idle;
        if (stopping)
            break;
        std::function<void()> work = std::move(queued.front());
        queued.pop_front();
        ++working;
        lock.unlock();
        work();
        work = nullptr; // what it holds is let go of before the thread waits again
        lock.lock();
        --working;
    }
    --alive;
    threadEnded.notify_all();
}

bool Threads::stop(std::chrono::milliseconds wait)
{
    std::vector<std::thread> ending;
    bool all = false;
    {
        std::unique_lock lock(mutex);
        stopping = true;
        queued.clear();
        workGiven.notify_all();
        if (wait == std::chrono::milliseconds::max())
            threadEnded.wait(lock, [this] { return alive == 0; });
        else
            threadEnded.wait_for(lock, wait, [this] { return alive == 0; });
        all = alive == 0;
        if (all)
            ending.swap(threads);
    }
    for (std::thread& thread : ending)
        thread.join();
    return all;
}

} // namespace reader::engine
