// What lies where on disks made by the real tools: GPT and MBR tables with file systems in
// their partitions, a file system with no table, a 4Kn disk, random bytes. The partitions and
// file systems found are checked against what sfdisk, sgdisk and blkid print about the same image,
// and a table of blocks against the words expected for each.
#include "parsers/LayoutProbe.h"
#include "parsers/fs/FileSystem.h"
#include "platform/VolumeFile.h"
#include "support/DiskImages.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

// Lets a whole VolumeLayout travel as a column of a Qt Test data table, which
// describesHandMadeLayouts_data() fills and QFETCH reads back.
Q_DECLARE_METATYPE(layout::VolumeLayout)

namespace {

// Probes the image or device at `path`.
layout::VolumeLayout probePath(const QString& path)
{
    // The tests start external tools as child processes, and O_CLOEXEC keeps this descriptor from
    // being inherited by them.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // A path that cannot be opened gives an empty layout, the same value that the "nothing" row of
    // describesHandMadeLayouts_data() asks about.
    if (fd < 0)
        return {};
    std::int64_t size = 0;
    // The path may be a loop device (see fourKnDisk()) as well as an image file, and for a block
    // device stat() gives a size of 0, so the file's own length would not do.
    platform::volumeSize(fd, size);
    // Callers ask the layout for words and regions after the descriptor is closed, so it must hold
    // by then whatever it needs to answer.
    layout::VolumeLayout found = layout::probe(fd, size);
    ::close(fd);
    return found;
}

} // namespace

// Qt Test runs initTestCase() first and then the other slots in the order they are declared,
// calling a slot ending in _data before its namesake to fill the rows. The tests share the images
// made at the start. Those that damage an image work on a copy, so the order of the tests does not
// matter to the shared ones.
class TestLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void partitionsAsTheToolsSeeThem_data();
    void partitionsAsTheToolsSeeThem();
    void describesHandMadeLayouts_data();
    void describesHandMadeLayouts();
    void describesBlocks_data();
    void describesBlocks();
    void fourKnDisk();
    void damagedTables();
    void damagedCopies_data();
    void damagedCopies();
    void cutShortCopySaysSo();
    void hybridMbrSaysSo();
    void fat32KeepsItsLabelAndRootFolder();
    void unreadableSectorInTable();
    void fileSystemsByTheirModules_data();
    void fileSystemsByTheirModules();
    void everyStructureHasOneModule();

private:
    // Holds every image the tests make, and is removed with its contents when the test object
    // goes.
    QTemporaryDir dir;
    // A kind that a maker was asked for ends up in exactly one of these two maps, so a test looks
    // here first and takes its skip message from the other.
    QMap<QString, QString> images; // kind -> path, for the images that could be made
    QMap<QString, QString> missing; // kind -> why not
};

// Makes the shared images once. A maker that fails does not fail the run: its message is kept, and
// the tests needing that kind are skipped with it while the others go on.
void TestLayout::initTestCase()
{
    QVERIFY(dir.isValid());
    // Each maker writes an image at the path it is given and returns an empty string, or the
    // reason it could not.
    const QList<QPair<QString, QString (*)(const QString&)>> makers{
        {QStringLiteral("gpt"), diskimages::makeGpt},
        {QStringLiteral("mbr"), diskimages::makeMbr},
        {QStringLiteral("exfat"), diskimages::makeExfat},
        {QStringLiteral("small-ext4"), diskimages::makeSmallExt4},
    };
    for (const auto& [kind, make] : makers) {
        const QString path = dir.filePath(kind + QStringLiteral(".img"));
        const QString error = make(path);
        if (error.isEmpty())
            images[kind] = path;
        else
            missing[kind] = error;
    }
    // Bytes that are no table and no file system.
    QFile noise(dir.filePath(QStringLiteral("noise.img")));
    QVERIFY(noise.open(QIODevice::WriteOnly));
    QByteArray bytes(1024 * 1024, '\0');
    // The multiplication is done in unsigned arithmetic, where wrapping round is well defined, and
    // the cast keeps the low eight bits of the shifted product. The bytes are therefore the same
    // on every run: byte 0 is 0x00 and byte 1 is 0xBB.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The file is flushed and closed when noise goes out of scope at the end of this function,
    // before any test reads it.
    noise.write(bytes);
    images[QStringLiteral("noise")] = noise.fileName();
}

// The values are keys of the images map, and the test also uses them to choose the partition count
// it expects.
void TestLayout::partitionsAsTheToolsSeeThem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("gpt") << "gpt";
    QTest::newRow("mbr") << "mbr";
}

