#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

// Finds a pattern of bytes in memory. Each byte of the pattern accepts one value, or, for an
// ASCII letter where case does not matter, its two cases. The search is anchored on the
// pattern's rarest byte: memchr finds where that byte is, and only there is the rest compared.
// Bytes that fill disks (0x00, 0xFF) and common text are the last choice of anchor, so that a
// search over zeros or over text runs at the speed of memchr. Where the anchor turns up often
// (random data holds any byte every 256 bytes), the search looks for the anchor and the
// next-rarest byte of the pattern together, 32 places at a time, on processors that can.
class ByteSearch {
public:
    static constexpr std::size_t NotFound = static_cast<std::size_t>(-1);
    static constexpr std::size_t MaxPatternSize = 64 * 1024;

    // `pattern` must not be empty. Where `anyCase` is true, the pattern's byte is an ASCII
    // letter that matches in either case (no entry, or false: that byte exactly).
    explicit ByteSearch(std::vector<std::uint8_t> pattern, const std::vector<bool>& anyCase = {});

    std::size_t size() const { return bytes.size(); }
    // The pattern as given, and which of its bytes match in either case: enough to make the
    // same search again elsewhere.
    const std::vector<std::uint8_t>& patternBytes() const { return bytes; }
    std::vector<bool> anyCaseBytes() const;

    // Where the first hit lies in data[0, n): its index, or NotFound.
    std::size_t findFirst(const std::uint8_t* data, std::size_t n) const;
    // Where the last hit lies in data[0, n): its index, or NotFound.
    std::size_t findLast(const std::uint8_t* data, std::size_t n) const;

    // The index of the byte searched for first (tests and the benchmark look at the choice).
    std::size_t anchorIndex() const { return anchor; }

    // How a byte of the pattern is compared: a byte b matches when (b | fold) == value.
    struct Lane {
        std::uint8_t value = 0;
        std::uint8_t fold = 0; // 0x20 for a letter of either case, else 0
        bool matches(std::uint8_t b) const { return (b | fold) == value; }
    };

private:
    bool matchesAt(const std::uint8_t* at) const;

    std::vector<std::uint8_t> bytes; // the pattern
    std::vector<Lane> lanes;
    bool exact = true; // every byte matches only itself: a plain memcmp compares
    std::size_t anchor = 0;
    std::size_t partner = 0; // the next-rarest byte (== anchor for a one-byte pattern)
};

// A pattern the user typed, turned into bytes: hex digits in pairs, spaces anywhere.
struct ParsedPattern {
    std::vector<std::uint8_t> bytes;
    std::vector<bool> letters; // the bytes that are ASCII letters of a text (none for hex)
    std::string error;         // why the text is no pattern; empty when it is one
};
ParsedPattern parseHexPattern(const std::string& text);
// Text to find: the UTF-8 the user typed, as ASCII (each character one byte; characters
// outside ASCII are refused) or as UTF-16LE.
enum class TextEncoding { Ascii, Utf16le };
ParsedPattern encodeTextPattern(const std::string& utf8, TextEncoding encoding);

// Follows a search through a byte range that arrives in chunks, in order (ForwardScan: from the
// start up; BackwardScan: from the end down), carrying the edge of one chunk into the next, so
// that a hit across the edge of two chunks is found like any other. A gap (bytes that could not
// be read) breaks the carry: nothing that touches it is a hit.
class ForwardScan {
public:
    // The range begins at byte `start`.
    ForwardScan(const ByteSearch& search, std::int64_t start);
    // The next `n` bytes of the range. Returns the offset of the first hit that ends in them.
    std::optional<std::int64_t> feed(const std::uint8_t* data, std::size_t n);
    // The next `n` bytes could not be read.
    void skip(std::int64_t n);
    std::int64_t position() const { return next; }

private:
    const ByteSearch& search;
    std::int64_t next;              // the offset of the next byte fed
    std::vector<std::uint8_t> edge; // the last size()-1 bytes fed (fewer after a gap)
    std::vector<std::uint8_t> joint;
};

class BackwardScan {
public:
    // The range ends before byte `end`.
    BackwardScan(const ByteSearch& search, std::int64_t end);
    // The `n` bytes before the ones fed so far. Returns the offset of the last hit that begins
    // in them.
    std::optional<std::int64_t> feed(const std::uint8_t* data, std::size_t n);
    void skip(std::int64_t n);
    std::int64_t position() const { return first; }

private:
    const ByteSearch& search;
    std::int64_t first;             // the offset of the first byte fed so far
    std::vector<std::uint8_t> edge; // the first size()-1 bytes fed (fewer after a gap)
    std::vector<std::uint8_t> joint;
};

} // namespace core
