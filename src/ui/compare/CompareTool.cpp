/*
 * Compares two block ranges side by side, either of two volumes or of two places in one, and
 * drives the window that shows them. Blocks are counted from the comparison's start, and each
 * side's own start is added when its session is asked for a block. begin() builds the comparison
 * from the two starts and the length, and end() takes it down, so a change of volume or range goes
 * through both. Reads, passes and structure decoding answer later through signals; handlers match
 * the answer's block number with what is now awaited and drop stale ones.
 */
#include "ui/compare/CompareTool.h"

#include "core/Log.h"
#include "layout/Structure.h"
#include "ui/compare/FormCompare.h"
#include "ui/FramePlacement.h"
#include "ui/location/LocationBar.h"
#include "ui/LogPath.h"
#include "ui/Messages.h"
#include "ui/find/SearchStatus.h"
#include "ui/StatusMessage.h"
#include "ui/values/ValuesLink.h"
#include "ui/Wording.h"
#include "ui/Warning.h"
#include "volume/Comparison.h"
#include "volume/Session.h"
#include "volume/Workspace.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>

#include <cstring>
#include <utility>

namespace {

constexpr std::int64_t BlockSize = blockmath::BlockSize;
// Progress is told at the same pace as a search's.
constexpr int TickMs = SearchStatus::IntervalMs;

QString blocks(std::int64_t n) { return counted(n, CompareTool::tr("block"), CompareTool::tr("blocks")); }

} // namespace

CompareTool::CompareTool(volume::Workspace* spaces, QWidget* owner)
    : QObject(owner)
    , workspace(spaces)
    , mainWindow(owner)
{
    ticker.setInterval(TickMs);
    connect(&ticker, &QTimer::timeout, this, &CompareTool::tick);
    // The other volume may end on its own (its reader cannot be started again).
    connect(workspace, &volume::Workspace::closing, this, [this](volume::Session* closing) {
        // The workspace is already closing this session, so it is let go here without asking for
        // it to be closed again. The comparison ends first, as it was built on that session.
        if (closing == other) {
            end();
            other = nullptr;
            if (form) {
                form->location(Side::Right)->setSession(nullptr);
                form->grid(Side::Right)->clear();
            }
        }
    });
}

// The order matters: the comparison goes before the session it reads, and the inspector links go
// before the window whose grids and inspector they were given.
CompareTool::~CompareTool()
{
    end();
    releaseOther();
    // A window of its own, with no parent. What it tells while it goes (the focus leaving it)
    // is no longer heard.
    disconnect(qApp, nullptr, this, nullptr);
    for (ValuesLink*& link : values)
        delete std::exchange(link, nullptr);
    // Cuts the window's signals to this object, so that deleting the window does not run the
    // closed handler on a half-destroyed tool.
    if (form)
        form->disconnect(this);
    delete std::exchange(form, nullptr);
}

