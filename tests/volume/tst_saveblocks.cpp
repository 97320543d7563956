// Getting the data off a failing disk: File > Save blocks through the open volume's reader, on a
// FUSE test disk whose chosen blocks fail as a real disk's do. The saved file holds every byte
// that could be read and the fill over those that could not; the map beside it is read by the
// standard tools (ddrescuelog); saving again goes on from it, also from a map ddrescue wrote; a
// cancel leaves a map that matches the file, also while the disk will not give up a read; a target
// on the volume itself is refused, and one with too little room is said.
#include "core/RescueMap.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "protocol/Messages.h"
#include "volume/BlockSaver.h"
#include "volume/Session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

class TestSaveBlocks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void mapsReadByTheStandardTools_data();
    void mapsReadByTheStandardTools();
    void savesAroundBadBlocksAndGoesOn();
    void recordsTheDigestOfWhatItRead();
    void cancelLeavesAMapThatMatches_data();
    void cancelLeavesAMapThatMatches();
    void aTargetThatHangsHoldsUpNothing();
    void refusesTargetsOnTheVolume();
    void goesOnOnlyFromAMapOfTheSameSave_data();
    void goesOnOnlyFromAMapOfTheSameSave();
    void neverGoesOnFromAMapOfAnotherRange();
    void savesALoopDeviceOverAFailingDisk_data();
    void savesALoopDeviceOverAFailingDisk();
    void saysWhenTheTargetHasTooLittleRoom();

private:
    bool open(volume::Session& session);
    static QString tool(const QStringList& arguments);

    std::unique_ptr<QTemporaryDir> dir;
};

#define START_SLOW_DISK(disk, ...)                                                                \
    SlowDisk disk(SlowDisk::Options{__VA_ARGS__});                                               \
    if (disk.unavailable())                                                                      \
        QSKIP(qPrintable(disk.error()));                                                         \
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));

void TestSaveBlocks::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

bool TestSaveBlocks::open(volume::Session& session)
{
    QSignalSpy opened(&session, &volume::Session::opened);
    session.open();
    return opened.wait(10000);
}

