#include "ui/grid/BlockGrid.h"

#include "ui/grid/GridAccessible.h"
#include "ui/Warning.h"

#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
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

// Draws a cell of the text view: the byte as a character (what screen readers get as the cell's
// accessible text too), centred, with no margins.
class CharacterDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        item.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        const bool selected = option.state & QStyle::State_Selected;
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(item.font);
        painter->drawText(option.rect, Qt::AlignCenter, index.data(BlockModel::CharacterRole).toString());
    }
};

} // namespace

void BlockGrid::focus() { view->setFocus(); }

bool BlockGrid::hasFocus() const { return view->hasFocus() || (characters && characters->hasFocus()); }

void BlockGrid::compact()
{
    // Rows as low as the font allows; the cells keep their width, which two hex digits need.
    const int height = std::min(CellHeight, view->fontMetrics().height() + 2) + GridLine;
    const int width = CellWidth + GridLine;
    const int offsets = OffsetColumnWidth + GridLine;
    view->horizontalHeader()->setFixedHeight(height);
    view->verticalHeader()->setDefaultSectionSize(height);
    const int frame = 2 * view->frameWidth();
    view->setFixedSize(offsets + BlockModel::Columns * width + frame, height + BlockModel::Rows * height + frame);
    // The text beside it, row for row.
    if (characters) {
        characters->verticalHeader()->setDefaultSectionSize(height);
        characters->setFixedHeight(BlockModel::Rows * height + 2 * characters->frameWidth());
    }
}

int BlockGrid::headerHeight() const { return view->horizontalHeader()->height(); }

void BlockGrid::attachTextView(QTableView* textView)
{
    characters = textView;
    characters->setModel(&model);
    characters->setSelectionModel(view->selectionModel()); // one cursor, one selection
    characters->setItemDelegate(new CharacterDelegate(characters));
    characters->setAccessibleName(tr("Characters of the block"));
    characters->setFocusPolicy(Qt::StrongFocus);
    characters->setTabKeyNavigation(false);
    characters->setSelectionMode(view->selectionMode());
    const int width = characters->fontMetrics().horizontalAdvance(QLatin1Char('W')) + 1;
    const int height = characters->fontMetrics().height();
    for (QHeaderView* header : {characters->horizontalHeader(), characters->verticalHeader()}) {
        header->setSectionResizeMode(QHeaderView::Fixed);
        header->setMinimumSectionSize(1);
    }
    characters->horizontalHeader()->setDefaultSectionSize(width);
    characters->verticalHeader()->setDefaultSectionSize(height);
    const int frame = 2 * characters->frameWidth();
    characters->setFixedSize(BlockModel::Columns * width + frame, BlockModel::Rows * height + frame);
    // Copying from it copies characters.
    auto* copy = new QAction(tr("Copy as text"), characters);
    copy->setObjectName(QStringLiteral("actCopyCharacters"));
    connect(copy, &QAction::triggered, this, [this] { copySelection(true); });
    characters->addAction(copy);
    characters->setContextMenuPolicy(Qt::ActionsContextMenu);
    characters->installEventFilter(this);
    textCells = characters->viewport();
    textCells->installEventFilter(this);
}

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

    connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // Moved without extending (an arrow key, a click): the selection begins again there.
        if (selecting)
            return; // told once the selection is complete
        if (current.isValid())
            anchor = current.row() * BlockModel::Columns + current.column();
        emit currentCellChanged();
    });
    connect(&model, &QAbstractItemModel::modelReset, this, &BlockGrid::currentCellChanged);
    connect(&model, &QAbstractItemModel::dataChanged, this, &BlockGrid::currentCellChanged);

    view->installEventFilter(this);
    gridCells = view->viewport();
    gridCells->installEventFilter(this);
    if (field)
        field->installEventFilter(this);
}

// A selection belongs to its block: another block (or none) clears it; the cursor stays
// where it is. The same block read again keeps it.
void BlockGrid::show(const BlockModel::Block& block, std::int64_t number, int count)
{
    const bool another = !model.hasBlock() || model.shownNumber() != number;
    model.setBlock(block, number, count);
    if (another)
        view->selectionModel()->clearSelection();
}

