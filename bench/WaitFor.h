#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// Runs the event loop until `done` or `limitMs` have passed. The loop sleeps between events, as
// the window's does: a loop that polls would take a core from the reader.
inline bool waitFor(const std::function<bool()>& done, qint64 limitMs = 600000)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick; // wakes the loop to look at `done` when nothing else does
    tick.start(50);
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}