// Takes the tools' output as the truth: each partition in sfdisk's dump is looked up among the
// probed regions, then blkid is asked about the same range of bytes. For the GPT image, a second
// pass compares the names sgdisk prints.
void TestLayout::partitionsAsTheToolsSeeThem()
{
    QFETCH(QString, kind);
    if (!images.contains(kind))
        QSKIP(qPrintable(missing.value(kind)));
    const QString path = images[kind];
    const layout::VolumeLayout found = probePath(path);

    // Every partition sfdisk lists, with the same start and size, and the file system blkid
    // finds in it.
    QByteArray dump;
    // run() gives an empty string on success, so comparing with an empty QString shows the tool's
    // error in the test log when it fails.
    QCOMPARE(diskimages::run(QStringLiteral("sfdisk"), {QStringLiteral("-d"), path}, &dump), QString());
    // Matches dump lines such as "gpt.img1 : start= 2048, size= 32768". The partition's number is
    // whatever follows ".img", so this depends on the file names given in initTestCase().
    const QRegularExpression entry(QStringLiteral(R"(\.img(\d+) : start=\s*(\d+), size=\s*(\d+))"));
    int partitions = 0;
    for (const QByteArray& line : dump.split('\n')) {
        const QRegularExpressionMatch match = entry.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        ++partitions;
        const int number = match.captured(1).toInt();
        const qint64 start = match.captured(2).toLongLong();
        const qint64 size = match.captured(3).toLongLong();
        const layout::Region* partition = nullptr;
        const layout::Region* fileSystem = nullptr;
        for (const layout::Region& region : found.regions()) {
            if (region.kind == layout::Region::Kind::Partition && region.partition == number)
                partition = &region;
            // Only the first block is matched, because a file system may end before its partition
            // does, as in the small-ext4 image.
            if (region.kind == layout::Region::Kind::FileSystem && region.first == start)
                fileSystem = &region;
        }
        QVERIFY2(partition, qPrintable(QStringLiteral("partition %1 not found").arg(number)));
        QCOMPARE(partition->first, start);
        // A region's last block is part of it: a start of 2048 with a size of 32768 gives a last
        // block of 34815. sfdisk's sectors compare directly with blocks because both are 512 bytes
        // here.
        QCOMPARE(partition->last, start + size - 1);

        QByteArray probed;
        // blkid takes its offset and size in bytes, so block 2048 becomes 1048576. It ends with an
        // error status when it finds nothing, which is a valid answer here, so the result is not
        // compared.
        diskimages::run(QStringLiteral("blkid"), {QStringLiteral("-p"), QStringLiteral("-o"), QStringLiteral("export"),
                                                  QStringLiteral("-O"), QString::number(start * 512),
                                                  QStringLiteral("-S"), QString::number(size * 512), path},
                        &probed);
        // With MultilineOption, ^ and $ match at every line of the KEY=value output. The ^ also
        // keeps keys that merely end in TYPE, such as PTTYPE, from matching.
        const QRegularExpression type(QStringLiteral("^TYPE=(.*)$"), QRegularExpression::MultilineOption);
        const QRegularExpression label(QStringLiteral("^LABEL=(.*)$"), QRegularExpression::MultilineOption);
        const QString blkidType = type.match(QString::fromUtf8(probed)).captured(1);
        if (blkidType.isEmpty() || size == 2) { // no file system (or the extended partition's stub)
            // fileSystem is only set to a region that begins at start, so this holds just when the
            // probe found no file system there either.
            QVERIFY(!fileSystem || fileSystem->first != start);
            continue;
        }
        QVERIFY2(fileSystem, qPrintable(QStringLiteral("no file system in partition %1").arg(number)));
        const QString blkidLabel = label.match(QString::fromUtf8(probed)).captured(1);
        // The detail is the type alone, or the type and the label in quotes, such as ext4 "ALPHA".
        QCOMPARE(QString::fromStdString(fileSystem->detail),
                 blkidLabel.isEmpty() ? blkidType : QStringLiteral("%1 \"%2\"").arg(blkidType, blkidLabel));
    }
    // Without this count, a dump whose lines no longer fit the expression would let the loop pass
    // without checking anything. The four of the MBR image are partitions 1, 2, 5 and 6, the
    // extended one included.
    QCOMPARE(partitions, kind == QLatin1String("gpt") ? 3 : 4);

    // The names sgdisk prints for a GPT's partitions.
    if (kind != QLatin1String("gpt"))
        return;
    QByteArray listing;
    QCOMPARE(diskimages::run(QStringLiteral("sgdisk"), {QStringLiteral("-p"), path}, &listing), QString());
    // Columns of sgdisk's table: number, start, end, size with its unit, type code and name. The
    // heading line does not match, as it has no digits where the number should be.
    const QRegularExpression row(QStringLiteral(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+\S+\s+(\S.*)$)"));
    int named = 0;
    for (const QByteArray& line : listing.split('\n')) {
        const QRegularExpressionMatch match = row.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        ++named;
        for (const layout::Region& region : found.regions())
            if (region.kind == layout::Region::Kind::Partition && region.partition == match.captured(1).toInt()) {
                QCOMPARE(region.first, match.captured(2).toLongLong());
                // Only the beginning is compared, since the type follows the name in the detail,
                // as in "alpha" (Linux filesystem).
                QVERIFY2(QString::fromStdString(region.detail).startsWith(QLatin1Char('"') + match.captured(4) + QLatin1Char('"')),
                         region.detail.c_str());
            }
    }
    // As with the count above, this makes sure that the expression matched sgdisk's lines at all.
    QCOMPARE(named, 3);
}

// Builds a layout through add() and finish() with no image behind it, so the rules for choosing
// the words can be tested without any tool installed.
void TestLayout::describesHandMadeLayouts_data()
{
    // Regions given out of order; a partition that runs past the volume's last block (99).
    using Kind = layout::Region::Kind;
    layout::VolumeLayout made;
    // Blocks are counted from 0, so this is a volume of 100 blocks.
    made.setLastBlock(99);
    // The values are kind, first block, last block, name, partition number (0 where the region is
    // not a partition) and detail.
    made.add({Kind::Partition, 60, 500, "partition", 3, "(Linux)"});
    made.add({Kind::Structure, 0, 0, "MBR", 0, {}});
    made.add({Kind::Partition, 10, 49, "partition", 2, "(Extended)"});
    made.add({Kind::Partition, 20, 29, "partition", 5, "(logical, Linux)"});
    made.add({Kind::FileSystem, 20, 29, "ext2", 0, "ext2"});
    made.add({Kind::Superblock, 22, 22, "ext2 superblock", 0, {}});
    made.add({Kind::Structure, 10, 10, "EBR", 0, {}});
    made.add({Kind::Structure, 200, 200, "beyond the end", 0, {}}); // dropped
    // Comes after the last add() and before the layout is copied into the rows, so each row asks a
    // finished layout.
    made.finish();

    QTest::addColumn<layout::VolumeLayout>("made");
    QTest::addColumn<qint64>("block");
    QTest::addColumn<QString>("expected");
    const QString dot = QStringLiteral(" \u00B7 ");
    QTest::newRow("structure-alone") << made << qint64(0) << "MBR";
    QTest::newRow("free-before") << made << qint64(5) << "Free space before partition 2";
    QTest::newRow("extended-with-ebr") << made << qint64(10)
                                       << QStringList{"Partition 2 (Extended)", "block 0 of the partition", "EBR"}.join(dot);
    // Block 22 lies in partition 2 (10 to 49) and in partition 5 (20 to 29). The inner one is
    // named and the offset counts from its start: 22 - 20 = 2.
    QTest::newRow("innermost-partition") << made << qint64(22)
                                         << QStringList{"Partition 5 (logical, Linux)", "ext2", "block 2 of the partition",
                                                        "ext2 superblock"}.join(dot);
    QTest::newRow("free-between") << made << qint64(55) << "Free space between partitions 2 and 3";
    // The offset is 99 - 60 = 39. The words must still give 500 as the partition's end, although
    // its region is cut to the volume.
    QTest::newRow("cut-at-the-end") << made << qint64(99)
                                    << QStringList{"Partition 3 (Linux)", "block 39 of the partition",
                                                   "the partition is cut short: it runs to block 500, the volume ends at block 99"}
                                           .join(dot);
    // A layout to which nothing was added, and on which neither setLastBlock() nor finish() was
    // called, must still answer.
    QTest::newRow("nothing") << layout::VolumeLayout() << qint64(0) << "No partition table or file system recognised";
}

void TestLayout::describesHandMadeLayouts()
{
    QFETCH(layout::VolumeLayout, made);
    QFETCH(qint64, block);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(made.describe(block)), expected);
    // Covers both ways of passing the end: the partition that runs to 500 must have been cut, and
    // the structure at block 200 must be gone.
    for (const layout::Region& region : made.regions())
        QVERIFY(region.last <= 99);
}

