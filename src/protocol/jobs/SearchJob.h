#pragma once

#include "protocol/Job.h"
#include "protocol/Limits.h"
#include "protocol/Search.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace protocol::jobs {

// A search of the volume for a pattern, forwards or backwards from a place: the first hit.
struct SearchJob {
    static constexpr JobKind kind = 1;
    struct Params {
        std::vector<std::uint8_t> pattern;
        std::vector<bool> anyCase; // which of the pattern's bytes match either case
        bool forward = true;
        std::int64_t from = 0;
        std::int64_t size = -1;
    };
    using Items = NoItems;
    using Result = SearchOutcome;
    static constexpr std::uint32_t paramsCap = 4 * limits::MiB; // a pattern and its other case
    static constexpr std::uint32_t itemsCap = 0;
    static constexpr std::uint32_t resultCap = 1 * limits::KiB;

    template <class V, class P> static void params(V& v, P& m)
    {
        // Which of the pattern's bytes match either case: one byte each, 0 or 1.
        std::vector<std::uint8_t> folds;
        if constexpr (!V::Reading) {
            folds.assign(m.pattern.size(), 0);
            for (std::size_t i = 0; i < folds.size() && i < m.anyCase.size(); ++i)
                folds[i] = m.anyCase[i] ? 1 : 0;
        }
        v.bytes(m.pattern, limits::MaxPattern);
        v.bytes(folds, limits::MaxPattern);
        v.flag(m.forward);
        v.number(m.from, 0);
        v.number(m.size, -1);
        v.check([&] {
            return !m.pattern.empty() && folds.size() == m.pattern.size()
                   && std::all_of(folds.begin(), folds.end(), [](std::uint8_t f) { return f <= 1; });
        });
        if constexpr (V::Reading)
            m.anyCase.assign(folds.begin(), folds.end());
    }
    template <class V, class R> static void result(V& v, R& o)
    {
        bool hit = o.hit.has_value();
        std::int64_t at = o.hit.value_or(0);
        v.flag(hit);
        v.number(at);
        v.number(o.rangeStart, 0);
        v.number(o.rangeEnd, 0);
        v.number(o.unreadableBlocks, 0);
        v.number(o.skippedBytes, 0);
        v.flag(o.cancelled);
        v.flag(o.directRefused);
        v.number(o.error, 0, limits::MaxErrno);
        v.check([&] { return (!hit || at >= 0) && o.rangeEnd >= o.rangeStart; });
        if constexpr (V::Reading)
            if (hit)
                o.hit = at;
    }
    // What the reader is asked for a search as the window makes it.
    static Params of(const SearchRequest& request)
    {
        Params p;
        if (request.pattern) {
            p.pattern = request.pattern->patternBytes();
            p.anyCase = request.pattern->anyCaseBytes();
        }
        p.forward = request.forward;
        p.from = request.from;
        p.size = request.size;
        return p;
    }
    static std::int64_t startsAt(const Params& p) { return p.from; }
    // Ended before its result came (the reader stopped): searched as far as it had got.
    static void reached(Result& r, std::int64_t position) { r.rangeStart = r.rangeEnd = position; }
    // The result of a job that could not run, or ended without one: why.
    static Result failed(int error, const Params& params)
    {
        Result r;
        r.error = error;
        r.rangeStart = r.rangeEnd = params.from;
        return r;
    }
};

} // namespace protocol::jobs
