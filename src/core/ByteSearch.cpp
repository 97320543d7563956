/*
 * Finds a byte pattern in memory or in data that arrives in chunks, and turns typed hex or text
 * into such a pattern. ByteSearch picks two bytes of the pattern that are likely to be rare, looks
 * for places where one or both fit, and compares the whole pattern only there. ForwardScan and
 * BackwardScan run it over successive chunks and carry over the edge of the data already seen, so
 * that a hit across a boundary is found too. Chunks must therefore adjoin one another in the
 * direction of the scan, and a gap must be announced with skip.
 */
#include "core/ByteSearch.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core {

namespace {

// Plain ranges, independent of the locale: a byte above 0x7F is never a letter.
bool isAsciiLetter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// How often a byte turns up on a typical disk, in made-up units: empty space is zeros or ones,
// and text is mostly lower-case letters and spaces. Only the order matters.
constexpr std::array<int, 256> frequencies()
{
    std::array<int, 256> f{};
    for (int b = 0; b < 256; ++b) {
        // The assignments run from the general to the special, and the later one wins: 'e' passes
        // through 100 and 200 and ends at 300, and a space starts as 100 and ends at 500.
        int score = 40; // bytes above 0x7F: code, compressed data, other scripts
        if (b < 0x20)
            score = 60;
        else if (b < 0x7F)
            score = 100; // punctuation
        if (b >= '0' && b <= '9')
            score = 150;
        if (b >= 'A' && b <= 'Z')
            score = 150;
        if (b >= 'a' && b <= 'z')
            score = 200;
        f[static_cast<std::size_t>(b)] = score;
    }
    for (char c : {'e', 't', 'a', 'o', 'i', 'n', 's', 'r', 'h', 'l', 'd'})
        f[static_cast<unsigned char>(c)] = 300;
    for (char c : {'\t', '\n', '\r'})
        f[static_cast<unsigned char>(c)] = 150;
    f[' '] = 500;
    f[0xFF] = 900;
    f[0x00] = 1000;
    return f;
}
constexpr std::array<int, 256> Frequency = frequencies();

constexpr std::size_t NotFound = ByteSearch::NotFound;
using Lane = ByteSearch::Lane;

#if defined(__x86_64__)
bool haveAvx2()
{
    // The processor is asked once. The pair functions contain AVX2 instructions whatever the build
    // targets, so they may run only after this has returned true.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// The first place i in [from, last] where data[i + a] and data[i + b] both match, or NotFound.
__attribute__((target("avx2"))) std::size_t nextPair(const std::uint8_t* data, std::size_t from, std::size_t last,
                                                     std::size_t a, Lane la, std::size_t b, Lane lb)
{
    // A byte is ORed with the fold before it is compared: with fold 0x20, 'K' (0x4B) becomes 0x6B
    // and equals the stored 'k'. A fold of 0 leaves the byte as it is.
    const __m256i valueA = _mm256_set1_epi8(static_cast<char>(la.value));
    const __m256i foldA = _mm256_set1_epi8(static_cast<char>(la.fold));
    const __m256i valueB = _mm256_set1_epi8(static_cast<char>(lb.value));
    const __m256i foldB = _mm256_set1_epi8(static_cast<char>(lb.fold));
    std::size_t i = from;
    // A round tests the 32 places i to i + 31, so all of them must be at most last; otherwise the
    // loads could run past the data. Testing i <= last first keeps the subtraction from wrapping.
    for (; i <= last && last - i >= 31; i += 32) {
        const __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + a)), foldA);
        const __m256i y = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + b)), foldB);
        const auto mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, valueA), _mm256_cmpeq_epi8(y, valueB))));
        // Bit k of the mask stands for place i + k, so the lowest set bit is the earliest place.
        // The count is undefined for 0, hence the test.
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    for (; i <= last; ++i)
        if (la.matches(data[i + a]) && lb.matches(data[i + b]))
            return i;
    return NotFound;
}

