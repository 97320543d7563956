#pragma once

#include "volume/DiskMap.h"

#include <QColor>
#include <QHash>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QScrollBar;

// The whole volume drawn as a grid of cells, each standing for a run of blocks, in reading
// order. Each layer shown is a stripe of every cell: layout (partitions and file systems as
// bands), allocation, content (with the entropy as a graph below the cells too) and reading;
// the marks (the block on show, bookmarks, a search's hit, a comparison's differences) are
// drawn over them. The wheel and
// + / - zoom (down to one block a cell), Shift+wheel, the scroll bar, Page Up / Page Down scroll;
// the arrows move the current cell, Enter or a click goes to its first block. Hovering a cell
// tells its blocks and what they hold.
class DiskMapView : public QWidget {
    Q_OBJECT

public:
    enum Layer { Layout = 1, Allocation = 2, Content = 4, Reading = 8, Marks = 16 };

    explicit DiskMapView(QWidget* parent = nullptr);

    // What there is to draw: the volume's blocks and each layer's runs, in order.
    struct Picture {
        std::int64_t blocks = 0;
        std::vector<volume::MapRun> layout, allocation, content, reading;
        std::optional<std::int64_t> shown;   // the block on show
        std::vector<std::int64_t> bookmarks; // first blocks of bookmarks
        std::optional<std::int64_t> hit;     // a search's hit
        std::vector<std::pair<std::int64_t, std::int64_t>> differences; // blocks a comparison found differing, in order
    };
    void setPicture(Picture picture);
    // Another block is on show: only its mark moves (and the map scrolls to it).
    void setShown(std::optional<std::int64_t> block);
    const Picture& picture() const { return shown; }
    void setLayers(int layers);
    int layers() const { return enabled; }
    // Blocks a cell stands for now.
    std::int64_t blocksPerCell() const { return perCell; }
    void zoomIn();
    void zoomOut();
    // Scrolls so that `block`'s cell is in sight.
    void reveal(std::int64_t block);
    // Where the cell that holds `block` is drawn, when it is in sight.
    std::optional<QRect> cellRectOf(std::int64_t block) const;
    // The words for blocks [first, last] (a cell, or a band): what they hold in each layer.
    QString describe(std::int64_t first, std::int64_t last) const;
    // The current cell's first block.
    std::int64_t currentBlock() const { return current * perCell; }
    // The legend of the layers shown: (words, colour), each partition and file system on the
    // map by its words, then the other layers' kinds.
    std::vector<std::pair<QString, QColor>> legend() const;
    // What a cell stands for and which blocks are in sight, in words.
    QString scale() const;
    // The map as drawn, with its legend and its scale below it: what is saved as PNG.
    QImage pictureWithLegend();

signals:
    void goToRequested(std::int64_t block);
    // The cell hovered or made current, in words.
    void told(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    int columns() const;
    int visibleRows() const;
    std::int64_t cells() const;
    std::int64_t fitZoom() const; // the blocks a cell stands for when the whole volume is in sight
    void setZoom(std::int64_t blocks, std::int64_t keep);
    void updateScroll();
    std::optional<std::int64_t> cellAt(QPoint at) const;
    QRect cellRect(std::int64_t cell) const;
    void setCurrent(std::int64_t cell);
    int graphHeight() const;
    QColor layoutColour(const volume::MapRun& run) const;

    Picture shown;
    QHash<QString, QColor> bands; // a colour for each partition and file system, by its words
    int enabled = Layout | Allocation | Content | Reading | Marks;
    std::int64_t perCell = 1;
    std::int64_t firstRow = 0;
    std::int64_t current = 0;
    bool fitted = true; // zoomed to the whole volume (kept so on a resize)
    QScrollBar* scroll;
};
