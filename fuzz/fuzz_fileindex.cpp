// The file index on damaged file systems: the input is a whole disk image (seeded with small
// file systems made by mkfs), read as a volume by The Sleuth Kit and walked like any other.
// No crash, no hang, no undefined behaviour; an index that comes back answers for every block.
#include "parsers/index/Index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 512)
        return 0;
    const auto volumeSize = static_cast<std::int64_t>(size);
    const layout::VolumeReader read = [data, volumeSize](std::int64_t offset, char* buffer, std::size_t length) {
        if (offset < 0 || offset > volumeSize)
            return layout::VolumeRead::failed(EINVAL);
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), volumeSize - offset));
        std::memcpy(buffer, data + offset, count);
        return layout::VolumeRead::of(static_cast<long long>(count));
    };
    const layout::Region fileSystem{layout::Region::Kind::FileSystem, 0, volumeSize / 512 - 1, "ext4", 0, "fuzzed"};
    int budget = 200000; // callbacks: a walk that goes round in circles is stopped
    layout::IndexCallbacks callbacks;
    callbacks.cancelled = [&budget] { return --budget < 0; };
    const auto index = layout::indexFileSystem(read, volumeSize, fileSystem, callbacks);
    if (index) {
        for (std::int64_t block = 0; block < volumeSize / 512 + 2; ++block)
            index->owner(block);
        for (std::uint32_t file = 0; file < index->fileCount(); ++file)
            index->firstBlockOf(index->pathOf(file));
    }
    return 0;
}
