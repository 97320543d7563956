#pragma once

#include "reader/BlockSource.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace reader {

// Reads blocks on threads of its own, so that whoever asks is never held up by the device.
// Plain C++: the answers come through a callback on a reader thread.
//
// A read can block in the kernel for minutes and cannot be cancelled, so a request never waits
// behind an older one: each starts at once on a free reader, up to MaxInFlight reads at a time.
// When all of them are stuck, the newest request waits for the first to return (a request made
// meanwhile takes its place). A request for a block whose read is already under way joins that
// read, unless it asks to bypass the cache. Reads run on the reader's threads (engine::Threads),
// which are kept for the next read: destroying the BlockReader never waits for one; a read
// that returns afterwards is dropped, and the source is released when the last reader lets go
// of it.
class BlockReader {
public:
    static constexpr int MaxInFlight = protocol::MaxReadsInFlight;

    struct Answer {
        std::uint64_t request = 0; // the request this answers (the newest that joined the read)
        protocol::BlockRead read;
    };
    // Called on a reader thread, one answer at a time; must return quickly and must not call
    // back into this BlockReader. Never called once the destructor has begun.
    using Callback = std::function<void(const Answer&)>;

    BlockReader(std::shared_ptr<const BlockSource> source, Callback done);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Asks for block `number`. Returns the request's number: requests are numbered upwards from
    // 1, so a larger number is a newer request. A caller that numbers its requests itself gives
    // `id`, larger than every number before it.
    std::uint64_t request(std::int64_t number, bool bypassCache = false, std::uint64_t id = 0);

    // Reads under way that have not returned yet (0 to MaxInFlight).
    int busy() const;
    // True while a request waits for one of MaxInFlight stuck reads to return.
    bool waiting() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace reader
