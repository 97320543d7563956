#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

#include "volume/jobs/JobClient.h"

#include <functional>

class StatusMessage;

// What the status bar says while a search runs, five times a second: how much of the range is
// searched, the block reached, the speed and, from the first second on, the time left.
class SearchStatus : public QObject {
    Q_OBJECT

public:
    explicit SearchStatus(StatusMessage* bar, QObject* parent = nullptr);

    // Where the search told of has got to; none: nothing is searched.
    void setProgress(std::function<volume::JobProgress()> progress);

    // A search of `rangeBytes` bytes (-1: as far as the volume goes) has begun.
    void started(std::int64_t rangeBytes);
    // It has ended; the status bar keeps its last words until someone says something else.
    void stopped();

    static constexpr int IntervalMs = 200;
    // "42 s", "3 min 5 s", "2 h 10 min".
    static QString timeText(std::int64_t seconds);

private:
    void tick();

    StatusMessage* bar;
    std::function<volume::JobProgress()> search;
    QTimer timer;
    std::int64_t range = -1;
};
