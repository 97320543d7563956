/*
 * Turns a byte selection or the block on show into a bookmark, and keeps the grid's marks and the
 * bookmark dialog in step with the bookmarks of the session on show. Changes go one way: the
 * dialog's signals call the session's volume::Bookmarks, its changed signal calls refresh(), and
 * that fills the grid marks and the list anew. setSession() swaps which bookmarks are followed, so
 * the handlers test the pointer each time they run. Two flags carry a request over a wait:
 * addWhenShown until the block asked for has come, nameNew until the list is ready.
 */
#include "ui/bookmarks/BookmarkTool.h"

#include "core/BlockMath.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "ui/grid/BlockGrid.h"
#include "ui/bookmarks/FormBookmarks.h"
#include "ui/grid/GridLink.h"
#include "ui/location/LocationBar.h"
#include "ui/Messages.h"
#include "ui/ReadStatus.h"
#include "volume/BookmarkStore.h"
#include "volume/Bookmarks.h"
#include "volume/Session.h"

#include <QAction>
#include <QFileDialog>

#include <utility>

BookmarkTool::BookmarkTool(QWidget* owner, BlockGrid* blockGrid, GridLink* link, LocationBar* bar, ReadStatus* status,
                           Messages* said)
    : QObject(owner)
    , window(owner)
    , grid(blockGrid)
    , gridLink(link)
    , location(bar)
    , readStatus(status)
    , messages(said)
    , store(std::make_shared<const volume::BookmarkStore>())
{
}

BookmarkTool::~BookmarkTool() = default;

// Meant to be called once: Qt keeps duplicate connections, so binding the same actions again would
// run each command twice.
void BookmarkTool::bindActions(QAction* addAction, QAction* showAction)
{
    connect(addAction, &QAction::triggered, this, &BookmarkTool::add);
    connect(showAction, &QAction::triggered, this, &BookmarkTool::open);
}

volume::Bookmarks* BookmarkTool::bookmarksOf(volume::Session* of)
{
    // Each session's own, made with it the first time it is shown and gone with it.
    if (auto* found = of->findChild<volume::Bookmarks*>(QString(), Qt::FindDirectChildrenOnly))
        return found;
    auto* made = new volume::Bookmarks(of, store, of);
    connect(made, &volume::Bookmarks::problem, this, [this](const QString& text) {
        CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
        messages->warn(text);
    });
    return made;
}

void BookmarkTool::setSession(volume::Session* shown)
{
    // Both pointers are QPointers, so a session destroyed in the meantime reads as null here and
    // there is nothing to disconnect.
    if (session)
        session->disconnect(this);
    if (bookmarks)
        bookmarks->disconnect(this);
    session = shown;
    // A Ctrl+D still waiting was meant for the former session's block, so it is dropped instead of
    // marking a block of the new one.
    addWhenShown = false;
    bookmarks = shown ? bookmarksOf(shown) : nullptr;
    if (bookmarks) {
        connect(bookmarks, &volume::Bookmarks::changed, this, &BookmarkTool::refresh);
        // After the grid has shown the block (it is connected first).
        connect(session, &volume::Session::blockRead, this, [this] {
            markGrid();
            // The flag is cleared before add() runs, because add() sets it again if yet another
            // block is awaited by then.
            if (std::exchange(addWhenShown, false))
                add();
        });
    }
    // Runs for a null session too, which takes the marks off the grid and empties an existing
    // dialog.
    refresh();
}

void BookmarkTool::add()
{
    if (!gridLink->volumeOpen() || !bookmarks)
        return;
    // The block the user asked for is the one meant, once it is on show.
    if (session->blockAwaited()) {
        addWhenShown = true;
        return;
    }
    if (!grid->hasBlock()) {
        readStatus->note(tr("No block is on show to bookmark."));
        return;
    }
    const std::int64_t block = grid->shownNumber();
    volume::Bookmark mark;
    const auto selected = grid->selectedRange();
    // The range includes its last byte. A single selected byte does not count as a selection, so
    // the whole block is marked then. With bytes 16 to 31 of block 3 selected, the mark begins at
    // 3 * BlockSize + 16 and is 31 - 16 + 1 = 16 bytes long.
    if (selected && selected->last > selected->first) {
        mark.first = block * blockmath::BlockSize + selected->first;
        mark.length = selected->last - selected->first + 1;
        mark.name = tr("Bytes %1 to %2").arg(mark.first).arg(mark.first + mark.length - 1);
    } else {
        mark.first = block * blockmath::BlockSize;
        // At least one byte, even when the block shown holds none: with length 0 the last byte
        // would come before the first, and markGrid() would leave the bookmark out.
        mark.length = std::max(grid->shownCount(), 1);
        mark.name = tr("Block %1").arg(block);
    }
    mark.where = location->words();
    mark.made = QDateTime::currentDateTimeUtc();
    bookmarks->add(mark);
    CSingleton<CLog>::Instance()->Write("Bookmarked %s: %lld bytes from byte %lld", mark.name.toUtf8().constData(),
                                        static_cast<long long>(mark.length), static_cast<long long>(mark.first));
    // The new one is named at once (once it is in the list: the disk may still be being told);
    // Enter keeps the name offered.
    nameNew = true;
    open();
}