void CompareTool::makeWindow()
{
    if (form)
        return;
    // Without a parent nothing else deletes the window; the destructor does.
    form = new TfrmCompare;
    form->setObjectName(QStringLiteral("TfrmCompare"));
    // At first it stands beside the main window, covering as little of it as the screen allows.
    new FramePlacement(form, mainWindow);
    // Warnings about answers that come later are shown once their handler is done.
    warnings = new Messages(form);
    connect(form, &TfrmCompare::openRequested, this, &CompareTool::openOther);
    connect(form, &TfrmCompare::goToRequested, this, &CompareTool::goTo);
    connect(form, &TfrmCompare::startsChanged, this, &CompareTool::startsTyped);
    connect(form, &TfrmCompare::pageRequested, this, &CompareTool::page);
    connect(form, &TfrmCompare::nextRequested, this, [this] { look(Pass::Next); });
    connect(form, &TfrmCompare::previousRequested, this, [this] { look(Pass::Previous); });
    connect(form, &TfrmCompare::wholeRequested, this, [this] { look(Pass::Whole); });
    connect(form, &TfrmCompare::cancelRequested, this, &CompareTool::cancel);
    connect(form, &TfrmCompare::exportRequested, this, &CompareTool::exportList);
    // The inspector reads the side whose grid or text has the focus; a value that runs on into
    // the next block has it read once the block on show has come.
    for (Side side : {Side::Left, Side::Right}) {
        ValuesLink* link = new ValuesLink(form->grid(side), form->inspector(), this);
        // Both links write to the one inspector, so one is active at a time, the upper side's at
        // first.
        link->setActive(side == Side::Left);
        // Reads ahead just for the block that directly follows the one this side shows. The answer
        // comes back through sideRead(), which passes it to the link and leaves the grid as it is.
        link->setNextReader([this, side](std::int64_t number) {
            const auto& on = shown[static_cast<int>(side)];
            if (volume::Session* session = sideSession(side); session && on && on->number + 1 == number)
                session->readSide(side, number);
        });
        values[static_cast<int>(side)] = link;
    }
    connect(qApp, &QApplication::focusChanged, this, [this] {
        if (!form)
            return;
        // When the focus goes to something other than the two grids, the side last active stays
        // so, and the inspector keeps its values.
        for (Side side : {Side::Left, Side::Right})
            if (form->grid(side)->hasFocus()) {
                values[static_cast<int>(side)]->setActive(true);
                values[1 - static_cast<int>(side)]->setActive(false);
            }
    });
    connect(form, &TfrmCompare::inspectorShown, this, [this] {
        for (ValuesLink* link : values)
            link->update();
    });
    // Closing the window ends the comparison and lets the other volume go.
    connect(form, &TfrmCompare::closed, this, [this] {
        // end() comes first, since the comparison was made with the session that releaseOther()
        // closes.
        end();
        releaseOther();
        places = false;
        for (Side side : {Side::Left, Side::Right}) {
            form->location(side)->setSession(nullptr);
            form->grid(side)->clear();
        }
    });
}

// Swaps the upper side's volume. Its old signals are cut before the new session is followed, so
// late answers of the old one are not heard. The comparison itself starts again when the new
// session emits opened, if the window is visible then.
void CompareTool::setSession(volume::Session* session)
{
    if (session == left)
        return;
    end();
    if (left)
        left->disconnect(this);
    left = session;
    if (places) {
        // Lowered before the window closes, so that sideSession() already gives the lower side its
        // own volume during the closing.
        places = false;
        if (form)
            form->close(); // its places were of the volume that has gone
    }
    follow(left);
    if (form && form->isVisible()) {
        form->location(Side::Left)->setSession(left);
        form->grid(Side::Left)->clear();
    }
}

// Connects a session's answers for either role. Both roles share the same slots, because the side
// comes with each answer; with two places of one volume a single session serves both sides.
void CompareTool::follow(volume::Session* session)
{
    if (!session)
        return;
    connect(session, &volume::Session::sideBlockRead, this, &CompareTool::sideRead, Qt::UniqueConnection);
    connect(session, &volume::Session::sideStructureDecoded, this, &CompareTool::sideStructure, Qt::UniqueConnection);
    // Which session has opened is decided when the signal comes: the lower volume first gets its
    // starts worked out, the upper one just starts the comparison with the starts as they stand.
    connect(session, &volume::Session::opened, this, [this, session] {
        if (session == other)
            otherOpened();
        else if (form && form->isVisible())
            begin();
    });
}

// With two places, both sides read the main window's session; otherwise the right side has its
// own, which may be null.
volume::Session* CompareTool::sideSession(Side side) const
{
    return side == Side::Left || places ? left.data() : other.data();
}

void CompareTool::compareWith()
{
    makeWindow();
    if (places) {
        // The window was showing two places of one volume: their comparison ends and both panes
        // are emptied before the lower side goes back to the other volume.
        places = false;
        end();
        for (Side side : {Side::Left, Side::Right}) {
            form->location(side)->setSession(nullptr);
            form->grid(side)->clear();
        }
    }
    form->setTwoPlaces(false);
    form->location(Side::Left)->setSession(left);
    form->location(Side::Right)->setSession(other);
    form->show();
    form->raise();
    form->activateWindow();
    form->focusOtherPath();
    if (!left || (!left->isOpen() && !left->isOpening()))
        say(tr("No volume is open in the main window: open one there first."));
    else
        begin();
}

