// The disk map's runs, checked against the tools and the bytes: a GPT disk with ext4, FAT and
// a gap (the bands against sgdisk -p, the ext4 allocation against dumpe2fs's bitmaps), a file of
// zeros, then random bytes, then text (the content pass's kinds and entropy), a FUSE test disk
// with bad blocks (exact on every layer), free blocks against their own bytes, and the CSV the
// runs are saved as.
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"

#include "volume/DiskMap.h"
#include "volume/Session.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

bool passAndWait(volume::DiskMap& map)
{
    QSignalSpy ended(&map, &volume::DiskMap::ended);
    return map.startContent() && ended.wait(60000) && map.complete();
}

QString run(const QString& command)
{
    QProcess sh;
    sh.start("sh", {"-c", command});
    sh.waitForFinished(60000);
    return QString::fromLatin1(sh.readAllStandardOutput());
}

// The run of `runs` that holds `block`.
const volume::MapRun* at(const std::vector<volume::MapRun>& runs, qint64 block)
{
    for (const volume::MapRun& r : runs)
        if (r.first <= block && block <= r.last)
            return &r;
    return nullptr;
}

} // namespace

class TestDiskMap : public QObject {
    Q_OBJECT

private slots:
    void csvCellsStayText_data();
    void csvCellsStayText();
    void init();
    void bandsAndAllocationMatchTheTools();
    void contentKindsAndEntropy();
    void freeBlocksHoldDataByTheirOwnBytes_data();
    void freeBlocksHoldDataByTheirOwnBytes();
    void badBlocksAreExactOnEveryLayer();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TestDiskMap::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestDiskMap::bandsAndAllocationMatchTheTools()
{
    const QString image = dir->filePath("gpt.img");
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    volume::Session session(image, false);
    QVERIFY(openAndWait(session));
    QTRY_VERIFY_WITH_TIMEOUT(session.layout().has_value(), 10000);
    const qint64 blocks = session.size() / 512;
    const auto bands = volume::layoutRuns(*session.layout(), blocks);
    // Every block in one band, in order.
    QCOMPARE(bands.front().first, 0);
    QCOMPARE(bands.back().last, blocks - 1);
    for (std::size_t i = 1; i < bands.size(); ++i)
        QCOMPARE(bands[i].first, bands[i - 1].last + 1);
    // Each partition sgdisk lists is a band of its bounds; what lies between them is a gap.
    const QString table = run(QStringLiteral("sgdisk -p '%1'").arg(image));
    const QRegularExpression row(QStringLiteral("^\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)"), QRegularExpression::MultilineOption);
    qint64 previousEnd = -1;
    int partitions = 0;
    for (auto m = row.globalMatch(table); m.hasNext();) {
        const auto match = m.next();
        const qint64 first = match.captured(2).toLongLong();
        const qint64 last = match.captured(3).toLongLong();
        const auto* band = at(bands, first);
        QVERIFY(band);
        QVERIFY2(band->kind == "file system" || band->kind == "partition", qPrintable(band->kind));
        // The partition's blocks are its own (a file system in it, and what that leaves unused).
        for (qint64 b : {first, last})
            QVERIFY2(at(bands, b)->kind != "gap", qPrintable(QString::number(b)));
        if (previousEnd >= 0 && first > previousEnd + 1)
            QCOMPARE(at(bands, previousEnd + 1)->kind, QStringLiteral("gap"));
        previousEnd = last;
        ++partitions;
    }
    QCOMPARE(partitions, 3);
    QCOMPARE(at(bands, 1)->kind, QStringLiteral("table")); // the GPT header
    QCOMPARE(at(bands, blocks - 1)->kind, QStringLiteral("table")); // the backup

    // The ext4 of partition 1: its blocks free and in use as dumpe2fs's bitmaps say.
    QTRY_VERIFY_WITH_TIMEOUT(!session.indexes().empty(), 30000);
    volume::DiskMap map(&session);
    QVERIFY(passAndWait(map));
    const auto allocation = volume::allocationRuns(session.indexes(), map.units(), map.unitBytes());
    const QString ext4 = dir->filePath("ext4.img");
    QVERIFY(run(QStringLiteral("dd if='%1' of='%2' bs=512 skip=2048 count=32768 status=none && echo ok").arg(image, ext4)).contains("ok"));
    const QString groups = run(QStringLiteral("dumpe2fs '%1' 2>/dev/null").arg(ext4));
    const QRegularExpression freeBlocks(QStringLiteral("Free blocks: ([0-9, -]*)"));
    const qint64 perBlock = run(QStringLiteral("dumpe2fs -h '%1' 2>/dev/null | sed -n 's/^Block size: *//p'").arg(ext4)).trimmed().toLongLong() / 512;
    QVERIFY(perBlock > 0);
    QList<QPair<qint64, qint64>> free;
    for (auto m = freeBlocks.globalMatch(groups); m.hasNext();)
        for (const QString& range : m.next().captured(1).split(", ", Qt::SkipEmptyParts))
            free.append({range.split('-').first().toLongLong(), range.split('-').last().toLongLong()});
    QVERIFY(!free.isEmpty());
    const auto isFree = [&](qint64 fsBlock) {
        return std::any_of(free.begin(), free.end(), [&](const auto& r) { return r.first <= fsBlock && fsBlock <= r.second; });
    };
    const qint64 firstData = run(QStringLiteral("dumpe2fs -h '%1' 2>/dev/null | sed -n 's/^First block: *//p'").arg(ext4)).trimmed().toLongLong();
    for (const auto& [first, last] : free) {
        // Both ends of a free range are free in the map, and the block before it in use.
        for (qint64 fsBlock : {first, last}) {
            const auto* r = at(allocation, 2048 + fsBlock * perBlock);
            QVERIFY2(r && r->kind.startsWith("free"), qPrintable(QStringLiteral("block %1 of the ext4").arg(fsBlock)));
        }
        if (first - 1 >= firstData && !isFree(first - 1)) {
            const auto* r = at(allocation, 2048 + (first - 1) * perBlock);
            QVERIFY2(r && !r->kind.startsWith("free"), qPrintable(QStringLiteral("block %1 of the ext4").arg(first - 1)));
        }
    }
    // Saved as CSV: a header and a line a run.
    const QByteArray csv = volume::mapCsv(bands);
    QVERIFY(csv.startsWith("layer,kind,first block,last block,blocks,detail,entropy\n"));
    QCOMPARE(csv.count('\n'), static_cast<qsizetype>(bands.size() + 1));
    QVERIFY2(csv.contains("layout,\"gap\",34,2047,2014,\"no partition\","), csv.left(400).constData());
}

void TestDiskMap::csvCellsStayText_data()
{
    // What a disk names (a GPT partition's name, a file system's label) in a cell of its own: a
    // spreadsheet that opens the file shows it as text, never runs it.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("cell");
    QTest::newRow("GPT name =HYPERLINK") << QStringLiteral("=HYPERLINK(\"//e/x\")") << QByteArray("\"'=HYPERLINK(\"\"//e/x\"\")\"");
    QTest::newRow("ext4 label @SUM") << QStringLiteral("@SUM(1+1)") << QByteArray("\"'@SUM(1+1)\"");
    QTest::newRow("plus") << QStringLiteral("+1") << QByteArray("\"'+1\"");
    QTest::newRow("minus") << QStringLiteral("-2+3") << QByteArray("\"'-2+3\"");
    QTest::newRow("tab") << QStringLiteral("\t=1") << QByteArray("\"'\t=1\"");
    QTest::newRow("carriage return") << QStringLiteral("\r=1") << QByteArray("\"'\r=1\"");
    QTest::newRow("comma and line feed") << QStringLiteral("a,b\nc") << QByteArray("\"a,b\nc\"");
    QTest::newRow("= inside") << QStringLiteral("ext4 \"=x\"") << QByteArray("\"ext4 \"\"=x\"\"\"");
}

void TestDiskMap::csvCellsStayText()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, cell);
    volume::MapRun run;
    run.layer = volume::MapRun::Layer::Layout;
    run.kind = name;
    run.first = 0;
    run.last = 9;
    run.detail = name;
    const QByteArray csv = volume::mapCsv({run});
    QCOMPARE(csv.mid(csv.indexOf('\n') + 1), "layout," + cell + ",0,9,10," + cell + ",\n");
}

