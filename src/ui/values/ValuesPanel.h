#pragma once

#include "core/ByteValues.h"

#include <QTableWidget>

#include <string>
#include <vector>

// The inspector: a table of what the bytes at the grid's current cell mean (numbers, times, a
// GUID, characters), one value a row, each readable by screen readers and copied with Ctrl+C
// or the context menu's "Copy value". It shows what it is given.
class ValuesPanel : public QTableWidget {
    Q_OBJECT

public:
    explicit ValuesPanel(QWidget* parent = nullptr);

    // The values of `count` bytes at byte `offset` of the volume (see inspector::inspect).
    void show(std::int64_t offset, const std::uint8_t* bytes, int count, const std::string& missing);
    // No block on show: nothing to inspect.
    void clearValues();

private:
    void copyValue();
};