// Blocks are numbered in units of 512 bytes from the start of the disk, and the rows favour the
// first and last block of a structure or a gap, where an error of one would show.
void TestLayout::describesBlocks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("block");
    QTest::addColumn<QString>("expected");
    const QString dot = QStringLiteral(" \u00B7 ");
    // The parts are joined with the same separator that describe() puts between them, so a row
    // lists just the words, from the outermost to the innermost.
    auto row = [&](const char* name, const char* kind, qint64 block, QStringList parts) {
        QTest::newRow(name) << QString::fromLatin1(kind) << block << parts.join(dot);
    };
    row("gpt-protective-mbr", "gpt", 0, {"Protective MBR"});
    row("gpt-header", "gpt", 1, {"GPT header (primary)"});
    row("gpt-entries-first", "gpt", 2, {"GPT entries"});
    // 128 entries of 128 bytes take 32 blocks, so an array that starts at block 2 ends at block
    // 33.
    row("gpt-entries-last", "gpt", 33, {"GPT entries"});
    row("gpt-before-first-partition", "gpt", 34, {"Free space before partition 1"});
    row("gpt-ext4-first-block", "gpt", 2048, {"Partition 1 \"alpha\" (Linux filesystem)", "ext4 \"ALPHA\"",
                                              "block 0 of the partition"});
    // An ext superblock lies 1024 bytes into its file system, which is block 2 of the partition:
    // 2048 + 2 = 2050.
    row("gpt-ext4-superblock", "gpt", 2050, {"Partition 1 \"alpha\" (Linux filesystem)", "ext4 \"ALPHA\"",
                                             "block 2 of the partition", "ext4 superblock"});
    row("gpt-vfat-boot-sector", "gpt", 34816, {"Partition 2 \"beta\" (Microsoft basic data)", "vfat \"BETA\"",
                                               "block 0 of the partition", "FAT boot sector"});
    row("gpt-ntfs-boot-sector", "gpt", 67584, {"Partition 3 \"gamma\" (Microsoft basic data)", "ntfs \"GAMMA\"",
                                               "block 0 of the partition", "NTFS boot sector"});
    row("gpt-ntfs-before-backup-boot-sector", "gpt", 100350, {"Partition 3 \"gamma\" (Microsoft basic data)",
                                                             "ntfs \"GAMMA\"", "block 32766 of the partition"});
    // mkntfs counts 32767 sectors and puts the backup boot sector after them.
    row("gpt-ntfs-backup-boot-sector", "gpt", 100351, {"Partition 3 \"gamma\" (Microsoft basic data)", "ntfs \"GAMMA\"",
                                                      "block 32767 of the partition", "NTFS backup boot sector"});
    // The 8 MiB ext4 file system in a 10 MiB partition ends at block 16383 of it.
    row("small-ext4-last-block", "small-ext4", 2048 + 16383, {"Partition 1 \"small\" (Linux filesystem)",
                                                             "ext4 \"SMALL\"", "block 16383 of the partition"});
    // One block further on, the file system is no longer named, but the block still belongs to the
    // partition.
    row("small-ext4-past-its-end", "small-ext4", 2048 + 16384, {"Partition 1 \"small\" (Linux filesystem)",
                                                               "block 16384 of the partition", "free space in partition 1"});
    row("gpt-after-last-partition", "gpt", 100352, {"Free space after partition 3"});
    // The backup is laid out the other way round, with the header in the last block and its 32
    // blocks of entries before it: 131071 - 32 = 131039.
    row("gpt-backup-entries", "gpt", 131039, {"Backup GPT entries"});
    row("gpt-backup-header", "gpt", 131071, {"Backup GPT header"});
    row("mbr", "mbr", 0, {"MBR"});
    row("mbr-primary", "mbr", 2048, {"Partition 1 (Linux)", "block 0 of the partition"});
    row("mbr-between-partitions", "mbr", 19000, {"Free space between partitions 1 and 2"});
    row("mbr-first-ebr", "mbr", 20480, {"Partition 2 (Extended)", "block 0 of the partition", "EBR"});
    // The partition's type comes from the table and the file system from its contents, and the two
    // need not agree: here a type of Linux holds a vfat.
    row("mbr-logical-vfat", "mbr", 22528, {"Partition 5 (logical, Linux)", "vfat \"BETA\"",
                                           "block 0 of the partition", "FAT boot sector"});
    // The second EBR lies between the logical partitions, so it is placed in the extended one:
    // 38912 - 20480 = 18432.
    row("mbr-second-ebr", "mbr", 38912, {"Partition 2 (Extended)", "block 18432 of the partition", "EBR"});
    // The table's type names FAT32, but no file system is expected in the words: the type alone
    // must not be taken for one.
    row("mbr-logical-fat32", "mbr", 40961, {"Partition 6 (logical, W95 FAT32 (LBA))", "block 1 of the partition"});
    // With no partition table, the words start with the file system and give no block number
    // within a partition.
    row("exfat-boot-sector", "exfat", 0, {"exfat \"DELTA\"", "exFAT boot sector"});
    row("exfat-inside", "exfat", 100, {"exfat \"DELTA\""});
    row("nothing-recognised", "noise", 5, {"No partition table or file system recognised"});
}

