#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class CompareTool;
class GridLink;
class ReadStatus;
class QWidget;
class TfrmDiskMap;
namespace volume {
class Comparison;
class DiskMap;
class Session;
}

// View ▸ Disk map for the session on show: the map is drawn at once from what is known (the
// layout, the indexes, what could not be read, a save's map, the marks) and filled in as the
// content pass (started when the map is first opened, kept with the session) reads; it follows
// the block on show, and a click goes to a cell's first block.
class DiskMapTool : public QObject, public Tool {
    Q_OBJECT

public:
    // The differences `comparisons` finds in the session on show are marked too.
    DiskMapTool(QWidget* window, GridLink* gridLink, ReadStatus* readStatus, const CompareTool* comparisons);

    void setSession(volume::Session* session) override;
    // View ▸ Disk map: says so when no volume is open.
    void open();

private:
    // The map of the session on show, which is open.
    void show();
    volume::DiskMap* mapOf(volume::Session* session);
    void redraw();
    void showProgress(const QString& text = QString());
    void savePng();
    void saveCsv();

    QWidget* window;
    GridLink* gridLink;
    ReadStatus* readStatus;
    QPointer<volume::Session> session;
    QPointer<volume::DiskMap> map;
    const CompareTool* comparisons;
    QPointer<const volume::Comparison> followed; // the comparison whose runs redraw the map
    TfrmDiskMap* dialog = nullptr;
    QTimer later; // redraws at most a few times a second while the content pass reads
    QString passText;
};
