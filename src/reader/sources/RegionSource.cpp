/*
 * Lays two kinds of source over another: one shifts each read by a fixed start, the other reads
 * whole units into a scratch buffer, has a subclass change them there and copies out the bytes
 * asked for. Both go through the outer source's readAt(), so its bounds apply too and a read may
 * come back short.
 */
#include "reader/sources/RegionSource.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace reader {

RegionSource::RegionSource(std::shared_ptr<const Source> from, std::int64_t first, std::int64_t bytes)
    : outer(std::move(from))
    , start(std::max<std::int64_t>(first, 0))
    , length(std::max<std::int64_t>(bytes, 0))
{
}

std::int64_t RegionSource::size() const
{
    const std::int64_t outerSize = outer->size();
    if (outerSize < 0)
        return length;
    // With an outer size of 1000, a start of 900 and a length of 200 give 100; a start of 1200
    // gives 0, not -200.
    return std::clamp<std::int64_t>(outerSize - start, 0, length);
}

long long RegionSource::readInside(std::int64_t offset, char* buffer, std::size_t bytes, int& error) const
{
    // Compared by subtraction, as start + offset itself could overflow when the outer size is
    // unknown.
    if (offset > std::numeric_limits<std::int64_t>::max() - start) {
        error = EINVAL;
        return -1;
    }
    const core::Result<std::size_t> got = outer->readAt(start + offset, buffer, bytes);
    error = got.error();
    return got ? static_cast<long long>(*got) : -1;
}

TransformSource::TransformSource(std::shared_ptr<const Source> from, std::size_t unitBytes)
    : outer(std::move(from))
    , unit(std::max<std::size_t>(unitBytes, 1))
{
}

long long TransformSource::readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    const auto u = static_cast<std::int64_t>(unit);
    const std::int64_t first = offset / u;
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    // With units of 512, 100 bytes at 1000 touch units 1 and 2: 1024 bytes are read from 512.
    const std::int64_t last = (end - 1) / u;
    std::vector<std::uint8_t> units(static_cast<std::size_t>((last - first + 1) * u));
    const core::Result<std::size_t> read = outer->readAt(first * u, reinterpret_cast<char*>(units.data()), units.size());
    if (!read) {
        error = read.error();
        return -1;
    }
    const auto got = static_cast<std::int64_t>(*read);
    // Each unit read, whole or (at the end) as far as it goes, is changed on its own.
    for (std::int64_t at = 0; at < got; at += u) {
        const auto part = static_cast<std::size_t>(std::min<std::int64_t>(u, got - at));
        if (!transform(first + at / u, units.data() + at, part, error))
            return -1;
    }
    // In that example skip is 488; were the outer source to end at 1010, got would be 498 and
    // count 10.
    const std::int64_t skip = offset - first * u;
    const std::int64_t count = std::clamp<std::int64_t>(got - skip, 0, static_cast<std::int64_t>(length));
    std::memcpy(buffer, units.data() + skip, static_cast<std::size_t>(count));
    return count;
}

} // namespace reader