void TestLayout::describesBlocks()
{
    QFETCH(QString, kind);
    QFETCH(qint64, block);
    QFETCH(QString, expected);
    if (!images.contains(kind))
        QSKIP(qPrintable(missing.value(kind)));
    QCOMPARE(QString::fromStdString(probePath(images[kind]).describe(block)), expected);
}

// Makes a disk with 4096-byte sectors out of a file through a loop device, then checks that
// structures counted in those sectors are reported in blocks of 512 bytes.
void TestLayout::fourKnDisk()
{
    if (::geteuid() != 0)
        QSKIP("making a loop device needs root");
    const QString image = dir.filePath(QStringLiteral("4kn.img"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(64 * 1024 * 1024));
    file.close();
    QByteArray output;
    if (!diskimages::run(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"),
                                                     QStringLiteral("--sector-size"), QStringLiteral("4096"), image},
                         &output)
             .isEmpty())
        QSKIP("this machine cannot make a loop device");
    // With --show, losetup prints the name of the device it took, followed by a line break that
    // must go before the name is used as a path.
    const QString loop = QString::fromLocal8Bit(output.trimmed());
    const QString error = diskimages::run(QStringLiteral("sgdisk"),
                                          {QStringLiteral("-n1:256:+16M"), QStringLiteral("-c1:alpha"),
                                           QStringLiteral("-t1:8300"), loop});
    // The order matters from here on: the device is probed while attached, then detached, and only
    // then may the test skip, since QSKIP leaves the function and would leave the loop device
    // behind.
    const layout::VolumeLayout found = error.isEmpty() ? probePath(loop) : layout::VolumeLayout();
    diskimages::run(QStringLiteral("losetup"), {QStringLiteral("-d"), loop});
    if (!error.isEmpty())
        QSKIP(qPrintable(error));

    // Sectors of 4096 bytes: the header is in sector 1 (blocks 8 to 15), the partition starts
    // at sector 256 (block 2048).
    const QList<QPair<qint64, QString>> expected{
        {0, QStringLiteral("Protective MBR")},         {7, QStringLiteral("Protective MBR")},
        {8, QStringLiteral("GPT header (primary)")},   {15, QStringLiteral("GPT header (primary)")},
        {16, QStringLiteral("GPT entries")},           {131064, QStringLiteral("Backup GPT header")},
        {131071, QStringLiteral("Backup GPT header")}, {131063, QStringLiteral("Backup GPT entries")},
    };
    // 64 MiB is 16384 sectors of 4096 bytes. The last one, 16383, starts at block 16383 * 8 =
    // 131064 and holds the backup header, so block 131063 is the last of the backup entries.
    for (const auto& [block, words] : expected)
        QCOMPARE(QString::fromStdString(found.describe(block)), words);
    // Only the table's part of the line is checked, as no file system was made in the partition.
    QVERIFY(QString::fromStdString(found.describe(2048)).startsWith(QStringLiteral("Partition 1 \"alpha\"")));
}

