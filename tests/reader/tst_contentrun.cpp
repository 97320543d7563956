// The disk map's content pass, without Qt, so that it also runs under ThreadSanitizer: units of
// zeros, of one byte, of random bytes and of text are told apart, in order, by several workers
// at once; a sparse file's hole is zeros; a unit larger than a read is read in slices; a cancel
// from another thread ends the pass.
#include "Check.h"
#include "reader/ContentRun.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t Unit = 64 << 10;

std::shared_ptr<const reader::VolumeHandle> makeVolume(const std::vector<std::uint8_t>& bytes, std::int64_t holeAfter = -1)
{
    char path[] = "/tmp/morvane-contentrun-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return nullptr;
    ::unlink(path);
    const std::size_t written = holeAfter >= 0 ? static_cast<std::size_t>(holeAfter) : bytes.size();
    if (::write(fd, bytes.data(), written) != static_cast<ssize_t>(written) || ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        return nullptr;
    return std::make_shared<const reader::VolumeHandle>(fd);
}

// 64 units: zeros, then random bytes, then text, then 0xFF, then zeros (a hole, when asked).
std::vector<std::uint8_t> regions()
{
    std::vector<std::uint8_t> bytes(64 * Unit, 0);
    std::mt19937 random(3);
    for (std::int64_t i = 16 * Unit; i < 32 * Unit; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random());
    const char* text = "The quick brown fox jumps over the lazy dog. ";
    for (std::int64_t i = 32 * Unit; i < 48 * Unit; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text[i % 45]);
    std::memset(bytes.data() + 48 * Unit, 0xFF, 8 * Unit);
    return bytes;
}

std::vector<protocol::ContentUnit> pass(const std::shared_ptr<const reader::VolumeHandle>& volume, std::int64_t unit,
                                        std::int64_t size, protocol::ContentOutcome* outcome = nullptr)
{
    std::vector<protocol::ContentUnit> units;
    std::atomic<bool> cancel{false};
    protocol::ContentRequest request;
    request.unitBytes = unit;
    request.size = size;
    request.chunkUnits = 3; // many small chunks
    const auto done = reader::runContent(volume, request, cancel, [&](std::int64_t first, std::vector<protocol::ContentUnit>&& got) {
        CHECK(first == static_cast<std::int64_t>(units.size()));
        units.insert(units.end(), got.begin(), got.end());
    });
    if (outcome)
        *outcome = done;
    return units;
}

void tellsRegionsApart(bool hole)
{
    const auto bytes = regions();
    const auto volume = makeVolume(bytes, hole ? 56 * Unit : -1);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    protocol::ContentOutcome outcome;
    const auto units = pass(volume, Unit, static_cast<std::int64_t>(bytes.size()), &outcome);
    CHECK(units.size() == 64 && outcome.units == 64 && !outcome.cancelled);
    using U = protocol::ContentUnit;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const U& got = units[u];
        if (u < 16 || u >= 56)
            CHECK(got.kind == U::Zeros && got.entropy == 0);
        else if (u < 32)
            CHECK(got.kind == U::Mixed && got.entropy >= 7.9 * 32); // random: about 8 bits a byte
        else if (u < 48)
            CHECK(got.kind == U::Mixed && got.entropy > 2 * 32 && got.entropy < 5 * 32); // text
        else
            CHECK(got.kind == U::OneByte && got.value == 0xFF);
    }
}

void readsLargeUnitsInSlices()
{
    // 8 MiB units: two slices each; the last one ends inside the volume.
    std::vector<std::uint8_t> bytes(20 << 20, 0x41);
    bytes[12 << 20] = 0x42; // the second unit's second slice differs
    const auto volume = makeVolume(bytes);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    const auto units = pass(volume, 8 << 20, static_cast<std::int64_t>(bytes.size()));
    using U = protocol::ContentUnit;
    CHECK(units.size() == 3);
    if (units.size() == 3) {
        CHECK(units[0].kind == U::OneByte && units[0].value == 0x41);
        CHECK(units[1].kind == U::Mixed);
        CHECK(units[2].kind == U::OneByte);
    }
}

bool partSet(const protocol::ContentUnit& unit, int part)
{
    return (unit.nonzero[static_cast<std::size_t>(part / 64)] >> (part % 64)) & 1;
}

// Which parts of a unit hold a byte other than 0: a block each in 64 KiB units, 64 KiB in the
// 8 MiB units of a very large volume.
void marksWhichPartsHoldData()
{
    std::vector<std::uint8_t> bytes(2 * Unit, 0);
    bytes[3 * 512 + 100] = 1;
    bytes[Unit - 1] = 9;
    std::memset(bytes.data() + Unit, 0x55, Unit);
    auto volume = makeVolume(bytes);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    auto units = pass(volume, Unit, static_cast<std::int64_t>(bytes.size()));
    CHECK(units.size() == 2);
    if (units.size() == 2) {
        for (int part = 0; part < 128; ++part)
            CHECK(partSet(units[0], part) == (part == 3 || part == 127));
        CHECK(units[1].nonzero[0] == ~std::uint64_t{0} && units[1].nonzero[1] == ~std::uint64_t{0});
    }
    std::vector<std::uint8_t> large(8 << 20, 0);
    large[(5 << 20) + 7] = 1; // in the 81st 64 KiB of the unit: bit 80
    volume = makeVolume(large);
    CHECK(volume != nullptr);
    if (!volume)
        return;
    units = pass(volume, 8 << 20, static_cast<std::int64_t>(large.size()));
    CHECK(units.size() == 1);
    if (units.size() == 1)
        for (int part = 0; part < 128; ++part)
            CHECK(partSet(units[0], part) == (part == 80));
}

void cancelsFromAnotherThread()
{
    const auto volume = makeVolume(std::vector<std::uint8_t>(32 << 20, 7));
    CHECK(volume != nullptr);
    if (!volume)
        return;
    for (int round = 0; round < 10; ++round) {
        std::atomic<bool> cancel{false};
        std::atomic<std::int64_t> seen{0};
        protocol::ContentRequest request;
        request.unitBytes = Unit;
        request.size = 32 << 20;
        request.chunkUnits = 2;
        std::thread canceller([&] {
            while (seen.load() < round * 40)
                std::this_thread::yield();
            cancel = true;
        });
        const auto outcome = reader::runContent(volume, request, cancel, [&](std::int64_t, std::vector<protocol::ContentUnit>&& got) {
            seen += static_cast<std::int64_t>(got.size());
        });
        canceller.join();
        CHECK(outcome.cancelled || outcome.units == 512);
        CHECK(outcome.units == seen.load());
    }
}

} // namespace

int main()
{
    tellsRegionsApart(false);
    tellsRegionsApart(true);
    readsLargeUnitsInSlices();
    marksWhichPartsHoldData();
    cancelsFromAnotherThread();
    return report();
}
