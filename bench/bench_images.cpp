// Disks in images and on servers against the same disk in a plain file, side by side in one run
// (files in the page cache):
//   - block switches (a jump to a block far away, then the next block) of a file and of the same
//     file served by nbdkit over TCP on 127.0.0.1;
//   - a search of 1 GiB of random bytes for a pattern 4 KiB before the end, in the raw file and in
//     a qcow2 made of it by qemu-img (served by qemu-nbd).
//     QT_QPA_PLATFORM=offscreen build/bench/bench_images [folder, /var/tmp] [switches, 2000]
#include "RandomImage.h"
#include "WaitFor.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 Size = RandomImageSize;


struct Opened {
    volume::Session session;
    bool ready = false;
    explicit Opened(const QString& path)
    {
        QObject::connect(&session, &volume::Session::opened, [this] { ready = true; });
        session.open(path, false);
        waitFor([this] { return ready; }, 60000);
    }
};

// Seconds a switch takes on average: `switches` shows, half of them jumps to a random block,
// half the block after it (paging), each waited for.
double switches(volume::Session& session, int count)
{
    int answered = 0;
    auto connection = QObject::connect(&session, &volume::Session::blockRead, [&] { ++answered; });
    QRandomGenerator random(11);
    QElapsedTimer clock;
    clock.start();
    std::int64_t block = 0;
    for (int i = 0; i < count; ++i) {
        block = i % 2 == 0 ? random.bounded(static_cast<int>(Size / 512 - 1)) : block + 1;
        session.show(block);
        waitFor([&] { return answered > i; });
    }
    QObject::disconnect(connection);
    return clock.nsecsElapsed() / 1e9 / count;
}

double search(volume::Session& session)
{
    std::optional<volume::SearchOutcome> outcome;
    auto connection = QObject::connect(&session, &volume::Session::searchFinished,
                                       [&](const volume::SearchOutcome& o) { outcome = o; });
    volume::SearchRequest request;
    request.pattern = std::make_shared<const core::ByteSearch>(std::vector<std::uint8_t>(Needle.begin(), Needle.end()));
    request.size = Size;
    QElapsedTimer clock;
    clock.start();
    session.startSearch(request);
    waitFor([&] { return outcome.has_value(); });
    QObject::disconnect(connection);
    if (!outcome || outcome->hit != Size - 4096)
        return -1;
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    volume::ReaderClient::setExecutable(MORVANE_READER);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/var/tmp");
    const int count = argc > 2 ? std::max(2, std::atoi(argv[2])) : 2000;
    const QString raw = folder + QStringLiteral("/morvane-bench-images.raw");
    const QString qcow2 = folder + QStringLiteral("/morvane-bench-images.qcow2");
    const QString pidFile = folder + QStringLiteral("/morvane-bench-nbdkit.pid");
    if (!writeRandomImage(raw)
        || QProcess::execute(QStringLiteral("qemu-img"), {QStringLiteral("convert"), QStringLiteral("-f"), QStringLiteral("raw"),
                                                          QStringLiteral("-O"), QStringLiteral("qcow2"), raw, qcow2})
               != 0) {
        std::printf("cannot make the images in %s\n", qPrintable(folder));
        return 1;
    }
    const int port = 30000 + static_cast<int>(::getpid() % 20000);
    QFile::remove(pidFile);
    QProcess server;
    server.start(QStringLiteral("nbdkit"), {QStringLiteral("-f"), QStringLiteral("--exit-with-parent"), QStringLiteral("-P"), pidFile,
                                            QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                            QString::number(port), QStringLiteral("-r"), QStringLiteral("file"), raw});
    if (!waitFor([&] { return QFileInfo(pidFile).size() > 0; }, 10000)) {
        std::printf("nbdkit did not start\n");
        return 1;
    }

    double local = 1e9, remote = 1e9, rawSearch = 1e9, qcowSearch = 1e9;
    for (int round = 0; round < 3; ++round) { // alternating, so that both see the same machine
        {
            Opened file(raw);
            local = std::min(local, switches(file.session, count));
        }
        {
            Opened nbd(QStringLiteral("nbd://127.0.0.1:%1/").arg(port));
            remote = std::min(remote, switches(nbd.session, count));
        }
    }
    {
        Opened file(raw);
        Opened vm(qcow2);
        for (int round = 0; round < 3; ++round) {
            rawSearch = std::min(rawSearch, search(file.session));
            qcowSearch = std::min(qcowSearch, search(vm.session));
        }
    }
    std::printf("block switch (a jump, then the next block; %d switches, best of 3):\n", count);
    std::printf("  local file %.1f us   NBD on 127.0.0.1 %.1f us   %.2fx the local time (goal: at most 1.5x)\n", local * 1e6,
                remote * 1e6, remote / local);
    std::printf("search of 1 GiB of random bytes (best of 3):\n");
    std::printf("  raw %.3f s   qcow2 through qemu-nbd %.3f s   %.2fx the raw speed (goal: at least 0.5x)\n", rawSearch,
                qcowSearch, rawSearch / qcowSearch);
    server.kill();
    server.waitForFinished();
    QFile::remove(raw);
    QFile::remove(qcow2);
    QFile::remove(pidFile);
    return 0;
}