void TestLayout::damagedTables()
{
    // An MBR written by hand (the tools refuse it): partition 1 runs far past the end of the
    // 8 MiB image, and partition 2 lies inside it.
    const QString path = dir.filePath(QStringLiteral("damaged-mbr.img"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(8 * 1024 * 1024));
    // Builds one 16-byte MBR entry: the type at byte 4 (0x83, Linux), then the start at byte 8 and
    // the size at byte 12, lowest byte first. A start of 2048 becomes 00 08 00 00.
    auto entry = [](quint32 start, quint32 size) {
        QByteArray bytes(16, '\0');
        bytes[4] = '\x83';
        for (int i = 0; i < 4; ++i) {
            bytes[8 + i] = static_cast<char>(start >> (8 * i));
            bytes[12 + i] = static_cast<char>(size >> (8 * i));
        }
        return bytes;
    };
    // The table starts at byte 446, and its four entries of 16 bytes end at 510, where the
    // signature goes. The other two entries stay zero, which means unused.
    QVERIFY(file.seek(446));
    file.write(entry(2048, 1000000) + entry(4096, 2048));
    QVERIFY(file.seek(510));
    file.write("\x55\xAA", 2);
    file.close();
    const layout::VolumeLayout mbr = probePath(path);
    for (const layout::Region& region : mbr.regions())
        QVERIFY(region.last <= 16383); // cut at the end of the volume
    // Block 3000 is 3000 - 2048 = 952 blocks into partition 1, whose table entry ends at 2048 +
    // 1000000 - 1 = 1002047.
    QCOMPARE(QString::fromStdString(mbr.describe(3000)), QStringLiteral("Partition 1 (Linux) \u00B7 block 952 of the partition \u00B7 "
                                                                        "the partition is cut short: it runs to block 1002047, the "
                                                                        "volume ends at block 16383"));
    // Block 5000 is inside both partitions. The inner one is named, 5000 - 4096 = 904, and the
    // note about partition 1 being cut short is not carried over to it.
    QCOMPARE(QString::fromStdString(mbr.describe(5000)), QStringLiteral("Partition 2 (Linux) \u00B7 block 904 of the partition"));

}

void TestLayout::damagedCopies_data()
{
    // Copies of the GPT image with bytes broken on purpose (or cut short), the block asked
    // about, and what the location line must say of it.
    QTest::addColumn<qint64>("at");         // where the bytes are changed, -1 for none
    QTest::addColumn<QByteArray>("bytes");  // written there, or, with `flip`, the bits flipped
    QTest::addColumn<bool>("flip");
    QTest::addColumn<qint64>("size");       // the copy's size, -1 to keep it
    QTest::addColumn<qint64>("block");
    QTest::addColumn<QString>("expected");
    const QString dot = QStringLiteral(" \u00B7 ");
    const QString dash = QStringLiteral(" \u2014 ");
    // The line for the ext4 superblock in the undamaged image. Rows that expect the partitions to
    // survive add only the note about the table to it.
    const QString alpha = QStringLiteral("Partition 1 \"alpha\" (Linux filesystem)") + dot + QStringLiteral("ext4 \"ALPHA\"")
                          + dot + QStringLiteral("block 2 of the partition") + dot + QStringLiteral("ext4 superblock");
    const QByteArray zeros(512, '\0');
    const QString fromBackup = QStringLiteral("partitions from the backup GPT: the primary is damaged (%1)");
    // Overwrites bytes, cuts the copy short, or does both, as opposed to the flips below.
    auto row = [&](const char* name, qint64 at, QByteArray bytes, qint64 size, qint64 block, QString expected) {
        QTest::newRow(name) << at << bytes << false << size << block << expected;
    };
    // Flips bits instead of writing bytes, so the value is sure to change whatever the tool wrote
    // there. The size is written as -1LL because a row's value must have exactly the column's
    // type, qint64.
    auto flipped = [&](const char* name, qint64 at, QByteArray mask, qint64 block, QString expected) {
        QTest::newRow(name) << at << mask << true << -1LL << block << expected;
    };
    const QString zeroed = fromBackup.arg(QStringLiteral("its header is damaged: all zero"));
    // The header's own words tell what is wrong with that block, and the note after them tells
    // what it means for the whole table. The next row sees the note again on a block inside a
    // partition.
    row("primary header zeroed", 512, zeros, -1, 1,
        QStringLiteral("GPT header (primary)") + dash + QStringLiteral("damaged: all zero") + dot + zeroed);
    row("primary header zeroed: partitions kept", 512, zeros, -1, 2050, alpha + dot + zeroed);
    const QString crc = fromBackup.arg(QStringLiteral("its header is damaged: CRC mismatch"));
    flipped("primary header CRC changed", 512 + 16, "\xFF", 1,
        QStringLiteral("GPT header (primary)") + dash + QStringLiteral("damaged: CRC mismatch") + dot + crc);
    // Byte 24 of the header holds its own LBA, here 1, which becomes 5. The header's CRC covers
    // that field, so the damage is reported as a CRC mismatch.
    flipped("primary header's own LBA changed", 512 + 24, "\x04", 1,
        QStringLiteral("GPT header (primary)") + dash + QStringLiteral("damaged: CRC mismatch") + dot + crc);
    const QString entries = fromBackup.arg(QStringLiteral("its entries are damaged: CRC mismatch"));
    // The first entry's name starts at byte 56 of the array, so the "a" of alpha changes. The CRC
    // of the entries is kept in the header, which is itself untouched: hence the row below that
    // expects a sound header.
    flipped("a partition's name changed", 1024 + 56, "\x01", 2,
        QStringLiteral("GPT entries") + dash + QStringLiteral("damaged: CRC mismatch") + dot + entries);
    flipped("a partition's name changed: the name from the backup", 1024 + 56, "\x01", 2050, alpha + dot + entries);
    flipped("a partition's name changed: the header is sound", 1024 + 56, "\x01", 1,
            QStringLiteral("GPT header (primary)") + dot + entries);
    const QString missing = QStringLiteral("the backup GPT is missing: the disk ends before LBA 131071");
    // 50 MiB is 102400 blocks. Partition 3 ends at 100351, so every partition is whole and only
    // the backup at the disk's end is lost.
    row("cut short: header", -1, {}, 50 * 1024 * 1024, 1, QStringLiteral("GPT header (primary)") + dot + missing);
    row("cut short: partitions kept", -1, {}, 50 * 1024 * 1024, 67584,
        QStringLiteral("Partition 3 \"gamma\" (Microsoft basic data)") + dot + QStringLiteral("ntfs \"GAMMA\"") + dot
            + QStringLiteral("block 0 of the partition") + dot + QStringLiteral("NTFS boot sector") + dot + missing);
    // The partitions still come from the primary here, so the note speaks only of the backup.
    row("backup header zeroed", 131071LL * 512, zeros, -1, 131071,
        QStringLiteral("Backup GPT header") + dash + QStringLiteral("damaged: all zero") + dot
            + QStringLiteral("the backup GPT is damaged: its header is damaged: all zero"));
    // Only block 0 is marked: the GPT behind it is sound, so no note about the tables follows.
    row("protective MBR without its signature", 510, QByteArray(2, '\0'), -1, 0,
        QStringLiteral("Protective MBR") + dash + QStringLiteral("damaged: no 55 AA signature"));
    // Changes byte 44 of the superblock, which starts 1024 bytes into the partition. The type and
    // the label must still be shown beside the damage.
    flipped("ext4 superblock checksum", 2048LL * 512 + 1024 + 44, "\x01", 2050,
        QStringLiteral("Partition 1 \"alpha\" (Linux filesystem)") + dot + QStringLiteral("ext4 \"ALPHA\"") + dot
            + QStringLiteral("block 2 of the partition") + dot + QStringLiteral("ext4 superblock") + dash
            + QStringLiteral("damaged: checksum mismatch"));
}

// Applies one row to a fresh copy of the GPT image, in the order flip, write, resize, and compares
// the line for a single block.
void TestLayout::damagedCopies()
{
    QFETCH(qint64, at);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, flip);
    QFETCH(qint64, size);
    QFETCH(qint64, block);
    QFETCH(QString, expected);
    if (!images.contains(QStringLiteral("gpt")))
        QSKIP(qPrintable(missing.value(QStringLiteral("gpt"))));
    const QString path = dir.filePath(QStringLiteral("damaged-copy.img"));
    // All rows use the same file name, and QFile::copy() refuses to overwrite a file that exists.
    QFile::remove(path);
    QVERIFY(QFile::copy(images[QStringLiteral("gpt")], path));
    if (flip)
        QVERIFY(flipBytes(path, at, bytes));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    if (at >= 0 && !flip)
        QVERIFY(file.seek(at) && file.write(bytes) == bytes.size());
    if (size >= 0)
        QVERIFY(file.resize(size));
    // Closing writes out what is still buffered, which has to happen before probePath() opens the
    // file for itself.
    file.close();
    QCOMPARE(QString::fromStdString(probePath(path).describe(block)), expected);
}