void TestDiskMap::contentKindsAndEntropy()
{
    // 4 MiB of zeros, 4 MiB of random bytes, 4 MiB of text, 4 MiB of 0xEE.
    QByteArray bytes(4 << 20, '\0');
    QByteArray random(4 << 20, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    bytes += random;
    QByteArray text;
    while (text.size() < (4 << 20))
        text += "A disk viewer shows 512 bytes of a disk that may hold eight billion blocks.\n";
    bytes += text.left(4 << 20);
    bytes += QByteArray(4 << 20, '\xEE');
    const QString path = dir->filePath("regions.img");
    QVERIFY(writeFile(path, bytes));
    volume::Session session(path, false);
    QVERIFY(openAndWait(session));
    volume::DiskMap map(&session);
    QVERIFY(passAndWait(map));
    const qint64 blocks = bytes.size() / 512;
    const auto runs = volume::contentRuns(map.units(), map.unitBytes(), blocks);
    QCOMPARE(runs.size(), std::size_t{4});
    const qint64 quarter = blocks / 4;
    QCOMPARE(runs[0].kind, QStringLiteral("zeros"));
    QCOMPARE(runs[0].entropy, 0.0);
    QCOMPARE(runs[1].kind, QStringLiteral("high entropy"));
    QVERIFY2(runs[1].entropy >= 7.9, qPrintable(QString::number(runs[1].entropy)));
    QCOMPARE(runs[2].kind, QStringLiteral("low entropy"));
    QVERIFY(runs[2].entropy > 3 && runs[2].entropy < 5);
    QCOMPARE(runs[3].kind, QStringLiteral("one byte"));
    QCOMPARE(runs[3].detail, QStringLiteral("0xEE"));
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(runs[static_cast<std::size_t>(i)].first, i * quarter);
        QCOMPARE(runs[static_cast<std::size_t>(i)].last, (i + 1) * quarter - 1);
    }
}

