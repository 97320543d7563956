// An open volume on real block devices, read by its reader process: loop devices with 512- and
// 4096-byte logical sectors (a 4Kn disk), holding fixture blocks. Needs root to make loop
// devices; skipped elsewhere.
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "volume/NbdRelay.h"
#include "volume/Session.h"
#include "volume/UnreadableMap.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

class TestVolume : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void readsEverySectorSizeDirectly_data();
    void readsEverySectorSizeDirectly();
    void unreadableMap_data();
    void unreadableMap();
    void nbdFilterLetsOnlyReadsThrough_data();
    void nbdFilterLetsOnlyReadsThrough();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString loop;
};

void TestVolume::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestVolume::cleanup()
{
    detachLoop(loop);
    loop.clear();
}

void TestVolume::readsEverySectorSizeDirectly_data()
{
    QTest::addColumn<int>("sectorSize");
    QTest::newRow("512-byte-sectors") << 512;
    QTest::newRow("4Kn") << 4096;
}

void TestVolume::readsEverySectorSizeDirectly()
{
    QFETCH(int, sectorSize);
    if (::geteuid() != 0)
        QSKIP("making a loop device needs root");
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    constexpr int Blocks = 64; // 8 sectors of 4096 bytes
    QVERIFY(writeFixtureFile(image, Blocks));
    loop = attachLoop(image, sectorSize);
    if (loop.isEmpty())
        QSKIP("this machine cannot make a loop device");

    volume::Session session(loop, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.open();
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(opened.first().first().toLongLong(), std::int64_t{Blocks} * 512);
    // The reader holds the device, read directly; this process holds nothing of it.
    const pid_t reader = readerPidOf(session);
    QVERIFY(reader > 0);
    QVERIFY(holdsDescriptorOf(loop, reader));
    QVERIFY(!holdsDescriptorOf(loop));
    const int held = descriptorOf(loop, reader);
    QVERIFY(held >= 0);
    QVERIFY((descriptorFlagsOf(reader, held) & O_DIRECT) != 0);

    // What xxd reads from the device, 512 bytes a line: every block must read the same.
    QProcess xxd;
    xxd.start(QStringLiteral("xxd"), {QStringLiteral("-p"), QStringLiteral("-c"), QStringLiteral("512"), loop});
    QVERIFY(xxd.waitForFinished(30000));
    const QList<QByteArray> lines = xxd.readAllStandardOutput().split('\n');
    QVERIFY(lines.size() >= Blocks);

    for (int block = 0; block <= Blocks; ++block) { // one at a time: the newest request wins
        session.show(block);
        QVERIFY(answers.size() > block || answers.wait(10000));
    }
    for (const QList<QVariant>& answer : answers) {
        const auto read = answer.at(0).value<protocol::BlockRead>();
        if (read.number == Blocks) { // one past the end: nothing there
            QCOMPARE(read.error, 0);
            QCOMPARE(read.count, 0);
            QCOMPARE(read.volumeSize, std::int64_t{Blocks} * 512);
            continue;
        }
        QVERIFY2(read.complete(), qPrintable(QStringLiteral("block %1: error %2").arg(read.number).arg(read.error)));
        const QByteArray hex = QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512).toHex();
        QCOMPARE(hex, lines.at(static_cast<int>(read.number)));
    }

    // Closing lets the reader go, and with it the device's lock: it opens again.
    session.close();
    QTRY_VERIFY(!holdsDescriptorOf(loop, reader));
    volume::Session again(loop, false);
    QSignalSpy openedAgain(&again, &volume::Session::opened);
    again.open();
    QTRY_COMPARE(openedAgain.size(), 1);
}


void TestVolume::unreadableMap_data()
{
    // Steps "+first-last" (could not be read) and "-block" (read after all), and the runs that
    // are left, with the number of blocks.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("runs");
    QTest::addColumn<qint64>("blocks");
    QTest::newRow("one") << "+7-7" << "7-7" << qint64(1);
    QTest::newRow("touching-runs-join") << "+7-7 +8-9 +5-6" << "5-9" << qint64(5);
    QTest::newRow("apart-stay-apart") << "+1-2 +4-5" << "1-2 4-5" << qint64(4);
    QTest::newRow("overlap-and-inside") << "+10-20 +15-25 +12-13 +0-10" << "0-25" << qint64(26);
    QTest::newRow("bridge") << "+1-2 +6-7 +3-5" << "1-7" << qint64(7);
    QTest::newRow("read-after-all-splits") << "+1-9 -5 -1 -9 -20" << "2-4 6-8" << qint64(6);
    QTest::newRow("at-the-largest-block") << "+9223372036854775806-9223372036854775807 +0-0"
                                          << "0-0 9223372036854775806-9223372036854775807" << qint64(3);
}

