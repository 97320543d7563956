#pragma once

#include "ui/grid/BlockModel.h"

#include <QObject>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;
class QTableView;
class QWidget;

// The hex grid: one block of 32 x 16 bytes in a table view, with its header sizes, copying
// (Ctrl+C and the context menu's "Copy" and "Copy as text") and paging keys (Page Down/Up,
// Ctrl+Home/End in the grid and in the block number field). It shows what it is given and
// asks for other blocks by signal; it reads nothing itself.
class BlockGrid : public QObject {
    Q_OBJECT

public:
    enum class Step { Next, Previous, First, Last };

    // Sets up `view`; paging keys work there and in `pagingField` (may be null).
    BlockGrid(QTableView* view, QWidget* pagingField);
    // Sets up `textView` to show the same bytes as characters (printable ASCII, "." for the
    // rest), with the same cursor and selection, which either view moves.
    void attachTextView(QTableView* textView);
    // Gives the keyboard focus to the grid.
    void focus();
    bool hasFocus() const;
    // Smaller cells, as small as the view's font allows (never larger than the usual ones):
    // for a window that shows two grids.
    void compact();
    // The height of the column numbers above the cells.
    int headerHeight() const;

    // Shows the bytes of block `number`, of which the first `count` exist.
    void show(const BlockModel::Block& block, std::int64_t number, int count = BlockModel::BlockSize);
    // Shows block `number` as one that could not be read, for `reason`: nothing to copy.
    void showUnreadable(std::int64_t number, const QString& reason);
    // Blank cells, nothing to copy: the volume the block came from has gone.
    void clear();
    // Marks the cells that differ from another block's, until the next block is shown.
    void setDiffering(const BlockModel::Cells& cells) { model.setDiffering(cells); }
    const BlockModel::Cells& differing() const { return model.differing(); }
    void setBookmarked(const std::vector<BlockModel::Bookmarked>& runs) { model.setBookmarked(runs); }
    bool hasBlock() const { return model.hasBlock(); }
    std::int64_t shownNumber() const { return model.shownNumber(); }
    // The bytes of the block on show, and how many of them exist (0 when it could not be read).
    const BlockModel::Block& shownBytes() const { return model.shownBytes(); }
    int shownCount() const { return model.shownCount(); }
    // Why the block on show could not be read; empty when it was.
    QString unreadableReason() const { return model.unreadableReason(); }
    // The offset in the block of the current cell (the one the arrow keys move), 0 if none.
    int currentCell() const;

    // The selection is a run of bytes in reading order, from its first byte to its last, as in
    // every hex viewer: a drag, a Shift+click or Shift+arrows extend it from where it began.
    struct Range {
        int first = 0;
        int last = 0; // inclusive
    };
    // The selected bytes, as offsets in the block; nothing when no cell is selected.
    std::optional<Range> selectedRange() const;
    // The first selected byte; nothing when no cell is selected.
    std::optional<int> selectedCell() const;
    // Selects `count` bytes from byte `first` of the block on show and makes the first current.
    void select(int first, int count);
    // Selects the bytes from `anchor` to `end` (either way round) and makes `end` current: the
    // end that moves when the selection is extended.
    void selectFrom(int anchor, int end);

    // The keys this handles without an action, for the list of keys: (keys, what they do).
    static std::vector<std::pair<QString, QString>> keysWithoutActions();

signals:
    void pageRequested(BlockGrid::Step step);
    // The current cell or the selection has changed, or another block is on show.
    void currentCellChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void copySelection(bool asText);
    // 0: hexdump -C, 1: xxd -i, 2: Base64.
    void copySelectionAs(int form);
    void saveSelection();
    // The selected cells whose bytes exist.
    std::vector<int> selectedExistingCells() const;
    bool mouseEvent(QTableView* source, QEvent* event);
    bool extendingKey(const QKeyEvent* key);
    // The cell under a point of `source`'s cells, or the nearest one.
    static int cellAt(const QTableView* source, QPoint position);

    QTableView* view;
    QTableView* characters = nullptr; // the text view, when there is one
    QObject* gridCells = nullptr; // the views' viewports, where the mouse acts
    QObject* textCells = nullptr;
    QWidget* field;
    BlockModel model;
    int anchor = 0;          // where the selection began: the end that stays when it is extended
    bool selecting = false;  // this sets the selection: a new current cell is not a new anchor
    bool dragging = false;   // the left button went down on a cell and is held
};