// The last place i in [0, upTo] where data[i + a] and data[i + b] both match, or NotFound.
__attribute__((target("avx2"))) std::size_t previousPair(const std::uint8_t* data, std::size_t upTo, std::size_t a,
                                                         Lane la, std::size_t b, Lane lb)
{
    const __m256i valueA = _mm256_set1_epi8(static_cast<char>(la.value));
    const __m256i foldA = _mm256_set1_epi8(static_cast<char>(la.fold));
    const __m256i valueB = _mm256_set1_epi8(static_cast<char>(lb.value));
    const __m256i foldB = _mm256_set1_epi8(static_cast<char>(lb.fold));
    std::size_t end = upTo + 1; // places below this are left to look at
    for (; end >= 32; end -= 32) {
        // The window covers the 32 places just below end: with end 40 it is 8 to 39.
        const std::size_t i = end - 32;
        const __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + a)), foldA);
        const __m256i y = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + b)), foldB);
        const auto mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, valueA), _mm256_cmpeq_epi8(y, valueB))));
        // The highest set bit is the latest place: if bit 5 is the top one in a window from 8, clz
        // gives 26 and the result is 8 + 31 - 26 = 13.
        if (mask != 0)
            return i + 31 - static_cast<std::size_t>(__builtin_clz(mask));
    }
    while (end-- > 0)
        if (la.matches(data[end + a]) && lb.matches(data[end + b]))
            return end;
    return NotFound;
}
#else
// Without AVX2 code the two stubs below are not reached: a false here keeps both searches on the
// memchr path until they return.
bool haveAvx2() { return false; }
std::size_t nextPair(const std::uint8_t*, std::size_t, std::size_t, std::size_t, Lane, std::size_t, Lane) { return NotFound; }
std::size_t previousPair(const std::uint8_t*, std::size_t, std::size_t, Lane, std::size_t, Lane) { return NotFound; }
#endif

// memchr finds the anchor until it has turned up more than once per this many bytes on
// average (after a few times): then the two-byte look is quicker.
constexpr std::size_t SparseAnchorBytes = 4096;
// The least number of misses before the anchor can count as common. At 8 misses the search changes
// over if it has covered less than 8 * 4096 = 32768 bytes; without this floor a single early miss
// would be enough.
constexpr int FewMisses = 8;

} // namespace

// Reports the bytes that really match in either case, which can be fewer than were asked for: the
// constructor ignores the request for a byte that is not an ASCII letter.
std::vector<bool> ByteSearch::anyCaseBytes() const
{
    std::vector<bool> anyCase(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i)
        anyCase[i] = lanes[i].fold != 0;
    return anyCase;
}

ByteSearch::ByteSearch(std::vector<std::uint8_t> pattern, const std::vector<bool>& anyCase)
    : bytes(std::move(pattern))
{
    lanes.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        lanes[i].value = bytes[i];
        // anyCase may be shorter than the pattern, or empty; the bytes it doesn't reach are
        // matched exactly.
        if (i < anyCase.size() && anyCase[i] && isAsciiLetter(bytes[i])) {
            // The value is stored in lower case because the data gets bit 0x20 set before the
            // comparison. One such lane rules out the memcmp in matchesAt.
            lanes[i] = {static_cast<std::uint8_t>(bytes[i] | 0x20), 0x20};
            exact = false;
        }
    }
    auto score = [this](std::size_t i) {
        const Lane& lane = lanes[i];
        // A letter in any case turns up as often as both its forms together: 'e' scores 300 + 150
        // = 450, against 300 when matched exactly.
        return lane.fold ? Frequency[lane.value] + Frequency[lane.value & ~0x20] : Frequency[lane.value];
    };
    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (score(i) < score(anchor))
            anchor = i;
    // The partner is the lowest-scoring byte at another index. Equality with the anchor means that
    // none has been chosen yet; it stays so for a one-byte pattern, which is why the searches use
    // pairs only when m > 1.
    partner = anchor;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (i != anchor && (partner == anchor || score(i) < score(partner)))
            partner = i;
}

// Reads as many bytes as the pattern has, so the caller must have checked that they lie within the
// data.
bool ByteSearch::matchesAt(const std::uint8_t* at) const
{
    if (exact)
        return std::memcmp(at, bytes.data(), bytes.size()) == 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!lanes[i].matches(at[i]))
            return false;
    }
    return true;
}

