// The disk map's costs, side by side in one run:
//   read     pread of a 1 GiB file of random bytes in the page cache, 4 MiB at a time (one thread)
//   content  the map's content pass over the same file (reader::runContent, in this process)
//   picture  a 16 TiB sparse image opened through its reader process until the map has drawn its
//            first picture (the layout found, the map drawn from what is known, offscreen)
// Prints the best of a few runs of each.
//     QT_QPA_PLATFORM=offscreen build/bench/bench_diskmap [folder, /var/tmp] [runs, 3]
#include "BestOf.h"
#include "platform/VolumeFile.h"
#include "reader/ContentRun.h"
#include "ui/diskmap/DiskMapView.h"
#include "volume/DiskMap.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t FileSize = 1LL << 30;
constexpr std::size_t Chunk = 4 << 20;

bool writeImage(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> buffer(Chunk);
    std::mt19937_64 generator(42);
    for (std::int64_t at = 0; at < FileSize; at += static_cast<std::int64_t>(Chunk)) {
        for (std::size_t i = 0; i < Chunk; i += 8) {
            const std::uint64_t value = generator();
            std::memcpy(buffer.data() + i, &value, 8);
        }
        if (::write(fd, buffer.data(), Chunk) != static_cast<ssize_t>(Chunk)) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

// Opens `path` in a session and waits until the map's first picture is drawn: seconds, or -1.
double firstPicture(const std::string& path)
{
    QElapsedTimer clock;
    clock.start();
    volume::Session session(QString::fromStdString(path), false);
    QEventLoop loop;
    bool failed = false;
    QObject::connect(&session, &volume::Session::layoutFound, &loop, &QEventLoop::quit);
    QObject::connect(&session, &volume::Session::layoutFailed, &loop, &QEventLoop::quit);
    QObject::connect(&session, &volume::Session::refused, &loop, [&] {
        failed = true;
        loop.quit();
    });
    QTimer::singleShot(30000, &loop, [&] {
        failed = true;
        loop.quit();
    });
    session.open();
    loop.exec();
    if (failed)
        return -1;
    volume::DiskMap map(&session);
    map.startContent();
    DiskMapView view;
    view.resize(820, 420);
    DiskMapView::Picture picture;
    picture.blocks = session.size() / 512;
    if (session.layout())
        picture.layout = volume::layoutRuns(*session.layout(), picture.blocks);
    picture.content = volume::contentRuns(map.units(), map.unitBytes(), picture.blocks);
    picture.reading = volume::readingRuns(session.unreadable(), nullptr, picture.blocks);
    view.setPicture(std::move(picture));
    const QPixmap drawn = view.grab();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    session.close();
    return drawn.isNull() ? -1 : seconds;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    volume::ReaderClient::setExecutable(MORVANE_READER);
    const std::string folder = argc > 1 ? argv[1] : "/var/tmp";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string path = folder + "/morvane-bench-diskmap.img";
    const std::string sparse = folder + "/morvane-bench-diskmap-16t.img";
    if (!writeImage(path)) {
        std::printf("cannot write %s\n", path.c_str());
        return 1;
    }
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // 16 TiB less 1 MiB: the most an ext4 file may be.
    const bool sparseMade = fd >= 0 && ::ftruncate(fd, (16LL << 40) - (1 << 20)) == 0;
    if (fd >= 0)
        ::close(fd);

    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(static_cast<std::uint8_t*>(std::aligned_alloc(4096, Chunk)), &std::free);
    const double read = best(runs, [&] {
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (std::int64_t at = 0; at < FileSize; at += static_cast<std::int64_t>(Chunk))
            if (::pread(in, buffer.get(), Chunk, at) != static_cast<ssize_t>(Chunk)) {
                ::close(in);
                return false;
            }
        ::close(in);
        return true;
    });
    const platform::FileHandle handle = platform::openExisting(path, platform::FileAccess::Read);
    const auto volume = std::make_shared<const reader::VolumeHandle>(handle);
    const double content = best(runs, [&] {
        protocol::ContentRequest request;
        request.size = FileSize;
        request.unitBytes = protocol::contentUnitFor(FileSize);
        std::atomic<bool> cancel{false};
        std::int64_t told = 0;
        const auto outcome = reader::runContent(volume, request, cancel, [&](std::int64_t, std::vector<protocol::ContentUnit>&& units) {
            told += static_cast<std::int64_t>(units.size());
        });
        return outcome.error == 0 && told == FileSize / request.unitBytes;
    });
    double picture = -1;
    if (sparseMade) {
        picture = 1e99;
        for (int i = 0; i < runs; ++i)
            picture = std::min(picture, firstPicture(sparse));
    }
    std::printf("The disk map, best of %d:\n", runs);
    std::printf("  read 1 GiB         %.3f s  (%.0f MB/s)\n", read, static_cast<double>(FileSize) / read / 1e6);
    std::printf("  content pass       %.3f s  (%.0f MB/s), %.2fx the speed of the read\n", content,
                static_cast<double>(FileSize) / content / 1e6, read / content);
    if (picture >= 0)
        std::printf("  16 TiB sparse image: first picture in %.3f s\n", picture);
    else
        std::printf("  16 TiB sparse image: could not be made or opened in %s\n", folder.c_str());
    ::unlink(path.c_str());
    ::unlink(sparse.c_str());
    return 0;
}
