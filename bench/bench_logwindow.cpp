// Throughput of the log window: the producer side (threads logging into a hidden window) and
// the drain (a full queue moved into a full view). Prints lines per second; run it on an idle
// machine, e.g.  QT_QPA_PLATFORM=offscreen build/bench/bench_logwindow [capacity, 10000]
#include "core/Log.h"
#include "ui/LogUnit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return -1;
}

int viewLines(const TfrmLog& window)
{
    const auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("redMain"));
    return view->document()->blockCount() - 1;
}

void producers()
{
    constexpr int threadCount = 4;
    constexpr int totalLines = 250000;
    TfrmLog window; // hidden: lines wait in the queue, at most its capacity
    window.maxUiLogLines = 1000;
    CLog* log = CSingleton<CLog>::Instance();
    log->callback = [&window](char* line) { window.OnLogLine(line); };

    const long before = residentKiB();
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < totalLines / threadCount; ++i)
                CSingleton<CLog>::Instance()->Write("producer %d line %d", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const long after = residentKiB();

    window.show();
    window.tmrUpdateTimer();
    std::printf("producers: %d threads, %d lines in %.3f s: %.0f lines/s; resident memory %+ld KiB; "
                "view after one drain: %d lines (capacity 1000)\n",
                threadCount, totalLines, seconds, totalLines / seconds, after - before,
                viewLines(window));
    log->callback = nullptr;
}

// The view holds `capacity` lines; each round queues as many again, so one drain adds and
// trims `capacity` lines. Doubling it should double the time, not quadruple it.
void drain(int capacity)
{
    TfrmLog window;
    window.maxUiLogLines = capacity;
    window.show();
    auto fill = [&window, capacity](int round) {
        for (int i = 0; i < capacity; ++i) {
            QByteArray line = "2026-12-15 10:00:00.000 round " + QByteArray::number(round)
                              + " line " + QByteArray::number(i) + "\n";
            window.OnLogLine(line.data());
        }
    };
    fill(0);
    window.tmrUpdateTimer(); // the view now holds a full capacity

    for (int round = 1; round <= 5; ++round) {
        fill(round);
        QElapsedTimer timer;
        timer.start();
        window.tmrUpdateTimer(); // adds 10,000 lines and trims 10,000
        window.findChild<QPlainTextEdit*>(QStringLiteral("redMain"))->viewport()->repaint();
        const double seconds = timer.nsecsElapsed() / 1e9;
        std::printf("drain round %d: %d queued lines into a full view of %d in %.3f s: %.0f lines/s "
                    "(view now %d lines)\n",
                    round, capacity, capacity, seconds, capacity / seconds, viewLines(window));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    producers();
    drain(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000);
    CSingleton<CLog>::Release();
    return 0;
}
