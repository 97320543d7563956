/*
 * Draws a volume as a grid of square cells, each standing for the same number of blocks, with a
 * stripe for each layer switched on, marks on top and an entropy graph below. setPicture() takes
 * the runs of all layers; painting, tooltips and descriptions then look up the runs that overlap a
 * cell. Zoom (`perCell`), the first row in sight and the current cell decide what is seen, and
 * nearly all geometry follows from them and the widget's size. The scroll bar leads the first row:
 * code that wants to scroll sets the bar's value, whose signal updates `firstRow` and repaints.
 * Mouse and keyboard move the current cell and send out signals with its description or its first
 * block.
 */
#include "ui/diskmap/DiskMapView.h"

#include "ui/ShownText.h"
#include "ui/Wording.h"

#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The pitch of the grid. Cells are painted one pixel smaller each way, which leaves a thin line of
// background between them.
constexpr int CellPixels = 14;
// Kept free at the right even while the scroll bar is hidden, so the number of columns does not
// change when it appears.
constexpr int ScrollWidth = 16;
constexpr int GraphPixels = 40;

using volume::MapRun;

// The runs of `runs` (in order) that overlap [first, last].
template <class F> void overlapping(const std::vector<MapRun>& runs, std::int64_t first, std::int64_t last, F each)
{
    // Finds the first run that begins after `first` and steps back one, as that earlier run may
    // reach into the range. Nothing further back is looked at, so the runs must be sorted and must
    // not overlap. Both ends are inclusive: a run of 0 to 99 asked for 90 to 120 is handed on with
    // 10 blocks.
    auto it = std::upper_bound(runs.begin(), runs.end(), first, [](std::int64_t b, const MapRun& r) { return b < r.first; });
    if (it != runs.begin())
        --it;
    // The run stepped back to may end before the range when there is a hole between runs, hence
    // the second test.
    for (; it != runs.end() && it->first <= last; ++it)
        if (it->last >= first)
            each(*it, std::min(last, it->last) - std::max(first, it->first) + 1);
}

// The run that covers most of [first, last], or none.
const MapRun* most(const std::vector<MapRun>& runs, std::int64_t first, std::int64_t last)
{
    // Single runs are weighed, not the sum of a kind, and of two equal ones the earlier wins. The
    // pointer leads into `runs` and is good only while that vector stays unchanged.
    const MapRun* best = nullptr;
    std::int64_t bestBlocks = 0;
    overlapping(runs, first, last, [&](const MapRun& r, std::int64_t blocks) {
        if (blocks > bestBlocks) {
            best = &r;
            bestBlocks = blocks;
        }
    });
    return best;
}

// GapColour also serves where no layout run covers a cell and where a band has no colour of its
// own.
const QColor GapColour(0xE0, 0xE0, 0xE0);
const QColor UnusedColour(0xB8, 0xB8, 0xB8);
const QColor TableColour(0x40, 0x40, 0x58);

// The colours of partitions and file systems, a band each in the order they lie on the disk:
// browns, teals, mauves and pinks, none of them the greens, yellows and reds that the other
// layers use for entropy and for what was read, nor the blues and violets of allocation.
QColor bandColour(int index)
{
    static const QColor palette[] = {QColor(0x9C, 0x75, 0x5F), QColor(0x49, 0x98, 0x94), QColor(0xB0, 0x7A, 0xA1),
                                     QColor(0xD3, 0x72, 0x95), QColor(0x8C, 0x6D, 0x31), QColor(0x86, 0xBC, 0xB6),
                                     QColor(0xD4, 0xA6, 0xC8), QColor(0x79, 0x70, 0x6E), QColor(0xFA, 0xBF, 0xD2),
                                     QColor(0x6B, 0x4E, 0x2E)};
    const auto n = static_cast<int>(std::size(palette));
    const QColor base = palette[index % n];
    // Past the palette, lighter and darker turns of it.
    const int turn = index / n;
    // The first ten bands take the palette as it is. Indexes 10 to 19 are drawn at lighter(125),
    // 20 to 29 at darker(125), 30 to 39 at lighter(150), and so on by turns.
    return turn == 0 ? base : turn % 2 ? base.lighter(100 + 25 * ((turn + 1) / 2)) : base.darker(100 + 25 * (turn / 2));
}

