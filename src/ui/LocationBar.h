#pragma once

#include "layout/VolumeLayout.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class QLabel;
class QMenu;
class QStatusBar;

// Where the block on show lies: a line in the status bar that begins with what is open (its
// file name; the whole path in the tooltip) and goes on with the partition, the file system,
// the block's place in the partition and the structure at the block. And the Go menu, which
// lists the places worth going to: the table's structures, each partition's first and last
// block, each file system's superblock or boot sector.
class LocationBar : public QObject {
    Q_OBJECT

public:
    LocationBar(QStatusBar* bar, QMenu* goMenu, QObject* parent = nullptr);

    // A volume has opened; its layout is being found.
    void opened(const QString& path);
    // Its layout, or why there is none.
    void found(const layout::VolumeLayout& layout);
    void failed(const QString& reason);
    // The grid shows block `number`, or nothing.
    void shown(std::optional<std::int64_t> number);
    // No volume is open.
    void closed();

signals:
    // The user chose a place in the Go menu.
    void goToRequested(std::int64_t block);

private:
    void update();
    void fillMenu();

    QLabel* line;
    QMenu* menu;
    QString path;
    std::optional<layout::VolumeLayout> volumeLayout;
    QString unknownReason;
    std::optional<std::int64_t> block;
};