void TestLayout::cutShortCopySaysSo()
{
    // The GPT image cut at 40 MiB: its third partition, and the NTFS in it, run past the end.
    // Where they would end is the table's (sfdisk) and the boot sector's.
    if (!images.contains(QStringLiteral("gpt")))
        QSKIP(qPrintable(missing.value(QStringLiteral("gpt"))));
    QProcess sfdisk;
    // sfdisk reads the whole image, not the cut copy, so the expected end does not depend on how
    // the tool treats a disk that is too short.
    sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("-d"), images[QStringLiteral("gpt")]});
    QVERIFY(sfdisk.waitForFinished(10000));
    const auto m = QRegularExpression(QStringLiteral("3 : start=\\s*(\\d+), size=\\s*(\\d+)"))
                       .match(QString::fromLocal8Bit(sfdisk.readAllStandardOutput()));
    QVERIFY(m.hasMatch());
    // The last block is part of the partition: 67584 + 32768 - 1 = 100351.
    const qint64 partitionEnd = m.captured(1).toLongLong() + m.captured(2).toLongLong() - 1;
    const QString path = dir.filePath(QStringLiteral("cut-copy.img"));
    QFile::remove(path);
    QVERIFY(QFile::copy(images[QStringLiteral("gpt")], path));
    QFile file(path);
    // 40 MiB is 81920 blocks, so the volume's last block is 81919, which falls inside the third
    // partition.
    QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(40 << 20));
    file.close();
    const QString line = QString::fromStdString(probePath(path).describe(m.captured(1).toLongLong()));
    QVERIFY2(line.contains(QStringLiteral("the partition is cut short: it runs to block %1, the volume ends at block 81919")
                               .arg(partitionEnd)),
             qPrintable(line));
    // The file system's end is left open, since it comes from the boot sector and need not equal
    // the partition's: mkntfs counts one sector fewer.
    QVERIFY2(line.contains(QStringLiteral("the file system is cut short: it runs to block ")), qPrintable(line));
}