std::size_t ByteSearch::findFirst(const std::uint8_t* data, std::size_t n) const
{
    const std::size_t m = bytes.size();
    if (m == 0 || n < m)
        return NotFound;
    const std::size_t last = n - m; // the last place a hit can begin
    const Lane a = lanes[anchor];
    const bool pairs = m > 1 && haveAvx2();
    std::size_t i = 0;
    // An anchor with two cases needs two memchr searches, so it goes straight to the pair search
    // where that is available.
    if (!a.fold || !pairs) {
        // The anchor by memchr, in each of its cases, taking the nearer each time.
        const std::uint8_t cases[2] = {a.value, static_cast<std::uint8_t>(a.value & ~a.fold)};
        // Takes and returns places where the pattern would begin, not where the anchor lies. The
        // length passed to memchr ends at the anchor of the last possible place, so a result never
        // exceeds last.
        auto next = [&](std::size_t from, std::uint8_t value) {
            if (from > last)
                return NotFound;
            const void* q = std::memchr(data + from + anchor, value, last - from + 1);
            return q ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - data) - anchor : NotFound;
        };
        std::size_t at0 = next(0, cases[0]);
        std::size_t at1 = a.fold ? next(0, cases[1]) : NotFound;
        int misses = 0;
        for (;;) {
            // NotFound must compare greater than any place here, so that a case that has run out
            // loses to one that still has a candidate.
            const bool first = at0 <= at1;
            const std::size_t at = first ? at0 : at1;
            if (at == NotFound || matchesAt(data + at))
                return at;
            // Only the case just used is searched again; the other candidate lies further on and
            // still holds.
            i = at + 1;
            if (first)
                at0 = next(i, cases[0]);
            else
                at1 = next(i, cases[1]);
            if (pairs && ++misses >= FewMisses && i < static_cast<std::size_t>(misses) * SparseAnchorBytes)
                break; // the anchor is common here
        }
    }
    // Reached only when pairs is true: the loop above otherwise ends by returning. It goes on from
    // i, so the places already rejected aren't tried again.
    while (i <= last) {
        const std::size_t at = nextPair(data, i, last, anchor, a, partner, lanes[partner]);
        if (at == NotFound || matchesAt(data + at))
            return at;
        i = at + 1;
    }
    return NotFound;
}

// The mirror of findFirst: end shrinks towards 0 and the place nearest to it is tried first.
std::size_t ByteSearch::findLast(const std::uint8_t* data, std::size_t n) const
{
    const std::size_t m = bytes.size();
    if (m == 0 || n < m)
        return NotFound;
    const Lane a = lanes[anchor];
    const bool pairs = m > 1 && haveAvx2();
    std::size_t end = n - m + 1; // places below this are left to look at
    if (!a.fold || !pairs) {
        const std::uint8_t cases[2] = {a.value, static_cast<std::uint8_t>(a.value & ~a.fold)};
        const int count = a.fold ? 2 : 1;
        int misses = 0;
        while (end > 0) {
            std::size_t at = NotFound;
            for (int c = 0; c < count; ++c) {
                // Searches the anchor's positions for places 0 to end - 1. With two cases, the
                // later of the two finds is the candidate.
                const void* q = memrchr(data + anchor, cases[c], end);
                if (q) {
                    const std::size_t place = static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - data) - anchor;
                    if (at == NotFound || place > at)
                        at = place;
                }
            }
            if (at == NotFound)
                return NotFound;
            if (matchesAt(data + at))
                return at;
            // The rejected place becomes the new exclusive end, so it is not found again and the
            // loop must finish.
            end = at;
            if (pairs && ++misses >= FewMisses && n - end < static_cast<std::size_t>(misses) * SparseAnchorBytes)
                break;
        }
        if (end == 0)
            return NotFound;
    }
    while (end > 0) {
        const std::size_t at = previousPair(data, end - 1, anchor, a, partner, lanes[partner]);
        if (at == NotFound || matchesAt(data + at))
            return at;
        end = at;
    }
    return NotFound;
}

