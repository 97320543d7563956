// Disks in images and on servers against the same disk in a plain file, side by side in one run
// (files in the page cache):
//   - block switches (a jump to a block far away, then the next block) of a file, of qcow2, VMDK,
//     VHDX, dynamic VHD and VDI images made of it by qemu-img (read in the reader), and of the file
//     served by nbdkit over TCP on 127.0.0.1;
//   - a search of 1 GiB of random bytes for a pattern 4 KiB before the end, in the raw file and in
//     the images, beside `qemu-img convert` of the qcow2 into qemu's null device.
//     QT_QPA_PLATFORM=offscreen build/bench/bench_images [folder, /var/tmp] [switches, 2000]
#include "RandomImage.h"
#include "WaitFor.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"
#include "volume/jobs/JobHandle.h"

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
        : session(path, false)
    {
        QObject::connect(&session, &volume::Session::opened, [this] { ready = true; });
        session.open();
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
    std::optional<protocol::SearchOutcome> outcome;
    volume::JobHandle<protocol::jobs::SearchJob> search(session.jobs());
    search.onResult = [&](const protocol::SearchOutcome& o) { outcome = o; };
    protocol::jobs::SearchJob::Params request;
    request.pattern.assign(Needle.begin(), Needle.end());
    request.size = Size;
    QElapsedTimer clock;
    clock.start();
    search.start(request);
    waitFor([&] { return outcome.has_value(); });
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
    const QString pidFile = folder + QStringLiteral("/morvane-bench-nbdkit.pid");
    struct Image {
        const char* name;
        QStringList options;
        QString path;
        double switchTime = 1e9;
        double searchTime = 1e9;
    };
    std::vector<Image> images{{"qcow2", {QStringLiteral("-O"), QStringLiteral("qcow2")}, {}},
                              {"VMDK", {QStringLiteral("-O"), QStringLiteral("vmdk")}, {}},
                              {"VHDX", {QStringLiteral("-O"), QStringLiteral("vhdx")}, {}},
                              {"VHD (dynamic)", {QStringLiteral("-O"), QStringLiteral("vpc"), QStringLiteral("-o"), QStringLiteral("force_size=on")}, {}},
                              {"VDI", {QStringLiteral("-O"), QStringLiteral("vdi")}, {}}};
    if (!writeRandomImage(raw)) {
        std::printf("cannot make the images in %s\n", qPrintable(folder));
        return 1;
    }
    for (Image& image : images) {
        image.path = folder + QStringLiteral("/morvane-bench-images.") + image.options[1];
        if (QProcess::execute(QStringLiteral("qemu-img"), QStringList{QStringLiteral("convert"), QStringLiteral("-f"), QStringLiteral("raw")}
                                                              + image.options + QStringList{raw, image.path})
            != 0) {
            std::printf("cannot make the images in %s\n", qPrintable(folder));
            return 1;
        }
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

    double local = 1e9, remote = 1e9, rawSearch = 1e9, convert = 1e9;
    for (int round = 0; round < 3; ++round) { // alternating, so that all see the same machine
        {
            Opened file(raw);
            local = std::min(local, switches(file.session, count));
            rawSearch = std::min(rawSearch, search(file.session));
        }
        for (Image& image : images) {
            Opened vm(image.path);
            image.switchTime = std::min(image.switchTime, switches(vm.session, count));
            image.searchTime = std::min(image.searchTime, search(vm.session));
        }
        {
            Opened nbd(QStringLiteral("nbd://127.0.0.1:%1/").arg(port));
            remote = std::min(remote, switches(nbd.session, count));
        }
        QElapsedTimer clock;
        clock.start();
        // Into qemu's null device: every byte is read and nothing is written anywhere.
        if (QProcess::execute(QStringLiteral("qemu-img"),
                              {QStringLiteral("convert"), QStringLiteral("-n"), QStringLiteral("-f"), QStringLiteral("qcow2"), images[0].path,
                               QStringLiteral("--target-image-opts"), QStringLiteral("driver=null-co,size=%1").arg(Size)})
            == 0)
            convert = std::min(convert, clock.nsecsElapsed() / 1e9);
    }
    std::printf("block switch (a jump, then the next block; %d switches, best of 3; goal for images: at most 1.1x):\n", count);
    std::printf("  raw file %.1f us\n", local * 1e6);
    for (const Image& image : images)
        std::printf("  %-14s %.1f us   %.2fx\n", image.name, image.switchTime * 1e6, image.switchTime / local);
    std::printf("  NBD on 127.0.0.1 %.1f us   %.2fx\n", remote * 1e6, remote / local);
    std::printf("search of 1 GiB of random bytes (best of 3; goal: at least 0.5x the raw speed):\n");
    std::printf("  raw file %.3f s\n", rawSearch);
    for (const Image& image : images)
        std::printf("  %-14s %.3f s   %.2fx the raw speed\n", image.name, image.searchTime, rawSearch / image.searchTime);
    std::printf("  qemu-img convert of the qcow2 to nothing (its null device): %.3f s (the search of the qcow2 is %.2fx its speed; goal: at least 1x)\n",
                convert, convert / images[0].searchTime);
    server.kill();
    server.waitForFinished();
    QFile::remove(raw);
    for (const Image& image : images)
        QFile::remove(image.path);
    QFile::remove(pidFile);
    return 0;
}
