#include "reader/VolumeHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace reader {

namespace {

constexpr int BlockSize = blockmath::BlockSize;

} // namespace

VolumeHandle::VolumeHandle(platform::FileHandle handle)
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

VolumeHandle::VolumeHandle(std::unique_ptr<ImageSource> image)
    : fd(platform::InvalidHandle)
    , source(std::move(image))
{
}

VolumeHandle::~VolumeHandle()
{
    if (!source)
        platform::closeHandle(fd);
}

bool VolumeHandle::size(std::int64_t& bytes) const
{
    if (source) {
        bytes = source->size();
        return true;
    }
    return platform::volumeSize(fd, bytes);
}

protocol::BlockRead VolumeHandle::read(std::int64_t number, bool bypassCache) const
{
    // A block that would end past the largest offset a file can have lies past the end of any
    // volume; asked for, the system refuses it as an invalid argument (and a device would stop
    // being read directly), so it is answered here as nothing, with the volume's size.
    if (number < 0 || number > (std::numeric_limits<std::int64_t>::max() - BlockSize) / BlockSize) {
        protocol::BlockRead result;
        result.number = number;
        result.count = 0;
        if (!size(result.volumeSize))
            result.volumeSize = -1;
        return result;
    }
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

VolumeHandle::SpanRead VolumeHandle::readSpan(std::int64_t offset, void* buffer, std::size_t length) const
{
    SpanRead result;
    if (source) {
        const long long got = source->readAt(offset, static_cast<char*>(buffer), length, result.error);
        result.count = got > 0 ? static_cast<std::size_t>(got) : 0;
        return result;
    }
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

protocol::BlockRead VolumeHandle::readBuffered(std::int64_t number, bool bypassCache) const
{
    protocol::BlockRead result;
    result.number = number;
    const std::int64_t offset = number * BlockSize;
    if (source) {
        if (bypassCache)
            source->forget(offset, BlockSize);
        const long long got = source->readAt(offset, reinterpret_cast<char*>(result.bytes.data()), BlockSize, result.error);
        if (got < 0)
            return result;
        result.count = static_cast<int>(got);
        if (result.count < BlockSize)
            result.volumeSize = source->size();
        return result;
    }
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

protocol::BlockRead VolumeHandle::readDirect(std::int64_t number) const
{
    protocol::BlockRead result;
    result.number = number;
    // The sector that holds the block, cut down to the block.
    const long long count =
        readBytes(number * BlockSize, reinterpret_cast<char*>(result.bytes.data()), BlockSize, result.error);
    // A device that refused the direct read was read through the cache instead, for good.
    result.directRefused = !direct.load();
    if (count < 0)
        return result;
    result.count = static_cast<int>(count);
    if (result.count < BlockSize && !platform::volumeSize(fd, result.volumeSize))
        result.volumeSize = -1;
    return result;
}

long long VolumeHandle::readBytes(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    error = 0;
    if (offset < 0) {
        error = EINVAL;
        return -1;
    }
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
