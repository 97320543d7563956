/*
 * Fills a two-column table with what inspector::inspect() makes of the given bytes, and copies the
 * value of the current row. show() replaces the items on each call but keeps the current row by
 * its index; clearValues() empties the table. The copy action, made once in the constructor,
 * serves both the shortcut and the context menu.
 */
#include "ui/values/ValuesPanel.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>

ValuesPanel::ValuesPanel(QWidget* parent)
    : QTableWidget(parent)
{
    setObjectName(QStringLiteral("tblInspector"));
    setAccessibleName(tr("Inspector"));
    setColumnCount(2);
    setHorizontalHeaderLabels({tr("Type"), tr("Value")});
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setMinimumWidth(330);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);

    auto* copy = new QAction(tr("Copy value"), this);
    copy->setObjectName(QStringLiteral("actCopyValue"));
    copy->setShortcut(QKeySequence::Copy);
    // The shortcut works only while the table itself has the focus, so other widgets keep their
    // own Ctrl+C.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &ValuesPanel::copyValue);
    addAction(copy);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

// Hides QWidget::show() for calls made through a ValuesPanel.
void ValuesPanel::show(std::int64_t offset, const std::uint8_t* bytes, int count, const std::string& missing)
{
    const std::vector<inspector::Value> values = inspector::inspect(bytes, count, missing);
    // Taken before the row count changes, as removing rows can move the current cell.
    const int current = currentRow();
    setRowCount(static_cast<int>(values.size()));
    for (int row = 0; row < rowCount(); ++row) {
        const inspector::Value& value = values[static_cast<std::size_t>(row)];
        auto* name = new QTableWidgetItem(QString::fromStdString(value.name));
        auto* text = new QTableWidgetItem(QString::fromStdString(value.text));
        text->setToolTip(text->text());
        if (!value.known)
            text->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
        // The table owns its items and deletes the ones these replace.
        setItem(row, 0, name);
        setItem(row, 1, text);
    }
    if (current >= 0 && current < rowCount())
        setCurrentCell(current, 1);
    setToolTip(tr("The bytes from byte %1 of the volume").arg(offset));
}

void ValuesPanel::clearValues()
{
    setRowCount(0);
    setToolTip(QString());
}

void ValuesPanel::copyValue()
{
    // It is -1 when no row is current, as in an empty table; whichever cell of the row was
    // clicked, column 1 is copied.
    const int row = currentRow();
    if (row < 0 || !item(row, 1))
        return;
    QGuiApplication::clipboard()->setText(item(row, 1)->text());
}
