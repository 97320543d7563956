// Saving blocks off a failing disk against GNU ddrescue: the test file system's disk (reads go
// straight to it) with a bad area of scattered sectors, each read that touches one taking a while
// before it fails, as on a real disk; saved by File > Save blocks (read in the reader process,
// written by the window) and by ddrescue told to try bad sectors again as often, alternating, best of several. Says
// how many bytes each got off the disk, read from its map, and the time each took. Needs root
// and /dev/fuse.
//     QT_QPA_PLATFORM=offscreen build/bench/bench_rescue [folder, /var/tmp] [runs, 3] [ms a bad read takes, 20]
#include "support/SlowDisk.h"
#include "WaitFor.h"
#include "volume/BlockSaver.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr int Blocks = 262144; // 128 MiB
constexpr qint64 Size = qint64(Blocks) * 512;


// Bytes a map says are saved, -1 when it cannot be read.
qint64 savedBytes(const QString& mapPath)
{
    QFile file(mapPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    std::string error;
    const auto map = core::RescueMap::parse(file.readAll().toStdString(), Size, error);
    return map ? map->bytesWith(core::RescueMap::Finished, 0, Size) : -1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    volume::ReaderClient::setExecutable(MORVANE_READER);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/var/tmp");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int badMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;

    // A bad area in the middle of the disk: 8 MiB where one sector in about 300 fails, some of
    // them next to each other; and a few lone bad sectors elsewhere.
    SlowDisk::Options options;
    options.blocks = Blocks;
    for (qint64 block = 100000; block < 116384; block += 293) {
        options.failing << block;
        if (block % 3 == 0)
            options.failing << block + 1;
    }
    for (const qint64 block : {5000, 60001, 200000, 250003})
        options.failing << block;
    for (const qint64 block : options.failing)
        options.slow << qMakePair(block, badMs);
    if (qEnvironmentVariableIsSet("CLEAN")) { options.failing.clear(); options.slow.clear(); }
    SlowDisk disk(options);
    if (!disk.error().isEmpty()) {
        std::printf("%s\n", qPrintable(disk.error()));
        return 1;
    }

    const QString ours = folder + QStringLiteral("/morvane-bench-rescue.out");
    const QString theirs = folder + QStringLiteral("/morvane-bench-rescue.dd");
    volume::Session session(disk.file(), false);
    bool opened = false;
    QObject::connect(&session, &volume::Session::opened, [&] { opened = true; });
    session.open();
    waitFor([&] { return opened; }, 1200000);
    volume::BlockSaver saver(&session);
    bool finished = false;
    QObject::connect(&saver, &volume::BlockSaver::finished, [&] { finished = true; });

    double best = 1e9, bestDd = 1e9;
    qint64 savedOurs = -1, savedTheirs = -1;
    bool same = true; // the two copies, byte for byte
    for (int i = 0; i < runs; ++i) {
        QFile::remove(ours);
        QFile::remove(ours + QStringLiteral(".map"));
        volume::BlockSaver::Request request;
        request.target = ours;
        request.to = Size;
        QString reason;
        finished = false;
        QElapsedTimer clock;
        clock.start();
        if (!saver.start(request, reason)) {
            std::printf("%s\n", qPrintable(reason));
            return 1;
        }
        waitFor([&] { return finished; }, 1200000);
        best = std::min(best, clock.nsecsElapsed() / 1e9);
        savedOurs = savedBytes(ours + QStringLiteral(".map"));

        QFile::remove(theirs);
        QFile::remove(theirs + QStringLiteral(".map"));
        clock.restart();
        QProcess ddrescue;
        bool done = false;
        QObject::connect(&ddrescue, &QProcess::finished, [&] { done = true; });
        ddrescue.start(QStringLiteral("ddrescue"), {QStringLiteral("-q"), QStringLiteral("-r%1").arg(request.retries), disk.file(), theirs, theirs + QStringLiteral(".map")});
        // The test file system says what it serves on a pipe that only this loop drains.
        waitFor([&] { return done; }, 1200000);
        bestDd = std::min(bestDd, clock.nsecsElapsed() / 1e9);
        savedTheirs = savedBytes(theirs + QStringLiteral(".map"));
        same = same && QProcess::execute(QStringLiteral("cmp"), {QStringLiteral("-s"), ours, theirs}) == 0;
    }
    std::printf("saving 128 MiB of a disk with %lld bad sectors, each bad read taking %d ms (best of %d):\n"
                "  Save blocks  %.3f s, %lld bytes saved\n"
                "  ddrescue     %.3f s, %lld bytes saved\n"
                "  time: %.2fx ddrescue's (goal: at most 1.2x); bytes: %lld more than ddrescue (goal: at least 0)\n"
                "  the copies are %s\n",
                static_cast<long long>(options.failing.size()), badMs, runs, best, static_cast<long long>(savedOurs), bestDd,
                static_cast<long long>(savedTheirs), best / bestDd, static_cast<long long>(savedOurs - savedTheirs),
                same ? "the same, byte for byte" : "NOT the same");
    session.close();
    QCoreApplication::processEvents();
    for (const QString& path : {ours, theirs}) {
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".map"));
    }
    return 0;
}
