/*
 * Keeps the status bar's line about the volume and block on show, and the Go menu's places, in
 * step with the session. The session's signals and the block shown change the stored path, layout,
 * indexes and block; the line, and where needed the menu, are then rebuilt from that state. Menu
 * entries do not move the view themselves: they emit a request with a block number. An empty path
 * stands for no volume.
 */
#include "ui/location/LocationBar.h"

#include "ui/location/FormGoToFile.h"
#include "ui/ShownText.h"
#include "ui/Warning.h"
#include "volume/Session.h"

#include "ui/ElidedLabel.h"
#include "volume/Volume.h"

#include <QAction>

#include <algorithm>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QStringList>

namespace {

// Stands between the parts of the line; withVolumeName() also searches for it to find where the
// volume's name ends.
const QString Separator = QStringLiteral(" \u00B7 ");

} // namespace

void LocationBar::goToFile(QWidget* window)
{
    // This list is a copy that shares ownership. The dialog below runs its own event loop, in
    // which indexes may be replaced or cleared; the copy keeps them alive and in the order of the
    // names.
    const auto found = fileIndexes();
    if (found.empty())
        return;
    // The file system of the block on show, if it is one of them.
    QStringList names;
    int chosen = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        names << QString::fromStdString(found[i]->name);
        if (block && found[i]->owner(*block))
            chosen = static_cast<int>(i);
    }
    TfrmGoToFile dialog(window);
    dialog.setFileSystems(names, chosen);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The names were added in the order of this list, so the dialog's index fits it directly.
    const auto& index = found[static_cast<std::size_t>(dialog.fileSystem())];
    const std::string path = dialog.path().toStdString();
    if (const std::optional<std::int64_t> first = index->firstBlockOf(path)) {
        emit goToRequested(*first);
        return;
    }
    // No first block has two causes, a file without blocks of its own or no such file, and the
    // warning tells them apart.
    const bool exists = index->hasFile(path);
    const QString where = QString::fromStdString(index->name);
    ShowWarning(window, exists ? tr("%1 has no blocks of its own in %2: it is empty, or its bytes lie in the file system's metadata.")
                                     .arg(dialog.path(), where)
                               : tr("There is no file %1 in %2.").arg(dialog.path(), where));
}

void LocationBar::setSession(volume::Session* followed)
{
    if (session)
        session->disconnect(this);
    session = followed;
    // Clears what the old session left before any signal of the new one is connected.
    closed();
    if (!session)
        return;
    connect(session, &volume::Session::opened, this,
            [this] { opened(session->path(), session->imageDescription()); });
    connect(session, &volume::Session::layoutFound, this, &LocationBar::found);
    connect(session, &volume::Session::layoutFailed, this, &LocationBar::failed);
    connect(session, &volume::Session::indexed, this, &LocationBar::indexed);
    connect(session, &volume::Session::indexing, this, &LocationBar::indexing);
    // A session followed after it opened: what it has found so far.
    if (session->isOpen()) {
        // This has to come first: opened() empties the layout and the indexes that the next calls
        // fill in.
        opened(session->path(), session->imageDescription());
        if (session->layout())
            found(*session->layout());
        for (const auto& index : session->indexes())
            indexed(index);
    }
}

LocationBar::LocationBar(QStatusBar* bar, QMenu* goMenu, QObject* parent)
    : QObject(parent)
    , line(new ElidedLabel(bar))
    , progress(new QLabel(bar))
    , menu(goMenu)
{
    // Its text is its accessible name: screen readers get the same words.
    line->setObjectName(QStringLiteral("lblLocation"));
    bar->addWidget(line, 1);
    progress->setObjectName(QStringLiteral("lblIndexing"));
    bar->addPermanentWidget(progress);
    progress->hide();
    menu->setEnabled(false);
}

// The first byte identifies a file system. A second index with the same one replaces the first in
// its place, so the list gains no duplicate and keeps its order. The menu is refilled too, because
// a newer index may know its files where the earlier one did not.
void LocationBar::indexed(std::shared_ptr<const layout::FileSystemIndex> index)
{
    for (auto& known : indexes) {
        if (known->firstByte == index->firstByte) {
            known = std::move(index);
            fillMenu();
            update();
            return;
        }
    }
    indexes.push_back(std::move(index));
    fillMenu();
    update();
}

