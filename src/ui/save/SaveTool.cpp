/*
 * Opens the dialog for saving blocks and fills in a range drawn from what the grid shows. The
 * dialog is made once, belongs to the window and is used again on later calls. Both setSession()
 * and open() hand it the session's saver, so it follows a change of volume while it is on show.
 */
#include "ui/save/SaveTool.h"

#include "core/BlockMath.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "ui/grid/BlockGrid.h"
#include "ui/save/FormSaveBlocks.h"
#include "ui/grid/GridLink.h"
#include "ui/location/LocationBar.h"
#include "ui/ReadStatus.h"
#include "volume/Session.h"

#include <algorithm>

SaveTool::SaveTool(QWidget* owner, BlockGrid* blockGrid, LocationBar* locationBar, GridLink* link, ReadStatus* status)
    : QObject(owner)
    , window(owner)
    , grid(blockGrid)
    , location(locationBar)
    , gridLink(link)
    , readStatus(status)
{
}

void SaveTool::setSession(volume::Session* shown)
{
    session = shown;
    // Before the first open() there is no dialog to tell; open() sets the saver itself.
    if (dialog)
        dialog->setSaver(shown ? &shown->saver() : nullptr);
}

void SaveTool::open()
{
    if (!gridLink->volumeOpen())
        return;
    if (!dialog) {
        dialog = new TfrmSaveBlocks(window);
        dialog->setObjectName(QStringLiteral("frmSaveBlocks"));
        connect(dialog, &TfrmSaveBlocks::logLine, this, [this](const QString& line) {
            CSingleton<CLog>::Instance()->Write("%s", line.toUtf8().constData());
            readStatus->note(line);
        });
    }
    dialog->setSaver(&session->saver());
    // Offered: the block on show where bytes of it are selected; else its partition or file
    // system; else the whole volume.
    const std::int64_t last = std::max<std::int64_t>(blockmath::lastBlock(session->size()), 0);
    const std::optional<BlockGrid::Range> selected = grid->selectedRange();
    auto area = grid->hasBlock() ? location->areaAround(grid->shownNumber()) : std::nullopt;
    // A range whose last equals its first does not count as a selection, so the area around the
    // block stays the offer.
    if (selected && selected->last > selected->first)
        area = std::pair<std::int64_t, std::int64_t>(grid->shownNumber(), grid->shownNumber());
    // An area may claim more than the volume holds: 100 to 5000 on a volume whose last block is
    // 3999 is offered as 100 to 3999.
    dialog->offer(area ? area->first : 0, area ? std::min(area->second, last) : last);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}
