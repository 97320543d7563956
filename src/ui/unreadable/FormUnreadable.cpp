/*
 * Shows the runs of a volume::UnreadableMap as rows of a tree and sends out the first block of the
 * chosen one. showMap() rebuilds the whole tree on each call and keeps each run's first block in
 * the Qt::UserRole data of column 0. goToCurrent() reads that number back for goToRequested, and
 * showMap() uses it to find the current row again after a rebuild.
 */
#include "ui/Wording.h"
#include "ui/unreadable/FormUnreadable.h"

#include "core/BlockMath.h"

#include "ui_FormUnreadable.h"

#include <cstring>

TfrmUnreadable::TfrmUnreadable(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmUnreadable>())
{
    ui->setupUi(this);
    connect(ui->btnGoTo, &QPushButton::clicked, this, &TfrmUnreadable::goToCurrent);
    connect(ui->lvUnreadable, &QTreeWidget::itemActivated, this, &TfrmUnreadable::goToCurrent);
    // The empty map gives the label its text and keeps the button disabled until a real map comes;
    // it needs the widgets made by setupUi().
    showMap({});
}

TfrmUnreadable::~TfrmUnreadable() = default;

namespace {

QString readerText(volume::UnreadableMap::Reader by)
{
    using R = volume::UnreadableMap::Reader;
    switch (by) {
    case R::Shown: return QObject::tr("showing the block");
    case R::Search: return QObject::tr("a search");
    case R::Index: return QObject::tr("indexing, in the background");
    case R::Save: return QObject::tr("saving blocks");
    case R::Hash: return QObject::tr("a hash");
    case R::Content: return QObject::tr("the disk map's content pass");
    case R::DataLook: return QObject::tr("looking for the next block of data");
    }
    return {};
}

} // namespace

void TfrmUnreadable::showMap(const volume::UnreadableMap& map)
{
    const QTreeWidgetItem* current = ui->lvUnreadable->currentItem();
    // Read before clear(), which deletes the items; -1 stands for no current row and lies in no
    // run.
    const qlonglong wasFirst = current ? current->data(0, Qt::UserRole).toLongLong() : -1;
    ui->lvUnreadable->clear();
    QTreeWidgetItem* keep = nullptr;
    for (const volume::UnreadableMap::Run& run : map.list()) {
        auto* item = new QTreeWidgetItem(ui->lvUnreadable);
        item->setText(0, run.first == run.last ? QString::number(run.first)
                                               : QStringLiteral("%1\u2013%2").arg(run.first).arg(run.last));
        item->setText(1, QString::number(run.last - run.first + 1));
        item->setText(2, QString::number(run.first * blockmath::BlockSize));
        item->setText(3, QString::fromLocal8Bit(std::strerror(run.error)));
        item->setText(4, readerText(run.by));
        item->setData(0, Qt::UserRole, qlonglong(run.first));
        // The run may have grown at its front: if block 10 was its first and it is now 8–15, 10
        // still lies in it and the row stays current.
        if (run.first <= wasFirst && wasFirst <= run.last)
            keep = item;
    }
    const std::int64_t blocks = map.blocks();
    ui->lblTotal->setText(blocks == 0 ? tr("No block has failed to read.")
                                      : tr("%1 of 512 bytes could not be read, in %2.")
                                            .arg(counted(blocks, tr("block"), tr("blocks")),
                                                 counted(static_cast<std::int64_t>(map.list().size()), tr("run"), tr("runs"))));
    // Falls back to the first row, so keep stays null, and the button disabled, only when the list
    // is empty.
    if (!keep && ui->lvUnreadable->topLevelItemCount() > 0)
        keep = ui->lvUnreadable->topLevelItem(0);
    ui->lvUnreadable->setCurrentItem(keep);
    ui->btnGoTo->setEnabled(keep != nullptr);
}

void TfrmUnreadable::goToCurrent()
{
    if (const QTreeWidgetItem* item = ui->lvUnreadable->currentItem())
        emit goToRequested(item->data(0, Qt::UserRole).toLongLong());
}