void CompareTool::twoPlaces()
{
    if (!left || !left->isOpen()) {
        ShowWarning(mainWindow, tr("Could not compare") + QLatin1Char('\n') + tr("No volume is open."));
        return;
    }
    makeWindow();
    // Ends the old comparison and releases the other volume before the flag changes what
    // sideSession() returns.
    end();
    releaseOther();
    places = true;
    const std::int64_t block = left->currentBlock();
    QString what;
    std::optional<volume::Comparison::Places> copies;
    if (left->layout())
        copies = volume::Comparison::copiesAt(*left->layout(), block, &what);
    // If the block on show lies in something the layout has a copy of, the two copies are
    // compared. Otherwise both sides begin at that same block and run to the end (-1), until the
    // user types another start for the lower one.
    leftStart = copies ? copies->leftStart : block;
    rightStart = copies ? copies->rightStart : block;
    length = copies ? copies->length : -1;
    form->setTwoPlaces(true);
    for (Side side : {Side::Left, Side::Right}) {
        form->location(side)->setSession(left);
        form->grid(side)->clear();
    }
    form->show();
    form->raise();
    form->activateWindow();
    begin();
    if (copies)
        say(tr("Comparing %1: %2 from blocks %3 and %4.").arg(what, blocks(length), grouped(leftStart), grouped(rightStart)));
    else
        say(tr("Type where the lower side begins, then Apply."));
}

void CompareTool::openOther(const QString& path)
{
    if (path.trimmed().isEmpty()) {
        say(tr("Type the path of the volume to compare with."));
        return;
    }
    if (!workspace)
        return;
    end();
    releaseOther();
    form->grid(Side::Right)->clear();
    // Comparing writes nothing: the other volume is opened read-only.
    other = workspace->add(path, false);
    // The handlers below keep this session's own pointer, because `other` may mean a different one
    // by the time they run.
    volume::Session* opening = other;
    follow(opening);
    connect(opening, &volume::Session::refused, this, [this, opening](const QString& reason, const QString& detail) {
        CSingleton<CLog>::Instance()->Write("Could not open volume %s to compare: %s (%s)", logPath(opening->path()).constData(),
                                            reason.toUtf8().constData(), detail.toUtf8().constData());
        if (opening == other)
            releaseOther();
        if (form)
            warnings->warn(tr("Could not open volume") + QLatin1Char('\n') + reason);
    });
    connect(opening, &volume::Session::logLine, this, [](const QString& text) {
        CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
    });
    form->location(Side::Right)->setSession(opening);
    say(tr("Opening %1…").arg(QFileInfo(path).fileName()));
    // Called after the connections are made, so that an answer which comes at once is heard too.
    opening->open();
}

// Picks the starts for a newly opened volume: both from block 0 to the end, unless one volume is
// exactly as long as a partition of the other.
void CompareTool::otherOpened()
{
    leftStart = 0;
    rightStart = 0;
    length = -1;
    // A partition against an image of it: compared from the partition's first block.
    QString offered;
    if (left && left->layout())
        if (const auto part = volume::Comparison::partitionSized(*left->layout(), other->size())) {
            // For a partition of blocks 256 to 1279, the upper side begins at 256 and the length
            // is 1279 - 256 + 1 = 1024, while the lower side begins at 0.
            leftStart = part->first;
            length = part->last - part->first + 1; // the partition, not the rest of the disk
            offered = tr(" The lower side is as long as partition %1 of the upper: compared with its blocks %2 to %3.")
                          .arg(QString::number(part->partition), grouped(part->first), grouped(part->last));
        }
    // The reverse case, tried when the first found no match: the main window's volume is the image
    // and the partition lies on the other one.
    if (offered.isEmpty() && other->layout() && left)
        if (const auto part = volume::Comparison::partitionSized(*other->layout(), left->size())) {
            rightStart = part->first;
            length = part->last - part->first + 1;
            offered = tr(" The upper side is as long as partition %1 of the lower: compared with its blocks %2 to %3.")
                          .arg(QString::number(part->partition), grouped(part->first), grouped(part->last));
        }
    CSingleton<CLog>::Instance()->Write("Comparing %s with %s", logPath(left ? left->path() : QString()).constData(),
                                        logPath(other->path()).constData());
    begin();
    // Ready to page and compare from the keyboard.
    if (form && form->isActiveWindow())
        form->grid(Side::Left)->focus();
    say(tr("Comparing with %1.").arg(QFileInfo(other->path()).fileName()) + offered);
}