// An empty text hides the label, which is how opened() and closed() reset it.
void LocationBar::indexing(const QString& text)
{
    progress->setText(text);
    progress->setVisible(!text.isEmpty());
}

// Indexes whose files are known. This decides whether the menu has its File entry and which file
// systems goToFile() offers.
std::vector<std::shared_ptr<const layout::FileSystemIndex>> LocationBar::fileIndexes() const
{
    std::vector<std::shared_ptr<const layout::FileSystemIndex>> complete;
    for (const auto& index : indexes)
        if (index->filesKnown)
            complete.push_back(index);
    return complete;
}

// Words for who holds the block on show, from the first index that claims it. Empty without a
// block or an owner. An allocated block 8192 bytes into /etc/fstab gives "allocated", the
// separator, then "/etc/fstab, byte 8192".
QString LocationBar::ownerText() const
{
    if (!block)
        return {};
    for (const auto& index : indexes) {
        const std::optional<layout::BlockOwner> owner = index->owner(*block);
        if (!owner)
            continue;
        QStringList parts;
        if (owner->allocation == layout::BlockOwner::Allocation::Allocated)
            parts << tr("allocated");
        else if (owner->allocation == layout::BlockOwner::Allocation::Unallocated)
            parts << tr("unallocated");
        const QString path = QString::fromStdString(owner->path);
        const QString kind = QString::fromStdString(owner->kind);
        if (!path.isEmpty()) {
            QString file = tr("%1, byte %2").arg(path).arg(owner->offset);
            if (owner->deleted)
                file = tr("%1 (deleted), byte %2").arg(path).arg(owner->offset);
            // The kind wins over the plain wording. A directory or another kind wraps the text
            // made above, with its deleted mark; a block map or structure builds its text anew
            // from the path.
            if (kind == QLatin1String("directory"))
                file = tr("directory %1").arg(file);
            else if (kind == QLatin1String("block map"))
                file = tr("%1 — block map, byte %2").arg(path).arg(owner->offset);
            else if (kind == QLatin1String("structure") && path.size() > 2)
                file = tr("metadata: %1, byte %2").arg(path.mid(1, path.size() - 2)).arg(owner->offset);
            else if (!kind.isEmpty())
                file = tr("metadata: %1 (%2)").arg(kind, file);
            parts << file;
        } else if (owner->metadata) {
            parts << tr("metadata");
        }
        return parts.join(Separator);
    }
    return {};
}

// Starts afresh for a newly opened volume: what was found in an earlier one must not describe this
// one. The block stays unset until shown() gives one.
void LocationBar::opened(const QString& openedPath, const QString& openedImage)
{
    path = openedPath;
    image = openedImage;
    volumeLayout.reset();
    unknownReason.clear();
    block.reset();
    indexes.clear();
    indexing(QString());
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

// No number means that no block is on show; the line then leaves out the block and its owner.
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
    indexes.clear();
    indexing(QString());
    fillMenu();
    update();
}

// Rebuilds the whole line from the stored state. A failure reason comes before the layout, and a
// missing layout without a reason counts as still being looked for. With a layout but no block,
// just the name is shown.
void LocationBar::update()
{
    if (path.isEmpty()) {
        line->clear();
        line->setToolTip(QString());
        return;
    }
    QString text = volumeName();
    if (!unknownReason.isEmpty())
        text += Separator + tr("Layout not known: %1").arg(unknownReason);
    else if (!volumeLayout)
        text += Separator + tr("Finding the layout\u2026");
    else if (block)
        text += Separator + QString::fromStdString(volumeLayout->describe(*block));
    const QString owner = ownerText();
    if (!owner.isEmpty())
        text += Separator + owner;
    // Names on the disk are the disk's: shown with their control and bidi characters written out.
    text = shownText(text);
    line->setText(text);
    // The whole line (it may end in "…") and the whole path.
    line->setToolTip(text == path ? path : text + QLatin1Char('\n') + shownText(path));
}

