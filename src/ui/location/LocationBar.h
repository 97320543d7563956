#pragma once

#include "ui/Tool.h"

#include "layout/FileIndex.h"
#include "layout/VolumeLayout.h"

#include <QObject>
#include <QList>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QWidget;
namespace volume {
class Session;
}

// Where the block on show lies: a line in the status bar that begins with what is open (its
// file name; the whole path in the tooltip) and goes on with the partition, the file system,
// the block's place in the partition and the structure at the block. And the Go menu, which
// lists the places worth going to: the table's structures, each partition's first and last
// block, each file system's superblock or boot sector, and the way to a file by its path. Once a
// file system is indexed, the line also says whether the block is allocated and which file
// holds it; while it is being indexed, a second label says how far that has got.
class LocationBar : public QObject, public Tool {
    Q_OBJECT

public:
    LocationBar(QStatusBar* bar, QMenu* goMenu, QObject* parent = nullptr);

    // Follows `session` (its opening, layout and indexes, also what it found before) in place
    // of the one before; none: no volume is open.
    void setSession(volume::Session* session) override;

    // A volume has opened; its layout is being found. `image` says what an image holds
    // ("qcow2, 20 GiB virtual"), empty for a device or a file read as it is.
    void opened(const QString& path, const QString& image = QString());
    // Its layout, or why there is none.
    void found(const layout::VolumeLayout& layout);
    void failed(const QString& reason);
    // A file system's index (its allocation only, or the whole of it), in place of an earlier
    // one of the same file system.
    void indexed(std::shared_ptr<const layout::FileSystemIndex> index);
    // How far indexing has got; empty when it is done.
    void indexing(const QString& text);
    // Go ▸ File…: asks for a file system and a path in it, over `window`, and goes to the
    // file's first block (goToRequested), or says why there is none.
    void goToFile(QWidget* window);
    // The file systems whose files are indexed.
    std::vector<std::shared_ptr<const layout::FileSystemIndex>> fileIndexes() const;
    // The smallest partition or file system that holds `block`: its first and last block.
    std::optional<std::pair<std::int64_t, std::int64_t>> areaAround(std::int64_t block) const;
    // The grid shows block `number`, or nothing.
    void shown(std::optional<std::int64_t> number);
    // No volume is open.
    void closed();
    // What the line says now of the block on show.
    QString words() const;
    // What the line begins with: the volume's name ("disk.img", "loop1").
    QString volumeName() const;
    // A line's words said of the volume on show now: whatever volume name they begin with
    // (a device's name changes when it comes back) is this one's.
    QString withVolumeName(const QString& words) const;
    // Actions the Go menu always ends with (Back, Forward), after the places.
    void setFixedActions(const QList<QAction*>& actions);
    // More of them, after those.
    void addFixedActions(const QList<QAction*>& actions);

signals:
    // The user chose a place in the Go menu.
    void goToRequested(std::int64_t block);
    // The user asked to go to a file by its path (Go > File...).
    void fileRequested();

private:
    void update();
    void fillMenu();
    void enableMenu();

    QString ownerText() const;

    QPointer<volume::Session> session;
    QLabel* line;
    QLabel* progress;
    QMenu* menu;
    QList<QAction*> fixedActions;
    bool placesInMenu = false;
    QString path;
    QString image;
    std::optional<layout::VolumeLayout> volumeLayout;
    QString unknownReason;
    std::optional<std::int64_t> block;
    std::vector<std::shared_ptr<const layout::FileSystemIndex>> indexes;
};
