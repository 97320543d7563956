/*
 * Presents a table view to assistive technology as a table whose cells and headers are accessible
 * objects of their own. makeGridAccessible marks the view and installs a factory; when Qt asks for
 * that view's interface, the factory answers with a GridAccessible, which makes GridCell objects
 * on demand and keeps their ids. A cell stores just its view, row and column and reads text, place
 * and state from the view when asked, so a new block needs no update here. The table deletes its
 * cells when it goes.
 */
#include "ui/grid/GridAccessible.h"

#include "ui/grid/BlockModel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

namespace {

const char* const GridProperty = "morvaneAccessibleGrid";

class GridAccessible;

// One cell of the grid, or one of its headers: row or column -1 is the header row or column.
class GridCell : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    GridCell(QTableView* view, int row, int column)
        : view(view)
        , row(row)
        , column(column)
    {
    }

    // The guarded pointer turns null when the view is destroyed, so a cell that a client still
    // holds then reports itself invalid.
    bool isValid() const override { return view != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return parent() ? parent()->window() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // Asks Qt for the view's interface instead of keeping a pointer; the answer is null once the
    // view is gone, which window() and the header lookups test for.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    void setText(QAccessible::Text, const QString&) override {}

    QAccessible::Role role() const override
    {
        if (row < 0 && column < 0)
            return QAccessible::Cell; // the corner
        if (row < 0)
            return QAccessible::ColumnHeader;
        if (column < 0)
            return QAccessible::RowHeader;
        return QAccessible::Cell;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name && t != QAccessible::Value)
            return {};
        const QAbstractItemModel* model = view->model();
        if (row < 0 && column < 0)
            return {};
        if (row < 0)
            return model->headerData(column, Qt::Horizontal).toString();
        if (column < 0)
            return model->headerData(row, Qt::Vertical).toString();
        const QModelIndex cell = model->index(row, column);
        const QString digits = cell.data().toString();
        // A cell marked in a comparison says so; its colour does not reach a screen reader.
        QString text = digits;
        // The marks build up in a fixed order: digits 4F that differ and lie in a bookmark named
        // Boot read "4F differs bookmarked: Boot". BlockModel's translation context is used
        // because GridCell is no QObject and has no tr of its own.
        if (cell.data(BlockModel::DiffersRole).toBool())
            text = BlockModel::tr("%1 differs").arg(text);
        const QString marks = cell.data(BlockModel::BookmarkRole).toString();
        if (!marks.isEmpty())
            text = BlockModel::tr("%1 bookmarked: %2").arg(text, marks);
        // With empty digits a mark would leave a leading space, as in " differs".
        return text.trimmed();
    }

