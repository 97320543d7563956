#include "ui/LocationBar.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

namespace {

const QString Separator = QStringLiteral(" \u00B7 ");

} // namespace

LocationBar::LocationBar(QStatusBar* bar, QMenu* goMenu, QObject* parent)
    : QObject(parent)
    , line(new QLabel(bar))
    , menu(goMenu)
{
    // Its text is its accessible name: screen readers get the same words.
    line->setObjectName(QStringLiteral("lblLocation"));
    bar->addWidget(line, 1);
    menu->setEnabled(false);
}

void LocationBar::opened(const QString& openedPath)
{
    path = openedPath;
    volumeLayout.reset();
    unknownReason.clear();
    block.reset();
    fillMenu();
    update();
}

void LocationBar::found(const layout::VolumeLayout& layout)
{
    volumeLayout = layout;
    fillMenu();
    update();
}

void LocationBar::failed(const QString& reason)
{
    unknownReason = reason;
    update();
}

void LocationBar::shown(std::optional<std::int64_t> number)
{
    block = number;
    update();
}

void LocationBar::closed()
{
    path.clear();
    volumeLayout.reset();
    block.reset();
    fillMenu();
    update();
}

void LocationBar::update()
{
    if (path.isEmpty()) {
        line->clear();
        line->setToolTip(QString());
        return;
    }
    QString text = QFileInfo(path).fileName();
    if (text.isEmpty())
        text = path;
    if (!unknownReason.isEmpty())
        text += Separator + tr("Layout not known: %1").arg(unknownReason);
    else if (!volumeLayout)
        text += Separator + tr("Finding the layout\u2026");
    else if (block)
        text += Separator + QString::fromStdString(volumeLayout->describe(*block));
    line->setText(text);
    line->setToolTip(path);
}

void LocationBar::fillMenu()
{
    menu->clear();
    if (volumeLayout) {
        auto place = [this](const QString& name, std::int64_t at) {
            QAction* action = menu->addAction(tr("%1 (block %2)").arg(name).arg(at));
            connect(action, &QAction::triggered, this, [this, at] { emit goToRequested(at); });
        };
        for (const layout::Region& region : volumeLayout->regions()) {
            switch (region.kind) {
            case layout::Region::Kind::Structure:
            case layout::Region::Kind::Superblock:
                place(QString::fromStdString(region.name), region.first);
                break;
            case layout::Region::Kind::Partition:
                place(tr("Partition %1: first block").arg(region.partition), region.first);
                place(tr("Partition %1: last block").arg(region.partition), region.last);
                break;
            case layout::Region::Kind::FileSystem:
                break;
            }
        }
    }
    menu->setEnabled(!menu->isEmpty());
}
