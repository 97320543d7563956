// The matcher against std::search: a haystack, a pattern (taken from the haystack or from the
// input), either case or not, and the haystack split into chunks at places the input chooses,
// fed forwards and backwards with an unreadable stretch now and then. Every first and last hit
// must be the one std::search finds in the bytes that were not skipped.
#include "core/ByteSearch.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// Reads the input from the front, a byte at a time; zeros once it has run out.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t take()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
};

std::uint8_t folded(std::uint8_t b, bool anyCase) { return anyCase && b >= 'A' && b <= 'Z' ? b + 32 : b; }

// The first (or last) hit that lies wholly outside the gaps, or -1.
std::int64_t reference(const std::vector<std::uint8_t>& hay, const std::vector<bool>& gap,
                       const std::vector<std::uint8_t>& pattern, bool anyCase, bool forward)
{
    std::int64_t found = -1;
    for (std::size_t at = 0; at + pattern.size() <= hay.size(); ++at) {
        bool ok = true;
        for (std::size_t i = 0; i < pattern.size() && ok; ++i)
            ok = !gap[at + i] && folded(hay[at + i], anyCase) == folded(pattern[i], anyCase);
        if (ok) {
            found = static_cast<std::int64_t>(at);
            if (forward)
                return found;
        }
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    const std::uint8_t shape = in.take();
    const bool anyCase = shape & 1;
    const std::size_t patternSize = 1 + in.take() % 12;
    const std::size_t haySize = in.take() * 4 + in.take() % 4;
    std::vector<std::uint8_t> hay(haySize);
    const int alphabet = 1 + in.take(); // few values make many near misses
    for (auto& b : hay)
        b = static_cast<std::uint8_t>("aAbB\0\xff"[in.take() % 6] + (in.take() % alphabet));
    std::vector<std::uint8_t> pattern(patternSize);
    if ((shape & 2) && haySize >= patternSize) {
        const std::size_t from = in.take() * 7 % (haySize - patternSize + 1);
        std::copy_n(hay.begin() + static_cast<std::ptrdiff_t>(from), patternSize, pattern.begin());
    } else {
        for (auto& b : pattern)
            b = static_cast<std::uint8_t>("aAbB\0\xff"[in.take() % 6] + (in.take() % alphabet));
    }
    const core::ByteSearch search(pattern, std::vector<bool>(patternSize, anyCase));

    const std::vector<bool> none(haySize, false);
    auto asIndex = [](std::size_t i) { return i == core::ByteSearch::NotFound ? -1 : static_cast<std::int64_t>(i); };
    if (asIndex(search.findFirst(hay.data(), hay.size())) != reference(hay, none, pattern, anyCase, true)
        || asIndex(search.findLast(hay.data(), hay.size())) != reference(hay, none, pattern, anyCase, false))
        std::abort();

    // Chunks and gaps, the same for both directions.
    std::vector<std::pair<std::size_t, bool>> chunks; // length, skipped
    std::vector<bool> gap(haySize, false);
    for (std::size_t at = 0; at < haySize;) {
        const std::size_t length = std::min<std::size_t>(1 + in.take() % 40, haySize - at);
        const bool skipped = (in.take() % 8) == 0;
        chunks.emplace_back(length, skipped);
        std::fill_n(gap.begin() + static_cast<std::ptrdiff_t>(at), length, skipped);
        at += length;
    }
    const std::int64_t base = 1000;
    core::ForwardScan forwards(search, base);
    std::optional<std::int64_t> hit;
    std::size_t at = 0;
    for (const auto& [length, skipped] : chunks) {
        if (skipped)
            forwards.skip(static_cast<std::int64_t>(length));
        else if ((hit = forwards.feed(hay.data() + at, length)))
            break;
        at += length;
    }
    if (hit.value_or(base - 1) - base != reference(hay, gap, pattern, anyCase, true))
        std::abort();

    core::BackwardScan backwards(search, base + static_cast<std::int64_t>(haySize));
    hit.reset();
    at = haySize;
    for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
        at -= chunk->first;
        if (chunk->second)
            backwards.skip(static_cast<std::int64_t>(chunk->first));
        else if ((hit = backwards.feed(hay.data() + at, chunk->first)))
            break;
    }
    if (hit.value_or(base - 1) - base != reference(hay, gap, pattern, anyCase, false))
        std::abort();
    return 0;
}
