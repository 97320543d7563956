/*
 * Shows one block as a flat grid of hex bytes. setBlock stores the block and signals the change,
 * and data then formats each cell when it is asked for.
 */
#include "BlockModel.h"

// A valid parent is a cell, and cells have no children.
int BlockModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Rows; }

int BlockModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QVariant BlockModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole || !bytes)
        return {};
    // Row by row: with 16 columns, row 2, column 3 is byte 35.
    const std::uint8_t byte = (*bytes)[static_cast<std::size_t>(index.row() * columnCount() + index.column())];
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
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

void BlockModel::setBlock(const Block& block)
{
    bytes = block;
    // The grid keeps its size, so announcing changed texts is enough; no model reset is needed.
    emit dataChanged(index(0, 0), index(Rows - 1, Columns - 1), {Qt::DisplayRole});
}
