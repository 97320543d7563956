#pragma once

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <memory>

namespace Ui {
class TfrmSaveBlocks;
}
namespace volume {
class BlockSaver;
}

// File > Save blocks...: a range of blocks, the file to save them to and the fill for what
// cannot be read; then the save's progress (bytes, rate, unreadable so far, time left) with
// Cancel. It stays open beside the main window while the save runs; closed, the save goes on
// and File > Save blocks brings it back.
class TfrmSaveBlocks : public QDialog {
    Q_OBJECT

public:
    explicit TfrmSaveBlocks(QWidget* parent = nullptr);
    ~TfrmSaveBlocks() override;

    // The saver of the volume on show; none: no volume is open (and Start refuses).
    void setSaver(volume::BlockSaver* saver);

    // The range offered, blocks `first` to `last`; the fields keep what the user typed while
    // a save runs.
    void offer(std::int64_t first, std::int64_t last);

signals:
    // A line for the log.
    void logLine(const QString& line);

private:
    void btnStartClick();
    void btnBrowseClick();
    void showProgress();
    void saveFinished(bool cancelled, const QString& error);

    std::unique_ptr<Ui::TfrmSaveBlocks> ui;
    QPointer<volume::BlockSaver> saver;
};
