#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bytes that go between the window and its reader process: frames of a type and a payload,
// numbers little-endian. Plain C++ on both sides. Each side treats what arrives as untrusted:
// a frame too large, a payload cut short or one with bytes left over is refused, never guessed at.
namespace protocol::wire {

// A frame: 4 bytes of payload length, 2 bytes of type, the payload.
constexpr std::size_t HeaderSize = 6;
// The largest payload taken: a file system's index is the largest thing sent (about 40 bytes a
// run), and one with millions of runs still fits.
constexpr std::uint32_t MaxPayload = 512u << 20;

// Appends values to a payload.
class Encoder {
public:
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v) { put<2>(v); }
    void u32(std::uint32_t v) { put<4>(v); }
    void u64(std::uint64_t v) { put<8>(v); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    // A length (u32) and the bytes.
    void blob(const void* data, std::size_t size);
    void string(const std::string& s) { blob(s.data(), s.size()); }

    // The whole frame of `type` with this payload.
    std::vector<std::uint8_t> frame(std::uint16_t type) const;
    const std::vector<std::uint8_t>& payload() const { return bytes; }

private:
    template <int N>
    void put(std::uint64_t v)
    {
        const std::size_t at = bytes.size();
        bytes.resize(at + N);
        for (int i = 0; i < N; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::vector<std::uint8_t> bytes;
};

// Takes values from a payload. Any read past the end sets failed() and gives zeros from then on,
// so a decoder reads everything and checks once.
class Decoder {
public:
    Decoder(const std::uint8_t* data, std::size_t size)
        : at(data)
        , end(data + size)
    {
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take<1>()); }
    // Only 0 and 1 are booleans; anything else fails the payload.
    bool boolean();
    std::uint16_t u16() { return static_cast<std::uint16_t>(take<2>()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take<4>()); }
    std::uint64_t u64() { return take<8>(); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    // A blob of at most `limit` bytes.
    std::string string(std::size_t limit);
    std::vector<std::uint8_t> bytes(std::size_t limit);
    // A count of items that each take at least `itemSize` bytes: refused when the payload cannot
    // hold that many (so a forged count never makes anyone allocate).
    std::size_t count(std::size_t itemSize);
    void fail() { failed_ = true; }

    bool failed() const { return failed_; }
    // Everything was read, and nothing more was there.
    bool done() const { return !failed_ && at == end; }
    std::size_t remaining() const { return failed_ ? 0 : static_cast<std::size_t>(end - at); }

private:
    template <int N>
    std::uint64_t take()
    {
        if (failed_ || end - at < N) {
            failed_ = true;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < N; ++i)
            v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        at += N;
        return v;
    }
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool failed_ = false;
};

struct Frame {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> payload;
};

// Cuts a byte stream into frames.
class FrameSplitter {
public:
    // The largest payload a frame of a type may have (0: no frame of that type is taken).
    using Caps = std::uint32_t (*)(std::uint16_t type);
    explicit FrameSplitter(Caps capOf = nullptr)
        : capOf(capOf)
    {
    }

    void append(const std::uint8_t* data, std::size_t size);
    // The next whole frame, if one has arrived. Once a header announces more than its type's
    // cap (and never more than MaxPayload), broken() is true and nothing more comes out: the
    // bytes of a frame too large are not waited for.
    std::optional<Frame> next();
    bool broken() const { return broken_; }
    // Bytes have come that no frame taken so far holds (a frame partly in, or whole ones not
    // taken yet).
    bool holdsBytes() const { return buffer.size() > start; }

private:
    Caps capOf;
    std::vector<std::uint8_t> buffer;
    std::size_t start = 0;
    bool broken_ = false;
};

} // namespace protocol::wire
