/*
 * Shows a list of bookmarks as editable rows and turns clicks, keys and edits into signals that
 * carry a row's index. The dialog changes no bookmark itself: its user acts on the signal and
 * calls showBookmarks(), which rebuilds every row. An index is therefore good only for the list
 * last shown, and the filling flag keeps the rebuilding from being taken for the user's edits.
 */
#include "ui/bookmarks/FormBookmarks.h"

#include "core/BlockMath.h"
#include "ui/FramePlacement.h"

#include "ui_FormBookmarks.h"

#include <QKeyEvent>

TfrmBookmarks::TfrmBookmarks(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmBookmarks>())
{
    ui->setupUi(this);
    new FramePlacement(this);
    // The filter sees the list's key presses before the list does, which lets Delete and F2 be
    // handled here.
    ui->lvBookmarks->installEventFilter(this);
    connect(ui->lvBookmarks, &QTreeWidget::itemActivated, this, [this] {
        if (current() >= 0)
            emit goToRequested(current());
    });
    connect(ui->lvBookmarks, &QTreeWidget::itemChanged, this, &TfrmBookmarks::itemChanged);
    connect(ui->btnGoTo, &QPushButton::clicked, this, [this] {
        if (current() >= 0)
            emit goToRequested(current());
    });
    connect(ui->btnDelete, &QPushButton::clicked, this, [this] {
        if (current() >= 0)
            emit removeRequested(current());
    });
    connect(ui->btnExport, &QPushButton::clicked, this, &TfrmBookmarks::exportRequested);
    connect(ui->btnImport, &QPushButton::clicked, this, &TfrmBookmarks::importRequested);
    connect(ui->btnTakeOffered, &QPushButton::clicked, this, &TfrmBookmarks::takeOfferedRequested);
    connect(ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    // Puts the labels and buttons in their state for no disk, until the first real list comes.
    showBookmarks({}, QString(), QString());
}

TfrmBookmarks::~TfrmBookmarks() = default;

void TfrmBookmarks::showBookmarks(const std::vector<volume::Bookmark>& bookmarks, const QString& disk, const QString& offer)
{
    // Read before clear(), which drops the current item with the rows.
    const int was = current();
    // Setting flags and tooltips on an item already in the tree emits itemChanged, which must not
    // be reported as an edit.
    filling = true;
    ui->lvBookmarks->clear();
    for (const volume::Bookmark& b : bookmarks) {
        const std::int64_t block = b.first / blockmath::BlockSize;
        auto* item = new QTreeWidgetItem(ui->lvBookmarks, {b.name, b.note, QString::number(block),
                                                          tr("%1 from byte %2").arg(b.length).arg(b.first), b.where});
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        item->setToolTip(4, b.where);
    }
    filling = false;
    // The last column is left out, as its width is not fitted to its text.
    for (int c = 0; c < ui->lvBookmarks->columnCount() - 1; ++c)
        ui->lvBookmarks->resizeColumnToContents(c);
    // Keeps the same row number current after a refill, within the new list. If row 4 was current
    // and four rows remain, row 3 is chosen; with no row current before (-1), it is row 0.
    if (!bookmarks.empty())
        ui->lvBookmarks->setCurrentItem(ui->lvBookmarks->topLevelItem(std::clamp(was, 0, static_cast<int>(bookmarks.size()) - 1)));
    ui->lblDisk->setText(disk.isEmpty() ? tr("No disk is open, or it is not told yet.")
                         : bookmarks.empty() ? tr("No bookmarks of %1 yet: Ctrl+D adds one.").arg(disk)
                                             : tr("Bookmarks of %1:").arg(disk));
    ui->lblOffer->setText(offer);
    ui->lblOffer->setVisible(!offer.isEmpty());
    ui->btnTakeOffered->setVisible(!offer.isEmpty());
    ui->btnGoTo->setEnabled(!bookmarks.empty());
    ui->btnDelete->setEnabled(!bookmarks.empty());
    ui->btnExport->setEnabled(!bookmarks.empty());
    // Depends on the disk alone, unlike the three buttons above: importing into an empty list is
    // possible.
    ui->btnImport->setEnabled(!disk.isEmpty());
}

// An index outside the list finds no item, and nothing happens.
void TfrmBookmarks::editName(int index)
{
    QTreeWidgetItem* item = ui->lvBookmarks->topLevelItem(index);
    if (!item)
        return;
    ui->lvBookmarks->setFocus();
    ui->lvBookmarks->setCurrentItem(item, 0);
    ui->lvBookmarks->editItem(item, 0);
}

// The current row's index, or -1 when there is none; callers test for that before they emit it.
int TfrmBookmarks::current() const
{
    QTreeWidgetItem* item = ui->lvBookmarks->currentItem();
    return item ? ui->lvBookmarks->indexOfTopLevelItem(item) : -1;
}

void TfrmBookmarks::itemChanged()
{
    if (filling)
        return;
    for (int i = 0; i < ui->lvBookmarks->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = ui->lvBookmarks->topLevelItem(i);
        // Told once the editor has closed: what is told fills the list again.
        if (item == ui->lvBookmarks->currentItem())
            QMetaObject::invokeMethod(this, [this, i, name = item->text(0), note = item->text(1)] { emit edited(i, name, note); },
                                      Qt::QueuedConnection);
    }
}

// Returning true keeps a handled key from the list; other events go on to the base class.
bool TfrmBookmarks::eventFilter(QObject* watched, QEvent* event)
{
    // Delete removes the current bookmark; F2 edits its name, Shift+F2 its note.
    if (watched == ui->lvBookmarks && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete && current() >= 0) {
            emit removeRequested(current());
            return true;
        }
        if (key->key() == Qt::Key_F2 && current() >= 0) {
            ui->lvBookmarks->editItem(ui->lvBookmarks->currentItem(), key->modifiers() & Qt::ShiftModifier ? 1 : 0);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
