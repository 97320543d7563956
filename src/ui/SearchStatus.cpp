#include "ui/SearchStatus.h"

#include "core/BlockMath.h"
#include "volume/Session.h"

#include "ui/StatusMessage.h"

SearchStatus::SearchStatus(StatusMessage* statusBar, const volume::Session* volumeSearch, QObject* parent)
    : QObject(parent)
    , bar(statusBar)
    , search(volumeSearch)
{
    timer.setInterval(IntervalMs);
    connect(&timer, &QTimer::timeout, this, &SearchStatus::tick);
}

void SearchStatus::started(std::int64_t rangeBytes)
{
    range = rangeBytes;
    timer.start();
    tick();
}

void SearchStatus::stopped() { timer.stop(); }

void SearchStatus::tick()
{
    const volume::Session::Progress now = search->searchProgress();
    QString text = tr("Searching");
    if (range > 0)
        text += tr(": %1 %").arg(static_cast<int>(static_cast<double>(now.done) * 100.0 / static_cast<double>(range)));
    text += tr(" \u2014 block %1").arg(now.position / blockmath::BlockSize);
    if (now.elapsedMs > 0) {
        const double megabytesPerSecond = static_cast<double>(now.done) / 1e6 / (static_cast<double>(now.elapsedMs) / 1000.0);
        text += tr(" \u2014 %1 MB/s").arg(megabytesPerSecond, 0, 'f', 0);
    }
    text += tr(" \u2014 Esc stops");
    bar->show(text);
}
