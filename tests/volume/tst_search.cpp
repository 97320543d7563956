// Searching a whole volume: files with hits placed at the edges that matter, a failing disk
// (the test file system), loop devices read directly with 512- and 4096-byte sectors, and a
// 4 TiB sparse file to cancel a search on.
#include "platform/VolumeFile.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "reader/SearchRun.h"
#include "support/JobSpy.h"
#include "volume/Session.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {


using Placements = QList<qint64>;

// Returns null when the open fails instead of failing the test itself, so callers can either check
// it once or poll it with QTRY_VERIFY until the volume can be opened.
std::shared_ptr<const reader::VolumeHandle> openHandle(const QString& path)
{
    const platform::FileHandle fd = platform::openExisting(QFile::encodeName(path).toStdString(), platform::FileAccess::Read);
    if (fd == platform::InvalidHandle)
        return nullptr;
    return std::make_shared<const reader::VolumeHandle>(fd);
}

// The pattern is built from the array's length, not up to a terminator, so zero bytes in it count
// like any others.
std::shared_ptr<const core::ByteSearch> patternOf(const QByteArray& bytes)
{
    return std::make_shared<const core::ByteSearch>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The two bytes where block n of the fixture files ends and block n + 1 begins: found nowhere
// else in a file of fewer than 256 blocks.
QByteArray blockSeam(qint64 n)
{
    // The seam starts on the last byte of block n, so a search finds it at (n + 1) * 512 - 1: for
    // block 40 that is 20991.
    QByteArray seam;
    seam.append(static_cast<char>(fixtureByte(n, 511)));
    seam.append(static_cast<char>(fixtureByte(n + 1, 0)));
    return seam;
}

} // namespace

// The tests work at two levels. Those that check exact ranges call reader::runSearch in this
// process on a handle of their own; those about signals, ids and cancelling go through a
// volume::Session, whose jobs JobSpy records. Where a test uses both on one disk, the first holder
// has to let go before the second opens it.
class TestSearch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void findsHitsAtTheEdges_data();
    void findsHitsAtTheEdges();
    void skipsUnreadableBlocks();
    void searchesLoopDevicesDirectly_data();
    void searchesLoopDevicesDirectly();
    void cancelsOnAHugeVolume();
    void cancellingASearchLeavesTheSave();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

// Qt Test runs this before each data row too, so every row starts with an empty directory and no
// volume.img left from the row before.
void TestSearch::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// The range is what the search covered, not only where it hit. Forwards it runs from the starting
// place to the end of the chunk where the hit was completed, cut at the file's end. Backwards,
// hits must start before the place, so the range begins up to 5 bytes beyond it, the rest of a
// 6-byte pattern that starts just below.
void TestSearch::findsHitsAtTheEdges_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<Placements>("placed"); // where the pattern is written
    QTest::addColumn<bool>("forward");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("hit"); // -1: none
    QTest::addColumn<qint64>("rangeStart");
    QTest::addColumn<qint64>("rangeEnd");
    // Chunks are 4096 bytes here, so that many lie in a small file.
    QTest::newRow("across a block boundary") << 20000 << Placements{510} << true << 0LL << 510LL << 0LL << 4096LL;
    // The hit covers bytes 8190 to 8195, so neither chunk holds it whole. It is complete only with
    // the chunk from 8192, hence the range's end at 12288.
    QTest::newRow("across a chunk boundary") << 20000 << Placements{8190} << true << 0LL << 8190LL << 0LL << 12288LL;
    // 19995 + 6 is 20001, the file's size: the hit ends on the very last byte, in a last chunk
    // that is shorter than 4096 bytes.
    QTest::newRow("in the last bytes") << 20001 << Placements{19995} << true << 0LL << 19995LL << 0LL << 20001LL;
    QTest::newRow("none") << 20000 << Placements{} << true << 0LL << -1LL << 0LL << 20000LL;
    // Forwards, a hit at the starting place counts. The range ends at 4096, not 512 + 4096: chunks
    // end at multiples of their size wherever the search starts.
    QTest::newRow("at the place itself") << 20000 << Placements{512, 9000} << true << 512LL << 512LL << 512LL << 4096LL;
    QTest::newRow("after the place") << 20000 << Placements{512, 9000} << true << 513LL << 9000LL << 513LL << 12288LL;
    QTest::newRow("nothing after the place") << 20000 << Placements{512} << true << 513LL << -1LL << 513LL << 20000LL;
    // Backwards, the hit at 9000 does not count from 9000, so a repeated search moves on to 100.
    // The range's end is 9000 + 5.
    QTest::newRow("backwards") << 20000 << Placements{100, 9000} << false << 9000LL << 100LL << 0LL << 9005LL;
    // From 9001 the hit at 9000 counts again. It lies in the chunk from 8192, so nothing below
    // that is covered, and the end is 9001 + 5.
    QTest::newRow("backwards, one past a hit") << 20000 << Placements{100, 9000} << false << 9001LL << 9000LL << 8192LL
                                               << 9006LL;
    // Going down, the chunk from 4096 holds only the hit's last three bytes; the chunk below
    // completes it. The end would be 20005 but is cut to the file's size.
    QTest::newRow("backwards across a chunk boundary") << 20000 << Placements{4093} << false << 20000LL << 4093LL << 0LL
                                                       << 20000LL;
    QTest::newRow("backwards, none") << 20000 << Placements{9000} << false << 8999LL << -1LL << 0LL << 9004LL;
}

