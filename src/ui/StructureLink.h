#pragma once

#include <QObject>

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
class StructureLink : public QObject {
    Q_OBJECT

public:
    StructureLink(volume::Session* session, BlockGrid* grid, StructurePanel* panel, QObject* parent = nullptr);

    // The grid shows another block (or the same one read again).
    void blockShown();
    // The volume has closed.
    void closed();

private:
    void followGrid();
    void selectBytes(std::int64_t firstByte, std::uint32_t size);
    bool panelShown() const;

    volume::Session* session;
    BlockGrid* grid;
    StructurePanel* panel;
};
