#pragma once

#include "core/BlockMath.h"

#include <QAbstractTableModel>

#include <vector>

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <QString>

// One 512-byte block laid out as 16 rows of 32 bytes. Cells show each byte as two upper-case
// hexadecimal digits; the column headers read 0 to 31 and the row headers give the decimal
// offset of the row's first byte (0, 32 ... 480). Before the first block every cell is empty.
//
// Every block on show is the block it is named: one that could not be read shows "??" in each
// cell and why in their tooltips; in the last block of a volume that ends inside it, the cells
// past the end are blank and greyed, and their tooltips say where the volume ends.
//
// A cell's accessible text is its byte as a character (printable ASCII, "." for the rest, "?"
// when unreadable): the text view shows it and screen readers read it there. The grid's cells
// tell their hex digits through the grid's own accessible interface.
//
// Cells may be marked as differing from another block (a comparison's): they are drawn on
// another colour, in bold and underlined (a mark that needs no colour), and their accessible
// texts end in "differs". Cells may also be marked as bookmarked: drawn on light blue and in
// italics, their accessible texts naming the bookmarks.
class BlockModel : public QAbstractTableModel {
    Q_OBJECT

public:
    // The byte as the text view draws it: a character, "." or "?".
    static constexpr int CharacterRole = Qt::UserRole + 1;
    // Whether the cell's byte differs from the other side's (a bool).
    static constexpr int DiffersRole = Qt::UserRole + 2;
    // The names of the bookmarks the cell's byte lies in, joined by commas; empty for none.
    static constexpr int BookmarkRole = Qt::UserRole + 3;
    struct Bookmarked {
        int first = 0; // cells, inclusive
        int last = 0;
        QString name;
        bool operator==(const Bookmarked&) const = default;
    };
    using Cells = std::bitset<blockmath::BlockSize>;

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

    // Shows `block`, the bytes of block number `number`, in place of what was on show: its
    // first `count` bytes exist (fewer than 512 when the volume ends inside the block). Each
    // cell's tooltip tells its byte's offset in the volume and its value.
    void setBlock(const Block& block, std::int64_t number, int count = BlockSize);
    // Shows block `number` as one that could not be read, for `reason`.
    void setUnreadable(std::int64_t number, const QString& reason);
    // Empties every cell: no block is on show.
    void clear();
    // Marks the cells that differ (none: nothing is compared); kept until the next block.
    void setDiffering(const Cells& cells);
    const Cells& differing() const { return differs; }
    // Marks the cells that lie in bookmarks; kept until the next block.
    void setBookmarked(const std::vector<Bookmarked>& runs);
    QString bookmarksAt(int cell) const;

    // Whether a block is on show (also one that could not be read), its number, how many of
    // its bytes are there (0 when it could not be read) and the bytes themselves.
    bool hasBlock() const { return shown; }
    std::int64_t shownNumber() const { return number; }
    int shownCount() const { return count; }
    const Block& shownBytes() const { return bytes; }
    // Why the block on show could not be read; empty when it was.
    const QString& unreadableReason() const { return reason; }

private:
    void changed();

    bool shown = false;
    Block bytes{};
    int count = 0;
    std::int64_t number = 0;
    QString reason;
    Cells differs;
    std::vector<Bookmarked> bookmarked;
};
