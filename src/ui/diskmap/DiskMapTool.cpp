/*
 * Gathers what is known of the volume on show into one picture and hands it to the disk map
 * window. Signals from the session, its saver, its map and a comparison mostly start a short
 * timer, and redraw() then builds the whole picture anew, so no layer is patched in place. The
 * window is made on first use and kept, while the map object belongs to the session and is looked
 * up again after each change of session. setSession() therefore only drops the link to the map,
 * and show() must make it again before redraw() or showProgress() can do anything for the new
 * session.
 */
#include "ui/diskmap/DiskMapTool.h"

#include "core/BlockMath.h"
#include "core/Log.h"
#include "core/Singleton.h"
#include "ui/compare/CompareTool.h"
#include "ui/diskmap/DiskMapView.h"
#include "ui/diskmap/FormDiskMap.h"
#include "ui/grid/GridLink.h"
#include "ui/ReadStatus.h"
#include "volume/BlockSaver.h"
#include "volume/BookmarkStore.h"
#include "volume/Comparison.h"
#include "volume/Bookmarks.h"
#include "volume/DiskMap.h"
#include "volume/Session.h"

#include <QFileDialog>

DiskMapTool::DiskMapTool(QWidget* owner, GridLink* link, ReadStatus* status, const CompareTool* compare)
    : QObject(owner)
    , window(owner)
    , gridLink(link)
    , readStatus(status)
    , comparisons(compare)
{
    // Handlers that call start() directly put the redraw off again with each signal, so a burst
    // ends in one redraw 250 ms after its last signal. Those that first ask isActive() let a
    // running wait finish, so a steady stream of signals still gets drawn.
    later.setSingleShot(true);
    later.setInterval(250);
    connect(&later, &QTimer::timeout, this, &DiskMapTool::redraw);
}

// The map is a direct child of its session: it lives as long as the session does, and what its
// content pass has read is found again when the user comes back to that volume.
volume::DiskMap* DiskMapTool::mapOf(volume::Session* of)
{
    if (auto* found = of->findChild<volume::DiskMap*>(QString(), Qt::FindDirectChildrenOnly))
        return found;
    return new volume::DiskMap(of);
}

void DiskMapTool::setSession(volume::Session* shown)
{
    // The old session and its map stay alive but must no longer call in here. A content pass of
    // the old map is not cancelled; it goes on without being shown.
    if (session)
        session->disconnect(this);
    if (map)
        map->disconnect(this);
    session = shown;
    // A null map is the sign that show() has yet to look up and connect the map of this session.
    map = nullptr;
    passText.clear();
    if (session) {
        // What the map draws changes with these; the content pass only once the map is open.
        connect(session, &volume::Session::layoutFound, this, [this] { later.start(); });
        connect(session, &volume::Session::unreadableChanged, this, [this] { later.start(); });
        connect(session, &volume::Session::indexed, this, [this] { later.start(); });
        // Paging moves only the mark of the block on show: nothing else is worked out again.
        connect(session, &volume::Session::blockRead, this, [this] {
            if (dialog && dialog->isVisible() && map)
                dialog->view()->setShown(session->blockOnShow());
        });
        connect(&session->saver(), &volume::BlockSaver::progressed, this, [this] {
            if (!later.isActive())
                later.start();
        });
    }
    // With no window in sight the work ends here; the map is looked up when the user next opens
    // the window.
    if (!dialog || !dialog->isVisible())
        return;
    // The map on show follows at once: nothing of the volume shown before stays, and the new
    // one is drawn as soon as it is open (a session change is no place for a warning).
    dialog->view()->setPicture({});
    dialog->showRuns({});
    if (session && session->isOpen())
        show();
    else if (session)
        connect(session, &volume::Session::opened, this, [this] {
            // Asks for a null map, so that a map which show() has already connected in the
            // meantime is not set up twice.
            if (dialog && dialog->isVisible() && !map)
                show();
        });
}

void DiskMapTool::open()
{
    if (!gridLink->volumeOpen())
        return;
    show();
}