// Blanks are skipped even inside a pair, so "4 A" gives the one byte 4 * 16 + 10 = 74. On an
// error, bytes comes back empty and error holds the text to show. letters is not filled.
ParsedPattern parseHexPattern(const std::string& text)
{
    ParsedPattern parsed;
    int high = -1; // the first digit of a pair, while the second is awaited
    std::size_t position = 0; // of the character, counted from 1
    for (char c : text) {
        ++position;
        if (c == ' ' || c == '\t')
            continue;
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) {
            // char may be signed; the cast keeps a byte above 0x7F from comparing as negative.
            // Such bytes and control characters are named by position only, since they may not
            // print.
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F)
                parsed.error = "\"" + std::string(1, c) + "\" at position " + std::to_string(position)
                               + " is not a hexadecimal digit.";
            else
                parsed.error = "The character at position " + std::to_string(position)
                               + " is not a hexadecimal digit.";
            parsed.bytes.clear();
            return parsed;
        }
        if (high < 0) {
            high = digit;
        } else {
            parsed.bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        parsed.error = "The hexadecimal digits are odd in number: every byte takes two.";
        parsed.bytes.clear();
    } else if (parsed.bytes.empty()) {
        parsed.error = "Nothing to find.";
    } else if (parsed.bytes.size() > ByteSearch::MaxPatternSize) {
        parsed.error = "The pattern is longer than 64 KiB.";
        parsed.bytes.clear();
    }
    return parsed;
}

namespace {

// Decodes one character of UTF-8 at text[i], moving i past it; false for a malformed sequence.
bool decodeUtf8(const std::string& text, std::size_t& i, char32_t& code)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    if (lead < 0x80) {
        code = lead;
        length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        code = lead & 0x1F;
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0F;
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        code = lead & 0x07;
        length = 4;
    } else {
        return false;
    }
    // The sequence must not run past the end of the text, as the loop below reads length - 1 more
    // bytes.
    if (text.size() - i < static_cast<std::size_t>(length))
        return false;
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80)
            return false;
        code = (code << 6) | (b & 0x3F);
    }
    // The least code that needs each length, indexed by length. It rejects overlong forms: C0 80
    // decodes to 0, below the 0x80 required of two bytes. Surrogates are refused as well.
    static constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < Smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    i += static_cast<std::size_t>(length);
    return true;
}

} // namespace

