/*
 * Serves one block of bytes to the table views, a byte per cell, numbered row by row. The model is
 * in one of four states: nothing shown, a full block, a block cut short by the end of the volume,
 * or an unreadable block, and data picks its answers from the shown flag, the count and the
 * reason. Marks for differing and bookmarked cells lie over these states and last until the next
 * block is set, so they have to be set after it.
 */
#include "ui/grid/BlockModel.h"

#include <QColor>
#include <QFont>

#include <algorithm>

namespace {

// The 256 cell texts, made once: showing a block then costs no formatting or allocation.
const QString& hexText(std::uint8_t byte)
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Byte 10 becomes "0a", then "0A".
    static const std::array<QString, 256> texts = [] {
        std::array<QString, 256> made;
        for (int value = 0; value < 256; ++value)
            made[static_cast<std::size_t>(value)] = QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
        return made;
    }();
    return texts[byte];
}

} // namespace

int BlockModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Rows; }

int BlockModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QVariant BlockModel::data(const QModelIndex& index, int role) const
{
    // Cells keep the views' default alignment, left and centred vertically.
    if (!index.isValid() || !shown)
        return {};
    const int cell = index.row() * columnCount() + index.column();
    const bool differing = differs.test(static_cast<std::size_t>(cell));
    if (role == DiffersRole)
        return differing;
    // Views ask for many roles per cell, so the runs are searched only when there are some.
    const QString marks = bookmarked.empty() ? QString() : bookmarksAt(cell);
    if (role == BookmarkRole)
        return marks;
    // Tested before the bookmark colour: a cell that is both gets the orange, and its italic font
    // still tells of the bookmark.
    if (differing && role == Qt::BackgroundRole)
        return QColor(255, 196, 120); // light orange: readable with black text
    if (!marks.isEmpty() && role == Qt::BackgroundRole)
        return QColor(190, 220, 255); // light blue
    if ((differing || !marks.isEmpty()) && role == Qt::FontRole) {
        QFont marked;
        marked.setBold(differing);
        marked.setUnderline(differing);
        marked.setItalic(!marks.isEmpty());
        return marked;
    }
    if (role == Qt::AccessibleTextRole) {
        QString text = data(index, CharacterRole).toString();
        if (differing)
            text = tr("%1 differs").arg(text);
        if (!marks.isEmpty())
            text = tr("%1 bookmarked: %2").arg(text, marks);
        // A cell past the end has no character, so its marked text would begin with a space.
        return text.trimmed();
    }
    // With a count of 100, cells 0 to 99 have bytes. The rest are unreadable if there is a reason,
    // otherwise past the end.
    if (cell < count) {
        const std::uint8_t byte = bytes[static_cast<std::size_t>(cell)];
        if (role == Qt::DisplayRole)
            return hexText(byte);
        if (role == CharacterRole)
            return byte >= 0x20 && byte < 0x7F ? QString(QChar(byte)) : QStringLiteral(".");
        if (role == Qt::ToolTipRole)
            return QString::fromStdString(blockmath::describeByte(number, cell, byte));
        return {};
    }
    if (!reason.isEmpty()) {
        // Nothing of the block could be read.
        if (role == Qt::DisplayRole)
            return QStringLiteral("??");
        if (role == CharacterRole)
            return QStringLiteral("?");
        if (role == Qt::ToolTipRole)
            return tr("Block %1 could not be read: %2").arg(number).arg(reason);
        if (role == Qt::ForegroundRole)
            return QColor(Qt::darkRed);
        return {};
    }
    // Past the end of the volume.
    if (role == Qt::ToolTipRole)
        return tr("Past the end of the volume, which ends at byte %1").arg(number * BlockSize + count);
    if (role == Qt::BackgroundRole)
        return QColor(Qt::lightGray);
    return {};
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

void BlockModel::setBlock(const Block& block, std::int64_t blockNumber, int existing)
{
    // The marks were made for the bytes being replaced, so even the same block read again loses
    // them.
    differs.reset();
    bookmarked.clear();
    shown = true;
    bytes = block;
    // Keeps cells below the count inside the byte array, whatever the caller passes.
    count = std::clamp(existing, 0, BlockSize);
    number = blockNumber;
    reason.clear();
    changed();
}

void BlockModel::setUnreadable(std::int64_t blockNumber, const QString& why)
{
    differs.reset();
    bookmarked.clear();
    shown = true;
    bytes = {};
    count = 0;
    number = blockNumber;
    // Never left empty: data tells an unreadable block from one past the end of the volume by this
    // text alone.
    reason = why.isEmpty() ? tr("unknown error") : why;
    changed();
}

void BlockModel::clear()
{
    if (!shown)
        return;
    shown = false;
    differs.reset();
    bookmarked.clear();
    bytes = {};
    count = 0;
    // 0 is a block number too, so only the shown flag says that there is no block.
    number = 0;
    reason.clear();
    changed();
}

void BlockModel::setDiffering(const Cells& cells)
{
    // Equal marks send no signal, which spares the views a repaint and the grid's listeners a
    // needless update.
    if (cells == differs)
        return;
    differs = cells;
    changed();
}

void BlockModel::setBookmarked(const std::vector<Bookmarked>& runs)
{
    if (runs == bookmarked)
        return;
    bookmarked = runs;
    changed();
}

QString BlockModel::bookmarksAt(int cell) const
{
    QStringList names;
    // Both ends of a run belong to it. Where runs overlap, the names are joined in the order of
    // the list.
    for (const Bookmarked& run : bookmarked)
        if (run.first <= cell && cell <= run.last)
            names << run.name;
    return names.join(QStringLiteral(", "));
}

void BlockModel::changed()
{
    // One signal covers the whole grid and no reset is sent, so the views keep their current cell
    // and selection.
    emit dataChanged(index(0, 0), index(Rows - 1, Columns - 1),
                     {Qt::DisplayRole, Qt::ToolTipRole, Qt::ForegroundRole, Qt::BackgroundRole, Qt::FontRole,
                      Qt::AccessibleTextRole});
}
