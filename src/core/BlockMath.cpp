/*
 * Turns blocks, selected cells and sizes into text for display or copying. The selection functions
 * first pass their cells through inGridOrder, so the order of selecting, duplicates and cells
 * outside the block do not affect the result. selectionBytes gives the plain bytes, in the form
 * that hexDumpC and cArray take. Nothing here keeps state between calls.
 */
#include "core/BlockMath.h"

#include <algorithm>
#include <cstdio>

namespace blockmath {

namespace {

bool isPrintable(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

// The valid cells in grid order, each once.
std::vector<int> inGridOrder(std::vector<int> cells)
{
    // Dropping cells outside the block here lets the callers index it unchecked.
    std::erase_if(cells, [](int cell) { return cell < 0 || cell >= BlockSize; });
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    return cells;
}

// Joins the cells' texts: `separator` between cells of one row, a line feed between rows.
template <class CellText>
std::string joinRows(std::vector<int> cells, const char* separator, CellText cellText)
{
    std::string text;
    // No cell lies in row -1, so nothing is put before the first one. Skipped rows leave no empty
    // lines: cells in rows 1 and 4 are one line feed apart.
    int row = -1;
    for (const int cell : inGridOrder(std::move(cells))) {
        if (row >= 0)
            text += cell / Columns == row ? separator : "\n";
        row = cell / Columns;
        text += cellText(cell);
    }
    return text;
}

} // namespace

std::int64_t lastBlock(std::int64_t sizeBytes)
{
    // A partly filled last block counts: with 512-byte blocks, 512 bytes give 0 and 513 give 1. An
    // empty volume gives -1.
    return sizeBytes <= 0 ? -1 : (sizeBytes - 1) / BlockSize;
}

std::string selectionAsHex(const Block& block, std::vector<int> cells)
{
    return joinRows(std::move(cells), " ", [&block](int cell) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", block[static_cast<std::size_t>(cell)]);
        return std::string(hex);
    });
}

std::string selectionAsText(const Block& block, std::vector<int> cells)
{
    // One character per cell and no separator, so neighbouring cells read as running text.
    return joinRows(std::move(cells), "", [&block](int cell) {
        const std::uint8_t byte = block[static_cast<std::size_t>(cell)];
        return std::string(1, isPrintable(byte) ? static_cast<char>(byte) : '.');
    });
}

std::vector<std::uint8_t> selectionBytes(const Block& block, std::vector<int> cells)
{
    std::vector<std::uint8_t> bytes;
    for (const int cell : inGridOrder(std::move(cells)))
        bytes.push_back(block[static_cast<std::size_t>(cell)]);
    return bytes;
}

// Lays the bytes out like hexdump -C, with `offset` as the address of the first one. The closing
// line holds the address just past the end; for no bytes it is the only line.
std::string hexDumpC(const std::vector<std::uint8_t>& bytes, std::int64_t offset)
{
    std::string out;
    char field[16];
    bool squeezing = false;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        // Less than 16 only on the last line, which is then printed even after a run of equal
        // lines.
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
        // A whole line like the one before it is left out; one "*" says so.
        if (at >= 16 && n == 16 && std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(at - 16))) {
            if (!squeezing)
                out += "*\n";
            squeezing = true;
            continue;
        }
        squeezing = false;
        std::snprintf(field, sizeof field, "%08llx  ", static_cast<unsigned long long>(offset) + at);
        out += field;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < n) {
                std::snprintf(field, sizeof field, "%02x ", bytes[at + i]);
                out += field;
            } else {
                // As wide as a printed byte, so the text column of a short line stays aligned.
                out += "   ";
            }
            if (i == 7)
                out += ' ';
        }
        out += " |";
        for (std::size_t i = 0; i < n; ++i)
            out += isPrintable(bytes[at + i]) ? static_cast<char>(bytes[at + i]) : '.';
        out += "|\n";
    }
    std::snprintf(field, sizeof field, "%08llx\n", static_cast<unsigned long long>(offset) + bytes.size());
    out += field;
    return out;
}

// `name` goes into the source as it is, so it must be a valid C identifier.
std::string cArray(const std::vector<std::uint8_t>& bytes, const std::string& name)
{
    std::string out = "unsigned char " + name + "[] = {\n";
    char field[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 12 == 0)
            out += "  ";
        std::snprintf(field, sizeof field, "0x%02x", bytes[i]);
        out += field;
        // No comma follows the last byte; 13 bytes give a line of 12 and a line of one.
        if (i + 1 < bytes.size())
            out += (i % 12 == 11) ? ",\n" : ", ";
    }
    out += "\n};\nunsigned int " + name + "_len = " + std::to_string(bytes.size()) + ";\n";
    return out;
}

std::string describeByte(std::int64_t block, int index, std::uint8_t value)
{
    const std::int64_t offset = block * BlockSize + index;
    char text[160];
    if (isPrintable(value))
        std::snprintf(text, sizeof text, "Offset %lld (0x%llX)\nByte %02X hex, %u decimal, '%c'",
                      static_cast<long long>(offset), static_cast<unsigned long long>(offset),
                      value, value, static_cast<char>(value));
    else
        std::snprintf(text, sizeof text, "Offset %lld (0x%llX)\nByte %02X hex, %u decimal, not printable",
                      static_cast<long long>(offset), static_cast<unsigned long long>(offset),
                      value, value);
    return text;
}

// 1536 gives "1.5 KiB"; 1234567 with `exact` gives "1.2 MiB (1,234,567 bytes)". Decimals::WhereAny
// shortens "2.0 GiB" to "2 GiB".
std::string sizeText(std::int64_t bytes, bool exact, Decimals decimals)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes);
    int unit = -1;
    // At least 1024 bytes get here, so the loop runs at least once and `unit` is a valid index
    // afterwards. 1048575 bytes are 1023.999 KiB and so become 1.0 MiB.
    while (value >= 1023.95 && unit < 5) { // what would print as 1024.0 is the next unit's 1
        value /= 1024;
        ++unit;
    }
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", value);
    std::string text = number;
    if (decimals == Decimals::WhereAny && text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    text += ' ';
    text += units[unit];
    // Tested on the integer, not the rounded text: 1048575 bytes print as 1.0 MiB but are not
    // whole, so `exact` adds the count. The largest shift is 60, for EiB, which still fits.
    const bool whole = bytes % (std::int64_t{1} << (10 * (unit + 1))) == 0;
    if (exact && !whole) {
        // Grouped by thousands, as the file tools print a count.
        std::string digits = std::to_string(bytes);
        // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567
        // and then 1,234,567.
        for (std::size_t at = digits.size(); at > 3; at -= 3)
            digits.insert(at - 3, ",");
        text += " (" + digits + " bytes)";
    }
    return text;
}

std::string describeSize(std::int64_t sizeBytes)
{
    // Counts whole blocks only, unlike lastBlock: with 512-byte blocks, 1000 bytes are one block
    // here, though the last block number is 1.
    const std::int64_t blocks = sizeBytes < 0 ? 0 : sizeBytes / BlockSize;
    char text[120];
    std::snprintf(text, sizeof text, "%lld blocks of %d bytes (%lld bytes)",
                  static_cast<long long>(blocks), BlockSize, static_cast<long long>(sizeBytes));
    return text;
}

} // namespace blockmath
