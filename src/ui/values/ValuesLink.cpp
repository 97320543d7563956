/*
 * Collects up to inspector::MaxBytes bytes from the grid's selection or cursor and hands them to
 * the panel. When they run past the block on show, update() asks for the next one and meanwhile
 * shows what it has, with a note. The answer comes through nextBlockRead or nextBlockArrived(), is
 * kept in nextBlock, and calls update() again, which then finds it by its number.
 */
#include "ui/values/ValuesLink.h"

#include "core/ByteValues.h"
#include "ui/grid/BlockGrid.h"
#include "ui/values/ValuesPanel.h"
#include "volume/Session.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

ValuesLink::ValuesLink(BlockGrid* blockGrid, ValuesPanel* valuesPanel, QObject* parent)
    : QObject(parent)
    , grid(blockGrid)
    , panel(valuesPanel)
{
    connect(grid, &BlockGrid::currentCellChanged, this, &ValuesLink::update);
}

void ValuesLink::setSession(volume::Session* shown)
{
    if (session)
        session->disconnect(this);
    session = shown;
    // Block numbers repeat from volume to volume, so a block kept from the old one could pass for
    // the new one's.
    nextBlock.reset();
    if (!session)
        return;
    connect(session, &volume::Session::nextBlockRead, this, [this](const protocol::BlockRead& read) {
        nextBlock = read;
        update();
    });
}

void ValuesLink::setNextReader(std::function<void(std::int64_t)> ask) { askNext = std::move(ask); }

void ValuesLink::nextBlockArrived(const protocol::BlockRead& read)
{
    nextBlock = read;
    update();
}

void ValuesLink::setActive(bool on)
{
    active = on;
    update();
}

void ValuesLink::update()
{
    // An inactive link leaves the panel as it is, since another may be filling it; a hidden panel
    // causes no reads.
    if (!active || !panel->isVisibleTo(panel->window()))
        return;
    if (!grid->hasBlock()) {
        panel->clearValues();
        return;
    }
    // The values of the selected bytes from their first; with one selected, of the cursor's.
    const std::optional<BlockGrid::Range> range = grid->selectedRange();
    const int offset = range && range->last > range->first ? range->first : grid->currentCell();
    const std::int64_t number = grid->shownNumber();
    std::uint8_t bytes[inspector::MaxBytes] = {};
    const int have = grid->shownCount(); // the bytes of the block that exist
    // In a full block of 512 bytes, offset 508 leaves 4; an offset past the end of a short block
    // gives 0, not a negative count.
    int count = std::clamp(have - offset, 0, inspector::MaxBytes);
    std::copy_n(grid->shownBytes().begin() + offset, count, bytes);
    std::string missing;
    if (!grid->unreadableReason().isEmpty()) {
        missing = tr("block %1 cannot be read: %2").arg(number).arg(grid->unreadableReason()).toStdString();
    } else if (count < inspector::MaxBytes && have == blockmath::BlockSize) {
        // The value runs on into the next block: its bytes are read like any other block's.
        // (Where the volume ends inside this block, values that run past its end say so.)
        const std::int64_t next = number + 1;
        if (nextBlock && nextBlock->number == next) {
            // A failed read adds no bytes but stays in nextBlock, so it is not asked for again
            // while its number matches.
            const int more = std::min(inspector::MaxBytes - count, nextBlock->error == 0 ? nextBlock->count : 0);
            std::copy_n(nextBlock->bytes.begin(), more, bytes + count);
            count += more;
            if (nextBlock->error != 0)
                missing = tr("block %1 cannot be read: %2").arg(next).arg(QString::fromLocal8Bit(std::strerror(nextBlock->error))).toStdString();
        } else if (next <= blockmath::MaxBlockNumber && (askNext || (session && session->isOpen()))) {
            if (askNext)
                askNext(next);
            else
                session->readNext(next);
            missing = tr("reading block %1…").arg(next).toStdString();
        }
    }
    panel->show(number * blockmath::BlockSize + offset, bytes, count, missing);
}
