#include "ui/BlockGrid.h"

#include "ui/GridAccessible.h"
#include "ui/Warning.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableView>

#include <algorithm>
#include <vector>

namespace {

// Grid geometry: data cells 20 x 18 pixels, the offset column 32 wide, lines 1 pixel. Qt draws
// a cell's grid line inside its section, hence the extra pixel per section.
constexpr int CellWidth = 20;
constexpr int CellHeight = 18;
constexpr int OffsetColumnWidth = 32;
constexpr int GridLine = 1;

} // namespace

BlockGrid::BlockGrid(QTableView* gridView, QWidget* pagingField)
    : QObject(gridView)
    , view(gridView)
    , field(pagingField)
{
    makeGridAccessible(view);
    view->setModel(&model);
    // What screen readers call it; each cell reports its row (the offset) and column headers.
    view->setAccessibleName(tr("Bytes of the block"));
    view->setFocusPolicy(Qt::StrongFocus);

    // The header texts come from the model; here the header cells get their sizes so that the
    // whole block fits the control without scroll bars.
    QHeaderView* columns = view->horizontalHeader();
    QHeaderView* rows = view->verticalHeader();
    for (QHeaderView* header : {columns, rows}) {
        header->setSectionResizeMode(QHeaderView::Fixed);
        header->setSectionsMovable(false);
        header->setSectionsClickable(false);
        header->setMinimumSectionSize(1);
    }
    columns->setDefaultSectionSize(CellWidth + GridLine);
    columns->setFixedHeight(CellHeight + GridLine);
    rows->setDefaultSectionSize(CellHeight + GridLine);
    rows->setFixedWidth(OffsetColumnWidth + GridLine);

    // Tab leaves the grid; the arrow keys move inside it.
    view->setTabKeyNavigation(false);

    // Copying: Ctrl+C and the context menu.
    auto* copyHex = new QAction(tr("Copy"), view);
    copyHex->setObjectName(QStringLiteral("actCopyHex"));
    copyHex->setShortcut(QKeySequence::Copy);
    // Ctrl+C while the grid has the focus; the view would otherwise copy only the current cell.
    copyHex->setShortcutContext(Qt::WidgetShortcut);
    auto* copyText = new QAction(tr("Copy as text"), view);
    copyText->setObjectName(QStringLiteral("actCopyText"));
    connect(copyHex, &QAction::triggered, this, [this] { copySelection(false); });
    connect(copyText, &QAction::triggered, this, [this] { copySelection(true); });
    // Copy as: the forms other tools print and read, and the bytes themselves into a file.
    auto* copyAs = new QMenu(tr("Copy &as"), view);
    copyAs->menuAction()->setObjectName(QStringLiteral("actCopyAs"));
    const std::pair<const char*, QString> forms[] = {{"actCopyHexDump", tr("&Hex dump (hexdump -C)")},
                                                      {"actCopyCArray", tr("&C array (xxd -i)")},
                                                      {"actCopyBase64", tr("&Base64")}};
    for (int form = 0; form < 3; ++form) {
        QAction* action = copyAs->addAction(forms[form].second);
        action->setObjectName(QLatin1String(forms[form].first));
        connect(action, &QAction::triggered, this, [this, form] { copySelectionAs(form); });
    }
    QAction* saveRaw = copyAs->addAction(tr("&Raw bytes to a file…"));
    saveRaw->setObjectName(QStringLiteral("actSaveSelection"));
    connect(saveRaw, &QAction::triggered, this, &BlockGrid::saveSelection);
    view->addActions({copyHex, copyText, copyAs->menuAction()});
    view->setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, &BlockGrid::currentCellChanged);
    connect(&model, &QAbstractItemModel::modelReset, this, &BlockGrid::currentCellChanged);
    connect(&model, &QAbstractItemModel::dataChanged, this, &BlockGrid::currentCellChanged);

    view->installEventFilter(this);
    if (field)
        field->installEventFilter(this);
}

void BlockGrid::show(const BlockModel::Block& block, std::int64_t number, int count)
{
    model.setBlock(block, number, count);
}

void BlockGrid::showUnreadable(std::int64_t number, const QString& reason) { model.setUnreadable(number, reason); }

void BlockGrid::clear() { model.clear(); }

// Without a current cell the result is 0, the same as for a cursor on the first byte, so callers
// cannot tell the two apart.
int BlockGrid::currentCell() const
{
    const QModelIndex current = view->selectionModel()->currentIndex();
    return current.isValid() ? current.row() * BlockModel::Columns + current.column() : 0;
}

std::optional<int> BlockGrid::selectedCell() const
{
    const QItemSelectionModel* selection = view->selectionModel();
    if (!hasBlock() || !selection->hasSelection())
        return std::nullopt;
    const QModelIndex current = selection->currentIndex();
    if (current.isValid() && selection->isSelected(current))
        return current.row() * BlockModel::Columns + current.column();
    int first = BlockModel::BlockSize;
    for (const QModelIndex& index : selection->selectedIndexes())
        first = std::min(first, index.row() * BlockModel::Columns + index.column());
    return first;
}

