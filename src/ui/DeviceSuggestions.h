#pragma once

#include "volume/BlockDevices.h"

#include <QObject>
#include <QStandardItemModel>

#include <vector>

class QLineEdit;

// Suggestions for a path field: the machine's block devices, read when the field gets the
// focus. The device's path is what completes; the list shows its size, model or label and
// mount point beside it.
class DeviceSuggestions : public QObject {
    Q_OBJECT

public:
    explicit DeviceSuggestions(QLineEdit* field);

    // Replaces the suggestions.
    void fill(const std::vector<BlockDevice>& devices);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readDevices();

    QLineEdit* field;
    QStandardItemModel devices;
};