void TestLayout::hybridMbrSaysSo()
{
    // sgdisk makes the GPT image's MBR a hybrid one: partitions 1 and 2 in it beside the
    // protective entry.
    if (!images.contains(QStringLiteral("gpt")))
        QSKIP(qPrintable(missing.value(QStringLiteral("gpt"))));
    const QString path = dir.filePath(QStringLiteral("hybrid.img"));
    QFile::remove(path);
    QVERIFY(QFile::copy(images[QStringLiteral("gpt")], path));
    QProcess sgdisk;
    // sgdisk rewrites the MBR in place, which is why it is given a copy.
    sgdisk.start(QStringLiteral("sgdisk"), {QStringLiteral("-h"), QStringLiteral("1:2"), path});
    QVERIFY(sgdisk.waitForFinished(10000) && sgdisk.exitCode() == 0);
    QCOMPARE(QString::fromStdString(probePath(path).describe(0)),
             QStringLiteral("Hybrid MBR (a protective entry and 2 partitions of its own)"));
}

void TestLayout::fat32KeepsItsLabelAndRootFolder()
{
    // libblkid refuses a FAT32 whose FSInfo fails its signature; the boot sector still says
    // what the volume is and what it is called.
    const QString path = dir.filePath(QStringLiteral("fat32-fsinfo.img"));
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(40 << 20));
    file.close();
    QProcess mkfs;
    mkfs.start(QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-n"), QStringLiteral("DELTA"), path});
    QVERIFY(mkfs.waitForFinished(10000) && mkfs.exitCode() == 0);
    // mkfs.vfat puts FSInfo in sector 1, so its signature is at byte 512 + 484 of the image.
    // Flipping one bit is enough to make it fail.
    QVERIFY(flipBytes(path, 512 + 484, "\x01")); // FSInfo's structure signature
    const layout::VolumeLayout found = probePath(path);
    QCOMPARE(QString::fromStdString(found.describe(0)), QStringLiteral("vfat \"DELTA\" \u00B7 FAT boot sector"));
    // Its root folder (whose first entry is the label mkfs.vfat wrote) is a place of its own.
    QFile image(path);
    QVERIFY(image.open(QIODevice::ReadOnly));
    // A folder entry has a name of 11 bytes padded with spaces, then the attribute byte, 0x08 for
    // a volume label. Including that byte passes over the copy of the label in the boot sector,
    // which is followed by other text.
    const qint64 label = image.readAll().indexOf(QByteArray("DELTA      \x08", 12));
    // Being the first entry, the label starts exactly where the root folder does, on a block
    // boundary. Anything greater than 0 also rules out the -1 of a failed search.
    QVERIFY(label > 0 && label % 512 == 0);
    QCOMPARE(QString::fromStdString(found.describe(label / 512)), QStringLiteral("vfat \"DELTA\" \u00B7 FAT root folder"));
}

