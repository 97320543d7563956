#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

class LocationBar;
class QAction;
class QLabel;
class QStatusBar;
class QWidget;
namespace volume {
class Session;
}

// Back and Forward through the jumps made in the session on show (Alt+Left and Alt+Right,
// the Go menu, the mouse's back and forward buttons over the window). The status bar says
// where Back goes.
class HistoryTool : public QObject, public Tool {
    Q_OBJECT

public:
    // Back and Forward are also the last entries of `location`'s Go menu.
    HistoryTool(QWidget* window, QStatusBar* bar, LocationBar* location, QAction* back, QAction* forward);

    void setSession(volume::Session* session) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();

    QWidget* window;
    QAction* backAction;
    QAction* forwardAction;
    QLabel* label;
    QPointer<volume::Session> session;
};
