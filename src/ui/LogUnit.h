#pragma once

#include "core/Mutex.h"

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace Ui {
class TfrmLog;
}
class QMenu;

// The log window. Lines arrive through OnLogLine from any thread and wait in a bounded queue;
// while the window is visible a 500 ms timer moves them into the view, which keeps at most
// maxUiLogLines lines (the newest).
class TfrmLog : public QWidget {
    Q_OBJECT

public:
    struct LogEntry {
        QColor color;
        QString text; // the line as received, line feed included
    };

    explicit TfrmLog(QWidget* parent = nullptr);
    ~TfrmLog() override;

    // Capacity of the queue and of the view, in lines. Set on the GUI thread only.
    std::atomic<std::uint32_t> maxUiLogLines{1000};

    // The logger's sink: queues one NUL-terminated line. Safe to call from any thread.
    void OnLogLine(char* line);
    // Appends an entry and drops the oldest one if that makes too many. Call with the lock held.
    void AddEntry(const QColor& color, const QString& text);

    // Moves the queued lines into the view while the window is visible (the timer's work).
    void tmrUpdateTimer();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void btnClearClick();
    void miCopyClick();
    void FormResize();
    // The number of log lines in the view; the empty line after the last line end is not one.
    int viewLineCount() const;

    std::unique_ptr<Ui::TfrmLog> ui;
    QMenu* pmenuRichEdit;
    QTimer tmrUpdate;
    const QColor clWindowText; // the system's window-text colour, read once on the GUI thread

    Mutex mutex; // guards entries
    std::deque<LogEntry> entries;
};