QString TestSaveBlocks::tool(const QStringList& arguments)
{
    QProcess p;
    p.start(QStringLiteral("ddrescuelog"), arguments);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return QStringLiteral("ddrescuelog failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

void TestSaveBlocks::mapsReadByTheStandardTools_data()
{
    // Areas set in order on a map of 64 blocks, and the bad blocks ddrescuelog lists.
    QTest::addColumn<QString>("areas");
    QTest::addColumn<QString>("bad");
    QTest::newRow("all saved") << "0:64:+" << "";
    QTest::newRow("a run of bad blocks") << "0:64:+ 7:3:-" << "7 8 9";
    QTest::newRow("every status") << "0:10:+ 10:2:- 12:4:* 16:4:/ 40:1:-" << "10 11 40";
}

void TestSaveBlocks::mapsReadByTheStandardTools()
{
    QFETCH(QString, areas);
    QFETCH(QString, bad);
    core::RescueMap map(64 * 512);
    for (const QString& area : areas.split(QLatin1Char(' '))) {
        const QStringList f = area.split(QLatin1Char(':'));
        map.set(f[0].toLongLong() * 512, f[1].toLongLong() * 512, static_cast<core::RescueMap::Status>(f[2][0].toLatin1()));
    }
    const QString path = dir->filePath(QStringLiteral("disk.map"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(map.format(0, false, 1)));
    out.close();
    QCOMPARE(tool({QStringLiteral("-l-"), QStringLiteral("-b512"), path}).split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char(' ')), bad);
    const QString summary = tool({QStringLiteral("-t"), path});
    QVERIFY2(summary.contains(QStringLiteral("mapfile extent:    32768 B")), qPrintable(summary));
    // And back: the same areas.
    std::string error;
    const auto again = core::RescueMap::parse(map.format(0, false, 1), 64 * 512, error);
    QVERIFY2(again, error.c_str());
    QCOMPARE(again->areas().size(), map.areas().size());
    for (std::size_t i = 0; i < map.areas().size(); ++i) {
        QCOMPARE(again->areas()[i].pos, map.areas()[i].pos);
        QCOMPARE(static_cast<char>(again->areas()[i].status), static_cast<char>(map.areas()[i].status));
    }
}

void TestSaveBlocks::savesAroundBadBlocksAndGoesOn()
{
    START_SLOW_DISK(disk, 64, 100, {}, (QList<qint64>{7, 8, 9, 40}));
    volume::Session session(disk.file(), false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    volume::BlockSaver::Request request;
    request.target = dir->filePath(QStringLiteral("saved.img"));
    request.from = 0;
    request.to = 65 * 512; // the last block holds 100 bytes: the range ends with the volume
    request.fill = {0xDE, 0xAD};
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(finished.at(0).at(1).toString(), QString());

    // Byte for byte the disk, but the bad blocks, which hold the fill.
    QFile saved(request.target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QCOMPARE(bytes.size(), 64 * 512 + 100);
    for (int i = 0; i < bytes.size(); ++i) {
        const int block = i / 512;
        const auto expected = (block == 7 || block == 8 || block == 9 || block == 40) ? (i % 2 == 0 ? 0xDE : 0xAD)
                                                                                        : fixtureByte(block, i % 512);
        if (static_cast<std::uint8_t>(bytes[i]) != expected)
            QFAIL(qPrintable(QStringLiteral("byte %1 is %2, not %3").arg(i).arg(static_cast<std::uint8_t>(bytes[i])).arg(expected)));
    }
    // The map, as the standard tools read it; the session's map of unreadable blocks agrees.
    const QString map = request.target + QStringLiteral(".map");
    QCOMPARE(tool({QStringLiteral("-l-"), QStringLiteral("-b512"), map}).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({"7", "8", "9", "40"}));
    const QString summary = tool({QStringLiteral("-t"), map});
    QVERIFY2(summary.contains(QStringLiteral("bad-sector:     2048 B")), qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral("current status: finished")), qPrintable(summary));
    QCOMPARE(session.unreadable().blocks(), 4);
    // Read around bad blocks, the range did not come in order: no digest is claimed for it.
    QVERIFY(!QFileInfo::exists(request.target + QStringLiteral(".sha256")));
    QVERIFY2(saver.digestNote().startsWith(QStringLiteral("No saved.img.sha256 was written")), qPrintable(saver.digestNote()));

    // Saving again goes on from the map: only the bad blocks are read again.
    const int readsOfGood = disk.readsOf(20);
    const volume::BlockSaver::Check check = saver.check(request);
    QVERIFY(check.resumes);
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.wait(30000));
    QCOMPARE(disk.readsOf(20), readsOfGood);
    QVERIFY(disk.readsOf(8) > 0);

    // From a map ddrescue wrote of the same file (all of it read well), nothing is read.
    const QString copy = dir->filePath(QStringLiteral("copy.img"));
    QProcess ddrescue;
    ddrescue.start(QStringLiteral("ddrescue"), {QStringLiteral("-q"), request.target, copy, copy + QStringLiteral(".map")});
    QVERIFY(ddrescue.waitForFinished(30000));
    QCOMPARE(ddrescue.exitCode(), 0);
    const int readsBefore = disk.readsOf(8);
    request.target = copy;
    QVERIFY(saver.check(request).resumes);
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.size() == 3 || finished.wait(30000));
    QCOMPARE(disk.readsOf(8), readsBefore);
    QVERIFY(tool({QStringLiteral("-t"), copy + QStringLiteral(".map")}).contains(QStringLiteral("rescued:    32868 B")));
}

void TestSaveBlocks::recordsTheDigestOfWhatItRead()
{
    const QString source = dir->filePath(QStringLiteral("source.img"));
    QVERIFY(writeFixtureFile(source, 64, 100));
    volume::Session session(source, false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    volume::BlockSaver::Request request;
    request.target = dir->filePath(QStringLiteral("part.img"));
    request.from = 3 * 512;
    request.to = 65 * 512; // to the end, inside the last block
    // A stale digest of an earlier file there goes with that file.
    QVERIFY(writeFile(request.target + QStringLiteral(".sha256"), "0  part.img\n"));
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    QVERIFY2(saver.digestNote().contains(QStringLiteral("part.img.sha256")), qPrintable(saver.digestNote()));

    // sha256sum checks the saved file against it, and its digest is that of the source's range.
    auto sh = [&](const QString& command) {
        QProcess p;
        p.setWorkingDirectory(dir->path());
        p.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
        p.waitForFinished(30000);
        return std::make_pair(p.exitCode(), QString::fromLatin1(p.readAllStandardOutput()).trimmed());
    };
    QCOMPARE(sh(QStringLiteral("sha256sum -c part.img.sha256")), std::make_pair(0, QStringLiteral("part.img: OK")));
    QCOMPARE(readFile(request.target + QStringLiteral(".sha256")).trimmed(),
             sh(QStringLiteral("dd if=source.img bs=512 skip=3 status=none | sha256sum")).second.replace(QStringLiteral("  -"), QStringLiteral("  part.img")).toLatin1());
    // A byte changed in the saved file is caught.
    QVERIFY(flipBytes(request.target, 1000, QByteArray(1, '\x01')));
    QCOMPARE(sh(QStringLiteral("sha256sum -c part.img.sha256 2>/dev/null")).first, 1);
}

void TestSaveBlocks::cancelLeavesAMapThatMatches_data()
{
    QTest::addColumn<bool>("answersInterrupts");
    QTest::newRow("a read can be interrupted") << true;
    QTest::newRow("a read runs to its end, as on a disk stuck in its retries") << false;
}

void TestSaveBlocks::cancelLeavesAMapThatMatches()
{
    // Block 3000 takes 3 s: the save is cancelled while it waits for it.
    QFETCH(bool, answersInterrupts);
    START_SLOW_DISK(disk, 4096, 0, {{3000, 3000}}, {}, answersInterrupts);
    volume::Session session(disk.file(), false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    volume::BlockSaver::Request request;
    request.target = dir->filePath(QStringLiteral("part.img"));
    request.to = 4096 * 512;
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(disk.waitForReadStart(2048, 10000)); // the chunk that holds block 3000
    QTRY_VERIFY(saver.progress().saved >= 1 << 20); // the first chunk is in the file
    QElapsedTimer took;
    took.start();
    saver.cancel();
    QCOMPARE(finished.size(), 1);
    QVERIFY(took.elapsed() < 200);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    // What the map calls saved is in the file.
    QFile map(request.target + QStringLiteral(".map"));
    QVERIFY(map.open(QIODevice::ReadOnly));
    std::string error;
    const auto read = core::RescueMap::parse(map.readAll().toStdString(), 4096 * 512, error);
    QVERIFY2(read, error.c_str());
    QVERIFY(read->bytesWith(core::RescueMap::Finished, 0, 4096 * 512) >= 1 << 20);
    QFile saved(request.target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    for (const auto& area : read->areas())
        if (area.status == core::RescueMap::Finished)
            for (std::int64_t i = area.pos; i < area.end(); i += 4093)
                QCOMPARE(static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(i)]), fixtureByte(i / 512, static_cast<int>(i % 512)));
    // Closing does not wait for the read still under way.
    took.restart();
    session.close();
    QVERIFY(took.elapsed() < 1000);
}

void TestSaveBlocks::goesOnOnlyFromAMapOfTheSameSave_data()
{
    // A map as a file holds it, and whether a save of bytes [from, to) of /d/disk.img (65536
    // bytes, 512-byte sectors) may go on from it.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<bool>("fits");
    const QString ours = QStringLiteral("# Mapfile. Created by Morvane\n# Source: %1\n# Source size: %2\n"
                                        "# Range: bytes %3 to %4 (blocks x to y)\n# Sector size: %5\n"
                                        "0x00000000 ? 1\n0x00000000 0x00010000 ?\n");
    const auto of = [&](const char* source, int size, int from, int to, int sector) {
        return ours.arg(QLatin1String(source)).arg(size).arg(from).arg(to).arg(sector);
    };
    QTest::newRow("the same save") << of("/d/disk.img", 65536, 1024, 4096, 512) << 1024LL << 4096LL << true;
    QTest::newRow("another start") << of("/d/disk.img", 65536, 1024, 4096, 512) << 0LL << 4096LL << false;
    QTest::newRow("another end") << of("/d/disk.img", 65536, 1024, 4096, 512) << 1024LL << 8192LL << false;
    QTest::newRow("another volume") << of("/d/other.img", 65536, 1024, 4096, 512) << 1024LL << 4096LL << false;
    QTest::newRow("a volume of another size") << of("/d/disk.img", 131072, 1024, 4096, 512) << 1024LL << 4096LL << false;
    QTest::newRow("another sector size") << of("/d/disk.img", 65536, 1024, 4096, 4096) << 1024LL << 4096LL << false;
    QTest::newRow("half an origin is none") << QStringLiteral("# Mapfile. Created by Morvane\n# Source: /d/disk.img\n"
                                                              "0x00000000 ? 1\n0x00000000 0x00001000 +\n")
                                            << 1024LL << 4096LL << false;
    // Maps another tool wrote say only which bytes they cover.
    QTest::newRow("another tool's, of the range") << QStringLiteral("# Mapfile. Created by GNU ddrescue version 1.27\n"
                                                                    "0x00000400 + 1\n0x00000400 0x00000C00 +\n")
                                                  << 1024LL << 4096LL << true;
    QTest::newRow("another tool's, of the whole volume") << QStringLiteral("0x00000000 ? 1\n0x00000000 0x00010000 +\n")
                                                         << 0LL << 65536LL << true;
    QTest::newRow("another tool's, of more than the range") << QStringLiteral("0x00000000 ? 1\n0x00000000 0x00010000 +\n")
                                                            << 1024LL << 4096LL << false;
    // This program's maps from before they said what they are of: the range's start in the
    // status line, and nothing known outside the range.
    const QString older = QStringLiteral("# Mapfile. Created by Morvane\n0x%1 ? 1\n"
                                         "0x00000000 0x00000400 ?\n0x00000400 0x00000800 +\n0x00000C00 0x0000F400 ?\n");
    QTest::newRow("an older map of this program, of the range") << older.arg(1024, 8, 16, QLatin1Char('0')) << 1024LL << 4096LL << true;
    QTest::newRow("an older map of this program, of another range") << older.arg(1024, 8, 16, QLatin1Char('0')) << 0LL << 4096LL << false;
    QTest::newRow("an older map of this program, saved outside the range") << older.arg(0, 8, 16, QLatin1Char('0')) << 0LL << 2048LL << false;
}

void TestSaveBlocks::goesOnOnlyFromAMapOfTheSameSave()
{
    QFETCH(QString, text);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(bool, fits);
    std::string error;
    const auto map = core::RescueMap::parse(text.toStdString(), 65536, error);
    QVERIFY2(map, error.c_str());
    core::RescueMap::Origin wanted{"/d/disk.img", 65536, from, to, 512};
    const std::string why = map->mismatch(wanted);
    QVERIFY2(why.empty() == fits, why.c_str());
    // A map of the whole input, for a save of a part: the refusal says why it can never fit.
    if (QByteArray(QTest::currentDataTag()) == "another tool's, of more than the range")
        QVERIFY2(why.find("spans its whole input") != std::string::npos && why.find("bytes 1024 to 4095") != std::string::npos, why.c_str());
    // What is written keeps the origin: read back, it is a map of the same save.
    core::RescueMap written = *map;
    written.setOrigin(wanted);
    const auto again = core::RescueMap::parse(written.format(from, false, 1), 65536, error);
    QVERIFY2(again && again->mismatch(wanted).empty(), error.c_str());
    QVERIFY(again->origin() == wanted);
}

void TestSaveBlocks::neverGoesOnFromAMapOfAnotherRange()
{
    // Blocks 16 to 47 saved; then the whole volume asked for into the same file: refused, and
    // the file and its map are as they were. The map follows the reading and says what it is of,
    // as comments that ddrescuelog reads past.
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 64));
    volume::Session session(image, false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    volume::BlockSaver::Request request;
    request.target = dir->filePath(QStringLiteral("p1.img"));
    request.from = 16 * 512;
    request.to = 48 * 512;
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.size() == 1 || finished.wait(30000));
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    const QString map = request.target + QStringLiteral(".map");
    const QString summary = tool({QStringLiteral("-t"), map});
    QVERIFY2(summary.contains(QStringLiteral("current status: finished")), qPrintable(summary));
    QFile mapFile(map);
    QVERIFY(mapFile.open(QIODevice::ReadOnly));
    const QByteArray mapText = mapFile.readAll();
    mapFile.close();
    QVERIFY2(mapText.contains("# Range: bytes 8192 to 24576 (blocks 16 to 47)"), mapText.constData());
    QVERIFY2(mapText.contains("\n0x00006000     +"), mapText.constData()); // current_pos: where the reading ended

    for (const auto& [from, to] : {std::pair{0LL, 64LL}, std::pair{16LL, 63LL}, std::pair{15LL, 47LL}}) {
        volume::BlockSaver::Request other = request;
        other.from = from * 512;
        other.to = to * 512;
        QVERIFY(!saver.start(other, reason));
        QVERIFY2(reason.contains(QStringLiteral("it is a map of blocks 16 to 47 of ")), qPrintable(reason));
    }
    QCOMPARE(finished.size(), 1);
    QVERIFY(mapFile.open(QIODevice::ReadOnly));
    QCOMPARE(mapFile.readAll(), mapText);
    QFile saved(request.target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QCOMPARE(bytes.size(), 32 * 512);
    for (int i = 0; i < bytes.size(); i += 7)
        QCOMPARE(static_cast<std::uint8_t>(bytes[i]), fixtureByte(16 + i / 512, i % 512));
    // The same range goes on (there is nothing left to read).
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.size() == 2 || finished.wait(30000));
    QCOMPARE(finished.at(1).at(1).toString(), QString());
}

