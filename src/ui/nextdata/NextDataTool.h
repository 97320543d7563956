#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>

class LocationBar;
class QAction;
class QWidget;
class ReadStatus;
namespace volume {
class NextData;
class Session;
}

namespace ui {

// Go ▸ Next data block (Ctrl+J) and Previous data block (Ctrl+Shift+J): goes to the nearest
// block after (or before) the one on show that holds a byte other than 0, passing over runs of
// zeros and a sparse file's holes at once. The way there is a jump: Back returns.
class NextDataTool : public QObject, public Tool {
    Q_OBJECT

public:
    NextDataTool(QWidget* window, LocationBar* location, ReadStatus* readStatus);
    ~NextDataTool() override;

    void setSession(volume::Session* session) override;

private:
    void look(bool forward);
    void tick(); // where a long look has got to, in the status bar

    QAction* nextAction;
    QAction* previousAction;
    ReadStatus* readStatus;
    QPointer<volume::Session> session;
    std::unique_ptr<volume::NextData> data; // the session's
    QTimer ticker;
    bool forward = true;
};

} // namespace ui