void BookmarkTool::open()
{
    // Made at the first use and kept, so the connections are made once and serve whichever session
    // is on show when a signal comes.
    if (!dialog) {
        dialog = new TfrmBookmarks(window);
        dialog->setObjectName(QStringLiteral("frmBookmarks"));
        connect(dialog, &TfrmBookmarks::goToRequested, this, &BookmarkTool::goTo);
        connect(dialog, &TfrmBookmarks::edited, this, [this](int index, const QString& name, const QString& note) {
            if (bookmarks)
                bookmarks->edit(static_cast<std::size_t>(index), name, note);
        });
        connect(dialog, &TfrmBookmarks::removeRequested, this, [this](int index) {
            if (bookmarks)
                bookmarks->remove(static_cast<std::size_t>(index));
        });
        connect(dialog, &TfrmBookmarks::exportRequested, this, &BookmarkTool::exportBookmarks);
        connect(dialog, &TfrmBookmarks::importRequested, this, &BookmarkTool::importBookmarks);
        connect(dialog, &TfrmBookmarks::takeOfferedRequested, this, [this] {
            // Index 0 is the offer whose words refresh() puts in the dialog: it describes the
            // front one.
            if (bookmarks)
                bookmarks->takeOffered(0);
        });
    }
    refresh();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void BookmarkTool::refresh()
{
    // Comes before the test for the dialog, since the grid is marked whether or not the list has
    // ever been opened.
    markGrid();
    if (!dialog)
        return;
    if (!bookmarks) {
        dialog->showBookmarks({}, QString(), QString());
        return;
    }
    QString offer;
    if (!bookmarks->offered().empty()) {
        const auto& other = bookmarks->offered().front();
        offer = tr("This disk has the same GPT disk GUID as %1, which has %2 bookmarks: a clone, or the disk it was "
                   "cloned from. They are not shown here unless you take them.")
                    .arg(other.words)
                    .arg(other.bookmarks.size());
    }
    // Where each lies, said of the volume as it is named today (a loop device may have come
    // back under another number).
    std::vector<volume::Bookmark> shown = bookmarks->list();
    for (volume::Bookmark& b : shown)
        b.where = location->withVolumeName(b.where);
    // A disk that has not needed telling yet (none of its size has bookmarks) has none: it is
    // named as the location line names it.
    dialog->showBookmarks(shown, bookmarks->disk() ? bookmarks->disk()->words : location->volumeName(), offer);
    // The last row is taken for the new bookmark. The flag is lowered before editing starts, so
    // later refreshes do not reopen the editor.
    if (nameNew && bookmarks->ready() && !bookmarks->list().empty()) {
        nameNew = false;
        dialog->editName(static_cast<int>(bookmarks->list().size()) - 1);
    }
}

// Cuts each bookmark to the block on show and passes positions counted from the block's start. A
// bookmark of 10 bytes that begins 4 bytes before block 2 gives the last 4 bytes while block 1 is
// shown, and 0 to 5 while block 2 is. One that lies elsewhere ends up with first > last and is
// left out.
void BookmarkTool::markGrid()
{
    if (!grid->hasBlock() || !bookmarks) {
        grid->setBookmarked({});
        return;
    }
    const std::int64_t start = grid->shownNumber() * blockmath::BlockSize;
    std::vector<BlockModel::Bookmarked> runs;
    for (const volume::Bookmark& b : bookmarks->list()) {
        const std::int64_t first = std::max(b.first, start);
        const std::int64_t last = std::min(b.first + b.length - 1, start + blockmath::BlockSize - 1);
        if (first <= last)
            runs.push_back({static_cast<int>(first - start), static_cast<int>(last - start), b.name});
    }
    grid->setBookmarked(runs);
}

void BookmarkTool::goTo(int index)
{
    // The index comes from a row of the dialog, so it is checked against the list as it is now.
    if (!bookmarks || index < 0 || static_cast<std::size_t>(index) >= bookmarks->list().size() || !gridLink->volumeOpen())
        return;
    const volume::Bookmark& b = bookmarks->list()[static_cast<std::size_t>(index)];
    protocol::Mark mark;
    mark.offset = b.first;
    mark.first = static_cast<int>(b.first % blockmath::BlockSize);
    // The mark stays within the block jumped to: a bookmark of 10 bytes that begins 4 bytes before
    // the block's end gets a count of 4, while its label still tells the full length.
    mark.count = static_cast<int>(std::min<std::int64_t>(b.length, blockmath::BlockSize - mark.first));
    mark.label = tr("Bookmark \u201C%1\u201D: %2 bytes from byte %3.").arg(b.name).arg(b.length).arg(b.first).toStdString();
    CSingleton<CLog>::Instance()->Write("Going to bookmark %s at byte %lld", b.name.toUtf8().constData(), static_cast<long long>(b.first));
    session->jump(b.first / blockmath::BlockSize, mark);
    // The block is looked at in the main window, where Back (Alt+Left) returns from it.
    window->raise();
    window->activateWindow();
    grid->focus();
}

void BookmarkTool::exportBookmarks()
{
    if (!bookmarks)
        return;
    const QString path = QFileDialog::getSaveFileName(dialog, tr("Export bookmarks"), QString(), tr("Bookmarks (*.json)"));
    if (path.isEmpty())
        return;
    // An empty string means success. An error goes to the read status as well as to a warning.
    const QString error = bookmarks->exportTo(path);
    readStatus->note(error.isEmpty() ? tr("Exported %1 bookmarks to %2.").arg(bookmarks->list().size()).arg(path) : error);
    if (!error.isEmpty())
        messages->warn(error);
}

void BookmarkTool::importBookmarks()
{
    if (!bookmarks)
        return;
    const QString path = QFileDialog::getOpenFileName(dialog, tr("Import bookmarks"), QString(), tr("Bookmarks (*.json)"));
    if (path.isEmpty())
        return;
    int added = 0;
    const QString error = bookmarks->importFrom(path, added);
    if (!error.isEmpty()) {
        messages->warn(error);
        return;
    }
    readStatus->note(tr("Imported %1 bookmarks from %2.").arg(added).arg(path));
}
