#pragma once

#include "ui/Tool.h"

#include "protocol/BlockRead.h"

#include <QObject>
#include <QPointer>

#include <functional>

#include <optional>

class BlockGrid;
class ValuesPanel;
namespace volume {
class Session;
}

// Keeps the inspector with the grid: while it is shown, it reads the values of the selected
// bytes (or of the cursor's) in the block on show; a value that runs on into the next block
// has that block read like any other, and says so until it has come.
class ValuesLink : public QObject, public Tool {
    Q_OBJECT

public:
    ValuesLink(BlockGrid* grid, ValuesPanel* panel, QObject* parent = nullptr);

    // Reads the next blocks of `session` from now on; none: no volume is open.
    void setSession(volume::Session* session) override;
    // Reads the next blocks through `ask` in place of a session; their answers come to
    // nextBlockArrived().
    void setNextReader(std::function<void(std::int64_t)> ask);
    void nextBlockArrived(const protocol::BlockRead& read);
    // Several grids may share one panel: the active link fills it (the grid with the focus).
    void setActive(bool active);
    // Shows the values again (the grid's cursor or block has changed, the panel was shown).
    void update();

private:
    BlockGrid* grid;
    ValuesPanel* panel;
    QPointer<volume::Session> session;
    std::optional<protocol::BlockRead> nextBlock; // the block after the one on show, once read
    std::function<void(std::int64_t)> askNext;
    bool active = true;
};
