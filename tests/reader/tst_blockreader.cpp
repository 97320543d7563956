// The block reader's core, without Qt: requests never wait behind a stuck read, the newest
// request wins, at most four reads are under way, and nothing waits for a read when the reader
// goes. Also built with ThreadSanitizer. Prints "N passed, N failed" and fails on any failure.
#include "Check.h"
#include "reader/BlockReader.h"
#include "reader/VolumeHandle.h"

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using protocol::BlockRead;
using reader::BlockReader;

namespace {

constexpr auto Deadline = std::chrono::seconds(10);

std::uint8_t fixtureByte(std::int64_t block, int i) { return static_cast<std::uint8_t>((block * 7 + i) & 0xFF); }

// A device whose reads of chosen blocks wait until the test lets them go, or fail.
class GatedSource : public reader::BlockSource {
public:
    BlockRead read(std::int64_t number, bool) const override
    {
        std::unique_lock lock(mutex);
        ++reads[number];
        changed.notify_all();
        changed.wait(lock, [&] { return gated.count(number) == 0; });
        BlockRead result;
        result.number = number;
        if (failing.count(number)) {
            result.error = EIO;
            return result;
        }
        for (int i = 0; i < 512; ++i)
            result.bytes[static_cast<std::size_t>(i)] = fixtureByte(number, i);
        result.count = 512;
        return result;
    }

    void gate(std::int64_t number)
    {
        std::lock_guard lock(mutex);
        gated.insert(number);
    }
    void fail(std::int64_t number)
    {
        std::lock_guard lock(mutex);
        failing.insert(number);
    }
    void release(std::int64_t number)
    {
        std::lock_guard lock(mutex);
        gated.erase(number);
        changed.notify_all();
    }
    void releaseAll()
    {
        std::lock_guard lock(mutex);
        gated.clear();
        changed.notify_all();
    }
    // Waits until block `number` has been read (or is being read) `count` times.
    bool waitForReads(std::int64_t number, int count) const
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Deadline, [&] { return reads[number] >= count; });
    }
    int readsOf(std::int64_t number) const
    {
        std::lock_guard lock(mutex);
        return reads[number];
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable std::map<std::int64_t, int> reads;
    std::set<std::int64_t> gated;
    std::set<std::int64_t> failing;
};

