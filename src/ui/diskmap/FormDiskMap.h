#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <vector>

namespace Ui {
class TfrmDiskMap;
}
class DiskMapView;

// View ▸ Disk map: the map of the volume on show (DiskMapView) with the layers to show, its
// legend, what the cell under the pointer (or current) holds, the content pass's progress with
// Cancel, the runs of the map as a list a screen reader walks (Enter goes to a run's first
// block), and Save as PNG and Save runs as CSV. It fits a 1024 x 768 screen.
class TfrmDiskMap : public QDialog {
    Q_OBJECT

public:
    explicit TfrmDiskMap(QWidget* parent = nullptr);
    ~TfrmDiskMap() override;

    DiskMapView* view() const;
    // The content pass: `done` of `total` units, running or not, and what to say.
    void showContent(std::int64_t done, std::int64_t total, bool running, const QString& text);
    // The runs the list shows: first block and words each.
    struct Run {
        std::int64_t first = 0;
        QString text;
    };
    void showRuns(const std::vector<Run>& runs);
    // The legend follows what the map shows (its bands change with the volume).
    void updateLegend();

signals:
    void goToRequested(std::int64_t block);
    void contentRequested();
    void cancelContentRequested();
    void savePngRequested();
    void saveCsvRequested();

private:
    std::unique_ptr<Ui::TfrmDiskMap> ui;
    std::vector<Run> listed;
};
