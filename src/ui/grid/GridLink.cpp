#include "ui/Wording.h"
#include "ui/grid/GridLink.h"

#include "core/BlockMath.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "platform/Conversions.h"
#include "protocol/BlockRead.h"
#include "ui/grid/BlockGrid.h"
#include "ui/location/LocationBar.h"
#include "ui/LogPath.h"
#include "ui/Messages.h"
#include "ui/ReadStatus.h"
#include "ui/structure/StructureLink.h"
#include "ui/Warning.h"
#include "volume/Session.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

GridLink::GridLink(BlockGrid* blockGrid, QLineEdit* field, ReadStatus* status, LocationBar* locationBar,
                   StructureLink* structure, Messages* warnings, QObject* parent)
    : QObject(parent)
    , grid(blockGrid)
    , blockField(field)
    , readStatus(status)
    , location(locationBar)
    , structureLink(structure)
    , messages(warnings)
{
}

void GridLink::setSession(volume::Session* shown)
{
    if (session)
        session->disconnect(this);
    session = shown;
    warnNext = warnOnFailure = false;
    // Nothing of another volume stays on show.
    readStatus->clear();
    grid->clear();
    blockField->setToolTip(QString());
    if (!session)
        return;
    connect(session, &volume::Session::blockAsked, this, &GridLink::asked);
    connect(session, &volume::Session::blockRead, this, &GridLink::read);
    // Once open, its size is told beside the block field and the block asked for is shown.
    connect(session, &volume::Session::opened, this, [this](std::int64_t size) {
        if (size >= 0)
            blockField->setToolTip(QString::fromStdString(blockmath::describeSize(size)));
        goTo(session->currentBlock());
    });
}

void GridLink::request(std::int64_t number, bool bypassCache, std::optional<protocol::Mark> mark, bool warnIfUnreadable)
{
    // Only the newest request is answered: its way of telling a failure is the one that counts.
    warnNext = warnIfUnreadable;
    session->show(number, mark, bypassCache);
}

void GridLink::goTo(std::int64_t number, bool warnIfUnreadable)
{
    if (number < 0 || number > BlockModel::MaxBlockNumber) {
        CSingleton<CLog>::Instance()->Write("Invalid block id");
        ShowWarning(blockField->window(), tr("Invalid block id"));
        return;
    }
    blockField->setText(QString::fromStdString(platform::IntToStr(number)));
    if (volumeOpen()) {
        warnNext = warnIfUnreadable;
        session->jump(number);
    }
}

void GridLink::page(BlockGrid::Step step)
{
    if (!volumeOpen())
        return;
    stepped(session->go(step == BlockGrid::Step::First      ? volume::Step::First
                        : step == BlockGrid::Step::Previous ? volume::Step::Previous
                        : step == BlockGrid::Step::Next     ? volume::Step::Next
                                                            : volume::Step::Last));
}

void GridLink::stepped(const volume::Move& move)
{
    using O = volume::Move::Outcome;
    switch (move.outcome) {
    case O::Go:
    case O::AtFirst: // nothing comes before block 0
        break;
    case O::NoEnd: {
        // Nothing that has an end (a FIFO, a character device): finding the end is a seek to
        // the end, and it fails like one.
        const int error = ESPIPE;
        ShowWarning(blockField->window(), tr("Could not seek in file"));
        CSingleton<CLog>::Instance()->Write("Could not seek in file (error %d)\n", error);
        break;
    }
    case O::Empty:
        readStatus->note(tr("The volume is empty: it has no bytes to show."));
        break;
    case O::AtLast:
        readStatus->note(tr("Block %1 is the last block of the volume.").arg(move.block));
        break;
    }
}

void GridLink::readAgain()
{
    if (!volumeOpen())
        return;
    if (!session->blockOnShow()) {
        readStatus->note(tr("No block is on show to read again."));
        return;
    }
    request(*session->blockOnShow(), true, std::nullopt, false);
}