void CompareTool::releaseOther()
{
    if (volume::Session* going = other.data()) {
        // Cleared before the session is closed, so that the handler of the workspace's closing
        // signal does not take it for a volume that ended on its own.
        other = nullptr;
        going->disconnect(this);
        if (workspace)
            workspace->close(going);
    }
}

// Starts over from the present starts and length. If a side is not ready yet, the window just
// shows the numbers, and the opened signal leads back here.
void CompareTool::begin()
{
    if (!form)
        return;
    end();
    // Both opened and their readers ready (until then a volume has no size to compare by).
    const auto ready = [](const volume::Session* side) { return side && side->isOpen() && !side->isOpening(); };
    volume::Session* right = sideSession(Side::Right);
    if (!ready(left) || !ready(right)) {
        form->showStarts(leftStart, rightStart, length);
        return;
    }
    // Turned on again after end(), which has turned it off.
    form->setComparable(true);
    form->showStarts(leftStart, rightStart, length);
    comparison = std::make_unique<volume::Comparison>(left, right, volume::Comparison::Places{leftStart, rightStart, length});
    connect(comparison.get(), &volume::Comparison::found, this, &CompareTool::found);
    connect(comparison.get(), &volume::Comparison::finished, this, &CompareTool::finished);
    connect(comparison.get(), &volume::Comparison::failed, this, &CompareTool::failed);
    if (!comparison->mapProblem().isEmpty()) {
        CSingleton<CLog>::Instance()->Write("%s", comparison->mapProblem().toUtf8().constData());
        warnings->warn(comparison->mapProblem());
    }
    // The comparison's own block 0, which showAt() turns into leftStart and rightStart on the
    // volumes.
    showAt(0);
}

// Returns to the state without a comparison, and may be called when there is none or no window.
// The starts, the length and the sessions stay, so begin() can build the next comparison from
// them.
void CompareTool::end()
{
    ticker.stop();
    pass = Pass::None;
    comparison.reset(); // cancels a pass under way
    toSelect.reset();
    // -1 matches no block, so look() will not take the block on show for one already found.
    lastFound = -1;
    looked = false;
    if (form) {
        form->setRunning(false);
        form->setExportable(false);
        form->setComparable(false);
    }
}

// The last block's number in the comparison, with a partial block counted as a whole one: a range
// of 2.5 blocks rounds up to 3, so the last is 2. An empty range gives -1, as does having no
// comparison.
std::int64_t CompareTool::lastBlock() const
{
    if (!comparison)
        return -1;
    return (comparison->rangeBytes() + BlockSize - 1) / BlockSize - 1;
}

// Makes a block the current one and asks both sides for it. The callers keep it within the
// comparison; it needs the window to exist.
void CompareTool::showAt(std::int64_t block)
{
    at = block;
    form->showBlock(at);
    for (Side side : {Side::Left, Side::Right}) {
        // Forgotten before the new read, so that markDifferences() waits for both new blocks and
        // does not compare a new one with an old one.
        shown[static_cast<int>(side)].reset();
        if (volume::Session* session = sideSession(side))
            session->readSide(side, start(side) + at);
    }
}

