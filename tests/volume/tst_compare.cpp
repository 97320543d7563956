// Comparing two places byte for byte: files made here, each compared as a whole and listed
// as `cmp -l` lists them, against `cmp -l` of the same files; the next and the previous
// differing block; holes; a side that cannot be read in places (the test file system).
#include "platform/VolumeFile.h"
#include "reader/CompareRun.h"
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "support/SlowDisk.h"
#include "volume/CompareReport.h"
#include "volume/Comparison.h"
#include "volume/Session.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using protocol::CompareRequest;

namespace {

// Gives a null pointer when the file cannot be opened; compareHandles checks for that before it
// uses either side. The file is opened for reading only.
std::shared_ptr<const reader::VolumeHandle> openHandle(const QString& path)
{
    const platform::FileHandle fd = platform::openExisting(QFile::encodeName(path).toStdString(), platform::FileAccess::Read);
    if (fd == platform::InvalidHandle)
        return nullptr;
    return std::make_shared<const reader::VolumeHandle>(fd);
}

QByteArray randomBytes(qint64 size, quint32 seed)
{
    // The bytes start uninitialised because the loop below sets every one of them. The seed alone
    // decides the content, so each run of a test compares the same data.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random.bounded(256));
    return bytes;
}

// Changes byte `at` whatever it held.
QByteArray changed(QByteArray bytes, std::initializer_list<qint64> at)
{
    // XOR with a value that is not zero cannot give the same byte back. A position named twice
    // would be restored to its old value, so the positions must differ, and each must lie inside
    // the bytes.
    for (qint64 i : at)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    return bytes;
}

// Writes `bytes`, leaving every 4096-byte page of zeros a hole when `sparse`.
bool writeMaybeSparse(const QString& path, const QByteArray& bytes, bool sparse)
{
    if (!sparse)
        return writeFile(path, bytes);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The full length is set before anything is written, so pages skipped below read as zeros and
    // a file that ends in zeros still has its right size.
    bool ok = ::ftruncate(fd, bytes.size()) == 0;
    const QByteArray zeros(4096, '\0');
    for (qint64 at = 0; ok && at < bytes.size(); at += 4096) {
        const QByteArray page = bytes.mid(at, 4096);
        // The last page may be shorter than 4096 bytes, so it is held against as many zeros as it
        // has bytes; against the full 4096 it would never match and would be stored. Each page
        // goes to its own offset, so skipping one does not shift the next.
        if (page != zeros.left(page.size()))
            ok = ::pwrite(fd, page.constData(), static_cast<size_t>(page.size()), at) == page.size();
    }
    // The close comes first in the expression so that the descriptor is released even when a write
    // has failed; an error from either makes the result false.
    return ::close(fd) == 0 && ok;
}

// What one comparison gave: the totals runCompare returns, and the list of differences and gaps
// built up from its callbacks while it runs.
struct Compared {
    protocol::CompareOutcome outcome;
    volume::CompareReport report;
};

// Each file is opened once (a handle locks it for this program, and a comparison's workers
// may hold theirs a moment after it has ended).
using Handle = std::shared_ptr<const reader::VolumeHandle>;

// Fills in what a caller leaves out of the request, which is taken by value for that reason: a
// test can use one request again with other files. With a null handle nothing runs and the result
// is as default-constructed.
Compared compareHandles(const Handle& left, const Handle& right, const QString& a, const QString& b, CompareRequest request)
{
    Compared result;
    if (!left || !right)
        return result;
    left->size(request.leftSize);
    right->size(request.rightSize);
    result.report.leftName = a;
    result.report.rightName = b;
    reader::CompareCallbacks told;
    // The runs come in batches and are appended in the order they arrive. cmpList is compared with
    // cmp's listing as one text, so the order has to be that of the bytes.
    told.runs = [&](std::vector<protocol::DiffRun>&& runs) {
        for (auto& run : runs)
            result.report.runs.push_back(std::move(run));
    };
    told.unreadable = [&](protocol::Side side, std::int64_t first, std::int64_t last, int error) {
        result.report.notCompared.push_back({side, first, last, error});
    };
    // Nothing here sets this flag, so each comparison goes on to its own end.
    std::atomic<bool> cancel{false};
    result.outcome = reader::runCompare(left, right, request, cancel, nullptr, told);
    // The lengths come from the outcome rather than from the file sizes, as a request may cover
    // only part of a file: 16 blocks of a 200-block disk give 8192 on each side.
    result.report.leftLength = result.outcome.leftLength;
    result.report.rightLength = result.outcome.rightLength;
    return result;
}

Compared compareFiles(const QString& a, const QString& b, const CompareRequest& request)
{
    const Handle left = openHandle(a);
    // One path given twice must share one handle, since a second open would meet the first one's
    // lock. The paths are compared as text, so two spellings of one file would not be recognised
    // as the same.
    return compareHandles(left, a == b ? left : openHandle(b), a, b, request);
}

// What `cmp -l` says of the two files, its error output after its listing.
QByteArray cmpOf(const QString& a, const QString& b, int* exitCode = nullptr)
{
    // cmp exits with 0 when the files are the same and 1 when they differ. It reports the end of
    // the shorter file on its error output, so that message has to be joined on for files of
    // unequal length.
    QProcess cmp;
    cmp.start("cmp", {"-l", a, b});
    cmp.waitForFinished(60000);
    if (exitCode)
        *exitCode = cmp.exitCode();
    return cmp.readAllStandardOutput() + cmp.readAllStandardError();
}

// Runs `pass` on `comparison` and waits for its end: its outcome, or none when it failed.
template <class Pass> std::optional<protocol::CompareOutcome> passAndWait(volume::Comparison& comparison, Pass pass)
{
    // Both spies exist before the pass starts, so a signal sent at once is still recorded.
    QSignalSpy finished(&comparison, &volume::Comparison::finished);
    QSignalSpy failed(&comparison, &volume::Comparison::failed);
    pass();
    // Only `finished` ends a wait early. The wait is cut into steps of 100 ms so that a `failed`
    // signal is noticed soon after it comes, and not when the 20 seconds are over.
    QDeadlineTimer deadline(20000);
    while (finished.isEmpty() && failed.isEmpty() && !deadline.hasExpired())
        finished.wait(100);
    if (finished.isEmpty() && failed.isEmpty())
        return std::nullopt;
    // A failure counts even if `finished` was recorded too, and its message is printed because the
    // caller sees only an empty result.
    if (!failed.isEmpty()) {
        qWarning() << failed.first().first().toString();
        return std::nullopt;
    }
    return finished.first().first().value<protocol::CompareOutcome>();
}

// The command goes through sh, so it may use && and redirections, and relative names in it mean
// files in `folder`. True only if it ended by itself with exit code 0 within a minute; its output
// is passed on to the test's own.
bool run(const QString& folder, const QString& command)
{
    QProcess shell;
    shell.setWorkingDirectory(folder);
    shell.setProcessChannelMode(QProcess::ForwardedChannels);
    shell.start("sh", {"-c", command});
    return shell.waitForFinished(60000) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

} // namespace

// Each slot whose name ends in _data supplies the rows for the test of the same name, which then
// runs once for each row.
class TestCompare : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before every test function and again before every data row, so files such
    // as a.img never carry over from one row to the next.
    void init();
    void listsWhatCmpLists_data();
    void listsWhatCmpLists();
    void goesToTheNextAndPreviousDifference_data();
    void goesToTheNextAndPreviousDifference();
    void comparesTwoPlacesOfOneFile();
    void leavesUnreadableBlocksUncompared();
    void exportsCsv();
    void comparesTwoSessions();
    void comparesAnImageWithItsConversions_data();
    void comparesAnImageWithItsConversions();
    void findsAStructureAndItsCopy();
    void leavesUnsavedAreasUncompared_data();
    void leavesUnsavedAreasUncompared();
    void readsTheRescueMap();

private:
    // Replacing the object deletes the earlier folder with all that was in it.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestCompare::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestCompare::listsWhatCmpLists_data()
{
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<QByteArray>("right");
    QTest::addColumn<bool>("sparse");
    QTest::addColumn<int>("chunkSize");
    // That is 3,146,728 bytes: 48 full chunks and 1000 bytes over, which make one full block of
    // 512 and a last one of 488.
    const qint64 size = 3 * 1024 * 1024 + 1000; // chunks of 64 KiB, and a partial last block
    const QByteArray base = randomBytes(size, 1);
    QTest::newRow("identical") << base << base << false << 65536;
    QTest::newRow("byte 0") << base << changed(base, {0}) << false << 65536;
    QTest::newRow("the middle") << base << changed(base, {size / 2}) << false << 65536;
    QTest::newRow("the last byte") << base << changed(base, {size - 1}) << false << 65536;
    // The first change falls in the last full block, 300 bytes into the final 1000, and the second
    // in the 488-byte block after it.
    QTest::newRow("the last partial block") << base << changed(base, {size - 700, size - 3}) << false << 65536;
    // Bytes 65535 and 65536 are neighbours in different chunks, so a difference that runs over the
    // edge must neither lose a byte nor list one twice. Byte 65540 follows after three equal
    // bytes.
    QTest::newRow("across a chunk's edge") << base << changed(base, {65535, 65536, 65540}) << false << 65536;
    QTest::newRow("right longer") << base << base + randomBytes(5000, 2) << false << 65536;
    QTest::newRow("left longer, and a change") << changed(base, {10}) + QByteArray(3, 'x') << base << false << 65536;
    // The sides have no byte in common here, so nothing is compared, yet they are not identical.
    QTest::newRow("one side empty") << QByteArray() << base.left(100) << false << 65536;
    QByteArray mib = base;
    // Adds 1 to 7 to each byte, which never gives the old value even when it wraps round, so all
    // 1,048,576 bytes differ without a gap. The test checks that no run grows past MaxRunBytes.
    for (qint64 i = 1000000; i < 1000000 + 1024 * 1024; ++i)
        mib[i] = static_cast<char>(mib[i] + 1 + (i % 7));
    QTest::newRow("1 MiB changed") << base << mib << false << 65536;
    // A chunk of 4 MiB is larger than the whole file, so the same change is met without any chunk
    // edge.
    QTest::newRow("1 MiB changed, 4 MiB chunks") << base << mib << false << (4 << 20);
    QByteArray every = base;
    // The positions are 0, 4096 and so on up to 3,145,728: 769 single bytes, each far from the
    // next. Inverting a byte always changes it.
    for (qint64 i = 0; i < size; i += 4096)
        every[i] = static_cast<char>(~every[i]);
    QTest::newRow("every 4096th byte") << base << every << false << 65536;
    QByteArray holes(size, '\0');
    // Bytes 200000 to 204999 touch pages 48 to 50 of 4096 bytes. Those three are stored, and all
    // the others become holes.
    holes.replace(200000, 5000, randomBytes(5000, 3));
    QTest::newRow("holes against zeros") << holes << QByteArray(size, '\0') << true << 65536;
    QTest::newRow("holes against data") << holes << base << true << 65536;
    // The changed byte was a zero in a hole. Its page, number 488, is now stored on the right and
    // still a hole on the left, so a hole on one side alone must not count as equal.
    QTest::newRow("holes on both sides, one byte apart") << holes << changed(holes, {2000000}) << true << 65536;
}

void TestCompare::listsWhatCmpLists()
{
    QFETCH(QByteArray, left);
    QFETCH(QByteArray, right);
    QFETCH(bool, sparse);
    QFETCH(int, chunkSize);
    const QString a = dir->filePath("a.img");
    const QString b = dir->filePath("b.img");
    QVERIFY(writeMaybeSparse(a, left, sparse));
    QVERIFY(writeMaybeSparse(b, right, sparse));

    CompareRequest request;
    request.mode = CompareRequest::Mode::Whole;
    request.withBytes = true;
    request.chunkSize = static_cast<std::size_t>(chunkSize);
    const Compared result = compareFiles(a, b, request);
    // Starts at a value that is not one of cmp's own exit codes.
    int cmpExit = -1;
    const QByteArray expected = cmpOf(a, b, &cmpExit);
    QCOMPARE(result.outcome.error, 0);
    QCOMPARE(volume::cmpList(result.report), expected);
    QCOMPARE(result.outcome.identical(), cmpExit == 0);
    // Each byte both files have is counted once, either as compared or as passed over in a hole.
    // The tail of the longer file is in neither count: with 5000 bytes more on the right the sum
    // is still the left size.
    QCOMPARE(result.outcome.comparedBytes + result.outcome.holeBytes, qMin(left.size(), right.size()));
    QCOMPARE(result.outcome.runs, static_cast<std::int64_t>(result.report.runs.size()));
    std::int64_t differing = 0;
    for (const protocol::DiffRun& run : result.report.runs) {
        // Long differences are cut into several runs, so the total is checked against the sum over
        // the runs and not against any one of them.
        QVERIFY(run.length() <= protocol::MaxRunBytes);
        differing += run.differing;
    }
    QCOMPARE(result.outcome.differingBytes, differing);
    if (sparse && left == QByteArray(left.size(), '\0'))
        QVERIFY(result.outcome.holeBytes > 0);
}

void TestCompare::goesToTheNextAndPreviousDifference_data()
{
    QTest::addColumn<bool>("forward");
    QTest::addColumn<qint64>("from");
    // The block that should be found is counted in blocks of 512 bytes, while `from` and the
    // selection are byte offsets.
    QTest::addColumn<qint64>("block"); // -1: none
    QTest::addColumn<qint64>("selectFirst");
    QTest::addColumn<qint64>("selectLast");
    // Left: 2,000 blocks; right: the same with bytes 5,000–5,009 and 600,000 changed, and 3 bytes more.
    QTest::newRow("next from the start") << true << 0LL << 9LL << 5000LL << 5009LL;
    // 5120 is the start of block 10, just past the first difference. 600000 / 512 is 1171 with a
    // remainder, hence block 1171.
    QTest::newRow("next after that block") << true << 5120LL << 1171LL << 600000LL << 600000LL;
    // 600064 is the start of block 1172. The left side ends at byte 1,024,000, which is 2000 *
    // 512, so the three bytes only the right side has make up block 2000.
    QTest::newRow("next: the longer side's tail") << true << 600064LL << 2000LL << 1024000LL << 1024002LL;
    QTest::newRow("next: nothing after the tail") << true << 1024512LL << -1LL << 0LL << 0LL;
    // 1024512 is the start of block 2001. Going back looks only at what lies before `from`, so
    // this reaches the tail.
    QTest::newRow("previous from the tail") << false << 1024512LL << 2000LL << 1024000LL << 1024002LL;
    // Here `from` is the first byte of block 2000 itself, so the tail is left out and the
    // difference before it is found.
    QTest::newRow("previous from the block after the tail's start") << false << 1024000LL << 1171LL << 600000LL << 600000LL;
    QTest::newRow("previous from the second difference") << false << 599552LL << 9LL << 5000LL << 5009LL;
    // 4608 is the start of block 9, where the first difference lies, and all before it is equal.
    QTest::newRow("previous: none before") << false << 4608LL << -1LL << 0LL << 0LL;
}

void TestCompare::goesToTheNextAndPreviousDifference()
{
    QFETCH(bool, forward);
    QFETCH(qint64, from);
    QFETCH(qint64, block);
    QFETCH(qint64, selectFirst);
    QFETCH(qint64, selectLast);
    const QByteArray left = randomBytes(2000 * 512, 4);
    QByteArray right = left + "abc";
    for (qint64 i = 5000; i < 5010; ++i)
        right[i] = static_cast<char>(~right[i]);
    right[600000] = static_cast<char>(~right[600000]);
    QVERIFY(writeFile(dir->filePath("a.img"), left));
    QVERIFY(writeFile(dir->filePath("b.img"), right));

    // The handles are opened once and used for both chunk sizes, since the workers of the first
    // comparison may still hold theirs when the second begins.
    const Handle a = openHandle(dir->filePath("a.img"));
    const Handle b = openHandle(dir->filePath("b.img"));
    // 4096 bytes are 8 blocks, and 4 MiB is more than either file. The block found and the bytes
    // selected must not depend on how the reading is cut up.
    for (int chunkSize : {4096, 4 << 20}) {
        CompareRequest request;
        request.mode = forward ? CompareRequest::Mode::Next : CompareRequest::Mode::Previous;
        request.from = from;
        request.chunkSize = static_cast<std::size_t>(chunkSize);
        const Compared result = compareHandles(a, b, "a.img", "b.img", request);
        QCOMPARE(result.outcome.block.value_or(-1), block);
        if (block >= 0) {
            QCOMPARE(result.outcome.selectFirst, selectFirst);
            QCOMPARE(result.outcome.selectLast, selectLast);
        }
    }
}

void TestCompare::comparesTwoPlacesOfOneFile()
{
    // A table at block 1 and its copy at block 100, one byte of the copy changed.
    QByteArray disk = randomBytes(200 * 512, 5);
    // Blocks 1 to 16 are copied over blocks 100 to 115.
    disk.replace(100 * 512, 16 * 512, disk.mid(512, 16 * 512));
    disk[100 * 512 + 1000] = static_cast<char>(~disk[100 * 512 + 1000]);
    const QString path = dir->filePath("disk.img");
    QVERIFY(writeFile(path, disk));

    CompareRequest request;
    request.mode = CompareRequest::Mode::Whole;
    request.withBytes = true;
    request.leftStart = 512;
    request.rightStart = 100 * 512;
    request.length = 16 * 512;
    const Compared result = compareFiles(path, path, request);
    QCOMPARE(result.outcome.leftLength, 16 * 512);
    QCOMPARE(result.outcome.rightLength, 16 * 512);
    QCOMPARE(result.outcome.differingBytes, 1);
    QCOMPARE(result.report.runs.size(), 1u);
    // Runs are counted from the start of each place and not from the start of the disk, so the
    // byte changed at 100 * 512 + 1000 is reported as 1000.
    QCOMPARE(result.report.runs[0].first, 1000);
}

void TestCompare::leavesUnreadableBlocksUncompared()
{
    SlowDisk::Options options;
    // These are block numbers; reading either of them gives an input/output error.
    options.failing = {20, 21};
    SlowDisk disk(options);
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    const QString copy = dir->filePath("copy.img");
    QVERIFY(writeFixtureFile(copy, 64));
    // One byte changed in an unreadable block, one in a block that reads.
    QVERIFY(flipBytes(copy, 20 * 512 + 7, QByteArray(1, '\x01')));
    QVERIFY(flipBytes(copy, 40 * 512 + 3, QByteArray(1, '\x01')));

    CompareRequest request;
    request.mode = CompareRequest::Mode::Whole;
    request.withBytes = true;
    // A chunk is 16 blocks, so blocks 20 and 21 share the chunk of blocks 16 to 31 with 14 that
    // can be read. Those 14 must still be compared.
    request.chunkSize = 8192;
    const Handle left = openHandle(disk.file());
    const Handle right = openHandle(copy);
    const Compared result = compareHandles(left, right, disk.file(), copy, request);
    QCOMPARE(result.outcome.notComparedBlocks, 2);
    // Two failing blocks side by side on the same side are told as one area, with the first and
    // last block both included.
    QCOMPARE(result.report.notCompared.size(), 1u);
    QCOMPARE(result.report.notCompared[0].side, protocol::Side::Left);
    QCOMPARE(result.report.notCompared[0].first, 20);
    QCOMPARE(result.report.notCompared[0].last, 21);
    QCOMPARE(result.report.notCompared[0].error, EIO);
    QCOMPARE(result.outcome.differingBytes, 1); // the change in block 20 is neither found nor called equal
    QVERIFY(!result.outcome.identical());
    QCOMPARE(result.report.runs[0].first, 40 * 512 + 3);
    // All 64 blocks but the two that failed.
    QCOMPARE(result.outcome.comparedBytes, 62 * 512);
    // The cmp list is never taken for the whole answer: it ends by naming what was not compared.
    const QByteArray list = volume::cmpList(result.report);
    // cmp counts bytes from 1, so blocks 20 and 21, at offsets 10240 to 11263, are named as 10241
    // to 11264.
    QVERIFY2(list.endsWith(QFile::encodeName(disk.file()) + ": Input/output error at bytes 10241 to 11264: not compared; this list is incomplete\n"),
             list.constData());
    // One line for the changed byte in block 40 and one for the area not compared.
    QCOMPARE(list.count('\n'), 2);

    // The next difference from block 19 is past what cannot be read.
    request.mode = CompareRequest::Mode::Next;
    // Blocks 20 and 21 can neither stop the search nor be its answer, even though block 20 of the
    // copy was changed.
    request.from = 19 * 512;
    QCOMPARE(compareHandles(left, right, disk.file(), copy, request).outcome.block.value_or(-1), 40);
}

void TestCompare::exportsCsv()
{
    volume::CompareReport report;
    report.leftLength = 2048;
    report.rightLength = 2000;
    // Bytes 513 to 520 are eight bytes in block 1, but only three of them differ: the count is
    // kept apart from the span.
    report.runs.push_back({513, 520, 3, {}, {}});
    report.notCompared.push_back({protocol::Side::Right, 2, 2, EIO});
    // The left side is called upper and the right one lower. The left is 48 bytes longer, bytes
    // 2000 to 2047, all in block 3; this row comes from the lengths alone, as no run tells of it.
    // Block 2 becomes bytes 1024 to 1535 with 0 differing, because nothing is known of them.
    QCOMPARE(volume::compareCsv(report),
             QByteArray("kind,first block,last block,first byte,last byte,differing bytes,reason\n"
                        "differs,1,1,513,520,3,\"\"\n"
                        "only on the upper side,3,3,2000,2047,48,\"\"\n"
                        "not compared on the lower side,2,2,1024,1535,0,\"Input/output error\"\n"));
}

void TestCompare::comparesTwoSessions()
{
    // Through the objects the window uses: each volume has its reader, and the left one's
    // reads both.
    const QByteArray left = randomBytes(1 << 20, 6);
    const QByteArray right = changed(left, {1000, 1001, 700000}) + "tail";
    const QString a = dir->filePath("a.img");
    const QString b = dir->filePath("b.img");
    QVERIFY(writeFile(a, left));
    QVERIFY(writeFile(b, right));
    volume::Session one(a, false);
    volume::Session two(b, false);
    QVERIFY(openAndWait(one));
    QVERIFY(openAndWait(two));
    volume::Comparison comparison(&one, &two, {});

    QSignalSpy found(&comparison, &volume::Comparison::found);
    // The search starts after the block given, so -1 is what lets it look at block 0 as well.
    auto outcome = passAndWait(comparison, [&] { comparison.next(-1); });
    QVERIFY(outcome);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().at(0).toLongLong(), 1);
    QCOMPARE(found.first().at(1).toLongLong(), 1000);
    QCOMPARE(found.first().at(2).toLongLong(), 1001);
    // Block 1 itself is passed over, and the next difference is at 700000 / 512, block 1367.
    // previous() below leaves out the block it is given in the same way.
    outcome = passAndWait(comparison, [&] { comparison.next(1); });
    QVERIFY(outcome && outcome->block);
    QCOMPARE(*outcome->block, 700000 / 512);
    outcome = passAndWait(comparison, [&] { comparison.previous(700000 / 512); });
    QVERIFY(outcome && outcome->block);
    QCOMPARE(*outcome->block, 1);