// Kinds are compared as fixed, untranslated words, so they must be spelt just as the code that
// makes the runs spells them.
bool isBand(const MapRun& r) { return r.kind == QLatin1String("partition") || r.kind == QLatin1String("file system"); }

// A kind not named here falls through to the colour of free space.
QColor allocationColour(const QString& kind)
{
    if (kind == QLatin1String("data"))
        return QColor(0x2F, 0x6F, 0xC0);
    if (kind == QLatin1String("metadata"))
        return QColor(0x7B, 0x4F, 0xB0);
    if (kind == QLatin1String("free, holds data"))
        return QColor(0xF5, 0x96, 0x23);
    return QColor(0xF4, 0xF4, 0xF4); // free
}

QColor entropyColour(double bits)
{
    // Green for little variety, through yellow, to red for compressed or encrypted bytes.
    const double t = std::clamp(bits / 8.0, 0.0, 1.0);
    // The hue runs from 0.33 down to 0: no entropy gives green, 4 bits a byte give 0.165, which is
    // yellow, and 8 bits give red.
    return QColor::fromHsvF(static_cast<float>((1.0 - t) * 0.33), 0.8f, 0.9f);
}

QColor readingColour(const QString& kind)
{
    if (kind == QLatin1String("unreadable") || kind == QLatin1String("bad"))
        return QColor(0xD0, 0x02, 0x1B);
    if (kind == QLatin1String("finished"))
        return QColor(0x5C, 0xB8, 0x5C);
    if (kind == QLatin1String("non-trimmed"))
        return QColor(0xF0, 0xD0, 0x20);
    if (kind == QLatin1String("non-scraped"))
        return QColor(0x40, 0x80, 0xE0);
    if (kind == QLatin1String("non-tried"))
        return QColor(0x90, 0x90, 0x90);
    // Any other kind is white, the same as a cell with no reading run at all.
    return QColor(0xFF, 0xFF, 0xFF);
}

// The order of the tests matters. `entropy` is the mean of a whole cell while `kind` is only its
// largest run, so a cell that is mostly unreadable stays black even when its other blocks have a
// known entropy.
QColor contentColour(const QString& kind, double entropy)
{
    if (kind == QLatin1String("zeros"))
        return Qt::white;
    if (kind == QLatin1String("one byte"))
        return QColor(0xFF, 0xF3, 0xB0);
    if (kind == QLatin1String("unreadable"))
        return Qt::black;
    // A cell that is mostly unread stays grey, although the few blocks already read may have given
    // it a mean.
    if (entropy >= 0 && kind != QLatin1String("not read yet"))
        return entropyColour(entropy);
    return QColor(0xC8, 0xC8, 0xC8); // not read yet
}

// What the content of [first, last] is: the kind of most of it and the mean entropy.
struct ContentSum {
    // Points into the runs that were summed; null when none overlaps the range.
    const MapRun* kind = nullptr;
    // Negative means that no block in the range has a known entropy.
    double entropy = -1;
    // Set as soon as one block of the range is still to be read.
    bool unread = false;
};
// Weights each run's entropy by its blocks in the range. Six blocks at 7 bits and two of zeros
// give 42 / 8 = 5.25. Blocks not read yet or without a known entropy are left out of both sums, so
// they do not pull the mean down.
ContentSum sumContent(const std::vector<MapRun>& runs, std::int64_t first, std::int64_t last)
{
    ContentSum sum;
    sum.kind = most(runs, first, last);
    double weighted = 0;
    std::int64_t known = 0;
    overlapping(runs, first, last, [&](const MapRun& r, std::int64_t blocks) {
        if (r.kind == QLatin1String("not read yet")) {
            sum.unread = true;
            return;
        }
        // A run of one repeated byte has no entropy by definition, so it counts as 0 even when the
        // run carries no figure.
        const double e = r.entropy >= 0 ? r.entropy : (r.kind == QLatin1String("zeros") || r.kind == QLatin1String("one byte") ? 0 : -1);
        if (e >= 0) {
            weighted += e * static_cast<double>(blocks);
            known += blocks;
        }
    });
    if (known > 0)
        sum.entropy = weighted / static_cast<double>(known);
    return sum;
}

} // namespace