    QRect rect() const override
    {
        // Headers are widgets of their own beside the viewport, so each branch picks the widget
        // its coordinates belong to before they are mapped to the screen. The corner has no
        // section and gets an empty rectangle.
        QRect local;
        QWidget* on = view->viewport();
        if (row < 0 && column < 0)
            return {};
        if (row < 0) {
            on = view->horizontalHeader();
            local = QRect(view->horizontalHeader()->sectionViewportPosition(column), 0,
                          view->horizontalHeader()->sectionSize(column), on->height());
        } else if (column < 0) {
            on = view->verticalHeader();
            local = QRect(0, view->verticalHeader()->sectionViewportPosition(row), on->width(),
                          view->verticalHeader()->sectionSize(row));
        } else {
            local = view->visualRect(view->model()->index(row, column));
        }
        return QRect(on->mapToGlobal(local.topLeft()), local.size());
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (row < 0 || column < 0)
            return s;
        const QModelIndex index = view->model()->index(row, column);
        s.selectable = true;
        s.focusable = true;
        s.selected = view->selectionModel()->isSelected(index);
        // The current index outlives a loss of focus, so the view's own focus is tested as well.
        s.focused = view->hasFocus() && view->currentIndex() == index;
        s.multiSelectable = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Headers answer null although the class implements the interface:
        // GridAccessible::indexOfChild takes an object with a cell interface for a data cell and
        // finds the others by id.
        if (type == QAccessible::TableCellInterface && row >= 0 && column >= 0)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    // The cell's place in the table.
    bool isSelected() const override { return state().selected; }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override;
    int columnIndex() const override { return column; }
    int rowIndex() const override { return row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    QPointer<QTableView> view;
    const int row;
    const int column;
};

// The grid: Qt's table view seen as a table, with the header row and column as its first row
// and column of children (the numbering Qt's table view uses in its focus events).
class GridAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit GridAccessible(QTableView* view)
        : QAccessibleWidget(view, QAccessible::Table)
    {
    }
    // The cells live in Qt's global interface registry, so they have to be deleted there by id;
    // otherwise they would outlive their table.
    ~GridAccessible() override
    {
        for (QAccessible::Id id : std::as_const(cells))
            QAccessible::deleteAccessibleInterface(id);
    }

    QTableView* view() const { return static_cast<QTableView*>(widget()); }
    int rows() const { return view()->model()->rowCount(); }
    int columns() const { return view()->model()->columnCount(); }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // Other interfaces come from the base class, among them the action interface through which
        // a client can ask the widget to take the focus.
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Children: (rows + 1) x (columns + 1), the header row first, the header column first in
    // each row.
    int childCount() const override { return (rows() + 1) * (columns() + 1); }
    // Undoes the numbering of cell(): 16 rows of 32 columns make 17 x 33 = 561 children, and child
    // 34 gives row 34 / 33 - 1 = 0 and column 34 % 33 - 1 = 0, the first byte. Child 0 is the
    // corner.
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        const int width = columns() + 1;
        return cell(index / width - 1, index % width - 1);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child || child->parent() != this)
            return -1;
        if (const auto* place = const_cast<QAccessibleInterface*>(child)->tableCellInterface())
            return (place->rowIndex() + 1) * (columns() + 1) + place->columnIndex() + 1;
        // Headers are found by comparing the registered objects. The key a cell is kept under
        // equals its child index, so it can be returned as it is.
        for (auto it = cells.cbegin(); it != cells.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? cell(index.row(), index.column()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        const QModelIndex current = view()->currentIndex();
        return current.isValid() ? cell(current.row(), current.column()) : nullptr;
    }

    // The table interface.
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    // Counts data cells from 0 without the headers, so cellAt(0, 0) is child 34 of a 32-column
    // grid. The bounds test also stops -1, which cell() would take for a header.
    QAccessibleInterface* cellAt(int row, int column) const override
    {
        if (row < 0 || row >= rows() || column < 0 || column >= columns())
            return nullptr;
        return cell(row, column);
    }
    int selectedCellCount() const override { return static_cast<int>(view()->selectionModel()->selectedIndexes().size()); }
    QList<QAccessibleInterface*> selectedCells() const override
    {
        QList<QAccessibleInterface*> selected;
        for (const QModelIndex& index : view()->selectionModel()->selectedIndexes())
            selected.append(cell(index.row(), index.column()));
        return selected;
    }
    QString columnDescription(int column) const override
    {
        return view()->model()->headerData(column, Qt::Horizontal).toString();
    }
    QString rowDescription(int row) const override { return view()->model()->headerData(row, Qt::Vertical).toString(); }
    // Selection is told by cell: whole rows and columns are reported as not selected, and requests
    // to select them return false.
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    int columnCount() const override { return columns(); }
    int rowCount() const override { return rows(); }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

    // The cell at `row`, `column` (-1: the header), made once and kept.
    QAccessibleInterface* cell(int row, int column) const
    {
        // Row and column are shifted by one so that -1 fits: the corner gets key 0, the first
        // column header 1 and, with 32 columns, the first row header 33. The keys depend on the
        // column count, so it has to stay the same while cells are kept. Callers pass valid
        // places; there is no range test here.
        const int key = (row + 1) * (columns() + 1) + column + 1;
        auto known = cells.constFind(key);
        if (known != cells.cend())
            return QAccessible::accessibleInterface(*known);
        auto* made = new GridCell(view(), row, column);
        cells.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }

private:
    mutable QHash<int, QAccessible::Id> cells;
};

// Defined after GridAccessible because the cast and the call need its full type. The cast relies
// on GridCells being made only by GridAccessible::cell. A cell whose view is gone returns an empty
// list.
QList<QAccessibleInterface*> GridCell::columnHeaderCells() const
{
    auto* grid = static_cast<GridAccessible*>(parent());
    return grid ? QList<QAccessibleInterface*>{grid->cell(-1, column)} : QList<QAccessibleInterface*>{};
}

QList<QAccessibleInterface*> GridCell::rowHeaderCells() const
{
    auto* grid = static_cast<GridAccessible*>(parent());
    return grid ? QList<QAccessibleInterface*>{grid->cell(row, -1)} : QList<QAccessibleInterface*>{};
}

QAccessibleInterface* gridFactory(const QString&, QObject* object)
{
    // Qt offers this factory objects of many kinds, so the property decides; null leaves the
    // object to other factories. The cast holds because makeGridAccessible, which sets the
    // property, takes a QTableView.
    if (object && object->isWidgetType() && object->property(GridProperty).toBool())
        return new GridAccessible(static_cast<QTableView*>(object));
    return nullptr;
}

} // namespace

void makeGridAccessible(QTableView* view)
{
    // The static initialiser runs once, so the first call installs the factory and later calls
    // just mark their view. Qt keeps the interface it first gets for a view, so a mark set after
    // that has no effect.
    static const bool installed = (QAccessible::installFactory(gridFactory), true);
    Q_UNUSED(installed);
    view->setProperty(GridProperty, true);
}
