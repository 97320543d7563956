/*
 * Runs hashes over byte ranges of the volume on show and reports them in a dialog, the log and the
 * status bar. Opening the dialog builds the list of ranges; a request from it is remembered in the
 * members and handed to a job on the session's reader. A timer then polls the job for progress,
 * while the job's callbacks bring back the first unreadable block and the outcome. The job handle
 * belongs to one session, so a change of session drops it and builds a new one.
 */
#include "ui/hash/HashTool.h"

#include "core/BlockMath.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "ui/grid/BlockGrid.h"
#include "ui/hash/FormHash.h"
#include "ui/grid/GridLink.h"
#include "ui/LogPath.h"
#include "ui/ReadStatus.h"
#include "ui/Wording.h"
#include "volume/HashReport.h"
#include "volume/Session.h"

#include <algorithm>
#include <cstring>

HashTool::HashTool(QWidget* owner, BlockGrid* blockGrid, GridLink* link, ReadStatus* status)
    : QObject(owner)
    , window(owner)
    , grid(blockGrid)
    , gridLink(link)
    , readStatus(status)
{
    // Progress is polled five times a second rather than pushed by the job.
    ticker.setInterval(200);
    connect(&ticker, &QTimer::timeout, this, &HashTool::tick);
}

void HashTool::setSession(volume::Session* shown)
{
    if (session)
        session->disconnect(this);
    // The handle was made from the old session's jobs, so it goes before the pointer moves on. It
    // stays null while there is no session, which is why other methods test it.
    hash.reset(); // cancels the hash under way
    session = shown;
    ticker.stop();
    if (dialog) {
        // Nothing said of the volume shown before stays.
        dialog->setRunning(false);
        dialog->showResult({}, QString(), false);
    }
    if (!session)
        return;
    // The ranges offered are the volume's on show.
    if (dialog && dialog->isVisible() && session->isOpen())
        offerRanges();
    connect(session, &volume::Session::opened, this, [this] {
        if (dialog && dialog->isVisible())
            offerRanges();
    });
    hash = std::make_unique<volume::JobHandle<protocol::jobs::HashJob>>(session->jobs(), volume::UnreadableMap::Reader::Hash);
    hash->onResult = [this](const protocol::HashOutcome& outcome) { finished(outcome); };
    // Keeps the first report of a run and ignores later ones; start() puts -1 back before each
    // run.
    hash->onUnreadable = [this](std::int64_t first, std::int64_t, int, protocol::Side) {
        if (unreadableFirst < 0)
            unreadableFirst = first;
    };
}