DiskMapView::DiskMapView(QWidget* parent)
    : QWidget(parent)
    , scroll(new QScrollBar(Qt::Vertical, this))
{
    // Strong focus lets the widget be reached by Tab and by click; without focus keyPressEvent()
    // would not be called.
    setFocusPolicy(Qt::StrongFocus);
    // Lets mouseMoveEvent() run with no button held, so cells are described as the pointer passes.
    setMouseTracking(true);
    setMinimumSize(320, 160);
    setAccessibleName(tr("Disk map"));
    connect(scroll, &QScrollBar::valueChanged, this, [this](int row) {
        firstRow = row;
        update();
    });
}

void DiskMapView::setPicture(Picture picture)
{
    // Compared before the move below replaces the old picture.
    const bool sizeChanged = picture.blocks != shown.blocks;
    shown = std::move(picture);
    bands.clear();
    // Colours are handed out in the order bands first appear in the layout. Runs with the same
    // detail share one, so a partition in several pieces looks the same throughout.
    for (const MapRun& r : shown.layout)
        if (isBand(r) && !bands.contains(r.detail))
            bands.insert(r.detail, bandColour(static_cast<int>(bands.size())));
    // A new volume size, or a view that showed the whole volume, is fitted again. A zoom the user
    // chose survives a refresh of the same volume.
    if (sizeChanged || fitted)
        setZoom(fitZoom(), 0);
    updateScroll();
    update();
}

// The cheap path for paging: only the mark moves, and the runs stay as they are. An empty value
// takes the mark away.
void DiskMapView::setShown(std::optional<std::int64_t> block)
{
    shown.shown = block;
    if (block)
        reveal(*block);
    update();
}

void DiskMapView::setLayers(int layers)
{
    enabled = layers;
    update();
}

int DiskMapView::graphHeight() const { return (enabled & Content) ? GraphPixels : 0; }

// Columns and rows are at least 1 even in a tiny widget, because other methods divide by them.
int DiskMapView::columns() const { return std::max(1, (width() - ScrollWidth) / CellPixels); }

int DiskMapView::visibleRows() const { return std::max(1, (height() - graphHeight()) / CellPixels); }

// Rounded up, so the last cell may stand for fewer blocks than the others: 1000 blocks at 64 a
// cell make 16 cells, the last with 40.
std::int64_t DiskMapView::cells() const { return shown.blocks > 0 ? (shown.blocks + perCell - 1) / perCell : 0; }

std::int64_t DiskMapView::fitZoom() const
{
    // The smallest number of blocks a cell can stand for with the whole volume in sight. With 40
    // columns and 20 rows there is room for 800 cells, so 1,000,001 blocks need 1251 a cell.
    const std::int64_t room = static_cast<std::int64_t>(columns()) * visibleRows();
    return std::max<std::int64_t>(1, (shown.blocks + room - 1) / room);
}

// `keep` is a block, not a cell, because cell numbers change their meaning with the zoom. A cell
// never stands for fewer than 1 block nor for more than the fitted view needs.
void DiskMapView::setZoom(std::int64_t blocks, std::int64_t keep)
{
    perCell = std::clamp<std::int64_t>(blocks, 1, std::max<std::int64_t>(1, fitZoom()));
    // Remembered so that a resize or a new picture knows whether to fit the volume again.
    fitted = perCell == fitZoom();
    current = std::min(keep / perCell, std::max<std::int64_t>(0, cells() - 1));
    // The bar needs its new range before reveal() sets its value, or the value would be cut to the
    // old range.
    updateScroll();
    reveal(keep);
    update();
}

// Halving 1 gives 0, which setZoom() raises to 1 again.
void DiskMapView::zoomIn() { setZoom(perCell / 2, currentBlock()); }

// Halving drops remainders, so doubling need not land on the fitted zoom again; the last step goes
// straight to it. From 1250, three steps in give 156, and steps out give 312, 624, 1248 and then
// 1250.
void DiskMapView::zoomOut() { setZoom(perCell * 2 >= fitZoom() ? fitZoom() : perCell * 2, currentBlock()); }

// To be called whenever the cells, the zoom or the widget's size change. With 1000 cells in 30
// columns there are 34 rows; if 20 are in sight, the first row can be at most 14.
void DiskMapView::updateScroll()
{
    const std::int64_t rows = (cells() + columns() - 1) / columns();
    const std::int64_t most = std::max<std::int64_t>(0, rows - visibleRows());
    scroll->setGeometry(width() - ScrollWidth, 0, ScrollWidth, height() - graphHeight());
    // The bar takes an int while rows are counted in 64 bits, hence the cap.
    scroll->setRange(0, static_cast<int>(std::min<std::int64_t>(most, INT32_MAX)));
    scroll->setPageStep(visibleRows());
    scroll->setVisible(most > 0);
    firstRow = std::min(firstRow, most);
}

