#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace protocol {

// What a unit of a volume's bytes holds, as the content pass of the disk map finds it.
struct ContentUnit {
    enum Kind : std::uint8_t {
        NotRead = 0,    // not reached yet
        Zeros = 1,      // every byte 0 (also a sparse file's hole)
        OneByte = 2,    // every byte `value`, not 0
        Mixed = 3,      // anything else: `entropy` says how much it varies
        Unreadable = 4, // some of its sectors could not be read
    };
    std::uint8_t kind = NotRead;
    std::uint8_t value = 0;   // OneByte: the byte
    std::uint8_t entropy = 0; // bits a byte, in 32nds (0 to 255: 0 to 7.97; 256 is written as 255)
    // Which parts of the unit hold a byte that is not 0 (bit i of word i / 64 for part i; see
    // contentPartBlocks): what tells a free block that holds data from one of zeros beside it.
    // OneByte and Mixed only; a part that could not be read is not set.
    std::array<std::uint64_t, 2> nonzero{};
    bool operator==(const ContentUnit&) const = default;
};

// The content pass: units of `unitBytes` from byte 0 to `size`, each summed up once.
struct ContentRequest {
    std::int64_t unitBytes = 64 << 10;
    std::int64_t size = 0;
    std::size_t chunkUnits = 64; // units a chunk of the pass holds
};

// The most units a pass has, whatever the volume's size: its summaries stay small.
constexpr std::int64_t MaxContentUnits = 1 << 20;
// The smallest unit: the entropy of fewer bytes than this says little.
constexpr std::int64_t MinContentUnit = 64 << 10;
// The unit for a volume of `size` bytes: at least MinContentUnit, a whole number of 4 KiB
// pages, and no more than MaxContentUnits of them.
constexpr std::int64_t contentUnitFor(std::int64_t size)
{
    const std::int64_t perUnit = (size + MaxContentUnits - 1) / MaxContentUnits;
    const std::int64_t pages = (perUnit + 4095) / 4096 * 4096;
    return pages > MinContentUnit ? pages : MinContentUnit;
}

// A unit is told as at most ContentParts parts of whole blocks: one block each where the unit is
// 64 KiB, more where a very large volume's units are larger.
constexpr std::int64_t ContentParts = 128;
constexpr std::int64_t contentPartBlocks(std::int64_t unitBytes)
{
    const std::int64_t blocks = (unitBytes + 511) / 512;
    return blocks <= ContentParts ? 1 : (blocks + ContentParts - 1) / ContentParts;
}

struct ContentOutcome {
    std::int64_t units = 0; // summed up, from the first
    bool cancelled = false;
    int error = 0;
};

} // namespace protocol