void TestDiskMap::freeBlocksHoldDataByTheirOwnBytes_data()
{
    QTest::addColumn<QString>("make");
    // Files written, then some deleted: their blocks are free and keep their bytes. Beside them
    // lie live files and free blocks of zeros, in the same 64 KiB.
    QTest::newRow("ext4, deleted with debugfs")
        << QStringLiteral("mkdir -p d && head -c 3000 /dev/urandom > d/a && head -c 9000 /dev/urandom > d/b && "
                          "head -c 20000 /dev/urandom > d/c && printf x > d/e && truncate -s 16M img && "
                          "mkfs.ext4 -q -F -b 1024 -E root_owner=0:0 -d d img && debugfs -w -R 'rm /b' img && "
                          "debugfs -w -R 'rm /e' img");
    QTest::newRow("FAT, deleted with mdel")
        << QStringLiteral("truncate -s 8M img && mkfs.fat -s 1 img >/dev/null && head -c 3000 /dev/urandom > a && "
                          "head -c 9000 /dev/urandom > b && head -c 700 /dev/urandom > c && mcopy -i img a b c :: && "
                          "mdel -i img ::b");
}

void TestDiskMap::freeBlocksHoldDataByTheirOwnBytes()
{
    QFETCH(QString, make);
    QProcess sh;
    sh.setWorkingDirectory(dir->path());
    sh.start("sh", {"-c", make + " 2>&1"});
    QVERIFY(sh.waitForFinished(60000));
    if (sh.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("cannot make the image: ") + QString::fromLocal8Bit(sh.readAll())));
    const QString image = dir->filePath("img");
    volume::Session session(image, false);
    QVERIFY(openAndWait(session));
    QTRY_VERIFY_WITH_TIMEOUT(!session.indexes().empty(), 30000);
    volume::DiskMap map(&session);
    QVERIFY(passAndWait(map));
    const auto allocation = volume::allocationRuns(session.indexes(), map.units(), map.unitBytes());
    QFile file(image);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    qint64 holding = 0;
    for (const volume::MapRun& run : allocation) {
        if (!run.kind.startsWith(QLatin1String("free")))
            continue;
        const bool saysData = run.kind == QLatin1String("free, holds data");
        for (qint64 b = run.first; b <= run.last; ++b) {
            const QByteArray block = bytes.mid(b * 512, 512);
            const bool data = block.count('\0') != block.size();
            QVERIFY2(data == saysData, qPrintable(QStringLiteral("block %1 is %2 but holds %3").arg(b).arg(run.kind, data ? "data" : "zeros")));
            holding += data ? 1 : 0;
        }
    }
    QVERIFY2(holding > 0, "the deleted file's blocks are not free, holding data");
}

void TestDiskMap::badBlocksAreExactOnEveryLayer()
{
    // Two bad blocks in the first 64 KiB unit, a pair across the edge of the next, and one
    // alone: each is unreadable, on the content layer and the reading layer and in the session's
    // list, after the pass alone; nothing around them is.
    const QList<qint64> bad{5, 6, 127, 128, 300};
    SlowDisk disk(SlowDisk::Options{512, 0, {}, bad});
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    volume::Session session(disk.file(), false);
    QVERIFY(openAndWait(session));
    volume::DiskMap map(&session);
    QVERIFY(passAndWait(map));
    QTRY_COMPARE_WITH_TIMEOUT(session.unreadable().blocks(), 5, 10000);
    const auto list = session.unreadable().list();
    QCOMPARE(list.size(), std::size_t{3});
    QCOMPARE(list[0].first, 5);
    QCOMPARE(list[0].last, 6);
    QCOMPARE(list[1].first, 127);
    QCOMPARE(list[1].last, 128);
    QCOMPARE(list[2].first, 300);
    QCOMPARE(list[2].last, 300);
    const auto content = volume::contentRuns(map.units(), map.unitBytes(), 512, &session.unreadable());
    const auto reading = volume::readingRuns(session.unreadable(), nullptr, 512);
    for (qint64 b = 0; b < 512; ++b) {
        const bool isBad = bad.contains(b);
        QVERIFY(at(content, b) && at(reading, b));
        QVERIFY2((at(content, b)->kind == "unreadable") == isBad, qPrintable(QStringLiteral("content, block %1").arg(b)));
        QVERIFY2((at(reading, b)->kind == "unreadable") == isBad, qPrintable(QStringLiteral("reading, block %1").arg(b)));
    }
    // The units are summed up from the blocks that could be read.
    QVERIFY(at(content, 4)->kind != "not read yet");
}

QTEST_GUILESS_MAIN(TestDiskMap)
#include "tst_diskmap.moc"