void TestSearch::findsHitsAtTheEdges()
{
    QFETCH(int, fileSize);
    QFETCH(Placements, placed);
    QFETCH(bool, forward);
    QFETCH(qint64, from);
    QFETCH(qint64, hit);
    QFETCH(qint64, rangeStart);
    QFETCH(qint64, rangeEnd);
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the E would become part of it.
    const QByteArray pattern("\x7F" "ELF\x02\x01", 6);
    QByteArray bytes(fileSize, '\0');
    // Replacing six bytes by six keeps the file's size. All the rest is zero, so the pattern is
    // found only where it was placed.
    for (qint64 at : placed)
        bytes.replace(at, pattern.size(), pattern);
    const QString path = dir->filePath(QStringLiteral("volume.img"));
    QVERIFY(writeFile(path, bytes));
    const auto handle = openHandle(path);
    QVERIFY(handle);

    protocol::SearchRequest request;
    request.pattern = patternOf(pattern);
    request.forward = forward;
    request.from = from;
    request.size = fileSize;
    request.chunkSize = 4096;
    std::atomic<bool> cancel{false};
    reader::SearchProgress progress;
    const protocol::SearchOutcome outcome = reader::runSearch(handle, request, cancel, &progress, {});
    QCOMPARE(outcome.hit.value_or(-1), hit);
    QCOMPARE(outcome.rangeStart, rangeStart);
    QCOMPARE(outcome.rangeEnd, rangeEnd);
    QCOMPARE(outcome.unreadableBlocks, 0);
    // Progress must end at exactly the bytes covered, also when a hit stops the search early: 9006
    // - 8192 = 814 for the row one past a hit.
    QCOMPARE(progress.done.load(), rangeEnd - rangeStart);
}