// Fills bytes and letters in step, one flag for each byte, so that letters can mark where case may
// be ignored. An error discards both.
ParsedPattern encodeTextPattern(const std::string& utf8, TextEncoding encoding)
{
    ParsedPattern parsed;
    auto add = [&parsed](std::uint8_t b, bool letter) {
        parsed.bytes.push_back(b);
        parsed.letters.push_back(letter);
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        // decodeUtf8 moves i past the character, so its start is kept for quoting the whole of it
        // in the error.
        const std::size_t start = i;
        char32_t code = 0;
        if (!decodeUtf8(utf8, i, code)) {
            parsed = {};
            parsed.error = "The text is not valid UTF-8.";
            return parsed;
        }
        if (encoding == TextEncoding::Ascii) {
            if (code >= 0x80) {
                parsed = {};
                parsed.error = "\"" + utf8.substr(start, i - start)
                               + "\" is not an ASCII character: find it as UTF-16LE text or as hex bytes.";
                return parsed;
            }
            add(static_cast<std::uint8_t>(code), isAsciiLetter(static_cast<std::uint8_t>(code)));
        } else {
            auto unit = [&add](char32_t u) {
                // The low byte alone doesn't make a letter: U+0141 has the low byte 0x41, which is
                // 'A', but must not be folded.
                add(static_cast<std::uint8_t>(u & 0xFF), u < 0x80 && isAsciiLetter(static_cast<std::uint8_t>(u)));
                add(static_cast<std::uint8_t>(u >> 8), false);
            };
            if (code >= 0x10000) {
                // A code above 0xFFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600,
                // which gives D83D and DE00, stored as 3D D8 00 DE.
                unit(0xD800 + ((code - 0x10000) >> 10));
                unit(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                unit(code);
            }
        }
        // Checked after each character, so a very long text is given up early instead of being
        // encoded whole.
        if (parsed.bytes.size() > ByteSearch::MaxPatternSize) {
            parsed = {};
            parsed.error = "The pattern is longer than 64 KiB.";
            return parsed;
        }
    }
    if (parsed.bytes.empty())
        parsed.error = "Nothing to find.";
    return parsed;
}

ForwardScan::ForwardScan(const ByteSearch& s, std::int64_t start)
    : search(s)
    , next(start)
{
}

// Returns the offset of the first hit that ends in this chunk, or nothing. The scan moves past all
// n bytes even after a hit, so later hits within the same chunk are not reported. The pattern must
// not be empty, or keep would wrap.
std::optional<std::int64_t> ForwardScan::feed(const std::uint8_t* data, std::size_t n)
{
    const std::size_t keep = search.size() - 1; // the most of a hit that can lie before a chunk
    std::optional<std::int64_t> hit;
    if (!edge.empty() && n > 0) {
        // Hits that begin in the bytes carried over and end in these.
        joint.assign(edge.begin(), edge.end());
        // Both parts are shorter than the pattern, so a hit in joint must cross the boundary. It
        // begins before any hit inside the chunk and is therefore looked for first.
        joint.insert(joint.end(), data, data + std::min(n, keep));
        const std::size_t at = search.findFirst(joint.data(), joint.size());
        // joint begins edge.size() bytes before next: with next at 1000, 3 bytes carried over and
        // a find at 1, the hit is at 998.
        if (at != ByteSearch::NotFound)
            hit = next - static_cast<std::int64_t>(edge.size()) + static_cast<std::int64_t>(at);
    }
    if (!hit) {
        const std::size_t at = search.findFirst(data, n);
        if (at != ByteSearch::NotFound)
            hit = next + static_cast<std::int64_t>(at);
    }
    if (n >= keep) {
        edge.assign(data + (n - keep), data + n);
    } else {
        // A chunk shorter than keep doesn't replace the edge but extends it, so a pattern spread
        // over several small chunks is still found. With keep 3, AB followed by CD leaves BCD.
        edge.insert(edge.end(), data, data + n);
        if (edge.size() > keep)
            edge.erase(edge.begin(), edge.begin() + static_cast<std::ptrdiff_t>(edge.size() - keep));
    }
    next += static_cast<std::int64_t>(n);
    return hit;
}

// The bytes on either side of the gap don't adjoin, so the edge is dropped; keeping it could
// produce a hit that isn't there.
void ForwardScan::skip(std::int64_t n)
{
    edge.clear();
    next += n;
}

BackwardScan::BackwardScan(const ByteSearch& s, std::int64_t end)
    : search(s)
    , first(end)
{
}

// Takes the chunk that ends where the previous one began, its bytes in ascending order, and
// returns the last hit that begins in it. first is the lowest offset reached so far.
std::optional<std::int64_t> BackwardScan::feed(const std::uint8_t* data, std::size_t n)
{
    const std::size_t keep = search.size() - 1;
    const std::int64_t start = first - static_cast<std::int64_t>(n);
    std::optional<std::int64_t> hit;
    if (!edge.empty() && n > 0) {
        // Hits that begin in these bytes and end in the ones carried over: they begin later
        // than any hit that lies wholly in these.
        const std::size_t tail = std::min(n, keep);
        joint.assign(data + (n - tail), data + n);
        joint.insert(joint.end(), edge.begin(), edge.end());
        const std::size_t at = search.findLast(joint.data(), joint.size());
        // joint begins tail bytes before first: with first at 1000, tail 3 and a find at 2, the
        // hit is at 999.
        if (at != ByteSearch::NotFound)
            hit = first - static_cast<std::int64_t>(tail) + static_cast<std::int64_t>(at);
    }
    if (!hit) {
        const std::size_t at = search.findLast(data, n);
        if (at != ByteSearch::NotFound)
            hit = start + static_cast<std::int64_t>(at);
    }
    if (n >= keep) {
        edge.assign(data, data + keep);
    } else {
        // The new bytes lie before the carried ones, so they go in front and the surplus is cut
        // from the end, the reverse of ForwardScan.
        edge.insert(edge.begin(), data, data + n);
        edge.resize(std::min(edge.size(), keep));
    }
    first = start;
    return hit;
}

void BackwardScan::skip(std::int64_t n)
{
    edge.clear();
    first -= n;
}

} // namespace core