void DiskMapTool::show()
{
    // The window is made once and serves every later session. Its handlers look at `map` when they
    // are called, not when they are connected, so they act on the session then on show.
    if (!dialog) {
        dialog = new TfrmDiskMap(window);
        dialog->setObjectName(QStringLiteral("frmDiskMap"));
        connect(dialog, &TfrmDiskMap::goToRequested, gridLink, [this](std::int64_t block) {
            CSingleton<CLog>::Instance()->Write("Going to block %lld from the disk map", static_cast<long long>(block));
            gridLink->goTo(block);
        });
        connect(dialog, &TfrmDiskMap::contentRequested, this, [this] {
            if (map && map->startContent())
                showProgress();
        });
        connect(dialog, &TfrmDiskMap::cancelContentRequested, this, [this] {
            if (map)
                map->cancelContent();
        });
        connect(dialog, &TfrmDiskMap::savePngRequested, this, &DiskMapTool::savePng);
        connect(dialog, &TfrmDiskMap::saveCsvRequested, this, &DiskMapTool::saveCsv);
    }
    // Runs once after each change of session, so the two connections are made once for a map. The
    // content pass is also started only here: opening the window again for the same session does
    // not restart a pass the user has cancelled.
    if (!map) {
        map = mapOf(session);
        connect(map, &volume::DiskMap::changed, this, [this] {
            showProgress();
            if (!later.isActive())
                later.start();
        });
        // The end is drawn at once, not through the timer, and its text is kept by showProgress()
        // for later calls.
        connect(map, &volume::DiskMap::ended, this, [this](const QString& text) {
            CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
            showProgress(text);
            redraw();
        });
        // The content pass reads the whole volume in the background, once for the session.
        if (!map->complete() && !map->running())
            map->startContent();
    }
    // Picture and progress are filled in before the window is raised, so it does not come up with
    // old contents.
    redraw();
    showProgress(passText);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// A text given here is remembered until the session changes, and calls without one show it again.
// While a pass runs, a progress line made from the map's counters takes its place.
void DiskMapTool::showProgress(const QString& text)
{
    if (!text.isEmpty())
        passText = text;
    if (!dialog || !map)
        return;
    const auto total = static_cast<std::int64_t>(map->units().size());
    QString said = passText;
    if (map->running()) {
        const double seconds = static_cast<double>(map->elapsedMs()) / 1000.0;
        // No rate is told in the first half second, when the time is too short to divide by
        // sensibly. With units of 1 MiB, 100 units done in 4 seconds give 25 MiB a second.
        const double rate = seconds > 0.5 ? static_cast<double>(map->unitsDone()) * static_cast<double>(map->unitBytes()) / seconds : 0;
        said = tr("Reading the content: %1 of %2").arg(map->unitsDone()).arg(total) + tr(" units of %1.")
                   .arg(QString::fromStdString(blockmath::sizeText(map->unitBytes(), false, blockmath::Decimals::Always)));
        if (rate > 0)
            said += tr(" %1/s.").arg(QString::fromStdString(blockmath::sizeText(static_cast<std::int64_t>(rate), false, blockmath::Decimals::Always)));
    }
    dialog->showContent(map->unitsDone(), total, map->running(), said);
}

// Needs the window, the session and the map, and returns quietly when one is missing, since the
// timer may fire after a change of session.
void DiskMapTool::redraw()
{
    if (!dialog || !session || !map)
        return;
    DiskMapView::Picture picture;
    // A negative size counts as an empty volume. The division rounds up so that a part block at
    // the end has a place too: 1300 bytes in blocks of 512 make 3 blocks.
    const std::int64_t size = std::max<std::int64_t>(session->size(), 0);
    picture.blocks = (size + blockmath::BlockSize - 1) / blockmath::BlockSize;
    if (const auto& layout = session->layout())
        picture.layout = volume::layoutRuns(*layout, picture.blocks);
    else
        picture.layout = {{volume::MapRun::Layer::Layout, 0, std::max<std::int64_t>(0, picture.blocks - 1), QStringLiteral("gap"),
                           tr("layout not known yet"), -1}};
    // Allocation and content are both worked out from the map's units, so both fill in as the
    // content pass goes on.
    picture.allocation = volume::allocationRuns(session->indexes(), map->units(), map->unitBytes());
    picture.content = volume::contentRuns(map->units(), map->unitBytes(), picture.blocks, &session->unreadable());
    const volume::BlockSaver& saver = session->saver();
    // The saver's rescue map is used only while a save runs; otherwise this layer rests on the
    // session's unreadable blocks alone.
    picture.reading = volume::readingRuns(session->unreadable(), saver.running() ? &saver.rescueMap() : nullptr, picture.blocks);
    picture.shown = session->blockOnShow();
    // Bookmarks are held as byte offsets and the view counts in blocks, hence the division. A
    // session without a bookmark object simply has none drawn.
    if (const auto* bookmarks = session->findChild<volume::Bookmarks*>(QString(), Qt::FindDirectChildrenOnly))
        for (const volume::Bookmark& b : bookmarks->list())
            picture.bookmarks.push_back(b.first / blockmath::BlockSize);
    // Only a mark without a label is drawn as a hit; one with a label is left out.
    if (const auto mark = session->mark(); mark && mark->label.empty())
        picture.hit = mark->offset / blockmath::BlockSize;
    // What a comparison of this volume has found differs, on this volume's side.
    if (const volume::Comparison* c = comparisons->current(); c && (c->leftSession() == session || c->rightSession() == session)) {
        // redraw() runs again and again, so the connection is made only when the comparison is
        // another than the last one followed. Otherwise each redraw would add one more.
        if (followed != c) {
            followed = c;
            connect(c, &volume::Comparison::runsAdded, this, [this] {
                if (!later.isActive())
                    later.start();
            });
        }
        // Runs are byte offsets counted from where the side begins, so that start is added after
        // the change to blocks. With a start of 2048 and blocks of 512 bytes, bytes 1024 to 1535
        // become block 2050.
        const std::int64_t start = c->leftSession() == session ? c->places().leftStart : c->places().rightStart;
        for (const protocol::DiffRun& run : c->report().runs)
            picture.differences.emplace_back(start + run.first / blockmath::BlockSize, start + run.last / blockmath::BlockSize);
    }
    DiskMapView* view = dialog->view();
    // The picture is moved into the view, so from here on it is read back through view->picture().
    view->setPicture(std::move(picture));
    if (view->picture().shown)
        view->reveal(*view->picture().shown);
    // A run a band: what a screen reader walks.
    std::vector<TfrmDiskMap::Run> runs;
    // describe() reads the view's own picture and layers, so this has to follow setPicture().
    for (const volume::MapRun& band : view->picture().layout)
        runs.push_back({band.first, view->describe(band.first, band.last)});
    dialog->showRuns(runs);
    dialog->updateLegend();
}

void DiskMapTool::savePng()
{
    const QString path = QFileDialog::getSaveFileName(dialog, tr("Save the map as PNG"), QString(), tr("PNG images (*.png)"));
    // An empty path means the user closed the file dialog without choosing.
    if (path.isEmpty())
        return;
    const bool saved = dialog->view()->pictureWithLegend().save(path, "PNG");
    readStatus->note(saved ? tr("The map is saved as %1.").arg(path) : tr("%1 cannot be written.").arg(path));
}

void DiskMapTool::saveCsv()
{
    const QString path = QFileDialog::getSaveFileName(dialog, tr("Save the map's runs as CSV"), QString(), tr("CSV files (*.csv)"));
    if (path.isEmpty())
        return;
    // Takes the runs the view holds, whichever layers are switched on. Bookmarks, the hit and
    // differences are not runs of this kind and do not go into the list.
    const DiskMapView::Picture& p = dialog->view()->picture();
    std::vector<volume::MapRun> all = p.layout;
    for (const auto* layer : {&p.allocation, &p.content, &p.reading})
        all.insert(all.end(), layer->begin(), layer->end());
    // writeWhole() answers with an error text, and an empty one means the file was written.
    const QString error = volume::BookmarkStore::writeWhole(path, volume::mapCsv(all));
    readStatus->note(error.isEmpty() ? tr("The map's runs are saved as %1.").arg(path) : tr("%1 cannot be written: %2").arg(path, error));
}
