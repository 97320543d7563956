#pragma once

#include "ui/Tool.h"

#include "protocol/BlockRead.h"
#include "protocol/Compare.h"
#include "ui/grid/BlockGrid.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

class Messages;
class QWidget;
class TfrmCompare;
class ValuesLink;
namespace layout {
struct DecodedStructure;
}
namespace volume {
class Comparison;
class Session;
class Workspace;
}

// Comparing the volume on show with another (File ▸ Compare with…, Ctrl+K) or two places of it
// (Compare ▸ Two places), in the comparison window: the other volume is a session of the
// workspace, opened read-only and closed with the window; the two grids show the same block of
// the comparison (counted from each side's start) and mark the bytes that differ; F6 and
// Shift+F6 look for the next and the previous differing block in the reader, Compare ▸ Whole
// range lists every differing run, for export as `cmp -l` lists them or as CSV.
class CompareTool : public QObject, public Tool {
    Q_OBJECT

public:
    CompareTool(volume::Workspace* workspace, QWidget* mainWindow);
    ~CompareTool() override;

    // The volume on show in the main window: the upper side.
    void setSession(volume::Session* session) override;
    void compareWith();
    // Two places of the volume on show, from the block on show: a structure and its copy where
    // the layout knows one there, else the block on show twice (the lower start to be typed).
    void twoPlaces();
    TfrmCompare* window() const { return form; }
    // The comparison on show, if any: what it has found so far (its whole-range pass's runs).
    const volume::Comparison* current() const { return comparison.get(); }

private:
    using Side = protocol::Side;
    enum class Pass { None, Next, Previous, Whole };

    void makeWindow();
    void openOther(const QString& path);
    void otherOpened();
    void releaseOther();
    void follow(volume::Session* session);
    volume::Session* sideSession(Side side) const;
    std::int64_t start(Side side) const { return side == Side::Left ? leftStart : rightStart; }
    // A new comparison from the starts, when both sides are open.
    void begin();
    void end();
    std::int64_t lastBlock() const;
    void showAt(std::int64_t block);
    void sideRead(protocol::Side side, const protocol::BlockRead& read);
    void markDifferences();
    // The structure at a side's block on show: names the field the difference found lies in.
    void sideStructure(protocol::Side side, std::int64_t number, std::shared_ptr<const layout::DecodedStructure> structure);
    void page(BlockGrid::Step step);
    void goTo(std::int64_t block);
    void startsTyped();
    void look(Pass pass);
    void cancel();
    void found(std::int64_t block, std::int64_t first, std::int64_t last);
    void finished(const protocol::CompareOutcome& outcome);
    void failed(const QString& reason);
    void exportList(bool csv);
    void tick();
    void say(const QString& text, bool log = false);

    QPointer<volume::Workspace> workspace;
    QWidget* mainWindow;
    TfrmCompare* form = nullptr;
    Messages* warnings = nullptr; // the form's
    QPointer<volume::Session> left;  // the volume on show in the main window
    QPointer<volume::Session> other; // opened here: the lower side
    bool places = false;             // two places of `left`
    std::unique_ptr<volume::Comparison> comparison;
    std::int64_t leftStart = 0;
    std::int64_t rightStart = 0;
    std::int64_t length = -1; // blocks; -1: to the ends
    std::int64_t at = 0;      // the block of the comparison on show
    std::int64_t lastFound = -1; // the differing block the last pass found
    bool looked = false;         // a pass has looked for a difference since the comparison began
    std::optional<protocol::BlockRead> shown[2];
    std::optional<std::pair<int, int>> toSelect; // the run found, selected once both sides show it
    std::optional<std::int64_t> fieldAt[2];      // the difference found, as each side's byte, to name
    QString outcomeText;                         // what the last pass found, as said
    Pass pass = Pass::None;
    std::int64_t passFrom = 0;
    QTimer ticker;
    ValuesLink* values[2] = {nullptr, nullptr}; // the inspector, for each side
};
