#include "core/BlockMath.h"

#include <algorithm>
#include <cstdio>

namespace blockmath {

namespace {

bool isPrintable(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }

// The valid cells in grid order, each once.
std::vector<int> inGridOrder(std::vector<int> cells)
{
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
    return joinRows(std::move(cells), "", [&block](int cell) {
        const std::uint8_t byte = block[static_cast<std::size_t>(cell)];
        return std::string(1, isPrintable(byte) ? static_cast<char>(byte) : '.');
    });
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

std::string describeSize(std::int64_t sizeBytes)
{
    const std::int64_t blocks = sizeBytes < 0 ? 0 : sizeBytes / BlockSize;
    char text[120];
    std::snprintf(text, sizeof text, "%lld blocks of %d bytes (%lld bytes)",
                  static_cast<long long>(blocks), BlockSize, static_cast<long long>(sizeBytes));
    return text;
}

} // namespace blockmath
