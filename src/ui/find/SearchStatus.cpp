/*
 * Reports a running search in the status bar as one line of text. setProgress supplies the
 * callback that is asked for the figures, started shows the first line and sets the timer going,
 * and each timeout builds the line afresh in tick. The callback has to be set before started,
 * because setting it stops the timer.
 */
#include "ui/find/SearchStatus.h"

#include "core/BlockMath.h"

#include "ui/StatusMessage.h"

#include <algorithm>

SearchStatus::SearchStatus(StatusMessage* statusBar, QObject* parent)
    : QObject(parent)
    , bar(statusBar)
{
    timer.setInterval(IntervalMs);
    connect(&timer, &QTimer::timeout, this, &SearchStatus::tick);
}

void SearchStatus::started(std::int64_t rangeBytes)
{
    range = rangeBytes;
    timer.start();
    // Shows the first line at once, not one interval later; with no callback set, tick stops the
    // timer again.
    tick();
}

void SearchStatus::stopped() { timer.stop(); }

void SearchStatus::setProgress(std::function<volume::JobProgress()> progress)
{
    search = std::move(progress);
    stopped();
}

QString SearchStatus::timeText(std::int64_t seconds)
{
    // More bytes done than the range holds make the time left negative; it then reads 0 s.
    seconds = std::max<std::int64_t>(seconds, 0);
    if (seconds < 60)
        return tr("%1 s").arg(seconds);
    if (seconds < 3600)
        return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    // 7800 s gives 2 h 10 min: 7800 / 60 is 130, and 130 % 60 is 10.
    return tr("%1 h %2 min").arg(seconds / 3600).arg(seconds / 60 % 60);
}

void SearchStatus::tick()
{
    if (!search) {
        stopped();
        return;
    }
    const volume::JobProgress now = search();
    QString text = tr("Searching");
    if (range > 0)
        text += tr(": %1 %").arg(static_cast<int>(static_cast<double>(now.done) * 100.0 / static_cast<double>(range)));
    text += tr(" \u2014 block %1").arg(now.position / blockmath::BlockSize);
    if (now.elapsedMs > 0) {
        const double bytesPerSecond = static_cast<double>(now.done) / (static_cast<double>(now.elapsedMs) / 1000.0);
        text += tr(" \u2014 %1 MB/s").arg(bytesPerSecond / 1e6, 0, 'f', 0);
        // Once a second has shown the pace: the time left at it.
        if (range > 0 && now.elapsedMs >= 1000 && bytesPerSecond > 0)
            text += tr(" \u2014 %1 left").arg(timeText(static_cast<std::int64_t>(static_cast<double>(range - now.done) / bytesPerSecond)));
    }
    text += tr(" \u2014 Esc stops");
    bar->show(text);
}
