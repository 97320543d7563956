// An open volume on real block devices, read by its reader process: loop devices with 512- and
// 4096-byte logical sectors (a 4Kn disk), holding fixture blocks. Needs root to make loop
// devices; skipped elsewhere.
#include "support/Fixtures.h"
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

private:
    std::unique_ptr<QTemporaryDir> dir;
    // A member, not a local, so that cleanup can detach the device even when a failed check
    // returns early from the test.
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
    // Without this, a later row that attaches nothing would detach the same path a second time.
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

    volume::Session session;
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.open(loop, false);
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(opened.first().first().toLongLong(), std::int64_t{Blocks} * 512);
    // The reader holds the device, read directly; this process holds nothing of it.
    const pid_t reader = session.readerPid();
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
        const auto read = answer.at(0).value<volume::BlockRead>();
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
    session.open(loop, false);
    QTRY_COMPARE(opened.size(), 2);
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
    // 10-20 grows to 10-25, 12-13 lies inside and changes nothing, and 0-10 shares block 10, which
    // gives 0-25: 26 blocks, none counted twice.
    QTest::newRow("overlap-and-inside") << "+10-20 +15-25 +12-13 +0-10" << "0-25" << qint64(26);
    QTest::newRow("bridge") << "+1-2 +6-7 +3-5" << "1-7" << qint64(7);
    // Removing 5 leaves 1-4 and 6-9, removing 1 and 9 trims the outer ends, and 20 is in no run,
    // so it changes nothing.
    QTest::newRow("read-after-all-splits") << "+1-9 -5 -1 -9 -20" << "2-4 6-8" << qint64(6);
    // The upper run ends at the largest qint64, where last + 1 would overflow in a search for a
    // touching run. Block 0 is added last but must be listed first.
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
        // The sign goes first, because '-' is also the separator: "+7-9" gives 7 and 9, "-5" gives
        // just 5.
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

QTEST_GUILESS_MAIN(TestVolume)
#include "tst_volume.moc"
