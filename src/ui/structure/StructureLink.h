#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

#include <cstdint>

class BlockGrid;
class StructurePanel;

namespace volume {
class Session;
}

// Keeps the Structure panel with the grid: while the panel is shown, the structure at each block
// the grid shows is asked of the session (which has the reader decode it) and shown when it
// comes, if that block is still on show; a field selects its bytes in the grid, and the grid's
// current byte selects its field.
class StructureLink : public QObject, public Tool {
    Q_OBJECT

public:
    StructureLink(BlockGrid* grid, StructurePanel* panel, QObject* parent = nullptr);

    // Decodes the blocks of `session` from now on; none: no volume is open.
    void setSession(volume::Session* session) override;
    // The grid shows another block (or the same one read again).
    void blockShown();

private:
    void followGrid();
    void selectBytes(std::int64_t firstByte, std::uint32_t size);
    bool panelShown() const;

    QPointer<volume::Session> session;
    BlockGrid* grid;
    StructurePanel* panel;
};