void BlockGrid::select(int first, int count)
{
    first = std::clamp(first, 0, BlockModel::BlockSize - 1);
    const int last = std::clamp(first + count - 1, first, BlockModel::BlockSize - 1);
    QItemSelection cells;
    // Row by row: the bytes run on from the end of one row to the start of the next.
    for (int row = first / BlockModel::Columns; row <= last / BlockModel::Columns; ++row) {
        const int from = row == first / BlockModel::Columns ? first % BlockModel::Columns : 0;
        const int to = row == last / BlockModel::Columns ? last % BlockModel::Columns : BlockModel::Columns - 1;
        cells.select(model.index(row, from), model.index(row, to));
    }
    QItemSelectionModel* selection = view->selectionModel();
    selection->setCurrentIndex(model.index(first / BlockModel::Columns, first % BlockModel::Columns),
                               QItemSelectionModel::NoUpdate);
    selection->select(cells, QItemSelectionModel::ClearAndSelect);
    view->scrollTo(model.index(first / BlockModel::Columns, first % BlockModel::Columns));
}

void BlockGrid::copySelection(bool asText)
{
    // Only bytes that exist are copied: none of a block that could not be read, none past the
    // end of the volume. With nothing to copy the clipboard keeps what it has.
    std::vector<int> cells = selectedExistingCells();
    if (cells.empty())
        return;
    const BlockModel::Block& block = model.shownBytes();
    const std::string text = asText ? blockmath::selectionAsText(block, std::move(cells))
                                    : blockmath::selectionAsHex(block, std::move(cells));
    // The length is passed along, so the text does not depend on a terminating zero.
    QGuiApplication::clipboard()->setText(QString::fromLatin1(text.data(), static_cast<int>(text.size())));
}

// The cells come in the selection model's order, which need not be ascending. If the block has 100
// bytes and cells 64 to 127 are selected, 64 to 99 are returned; an unreadable block has a count
// of 0 and gives none.
std::vector<int> BlockGrid::selectedExistingCells() const
{
    std::vector<int> cells;
    for (const QModelIndex& index : view->selectionModel()->selectedIndexes()) {
        const int cell = index.row() * BlockModel::Columns + index.column();
        if (cell < model.shownCount())
            cells.push_back(cell);
    }
    return cells;
}

void BlockGrid::copySelectionAs(int form)
{
    std::vector<int> cells = selectedExistingCells();
    if (cells.empty())
        return;
    // Sorted so that front() is the lowest selected cell, from which the offset is worked out.
    std::sort(cells.begin(), cells.end());
    // The position in the whole volume, for the dump's addresses: block 3, cell 16 gives 3 * 512 +
    // 16 = 1552. It has to be computed before the next statement moves cells away.
    const std::int64_t offset = model.shownNumber() * BlockModel::BlockSize + cells.front();
    const std::vector<std::uint8_t> bytes = blockmath::selectionBytes(model.shownBytes(), std::move(cells));
    QString text;
    if (form == 0)
        text = QString::fromStdString(blockmath::hexDumpC(bytes, offset));
    else if (form == 1)
        text = QString::fromStdString(blockmath::cArray(bytes, "block_" + std::to_string(model.shownNumber())));
    else
        text = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
    QGuiApplication::clipboard()->setText(text);
}

void BlockGrid::saveSelection()
{
    const std::vector<int> cells = selectedExistingCells();
    if (cells.empty())
        return;
    // Taken before the dialog opens. The dialog runs its own event loop, in which another block
    // may come on show, and the file should get the bytes that were selected when the command was
    // given.
    const std::vector<std::uint8_t> bytes = blockmath::selectionBytes(model.shownBytes(), cells);
    const QString path = QFileDialog::getSaveFileName(view, tr("Save the selected bytes"),
                                                      QStringLiteral("block_%1.bin").arg(model.shownNumber()));
    // The dialog was cancelled.
    if (path.isEmpty())
        return;
    QFile file(path);
    // QFile buffers what it is given, so a full disk may show only at flush. Opening, a short
    // write and flushing are therefore all checked before the save counts as done.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())
        || !file.flush())
        ShowWarning(view->window(), tr("Could not save the bytes") + QLatin1Char('\n') + file.errorString());
}

bool BlockGrid::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || (watched != view && watched != field))
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && key->key() == Qt::Key_PageDown) {
        emit pageRequested(Step::Next);
    } else if (modifiers == Qt::NoModifier && key->key() == Qt::Key_PageUp) {
        emit pageRequested(Step::Previous);
    } else if (modifiers == Qt::ControlModifier && key->key() == Qt::Key_Home) {
        emit pageRequested(Step::First);
    } else if (modifiers == Qt::ControlModifier && key->key() == Qt::Key_End) {
        emit pageRequested(Step::Last);
    } else if (watched == view && key->matches(QKeySequence::Copy)) {
        copySelection(false); // the selected cells, not only the current one
    } else {
        return QObject::eventFilter(watched, event);
    }
    return true;
}
