#pragma once

#include "protocol/Content.h"
#include "protocol/Job.h"
#include "protocol/Limits.h"

#include <cstdint>
#include <vector>

namespace protocol::jobs {

// The disk map's content pass over the whole volume: a summary of each unit, in order.
struct ContentJob {
    static constexpr JobKind kind = 4;
    using Params = ContentRequest;
    // Summaries of units in order, from `firstUnit` on.
    struct Items {
        std::int64_t firstUnit = 0;
        std::vector<ContentUnit> units;
    };
    using Result = ContentOutcome;
    // The most units one frame of items carries.
    static constexpr std::size_t MaxUnitsSent = 64 * 1024;
    static constexpr std::uint32_t paramsCap = 1 * limits::KiB;
    static constexpr std::uint32_t itemsCap = 1 * limits::KiB + 19 * MaxUnitsSent + 8;
    static constexpr std::uint32_t resultCap = 1 * limits::KiB;

    template <class V, class P> static void params(V& v, P& r)
    {
        v.number(r.unitBytes, std::int64_t{4096});
        v.number(r.size, std::int64_t{1});
        // Whole pages, and no more units than a pass may have.
        v.check([&] { return r.unitBytes % 4096 == 0 && (r.size - 1) / r.unitBytes < MaxContentUnits; });
    }
    template <class V, class I> static void items(V& v, I& m)
    {
        v.number(m.firstUnit, std::int64_t{0}, MaxContentUnits - 1);
        v.list(
            m.units, 3,
            [](auto& v, auto& u) {
                v.number(u.kind, std::uint8_t{0}, std::uint8_t{ContentUnit::Unreadable});
                v.number(u.value);
                v.number(u.entropy);
                if (u.kind == ContentUnit::OneByte || u.kind == ContentUnit::Mixed) {
                    v.number(u.nonzero[0]);
                    v.number(u.nonzero[1]);
                }
            },
            MaxUnitsSent);
        v.check([&] { return m.firstUnit + static_cast<std::int64_t>(m.units.size()) <= MaxContentUnits; });
    }
    template <class V, class R> static void result(V& v, R& o)
    {
        v.number(o.units, std::int64_t{0}, MaxContentUnits);
        v.flag(o.cancelled);
        v.number(o.error, 0, limits::MaxErrno);
    }
    static std::int64_t startsAt(const Params&) { return 0; }
    // The result of a job that could not run, or ended without one: why.
    static Result failed(int error, const Params&)
    {
        Result r;
        r.error = error;
        return r;
    }
};

} // namespace protocol::jobs