// Takes a block one side has read, if it is the one on show or the next one wanted by the
// inspector. The sides answer in either order.
void CompareTool::sideRead(protocol::Side side, const protocol::BlockRead& read)
{
    if (!form || !comparison)
        return;
    if (read.number == start(side) + at + 1 && shown[static_cast<int>(side)]) {
        values[static_cast<int>(side)]->nextBlockArrived(read); // for the inspector
        return;
    }
    // An answer for a block the user has since paged away from.
    if (read.number != start(side) + at)
        return;
    BlockGrid* grid = form->grid(side);
    // A copy's bytes that its rescue did not save are zeros that mean nothing.
    const bool unsaved = read.error == 0 && read.count > 0 && comparison->unknownIn(side, read.number);
    protocol::BlockRead kept = read;
    if (unsaved)
        kept.error = ENODATA;
    // Known before the grid tells that it shows it, so that the inspector may read on.
    shown[static_cast<int>(side)] = kept;
    if (unsaved)
        grid->showUnreadable(read.number, tr("not saved by the rescue (%1)").arg(QFileInfo(comparison->mapOf(side)).fileName()));
    else if (read.error != 0 && read.error != ESPIPE)
        grid->showUnreadable(read.number, QString::fromLocal8Bit(std::strerror(read.error)));
    else
        grid->show(read.bytes, read.number, read.error == 0 ? read.count : 0); // past its end: no bytes
    form->location(side)->shown(read.number);
    // Called after each side's answer; the first call returns at once, as the other side's block
    // is still missing.
    markDifferences();
}

void CompareTool::markDifferences()
{
    const auto& upper = shown[0];
    const auto& lower = shown[1];
    if (!upper || !lower)
        return;
    // What could not be read is not compared: it is neither equal nor different.
    const auto unreadable = [](const protocol::BlockRead& read) { return read.error != 0 && read.error != ESPIPE; };
    BlockModel::Cells cells;
    if (!unreadable(*upper) && !unreadable(*lower)) {
        // A side past its end counts as having no bytes, so all the bytes the other side has in
        // this block are marked as differing.
        const int upperCount = upper->error == 0 ? upper->count : 0;
        const int lowerCount = lower->error == 0 ? lower->count : 0;
        for (int i = 0; i < BlockModel::BlockSize; ++i) {
            const bool inUpper = i < upperCount;
            const bool inLower = i < lowerCount;
            const auto k = static_cast<std::size_t>(i);
            // A byte that only one side has differs: the tail of the longer side.
            cells[k] = inUpper != inLower || (inUpper && upper->bytes[k] != lower->bytes[k]);
        }
    }
    for (Side side : {Side::Left, Side::Right})
        form->grid(side)->setDiffering(cells);
    if (toSelect) {
        // Taken out as it is used, so that a found run is selected once and later visits to the
        // block leave the selection alone. Both ends belong to the run, hence the + 1 in the
        // count.
        const auto [first, last] = *std::exchange(toSelect, std::nullopt);
        form->grid(Side::Right)->select(first, last - first + 1);
        form->grid(Side::Left)->select(first, last - first + 1);
    }
}

// Steps are counted in the comparison's blocks, so First and Last mean the ends of the range
// compared, not those of either volume.
void CompareTool::page(BlockGrid::Step step)
{
    if (!comparison)
        return;
    const std::int64_t last = lastBlock();
    std::int64_t to = at;
    switch (step) {
    case BlockGrid::Step::Next: to = at + 1; break;
    case BlockGrid::Step::Previous: to = at - 1; break;
    case BlockGrid::Step::First: to = 0; break;
    case BlockGrid::Step::Last: to = last; break;
    }
    if (to < 0) {
        say(tr("This is the first block of the comparison."));
        return;
    }
    if (to > last) {
        say(tr("This is the last block of the comparison."));
        return;
    }
    showAt(to);
}

void CompareTool::goTo(std::int64_t block)
{
    if (!comparison)
        return;
    const std::int64_t last = lastBlock();
    if (block < 0) {
        say(tr("Type a block number, 0 to %1.").arg(grouped(last)));
        return;
    }
    if (block > last) {
        say(tr("Block %1 is past the end of both sides; the last block of the comparison is %2.").arg(grouped(block), grouped(last)));
        return;
    }
    showAt(block);
}

