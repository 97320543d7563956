// Sources as a chain, without Qt: the bounds of a read are checked once in the base, so that a
// source's own read only ever sees reads on its disk; a region of a source reads the outer
// source's bytes at its place, a region of a region too; a transform changes whole units, also
// for reads that cut them; a volume handle over a region of a file reads the file's blocks.
// Prints "N passed, N failed" and fails on any failure.
#include "Check.h"
#include "reader/VolumeHandle.h"
#include "reader/sources/FileSource.h"
#include "reader/sources/RegionSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using namespace reader;

namespace {

std::uint8_t byteAt(std::int64_t offset) { return static_cast<std::uint8_t>((offset * 31 + offset / 509) & 0xFF); }

// A disk of `bytes` bytes whose byte at each offset is byteAt(offset); it notes every read its
// own read is asked.
class Pattern final : public Source {
public:
    explicit Pattern(std::int64_t bytes)
        : bytes(bytes)
    {
    }
    std::int64_t size() const override { return bytes; }
    mutable std::vector<std::pair<std::int64_t, std::size_t>> asked;
    mutable bool outside = false;

protected:
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int&) const override
    {
        asked.emplace_back(offset, length);
        outside = outside || offset < 0 || length == 0 || offset + static_cast<std::int64_t>(length) > bytes;
        for (std::size_t i = 0; i < length; ++i)
            buffer[i] = static_cast<char>(byteAt(offset + static_cast<std::int64_t>(i)));
        return static_cast<long long>(length);
    }

private:
    const std::int64_t bytes;
};

// Each byte XORed with its unit's number.
class Xor final : public TransformSource {
public:
    using TransformSource::TransformSource;

protected:
    bool transform(std::int64_t number, std::uint8_t* bytes, std::size_t length, int&) const override
    {
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] ^= static_cast<std::uint8_t>(number);
        return true;
    }
};

bool holds(const std::vector<char>& got, std::int64_t from, std::int64_t count, std::uint8_t (*expected)(std::int64_t))
{
    if (static_cast<std::int64_t>(got.size()) < count)
        return false;
    for (std::int64_t i = 0; i < count; ++i)
        if (static_cast<std::uint8_t>(got[static_cast<std::size_t>(i)]) != expected(from + i))
            return false;
    return true;
}

void boundsAreCheckedOnce()
{
    Pattern disk(10000);
    std::vector<char> buffer(4096);
    const core::Result<std::size_t> negative = disk.readAt(-1, buffer.data(), 10);
    CHECK(!negative && negative.error() == EINVAL && std::strlen(negative.doing()) > 0);
    CHECK(disk.readAt(10000, buffer.data(), 10).valueOr(1) == 0);
    CHECK(disk.readAt(50000, buffer.data(), 10).valueOr(1) == 0);
    CHECK(disk.readAt(100, buffer.data(), 0).valueOr(1) == 0);
    CHECK(disk.asked.empty()); // none of those reached the source's own read
    CHECK(disk.readAt(9000, buffer.data(), 4096).valueOr(0) == 1000);
    CHECK(disk.asked.size() == 1 && disk.asked[0].second == 1000);
    CHECK(holds(buffer, 9000, 1000, byteAt));
    CHECK(!disk.outside);
}

std::uint8_t regionByte(std::int64_t offset) { return byteAt(offset + 1536 + 100); }

void regionsReadTheirPlace()
{
    auto disk = std::make_shared<Pattern>(10000);
    auto region = std::make_shared<RegionSource>(disk, 1536, 5000);
    CHECK(region->size() == 5000);
    CHECK(region->outerOffset(10) == 1546);
    std::vector<char> buffer(8192);
    CHECK(region->readAt(4990, buffer.data(), 100).valueOr(0) == 10); // cut at the region's end
    CHECK(!disk->outside);
    // A region of a region; one that the outer source ends inside.
    const RegionSource inner(region, 100, 10000);
    CHECK(inner.size() == 4900);
    CHECK(inner.readAt(0, buffer.data(), 8192).valueOr(0) == 4900);
    CHECK(holds(buffer, 0, 4900, regionByte));
    const RegionSource past(disk, 9000, 5000);
    CHECK(past.size() == 1000);
    const RegionSource beyond(disk, 20000, 5000);
    CHECK(beyond.size() == 0 && beyond.readAt(0, buffer.data(), 10).valueOr(1) == 0);
    CHECK(!disk->outside);
}

std::uint8_t xored(std::int64_t offset) { return static_cast<std::uint8_t>(byteAt(offset) ^ static_cast<std::uint8_t>(offset / 512)); }

void transformsTakeWholeUnits()
{
    auto disk = std::make_shared<Pattern>(5000); // the last unit is short
    const Xor changed(disk, 512);
    std::vector<char> buffer(8192);
    for (const auto& [offset, length] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 512}, {100, 1000}, {511, 2}, {4600, 1000}}) {
        disk->asked.clear();
        const auto got = static_cast<long long>(changed.readAt(offset, buffer.data(), length).valueOr(0));
        CHECK(got == std::min<long long>(static_cast<long long>(length), 5000 - offset));
        CHECK(holds(buffer, offset, got, xored));
        CHECK(disk->asked.size() == 1 && disk->asked[0].first % 512 == 0); // whole units from the outer source
    }
    CHECK(!disk->outside);
}

void handleOverARegionOfAFile()
{
    char path[] = "/tmp/tst_sources_XXXXXX";
    const int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    ::unlink(path);
    std::vector<std::uint8_t> bytes(64 * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = byteAt(static_cast<std::int64_t>(i));
    CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    auto file = std::make_shared<VolumeHandle>(fd);
    CHECK(file->descriptor() == fd && !file->image());
    const VolumeHandle inner(std::make_shared<const RegionSource>(file->source(), 8 * 512, 16 * 512));
    CHECK(inner.image() != nullptr && inner.descriptor() < 0);
    std::int64_t size = 0;
    CHECK(inner.size(size) && size == 16 * 512);
    const protocol::BlockRead block = inner.read(3, false);
    CHECK(block.complete());
    bool same = true;
    for (int i = 0; i < 512; ++i)
        same = same && block.bytes[static_cast<std::size_t>(i)] == byteAt(11 * 512 + i);
    CHECK(same);
    const protocol::BlockRead past = inner.read(16, false);
    CHECK(past.error == 0 && past.count == 0 && past.volumeSize == 16 * 512);
}

} // namespace

int main()
{
    boundsAreCheckedOnce();
    regionsReadTheirPlace();
    transformsTakeWholeUnits();
    handleOverARegionOfAFile();
    return report();
}
