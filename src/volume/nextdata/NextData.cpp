/*
 * Starts a look for the nearest block with data through a job handle and turns its result into
 * found() or a sentence for notFound(). look() records the direction and the starting block, and
 * ended() checks the reader's answer against them before passing it on.
 */
#include "volume/nextdata/NextData.h"

#include "volume/Session.h"

#include <QLocale>

#include <cerrno>
#include <cstring>

namespace volume {

namespace {

QString grouped(std::int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); }

} // namespace

NextData::NextData(Session* shown, QObject* parent)
    : QObject(parent)
    , session(shown)
    , job(shown->jobs(), UnreadableMap::Reader::DataLook)
{
    job.onResult = [this](const protocol::jobs::NextDataJob::Result& result) { ended(result); };
}

bool NextData::look(std::int64_t from, bool forwards)
{
    if (!session || session->size() <= 0)
        return false;
    // Kept for ended(), which judges the result by them. The old job is cancelled in start(), so
    // no earlier result is measured against the new values.
    forward = forwards;
    askedFrom = from;
    return job.start({from, forwards, session->size()}) != 0;
}

void NextData::cancel() { job.cancel(); }

void NextData::ended(const protocol::jobs::NextDataJob::Result& result)
{
    if (result.block) {
        // Only a block in the direction asked, on the volume, is one the reader could find.
        const std::int64_t block = *result.block;
        // The size is rounded up to whole blocks, so a partial tail counts: 1000 bytes give (1000
        // + 511) / 512 = 2, and blocks 0 and 1 pass.
        const bool sound = (forward ? block > askedFrom : block < askedFrom) && session
                           && block < (session->size() + 511) / 512;
        if (sound)
            emit found(block);
        else
            emit notFound(tr("The volume's reader named block %1, which is not one it was asked for: it is not gone to.")
                              .arg(grouped(block)));
        return;
    }
    QString text;
    if (result.error == EPIPE)
        text = tr("The look for data stopped: the volume's reader stopped.");
    else if (result.error == EBUSY)
        text = tr("The look for data cannot start yet: earlier looks still wait for the disk.");
    else if (result.error != 0)
        text = tr("The look for data could not run: %1.").arg(QString::fromLocal8Bit(std::strerror(result.error)));
    else if (result.cancelled)
        text = tr("The look for data was cancelled at block %1.").arg(grouped(result.reached));
    else
        text = forward ? tr("No block after this one holds data: blocks up to %1 are all zeros.").arg(grouped(result.reached))
                       : tr("No block before this one holds data: blocks from 0 on are all zeros.");
    // Added after a cancelled look as well as a full one, since a block that could not be read may
    // hold data. A look that ended with an error tells no count.
    if (result.error == 0 && result.unreadableBlocks > 0)
        text += result.unreadableBlocks == 1 ? tr(" (1 block could not be read.)")
                                             : tr(" (%1 blocks could not be read.)").arg(grouped(result.unreadableBlocks));
    emit notFound(text);
}

} // namespace volume