// Reads both fields before anything changes, so a mistyped number leaves the comparison under way
// untouched.
void CompareTool::startsTyped()
{
    const auto starts = form->typedStarts();
    if (!starts) {
        say(tr("Where each side begins must be a block number."));
        return;
    }
    const auto typedLength = form->typedLength();
    if (!typedLength) {
        say(tr("How many blocks to compare must be a number of 1 or more, or nothing for each side to its end."));
        return;
    }
    // Kept because begin() goes back to block 0.
    const std::int64_t was = at;
    std::tie(leftStart, rightStart) = *starts;
    length = *typedLength;
    begin();
    // Returns to the block that was on show, or to the last one if the range is now shorter: from
    // block 50 with a last block of 19, it goes to 19.
    if (comparison && was > 0)
        showAt(std::min(was, std::max<std::int64_t>(lastBlock(), 0)));
    say(tr("The upper side from block %1, the lower from block %2").arg(grouped(leftStart), grouped(rightStart))
        + (length >= 0 ? tr(", %1 of each.").arg(blocks(length)) : tr(", each to its volume's end.")));
}

void CompareTool::look(Pass wanted)
{
    if (!comparison) {
        say(tr("Open the volume to compare with first."));
        return;
    }
    pass = wanted;
    // The next difference after the block on show once a pass has looked; the first looks
    // from the block on show itself, which may differ (as when the comparison has just begun
    // at block 0). A block found differing counts as such while its bytes are still on their way.
    const bool shownDiffers = lastFound == at || (looked && form->grid(Side::Left)->differing().any());
    // When block 7 is on show and known to differ, a Next pass begins at 8; if it is not known to
    // differ, at 7 itself. next() is given the block before that, 7 or 6, as it looks after the
    // number it gets.
    passFrom = wanted == Pass::Next && shownDiffers ? at + 1 : at;
    looked = true;
    if (wanted == Pass::Next && passFrom > lastBlock()) {
        say(tr("Block %1 is the last of the comparison: there is no block after it.").arg(grouped(lastBlock())));
        return;
    }
    if (wanted == Pass::Next)
        comparison->next(passFrom - 1);
    else if (wanted == Pass::Previous)
        comparison->previous(at);
    else
        comparison->whole();
    if (!comparison->running())
        return; // failed() has said why
    form->setRunning(true);
    // A new whole pass makes the earlier result out of date, so exporting waits until this one has
    // finished.
    if (wanted == Pass::Whole)
        form->setExportable(false);
    say(wanted == Pass::Whole ? tr("Comparing the whole range…")
        : wanted == Pass::Next ? tr("Looking for the next difference…")
                               : tr("Looking for the previous difference…"));
    ticker.start();
}

void CompareTool::cancel()
{
    if (!comparison || !comparison->running())
        return;
    // Read before cancel(), to tell how far the pass had come.
    const volume::JobProgress reached = comparison->progress();
    comparison->cancel();
    ticker.stop();
    pass = Pass::None;
    form->setRunning(false);
    say(tr("Comparison cancelled at block %1.").arg(grouped(reached.position / BlockSize)), true);
}

// Shows a difference the pass has come upon. `first` and `last` are bytes of the comparison: with
// block 3 and bytes 3 * BlockSize + 16 to + 19, the pair becomes 16 and 19, and four bytes are
// selected once both sides have been read.
void CompareTool::found(std::int64_t block, std::int64_t first, std::int64_t last)
{
    lastFound = block;
    // The run's bytes are counted from the comparison's start: in the block, from its start.
    toSelect = std::pair{static_cast<int>(first - block * BlockSize), static_cast<int>(last - block * BlockSize)};
    showAt(block);
    // Where a structure lies there, the field the difference begins in is named.
    for (Side side : {Side::Left, Side::Right}) {
        // The same byte counted from the volume's start. If the side begins at block 100, byte 16
        // of the comparison's block 3 is byte 103 * BlockSize + 16 of the volume; sideStructure()
        // looks for the field that holds it.
        fieldAt[static_cast<int>(side)] = (start(side) + block) * BlockSize + (first - block * BlockSize);
        if (volume::Session* session = sideSession(side))
            session->decodeSide(side, start(side) + block);
    }
}

