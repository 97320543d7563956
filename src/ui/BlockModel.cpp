#include "ui/BlockModel.h"

namespace {

// The 256 cell texts, made once: showing a block then costs no formatting or allocation.
const QString& hexText(std::uint8_t byte)
{
    // Filled on the first call and kept for the rest of the run, so the returned reference stays
    // valid. Value 10 becomes "0A": padded to two digits, then put in upper case.
    static const std::array<QString, 256> texts = [] {
        std::array<QString, 256> made;
        for (int value = 0; value < 256; ++value)
            made[static_cast<std::size_t>(value)] = QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
        return made;
    }();
    return texts[byte];
}

} // namespace

// Cells have no children, so a valid parent has no rows. The size is fixed whatever block is on
// show, which is why a new block needs only dataChanged and no model reset.
int BlockModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Rows; }

int BlockModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QVariant BlockModel::data(const QModelIndex& index, int role) const
{
    // Cells keep the views' default alignment, left and centred vertically.
    if (!index.isValid())
        return {};
    if (!bytes || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const int cell = index.row() * columnCount() + index.column();
    const std::uint8_t byte = (*bytes)[static_cast<std::size_t>(cell)];
    if (role == Qt::ToolTipRole)
        return QString::fromStdString(blockmath::describeByte(number, cell, byte));
    return hexText(byte);
}

QVariant BlockModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole)
        return {};
    // Column headers count bytes within a row; row headers give the offset of the row start.
    if (orientation == Qt::Horizontal)
        return QString::number(section);
    return QString::number(section * columnCount());
}

void BlockModel::setBlock(const Block& block, std::int64_t blockNumber)
{
    bytes = block;
    number = blockNumber;
    emit dataChanged(index(0, 0), index(Rows - 1, Columns - 1), {Qt::DisplayRole, Qt::ToolTipRole});
}

void BlockModel::clear()
{
    if (!bytes)
        return;
    bytes.reset();
    number = 0;
    emit dataChanged(index(0, 0), index(Rows - 1, Columns - 1), {Qt::DisplayRole, Qt::ToolTipRole});
}
