#pragma once

#include "volume/UnreadableMap.h"

#include <QDialog>

#include <cstdint>
#include <memory>

namespace Ui {
class TfrmUnreadable;
}

// View > Unreadable sectors: the runs of blocks of the open volume that could not be read so
// far, by whatever read them, with Go to (Enter or a double click) to the first block of a run.
// It stays open beside the main window and follows the map as it grows.
class TfrmUnreadable : public QDialog {
    Q_OBJECT

public:
    explicit TfrmUnreadable(QWidget* parent = nullptr);
    ~TfrmUnreadable() override;

    // Shows `map`, keeping the run that was current where it is still there.
    void showMap(const volume::UnreadableMap& map);

signals:
    void goToRequested(std::int64_t block);

private:
    void goToCurrent();

    std::unique_ptr<Ui::TfrmUnreadable> ui;
};
