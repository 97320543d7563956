/*
 * Ties the structure panel to the grid in both directions. blockShown() asks the session to decode
 * the block, and the answer comes later through structureDecoded, which fills the panel. After
 * that followGrid() turns the grid's position into a byte of the volume for the panel, and
 * selectBytes() turns a field's bytes back into cells of the block.
 */
#include "ui/structure/StructureLink.h"

#include "ui/grid/BlockGrid.h"
#include "ui/structure/StructurePanel.h"
#include "volume/Session.h"

#include <algorithm>

StructureLink::StructureLink(BlockGrid* grid, StructurePanel* panel, QObject* parent)
    : QObject(parent)
    , grid(grid)
    , panel(panel)
{
    connect(grid, &BlockGrid::currentCellChanged, this, &StructureLink::followGrid);
    connect(panel, &StructurePanel::fieldSelected, this, &StructureLink::selectBytes);
}

void StructureLink::setSession(volume::Session* decoding)
{
    if (session)
        session->disconnect(this);
    session = decoding;
    panel->showText(tr("No structure"));
    if (!session)
        return;
    connect(session, &volume::Session::structureDecoded, this,
            [this](std::int64_t number, std::shared_ptr<const layout::DecodedStructure> structure) {
                // The user may have moved on since asking: an answer for block 10 is dropped when
                // block 11 is on show.
                if (!grid->hasBlock() || grid->shownNumber() != number)
                    return;
                panel->showStructure(std::move(structure));
                followGrid();
            });
}

// Asks about the panel within its window, so a window that is itself hidden does not make the
// panel count as closed.
bool StructureLink::panelShown() const { return panel->isVisibleTo(panel->window()); }

void StructureLink::blockShown()
{
    // A hidden panel costs no decoding.
    if (!panelShown() || !grid->hasBlock() || !session || !session->isOpen())
        return;
    const std::int64_t number = grid->shownNumber();
    panel->showText(tr("Decoding the structure at block %1\u2026").arg(number));
    session->decodeStructure(number);
}

void StructureLink::followGrid()
{
    if (!panelShown() || !grid->hasBlock())
        return;
    const std::optional<BlockGrid::Range> range = grid->selectedRange();
    // A selection counts from its first byte, whichever cell is current.
    const int offset = range ? range->first : grid->currentCell();
    panel->selectByte(grid->shownNumber() * BlockModel::BlockSize + offset);
}

void StructureLink::selectBytes(std::int64_t firstByte, std::uint32_t size)
{
    if (!grid->hasBlock() || size == 0)
        return;
    // Only what lies in the block on show can be selected there.
    const std::int64_t blockStart = grid->shownNumber() * BlockModel::BlockSize;
    // A field that begins 8 bytes before the block and is 24 long selects the block's first 16
    // bytes. One that lies wholly outside leaves first >= end, and the grid's selection stays as
    // it is.
    const std::int64_t first = std::max(firstByte, blockStart);
    const std::int64_t end = std::min(firstByte + static_cast<std::int64_t>(size), blockStart + BlockModel::BlockSize);
    if (first < end)
        grid->select(static_cast<int>(first - blockStart), static_cast<int>(end - first));
}