void HashTool::open()
{
    if (!gridLink->volumeOpen())
        return;
    // The dialog is made once and kept, so its signals are connected once; later calls just
    // refresh the ranges and bring it forward.
    if (!dialog) {
        dialog = new TfrmHash(window);
        dialog->setObjectName(QStringLiteral("frmHash"));
        connect(dialog, &TfrmHash::hashRequested, this, &HashTool::start);
        connect(dialog, &TfrmHash::cancelRequested, this, [this] {
            if (hash && hash->running()) {
                hash->cancel();
                ticker.stop();
                dialog->setRunning(false);
                dialog->showResult({}, tr("Cancelled: nothing is said of a part of the bytes."), false);
            }
        });
    }
    offerRanges();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Reads the session and the dialog without testing them, so both must be set before the call. The
// list order matters: the selection, if any, comes first and the whole volume last, and the
// preselected index relies on both.
void HashTool::offerRanges()
{
    // A negative size counts as an empty volume, so no length below comes out negative.
    const std::int64_t size = std::max<std::int64_t>(session->size(), 0);
    const QString path = session->path();
    const QString& fileName = path; // the lines name what was opened, as the tools would
    std::vector<TfrmHash::Choice> choices;
    int preferred = -1;
    const auto selected = grid->selectedRange();
    if (grid->hasBlock() && selected) {
        // The selection counts from the start of its block and includes its last byte: bytes 16 to
        // 31 of block 0 give first 16 and length 16.
        const std::int64_t first = grid->shownNumber() * blockmath::BlockSize + selected->first;
        const std::int64_t length = selected->last - selected->first + 1;
        choices.push_back({tr("The selected bytes (%1 from byte %2)").arg(counted(length, tr("byte"), tr("bytes")), grouped(first)), first, length,
                           tr("%1 (bytes %2 to %3)").arg(fileName).arg(first).arg(first + length - 1)});
        preferred = 0;
    }
    if (grid->hasBlock()) {
        const std::int64_t number = grid->shownNumber();
        const std::int64_t first = number * blockmath::BlockSize;
        // The volume may end inside this block: with 100 bytes left the length is 100, and a block
        // wholly past the end gets 0 instead of a negative length.
        const std::int64_t length = std::clamp<std::int64_t>(size - first, 0, blockmath::BlockSize);
        choices.push_back({tr("Block %1").arg(grouped(number)), first, length, tr("%1 (block %2)").arg(fileName).arg(number)});
    }
    if (const auto& layout = session->layout())
        for (const layout::Region& region : layout->regions()) {
            if (region.kind != layout::Region::Kind::Partition && region.kind != layout::Region::Kind::FileSystem)
                continue;
            const std::int64_t first = region.first * blockmath::BlockSize;
            // The region's last block is inclusive, hence the + 1. A region may reach past the end
            // of the volume: it is cut there, and left out when nothing of it remains.
            const std::int64_t end = std::min((region.last + 1) * blockmath::BlockSize, size);
            if (end <= first)
                continue;
            const bool partition = region.kind == layout::Region::Kind::Partition;
            const QString what = partition ? tr("Partition %1").arg(region.partition) : QString::fromStdString(region.name);
            // A file system's words name it already ("ext4 \"ALPHA\""); a partition's follow its number.
            const QString words = region.detail.empty() ? what
                                  : partition           ? what + QLatin1Char(' ') + QString::fromStdString(region.detail)
                                                        : QString::fromStdString(region.detail);
            choices.push_back({tr("%1 (blocks %2 to %3)").arg(words, grouped(region.first), grouped(end / blockmath::BlockSize - 1)),
                               first, end - first, tr("%1 (%2)").arg(fileName, what)});
        }
    // Just the whole-volume choice carries this flag, because hashes recorded in an image cover
    // all of its bytes and not a part.
    const bool recordsHashes = session->imageDescription().startsWith(QLatin1String("E01"));
    choices.push_back({tr("The whole volume (%1)").arg(counted(size, tr("byte"), tr("bytes"))), 0, size, fileName, recordsHashes});
    // With no selection the whole volume is preselected: it was pushed last, so of four choices it
    // is index 3.
    if (preferred < 0)
        preferred = static_cast<int>(choices.size()) - 1;
    dialog->offer(choices, preferred);
}

void HashTool::start(const protocol::HashRequest& request, const QString& name)
{
    if (!session || !gridLink->volumeOpen())
        return;
    // What finished() and tick() need from the request is kept before the job starts, since the
    // outcome does not have to repeat it. The request's end is exclusive, so the total is a plain
    // difference.
    hashedName = name;
    hashedFirst = request.first;
    total = request.end - request.first;
    unreadableFirst = -1;
    fill = request.fill;
    verifying = request.verifyStored;
    // Zero means that no job was started: the dialog stays idle and the timer is left off, as no
    // outcome would come to stop it.
    if (hash->start(request) == 0) {
        dialog->showResult({}, tr("The volume's reader is not ready yet: try again in a moment."), false);
        return;
    }
    CSingleton<CLog>::Instance()->Write("Hashing bytes %lld to %lld of %s", static_cast<long long>(request.first),
                                        static_cast<long long>(request.end), logPath(session->path()).constData());
    dialog->setRunning(true);
    ticker.start();
}

void HashTool::tick()
{
    if (!hash || !hash->running() || !dialog)
        return;
    const volume::JobProgress p = hash->progress();
    dialog->showProgress(p.done, total, p.elapsedMs);
}

// Ends a run: stops the timer and frees the dialog first, so that both happen on failure too, then
// words the outcome.
void HashTool::finished(const protocol::HashOutcome& outcome)
{
    ticker.stop();
    if (!dialog)
        return;
    dialog->setRunning(false);
    CLog& log = *CSingleton<CLog>::Instance();
    // A cancelled run is worded as such even if it also carries an error number, and neither case
    // shows digests.
    if (outcome.error != 0 || outcome.cancelled) {
        const QString why = outcome.error == EBUSY  ? tr("the reader is still busy with earlier work that a slow disk holds up")
                            : outcome.error == EPIPE ? tr("the volume's reader stopped")
                                                     : QString::fromLocal8Bit(std::strerror(outcome.error));
        const QString text = outcome.cancelled ? tr("Cancelled.") : tr("The hash could not be made: %1.").arg(why);
        log.Write("%s", text.toUtf8().constData());
        dialog->showResult({}, text, false);
        return;
    }
    // The lines name the bytes hashed: where the volume ends first, those up to its end.
    if (outcome.hashedBytes < total)
        hashedName = outcome.hashedBytes == 0 ? tr("%1 (no bytes)").arg(session->path())
                                              : tr("%1 (bytes %2 to %3)").arg(session->path(), QString::number(hashedFirst),
                                                                               QString::number(hashedFirst + outcome.hashedBytes - 1));
    const QStringList lines = volume::sumLines(outcome, hashedName);
    for (const QString& line : lines)
        log.Write("%s", line.toUtf8().constData());
    QString text = tr("Hashed %1.").arg(counted(outcome.hashedBytes, tr("byte"), tr("bytes")));
    if (outcome.hashedBytes < total)
        text = outcome.hashedBytes == 0
                   ? tr("The volume ends before byte %1: nothing was hashed.").arg(grouped(hashedFirst))
                   : tr("The volume ends first: hashed the %1 up to its end (bytes %2 to %3), not %4.")
                         .arg(counted(outcome.hashedBytes, tr("byte"), tr("bytes")), grouped(hashedFirst),
                              grouped(hashedFirst + outcome.hashedBytes - 1), grouped(total));
    if (outcome.unreadableBlocks > 0) {
        // The fill as spaced upper-case hex: the bytes 0x0a and 0xff read "0A FF".
        const QString fillText = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(fill.data()), static_cast<qsizetype>(fill.size())).toHex(' ')).toUpper();
        const QString blocks = counted(outcome.unreadableBlocks, tr("block"), tr("blocks"));
        const QString unreadable = tr(" %1 could not be read (the first is block %2) and were hashed as the fill %3: "
                                      "these digests are not those of the disk's own bytes.")
                                       .arg(blocks)
                                       .arg(grouped(unreadableFirst))
                                       .arg(fillText);
        text += unreadable;
        // The sentence starts with a space to follow the text before it; the log line stands
        // alone, so the space is trimmed.
        log.Write("%s", unreadable.trimmed().toUtf8().constData());
    }
    // The verification is also told when it was not asked for but the outcome counts checksum
    // blocks.
    if (verifying || outcome.checksumBlocks > 0) {
        const volume::Verification verified = volume::verifyStored(outcome);
        text += QLatin1Char(' ') + verified.text;
        log.Write("%s", verified.text.toUtf8().constData());
    }
    dialog->showResult(lines, text, true);
    // The status bar has room for one digest: the last line's text up to its first space, without
    // the name.
    readStatus->note(lines.isEmpty() ? text : tr("Hashed: %1").arg(lines.last().section(QLatin1Char(' '), 0, 0)));
}
