#include "protocol/Wire.h"

#include <algorithm>
#include <cstring>

namespace protocol::wire {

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
    if (failed_ || (itemSize > 0 && n > remaining() / itemSize)) {
        failed_ = true;
        return 0;
    }
    return n;
}

namespace {

// Room made at once for a frame whose header has come: a large frame (a file index) then arrives
// into one buffer instead of one that is copied each time it doubles. Capped, so that a header
// alone cannot make the receiver set aside much memory.
constexpr std::size_t MaxRoomAhead = 16u << 20;

std::uint32_t lengthIn(const std::uint8_t* h)
{
    return h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
}

} // namespace

void FrameSplitter::append(const std::uint8_t* data, std::size_t size)
{
    if (broken_)
        return;
    // Drop what was taken already before the buffer grows.
    if (start > 0 && start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start > (1u << 20)) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), data, data + size);
    if (buffer.size() - start >= HeaderSize) {
        const std::size_t length = lengthIn(buffer.data() + start);
        if (length <= MaxPayload)
            buffer.reserve(start + HeaderSize + std::min(length, MaxRoomAhead));
    }
}

std::optional<Frame> FrameSplitter::next()
{
    if (broken_ || buffer.size() - start < HeaderSize)
        return std::nullopt;
    const std::uint8_t* h = buffer.data() + start;
    const std::uint32_t length = lengthIn(h);
    const auto type = static_cast<std::uint16_t>(h[4] | (h[5] << 8));
    if (length > MaxPayload || (capOf && length > capOf(type))) {
        broken_ = true;
        return std::nullopt;
    }
    if (buffer.size() - start - HeaderSize < length)
        return std::nullopt;
    Frame frame;
    frame.type = type;
    if (start == 0 && buffer.size() == HeaderSize + length && length >= 4096) {
        // A large frame that is all there is: its buffer becomes the payload, without a copy.
        buffer.erase(buffer.begin(), buffer.begin() + HeaderSize);
        frame.payload = std::move(buffer);
        buffer = {};
        return frame;
    }
    frame.payload.assign(h + HeaderSize, h + HeaderSize + length);
    start += HeaderSize + length;
    return frame;
}

} // namespace protocol::wire