void DiskMapView::reveal(std::int64_t block)
{
    const std::int64_t row = block / perCell / columns();
    // Does nothing while the block's row is in sight, so small moves do not make the view jump.
    // Otherwise the row is brought to about the middle: row 100 with 20 rows in sight puts row 90
    // first.
    if (row < firstRow || row >= firstRow + visibleRows())
        scroll->setValue(static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(0, row - visibleRows() / 2), INT32_MAX)));
}

// The place relative to the first row in sight. It does not check that the cell is in sight, which
// is left to the caller.
QRect DiskMapView::cellRect(std::int64_t cell) const
{
    const std::int64_t row = cell / columns() - firstRow;
    const int column = static_cast<int>(cell % columns());
    return QRect(column * CellPixels, static_cast<int>(row) * CellPixels, CellPixels, CellPixels);
}

std::optional<QRect> DiskMapView::cellRectOf(std::int64_t block) const
{
    // A block outside the volume has no cell, and one scrolled out of sight has no rectangle to
    // give.
    if (block < 0 || block >= shown.blocks)
        return std::nullopt;
    const std::int64_t cell = block / perCell;
    const std::int64_t row = cell / columns();
    if (row < firstRow || row >= firstRow + visibleRows())
        return std::nullopt;
    return cellRect(cell);
}

std::optional<std::int64_t> DiskMapView::cellAt(QPoint at) const
{
    // Negative positions must go first, since -5 / 14 is 0 and would count as the first column.
    // The strip right of the last column and the graph below are no cells either.
    if (at.x() < 0 || at.x() >= columns() * CellPixels || at.y() < 0 || at.y() >= visibleRows() * CellPixels)
        return std::nullopt;
    // With 40 columns and row 10 on top, the point (30, 20) is column 2 of row 11, which is cell
    // 442. The free places after the last cell of the volume are sorted out by the next line.
    const std::int64_t cell = (firstRow + at.y() / CellPixels) * columns() + at.x() / CellPixels;
    return cell < cells() ? std::optional<std::int64_t>(cell) : std::nullopt;
}

// Puts a range of blocks, both ends included, into words: for a cell under the pointer and for a
// whole layout band alike. The layout is always told; the other parts only while their layer is
// on.
QString DiskMapView::describe(std::int64_t first, std::int64_t last) const
{
    QStringList parts;
    if (const MapRun* l = most(shown.layout, first, last))
        parts << l->detail;
    if (enabled & Allocation) {
        std::int64_t used = 0;
        std::int64_t inFs = 0;
        overlapping(shown.allocation, first, last, [&](const MapRun& r, std::int64_t blocks) {
            // The share is taken of the blocks that allocation runs cover, not of the whole range.
            // Of 100 blocks with 40 covered and 10 of those used, 25 % are told as allocated.
            inFs += blocks;
            if (r.kind == QLatin1String("data") || r.kind == QLatin1String("metadata"))
                used += blocks;
        });
        if (inFs > 0)
            parts << tr("%1 % allocated").arg(std::lround(100.0 * static_cast<double>(used) / static_cast<double>(inFs)));
        if (const MapRun* a = most(shown.allocation, first, last); a && a->kind == QLatin1String("free, holds data"))
            parts << a->kind;
    }
    if (enabled & Content) {
        const ContentSum c = sumContent(shown.content, first, last);
        // Each kind of content with its share, most first: a partition that is mostly zeros
        // and holds some files is said to be both.
        std::vector<std::pair<QString, std::int64_t>> kinds;
        std::int64_t read = 0;
        overlapping(shown.content, first, last, [&](const MapRun& r, std::int64_t blocks) {
            if (r.kind == QLatin1String("not read yet"))
                return;
            // Shares are of the blocks read so far, so they add up to about 100 % even while the
            // content pass is under way.
            read += blocks;
            const QString words = r.kind + (r.detail.isEmpty() ? QString() : QLatin1Char(' ') + r.detail);
            // Runs with the same words are added together wherever they lie, unlike in most(),
            // which weighs each run alone.
            auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == words; });
            if (it == kinds.end())
                kinds.emplace_back(words, blocks);
            else
                it->second += blocks;
        });
        // Stable, so kinds with equal shares stay in the order they lie on the disk.
        std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (kinds.size() == 1)
            parts << kinds.front().first;
        else
            for (const auto& [words, blocks] : kinds) {
                // `read` cannot be 0 here, as each entry in `kinds` has added its blocks to it. A
                // share below 1 is put in words, since rounding could make it 0 %.
                const double share = 100.0 * static_cast<double>(blocks) / static_cast<double>(read);
                parts << (share < 1 ? tr("under 1 % %1").arg(words) : tr("%1 % %2").arg(std::lround(share)).arg(words));
            }
        if (c.entropy >= 0)
            parts << tr("entropy %1 bits a byte").arg(c.entropy, 0, 'f', 2);
        if (c.unread)
            parts << tr("content not read yet");
    }
    if (enabled & Reading)
        if (const MapRun* r = most(shown.reading, first, last); r && r->kind != QLatin1String("read or not tried"))
            parts << r->kind;
    if ((enabled & Marks) && std::any_of(shown.differences.begin(), shown.differences.end(),
                                         [&](const auto& d) { return d.first <= last && d.second >= first; }))
        parts << tr("differs in the comparison");
    // All three texts go into one arg() call, so a percent sign followed by a digit in a
    // partition's words is not taken for a place to fill in.
    return tr("blocks %1\u2013%2: %3").arg(grouped(first), grouped(last), parts.join(QStringLiteral(", ")));
}