void TestSaveBlocks::refusesTargetsOnTheVolume()
{
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 16));
    volume::Session session(image, false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    volume::BlockSaver::Request request;
    request.target = image;
    request.to = 16 * 512;
    QVERIFY(saver.check(request).refusal.contains(QStringLiteral("is on the volume being read")));
    QString reason;
    QVERIFY(!saver.start(request, reason));
    // Beside it is fine; asked twice, the file is said to exist.
    request.target = dir->filePath(QStringLiteral("other.img"));
    QVERIFY(saver.check(request).refusal.isEmpty());
    QVERIFY(!saver.check(request).targetExists);
    QFile(image).copy(request.target);
    QVERIFY(saver.check(request).targetExists && !saver.check(request).resumes);
    // A FIFO nobody reads is refused at once, never waited on.
    request.target = dir->filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(request.target).constData(), 0600), 0);
    QVERIFY(!saver.start(request, reason));
    QCOMPARE(reason, QStringLiteral("%1 is not a regular file.").arg(request.target));
}

void TestSaveBlocks::savesALoopDeviceOverAFailingDisk_data()
{
    QTest::addColumn<int>("sectorSize");
    QTest::addColumn<QStringList>("badSectors"); // as ddrescuelog lists them, in sectors
    QTest::newRow("512-byte sectors") << 512 << QStringList{"9", "100"};
    // A 4096-byte sector holding a bad block fails whole: blocks 8-15 and 96-103.
    QTest::newRow("4096-byte sectors") << 4096 << QStringList{"1", "12"};
}

