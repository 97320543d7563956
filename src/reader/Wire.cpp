/*
 * Writes values as little-endian bytes, reads them back, and cuts a byte stream into frames.
 * Encoder gathers a payload, and frame() puts four length bytes and two type bytes before it.
 * FrameSplitter takes received pieces of any size and hands out complete frames, whose payloads a
 * Decoder can walk through. Failures stick in both readers: after one, Decoder returns zeros or
 * empty values and FrameSplitter yields no more frames.
 */
#include "reader/Wire.h"

#include <cstring>

namespace reader::wire {

void Encoder::put(std::uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::blob(const void* data, std::size_t size)
{
    u32(static_cast<std::uint32_t>(size));
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
}

std::vector<std::uint8_t> Encoder::frame(std::uint16_t type) const
{
    std::vector<std::uint8_t> out;
    out.reserve(HeaderSize + bytes.size());
    const auto length = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Lowest byte first: 34 12 (hex) gives 0x1234. A read past the end takes nothing and marks the
// decoder failed.
std::uint64_t Decoder::take(int n)
{
    if (failed_ || end - at < n) {
        failed_ = true;
        return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    at += n;
    return v;
}

bool Decoder::boolean()
{
    const std::uint8_t v = u8();
    if (v > 1)
        failed_ = true;
    return v == 1;
}

std::string Decoder::string(std::size_t limit)
{
    const std::uint32_t size = u32();
    // Checked before anything is built, so a false size can neither read past the end nor cause a
    // huge allocation.
    if (failed_ || size > limit || size > remaining()) {
        failed_ = true;
        return {};
    }
    std::string s(reinterpret_cast<const char*>(at), size);
    at += size;
    return s;
}

std::vector<std::uint8_t> Decoder::bytes(std::size_t limit)
{
    const std::uint32_t size = u32();
    if (failed_ || size > limit || size > remaining()) {
        failed_ = true;
        return {};
    }
    std::vector<std::uint8_t> v(at, at + size);
    at += size;
    return v;
}

std::size_t Decoder::count(std::size_t itemSize)
{
    const std::uint32_t n = u32();
    // Dividing avoids the overflow that n * itemSize could have. With 10 bytes left and items of
    // 4, at most 2 are accepted.
    if (failed_ || (itemSize > 0 && n > remaining() / itemSize)) {
        failed_ = true;
        return 0;
    }
    return n;
}

void FrameSplitter::append(const std::uint8_t* data, std::size_t size)
{
    if (broken_)
        return;
    // Drop what was taken already before the buffer grows.
    if (start > 0 && start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start > (1u << 20)) {
        // Erasing moves all the bytes behind, so it waits until over 1 MiB has been taken.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), data, data + size);
}

std::optional<Frame> FrameSplitter::next()
{
    if (broken_ || buffer.size() - start < HeaderSize)
        return std::nullopt;
    const std::uint8_t* h = buffer.data() + start;
    const std::uint32_t length = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
    if (length > MaxPayload) {
        broken_ = true;
        return std::nullopt;
    }
    // The payload is still arriving; start stays put, so the next call reads this header again.
    if (buffer.size() - start - HeaderSize < length)
        return std::nullopt;
    Frame frame;
    frame.type = static_cast<std::uint16_t>(h[4] | (h[5] << 8));
    frame.payload.assign(h + HeaderSize, h + HeaderSize + length);
    start += HeaderSize + length;
    return frame;
}

} // namespace reader::wire
