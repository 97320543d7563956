// Saving blocks against dd: 1 GiB of a loop device saved to a file by File > Save blocks (read
// in the reader process, written by the window) and by `dd iflag=direct bs=1M`, alternating,
// best of several; the image in the page cache, the copies on the same file system. Needs root
// for the loop device.
//     QT_QPA_PLATFORM=offscreen build/bench/bench_save [folder, /var/tmp] [runs, 3]
#include "WaitFor.h"
#include "volume/BlockSaver.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr qint64 Size = 1LL << 30;


QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(600000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    volume::ReaderClient::setExecutable(MORVANE_READER);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/var/tmp");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const QString image = folder + QStringLiteral("/morvane-bench-save.img");
    {
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(4 << 20, Qt::Uninitialized);
        QRandomGenerator random(11);
        for (qint64 at = 0; at < Size; at += chunk.size()) {
            random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            file.write(chunk);
        }
    }
    const QString loop = run(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image});
    if (!loop.startsWith(QLatin1String("/dev/loop"))) {
        std::printf("cannot make a loop device (root is needed)\n");
        return 1;
    }
    const QString ours = folder + QStringLiteral("/morvane-bench-save.out");
    const QString theirs = folder + QStringLiteral("/morvane-bench-save.dd");
    volume::Session session(loop, false);
    bool opened = false;
    QObject::connect(&session, &volume::Session::opened, [&] { opened = true; });
    session.open();
    waitFor([&] { return opened; });
    volume::BlockSaver& saver = session.saver();
    // While a save runs, the grid is still answered: how long a block takes then, asked every
    // 20 ms (the answers come from the page cache).
    std::vector<double> answerMs;
    QElapsedTimer asked;
    QRandomGenerator pick(5);
    QTimer asker;
    asker.setInterval(20);
    QObject::connect(&asker, &QTimer::timeout, [&] {
        if (!session.isReading()) {
            asked.start();
            session.show(static_cast<std::int64_t>(pick.bounded(static_cast<quint32>(Size / 512))));
        }
    });
    QObject::connect(&session, &volume::Session::blockRead, [&] {
        if (asker.isActive())
            answerMs.push_back(asked.nsecsElapsed() / 1e6);
    });
    bool finished = false;
    QObject::connect(&saver, &volume::BlockSaver::finished, [&] { finished = true; });
    // A save ends with its copy on the disk (so that a map that says "finished" is true): dd is
    // timed so too (conv=fsync), and without, when it ends with the copy in the page cache.
    double best = 1e9, bestDd = 1e9, bestDdUnsynced = 1e9;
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
            break;
        }
        asker.start();
        waitFor([&] { return finished; });
        asker.stop();
        best = std::min(best, clock.nsecsElapsed() / 1e9);

        for (const bool sync : {true, false}) {
            QFile::remove(theirs);
            QStringList arguments = {QStringLiteral("if=") + loop, QStringLiteral("of=") + theirs, QStringLiteral("iflag=direct"),
                                     QStringLiteral("bs=1M"), QStringLiteral("status=none")};
            if (sync)
                arguments << QStringLiteral("conv=fsync");
            clock.restart();
            run(QStringLiteral("dd"), arguments);
            double& fastest = sync ? bestDd : bestDdUnsynced;
            fastest = std::min(fastest, clock.nsecsElapsed() / 1e9);
        }
    }
    std::printf("saving 1 GiB of a loop device (best of %d):\n  Save blocks                       %.3f s (%.0f MB/s)\n"
                "  dd iflag=direct bs=1M conv=fsync  %.3f s (%.0f MB/s): %.2fx (goal: at least 0.9x)\n"
                "  dd iflag=direct bs=1M             %.3f s (%.0f MB/s): %.2fx, its copy still in the page cache\n",
                runs, best, Size / best / 1e6, bestDd, Size / bestDd / 1e6, bestDd / best, bestDdUnsynced,
                Size / bestDdUnsynced / 1e6, bestDdUnsynced / best);
    std::sort(answerMs.begin(), answerMs.end());
    if (!answerMs.empty())
        std::printf("a block for the grid while saving (%zu asked): median %.2f ms, 99th percentile %.2f ms, slowest %.2f ms\n",
                    answerMs.size(), answerMs[answerMs.size() / 2], answerMs[answerMs.size() * 99 / 100], answerMs.back());
    session.close();
    QCoreApplication::processEvents();
    run(QStringLiteral("losetup"), {QStringLiteral("-d"), loop});
    QFile::remove(image);
    QFile::remove(ours);
    QFile::remove(ours + QStringLiteral(".map"));
    QFile::remove(theirs);
    return 0;
}
