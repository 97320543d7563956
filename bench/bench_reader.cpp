// What the reader process costs: the same work done in this process, as the window did it
// before, and through a reader process, side by side in one run (best of several, files in the
// page cache):
//   - a search of 1 GiB of random bytes for a pattern 4 KiB before the end;
//   - the layout and the file index of an ext4 image of many small files (made with mkfs.ext4 -d).
//     QT_QPA_PLATFORM=offscreen build/bench/bench_reader [folder, /var/tmp] [runs, 3]
#include "parsers/index/Index.h"
#include "parsers/LayoutProbe.h"
#include "platform/VolumeFile.h"
#include "reader/Server.h"
#include "RandomImage.h"
#include "WaitFor.h"
#include "volume/ReaderClient.h"
#include "reader/SearchRun.h"
#include "volume/Session.h"
#include "volume/jobs/JobHandle.h"

#include <QCoreApplication>
#include <QDir>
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

constexpr qint64 SearchSize = RandomImageSize;

double best(int runs, const std::function<bool()>& once)
{
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (!once())
            return -1;
        fastest = std::min(fastest, clock.nsecsElapsed() / 1e9);
    }
    return fastest;
}



std::shared_ptr<const reader::VolumeHandle> handleOf(const QString& path)
{
    const platform::FileHandle fd = platform::openExisting(QFile::encodeName(path).toStdString(), platform::FileAccess::Read);
    return fd == platform::InvalidHandle ? nullptr : std::make_shared<const reader::VolumeHandle>(fd);
}

void line(const char* what, double inProcess, double throughReader, const char* goal)
{
    std::printf("  %-28s in this process %8.3f s   through the reader %8.3f s   %5.2fx %s\n", what, inProcess,
                throughReader, inProcess / throughReader, goal);
}

void searches(const QString& folder, int runs)
{
    const QString path = folder + QStringLiteral("/morvane-bench-reader.img");
    if (!writeRandomImage(path)) {
        std::printf("cannot write %s\n", qPrintable(path));
        return;
    }
    const qint64 expected = SearchSize - 4096;
    // A copy for this process's own search: the reader holds the file, exclusively, for as
    // long as it is open.
    QFile::remove(path + QStringLiteral(".copy"));
    if (!QFile::copy(path, path + QStringLiteral(".copy"))) {
        std::printf("cannot copy %s\n", qPrintable(path));
        return;
    }
    protocol::SearchRequest request;
    request.pattern = std::make_shared<const core::ByteSearch>(std::vector<std::uint8_t>(Needle.begin(), Needle.end()));
    request.size = SearchSize;

    // One reader, opened once, as the window keeps it: its first search, in a process just
    // started, pays for the memory it touches first; the figure is the best of the rounds, as is
    // the one of this process.
    volume::Session session(path, false);
    bool opened = false;
    std::optional<protocol::SearchOutcome> outcome;
    QObject::connect(&session, &volume::Session::opened, [&] { opened = true; });
    volume::JobHandle<protocol::jobs::SearchJob> search(session.jobs());
    search.onResult = [&](const protocol::SearchOutcome& o) { outcome = o; };
    const auto asked = protocol::jobs::SearchJob::of(request);
    double inProcess = 1e9, throughReader = 1e9, first = 0;
    for (int round = 0; round < runs; ++round) { // alternating, so that both see the same machine
        const auto handle = handleOf(path + QStringLiteral(".copy"));
        std::atomic<bool> cancel{false};
        inProcess = std::min(inProcess, best(1, [&] {
            return reader::runSearch(handle, request, cancel, nullptr, {}).hit == expected;
        }));
        if (round == 0) {
            session.open();
            waitFor([&] { return opened; });
        }
        const double b = best(1, [&] {
            outcome.reset();
            search.start(asked);
            return waitFor([&] { return outcome.has_value(); }) && outcome->hit == expected;
        });
        if (round == 0)
            first = b;
        throughReader = std::min(throughReader, b);
    }
    std::printf("search of 1 GiB of random bytes:\n");
    line("search", inProcess, throughReader, "(goal: at least 0.9x)");
    std::printf("  (the reader's first search, in a process just started: %.3f s)\n", first);
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".copy"));
}

void indexes(const QString& folder, int runs)
{
    // 20,000 small files in 100 folders, in a 512 MiB ext4 image.
    const QString tree = folder + QStringLiteral("/morvane-bench-tree");
    const QString image = folder + QStringLiteral("/morvane-bench-ext4.img");
    QDir().mkpath(tree);
    for (int d = 0; d < 100; ++d) {
        const QString sub = tree + QStringLiteral("/d%1").arg(d);
        QDir().mkpath(sub);
        for (int f = 0; f < 200; ++f) {
            QFile file(sub + QStringLiteral("/f%1").arg(f));
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray(1000 + f * 10, 'x'));
        }
    }
    QFile::remove(image);
    if (QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-d"),
                                                         tree, image, QStringLiteral("512M")})
        != 0) {
        std::printf("mkfs.ext4 failed\n");
        return;
    }
    QDir(tree).removeRecursively();
    const std::int64_t size = 512LL << 20;

    // In this process: the probe, then the index. Through a reader: from the open to the layout
    // (the reader's start included), then from the layout to the index on hand in the window
    // (its transfer and checks included).
    std::vector<double> probeHere, indexHere, probeThere, indexThere;
    for (int round = 0; round < runs; ++round) {
        QElapsedTimer clock;
        waitFor([&] { return handleOf(image) != nullptr; }); // the last round's reader has let go
        clock.start();
        const platform::FileHandle fd = platform::openExisting(QFile::encodeName(image).toStdString(), platform::FileAccess::Read);
        const platform::FileHandle probeFd = platform::reopenForReading(fd);
        const layout::VolumeLayout found = layout::probe(probeFd, size);
        platform::closeHandle(probeFd);
        probeHere.push_back(clock.nsecsElapsed() / 1e9);
        clock.restart();
        auto handle = std::make_shared<const reader::VolumeHandle>(fd);
        for (const layout::Region& region : found.regions())
            if (region.kind == layout::Region::Kind::FileSystem)
                layout::indexFileSystem(reader::readerFor(handle), size, region, {});
        indexHere.push_back(clock.nsecsElapsed() / 1e9);
        handle.reset();

        volume::Session session(image, false);
        bool laidOut = false, indexed = false;
        QObject::connect(&session, &volume::Session::layoutFound, [&] { laidOut = true; });
        QObject::connect(&session, &volume::Session::indexing, [&](const QString& text) { indexed = text.isEmpty(); });
        clock.restart();
        session.open();
        waitFor([&] { return laidOut; });
        probeThere.push_back(clock.nsecsElapsed() / 1e9);
        clock.restart();
        waitFor([&] { return indexed; });
        indexThere.push_back(clock.nsecsElapsed() / 1e9);
    }
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("ext4 of 512 MiB with 20,000 files:\n");
    line("layout (reader's start incl.)", least(probeHere), least(probeThere), "");
    line("file index", least(indexHere), least(indexThere), "(goal: at least 0.91x, 1.1x the time)");
    QFile::remove(image);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    volume::ReaderClient::setExecutable(MORVANE_READER);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/var/tmp");
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    searches(folder, runs);
    indexes(folder, runs);
    return 0;
}