// Builds the menu anew: places from the layout, then the File entry, then the fixed actions.
void LocationBar::fillMenu()
{
    menu->clear();
    if (volumeLayout) {
        auto place = [this](const QString& name, std::int64_t at) {
            QAction* action = menu->addAction(tr("%1 (block %2)").arg(name).arg(at));
            // The block number is captured by value, since the action fires long after this call
            // has returned.
            connect(action, &QAction::triggered, this, [this, at] { emit goToRequested(at); });
        };
        for (const layout::Region& region : volumeLayout->regions()) {
            switch (region.kind) {
            case layout::Region::Kind::Structure:
            case layout::Region::Kind::Superblock:
                place(region.damage.empty() ? QString::fromStdString(region.name)
                                            : tr("%1 \u2014 damaged: %2")
                                                  .arg(QString::fromStdString(region.name), QString::fromStdString(region.damage)),
                      region.first);
                break;
            case layout::Region::Kind::Partition:
                place(tr("Partition %1: first block").arg(region.partition), region.first);
                // The table may claim blocks past the end of the volume. With last 999 and a claim
                // of 1999, the entry goes to block 999 and mentions 1999.
                if (region.cutShortOf > region.last)
                    place(tr("Partition %1: last block in the volume (its table says %2)").arg(region.partition).arg(region.cutShortOf),
                          region.last);
                else
                    place(tr("Partition %1: last block").arg(region.partition), region.last);
                break;
            // These get no entry of their own.
            case layout::Region::Kind::FileSystem:
            case layout::Region::Kind::Unused:
                break;
            }
        }
    }
    if (!fileIndexes().empty()) {
        menu->addSeparator();
        QAction* file = menu->addAction(tr("&File…"));
        file->setObjectName(QStringLiteral("actGoToFile"));
        connect(file, &QAction::triggered, this, &LocationBar::fileRequested);
    }
    // Taken before the fixed actions go in, otherwise they would count as places and the menu
    // could not be disabled.
    placesInMenu = !menu->isEmpty();
    if (!fixedActions.isEmpty()) {
        if (placesInMenu)
            menu->addSeparator();
        menu->addActions(fixedActions);
    }
    enableMenu();
}

// Separate from fillMenu() because Back and Forward change state often, and that needs no rebuild
// of the entries.
void LocationBar::enableMenu()
{
    // Open when there is a place to go to, or Back or Forward has one.
    menu->setEnabled(placesInMenu || std::any_of(fixedActions.begin(), fixedActions.end(), [](QAction* a) { return a->isEnabled(); }));
}

QString LocationBar::words() const { return line->text(); }

QString LocationBar::volumeName() const
{
    if (path.isEmpty())
        return QString();
    // A disk on a server is named by its whole address; a file by its name.
    QString text = volume::Volume::isNetworkPath(path) ? path : QFileInfo(path).fileName();
    // A path ending in a slash, such as "/mnt/", has an empty file name, so the path itself is
    // used.
    if (text.isEmpty())
        text = path;
    if (!image.isEmpty())
        text += QStringLiteral(" (%1)").arg(image);
    return text;
}

// Swaps the name at the front of a line for that of the volume on show: "old.img · Block 5"
// becomes "new.img · Block 5". Words without a separator are taken to be a name alone and replaced
// whole; with no volume they come back unchanged.
QString LocationBar::withVolumeName(const QString& words) const
{
    const QString name = shownText(volumeName());
    if (name.isEmpty())
        return words;
    const qsizetype cut = words.indexOf(Separator);
    return cut < 0 ? name : name + words.mid(cut);
}

void LocationBar::setFixedActions(const QList<QAction*>& actions)
{
    fixedActions.clear();
    addFixedActions(actions);
}

// Appends to the fixed actions and follows their changes, so that the menu opens as soon as one of
// them is enabled.
void LocationBar::addFixedActions(const QList<QAction*>& actions)
{
    fixedActions += actions;
    for (QAction* action : actions)
        connect(action, &QAction::changed, this, &LocationBar::enableMenu);
    fillMenu();
}

// The smallest partition or file system holding the block, as inclusive first and last blocks. For
// block 300, a file system at 256 to 800 wins over its partition at 256 to 999; of two equal in
// size the earlier region stays. Empty without a layout, or when the block lies in neither kind.
std::optional<std::pair<std::int64_t, std::int64_t>> LocationBar::areaAround(std::int64_t number) const
{
    std::optional<std::pair<std::int64_t, std::int64_t>> found;
    if (!volumeLayout)
        return found;
    for (const layout::Region& region : volumeLayout->regions()) {
        const bool area = region.kind == layout::Region::Kind::Partition || region.kind == layout::Region::Kind::FileSystem;
        if (area && region.first <= number && number <= region.last
            && (!found || region.last - region.first < found->second - found->first))
            found = std::make_pair(region.first, region.last);
    }
    return found;
}