QColor DiskMapView::layoutColour(const MapRun& r) const
{
    if (r.kind == QLatin1String("gap"))
        return GapColour;
    if (r.kind == QLatin1String("unused"))
        return UnusedColour;
    if (r.kind == QLatin1String("table"))
        return TableColour;
    return bands.value(r.detail, GapColour);
}

// Uses the same colour functions as the painting, so the two cannot drift apart. Entries come in
// the order of the stripes, for the layers switched on only.
std::vector<std::pair<QString, QColor>> DiskMapView::legend() const
{
    const int layers = enabled;
    std::vector<std::pair<QString, QColor>> l;
    if (layers & Layout) {
        // Each band by its words, as many as can be told; then what else the layout has.
        constexpr int MostBands = 12;
        std::vector<QString> named;
        for (const MapRun& r : shown.layout)
            if (isBand(r) && std::find(named.begin(), named.end(), r.detail) == named.end())
                named.push_back(r.detail);
        for (std::size_t i = 0; i < named.size() && i < MostBands; ++i)
            l.emplace_back(named[i], bands.value(named[i]));
        // With 15 different bands, 12 are named and this line tells of 3 more.
        if (named.size() > MostBands)
            l.emplace_back(tr("%1 more partitions and file systems").arg(named.size() - MostBands), QColor(0x80, 0x80, 0x80));
        const auto has = [&](const char* kind) {
            // While there is no layout at all, the gap, unused and table entries are all listed.
            return shown.layout.empty() || std::any_of(shown.layout.begin(), shown.layout.end(), [&](const MapRun& r) { return r.kind == QLatin1String(kind); });
        };
        if (has("gap"))
            l.emplace_back(tr("gap"), GapColour);
        if (has("unused"))
            l.emplace_back(tr("unused"), UnusedColour);
        if (has("table"))
            l.emplace_back(tr("table"), TableColour);
    }
    if (layers & Allocation)
        l.insert(l.end(), {{tr("data"), allocationColour("data")}, {tr("metadata"), allocationColour("metadata")},
                           {tr("free"), allocationColour("free")}, {tr("free, holds data"), allocationColour("free, holds data")}});
    if (layers & Content)
        l.insert(l.end(), {{tr("zeros"), contentColour("zeros", 0)}, {tr("one byte"), contentColour("one byte", 0)},
                           {tr("low entropy"), entropyColour(2)}, {tr("high entropy"), entropyColour(8)},
                           {tr("unreadable"), contentColour("unreadable", -1)}, {tr("not read yet"), contentColour("not read yet", -1)}});
    if (layers & Reading)
        l.insert(l.end(), {{tr("unreadable / bad"), readingColour("bad")}, {tr("finished"), readingColour("finished")},
                           {tr("non-tried"), readingColour("non-tried")}, {tr("non-trimmed"), readingColour("non-trimmed")},
                           {tr("non-scraped"), readingColour("non-scraped")}});
    return l;
}

