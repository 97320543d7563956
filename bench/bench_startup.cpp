// Start-up and memory of the window, against a bare Qt window of the same shape
// (bench_barewindow), alternating, in an X server with a window manager: the time from starting
// the program until its window is mapped, the resident memory and the shared libraries mapped
// once it is. The window's executable links none of the disk libraries; its reader starts when
// a volume opens, not at start-up.
//     xvfb-run -a build/bench/bench_startup [runs, 20]
#include "support/X11Desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    double ms = 0;
    double rssMiB = 0;
    int libraries = 0;
};

Sample startOnce(X11Desktop& desktop, const QString& program, const QString& title, const QString& folder)
{
    Sample sample;
    QProcess process;
    process.setWorkingDirectory(folder);
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    Window window = 0;
    while (!(window = desktop.findWindow(title)) && clock.elapsed() < 30000)
        QThread::usleep(1000);
    sample.ms = clock.nsecsElapsed() / 1e6;
    QThread::msleep(300); // settled
    const QString proc = QStringLiteral("/proc/%1/").arg(process.processId());
    QFile status(proc + QStringLiteral("status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                sample.rssMiB = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    QFile maps(proc + QStringLiteral("maps"));
    QSet<QByteArray> libraries;
    if (maps.open(QIODevice::ReadOnly))
        for (const QByteArray& line : maps.readAll().split('\n'))
            if (line.contains(".so"))
                libraries.insert(line.mid(line.indexOf('/')));
    sample.libraries = static_cast<int>(libraries.size());
    if (window)
        desktop.requestClose(window);
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished();
    return sample;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    X11Desktop desktop;
    QString error;
    if (!desktop.start(error)) {
        std::printf("%s\n", qPrintable(error));
        return 1;
    }
    const QString here = QCoreApplication::applicationDirPath();
    const QString morvane = QDir(here).filePath(QStringLiteral("../morvane"));
    const QString bare = QDir(here).filePath(QStringLiteral("bench_barewindow"));
    QTemporaryDir folder; // where the program keeps its settings for this run
    const QString copy = folder.filePath(QStringLiteral("morvane"));
    QFile::copy(morvane, copy);

    std::vector<double> programMs, bareMs, programRss, bareRss;
    int programLibraries = 0, bareLibraries = 0;
    for (int i = 0; i < runs; ++i) {
        const Sample p = startOnce(desktop, copy, QStringLiteral("Morvane"), folder.path());
        const Sample b = startOnce(desktop, bare, QStringLiteral("Bare window"), folder.path());
        programMs.push_back(p.ms);
        bareMs.push_back(b.ms);
        programRss.push_back(p.rssMiB);
        bareRss.push_back(b.rssMiB);
        programLibraries = p.libraries;
        bareLibraries = b.libraries;
    }
    std::printf("start-up until the window is mapped (median of %d): program %.1f ms, bare window %.1f ms: %.2fx "
                "(goal: at most 1.3x)\n",
                runs, median(programMs), median(bareMs), median(programMs) / median(bareMs));
    std::printf("resident memory once shown: program %.1f MiB, bare window %.1f MiB: %.2fx (goal: at most 1.2x)\n",
                median(programRss), median(bareRss), median(programRss) / median(bareRss));
    std::printf("shared libraries mapped: program %d, bare window %d\n", programLibraries, bareLibraries);
    return 0;
}