// The answers the callback delivers, on the reader threads.
class Answers {
public:
    BlockReader::Callback callback()
    {
        return [this](const BlockReader::Answer& answer) {
            std::lock_guard lock(mutex);
            list.push_back(answer);
            arrived.notify_all();
        };
    }
    // The answer to `request`, waiting for it up to the deadline.
    bool waitFor(std::uint64_t request, BlockReader::Answer* found = nullptr)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, Deadline, [&] {
            for (const BlockReader::Answer& answer : list) {
                if (answer.request == request) {
                    if (found)
                        *found = answer;
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<BlockReader::Answer> all()
    {
        std::lock_guard lock(mutex);
        return list;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<BlockReader::Answer> list;
};

bool holdsFixtureBlock(const BlockRead& read, std::int64_t number)
{
    if (!read.complete() || read.number != number)
        return false;
    for (int i = 0; i < 512; ++i)
        if (read.bytes[static_cast<std::size_t>(i)] != fixtureByte(number, i))
            return false;
    return true;
}

// Waits until `condition` holds, up to the deadline.
bool eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void newerRequestDoesNotWaitForAStuckRead()
{
    auto source = std::make_shared<GatedSource>();
    source->gate(20);
    Answers answers;
    BlockReader reader(source, answers.callback());
    const std::uint64_t slow = reader.request(20);
    CHECK(source->waitForReads(20, 1));
    const std::uint64_t quick = reader.request(3);
    CHECK(quick > slow);
    BlockReader::Answer answer;
    CHECK(answers.waitFor(quick, &answer));
    CHECK(holdsFixtureBlock(answer.read, 3));
    CHECK(eventually([&] { return reader.busy() == 1; })); // block 20 is still being read
    CHECK(!reader.waiting());

    // The late answer still comes, marked as the older request's.
    source->release(20);
    CHECK(answers.waitFor(slow, &answer));
    CHECK(holdsFixtureBlock(answer.read, 20));
}

void atMostFourReadsThenTheNewestWaits()
{
    auto source = std::make_shared<GatedSource>();
    Answers answers;
    BlockReader reader(source, answers.callback());
    for (std::int64_t block = 10; block < 14; ++block) {
        source->gate(block);
        reader.request(block);
        CHECK(source->waitForReads(block, 1));
    }
    CHECK(reader.busy() == BlockReader::MaxInFlight);
    CHECK(!reader.waiting());
    const std::uint64_t older = reader.request(5);
    const std::uint64_t newest = reader.request(6);
    CHECK(reader.waiting());
    CHECK(source->readsOf(5) == 0);

    // The first reader to return takes the newest request; the one it replaced is dropped.
    source->release(12);
    BlockReader::Answer answer;
    CHECK(answers.waitFor(newest, &answer));
    CHECK(holdsFixtureBlock(answer.read, 6));
    CHECK(!reader.waiting());
    CHECK(source->readsOf(5) == 0);
    source->releaseAll();
    CHECK(eventually([&] { return reader.busy() == 0; })); // every answer is in by now
    for (const BlockReader::Answer& answer : answers.all())
        CHECK(answer.request != older);
}

void sameBlockJoinsTheReadUnderWay()
{
    auto source = std::make_shared<GatedSource>();
    source->gate(7);
    Answers answers;
    BlockReader reader(source, answers.callback());
    const std::uint64_t first = reader.request(7);
    CHECK(source->waitForReads(7, 1));
    const std::uint64_t again = reader.request(7); // joins: no second read of a stuck block
    CHECK(reader.busy() == 1);
    const std::uint64_t fresh = reader.request(7, true); // from the device: a read of its own
    CHECK(source->waitForReads(7, 2));
    source->release(7);
    CHECK(answers.waitFor(again));
    CHECK(answers.waitFor(fresh));
    CHECK(eventually([&] { return reader.busy() == 0; }));
    for (const BlockReader::Answer& answer : answers.all())
        CHECK(answer.request != first);
    CHECK(source->readsOf(7) == 2);
}

void failuresAreAnswersToo()
{
    auto source = std::make_shared<GatedSource>();
    source->fail(9);
    Answers answers;
    BlockReader reader(source, answers.callback());
    BlockReader::Answer answer;
    CHECK(answers.waitFor(reader.request(9), &answer));
    CHECK(answer.read.error == EIO);
    CHECK(!answer.read.complete());
    CHECK(answer.read.number == 9);
}

void goingAwayNeverWaitsForARead()
{
    auto source = std::make_shared<GatedSource>();
    std::weak_ptr<GatedSource> watch = source;
    source->gate(1);
    source->gate(2);
    Answers answers;
    {
        BlockReader reader(source, answers.callback());
        reader.request(1);
        reader.request(2);
        CHECK(source->waitForReads(1, 1));
        CHECK(source->waitForReads(2, 1));
    } // returns at once although both reads are stuck
    GatedSource* raw = source.get();
    source.reset();
    CHECK(!watch.expired()); // the stuck readers still hold the device
    raw->releaseAll();
    CHECK(eventually([&] { return watch.expired(); })); // let go of when they return
    CHECK(answers.all().empty()); // and nobody was told
}

// A real file through the volume handle: whole blocks, the short one at the end, past the end.
void readsAFile()
{
    char name[] = "/tmp/morvane-reader-XXXXXX";
    const int fd = ::mkstemp(name);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    ::unlink(name);
    std::vector<std::uint8_t> bytes;
    for (std::int64_t block = 0; block < 3; ++block)
        for (int i = 0; i < 512; ++i)
            bytes.push_back(fixtureByte(block, i));
    bytes.resize(bytes.size() + 100, 0xAB);
    CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));

    auto handle = std::make_shared<reader::VolumeHandle>(fd);
    CHECK(handle->sectorSize() == 0); // not a block device: buffered reads
    CHECK(!handle->readsDirectly());
    Answers answers;
    BlockReader reader(handle, answers.callback());
    BlockReader::Answer answer;
    CHECK(answers.waitFor(reader.request(2), &answer));
    CHECK(holdsFixtureBlock(answer.read, 2));
    CHECK(answers.waitFor(reader.request(3, true), &answer));
    CHECK(answer.read.error == 0 && answer.read.count == 100);
    CHECK(answer.read.volumeSize == 3 * 512 + 100);
    CHECK(answers.waitFor(reader.request(4), &answer));
    CHECK(answer.read.error == 0 && answer.read.count == 0);
}

// Threads of this process, as the system counts them.
int threadsOfProcess()
{
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

// A read is done on a thread kept for the next: a thousand reads, one after another, leave the
// process with the threads it had after the first.
void threadsStayFlatOverManyReads()
{
    auto source = std::make_shared<GatedSource>();
    Answers answers;
    BlockReader reader(source, answers.callback());
    CHECK(answers.waitFor(reader.request(0)));
    const int before = threadsOfProcess();
    bool all = true;
    for (int i = 1; i <= 1000 && all; ++i)
        all = answers.waitFor(reader.request(i % 64));
    CHECK(all);
    CHECK(threadsOfProcess() <= before + 1);
}

} // namespace

int main()
{
    newerRequestDoesNotWaitForAStuckRead();
    atMostFourReadsThenTheNewestWaits();
    sameBlockJoinsTheReadUnderWay();
    failuresAreAnswersToo();
    goingAwayNeverWaitsForARead();
    readsAFile();
    threadsStayFlatOverManyReads();
    return report();
}