QString DiskMapView::scale() const
{
    const std::int64_t firstCell = firstRow * columns();
    // The last cell in sight, counted inclusively. An empty volume gives -1 here, and the text
    // below then shows 0 instead of a negative block.
    const std::int64_t lastCell = std::min(cells(), firstCell + static_cast<std::int64_t>(columns()) * visibleRows()) - 1;
    const std::int64_t lastBlock = std::min(shown.blocks - 1, (lastCell + 1) * perCell - 1);
    return tr("A cell stands for %1 (%2 bytes). In sight: blocks %3 to %4 (of %5 blocks).")
        .arg(counted(perCell, tr("block"), tr("blocks")), grouped(perCell * 512), grouped(firstCell * perCell),
             grouped(std::max<std::int64_t>(lastBlock, 0)), grouped(shown.blocks));
}

// Places the legend first and paints it afterwards, because the height of the image depends on how
// many rows the entries fill.
QImage DiskMapView::pictureWithLegend()
{
    // grab() paints the widget as it stands, so the image has the rows in sight at the present
    // zoom, with the layers that are on.
    const QPixmap map = grab();
    const int margin = 8;
    const int width = std::max(map.width(), 480);
    QFont font = this->font();
    const QFontMetrics metrics(font);
    const int line = metrics.height() + 4;
    // The legend's entries laid out in rows, then the scale.
    std::vector<std::pair<QPoint, std::pair<QString, QColor>>> placed;
    int x = margin;
    int y = map.height() + margin;
    for (const auto& entry : legend()) {
        const int w = line + metrics.horizontalAdvance(entry.first) + 16;
        // The second test keeps an entry that is wider than the image on the row it starts, where
        // a break would only leave an empty row before it.
        if (x + w > width - margin && x > margin) {
            x = margin;
            y += line;
        }
        placed.push_back({QPoint(x, y), entry});
        x += w;
    }
    const int scaleY = y + line + 4;
    QImage image(width, scaleY + line + margin, QImage::Format_RGB32);
    image.fill(palette().base().color());
    QPainter p(&image);
    p.setFont(font);
    p.drawPixmap(0, 0, map);
    p.setPen(palette().text().color());
    for (const auto& [at, entry] : placed) {
        p.fillRect(QRect(at.x(), at.y() + 2, line - 6, line - 6), entry.second);
        p.drawRect(QRect(at.x(), at.y() + 2, line - 6, line - 6));
        p.drawText(QPoint(at.x() + line, at.y() + metrics.ascent() + 2), entry.first);
    }
    p.drawText(QPoint(margin, scaleY + metrics.ascent()), scale());
    return image;
}

