/*
 * Shows a decoded structure as a tree and links its rows to bytes and blocks of the volume. Each
 * row carries two numbers in its first column: the index of its field in `shown` and the block
 * that the field points to. selectByte() searches the rows through the index, selectionMoved()
 * uses it to tell which bytes a chosen field covers, and goToCurrent() reads the target. The rows
 * and `shown` must therefore change together, as showText() and showStructure() see to.
 */
#include "ui/structure/StructurePanel.h"

#include "ui/ShownText.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>

namespace {

// The order must match the header labels set in the constructor, as the values serve directly as
// column numbers.
enum Column { Name, Value, Offset, Size };
constexpr int FieldRole = Qt::UserRole;      // the field's index in the structure, -1 for none
constexpr int TargetRole = Qt::UserRole + 1; // the block it points to, -1 for none

const QString Warning = QStringLiteral("\u26A0 ");

} // namespace

StructurePanel::StructurePanel(QWidget* parent)
    : QTreeWidget(parent)
{
    setColumnCount(4);
    setHeaderLabels({tr("Field"), tr("Value"), tr("Offset"), tr("Size")});
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(Name, QHeaderView::Interactive);
    header()->setSectionResizeMode(Value, QHeaderView::Stretch);
    header()->setSectionResizeMode(Offset, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(Size, QHeaderView::ResizeToContents);
    setColumnWidth(Name, 125);
    setIndentation(12);
    // Beside the text and the inspector the window is still narrower than a 1024-pixel screen.
    setMinimumWidth(360);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(tr("Structure"));

    connect(this, &QTreeWidget::currentItemChanged, this, [this] { selectionMoved(); });
    connect(this, &QTreeWidget::itemActivated, this, [this] { goToCurrent(); });

    // The actions added to the panel make up its context menu.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* goTo = new QAction(tr("&Go to the block it points to"), this);
    goTo->setObjectName(QStringLiteral("actStructureGoTo"));
    connect(goTo, &QAction::triggered, this, &StructurePanel::goToCurrent);
    addAction(goTo);
    auto* copy = new QAction(tr("&Copy value"), this);
    copy->setShortcut(QKeySequence::Copy);
    // Limited to the panel's own focus, so that Copy keeps its meaning elsewhere in the window.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &StructurePanel::copyValue);
    addAction(copy);
    showText(tr("No structure"));
}

void StructurePanel::showText(const QString& text)
{
    // Let go before the rows are cleared, so that a change of the current row meanwhile finds no
    // structure and tells nothing.
    shown.reset();
    clear();
    auto* item = new QTreeWidgetItem(this, {text});
    // The -1 has to be set: a role left unset reads as 0, which would mean the first field, or
    // block 0 as the target.
    item->setData(Name, FieldRole, -1);
    item->setData(Name, TargetRole, -1);
    item->setFirstColumnSpanned(true);
}

void StructurePanel::showStructure(std::shared_ptr<const layout::DecodedStructure> structure)
{
    if (!structure) {
        showText(tr("No structure the layout knows is at this block"));
        return;
    }
    // Holds back the tree's signals until the function returns, so that clearing and refilling are
    // not taken for the user's choice.
    const QSignalBlocker still(this);
    clear();
    shown = std::move(structure);
    const layout::DecodedStructure& s = *shown;

    auto* title = new QTreeWidgetItem(this);
    title->setText(Name, QString::fromStdString(s.name));
    title->setToolTip(Name, QString::fromStdString(s.name));
    title->setData(Name, FieldRole, -1);
    title->setData(Name, TargetRole, -1);
    // Works only for a row that is already in a tree, which is why the row is made with its
    // parent.
    title->setFirstColumnSpanned(true);
    QFont bold = title->font(Name);
    bold.setBold(true);
    title->setFont(Name, bold);
    for (const std::string& problem : s.problems) {
        auto* item = new QTreeWidgetItem(this, {Warning + QString::fromStdString(problem)});
        item->setData(Name, FieldRole, -1);
        item->setData(Name, TargetRole, -1);
        item->setFirstColumnSpanned(true);
        item->setForeground(Name, QColor(0xB0, 0, 0));
        item->setToolTip(Name, shownText(QString::fromStdString(problem)));
    }

    // Neighbouring fields with the same group name share one branch. A field without a group
    // stands at the top level and ends the branch, so the groups A, A, none, A give two branches
    // named A.
    QTreeWidgetItem* group = nullptr;
    std::string groupName;
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
        const layout::StructureField& f = s.fields[i];
        QTreeWidgetItem* parent = nullptr;
        if (!f.group.empty()) {
            if (!group || f.group != groupName) {
                group = new QTreeWidgetItem(this, {QString::fromStdString(f.group)});
                group->setData(Name, FieldRole, -1);
                group->setData(Name, TargetRole, -1);
                groupName = f.group;
            }
            parent = group;
        } else {
            group = nullptr;
        }
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
        item->setText(Name, QString::fromStdString(f.name));
        // A value may be a name the disk gives (a label): shown with its control and bidi
        // characters written out.
        QString value = shownText(QString::fromStdString(f.value));
        // Block 0 is a valid target; a negative number means none.
        if (f.target >= 0)
            value += tr(" \u2192 block %1").arg(f.target);
        item->setText(Value, value);
        item->setText(Offset, QString::number(f.offset));
        item->setText(Size, QString::number(f.size));
        item->setToolTip(Value, value);
        // The index, not a pointer, is kept; it holds good for as long as `shown` is this
        // structure.
        item->setData(Name, FieldRole, static_cast<qlonglong>(i));
        item->setData(Name, TargetRole, static_cast<qlonglong>(f.target));
        // Has to come after the value's tooltip is set, since the problem replaces it in all four
        // columns.
        if (!f.problem.empty()) {
            item->setText(Name, Warning + item->text(Name));
            for (int c = Name; c <= Size; ++c) {
                item->setForeground(c, QColor(0xB0, 0, 0));
                item->setToolTip(c, shownText(QString::fromStdString(f.problem)));
            }
        }
    }
    // Done last, when the branches have their children.
    expandAll();
}