void TestSearch::skipsUnreadableBlocks()
{
    SlowDisk::Options options;
    options.failing = {20};
    SlowDisk disk(options);
    // A machine that cannot provide the test disk skips the test; any other error of the disk
    // fails it.
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));

    // Through the object the window uses, in the reader process: the failing block is skipped
    // and told, the search goes on to the hit after it.
    volume::Session search(disk.file(), false);
    QSignalSpy opened(&search, &volume::Session::opened);
    JobSpy<protocol::jobs::SearchJob> job(search, volume::UnreadableMap::Reader::Search);
    QSignalSpy unreadable(&job, &JobSignals::unreadable);
    QSignalSpy finished(&job, &JobSignals::finished);
    search.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    protocol::SearchRequest request;
    request.pattern = patternOf(blockSeam(40));
    request.size = 64 * 512;
    job.handle.start(protocol::jobs::SearchJob::of(request));
    QVERIFY(job.handle.running());
    QVERIFY(finished.wait(20000));
    QVERIFY(!job.handle.running());
    auto outcome = job.results.at(0);
    QCOMPARE(outcome.hit.value_or(-1), 41 * 512 - 1);
    QCOMPARE(outcome.unreadableBlocks, 1);
    QCOMPARE(unreadable.size(), 1);
    // Block 20 fails alone, so both block numbers are 20.
    QCOMPARE(unreadable.at(0).at(0).value<std::int64_t>(), 20);
    QCOMPARE(unreadable.at(0).at(1).value<std::int64_t>(), 20);
    QCOMPARE(unreadable.at(0).at(2).toInt(), EIO);
    // The session has to be closed before this process opens the disk itself. The reader may let
    // go a little later, so the open below is tried until it succeeds.
    search.close();
    std::shared_ptr<const reader::VolumeHandle> handle;
    QTRY_VERIFY((handle = openHandle(disk.file())) != nullptr); // once the reader has let go

    // A hit that touches the unreadable block cannot be seen; the end says what was missed.
    std::atomic<bool> cancel{false};
    // This seam is the last byte of block 19 and the first of block 20, the failing one, so the
    // search runs to the end without a hit.
    request.pattern = patternOf(blockSeam(19));
    outcome = reader::runSearch(handle, request, cancel, nullptr, {});
    QVERIFY(!outcome.hit);
    QCOMPARE(outcome.unreadableBlocks, 1);
    QCOMPARE(outcome.rangeEnd, 64 * 512);
    // Backwards from the end, the search passes block 20 before it reaches the seam at 2047, so
    // the block is counted here as well.
    request.forward = false;
    request.from = 64 * 512;
    request.pattern = patternOf(blockSeam(3));
    outcome = reader::runSearch(handle, request, cancel, nullptr, {});
    QCOMPARE(outcome.hit.value_or(-1), 4 * 512 - 1);
    QCOMPARE(outcome.unreadableBlocks, 1);
}

void TestSearch::searchesLoopDevicesDirectly_data()
{
    QTest::addColumn<int>("sectorSize");
    QTest::newRow("512-byte sectors") << 512;
    QTest::newRow("4Kn") << 4096;
}

void TestSearch::searchesLoopDevicesDirectly()
{
    QFETCH(int, sectorSize);
    if (::geteuid() != 0)
        QSKIP("making a loop device needs root");
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 200)); // 25 sectors of 4096 bytes
    const QString loop = attachLoop(image, sectorSize);
    if (loop.isEmpty())
        QSKIP("this machine cannot make a loop device");
    // The handle is declared after this guard and so destroyed before it runs: the device is no
    // longer held open by it when it is detached.
    const auto detach = qScopeGuard([&loop] { detachLoop(loop); });

    const auto handle = openHandle(loop);
    QVERIFY(handle);
    QVERIFY(handle->readsDirectly());
    QCOMPARE(handle->sectorSize(), sectorSize);
    std::atomic<bool> cancel{false};
    protocol::SearchRequest request;
    request.size = 200 * 512;
    request.chunkSize = 8192; // many chunks, each whole sectors
    // Seam 7 lies across byte 4096, the edge between two 4096-byte sectors; seam 198 joins the
    // last two blocks of the device.
    for (qint64 seam : {0, 7, 8, 150, 198}) {
        request.pattern = patternOf(blockSeam(seam));
        request.forward = true;
        // A start inside a sector: the direct reads are of whole sectors, but the search may begin
        // at any byte.
        request.from = 1;
        protocol::SearchOutcome outcome = reader::runSearch(handle, request, cancel, nullptr, {});
        QCOMPARE(outcome.hit.value_or(-1), (seam + 1) * 512 - 1);
        request.forward = false;
        request.from = request.size;
        outcome = reader::runSearch(handle, request, cancel, nullptr, {});
        QCOMPARE(outcome.hit.value_or(-1), (seam + 1) * 512 - 1);
        QCOMPARE(outcome.unreadableBlocks, 0);
    }
}