// Words the result of a pass. Errors and cancelling are told first, since the counts of a pass cut
// short say nothing of the whole range.
void CompareTool::finished(const protocol::CompareOutcome& outcome)
{
    ticker.stop();
    // Kept for the wording below, while the tool itself no longer counts a pass as under way.
    const Pass was = std::exchange(pass, Pass::None);
    form->setRunning(false);
    QString text;
    if (outcome.error == EBUSY) {
        text = tr("Earlier comparisons still wait for the disk to answer: try again once they have ended.");
    } else if (outcome.error != 0) {
        text = tr("The comparison stopped: %1.").arg(QString::fromLocal8Bit(std::strerror(outcome.error)));
    } else if (outcome.cancelled) {
        text = tr("Comparison cancelled.");
    } else if (was == Pass::Whole) {
        // Only a whole pass that ran to its end makes the list exportable.
        form->setExportable(true);
        if (outcome.identical()) {
            text = tr("Identical: all %1 were compared, and none differs.").arg(counted(outcome.leftLength, tr("byte"), tr("bytes")));
        } else {
            text = tr("%1 in %2.").arg(counted(outcome.differingBytes, tr("differing byte"), tr("differing bytes")),
                                       counted(outcome.runs, tr("run"), tr("runs")));
            if (outcome.leftLength != outcome.rightLength)
                text += tr(" The sides differ in size: %1 and %2 bytes; the %3 that only the longer has are a difference.")
                            .arg(grouped(outcome.leftLength), grouped(outcome.rightLength),
                                 counted(std::abs(outcome.leftLength - outcome.rightLength), tr("byte"), tr("bytes")));
        }
    } else if (outcome.block) {
        // The byte is told from the block's start, so the comparison's byte 3 * BlockSize + 16
        // reads as byte 16 of block 3.
        text = tr("Block %1 differs, from its byte %2.").arg(grouped(*outcome.block)).arg(outcome.selectFirst - *outcome.block * BlockSize);
    } else if (was == Pass::Next) {
        text = passFrom == 0 ? tr("No difference: the sides are the same from their first block to their last, %1.").arg(grouped(lastBlock()))
                             : tr("No difference from block %1 to the last, %2.").arg(grouped(passFrom), grouped(lastBlock()));
    } else {
        text = tr("No difference before block %1.").arg(grouped(passFrom));
    }
    // Added to whichever result was worded above, so that blocks left out are told even when no
    // difference was found.
    if (outcome.notComparedBlocks > 0)
        text += tr(" Could not be compared: %1.").arg(blocks(outcome.notComparedBlocks));
    // Nothing was found, so structures still being decoded for an earlier difference have no field
    // to name.
    if (!outcome.block)
        fieldAt[0] = fieldAt[1] = std::nullopt;
    // Kept so that sideStructure() can show the result again with the field's name added.
    outcomeText = text;
    say(text, true);
}

void CompareTool::sideStructure(protocol::Side side, std::int64_t number,
                                std::shared_ptr<const layout::DecodedStructure> structure)
{
    const std::optional<std::int64_t> byte = fieldAt[static_cast<int>(side)];
    // Drops answers that are no longer awaited, are for another block, or found no structure
    // there.
    if (!byte || *byte / BlockSize != number || !structure)
        return;
    for (const layout::StructureField& field : structure->fields) {
        const std::int64_t first = structure->firstByte + field.offset;
        // The end is exclusive: a field at offset 24 of 4 bytes, in a structure that begins at
        // byte 1024, covers bytes 1048 to 1051.
        if (*byte < first || *byte >= first + field.size)
            continue;
        const QString name = field.group.empty() ? QString::fromStdString(field.name)
                                                 : tr("%1, %2").arg(QString::fromStdString(field.group), QString::fromStdString(field.name));
        fieldAt[0] = fieldAt[1] = std::nullopt; // named once, by the side that answers first
        say(outcomeText + tr(" It lies in %1: %2.").arg(QString::fromStdString(structure->name), name), true);
        return;
    }
}