    outcome = passAndWait(comparison, [&] { comparison.whole(); });
    QVERIFY(outcome);
    // The four bytes of "tail" are not counted as differing; they show only in the lengths, and in
    // the sides not being identical.
    QCOMPARE(outcome->differingBytes, 3);
    QCOMPARE(outcome->rightLength - outcome->leftLength, 4);
    QVERIFY(!outcome->identical());
    // Only a complete list can be held against the whole output of cmp.
    QVERIFY(!comparison.listCut());
    QCOMPARE(volume::cmpList(comparison.report()), cmpOf(a, b));

    // Two places of one of them: its first 1,000 blocks against themselves.
    volume::Comparison itself(&one, &one, {0, 0, 1000});
    outcome = passAndWait(itself, [&] { itself.whole(); });
    QVERIFY(outcome);
    QVERIFY(outcome->identical());
}

void TestCompare::comparesAnImageWithItsConversions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("command"); // run by sh in the folder, with the raw disk as disk.raw
    QTest::addColumn<qint64>("leftStart");
    QTest::newRow("qcow2") << "disk.qcow2" << "qemu-img convert -f raw -O qcow2 disk.raw disk.qcow2" << 0LL;
    QTest::newRow("E01") << "ev.E01" << "ewfacquire -q -u -t ev -c deflate:fast disk.raw >/dev/null" << 0LL;
    // dd skips 2048 blocks of 512 bytes, so the first byte of part.img is byte 1,048,576 of the
    // disk and the left side has to start at the same block.
    QTest::newRow("a partition at an offset") << "part.img" << "dd if=disk.raw of=part.img bs=512 skip=2048 status=none"
                                              << 2048LL;
}

