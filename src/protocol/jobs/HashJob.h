#pragma once

#include "protocol/Hash.h"
#include "protocol/Job.h"
#include "protocol/Limits.h"

#include <cstdint>

namespace protocol::jobs {

// Hashing a range of the volume with the digests asked for.
struct HashJob {
    static constexpr JobKind kind = 2;
    using Params = HashRequest;
    using Items = NoItems;
    using Result = HashOutcome;
    static constexpr std::size_t MaxFill = 4096; // the longest fill pattern
    static constexpr std::uint32_t paramsCap = 1 * limits::KiB + MaxFill;
    static constexpr std::uint32_t itemsCap = 0;
    static constexpr std::uint32_t resultCap = 1 * limits::KiB;

    template <class V, class P> static void params(V& v, P& r)
    {
        v.number(r.first, 0);
        v.number(r.end, 0);
        v.number(r.algorithms, std::uint8_t{1}, AllHashes);
        v.bytes(r.fill, MaxFill);
        v.flag(r.verifyStored);
        v.check([&] { return r.end >= r.first && !r.fill.empty(); });
    }
    template <class V, class R> static void result(V& v, R& o)
    {
        v.bytes(o.md5, 16);
        v.bytes(o.sha1, 20);
        v.bytes(o.sha256, 32);
        v.number(o.hashedBytes, 0);
        v.number(o.unreadableBlocks, 0);
        v.number(o.checksumBlocks, 0);
        v.flag(o.cancelled);
        v.flag(o.directRefused);
        v.number(o.error, 0, limits::MaxErrno);
        v.bytes(o.stored.md5, 16);
        v.bytes(o.stored.sha1, 20);
        // A digest is whole or not there.
        v.check([&] {
            return (o.md5.empty() || o.md5.size() == 16) && (o.sha1.empty() || o.sha1.size() == 20)
                   && (o.sha256.empty() || o.sha256.size() == 32) && (o.stored.md5.empty() || o.stored.md5.size() == 16)
                   && (o.stored.sha1.empty() || o.stored.sha1.size() == 20) && o.checksumBlocks <= o.unreadableBlocks;
        });
    }
    static std::int64_t startsAt(const Params& p) { return p.first; }
    // The result of a job that could not run, or ended without one: why.
    static Result failed(int error, const Params&)
    {
        Result r;
        r.error = error;
        return r;
    }
};

} // namespace protocol::jobs