// A comparison that could not run is told three ways: in the log, in the window's status and in a
// warning. look() relies on this and adds no message of its own.
void CompareTool::failed(const QString& reason)
{
    ticker.stop();
    pass = Pass::None;
    form->setRunning(false);
    CSingleton<CLog>::Instance()->Write("Could not compare: %s", reason.toUtf8().constData());
    say(tr("Could not compare: %1").arg(reason));
    warnings->warn(tr("Could not compare") + QLatin1Char('\n') + reason);
}

void CompareTool::exportList(bool csv)
{
    // Needs the outcome of a whole pass, since a pass to the next or previous difference does not
    // look at the full range.
    if (!comparison || !comparison->wholeOutcome()) {
        say(tr("Compare the whole range first (Compare ▸ Whole range)."));
        return;
    }
    QFileDialog chooser(form, csv ? tr("Export as CSV") : tr("Export as cmp list"));
    chooser.setObjectName(QStringLiteral("dlgExportComparison"));
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setNameFilter(csv ? tr("CSV files (*.csv);;All files (*)") : tr("Text files (*.txt);;All files (*)"));
    chooser.setDefaultSuffix(csv ? QStringLiteral("csv") : QStringLiteral("txt"));
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().constFirst();
    const QByteArray text = csv ? volume::compareCsv(comparison->report()) : volume::cmpList(comparison->report());
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed export
    // leaves an existing file of that name as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        ShowWarning(form, tr("Could not save %1").arg(path) + QLatin1Char('\n') + file.errorString());
        return;
    }
    QString note;
    if (!csv && comparison->listCut())
        note = tr(" It lists the bytes of the first runs only: the rest were too many to keep (the CSV lists every run).");
    // Blocks that could not be compared are told here too, so that a short list is not read as a
    // complete one.
    if (!csv && !comparison->report().notCompared.empty())
        note += tr(" The list is incomplete: %1 could not be compared, as its last lines say.")
                    .arg(blocks(comparison->wholeOutcome()->notComparedBlocks));
    say(tr("Saved %1.").arg(QFileInfo(path).fileName()) + note, true);
}

void CompareTool::tick()
{
    // Stops itself if the comparison has gone or its pass has ended between two ticks.
    if (!comparison || !comparison->running()) {
        ticker.stop();
        return;
    }
    const volume::JobProgress now = comparison->progress();
    const std::int64_t range = comparison->rangeBytes();
    QString text = tr("Comparing");
    // An empty range has no percentage, and the test avoids dividing by zero.
    if (range > 0)
        text += tr(": %1 %").arg(static_cast<int>(static_cast<double>(now.done) * 100.0 / static_cast<double>(range)));
    text += tr(" \u2014 block %1").arg(grouped(now.position / BlockSize));
    if (now.elapsedMs > 0) {
        // With 50,000,000 bytes done in 2,000 ms the speed is 25 MB/s, in millions of bytes. Of a
        // range of 200,000,000 that is 25 %, and the remaining 150,000,000 take 6 more seconds.
        const double bytesPerSecond = static_cast<double>(now.done) / (static_cast<double>(now.elapsedMs) / 1000.0);
        text += tr(" \u2014 %1 MB/s").arg(bytesPerSecond / 1e6, 0, 'f', 0);
        // The time left is told from the first full second on, as the speed measured before that
        // rests on very little.
        if (range > 0 && now.elapsedMs >= 1000 && bytesPerSecond > 0)
            text += tr(" \u2014 %1 left").arg(SearchStatus::timeText(static_cast<std::int64_t>(static_cast<double>(range - now.done) / bytesPerSecond)));
    }
    text += tr(" (Esc cancels)");
    say(text);
}

// Shows a line in the window's status, if there is a window, and writes it to the log when asked.
// Results are logged; the progress lines from tick() are not asked to be.
void CompareTool::say(const QString& text, bool log)
{
    if (form)
        form->status()->show(text);
    if (log)
        CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
}