void BlockGrid::showUnreadable(std::int64_t number, const QString& reason)
{
    const bool another = !model.hasBlock() || model.shownNumber() != number;
    model.setUnreadable(number, reason);
    if (another)
        view->selectionModel()->clearSelection();
}

void BlockGrid::clear()
{
    model.clear();
    view->selectionModel()->clearSelection();
}

int BlockGrid::currentCell() const
{
    const QModelIndex current = view->selectionModel()->currentIndex();
    return current.isValid() ? current.row() * BlockModel::Columns + current.column() : 0;
}

std::optional<BlockGrid::Range> BlockGrid::selectedRange() const
{
    const QItemSelectionModel* selection = view->selectionModel();
    if (!hasBlock() || !selection->hasSelection())
        return std::nullopt;
    Range range{BlockModel::BlockSize, -1};
    for (const QModelIndex& index : selection->selectedIndexes()) {
        const int cell = index.row() * BlockModel::Columns + index.column();
        range.first = std::min(range.first, cell);
        range.last = std::max(range.last, cell);
    }
    return range;
}

std::optional<int> BlockGrid::selectedCell() const
{
    const std::optional<Range> range = selectedRange();
    return range ? std::optional<int>(range->first) : std::nullopt;
}

void BlockGrid::select(int first, int count)
{
    first = std::clamp(first, 0, BlockModel::BlockSize - 1);
    const int last = std::clamp(first + count - 1, first, BlockModel::BlockSize - 1);
    selectFrom(last, first);
}

void BlockGrid::selectFrom(int from, int end)
{
    from = std::clamp(from, 0, BlockModel::BlockSize - 1);
    end = std::clamp(end, 0, BlockModel::BlockSize - 1);
    const int first = std::min(from, end);
    const int last = std::max(from, end);
    QItemSelection cells;
    // Row by row: the bytes run on from the end of one row to the start of the next.
    for (int row = first / BlockModel::Columns; row <= last / BlockModel::Columns; ++row) {
        const int left = row == first / BlockModel::Columns ? first % BlockModel::Columns : 0;
        const int right = row == last / BlockModel::Columns ? last % BlockModel::Columns : BlockModel::Columns - 1;
        cells.select(model.index(row, left), model.index(row, right));
    }
    QItemSelectionModel* selection = view->selectionModel();
    const QModelIndex endCell = model.index(end / BlockModel::Columns, end % BlockModel::Columns);
    selecting = true;
    selection->select(cells, QItemSelectionModel::ClearAndSelect);
    selection->setCurrentIndex(endCell, QItemSelectionModel::NoUpdate);
    selecting = false;
    anchor = from;
    view->scrollTo(endCell);
    emit currentCellChanged(); // once, with the selection complete
}

int BlockGrid::cellAt(const QTableView* source, QPoint position)
{
    // Past the grid's edges, the nearest row and column: a drag that leaves the grid goes on.
    const int lastRow = BlockModel::Rows - 1;
    const int lastColumn = BlockModel::Columns - 1;
    int row = source->rowAt(position.y());
    int column = source->columnAt(position.x());
    if (row < 0)
        row = position.y() < 0 ? 0 : lastRow;
    if (column < 0)
        column = position.x() < 0 ? 0 : lastColumn;
    return row * BlockModel::Columns + column;
}

bool BlockGrid::mouseEvent(QTableView* source, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove
        && type != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (mouse->button() != Qt::LeftButton)
            return false; // the context menu keeps the selection it is for
        const QPoint at = mouse->position().toPoint();
        if (source->rowAt(at.y()) < 0 || source->columnAt(at.x()) < 0)
            return false;
        source->setFocus(Qt::MouseFocusReason);
        const int cell = cellAt(source, at);
        selectFrom(mouse->modifiers().testFlag(Qt::ShiftModifier) ? anchor : cell, cell);
        dragging = true;
        return true;
    }
    case QEvent::MouseMove:
        if (!dragging || !(mouse->buttons() & Qt::LeftButton))
            return false;
        selectFrom(anchor, cellAt(source, mouse->position().toPoint()));
        return true;
    case QEvent::MouseButtonRelease:
        if (!dragging || mouse->button() != Qt::LeftButton)
            return false;
        dragging = false;
        return true;
    default:
        return false;
    }
}

