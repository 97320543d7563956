#pragma once

#include <cstddef>
#include <cstdint>

// The checksums the disk formats use, over bytes.
namespace layout::checksum {

// CRC-32 (IEEE 802.3, reflected, as zlib and the GPT use it) of `size` bytes, continuing `crc`.
std::uint32_t crc32(const std::uint8_t* bytes, std::size_t size, std::uint32_t crc = 0);
// CRC-32C (Castagnoli), raw: no inversion before or after, as ext4 keeps it (seed ~0).
std::uint32_t crc32cRaw(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size);
// CRC-16 (0x8005 reflected, as ext4's older group descriptor checksums use it), raw.
std::uint16_t crc16Raw(std::uint16_t crc, const std::uint8_t* bytes, std::size_t size);

} // namespace layout::checksum
