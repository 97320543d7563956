#pragma once

#include "protocol/Compare.h"
#include "ui/grid/BlockGrid.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <optional>

namespace Ui {
class TfrmCompare;
}
class LocationBar;
class QAction;
class QLineEdit;
class StatusMessage;
class ValuesPanel;

// The comparison window: two blocks, one above the other, each with its text and its location
// line, kept in step by the compare tool; the field for the other volume, the block field and
// where each side begins; the Compare menu. It shows what it is given and tells what the user
// asks for; it reads nothing itself.
class TfrmCompare : public QMainWindow {
    Q_OBJECT

public:
    explicit TfrmCompare(QWidget* parent = nullptr);
    ~TfrmCompare() override;

    BlockGrid* grid(protocol::Side side) const { return side == protocol::Side::Left ? upper : lower; }
    LocationBar* location(protocol::Side side) const { return side == protocol::Side::Left ? upperLocation : lowerLocation; }
    StatusMessage* status() const { return message; }
    // The inspector, shown in place of the texts (View ▸ Inspector in place of the text).
    ValuesPanel* inspector() const;
    // The side whose grid or text has the focus; the upper one when neither has.
    protocol::Side focusedSide() const;

    // Two places of one volume: no other volume to name.
    void setTwoPlaces(bool twoPlaces);
    QString otherPath() const;
    void setOtherPath(const QString& path);
    void focusOtherPath();
    // The block field: the block of the comparison on show (counted from each side's start).
    void showBlock(std::int64_t block);
    // Where each side begins, in blocks of its volume, and how many blocks of each are
    // compared (-1: each to its volume's end).
    void showStarts(std::int64_t left, std::int64_t right, std::int64_t length);
    // The starts typed: nothing when one is no block number.
    std::optional<std::pair<std::int64_t, std::int64_t>> typedStarts() const;
    // The length typed: -1 when the field is empty, nothing when it is no count of blocks.
    std::optional<std::int64_t> typedLength() const;
    // A pass is under way (Cancel may be used), or there is a whole-range list to export.
    void setRunning(bool running);
    void setExportable(bool exportable);
    // Whether a comparison can be made now (both volumes open).
    void setComparable(bool comparable);

signals:
    void openRequested(const QString& path);
    // A block typed in the block field; -1 when the text is no block number.
    void goToRequested(std::int64_t block);
    void startsChanged();
    void pageRequested(BlockGrid::Step step);
    void nextRequested();
    void previousRequested();
    void wholeRequested();
    void cancelRequested();
    // Export the whole-range list: as `cmp -l` lists, or as CSV.
    void exportRequested(bool csv);
    void inspectorShown(bool shown);
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void browse();

    std::unique_ptr<Ui::TfrmCompare> ui;
    BlockGrid* upper = nullptr;
    BlockGrid* lower = nullptr;
    LocationBar* upperLocation = nullptr;
    LocationBar* lowerLocation = nullptr;
    StatusMessage* message = nullptr;
    QMenu* upperGo = nullptr; // the location lines' places; not in the menu bar
    QMenu* lowerGo = nullptr;
};
