#include "reader/VolumeHandle.h"

#include "core/BlockMath.h"

#include <limits>

namespace reader {

namespace {

constexpr int BlockSize = blockmath::BlockSize;

} // namespace

VolumeHandle::VolumeHandle(platform::FileHandle handle)
{
    auto opened = std::make_shared<const FileSource>(handle);
    file = opened.get();
    from = std::move(opened);
}

VolumeHandle::VolumeHandle(std::shared_ptr<const Source> image)
    : from(std::move(image))
{
}

VolumeHandle::~VolumeHandle() = default;

bool VolumeHandle::size(std::int64_t& bytes) const
{
    if (file)
        return file->sizeNow(bytes);
    bytes = from->size();
    return bytes >= 0;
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
    return file ? file->readBlock(number, bypassCache) : readImage(number, bypassCache);
}

VolumeHandle::SpanRead VolumeHandle::readSpan(std::int64_t offset, void* buffer, std::size_t length) const
{
    if (file)
        return file->readSpan(offset, buffer, length);
    SpanRead result;
    const core::Result<std::size_t> got = from->readAt(offset, static_cast<char*>(buffer), length);
    result.error = got.error();
    result.count = got.valueOr(0);
    return result;
}

protocol::BlockRead VolumeHandle::readImage(std::int64_t number, bool bypassCache) const
{
    protocol::BlockRead result;
    result.number = number;
    const std::int64_t offset = number * BlockSize;
    if (bypassCache)
        from->forget(offset, BlockSize);
    const core::Result<std::size_t> got = from->readAt(offset, reinterpret_cast<char*>(result.bytes.data()), BlockSize);
    if (!got) {
        result.error = got.error();
        return result;
    }
    result.count = static_cast<int>(*got);
    if (result.count < BlockSize)
        result.volumeSize = from->size();
    return result;
}

core::Result<std::size_t> VolumeHandle::readBytes(std::int64_t offset, char* buffer, std::size_t length) const
{
    return file ? file->readAny(offset, buffer, length) : from->readAt(offset, buffer, length);
}

} // namespace reader
