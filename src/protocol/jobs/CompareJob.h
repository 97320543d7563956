#pragma once

#include "core/BlockMath.h"
#include "protocol/Compare.h"
#include "protocol/Job.h"
#include "protocol/Limits.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace protocol::jobs {

// A comparison of the reader's volume (the left side) with itself or with the peer volume it
// was given: the next or previous differing block, or every differing run of the range.
struct CompareJob {
    static constexpr JobKind kind = 3;
    struct Params {
        CompareRequest request;
        bool withPeer = false; // the right side is the peer volume, else the reader's own
    };
    // Differing runs of a pass over the whole range, in order.
    struct Items {
        std::vector<DiffRun> runs;
    };
    using Result = CompareOutcome;
    // The most bytes the runs of one frame of items carry.
    static constexpr std::size_t MaxRunsBytes = 4u << 20;
    // The most bytes of runs a pass over the whole range carries, for the list of what differs:
    // runs beyond come without their bytes.
    static constexpr std::int64_t MaxListedRunBytes = 64 << 20;
    static constexpr std::uint32_t paramsCap = 1 * limits::KiB + 2 * MaxUnknownAreas * 16 + 64;
    // Runs whose bytes fill MaxRunsBytes, and their places.
    static constexpr std::uint32_t itemsCap = 2 * MaxRunsBytes + 4 * limits::MiB;
    static constexpr std::uint32_t resultCap = 1 * limits::KiB;

    template <class V, class P> static void params(V& v, P& m)
    {
        auto& r = m.request;
        v.flag(m.withPeer);
        v.choice(r.mode, CompareRequest::Mode::Whole);
        v.number(r.leftStart, 0);
        v.number(r.rightStart, 0);
        v.number(r.leftSize, 0);
        v.number(r.rightSize, 0);
        v.number(r.length, -1);
        v.number(r.from, 0);
        v.flag(r.withBytes);
        // The sides begin at blocks, so that their blocks meet.
        v.check([&] { return r.leftStart % blockmath::BlockSize == 0 && r.rightStart % blockmath::BlockSize == 0; });
        for (auto* unknown : {&r.leftUnknown, &r.rightUnknown}) {
            v.list(
                *unknown, 16,
                [](auto& v, auto& area) {
                    v.number(area.first, 0);
                    v.number(area.end, 0);
                    v.check([&] { return area.end > area.first; });
                },
                MaxUnknownAreas);
            // In order and apart.
            v.check([unknown] {
                for (std::size_t i = 1; i < unknown->size(); ++i)
                    if ((*unknown)[i].first <= (*unknown)[i - 1].end)
                        return false;
                return true;
            });
        }
    }
    template <class V, class I> static void items(V& v, I& m)
    {
        v.list(m.runs, 8 + 8 + 8 + 4 + 4, [](auto& v, auto& r) {
            v.number(r.first, 0);
            v.number(r.last, 0);
            v.number(r.differing, 1);
            v.bytes(r.left, MaxRunBytes);
            v.bytes(r.right, MaxRunBytes);
            v.check([&] {
                return r.last >= r.first && r.last - r.first < MaxRunBytes && r.differing <= r.length()
                       && r.left.size() == r.right.size()
                       && (r.left.empty() || static_cast<std::int64_t>(r.left.size()) == r.length());
            });
        });
        // In order and apart.
        v.check([&] {
            for (std::size_t i = 1; i < m.runs.size(); ++i)
                if (m.runs[i].first <= m.runs[i - 1].last)
                    return false;
            return true;
        });
    }
    template <class V, class R> static void result(V& v, R& o)
    {
        bool found = o.block.has_value();
        std::int64_t block = o.block.value_or(0);
        v.flag(found);
        v.number(block, 0, limits::MaxBlock);
        v.number(o.selectFirst, 0);
        v.number(o.selectLast, 0);
        v.number(o.rangeStart, 0);
        v.number(o.rangeEnd, 0);
        v.number(o.comparedBytes, 0);
        v.number(o.holeBytes, 0);
        v.number(o.differingBytes, 0);
        v.number(o.runs, 0);
        v.number(o.notComparedBlocks, 0);
        v.number(o.leftLength, 0);
        v.number(o.rightLength, 0);
        v.flag(o.cancelled);
        v.flag(o.directRefused);
        v.number(o.error, 0, limits::MaxErrno);
        // A selection inside the block found; a range inside the longer side.
        v.check([&] {
            const std::int64_t longer = std::max(o.leftLength, o.rightLength);
            return o.rangeStart <= o.rangeEnd && o.rangeEnd <= longer
                   && (!found
                       || (o.selectFirst <= o.selectLast && o.selectFirst / blockmath::BlockSize == block
                           && o.selectLast / blockmath::BlockSize == block && o.selectLast < longer));
        });
        if constexpr (V::Reading)
            if (found)
                o.block = block;
    }
    static std::int64_t startsAt(const Params& p) { return p.request.from; }
    // The result of a job that could not run, or ended without one: why.
    static Result failed(int error, const Params&)
    {
        Result r;
        r.error = error;
        return r;
    }
};

} // namespace protocol::jobs