void TestSaveBlocks::savesALoopDeviceOverAFailingDisk()
{
    // A loop device over the failing disk, read directly; the range need not be whole sectors.
    QFETCH(int, sectorSize);
    QFETCH(QStringList, badSectors);
    if (::geteuid() != 0)
        QSKIP("making a loop device needs root");
    START_SLOW_DISK(disk, 256, 0, {}, (QList<qint64>{9, 100}));
    const QString loop = attachLoop(disk.file(), sectorSize);
    if (loop.isEmpty())
        QSKIP("this machine cannot make a loop device");
    const auto detach = qScopeGuard([&] { detachLoop(loop); });
    volume::Session session(loop, false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    volume::BlockSaver::Request request;
    request.target = dir->filePath(QStringLiteral("loop.saved"));
    request.from = 3 * 512;
    request.to = 250 * 512;
    request.fill = {0xEE};
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    QFile saved(request.target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QCOMPARE(bytes.size(), 247 * 512);
    const int blocksPerSector = sectorSize / 512;
    const auto bad = [&](int block) { return block / blocksPerSector == 9 / blocksPerSector || block / blocksPerSector == 100 / blocksPerSector; };
    for (int i = 0; i < bytes.size(); ++i) {
        const int block = 3 + i / 512;
        const std::uint8_t expected = bad(block) ? 0xEE : fixtureByte(block, i % 512);
        if (static_cast<std::uint8_t>(bytes[i]) != expected)
            QFAIL(qPrintable(QStringLiteral("byte %1 is %2, not %3").arg(i).arg(static_cast<std::uint8_t>(bytes[i])).arg(expected)));
    }
    const QString map = request.target + QStringLiteral(".map");
    QCOMPARE(tool({QStringLiteral("-l-"), QStringLiteral("-b%1").arg(sectorSize), map}).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             badSectors);
    QCOMPARE(session.unreadable().blocks(), 2 * blocksPerSector);
    session.close();
}

void TestSaveBlocks::saysWhenTheTargetHasTooLittleRoom()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 8192)); // 4 MiB
    const QString small = dir->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(small));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                     QStringLiteral("size=1m"), QStringLiteral("tmpfs"), small}) != 0)
        QSKIP("this machine cannot mount a tmpfs");
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {small}); });
    volume::Session session(image, false);
    QVERIFY(open(session));
    volume::BlockSaver& saver = session.saver();
    volume::BlockSaver::Request request;
    request.target = small + QStringLiteral("/saved.img");
    request.to = 8192 * 512;
    const volume::BlockSaver::Check check = saver.check(request);
    QVERIFY(check.refusal.isEmpty());
    QCOMPARE(check.toWrite, 8192 * 512);
    QVERIFY2(check.freeBytes >= 0 && check.freeBytes <= 1 << 20, qPrintable(QString::number(check.freeBytes)));
    // A range that fits is not held up.
    request.to = 256 * 512;
    QVERIFY(saver.check(request).freeBytes >= saver.check(request).toWrite);
    // Started all the same, the save stops when the room is gone, says why, and leaves no
    // half-written map behind.
    request.to = 8192 * 512;
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    QVERIFY(finished.size() == 1 || finished.wait(30000));
    QVERIFY2(finished.at(0).at(1).toString().contains(QString::fromLocal8Bit(std::strerror(ENOSPC))),
             qPrintable(finished.at(0).at(1).toString()));
    QVERIFY(!QFileInfo::exists(request.target + QStringLiteral(".map.part")));
    session.close();
}

