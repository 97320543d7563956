#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// The arithmetic and texts of the block viewer, apart from any window: where a byte lies in
// the volume, which block is the last, and how bytes read as text.
namespace blockmath {

inline constexpr int BlockSize = 512;
// The largest block number: every block whose byte offset fits a 64-bit file offset.
inline constexpr std::int64_t MaxBlockNumber = std::numeric_limits<std::int64_t>::max() / BlockSize;
inline constexpr int Columns = 32; // bytes per row of the grid
using Block = std::array<std::uint8_t, BlockSize>;

// The last block of a volume of `sizeBytes` bytes: the one that holds its last byte, which may
// hold fewer than 512 of them; -1 when the volume is empty (or its size is negative).
std::int64_t lastBlock(std::int64_t sizeBytes);

// The bytes at `cells` (indexes 0 to 511 within the block, in any order; others are ignored)
// in the order of the grid: row by row, each row from left to right. A row's bytes are joined
// by single spaces and rows by line feeds, with no line feed at the end.
std::string selectionAsHex(const Block& block, std::vector<int> cells);
// The same bytes as characters: printable ASCII as itself, any other byte as '.'; rows joined
// by line feeds.
std::string selectionAsText(const Block& block, std::vector<int> cells);

// The bytes at `cells`, in the order of the grid.
std::vector<std::uint8_t> selectionBytes(const Block& block, std::vector<int> cells);
// `bytes`, which begin at byte `offset` of the volume, as `hexdump -C -s offset` prints them:
// 16 to a line with the offset, hex and characters, a repeated line as "*", the end offset last.
std::string hexDumpC(const std::vector<std::uint8_t>& bytes, std::int64_t offset);
// `bytes` as `xxd -i` prints a file named `name`: a C array and its length.
std::string cArray(const std::vector<std::uint8_t>& bytes, const std::string& name);

// What a byte is: its absolute offset in the volume in decimal and hexadecimal, and its value
// in hexadecimal, decimal and as a character. `block` is the number of the block it is in.
std::string describeByte(std::int64_t block, int index, std::uint8_t value);

// The size of a volume in whole blocks and in bytes.
std::string describeSize(std::int64_t sizeBytes);

// A number of bytes as the disk tools print it, in IEC units: "512 bytes", "4.5 KiB", "40 MiB",
// "1.5 GiB" (a decimal where it has one), or with `Decimals::Always` one decimal whatever it is
// ("40.0 MiB", for figures that change as they are watched). With `exact`, the byte count
// follows when the unit rounds it: "40.1 MiB (42,000,000 bytes)".
enum class Decimals { WhereAny, Always };
std::string sizeText(std::int64_t bytes, bool exact = false, Decimals decimals = Decimals::WhereAny);

} // namespace blockmath