void StructurePanel::selectByte(std::int64_t byte)
{
    if (!shown)
        return;
    // The smallest field that holds the byte.
    QTreeWidgetItem* best = nullptr;
    // Fields may overlap, and the narrowest wins: with 16 bytes at offset 0 and 4 bytes at offset
    // 8, byte 10 selects the 4-byte field. Between equal sizes the row higher up stays.
    std::uint32_t bestSize = 0;
    for (QTreeWidgetItemIterator it(this); *it; ++it) {
        const qlonglong index = (*it)->data(Name, FieldRole).toLongLong();
        // Passes over the title, problem and group rows, which stand for no field.
        if (index < 0 || static_cast<std::size_t>(index) >= shown->fields.size())
            continue;
        const layout::StructureField& f = shown->fields[static_cast<std::size_t>(index)];
        // Offsets count from the structure's first byte: with that at 1024, a field at offset 8
        // with size 4 holds bytes 1032 to 1035. A field of size 0 holds none.
        const std::int64_t first = shown->firstByte + f.offset;
        if (f.size > 0 && byte >= first && byte < first + f.size && (!best || f.size < bestSize)) {
            best = *it;
            bestSize = f.size;
        }
    }
    // Changing the current row calls selectionMoved() at once; without the flag it would emit
    // fieldSelected and so change the selection in the grid that this call follows.
    quiet = true;
    if (best) {
        setCurrentItem(best);
        scrollToItem(best);
    } else {
        // No field holds the byte, so the row chosen before must not stay marked.
        setCurrentItem(nullptr);
        clearSelection();
    }
    quiet = false;
}

void StructurePanel::selectionMoved()
{
    if (quiet || !shown || !currentItem())
        return;
    const qlonglong index = currentItem()->data(Name, FieldRole).toLongLong();
    if (index < 0 || static_cast<std::size_t>(index) >= shown->fields.size())
        return;
    const layout::StructureField& f = shown->fields[static_cast<std::size_t>(index)];
    // Given as bytes of the volume, not of the structure, since the receiver does not know where
    // the structure begins.
    emit fieldSelected(shown->firstByte + f.offset, f.size);
}

void StructurePanel::goToCurrent()
{
    if (!currentItem())
        return;
    const qlonglong target = currentItem()->data(Name, TargetRole).toLongLong();
    // Rows that point nowhere carry -1, and activating them does nothing.
    if (target >= 0)
        emit goToRequested(target);
}

void StructurePanel::copyValue()
{
    // Rows without a value, such as the title, a problem or a group, give their name instead. A
    // value is copied as shown, with the arrow and the block number if it has a target.
    if (QTreeWidgetItem* item = currentItem())
        QApplication::clipboard()->setText(item->text(Value).isEmpty() ? item->text(Name) : item->text(Value));
}

void StructurePanel::keyPressEvent(QKeyEvent* event)
{
    // Enter is handled here and not passed on, since the tree could also take it as activating the
    // row and go there a second time.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        goToCurrent();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}
