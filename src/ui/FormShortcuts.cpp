#include "ui/FormShortcuts.h"

#include "ui/grid/BlockGrid.h"
#include "ui_FormShortcuts.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>

namespace {

QString plain(QString text)
{
    // "&Find…" reads "Find…"; "&&" is an ampersand.
    text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    // The double ampersands are parked as character 1 by now, so only mnemonic marks go: "Cut &&
    // &Paste" ends as "Cut & Paste".
    text.remove(QLatin1Char('&'));
    text.replace(QChar(1), QLatin1Char('&'));
    return text;
}

// Joins several shortcuts of one action into a single text, in the platform's own notation; empty
// when it has none.
QString keysOf(const QAction* action)
{
    QStringList keys;
    for (const QKeySequence& key : action->shortcuts())
        keys << key.toString(QKeySequence::NativeText);
    return keys.join(QLatin1String(", "));
}

// The menu's actions, and those of the menus inside it, under `where`.
void fromMenu(const QMenu* menu, const QString& where, std::vector<TfrmShortcuts::Key>& keys, QList<const QAction*>& seen)
{
    for (const QAction* action : menu->actions()) {
        if (const QMenu* inner = action->menu()) {
            // The path grows with each level, so an inner menu's row names every menu that leads
            // to it.
            fromMenu(inner, where + QStringLiteral(" \u25B8 ") + plain(inner->title()), keys, seen);
            continue;
        }
        // Noted here so that collect() skips this action when a widget carries it too.
        seen << action;
        if (!action->shortcuts().isEmpty())
            keys.push_back({keysOf(action), plain(action->text()), where});
    }
}

} // namespace

TfrmShortcuts::TfrmShortcuts(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmShortcuts>())
{
    ui->setupUi(this);
    ui->lvShortcuts->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

TfrmShortcuts::~TfrmShortcuts() = default;

std::vector<TfrmShortcuts::Key> TfrmShortcuts::mainWindowKeys()
{
    std::vector<Key> keys;
    const QString cells = tr("Grid, text and Block #");
    for (const auto& [sequence, what] : BlockGrid::keysWithoutActions())
        keys.push_back({sequence, what, cells});
    // One key does three things depending on the field that has the focus, hence a row for each
    // place.
    const QString enter = QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText);
    keys.push_back({enter, tr("Open"), tr("Volume")});
    keys.push_back({enter, tr("Go to"), tr("Block #")});
    keys.push_back({enter, tr("Go to the block the field points to"), tr("Structure")});
    return keys;
}

std::vector<TfrmShortcuts::Key> TfrmShortcuts::collect(const QWidget* window, const std::vector<Key>& more)
{
    std::vector<Key> keys;
    QList<const QAction*> seen;
    // The menus first, in their order; then the actions of the controls (the grid's Copy, the
    // inspector's), named after the control; then those of the window itself.
    if (const QMenuBar* bar = window->findChild<QMenuBar*>())
        for (const QAction* top : bar->actions())
            if (const QMenu* menu = top->menu())
                fromMenu(menu, plain(menu->title()), keys, seen);
    // The window leads the owners, so its own actions come before those of its controls.
    QList<const QWidget*> owners{window};
    // Menus are left out: those of the menu bar have been walked already, with their full path.
    for (const QWidget* widget : window->findChildren<QWidget*>())
        if (!qobject_cast<const QMenu*>(widget) && !widget->actions().isEmpty())
            owners << widget;
    for (const QWidget* owner : owners) {
        // The accessible name is what the user may know the control by; the object name only
        // stands in when that is empty.
        const QString where = owner == window ? tr("Main window")
                              : owner->accessibleName().isEmpty() ? owner->objectName() : owner->accessibleName();
        for (const QAction* action : owner->actions()) {
            // An action shared by several widgets is listed once, under the first owner.
            if (seen.contains(action) || action->shortcuts().isEmpty())
                continue;
            seen << action;
            keys.push_back({keysOf(action), plain(action->text()), where});
        }
    }
    // Appended as they are, without a check against the rows found above.
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

void TfrmShortcuts::showKeys(const std::vector<Key>& keys)
{
    ui->lvShortcuts->clear();
    // The tree takes ownership of each item, and clear() deletes them at the next call.
    for (const Key& key : keys)
        ui->lvShortcuts->addTopLevelItem(new QTreeWidgetItem({key.keys, key.what, key.where}));
}
