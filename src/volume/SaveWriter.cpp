/*
 * Writes a saved file and its map on one worker thread, fed by a queue. push() adds a job under
 * the mutex; run() takes it out, does the disk work with the mutex released and files a result
 * that done() collects. One condition variable serves both sides: it tells the worker of new jobs
 * or of the end, and waitIdle() of finished ones.
 */
#include "volume/SaveWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace volume {

// The thread starts here and uses the mutex, the queue and the flags at once, so `worker` has to
// stay the last member declared.
SaveWriter::SaveWriter(int file, std::function<void()> wakeOwner)
    : fd(file)
    , wake(std::move(wakeOwner))
    , worker([this] { run(); })
{
}

SaveWriter::~SaveWriter()
{
    {
        std::lock_guard lock(mutex);
        ending = true;
    }
    changed.notify_all();
    worker.join();
    if (fd >= 0)
        ::close(fd);
}

void SaveWriter::push(Job job)
{
    std::lock_guard lock(mutex);
    queue.push_back(std::move(job));
    changed.notify_all();
}

std::vector<SaveWriter::Done> SaveWriter::done()
{
    std::lock_guard lock(mutex);
    return std::exchange(finished, {});
}

void SaveWriter::waitIdle()
{
    std::unique_lock lock(mutex);
    // An empty queue is not enough: the job being worked on has already left it, and `busy` covers
    // that one.
    changed.wait(lock, [&] { return queue.empty() && !busy; });
}

void SaveWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queue.empty() || ending; });
            if (queue.empty())
                return;
            job = std::move(queue.front());
            queue.pop_front();
            busy = true;
        }
        Done result;
        result.kind = job.kind;
        result.area = job.area;
        result.received = job.received;
        switch (job.kind) {
        case Job::Kind::Write:
            result.error = write(job);
            break;
        case Job::Kind::Map:
            result.error = writeMapFile(job.path, job.text);
            break;
        case Job::Kind::Close:
            // What the map calls saved is on the disk before the map says so for the last time.
            if (fd >= 0 && ::fsync(fd) != 0)
                result.error = errno;
            if (fd >= 0 && ::close(fd) != 0 && result.error == 0)
                result.error = errno;
            // Cleared even when close() failed, so that the destructor does not close the same
            // number again.
            fd = -1;
            break;
        }
        {
            std::lock_guard lock(mutex);
            finished.push_back(result);
            busy = false;
        }
        changed.notify_all();
        // Called with the mutex released, so the callback may itself call done().
        wake();
    }
}

int SaveWriter::write(const Job& job)
{
    if (job.length == 0)
        return 0;
    const std::uint8_t* bytes = job.buffer->data() + job.start;
    std::size_t size = job.length;
    std::int64_t offset = job.offset;
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno; it is reported as a full disk, which also
        // keeps the loop from spinning.
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

int SaveWriter::writeMapFile(const std::string& path, const std::string& text)
{
    // A part that could not be written whole (a full disk) is removed, not left behind.
    const std::string part = path + ".part";
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    int error = out < 0 ? errno : 0;
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that after a crash `path` does not name a file whose text never
    // reached the disk.
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (out >= 0 && ::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(part.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0 && out >= 0)
        ::unlink(part.c_str());
    return error;
}

} // namespace volume