void TestCompare::comparesAnImageWithItsConversions()
{
    QFETCH(QString, name);
    QFETCH(QString, command);
    QFETCH(qint64, leftStart);
    // Both tools are asked for on every row, so the partition row is skipped as well when one is
    // missing, although it needs only dd.
    for (const char* tool : {"qemu-img", "ewfacquire"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    // Stored bytes and a hole.
    QByteArray disk = randomBytes(4 << 20, 7);
    // The zeros bring the disk to 8 MiB, and writeMaybeSparse leaves that second half a hole.
    disk.append(QByteArray(4 << 20, '\0'));
    QVERIFY(writeMaybeSparse(dir->filePath("disk.raw"), disk, true));
    QVERIFY(run(dir->path(), command));

    volume::Session raw(dir->filePath("disk.raw"), false);
    volume::Session image(dir->filePath(name), false);
    QVERIFY(openAndWait(raw));
    QVERIFY(openAndWait(image));
    QTRY_VERIFY_WITH_TIMEOUT(raw.size() > 0 && image.size() > 0, 10000);
    // A length of -1 goes on to the end of each side.
    volume::Comparison comparison(&raw, &image, {leftStart, 0, -1});
    auto outcome = passAndWait(comparison, [&] { comparison.whole(); });
    QVERIFY(outcome);
    QCOMPARE(outcome->error, 0);
    // For the partition row this is 8,388,608 - 1,048,576, which is 7,340,032 bytes; for the
    // others it is the whole disk.
    QCOMPARE(outcome->leftLength, disk.size() - leftStart * 512);
    QVERIFY(outcome->identical());

    // The image the other way round: the same.
    volume::Comparison back(&image, &raw, {0, leftStart, -1});
    outcome = passAndWait(back, [&] { back.whole(); });
    QVERIFY(outcome && outcome->identical());
}

void TestCompare::findsAStructureAndItsCopy()
{
    // A GPT disk made by sgdisk with an NTFS file system made by mkntfs in its partition: the
    // primary and the backup GPT header and entries, and NTFS's boot sector and its backup at
    // the file system's last sector, wherever the user stands in either.
    const qint64 blocks = 16384; // 8 MiB
    // The file system is made in a file of its own and then copied to block 2048. conv=notrunc
    // keeps the rest of disk.img, as dd would otherwise cut the file after the partition and the
    // backup GPT would be gone.
    QVERIFY(run(dir->path(), QStringLiteral("truncate -s 8M disk.img && sgdisk -n1:2048:+4M disk.img >/dev/null"
                                            " && truncate -s 4M part.img && mkntfs -q -F -Q part.img >/dev/null 2>&1"
                                            " && dd if=part.img of=disk.img bs=512 seek=2048 conv=notrunc status=none")));
    volume::Session session(dir->filePath("disk.img"), false);
    // The layout may be found while openAndWait is still waiting, so the spy comes before it, and
    // the check below takes a signal already recorded or waits for one.
    QSignalSpy found(&session, &volume::Session::layoutFound);
    QVERIFY(openAndWait(session));
    QVERIFY(!found.isEmpty() || found.wait(10000));
    const layout::VolumeLayout& layout = *session.layout();
    // A partition of 4 MiB has 8192 blocks, so its last one is 10239.
    const qint64 partLast = 2048 + 8192 - 1;

    struct Row {
        qint64 block;
        qint64 left, right, length;
        const char* what;
    };
    // The primary is on the left whichever copy holds the block. With 16384 blocks the backup
    // header is block 16383 and the backup entries are blocks 16351 to 16382. Block 16364, in the
    // middle of them, must give the start of both tables and not its own position.
    const Row rows[] = {
        {1, 1, blocks - 1, 1, "GPT header (primary) and Backup GPT header"},
        {blocks - 1, 1, blocks - 1, 1, "GPT header (primary) and Backup GPT header"},
        {2, 2, blocks - 33, 32, "GPT entries and Backup GPT entries"},
        {blocks - 20, 2, blocks - 33, 32, "GPT entries and Backup GPT entries"},
        {2048, 2048, partLast, 1, "the boot sector and NTFS backup boot sector"},
        {partLast, 2048, partLast, 1, "the boot sector and NTFS backup boot sector"},
    };
    for (const Row& row : rows) {
        QString what;
        const auto places = volume::Comparison::copiesAt(layout, row.block, &what);
        QVERIFY2(places, qPrintable(QString::number(row.block)));
        QCOMPARE(places->leftStart, row.left);
        QCOMPARE(places->rightStart, row.right);
        QCOMPARE(places->length, row.length);
        QCOMPARE(what, QString::fromLatin1(row.what));
    }
    QVERIFY(!volume::Comparison::copiesAt(layout, 0, nullptr));     // the protective MBR has no copy
    // Block 3000 is inside the partition, so being in a known file system is not enough to have a
    // copy.
    QVERIFY(!volume::Comparison::copiesAt(layout, 3000, nullptr));  // nor has a file system's data
    // The partition, found by the size of an image of it.
    const auto part = volume::Comparison::partitionSized(layout, 4 << 20);
    QVERIFY(part);
    QCOMPARE(part->first, 2048);
    // The size has to match exactly: one block more than the partition finds none.
    QVERIFY(!volume::Comparison::partitionSized(layout, (4 << 20) + 512));
}

void TestCompare::leavesUnsavedAreasUncompared_data()
{
    QTest::addColumn<bool>("sparse");
    QTest::newRow("stored") << false;
    QTest::newRow("holes on both sides") << true; // zeros that are holes are still not known
}

void TestCompare::leavesUnsavedAreasUncompared()
{
    // A copy whose blocks 100 to 109 were not saved (zeros there) and which differs at one byte
    // it did save: only that byte differs; the ten blocks are not compared.
    QFETCH(bool, sparse);
    QByteArray original = randomBytes(300 * 512, 9);
    // Blocks 96 to 111 are exactly two pages of 4096 bytes, so both become holes. Blocks 100 to
    // 109 lie inside them, and the copy then has holes in the same place.
    if (sparse)
        original.replace(96 * 512, 16 * 512, QByteArray(16 * 512, '\0'));
    QByteArray copy = changed(original, {200 * 512 + 3});
    copy.replace(100 * 512, 10 * 512, QByteArray(10 * 512, '\0'));
    if (!sparse)
        copy[100 * 512 + 7] = 'x'; // something there that would differ
    const QString a = dir->filePath("a.img");
    const QString b = dir->filePath("b.img");
    QVERIFY(writeMaybeSparse(a, original, sparse));
    QVERIFY(writeMaybeSparse(b, copy, sparse));

    const Handle left = openHandle(a);
    const Handle right = openHandle(b);
    // Both ways of comparing must report the area: Whole lists it beside the one changed byte, and
    // Next has to go past it to reach block 200.
    for (const auto mode : {CompareRequest::Mode::Whole, CompareRequest::Mode::Next}) {
        CompareRequest request;
        request.mode = mode;
        request.withBytes = true;
        request.chunkSize = 8192;
        // The area is given in bytes with its end left out, whereas the report names blocks with
        // the last one included: 100 * 512 to 110 * 512 comes back as 100 to 109.
        request.rightUnknown = {{100 * 512, 110 * 512}};
        const Compared compared = compareHandles(left, right, a, b, request);
        QCOMPARE(compared.outcome.notComparedBlocks, 10);
        QCOMPARE(compared.report.notCompared.size(), std::size_t(1));
        QCOMPARE(compared.report.notCompared.front().side, protocol::Side::Right);
        QCOMPARE(compared.report.notCompared.front().first, 100);
        QCOMPARE(compared.report.notCompared.front().last, 109);
        if (mode == CompareRequest::Mode::Whole) {
            QCOMPARE(compared.outcome.differingBytes, 1);
            QVERIFY(!compared.outcome.identical());
        } else {
            QCOMPARE(compared.outcome.block.value_or(-1), 200);
        }
    }
}

void TestCompare::readsTheRescueMap()
{
    // ddrescue's own map of a disk whose blocks 10 and 11 fail, beside the image it wrote: the
    // areas it could not save, in the image's bytes.
    SlowDisk::Options options;
    options.blocks = 40;
    options.failing = {10, 11};
    SlowDisk slow(options);
    if (slow.unavailable())
        QSKIP("needs FUSE (root and /dev/fuse)");
    QVERIFY2(slow.error().isEmpty(), qPrintable(slow.error()));
    const QString image = dir->filePath("rescued.img");
    // ddrescue still exits with 0 when some blocks could not be read, so `run` gives true here.
    // Its third argument names the map, which is the image's name with .map added.
    QVERIFY(run(dir->path(), QStringLiteral("ddrescue -q '%1' rescued.img rescued.img.map").arg(slow.file())));
    const auto gaps = volume::Comparison::rescueGaps(image);
    QVERIFY(gaps);
    // Blocks 10 and 11 are one area of bytes, 5120 up to but not including 6144.
    QCOMPARE(*gaps, (std::vector<protocol::UnknownArea>{{10 * 512, 12 * 512}}));
    // No map: nothing said. A damaged one: said, and no gaps.
    QVERIFY(!volume::Comparison::rescueGaps(dir->filePath("other.img")));
    // This writes over the good map, so the same image that gave gaps a moment ago now gives none,
    // with a reason in `why`.
    QVERIFY(writeFile(image + ".map", "not a map\n0x0 zz\n"));
    QString why;
    QVERIFY(!volume::Comparison::rescueGaps(image, &why));
    QVERIFY(!why.isEmpty());
}

// Sets up a QCoreApplication without any window system, which the spies need to wait for signals.
// The moc file is included because the class with Q_OBJECT is declared in a source file and not in
// a header.
QTEST_GUILESS_MAIN(TestCompare)
#include "tst_compare.moc"
