#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>

class StatusMessage;
namespace volume {
class Session;
}

// What the status bar says while a search runs, five times a second: how much of the range is
// searched, the block reached and the speed.
class SearchStatus : public QObject {
    Q_OBJECT

public:
    SearchStatus(StatusMessage* bar, const volume::Session* search, QObject* parent = nullptr);

    // A search of `rangeBytes` bytes (-1: as far as the volume goes) has begun.
    void started(std::int64_t rangeBytes);
    // It has ended; the status bar keeps its last words until someone says something else.
    void stopped();

    static constexpr int IntervalMs = 200;

private:
    void tick();

    StatusMessage* bar;
    const volume::Session* search;
    QTimer timer;
    std::int64_t range = -1;
};
