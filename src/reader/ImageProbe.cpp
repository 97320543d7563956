#include "reader/ImageProbe.h"

#include "core/BlockMath.h"
#include "parsers/LayoutProbe.h"
#include "parsers/BootSectors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace reader {

namespace {

constexpr std::int64_t Head = 4 << 20;
constexpr std::int64_t Tail = 1 << 20;
// Rounds of probing: each finds at most the next link of a chain of logical partitions.
constexpr int MostRounds = 64;

} // namespace

layout::VolumeLayout probeImage(int copy, const VolumeHandle& volume, std::int64_t sizeBytes, int* error)
{
    const layout::VolumeReader read = [&volume](std::int64_t offset, char* buffer, std::size_t length) {
        const core::Result<std::size_t> got = volume.readBytes(offset, buffer, length);
        return got ? layout::VolumeRead::of(static_cast<long long>(*got)) : layout::VolumeRead::failed(got.error());
    };
    std::set<std::pair<std::int64_t, std::int64_t>> copied;
    std::vector<char> buffer;
    int firstError = 0;
    int copyError = 0;
    // Copies [from, to) once; a part that cannot be read stays zeros in the copy.
    auto take = [&](std::int64_t from, std::int64_t to) {
        from = std::clamp<std::int64_t>(from, 0, sizeBytes);
        to = std::clamp<std::int64_t>(to, 0, sizeBytes);
        if (from >= to || !copied.insert({from, to}).second)
            return false;
        buffer.resize(static_cast<std::size_t>(to - from));
        const layout::VolumeRead outcome = read(from, buffer.data(), buffer.size());
        const long long got = outcome.count;
        if (!outcome.ok() && from == 0 && firstError == 0)
            firstError = outcome.error;
        for (long long done = 0; got > 0 && done < got;) {
            const ssize_t n = ::pwrite(copy, buffer.data() + done, static_cast<std::size_t>(got - done), from + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The copy is in memory: only a lack of it stops it. What is not in the copy
                // would be probed as zeros, so the probe is said to have failed.
                if (copyError == 0)
                    copyError = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
        return true;
    };
    take(0, Head);
    take(sizeBytes - Tail, sizeBytes);
    layout::VolumeLayout found;
    for (int round = 0; round < MostRounds; ++round) {
        found = layout::probe(copy, sizeBytes, error, &read);
        if (firstError != 0 && error)
            *error = firstError;
        if (copyError != 0) {
            if (error)
                *error = copyError;
            return {};
        }
        bool more = false;
        for (const layout::Region& region : found.regions()) {
            if (region.kind != layout::Region::Kind::Partition)
                continue;
            const std::int64_t start = region.first * blockmath::BlockSize;
            const std::int64_t end = (region.last + 1) * blockmath::BlockSize;
            more |= take(start, start + Head);
            more |= take(end - Tail, end + Tail);
        }
        // NTFS is known by its MFT, which on a volume of large clusters lies far beyond its
        // start: where a boot sector (of the disk, or of a partition) says NTFS, its MFT is
        // copied too.
        std::vector<std::int64_t> starts{0};
        for (const layout::Region& region : found.regions())
            if (region.kind == layout::Region::Kind::Partition || region.kind == layout::Region::Kind::FileSystem)
                starts.push_back(region.first * blockmath::BlockSize);
        for (const std::int64_t start : starts) {
            std::uint8_t boot[512];
            if (!read(start, reinterpret_cast<char*>(boot), sizeof boot).whole(sizeof boot))
                continue;
            const layout::NtfsBoot ntfs = layout::ntfsBoot(boot);
            const std::int64_t mft = ntfs.named ? ntfs.mftOffset(sizeBytes - start) : -1;
            if (mft >= 0)
                more |= take(start + mft, start + mft + Tail);
        }
        if (!more)
            break;
    }
    return found;
}

} // namespace reader