void TestSearch::cancelsOnAHugeVolume()
{
    // 512 GiB, every byte stored (a sparse file's holes would be skipped, not searched).
    SlowDisk::Options options;
    options.blocks = 1 << 30;
    SlowDisk disk(options);
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    const QString path = disk.file();
    auto handle = openHandle(path);
    QVERIFY(handle);

    protocol::SearchRequest request;
    request.pattern = patternOf(QByteArray("not on this disk"));
    // The shift needs a 64-bit operand: 512 GiB does not fit in an int.
    request.size = 512LL << 30;
    std::atomic<bool> cancel{false};
    reader::SearchProgress progress;
    std::packaged_task<protocol::SearchOutcome()> task(
        [&] { return reader::runSearch(handle, request, cancel, &progress, {}); });
    std::future<protocol::SearchOutcome> outcome = task.get_future();
    std::thread running(std::move(task));
    // A failed check returns from the test, and destroying a thread not yet joined would end the
    // program. The flag is set first, as the join would otherwise wait for the whole volume to be
    // searched.
    const auto join = qScopeGuard([&] {
        cancel = true;
        running.join();
    });
    // Progress is told as the search goes.
    QTRY_VERIFY_WITH_TIMEOUT(progress.done.load() > (64LL << 20), 20000);
    QVERIFY(progress.position.load() >= progress.done.load());
    QElapsedTimer stopping;
    stopping.start();
    cancel = true;
    QVERIFY(outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    qInfo("stopped %lld ms after the cancel, %lld MiB searched", static_cast<long long>(stopping.elapsed()),
          static_cast<long long>(progress.done.load() >> 20));
    const protocol::SearchOutcome result = outcome.get();
    QVERIFY(result.cancelled);
    QVERIFY(!result.hit);

    // The window's object lets go at once: what the dropped search finds is never told, only
    // the outcome of the next one.
    handle.reset();
    // The handle opened here is a temporary, gone again before the session opens the disk.
    QTRY_VERIFY(openHandle(path) != nullptr); // the cancelled search's workers have let go
    volume::Session search(path, false);
    QSignalSpy opened(&search, &volume::Session::opened);
    JobSpy<protocol::jobs::SearchJob> job(search);
    QSignalSpy finished(&job, &JobSignals::finished);
    search.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    job.handle.start(protocol::jobs::SearchJob::of(request));
    QTRY_VERIFY_WITH_TIMEOUT(job.handle.progress().done > 0, 20000);
    job.handle.cancel();
    QVERIFY(!job.handle.running());
    // Backwards from 1024 there is little to read before the start of the volume, so this search
    // ends soon. Its range starting at 0 and its not being cancelled tell its outcome from that of
    // the dropped one.
    request.forward = false;
    request.from = 1024;
    job.handle.start(protocol::jobs::SearchJob::of(request));
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.size(), 1);
    const auto next = job.results.at(0);
    QVERIFY(!next.cancelled);
    QCOMPARE(next.rangeStart, 0);
}

// A save and a search each have their ids, counted apart: cancelling search 1 leaves save 1
// going to its end.
void TestSearch::cancellingASearchLeavesTheSave()
{
    SlowDisk::Options options;
    // Every block is made slow so that the save is still under way when the search is started and
    // cancelled.
    for (int block = 0; block < 64; ++block)
        options.slow.append({block, 20});
    SlowDisk disk(options);
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    volume::Session session(disk.file(), false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy finished(&session, &volume::Session::saveFinished);
    std::int64_t taken = 0;
    // This takes the place of a target file: it reports the running total as written, not the size
    // of the last piece. The reader goes only so far ahead of what it is told was written.
    connect(&session, &volume::Session::saveData, &session, [&](std::int64_t, const std::vector<std::uint8_t>& bytes) {
        taken += static_cast<std::int64_t>(bytes.size());
        session.saveWritten(taken);
    });
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    QCOMPARE(session.startSave({{0, session.size(), core::RescueMap::NonTried}}, 0), 1u);
    JobSpy<protocol::jobs::SearchJob> job(session);
    protocol::SearchRequest request;
    request.pattern = patternOf(blockSeam(40));
    request.size = session.size();
    // The same number as the save's id, which is the point: a cancel that went by the number alone
    // would stop the save too.
    QCOMPARE(job.handle.start(protocol::jobs::SearchJob::of(request)), 1u);
    job.handle.cancel();
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().at(0).toInt(), 0);
    QVERIFY(!finished.first().at(1).toBool()); // not cancelled
    QCOMPARE(taken, session.size());
}

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