void DiskMapView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const int stripes = ((enabled & Layout) ? 1 : 0) + ((enabled & Allocation) ? 1 : 0) + ((enabled & Content) ? 1 : 0)
                        + ((enabled & Reading) ? 1 : 0);
    const std::int64_t firstCell = firstRow * columns();
    const std::int64_t lastCell = std::min(cells(), firstCell + static_cast<std::int64_t>(columns()) * visibleRows()) - 1;
    std::vector<double> graph; // the entropy of each cell in sight
    for (std::int64_t cell = firstCell; cell <= lastCell; ++cell) {
        const std::int64_t first = cell * perCell;
        const std::int64_t last = std::min(shown.blocks - 1, first + perCell - 1);
        const QRect box = cellRect(cell).adjusted(0, 0, -1, -1);
        // With no layer on, plain cells are still drawn, so the marks have a grid to lie on.
        if (stripes == 0) {
            p.fillRect(box, QColor(0xF0, 0xF0, 0xF0));
            continue;
        }
        // The layout's band takes twice the height of each other layer's stripe.
        const int weights = stripes + ((enabled & Layout) ? 1 : 0);
        // With all four layers there are 5 weights, and a box of 13 pixels gives a unit of 2. The
        // other three stripes take 2 each, and the layout gets the remaining 7, rounding included.
        const int unit = std::max(1, box.height() / weights);
        int y = box.top();
        bool firstStripe = true;
        auto stripe = [&](const QColor& colour) {
            // `weights - 2` is the number of stripes besides the layout's. Only the first stripe
            // gets what is left over, so the layout must be painted before the others.
            const int h = firstStripe && (enabled & Layout) ? box.bottom() + 1 - y - unit * (weights - 2) : unit;
            firstStripe = false;
            p.fillRect(QRect(box.left(), y, box.width(), h), colour);
            y += h;
        };
        if (enabled & Layout) {
            const MapRun* l = most(shown.layout, first, last);
            stripe(l ? layoutColour(*l) : GapColour);
        }
        if (enabled & Allocation) {
            const MapRun* a = most(shown.allocation, first, last);
            stripe(a ? allocationColour(a->kind) : palette().base().color());
        }
        double entropy = -1;
        if (enabled & Content) {
            const ContentSum c = sumContent(shown.content, first, last);
            entropy = c.entropy;
            stripe(c.kind ? contentColour(c.kind->kind, c.entropy) : contentColour(QStringLiteral("not read yet"), -1));
        }
        // One entry for each cell, -1 where the entropy is unknown, so that a place in `graph`
        // matches a place in the grid.
        graph.push_back(entropy);
        if (enabled & Reading) {
            const MapRun* r = most(shown.reading, first, last);
            stripe(r ? readingColour(r->kind) : Qt::white);
        }
    }
    // The marks, over the cells.
    if (enabled & Marks) {
        // Gives nothing for a mark scrolled out of sight, so that it is not painted outside the
        // grid.
        auto inSight = [&](std::int64_t block) {
            const std::int64_t cell = block / perCell;
            return cell >= firstCell && cell <= lastCell ? std::optional<QRect>(cellRect(cell)) : std::nullopt;
        };
        // Later marks are painted over earlier ones: bookmarks, then differences, the hit, and
        // last the frame of the block on show.
        for (std::int64_t b : shown.bookmarks)
            if (const auto box = inSight(b)) {
                const QPoint corner = box->topRight();
                p.setBrush(QColor(0x10, 0x50, 0xE0));
                p.setPen(Qt::NoPen);
                p.drawPolygon(QPolygon({corner, corner + QPoint(-6, 0), corner + QPoint(0, 6)}));
            }
        // Differing blocks: an orange line along the cell's foot.
        for (const auto& [first, last] : shown.differences)
            for (std::int64_t cell = std::max(first / perCell, firstCell); cell <= std::min(last / perCell, lastCell); ++cell)
                p.fillRect(cellRect(cell).adjusted(0, CellPixels - 4, -1, -1), QColor(0xFF, 0x8C, 0x00));
        if (shown.hit)
            if (const auto box = inSight(*shown.hit)) {
                p.setBrush(QColor(0xE0, 0x20, 0xC0));
                p.setPen(Qt::NoPen);
                p.drawEllipse(box->center(), 3, 3);
            }
        if (shown.shown)
            if (const auto box = inSight(*shown.shown)) {
                // The brush still holds the colour of the mark before; without this the frame
                // would be filled and hide the cell.
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(Qt::black, 2));
                p.drawRect(box->adjusted(1, 1, -2, -2));
            }
    }
    // The current cell, for the keyboard.
    if (hasFocus() && current >= firstCell && current <= lastCell) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette().highlight().color(), 1, Qt::DashLine));
        p.drawRect(cellRect(current).adjusted(0, 0, -1, -1));
    }
    // The entropy of the cells in sight, as a graph in reading order.
    if ((enabled & Content) && !graph.empty()) {
        const QRect area(0, height() - GraphPixels, columns() * CellPixels, GraphPixels - 2);
        p.setPen(palette().mid().color());
        p.drawRect(area.adjusted(0, 0, -1, -1));
        p.setPen(QPen(entropyColour(7), 1));
        // The cells in sight share the full width, so the graph does not line up with the columns:
        // 800 cells over 560 pixels are 0.7 pixels apart.
        const double step = static_cast<double>(area.width()) / static_cast<double>(graph.size());
        // A negative x means there is no point to draw from. Unknown cells set it again, which
        // leaves a break in the line instead of a stroke across values nobody has read.
        QPointF last(-1, -1);
        for (std::size_t i = 0; i < graph.size(); ++i) {
            if (graph[i] < 0) {
                last = QPointF(-1, -1);
                continue;
            }
            // 0 bits lie at the bottom and 8 bits near the top of the strip, so 4 bits are about
            // half way up.
            const QPointF at(area.left() + step * static_cast<double>(i), area.bottom() - graph[i] / 8.0 * (area.height() - 2));
            if (last.x() >= 0)
                p.drawLine(last, at);
            last = at;
        }
    }
}