bool GridLink::volumeOpen()
{
    if (session && session->isOpen())
        return true;
    if (session && session->isOpening()) {
        // Not refused yet: udisks2 may be asking for a password, a server may be slow.
        readStatus->note(tr("%1 is still being opened.").arg(QFileInfo(session->path()).fileName()));
        return false;
    }
    CSingleton<CLog>::Instance()->Write("Could not seek in file (no volume is open)");
    ShowWarning(blockField->window(), tr("Could not seek in file") + QLatin1Char('\n') + tr("No volume is open."));
    return false;
}

void GridLink::asked(std::int64_t number)
{
    warnOnFailure = std::exchange(warnNext, false);
    blockField->setText(QString::fromStdString(platform::IntToStr(number)));
    readStatus->reading(number, session->path());
}

void GridLink::read(const protocol::BlockRead& read)
{
    readStatus->finished();
    if (read.error != 0 || read.count == 0) {
        failed(read);
        return;
    }
    warnOnFailure = false;
    // Every byte that exists is shown, also those of a last block the volume ends inside.
    grid->show(read.bytes, read.number, read.count);
    location->shown(read.number);
    structureLink->blockShown();
    if (const std::optional<protocol::Mark> hit = session->mark(); hit && !hit->label.empty()) {
        grid->select(hit->first, hit->count);
        readStatus->note(QString::fromStdString(hit->label));
    } else if (hit) {
        grid->select(hit->first, hit->count);
        QString missed;
        if (hit->unreadableBefore > 0)
            missed = tr(" %1 before it could not be read: a hit there would have been missed (View ▸ Unreadable sectors).")
                         .arg(counted(hit->unreadableBefore, tr("block"), tr("blocks")));
        readStatus->note(tr("Found at byte %1 (block %2, byte %3).").arg(hit->offset).arg(read.number).arg(hit->first) + missed);
    } else if (read.count < blockmath::BlockSize) {
        readStatus->note(tr("The volume ends at byte %1, inside block %2: only %3 of its 512 bytes exist.")
                             .arg(read.number * blockmath::BlockSize + read.count)
                             .arg(read.number)
                             .arg(read.count));
    }
}

void GridLink::failed(const protocol::BlockRead& read)
{
    CLog& log = *CSingleton<CLog>::Instance();
    const QByteArray path = logPath(session->path());
    const auto number = static_cast<long long>(read.number);
    const auto offset = static_cast<long long>(read.number * blockmath::BlockSize);
    const bool warn = std::exchange(warnOnFailure, false);
    if (read.error == ESPIPE) {
        // Nothing that can be positioned (a FIFO): the seek failure it always was.
        messages->warn(tr("Could not seek in file"));
        log.Write("Could not seek in file (error %d)\n", read.error);
        return;
    }
    if (read.error != 0) {
        // The block is on show as what it is: a place whose bytes could not be read. Paging
        // and reading again go on from it.
        const QString reason = QString::fromLocal8Bit(std::strerror(read.error));
        log.Write("Error reading file %s: block %lld at byte offset %lld: %s (error %d)", path.constData(), number,
                  offset, std::strerror(read.error), read.error);
        grid->showUnreadable(read.number, reason);
        location->shown(read.number);
        structureLink->blockShown();
        const QString text = tr("Block %1 could not be read: %2.").arg(number).arg(reason);
        if (warn)
            messages->warn(tr("Error reading file") + QLatin1Char('\n') + text);
        else
            readStatus->note(text);
        return;
    }
    // Nothing there: the volume is empty, or the block lies past its end. What is on show
    // stays, and Block # names it again.
    const std::int64_t size = read.volumeSize >= 0 ? read.volumeSize : session->size();
    const std::int64_t last = blockmath::lastBlock(size);
    blockField->setText(QString::fromStdString(platform::IntToStr(session->blockOnShow().value_or(0))));
    if (size == 0) {
        log.Write("%s is empty", path.constData());
        readStatus->note(tr("The volume is empty: it has no bytes to show."));
        return;
    }
    const QString reason = last >= 0 ? tr("Block %1 is past the end of the volume; the last block is %2.").arg(number).arg(last)
                                     : tr("Block %1 is past the end of the volume.").arg(number);
    log.Write("Error reading file %s: block %lld at byte offset %lld is past the end of the volume", path.constData(),
              number, offset);
    if (warn)
        messages->warn(tr("Error reading file") + QLatin1Char('\n') + reason);
    else
        readStatus->note(reason);
}