bool BlockGrid::extendingKey(const QKeyEvent* key)
{
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::ShiftModifier)
        return false;
    const int end = currentCell();
    int to = end;
    switch (key->key()) {
    case Qt::Key_Left:
        to = end - 1;
        break;
    case Qt::Key_Right:
        to = end + 1;
        break;
    case Qt::Key_Up:
        to = end - BlockModel::Columns;
        break;
    case Qt::Key_Down:
        to = end + BlockModel::Columns;
        break;
    case Qt::Key_Home:
        to = end - end % BlockModel::Columns;
        break;
    case Qt::Key_End:
        to = end - end % BlockModel::Columns + BlockModel::Columns - 1;
        break;
    default:
        return false;
    }
    if (to >= 0 && to < BlockModel::BlockSize)
        selectFrom(anchor, to);
    return true;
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
    QGuiApplication::clipboard()->setText(QString::fromLatin1(text.data(), static_cast<int>(text.size())));
}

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
    std::sort(cells.begin(), cells.end());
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
    const std::vector<std::uint8_t> bytes = blockmath::selectionBytes(model.shownBytes(), cells);
    const QString path = QFileDialog::getSaveFileName(view, tr("Save the selected bytes"),
                                                      QStringLiteral("block_%1.bin").arg(model.shownNumber()));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())
        || !file.flush())
        ShowWarning(view->window(), tr("Could not save the bytes") + QLatin1Char('\n') + file.errorString());
}

std::vector<std::pair<QString, QString>> BlockGrid::keysWithoutActions()
{
    const auto text = [](QKeyCombination key) { return QKeySequence(key).toString(QKeySequence::NativeText); };
    return {{text(Qt::Key_PageDown), tr("The next block")},
            {text(Qt::Key_PageUp), tr("The previous block")},
            {text(Qt::ControlModifier | Qt::Key_Home), tr("The first block")},
            {text(Qt::ControlModifier | Qt::Key_End), tr("The last block")},
            {tr("Arrows, Home, End"), tr("Move the cursor (in the grid and the text)")},
            {tr("Shift+Arrows, Shift+Home, Shift+End"), tr("Extend the selection from where it began")}};
}

bool BlockGrid::eventFilter(QObject* watched, QEvent* event)
{
    // Compared by address only: while the views are being destroyed their parts still send
    // events here, and a view half destroyed must not be asked anything.
    if (watched == gridCells)
        return mouseEvent(view, event) || QObject::eventFilter(watched, event);
    if (watched == textCells)
        return mouseEvent(characters, event) || QObject::eventFilter(watched, event);
    const bool inCells = watched == view || (characters && watched == characters);
    if (event->type() != QEvent::KeyPress || (!inCells && watched != field))
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (inCells && extendingKey(key))
        return true;
    if (modifiers == Qt::NoModifier && key->key() == Qt::Key_PageDown) {
        emit pageRequested(Step::Next);
    } else if (modifiers == Qt::NoModifier && key->key() == Qt::Key_PageUp) {
        emit pageRequested(Step::Previous);
    } else if (modifiers == Qt::ControlModifier && key->key() == Qt::Key_Home) {
        emit pageRequested(Step::First);
    } else if (modifiers == Qt::ControlModifier && key->key() == Qt::Key_End) {
        emit pageRequested(Step::Last);
    } else if (inCells && key->matches(QKeySequence::Copy)) {
        copySelection(characters && watched == characters); // the selected cells, not only the current one
    } else {
        return QObject::eventFilter(watched, event);
    }
    return true;
}