void TestVolume::unreadableMap()
{
    QFETCH(QString, steps);
    QFETCH(QString, runs);
    QFETCH(qint64, blocks);
    volume::UnreadableMap map;
    for (const QString& step : steps.split(QLatin1Char(' '))) {
        const QStringList numbers = step.mid(1).split(QLatin1Char('-'));
        if (step.startsWith(QLatin1Char('+')))
            map.add(numbers[0].toLongLong(), numbers[1].toLongLong(), EIO);
        else
            map.remove(numbers[0].toLongLong());
    }
    QStringList found;
    for (const auto& run : map.list())
        found << QStringLiteral("%1-%2").arg(run.first).arg(run.last);
    QCOMPARE(found.join(QLatin1Char(' ')), runs);
    QCOMPARE(map.blocks(), blocks);
}

namespace {

QByteArray bigEndian(std::uint64_t value, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(static_cast<char>(value >> (8 * i)));
    return out;
}

QByteArray option(std::uint32_t which, const QByteArray& data = {})
{
    return bigEndian(0x49484156454F5054ULL, 8) + bigEndian(which, 4) + bigEndian(static_cast<std::uint32_t>(data.size()), 4) + data;
}

QByteArray request(std::uint16_t type, std::uint16_t flags = 0, std::uint32_t length = 512)
{
    return bigEndian(0x25609513U, 4) + bigEndian(flags, 2) + bigEndian(type, 2) + bigEndian(7, 8) + bigEndian(4096, 8)
           + bigEndian(length, 4);
}

} // namespace

void TestVolume::nbdFilterLetsOnlyReadsThrough_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("passed"); // bytes let through
    QTest::addColumn<QString>("refused");
    const QByteArray handshake = bigEndian(3, 4) + option(7, bigEndian(0, 4) + bigEndian(0, 2));
    QTest::newRow("handshake, reads, disconnect")
        << handshake + request(0) + request(0, 4) + request(2) << int(handshake.size() + 3 * 28) << QString();
    QTest::newRow("export by name, then a read") << bigEndian(1, 4) + option(1, "disk") + request(0) << int(4 + 20 + 28) << QString();
    QTest::newRow("a write after the handshake")
        << handshake + request(0) + request(1) + QByteArray(512, 'x') << int(handshake.size() + 28) << "a write request";
    QTest::newRow("a trim") << handshake + request(4) << int(handshake.size()) << "a trim request";
    QTest::newRow("write zeroes") << handshake + request(6) << int(handshake.size()) << "a write-zeroes request";
    QTest::newRow("TLS") << bigEndian(3, 4) + option(5) << 4 << "option 5 of the handshake";
    QTest::newRow("extended headers") << bigEndian(3, 4) + option(11) << 4 << "option 11 of the handshake";
    QTest::newRow("unknown client flags") << bigEndian(0x80000003U, 4) << 0 << "client flags it may not use";
    QTest::newRow("an option too long") << bigEndian(3, 4) + option(7).left(12) + bigEndian(1 << 20, 4) << 4 << "an option too long";
    QTest::newRow("bytes that are no request") << handshake + QByteArray("GET / HTTP/1.0\r\n\r\n") << int(handshake.size())
                                               << "bytes that are no request";
    QTest::newRow("a read with a write's flag") << handshake + request(0, 0x20) << int(handshake.size())
                                                << "a request with flags it may not use";
}

void TestVolume::nbdFilterLetsOnlyReadsThrough()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, passed);
    QFETCH(QString, refused);
    // Whole, and a byte at a time: what passes never depends on how the bytes arrive.
    for (int step : {int(sent.size()), 1}) {
        volume::NbdRequestFilter filter;
        std::vector<std::uint8_t> out;
        QString why;
        bool fine = true;
        for (qsizetype at = 0; at < sent.size() && fine; at += step)
            fine = filter.take(reinterpret_cast<const std::uint8_t*>(sent.constData()) + at,
                               static_cast<std::size_t>(std::min<qsizetype>(step, sent.size() - at)), out, why);
        QCOMPARE(fine, refused.isEmpty());
        QCOMPARE(why, refused);
        QCOMPARE(int(out.size()), passed);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size())), sent.left(passed));
    }
}

QTEST_GUILESS_MAIN(TestVolume)
#include "tst_volume.moc"
