/*
 * Runs one search at a time through a job handle bound to the session. find() works out the
 * pattern and the starting byte and starts the job; finished() then either has the session jump to
 * the hit or puts the result in words. The find bar's buttons and the progress display are set at
 * the start and put back by whichever comes: the outcome, a cancel or a change of session.
 * setSession() must have given an open session before find() can search.
 */
#include "ui/Wording.h"
#include "ui/find/FindTool.h"

#include "core/BlockMath.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "protocol/Search.h"
#include "ui/grid/BlockGrid.h"
#include "ui/find/FindBar.h"
#include "ui/LogPath.h"
#include "ui/ReadStatus.h"
#include "ui/find/SearchStatus.h"
#include "ui/Warning.h"
#include "volume/Session.h"

#include <QAction>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The parameter `status` is the ReadStatus and goes to `readStatus`; the member `status` is the
// SearchStatus made here.
FindTool::FindTool(FindBar* findBar, BlockGrid* blockGrid, ReadStatus* status, StatusMessage* statusBar, QWidget* owner)
    : QObject(owner)
    , bar(findBar)
    , grid(blockGrid)
    , readStatus(status)
    , status(new SearchStatus(statusBar, this))
    , window(owner)
{
    connect(bar, &FindBar::findRequested, this, &FindTool::find);
    connect(bar, &FindBar::cancelRequested, this, &FindTool::stopOrClose);
}

void FindTool::bindActions(QAction* findAction, QAction* nextAction, QAction* previousAction)
{
    connect(findAction, &QAction::triggered, this, &FindTool::open);
    connect(nextAction, &QAction::triggered, this, [this] { find(true); });
    connect(previousAction, &QAction::triggered, this, [this] { find(false); });
    auto* escape = new QAction(tr("Stop the search, or close the find bar"), window);
    escape->setObjectName(QStringLiteral("actStopFind"));
    escape->setShortcut(Qt::Key_Escape);
    // A shortcut works only once its action belongs to a widget, so this one is added to the
    // window itself.
    window->addAction(escape);
    connect(escape, &QAction::triggered, this, &FindTool::stopOrClose);
}

void FindTool::setSession(volume::Session* searched)
{
    // The old handle goes first, while `session` still names the session whose jobs it was made
    // on.
    search.reset();
    session = searched;
    // The old progress function holds a raw pointer to the handle just destroyed, so it is dropped
    // even when no session follows.
    status->setProgress(nullptr);
    bar->setRunning(false);
    if (!session)
        return;
    search = std::make_unique<volume::JobHandle<protocol::jobs::SearchJob>>(session->jobs(), volume::UnreadableMap::Reader::Search);
    search->onResult = [this](const protocol::SearchOutcome& outcome) { finished(outcome); };
    search->onUnreadable = [this](std::int64_t first, std::int64_t last, int error, protocol::Side) { unreadable(first, last, error); };
    // The raw pointer stays good until the next setSession(), which replaces the function together
    // with the handle.
    status->setProgress([handle = search.get()] { return handle->progress(); });
}

// Without a session there is no handle, which counts as not searching.
bool FindTool::searching() const { return search && search->running(); }

void FindTool::open() { bar->open(); }

void FindTool::find(bool forward)
{
    if (searching())
        return; // one search at a time: Esc or Cancel stops it
    if (!bar->isVisible()) {
        // F3 before anything was asked for: ask first.
        open();
        // A pattern left in the field is searched for at once. An empty or unreadable one ends
        // here without a warning, as the bar has only just opened for typing.
        if (bar->pattern().search == nullptr)
            return;
    }
    if (!session || !session->isOpen()) {
        CSingleton<CLog>::Instance()->Write("Nothing to search: no volume is open");
        ShowWarning(window, tr("Nothing to search") + QLatin1Char('\n') + tr("No volume is open."));
        return;
    }
    const FindBar::Pattern pattern = bar->pattern();
    if (!pattern.search) {
        ShowWarning(window, tr("Cannot search for this") + QLatin1Char('\n') + pattern.error);
        bar->open();
        return;
    }
    // The place: the selected cell, or the start of the block on show. Forwards a hit begins
    // after the selected cell; backwards before it.
    const std::int64_t blockStart = session->currentBlock() * blockmath::BlockSize;
    // While a block is being read the selection is not used, and the search starts from the
    // block's first byte.
    const std::optional<int> cell = !session->isReading() ? grid->selectedCell() : std::nullopt;
    protocol::SearchRequest request;
    request.pattern = pattern.search;
    request.forward = forward;
    // With cell 10 selected, forwards starts at blockStart + 11 and backwards at blockStart + 10.
    // Without the 1, a hit beginning at the selected cell would be found again each time.
    request.from = blockStart + (cell ? *cell + (forward ? 1 : 0) : 0);
    request.size = session->size();
    search->start(protocol::jobs::SearchJob::of(request));
    // Kept for finished(), which needs the length to mark the hit; the field may hold something
    // else by then.
    searchLength = pattern.search->size();
    bar->setRunning(true);
    // The bytes there are to search: with a size of 1000 and a start at 600, 400 forwards and 600
    // backwards. A negative size leaves the forward length unknown, passed as -1.
    status->started(forward ? (request.size >= 0 ? request.size - request.from : -1) : request.from);
    CSingleton<CLog>::Instance()->Write("Searching %s %s from byte %lld for %zu bytes", logPath(session->path()).constData(),
                                        forward ? "forwards" : "backwards", static_cast<long long>(request.from),
                                        pattern.search->size());
}

