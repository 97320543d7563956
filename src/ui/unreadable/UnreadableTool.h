#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

class GridLink;
class QWidget;
class TfrmUnreadable;
namespace volume {
class Session;
}

// View ▸ Unreadable sectors for the session on show: the list is made when first asked for,
// follows the session's map as it grows, and goes to a run's first block.
class UnreadableTool : public QObject, public Tool {
    Q_OBJECT

public:
    UnreadableTool(QWidget* window, GridLink* gridLink);

    void setSession(volume::Session* session) override;
    void open();

private:
    void showMap();

    QWidget* window;
    GridLink* gridLink;
    QPointer<volume::Session> session;
    TfrmUnreadable* dialog = nullptr;
};