void TestSaveBlocks::aTargetThatHangsHoldsUpNothing()
{
    // The target's writes do not return until released. Meanwhile blocks are read and shown as
    // ever, and the reader, told of nothing written, reads no further ahead than it may.
    SlowDisk::Options options;
    options.blocks = 131072; // 64 MiB
    options.holdWrites = true;
    START_SLOW_DISK(disk, options);
    volume::Session session(disk.file(), false);
    QVERIFY(open(session));
    const QString target = dir->filePath(QStringLiteral("saved.img"));
    QVERIFY(QFile::link(disk.target(), target)); // the map goes beside the link
    std::int64_t sent = 0;
    connect(&session, &volume::Session::saveData, this,
            [&sent](std::int64_t, const std::vector<std::uint8_t>& bytes) { sent += static_cast<std::int64_t>(bytes.size()); });
    volume::BlockSaver& saver = session.saver();
    QSignalSpy finished(&saver, &volume::BlockSaver::finished);
    volume::BlockSaver::Request request;
    request.target = target;
    request.to = std::int64_t(options.blocks) * 512;
    QString reason;
    QVERIFY2(saver.start(request, reason), qPrintable(reason));
    const auto release = qScopeGuard([&disk] { disk.releaseWrites(); });
    QTRY_VERIFY_WITH_TIMEOUT(disk.waitForWriteStart(0), 10000); // the event loop runs: data comes in

    QSignalSpy shown(&session, &volume::Session::blockRead);
    session.show(100);
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 10000);
    QVERIFY(!disk.waitForWritten(0)); // the first write still hangs
    QVERIFY2(sent <= protocol::MaxSaveAhead + std::int64_t(protocol::MaxSaveChunk), qPrintable(QString::number(sent)));
    QCOMPARE(saver.progress().saved, 0); // nothing is called saved that is not written

    disk.releaseWrites();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    QCOMPARE(sent, request.to);
    QCOMPARE(saver.progress().saved, request.to);
}

QTEST_GUILESS_MAIN(TestSaveBlocks)
#include "tst_saveblocks.moc"
