#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace reader::engine {

// The reader's threads, every one of them: a block read, a pass's workers, a job, the sender.
// A thread is started when work finds none free and kept for the next work once done, so the
// count follows the most work there was at once, not how much there has been. Work never waits
// for other work to end (a read of a failing disk may not return for minutes): only past
// MostThreads does it wait for a thread to come free. Plain C++.
class Threads {
public:
    // Far more than the reader ever has busy at once (each kind of job has its own limit), so
    // that work waits for a thread only when something has gone wrong.
    static constexpr std::size_t MostThreads = 192;

    // The process's threads.
    static Threads& shared();

    Threads() = default;
    ~Threads(); // stops, waiting as long as it takes
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    // Runs `work` on a free thread, or a new one; never waits. Work given after stop() is
    // dropped; past MostThreads it waits for a thread to come free. False, and the work not
    // taken, when none is free and the system gives no new one.
    bool run(std::function<void()> work);

    // Threads there are, at work or waiting for it.
    std::size_t count() const;
    // Threads at work.
    std::size_t busy() const;

    // Takes no more work, drops the work not begun, and waits up to `wait` for the threads at
    // work to finish and end; joins every thread that has. True when all have. One stuck in a
    // read that never returns is left to end with the process.
    bool stop(std::chrono::milliseconds wait);

private:
    void serve();

    mutable std::mutex mutex;
    std::condition_variable workGiven;
    std::condition_variable threadEnded;
    std::deque<std::function<void()>> queued;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t working = 0;
    std::size_t alive = 0; // threads whose loop has not ended
    bool stopping = false;
};

} // namespace reader::engine
