#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

class BlockGrid;
class GridLink;
class LocationBar;
class ReadStatus;
class QWidget;
class TfrmSaveBlocks;
namespace volume {
class Session;
}

// File ▸ Save blocks for the session on show: the dialog is made when first asked for, offers
// the range the user most likely means, and its start and outcome go to the log and the status
// bar.
class SaveTool : public QObject, public Tool {
    Q_OBJECT

public:
    SaveTool(QWidget* window, BlockGrid* grid, LocationBar* location, GridLink* gridLink, ReadStatus* readStatus);

    void setSession(volume::Session* session) override;
    // Opens the dialog (a warning when no volume is open).
    void open();

private:
    QWidget* window;
    BlockGrid* grid;
    LocationBar* location;
    GridLink* gridLink;
    ReadStatus* readStatus;
    QPointer<volume::Session> session;
    TfrmSaveBlocks* dialog = nullptr;
};