void TestLayout::unreadableSectorInTable()
{
    // One sector of the primary entry array cannot be read: it costs that sector, not the
    // table; the backup gives the partitions, and block 0 is still the protective MBR.
    if (!images.contains(QStringLiteral("gpt")))
        QSKIP(qPrintable(missing.value(QStringLiteral("gpt"))));
    SlowDisk::Options options;
    options.image = images[QStringLiteral("gpt")];
    // Block 3 is the second of the 32 blocks of primary entries (2 to 33).
    options.failing = {3};
    SlowDisk disk(options);
    // A machine that cannot provide such a disk skips the test, while an error on one that can is
    // a failure.
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    const layout::VolumeLayout found = probePath(disk.file());
    const QString dot = QStringLiteral(" \u00B7 ");
    const QString note = QStringLiteral("partitions from the backup GPT: the primary is damaged (its entries cannot all be read)");
    QCOMPARE(QString::fromStdString(found.describe(0)), QStringLiteral("Protective MBR") + dot + note);
    // Only the block that was asked about and cannot be read is called unreadable, while the note
    // about the backup also appears on block 0.
    QCOMPARE(QString::fromStdString(found.describe(3)), QStringLiteral("GPT entries \u2014 damaged: unreadable") + dot + note);
    QVERIFY(QString::fromStdString(found.describe(67584)).startsWith(QStringLiteral("Partition 3 \"gamma\"")));
}

void TestLayout::fileSystemsByTheirModules_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("superblock");
    // Whether the superblock's region carries a structure type that a module decodes.
    QTest::addColumn<bool>("decoded");
    QTest::addColumn<bool>("indexed");
    // -F makes the ext tools work on a plain file without asking, and -q keeps them from printing
    // their progress.
    const QStringList quiet{QStringLiteral("-q"), QStringLiteral("-F")};
    QTest::newRow("ext4") << "mkfs.ext4" << quiet << "ext4" << "ext4 superblock" << true << true;
    QTest::newRow("fat") << "mkfs.vfat" << QStringList{} << "vfat" << "FAT boot sector" << true << true;
    // An ext journal kept on a device of its own carries an ext superblock, but holds no files.
    QTest::newRow("external-journal") << "mke2fs" << (quiet + QStringList{QStringLiteral("-O"), QStringLiteral("journal_dev")})
                                      << "jbd" << "jbd superblock" << false << false;
    // A type no module knows: found and named, neither decoded nor indexed.
    QTest::newRow("swap") << "mkswap" << QStringList{} << "swap" << "swap superblock" << false << false;
}

// Lets a tool fill a bare 8 MiB file with one file system, then checks what the probe says of it:
// the type, the name of its superblock, and whether it is decoded and indexed.
void TestLayout::fileSystemsByTheirModules()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, type);
    QFETCH(QString, superblock);
    QFETCH(bool, decoded);
    QFETCH(bool, indexed);
    // The type is different in each row, so every row gets a file of its own.
    const QString path = dir.filePath(type + QStringLiteral("-alone.img"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(8 * 1024 * 1024));
    file.close();
    const QString error = diskimages::run(tool, arguments + QStringList{path});
    if (!error.isEmpty())
        QSKIP(qPrintable(error));
    const layout::VolumeLayout found = probePath(path);
    const layout::Region* fileSystem = nullptr;
    const layout::Region* super = nullptr;
    for (const layout::Region& region : found.regions()) {
        if (region.kind == layout::Region::Kind::FileSystem)
            fileSystem = &region;
        if (region.kind == layout::Region::Kind::Superblock)
            super = &region;
    }
    // Both are needed even for types no module knows: the pointers are used below, and such a file
    // system must still be found.
    QVERIFY(fileSystem && super);
    QCOMPARE(QString::fromStdString(fileSystem->name), type);
    QCOMPARE(fileSystem->indexed, indexed);
    QCOMPARE(QString::fromStdString(super->name), superblock);
    QCOMPARE(super->structure != layout::StructureType::None, decoded);
}

void TestLayout::everyStructureHasOneModule()
{
    // Each kind of structure is decoded by exactly one module, and each type name is one
    // module's: the registry is what the probe, the decoders and the index ask.
    for (int n = 1; n <= static_cast<int>(layout::StructureType::Last); ++n) {
        const auto type = static_cast<layout::StructureType>(n);
        int owners = 0;
        // Counts each mention, so a kind fails when no module lists it, when two do, and also when
        // one module lists it twice.
        for (const layout::fs::Format* format : layout::fs::formats())
            for (const layout::StructureType known : format->structures())
                owners += known == type ? 1 : 0;
        QVERIFY2(owners == 1, qPrintable(QStringLiteral("structure %1 has %2 modules").arg(n).arg(owners)));
    }
    QStringList names;
    for (const layout::fs::FileSystem* module : layout::fs::fileSystems())
        for (const std::string_view name : module->types()) {
            // The list is shared by all modules, so a name that appears twice fails whether one
            // module or two gave it.
            QVERIFY2(!names.contains(QString::fromUtf8(name.data(), qsizetype(name.size()))), name.data());
            names << QString::fromUtf8(name.data(), qsizetype(name.size()));
            // Looking the name up must lead back to the very same module object, not just to one
            // of the same kind.
            QCOMPARE(layout::fs::fileSystemOf(name), module);
        }
    for (const layout::fs::FileSystem* module : layout::fs::fileSystems())
        for (const std::string_view name : module->sleuthKitTypes())
            QCOMPARE(layout::fs::sleuthKitModule(name), module);
    // The other side of the "swap" row in fileSystemsByTheirModules_data(): a type without a
    // module gives null.
    QVERIFY(!layout::fs::fileSystemOf("swap"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the class with Q_OBJECT is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestLayout)
#include "tst_layout.moc"
