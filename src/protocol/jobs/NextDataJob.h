#pragma once

#include "protocol/Job.h"
#include "protocol/Limits.h"

#include <cstdint>
#include <optional>

namespace protocol::jobs {

// The next block after a place (or the last before it) that holds a byte other than 0: holes
// of a sparse file are passed over at once, without reading them.
struct NextDataJob {
    static constexpr JobKind kind = 5;
    struct Params {
        std::int64_t from = 0; // forwards: blocks after this one; backwards: blocks before it
        bool forward = true;
        std::int64_t size = 0; // the volume's size in bytes
    };
    using Items = NoItems;
    struct Result {
        std::optional<std::int64_t> block; // the block found
        std::int64_t reached = 0;          // the block the look went up to (the end or the start)
        std::int64_t unreadableBlocks = 0; // passed over: what they hold is not known
        std::int64_t holeBytes = 0;        // of holes, passed over unread
        bool cancelled = false;
        int error = 0;
    };
    static constexpr std::uint32_t paramsCap = 1 * limits::KiB;
    static constexpr std::uint32_t itemsCap = 0;
    static constexpr std::uint32_t resultCap = 1 * limits::KiB;

    template <class V, class P> static void params(V& v, P& p)
    {
        v.number(p.from, 0, limits::MaxBlock - 1);
        v.flag(p.forward);
        v.number(p.size, 0, limits::MaxBlock * 512);
    }
    template <class V, class R> static void result(V& v, R& r)
    {
        bool found = r.block.has_value();
        std::int64_t block = r.block.value_or(0);
        v.flag(found);
        v.number(block, 0, limits::MaxBlock);
        v.number(r.reached, 0, limits::MaxBlock);
        v.number(r.unreadableBlocks, 0);
        v.number(r.holeBytes, 0);
        v.flag(r.cancelled);
        v.number(r.error, 0, limits::MaxErrno);
        if constexpr (V::Reading)
            if (found)
                r.block = block;
    }
    static std::int64_t startsAt(const Params& p) { return p.from * 512; }
    // The result of a look that could not run, or ended without one: why.
    static Result failed(int error, const Params& p)
    {
        Result r;
        r.error = error;
        r.reached = p.from;
        return r;
    }
};

} // namespace protocol::jobs
