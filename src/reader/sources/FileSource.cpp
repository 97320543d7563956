#include "reader/sources/FileSource.h"

#include "core/BlockMath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace reader {

namespace {

constexpr int BlockSize = blockmath::BlockSize;

} // namespace

FileSource::FileSource(platform::FileHandle handle)
    : fd(handle)
{
    sector = platform::logicalSectorSize(fd);
    // A sector is a power of two of at least 512 bytes, so a block never straddles two; any
    // other answer is not one this program can read directly.
    if (sector >= BlockSize && sector % BlockSize == 0 && (sector & (sector - 1)) == 0) {
        if (platform::setDirectReads(fd, true))
            direct = true;
        else
            refusedAtStart = platform::lastError();
    }
}

FileSource::~FileSource() { platform::closeHandle(fd); }

std::int64_t FileSource::size() const
{
    std::int64_t bytes = 0;
    return platform::volumeSize(fd, bytes) ? bytes : -1;
}

void FileSource::forget(std::int64_t offset, std::size_t length) const
{
    platform::dropCachedRange(fd, offset, static_cast<std::int64_t>(length));
}

protocol::BlockRead FileSource::readBlock(std::int64_t number, bool bypassCache) const
{
    if (direct.load()) {
        protocol::BlockRead result = readDirect(number);
        if (result.error != EINVAL)
            return result;
        // The device or its driver refuses direct reads after all: read through the cache
        // from now on, and say so once.
        if (direct.exchange(false)) {
            platform::setDirectReads(fd, false);
            protocol::BlockRead buffered = readBuffered(number, true);
            buffered.directRefused = true;
            return buffered;
        }
    }
    return readBuffered(number, bypassCache);
}

FileSource::SpanRead FileSource::readSpan(std::int64_t offset, void* buffer, std::size_t length) const
{
    SpanRead result;
    if (!platform::readAt(fd, buffer, length, offset, result.count)) {
        result.count = 0;
        result.error = platform::lastError();
        if (result.error == EINVAL && direct.exchange(false)) {
            platform::setDirectReads(fd, false);
            result = readSpan(offset, buffer, length);
            result.directRefused = true;
        }
    }
    return result;
}

protocol::BlockRead FileSource::readBuffered(std::int64_t number, bool bypassCache) const
{
    protocol::BlockRead result;
    result.number = number;
    const std::int64_t offset = number * BlockSize;
    if (bypassCache)
        platform::dropCachedRange(fd, offset, BlockSize);
    std::size_t count = 0;
    if (!platform::readAt(fd, result.bytes.data(), BlockSize, offset, count)) {
        result.error = platform::lastError();
        return result;
    }
    result.count = static_cast<int>(count);
    if (result.count < BlockSize && !platform::volumeSize(fd, result.volumeSize))
        result.volumeSize = -1;
    return result;
}

protocol::BlockRead FileSource::readDirect(std::int64_t number) const
{
    protocol::BlockRead result;
    result.number = number;
    // The sector that holds the block, cut down to the block.
    result.error = 0;
    const long long count = readInside(number * BlockSize, reinterpret_cast<char*>(result.bytes.data()), BlockSize, result.error);
    // A device that refused the direct read was read through the cache instead, for good.
    result.directRefused = !direct.load();
    if (count < 0)
        return result;
    result.count = static_cast<int>(count);
    if (result.count < BlockSize && !platform::volumeSize(fd, result.volumeSize))
        result.volumeSize = -1;
    return result;
}

long long FileSource::readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    const std::int64_t align = readsDirectly() && sector > 0 ? sector : 1;
    if (align == 1) {
        const SpanRead read = readSpan(offset, buffer, length);
        error = read.error;
        return read.error != 0 ? -1 : static_cast<long long>(read.count);
    }
    // Direct reads take whole sectors into an aligned buffer; the bytes asked for are cut
    // from them.
    const std::int64_t start = offset - offset % align;
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    const std::int64_t alignedEnd = (end + align - 1) / align * align;
    const auto size = static_cast<std::size_t>(alignedEnd - start);
    const std::size_t allocation = (size + SpanAlignment - 1) / SpanAlignment * SpanAlignment;
    std::unique_ptr<char, decltype(&std::free)> sectors(static_cast<char*>(std::aligned_alloc(SpanAlignment, allocation)),
                                                        &std::free);
    if (!sectors) {
        error = ENOMEM;
        return -1;
    }
    const SpanRead read = readSpan(start, sectors.get(), size);
    if (read.error != 0) {
        error = read.error;
        return -1;
    }
    const std::int64_t got = static_cast<std::int64_t>(read.count) - (offset - start);
    const std::int64_t count = std::clamp<std::int64_t>(got, 0, static_cast<std::int64_t>(length));
    std::memcpy(buffer, sectors.get() + (offset - start), static_cast<std::size_t>(count));
    return count;
}

} // namespace reader
