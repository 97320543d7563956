#pragma once

#include "core/RescueMap.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace volume {

// The writing of Save blocks, on a thread of its own so that a slow target (a USB stick, a
// network share) never holds up the window: the saved file's bytes at their places, the map
// beside it (written whole and renamed over), and at the end the file synced and closed. Jobs are
// done in the order given; each one done is handed back, in order, to the thread that gave it
// (done(), after `wake` has told it that there is something).
class SaveWriter {
public:
    struct Job {
        enum class Kind { Write, Map, Close };
        Kind kind = Kind::Write;
        std::int64_t offset = 0;          // Write: where in the file
        std::shared_ptr<const std::vector<std::uint8_t>> buffer; // Write: what, `length` bytes
        std::size_t start = 0;            // from here in `buffer`
        std::size_t length = 0;
        std::optional<core::RescueMap::Area> area; // what the map is to say once it is written
        std::int64_t received = 0;        // Write: the bytes the reader sent that it stands for
        std::string path;                 // Map: the map's path
        std::string text;                 // Map: its text
    };
    struct Done {
        Job::Kind kind = Job::Kind::Write;
        std::optional<core::RescueMap::Area> area;
        std::int64_t received = 0;
        int error = 0; // the system error number of the first failure of this job, else 0
    };

    // Writes to `fd`, which it closes at the Close job (or when destroyed without one).
    SaveWriter(int fd, std::function<void()> wake);
    // Does what is queued, then ends.
    ~SaveWriter();
    SaveWriter(const SaveWriter&) = delete;
    SaveWriter& operator=(const SaveWriter&) = delete;

    // Queues `job`; never waits (the owner keeps what is queued small).
    void push(Job job);
    // The jobs done since the last call, in order.
    std::vector<Done> done();
    // Waits until every job queued is done.
    void waitIdle();

    // Writes `text` beside `path` and renames it over: a map on disk is always whole. The system
    // error number, or 0.
    static int writeMapFile(const std::string& path, const std::string& text);

private:
    void run();
    int write(const Job& job);


    int fd;
    std::function<void()> wake;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    std::vector<Done> finished;
    bool busy = false;
    bool ending = false;
    std::thread worker;
};

} // namespace volume