void DiskMapView::resizeEvent(QResizeEvent*)
{
    // Keeps the whole volume in sight if it was so before; a zoom the user chose is left alone and
    // only the scroll bar is adapted.
    if (fitted)
        setZoom(fitZoom(), currentBlock());
    updateScroll();
}

void DiskMapView::wheelEvent(QWheelEvent* event)
{
    // One notch of a common wheel is 120. Smaller movements give 0 steps and are passed over.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0)
        return;
    if (event->modifiers() & Qt::ShiftModifier) {
        // Three rows a notch; turning the wheel up leads to earlier blocks. The bar keeps the
        // value within its range.
        scroll->setValue(scroll->value() - steps * 3);
        return;
    }
    // Zoomed about the cell under the pointer.
    if (const auto cell = cellAt(event->position().toPoint()))
        current = *cell;
    // One halving or doubling for each notch, so two notches up show a quarter of the blocks in
    // each cell.
    for (int i = 0; i < std::abs(steps); ++i)
        steps > 0 ? zoomIn() : zoomOut();
}

void DiskMapView::mouseMoveEvent(QMouseEvent* event)
{
    // The end is cut to the volume, as the last cell may be a part one: at 64 blocks a cell, cell
    // 15 of a volume of 1000 blocks is told as 960 to 999.
    if (const auto cell = cellAt(event->position().toPoint()))
        emit told(describe(*cell * perCell, std::min(shown.blocks - 1, (*cell + 1) * perCell - 1)));
}

void DiskMapView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (const auto cell = cellAt(event->position().toPoint())) {
        // Makes the cell current first, so the keyboard goes on from the place clicked.
        setCurrent(*cell);
        emit goToRequested(*cell * perCell);
    }
}

// Cuts the cell to the range there is, so the key handlers may pass a cell before the first or
// after the last.
void DiskMapView::setCurrent(std::int64_t cell)
{
    current = std::clamp<std::int64_t>(cell, 0, std::max<std::int64_t>(0, cells() - 1));
    reveal(current * perCell);
    emit told(describe(current * perCell, std::min(shown.blocks - 1, (current + 1) * perCell - 1)));
    update();
}

void DiskMapView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Plus:
    // On many keyboards plus is Shift and the equals key, so the bare key zooms in as well.
    case Qt::Key_Equal:
        zoomIn();
        return;
    case Qt::Key_Minus:
        zoomOut();
        return;
    // Cells are one long sequence: left from the first column goes to the end of the row above.
    case Qt::Key_Left:
        setCurrent(current - 1);
        return;
    case Qt::Key_Right:
        setCurrent(current + 1);
        return;
    // In the top row this comes out negative, and setCurrent() then goes to cell 0, not to the
    // same column.
    case Qt::Key_Up:
        setCurrent(current - columns());
        return;
    case Qt::Key_Down:
        setCurrent(current + columns());
        return;
    case Qt::Key_PageUp:
        setCurrent(current - static_cast<std::int64_t>(columns()) * visibleRows());
        return;
    case Qt::Key_PageDown:
        setCurrent(current + static_cast<std::int64_t>(columns()) * visibleRows());
        return;
    case Qt::Key_Home:
        setCurrent(0);
        return;
    case Qt::Key_End:
        setCurrent(cells() - 1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The keys above only move the current cell; the grid is asked to go there on Enter alone,
        // whereas a click does both at once.
        emit goToRequested(currentBlock());
        return;
    default:
        // The base class leaves the key unaccepted, so that it reaches the parent widget.
        QWidget::keyPressEvent(event);
    }
}

bool DiskMapView::event(QEvent* event)
{
    // The text is made when the tooltip is asked for, so it tells the state of the content pass at
    // that moment. Away from the cells a tooltip still showing is taken down.
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (const auto cell = cellAt(help->pos()))
            QToolTip::showText(help->globalPos(), shownText(describe(*cell * perCell, std::min(shown.blocks - 1, (*cell + 1) * perCell - 1))), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}