void FindTool::stopOrClose()
{
    if (searching()) {
        // Read before cancel(), so that the place reached is that of the run being stopped.
        const std::int64_t reached = search->progress().position / blockmath::BlockSize;
        search->cancel();
        // Display and buttons are put back at once, without waiting for the job's outcome.
        status->stopped();
        bar->setRunning(false);
        readStatus->note(tr("Search cancelled at block %1.").arg(reached));
        CSingleton<CLog>::Instance()->Write("Search cancelled at block %lld", static_cast<long long>(reached));
        return;
    }
    // Reached only when nothing is running, so stopping a search and closing the bar take two
    // presses of Esc.
    if (bar->isVisible()) {
        bar->hide();
        // Keys go to the grid again instead of the field just hidden.
        grid->focus();
    }
}

// Only logs the blocks as they are met; their count reaches the user with the outcome.
void FindTool::unreadable(std::int64_t first, std::int64_t last, int error)
{
    CSingleton<CLog>::Instance()->Write("Search: blocks %lld to %lld of %s could not be read and were skipped: %s (error %d)",
                                        static_cast<long long>(first), static_cast<long long>(last),
                                        logPath(session->path()).constData(), std::strerror(error), error);
}

void FindTool::finished(const protocol::SearchOutcome& outcome)
{
    // Done before the outcome is looked at, since each of the returns below needs it.
    status->stopped();
    bar->setRunning(false);
    CLog& log = *CSingleton<CLog>::Instance();
    if (outcome.error == ENOMEM) {
        readStatus->note(tr("The search could not run: there is not enough memory."));
        log.Write("The search could not run: not enough memory");
        return;
    }
    if (outcome.error == EBUSY) {
        readStatus->note(tr("The search cannot start yet: earlier searches still wait for the disk."));
        log.Write("The search cannot start: earlier searches of %s still wait for the disk",
                  logPath(session->path()).constData());
        return;
    }
    if (outcome.error != 0) {
        readStatus->note(tr("The search stopped at block %1: the volume's reader stopped.")
                             .arg(outcome.rangeEnd / blockmath::BlockSize));
        log.Write("The search stopped: the reader stopped");
        return;
    }
    // stopOrClose() has already written its note and log line; going on would replace them with a
    // "not found".
    if (outcome.cancelled)
        return;
    QString unreadable;
    // These pieces begin with a space because they are appended to the "not found" text. For a hit
    // the count travels in the mark instead.
    if (outcome.unreadableBlocks > 0)
        unreadable = tr(" %1 could not be read").arg(counted(outcome.unreadableBlocks, tr("block"), tr("blocks")))
                     + tr(" (%1 in all so far: View ▸ Unreadable sectors).").arg(grouped(session->unreadable().blocks()));
    // Holes of a sparse file, which read as zeros, are skipped where the pattern cannot be in them.
    const QString holes = outcome.skippedBytes > 0
                              ? tr(" %1 of holes (a sparse file's, all zeros) skipped.")
                                    .arg(QString::fromStdString(blockmath::sizeText(outcome.skippedBytes, false, blockmath::Decimals::Always)))
                              : QString();
    if (outcome.skippedBytes > 0)
        log.Write("The search skipped %lld bytes of holes in %s", static_cast<long long>(outcome.skippedBytes),
                  logPath(session->path()).constData());
    if (outcome.hit) {
        const std::int64_t hit = *outcome.hit;
        const auto length = static_cast<std::int64_t>(searchLength);
        log.Write("Found at byte %lld (block %lld)", static_cast<long long>(hit),
                  static_cast<long long>(hit / blockmath::BlockSize));
        protocol::Mark mark;
        mark.first = static_cast<int>(hit % blockmath::BlockSize);
        // A hit may run over the end of its block, and the mark covers only the part inside: 8
        // bytes found 3 before the end give a count of 3.
        mark.count = static_cast<int>(std::min<std::int64_t>(length, blockmath::BlockSize - mark.first));
        // The hit's place in the whole volume, beside `first`, its place within the block.
        mark.offset = hit;
        mark.unreadableBefore = outcome.unreadableBlocks;
        session->jump(hit / blockmath::BlockSize, mark);
        return;
    }
    QString text;
    // An empty range is told apart first, because rangeEnd - 1 below would lie before its start.
    if (outcome.rangeEnd <= outcome.rangeStart)
        text = tr("Not found: there is nothing to search %1 this place.").arg(outcome.rangeStart == 0 ? tr("before") : tr("after"));
    else
        text = tr("Not found: searched blocks %1 to %2.")
                   .arg(outcome.rangeStart / blockmath::BlockSize)
                   .arg((outcome.rangeEnd - 1) / blockmath::BlockSize);
    readStatus->note(text + unreadable + holes);
    // The holes are left out, as they have their own log line above. The text goes in as an
    // argument, so a percent sign in it is not read as a format.
    log.Write("%s", (text + unreadable).toUtf8().constData());
}
