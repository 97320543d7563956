/*
 * Computes three CRCs a byte at a time through 256-entry tables that one template builds at
 * compile time, each entry being what eight shifts make of that byte.
 */
#include "layout/Checksums.h"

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

constexpr auto Crc32Table = reflectedTable<std::uint32_t, 0xEDB88320u>();
constexpr auto Crc32cTable = reflectedTable<std::uint32_t, 0x82F63B78u>();
constexpr auto Crc16Table = reflectedTable<std::uint16_t, 0xA001u>();

} // namespace

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t size, std::uint32_t crc)
{
    // Inverted on entry and again on return, so a result passed back in as `crc` continues the
    // same checksum over the next piece.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = Crc32Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Does not invert: the start value and any final XOR are the caller's, as in crc16Raw.
std::uint32_t crc32cRaw(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        crc = Crc32cTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint16_t crc16Raw(std::uint16_t crc, const std::uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>(Crc16Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

} // namespace layout::checksum
