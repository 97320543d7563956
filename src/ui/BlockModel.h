#pragma once

#include "core/BlockMath.h"

#include <QAbstractTableModel>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

// One 512-byte block laid out as 16 rows of 32 bytes. Cells show each byte as two upper-case
// hexadecimal digits; the column headers read 0 to 31 and the row headers give the decimal
// offset of the row's first byte (0, 32 ... 480). Before the first block every cell is empty.
class BlockModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int BlockSize = blockmath::BlockSize;
    static constexpr int Columns = blockmath::Columns;
    static constexpr int Rows = BlockSize / Columns;
    using Block = blockmath::Block;
    // The last block whose byte offset fits a signed 64-bit file offset.
    static constexpr std::int64_t MaxBlockNumber = blockmath::MaxBlockNumber;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Shows `block`, the bytes of block number `number`, in place of what was on show. Each
    // cell's tooltip tells its byte's offset in the volume and its value.
    void setBlock(const Block& block, std::int64_t number);
    // Empties every cell: no block is on show.
    void clear();

    // The block on show, if any, and its number.
    const std::optional<Block>& shownBlock() const { return bytes; }
    std::int64_t shownNumber() const { return number; }

private:
    std::optional<Block> bytes;
    std::int64_t number = 0;
};
