#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

#include "protocol/jobs/SearchJob.h"
#include "volume/jobs/JobHandle.h"

#include <cstddef>
#include <memory>

class BlockGrid;
class QAction;
class FindBar;
class QWidget;
class ReadStatus;
class SearchStatus;
class StatusMessage;
namespace volume {
class Session;
}

// Finding bytes in the volume on show: Ctrl+F opens the find bar, F3 and Shift+F3 find the next
// and the previous hit from the selected cell (or the start of the block on show), Esc stops a
// search or closes the bar. The search runs in the session's reader (a job of its kind); its progress is in the
// status bar, its outcome in the status bar and the log, and a hit is asked of the session for
// the grid with the found bytes marked.
class FindTool : public QObject, public Tool {
    Q_OBJECT

public:
    FindTool(FindBar* bar, BlockGrid* grid, ReadStatus* readStatus, StatusMessage* statusBar, QWidget* window);

    // Searches `session` from now on; none: no volume is open.
    void setSession(volume::Session* session) override;

    // Ctrl+F, F3 and Shift+F3 are `findAction`, `nextAction` and `previousAction`; Esc is the
    // window's own, made here.
    void bindActions(QAction* findAction, QAction* nextAction, QAction* previousAction);

    void open();
    void find(bool forward);
    // Esc: stops the search under way, or else closes the bar.
    void stopOrClose();

private:
    bool searching() const;
    void unreadable(std::int64_t first, std::int64_t last, int error);
    void finished(const protocol::SearchOutcome& outcome);

    FindBar* bar;
    BlockGrid* grid;
    ReadStatus* readStatus;
    SearchStatus* status;
    QWidget* window;
    QPointer<volume::Session> session;
    std::unique_ptr<volume::JobHandle<protocol::jobs::SearchJob>> search; // on the session's reader
    std::size_t searchLength = 0; // bytes in the pattern of the search under way
};
