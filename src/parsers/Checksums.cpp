#include "parsers/Checksums.h"

#include <ext2fs/ext2fs.h>
#include <zlib.h>

#include <array>

namespace layout::checksum {

namespace {

template <class T, T Polynomial> constexpr std::array<T, 256> reflectedTable()
{
    std::array<T, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        T c = static_cast<T>(n);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? static_cast<T>((c >> 1) ^ Polynomial) : static_cast<T>(c >> 1);
        table[n] = c;
    }
    return table;
}

// The ext4 group descriptors' CRC-16: libext2fs computes it too, but declares no routine for it.
constexpr auto Crc16Table = reflectedTable<std::uint16_t, 0xA001u>();

} // namespace

// The libraries' own routines: zlib's for the CRC-32 of GPT, libext2fs's for the CRC-32C of ext4
// (the very routine its tools check with); both read several bytes a step.
std::uint32_t crc32(const std::uint8_t* bytes, std::size_t size, std::uint32_t crc)
{
    return static_cast<std::uint32_t>(::crc32_z(crc, bytes, size));
}

std::uint32_t crc32cRaw(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size)
{
    return ext2fs_crc32c_le(crc, bytes, size);
}

std::uint16_t crc16Raw(std::uint16_t crc, const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>(Crc16Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

} // namespace layout::checksum
