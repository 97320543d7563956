// Which file owns a block, on file systems made by the real tools (mkfs.ext4 -d, debugfs,
// mkfs.vfat + mcopy, mkntfs + ntfscp). Every expectation is found independently of the index:
// debugfs lists a file's blocks, dumpe2fs the inode tables, and elsewhere a file's unique
// bytes or the MFT's "FILE" records are looked for in the image.
#include "parsers/index/Index.h"
#include "platform/VolumeFile.h"
#include "support/DiskImages.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"
#include "ui/FormMain.h"
#include "reader/Server.h"
#include "volume/Session.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QHash>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <unistd.h>

namespace {

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random.generate() & 0xFF);
    return bytes;
}

// The fs blocks debugfs lists for `path` (or "<8>", an inode number).
QList<qint64> debugfsBlocks(const QString& image, const QString& path)
{
    QByteArray output;
    if (!diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("blocks ") + path, image}, &output)
             .isEmpty())
        return {};
    QList<qint64> blocks;
    for (const QByteArray& word : output.simplified().split(' '))
        if (!word.isEmpty())
            blocks.append(word.toLongLong());
    return blocks;
}

std::shared_ptr<const layout::FileSystemIndex> indexImage(const QString& image, const std::string& type,
                                                          QStringList* log = nullptr)
{
    const platform::FileHandle fd = platform::openExisting(QFile::encodeName(image).toStdString(), platform::FileAccess::Read);
    if (fd == platform::InvalidHandle)
        return nullptr;
    auto handle = std::make_shared<const reader::VolumeHandle>(fd);
    std::int64_t size = 0;
    platform::volumeSize(fd, size);
    layout::Region fileSystem{layout::Region::Kind::FileSystem, 0, size / 512 - 1, type, 0, type + " \"TEST\""};
    layout::IndexCallbacks callbacks;
    callbacks.log = [log](const std::string& line) {
        if (log)
            log->append(QString::fromStdString(line));
    };
    return layout::indexFileSystem(reader::readerFor(handle), size, fileSystem, callbacks);
}

// The volume block where `bytes` begin in the image, or -1.
qint64 blockOf(const QString& image, const QByteArray& bytes)
{
    const qint64 at = readFile(image).indexOf(bytes);
    return at < 0 || at % 512 != 0 ? -1 : at / 512;
}

// Runs debugfs's commands from a file, for lists too long for one command line.
QByteArray debugfsScript(const QString& image, const QStringList& commands)
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("commands"));
    writeFile(script, commands.join(QLatin1Char('\n')).toUtf8() + '\n');
    QByteArray output;
    diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-f"), script, image}, &output);
    return output;
}

// What the file system's own tools say of each of its blocks: debugfs's icheck and ncheck (the
// file), testb (the allocation), and dumpe2fs (the group's structures).
struct ExtTruth {
    QHash<qint64, qint64> inodeOf;    // a block some inode holds
    QHash<qint64, QString> pathOf;    // an inode's first name
    QHash<qint64, QString> structure; // a block of the group structures, as the program names it
    QSet<qint64> used;                // the bitmap's
    qint64 firstDataBlock = 0;
};

ExtTruth extTruth(const QString& image, qint64 blocks)
{
    ExtTruth truth;
    QByteArray header;
    diskimages::run(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), image}, &header);
    const auto headerField = [&header](const char* name) {
        const auto m = QRegularExpression(QStringLiteral("\\n%1:\\s+(\\d+)").arg(QLatin1String(name))).match(QString::fromUtf8(header));
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    };
    const qint64 firstDataBlock = headerField("First block");
    truth.firstDataBlock = firstDataBlock;
    QStringList commands;
    for (qint64 from = 0; from < blocks; from += 500) {
        QStringList numbers;
        for (qint64 b = from; b < std::min(blocks, from + 500); ++b)
            numbers << QString::number(b);
        commands << QStringLiteral("icheck ") + numbers.join(QLatin1Char(' '));
    }
    // debugfs tests no block 0; dumpe2fs puts the superblock there when blocks are larger than 1 KiB.
    commands << QStringLiteral("testb 1 %1").arg(blocks - 1);
    if (firstDataBlock == 0)
        truth.used.insert(0);
    const QRegularExpression checked(QStringLiteral("^(\\d+)\\t(\\d+)$"));
    const QRegularExpression tested(QStringLiteral("^Block (\\d+) marked in use$"));
    for (const QByteArray& line : debugfsScript(image, commands).split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (const auto m = checked.match(text); m.hasMatch())
            truth.inodeOf.insert(m.captured(1).toLongLong(), m.captured(2).toLongLong());
        else if (const auto t = tested.match(text); t.hasMatch())
            truth.used.insert(t.captured(1).toLongLong());
    }
    QStringList inodes;
    for (const qint64 inode : QSet<qint64>(truth.inodeOf.cbegin(), truth.inodeOf.cend()))
        inodes << QString::number(inode);
    const QRegularExpression named(QStringLiteral("^(\\d+)\\t(.+)$"));
    for (const QByteArray& line : debugfsScript(image, {QStringLiteral("ncheck ") + inodes.join(QLatin1Char(' '))}).split('\n')) {
        if (const auto m = named.match(QString::fromUtf8(line)); m.hasMatch() && !truth.pathOf.contains(m.captured(1).toLongLong()))
            truth.pathOf.insert(m.captured(1).toLongLong(), m.captured(2).replace(QStringLiteral("//"), QStringLiteral("/")));
    }
    truth.pathOf.insert(2, QStringLiteral("/"));
    // Files no folder names: the orphan file, and the inodes that hold a value of an extended
    // attribute.
    const qint64 orphanFile = headerField("Orphan file inode");
    for (const QString& inode : inodes) {
        if (truth.pathOf.contains(inode.toLongLong()) || inode.toLongLong() == 7 || inode.toLongLong() == 8)
            continue;
        const QByteArray stat = debugfsScript(image, {QStringLiteral("stat <%1>").arg(inode)});
        const auto flags = QRegularExpression(QStringLiteral("Flags: 0x([0-9a-f]+)")).match(QString::fromUtf8(stat));
        if (inode.toLongLong() == orphanFile)
            truth.pathOf.insert(inode.toLongLong(), QStringLiteral("<orphan file>"));
        else if (flags.hasMatch() && (flags.captured(1).toLongLong(nullptr, 16) & 0x200000))
            truth.pathOf.insert(inode.toLongLong(), QStringLiteral("<extended attribute value, inode %1>").arg(inode));
    }
    QByteArray dump;
    diskimages::run(QStringLiteral("dumpe2fs"), {image}, &dump);
    int group = -1;
    const QRegularExpression groupLine(QStringLiteral("^Group (\\d+):"));
    const std::pair<QString, QString> labels[] = {
        {QStringLiteral("Primary superblock"), QStringLiteral("superblock")},
        {QStringLiteral("Backup superblock"), QStringLiteral("backup superblock of group %1")},
        {QStringLiteral("Group descriptors"), QStringLiteral("backup group descriptors of group %1")},
        {QStringLiteral("Group descriptor"), QStringLiteral("group descriptors of group %1")}, // meta_bg's
        {QStringLiteral("Reserved GDT blocks"), QStringLiteral("reserved GDT blocks of group %1")},
        {QStringLiteral("Block bitmap"), QStringLiteral("block bitmap of group %1")},
        {QStringLiteral("Inode bitmap"), QStringLiteral("inode bitmap of group %1")},
        {QStringLiteral("Inode table"), QStringLiteral("inode table of group %1")}};
    for (const QByteArray& line : dump.split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (const auto m = groupLine.match(text); m.hasMatch())
            group = m.captured(1).toInt();
        if (group < 0)
            continue;
        for (const auto& [label, name] : labels) {
            const auto m = QRegularExpression(label + QStringLiteral(" at (\\d+)(?:-(\\d+))?")).match(text);
            if (!m.hasMatch())
                continue;
            const qint64 first = m.captured(1).toLongLong();
            const qint64 last = m.captured(2).isEmpty() ? first : m.captured(2).toLongLong();
            QString structure = name.contains(QLatin1String("%1")) ? name.arg(group) : name;
            if (group == 0 && label == QLatin1String("Group descriptors"))
                structure = QStringLiteral("group descriptors");
            if (group == 0 && label == QLatin1String("Reserved GDT blocks"))
                structure = QStringLiteral("reserved GDT blocks");
            for (qint64 b = first; b <= last; ++b)
                truth.structure.insert(b, structure);
        }
    }
    return truth;
}

// Every block of `image` (an ext file system of `blocks` blocks of `blockSize` bytes) as the
// index sees it, against the tools; the blocks that differ, in words.
QStringList extDifferences(const layout::FileSystemIndex& index, const QString& image, qint64 blocks)
{
    const ExtTruth truth = extTruth(image, blocks);
    const qint64 perBlock = index.blockSize / 512;
    QStringList differences;
    for (qint64 b = 0; b < blocks; ++b) {
        const auto owner = index.owner(b * perBlock);
        if (!owner) {
            differences << QStringLiteral("%1: no answer").arg(b);
            continue;
        }
        const QString path = QString::fromStdString(owner->path);
        const QString kind = QString::fromStdString(owner->kind);
        QString expected;
        bool right = false;
        if (truth.inodeOf.contains(b)) {
            const qint64 inode = truth.inodeOf.value(b);
            expected = QStringLiteral("inode %1 %2").arg(inode).arg(truth.pathOf.value(inode));
            if (inode == 8)
                right = path == QLatin1String("<journal>"); // its data or its block map
            else if (inode == 7)
                right = path.startsWith(QLatin1String("<reserved GDT blocks")) || path == QLatin1String("<resize inode>");
            else
                right = path == truth.pathOf.value(inode) && !owner->deleted; // its data, block map or attributes
        } else if (truth.structure.contains(b)) {
            expected = truth.structure.value(b);
            right = path == QLatin1Char('<') + expected + QLatin1Char('>') && owner->metadata;
        } else {
            // No file has it: a deleted one may still be named, where nothing else took it.
            expected = QStringLiteral("no owner");
            right = path.isEmpty() || (owner->deleted && owner->allocation == layout::BlockOwner::Allocation::Unallocated);
        }
        const bool used = truth.used.contains(b);
        const bool allocationRight = b < truth.firstDataBlock
                                         ? owner->allocation == layout::BlockOwner::Allocation::Unknown
                                         : owner->allocation == (used ? layout::BlockOwner::Allocation::Allocated
                                                                      : layout::BlockOwner::Allocation::Unallocated);
        if (!right || !allocationRight)
            differences << QStringLiteral("%1: %2%3, index says %4 (%5)%6")
                               .arg(b)
                               .arg(expected, used ? QStringLiteral(", in use") : QString(), path, kind,
                                    owner->allocation == layout::BlockOwner::Allocation::Allocated ? QStringLiteral(", allocated")
                                                                                                   : QString());
    }
    return differences;
}

} // namespace

class TestFileIndex : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void ext4OwnersMatchDebugfs();
    void fatAndNtfsOwnersMatchTheirBytes();
    void extBlocksMatchItsOwnTools_data();
    void extBlocksMatchItsOwnTools();
    void fatClustersMatchMtools_data();
    void fatClustersMatchMtools();
    void exfatStructuresMatchDumpExfat();
    void ntfsClustersMatchNtfsinfo_data();
    void ntfsClustersMatchNtfsinfo();
    void isoFilesMatchXorriso_data();
    void isoFilesMatchXorriso();
    void hfsPlusFilesMatchIstat();
    void corruptFileSystems_data();
    void corruptFileSystems();
    void windowNamesTheOwnerAndGoesToAFile();
    void unreadableSectorsTheIndexMeetsAreMapped();

private:
    QString makeExt4();

    std::unique_ptr<QTemporaryDir> dir;
};

void TestFileIndex::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// 4 MiB ext4 "ALPHA", 1 KiB blocks: a small file, one in a deep folder, one fragmented (written
// into the holes two deleted files left), and one deleted.
QString TestFileIndex::makeExt4()
{
    const QString root = dir->filePath(QStringLiteral("root"));
    QDir().mkpath(root + QStringLiteral("/docs/deep/a/b/c"));
    writeFile(root + QStringLiteral("/docs/readme.txt"), "a small file\n");
    writeFile(root + QStringLiteral("/docs/deep/a/b/c/leaf.txt"), randomBytes(3000, 1));
    for (int i = 1; i <= 6; ++i)
        writeFile(root + QStringLiteral("/frag%1").arg(i), randomBytes(8192, 10 + i));
    writeFile(root + QStringLiteral("/gone.bin"), randomBytes(5000, 2));
    writeFile(dir->filePath(QStringLiteral("host.bin")), randomBytes(20000, 3));
    const QString image = dir->filePath(QStringLiteral("ext4.img"));
    QString error = diskimages::run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"),
                                                                   QStringLiteral("1024"), QStringLiteral("-L"), QStringLiteral("ALPHA"),
                                                                   QStringLiteral("-d"), root, image, QStringLiteral("4M")});
    for (const QString& command : {QStringLiteral("rm /frag2"), QStringLiteral("rm /frag4"),
                                   QStringLiteral("write %1 /fragmented").arg(dir->filePath(QStringLiteral("host.bin")))}) {
        if (error.isEmpty())
            error = diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), command, image});
    }
    return error.isEmpty() ? image : QString();
}

void TestFileIndex::ext4OwnersMatchDebugfs()
{
    const QString image = makeExt4();
    QVERIFY(!image.isEmpty());
    const QList<qint64> gone = debugfsBlocks(image, QStringLiteral("/gone.bin"));
    QVERIFY(diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), QStringLiteral("rm /gone.bin"), image})
                .isEmpty());
    const auto index = indexImage(image, "ext4");
    QVERIFY(index);
    QVERIFY(index->filesKnown);
    QCOMPARE(index->blockSize, 1024u);

    // Each 1 KiB block is two volume blocks: the second lies 512 bytes further into the file.
    auto expectFile = [&](const QString& path, bool deleted) {
        const QList<qint64> blocks = deleted ? gone : debugfsBlocks(image, path);
        QVERIFY2(!blocks.isEmpty(), qPrintable(path));
        for (int i = 0; i < blocks.size(); ++i) {
            for (int half = 0; half < 2; ++half) {
                const auto owner = index->owner(blocks[i] * 2 + half);
                QVERIFY(owner);
                QCOMPARE(QString::fromStdString(owner->path), path);
                QCOMPARE(owner->offset, i * 1024 + half * 512);
                QCOMPARE(owner->deleted, deleted);
                QCOMPARE(owner->allocation, deleted ? layout::BlockOwner::Allocation::Unallocated
                                                    : layout::BlockOwner::Allocation::Allocated);
            }
        }
    };
    expectFile(QStringLiteral("/docs/readme.txt"), false);
    expectFile(QStringLiteral("/docs/deep/a/b/c/leaf.txt"), false);
    expectFile(QStringLiteral("/gone.bin"), true);
    const QList<qint64> fragmented = debugfsBlocks(image, QStringLiteral("/fragmented"));
    QVERIFY(fragmented.size() == 20 && fragmented.last() - fragmented.first() > 19); // it is in pieces
    expectFile(QStringLiteral("/fragmented"), false);
    QCOMPARE(index->firstBlockOf("/fragmented"), fragmented.first() * 2);

    // The journal, an inode table, and free space.
    const QList<qint64> journal = debugfsBlocks(image, QStringLiteral("<8>"));
    QVERIFY(!journal.isEmpty());
    QCOMPARE(QString::fromStdString(index->owner(journal.first() * 2)->kind), QStringLiteral("journal"));
    QByteArray dump;
    QVERIFY(diskimages::run(QStringLiteral("dumpe2fs"), {image}, &dump).isEmpty());
    const QRegularExpressionMatch table = QRegularExpression(QStringLiteral("Inode table at (\\d+)")).match(QString::fromLatin1(dump));
    QVERIFY(table.hasMatch());
    const auto inodes = index->owner(table.captured(1).toLongLong() * 2);
    QVERIFY(inodes && inodes->metadata);
    QCOMPARE(QString::fromStdString(inodes->path), QStringLiteral("<inode table of group 0>"));
    QCOMPARE(inodes->allocation, layout::BlockOwner::Allocation::Allocated);
    QByteArray free;
    QVERIFY(diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("ffb 1 3500"), image}, &free).isEmpty());
    const qint64 freeBlock = QString::fromLatin1(free).section(QLatin1Char(':'), 1).trimmed().toLongLong();
    QVERIFY(freeBlock >= 3500);
    const auto unused = index->owner(freeBlock * 2);
    QVERIFY(unused && unused->path.empty() && !unused->metadata);
    QCOMPARE(unused->allocation, layout::BlockOwner::Allocation::Unallocated);
    QVERIFY(!index->owner(4096 * 2)); // past its end

    // A few dozen bytes a run at most.
    QVERIFY(index->runCount() > 0);
    QVERIFY(sizeof(layout::FileSystemIndex::Run) <= 64);
}

void TestFileIndex::fatAndNtfsOwnersMatchTheirBytes()
{
    const QByteArray content = randomBytes(3000, 4);
    const QString data = dir->filePath(QStringLiteral("data.bin"));
    QVERIFY(writeFile(data, content));

    const QString fat = dir->filePath(QStringLiteral("fat.img"));
    QString error = diskimages::run(QStringLiteral("mkfs.vfat"), {QStringLiteral("-C"), QStringLiteral("-n"), QStringLiteral("BETA"), fat,
                                                                   QStringLiteral("4096")});
    if (error.isEmpty())
        error = diskimages::run(QStringLiteral("mmd"), {QStringLiteral("-i"), fat, QStringLiteral("::/dir")});
    if (error.isEmpty())
        error = diskimages::run(QStringLiteral("mcopy"), {QStringLiteral("-i"), fat, data, QStringLiteral("::/dir/data.bin")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    auto index = indexImage(fat, "vfat");
    QVERIFY(index);
    const qint64 first = blockOf(fat, content.left(512));
    QVERIFY(first > 0);
    QCOMPARE(QString::fromStdString(index->owner(first)->path), QStringLiteral("/dir/data.bin"));
    QCOMPARE(index->owner(first + 1)->offset, 512);
    QCOMPARE(index->firstBlockOf("/dir/data.bin"), first);
    // The first FAT begins after the reserved sectors the boot sector counts.
    const QByteArray boot = readFile(fat).left(512);
    const int reserved = static_cast<unsigned char>(boot[14]) | static_cast<unsigned char>(boot[15]) << 8;
    QCOMPARE(QString::fromStdString(index->owner(reserved)->kind), QStringLiteral("FAT"));

    const QString ntfs = dir->filePath(QStringLiteral("ntfs.img"));
    QVERIFY(QFile(ntfs).open(QIODevice::WriteOnly));
    QVERIFY(QFile::resize(ntfs, 8 << 20));
    error = diskimages::run(QStringLiteral("mkntfs"), {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-L"),
                                                        QStringLiteral("GAMMA"), ntfs});
    if (error.isEmpty())
        error = diskimages::run(QStringLiteral("ntfscp"), {ntfs, data, QStringLiteral("data.bin")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    index = indexImage(ntfs, "ntfs");
    QVERIFY(index);
    const qint64 inNtfs = blockOf(ntfs, content.left(512));
    QVERIFY(inNtfs > 0);
    QCOMPARE(QString::fromStdString(index->owner(inNtfs)->path), QStringLiteral("/data.bin"));
    QCOMPARE(index->owner(inNtfs + 2)->offset, 1024);
    // The MFT's records begin with "FILE".
    const qint64 record = blockOf(ntfs, QByteArray("FILE0"));
    QVERIFY(record > 0);
    const auto mft = index->owner(record);
    QCOMPARE(QString::fromStdString(mft->kind), QStringLiteral("MFT"));
    QCOMPARE(QString::fromStdString(mft->path), QStringLiteral("/$MFT"));
}

void TestFileIndex::extBlocksMatchItsOwnTools_data()
{
    QTest::addColumn<QString>("mkfs");
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("sizeMiB");
    QTest::addColumn<bool>("populate");   // made with files (mkfs -d), which initialises every group
    QTest::addColumn<int>("imageMiB");    // the image may be larger than its file system
    QTest::addColumn<QStringList>("options"); // more for mkfs
    QTest::addColumn<QStringList>("extra");   // more for debugfs to do; %1 is the folder of the files
    const QStringList none;
    QTest::newRow("ext4, 1 KiB blocks, flex_bg, a folder of 100 files") << "mkfs.ext4" << 1024 << 48 << true << 48 << none << none;
    QTest::newRow("ext3, 1 KiB blocks, indirect blocks") << "mkfs.ext3" << 1024 << 16 << true << 16 << none << none;
    QTest::newRow("ext2, 2 KiB blocks") << "mkfs.ext2" << 2048 << 16 << true << 16 << none << none;
    QTest::newRow("ext4, 4 KiB blocks") << "mkfs.ext4" << 4096 << 32 << true << 32 << none << none;
    QTest::newRow("ext4, groups not yet initialised") << "mkfs.ext4" << 1024 << 64 << false << 64 << none << none;
    QTest::newRow("ext4 of 8 MiB in a 10 MiB image") << "mkfs.ext4" << 1024 << 8 << true << 10 << none << none;
    // The file system's own files that no folder names, and blocks given but not written: past
    // a file's end, and inside it.
    QTest::newRow("ext4, an orphan file, a value in an inode of its own, unwritten extents")
        << "mkfs.ext4" << 1024 << 32 << true << 32 << QStringList{"-O", "orphan_file,ea_inode"}
        << QStringList{"ea_set -f %1/value /big.bin user.value", "fallocate /big.bin 400 439", "fallocate /piece4 5 9",
                       "sif /piece4 size 20000"};
    QTest::newRow("ext4 with bigalloc") << "mkfs.ext4" << 1024 << 32 << true << 32 << QStringList{"-O", "bigalloc", "-C", "16384"} << none;
    // 32 groups, 16 descriptors a block: the second half's descriptors lie in group 16, and the
    // inodes of the last files in groups past it.
    QTest::newRow("ext4 with meta_bg past one descriptor block")
        << "mkfs.ext4" << 1024 << 32 << true << 32
        << QStringList{"-O", "meta_bg,^resize_inode,^flex_bg", "-g", "1024", "-N", "128"} << none;
}

// Every block of ext images made by the real tools, each with its owner: a file (a fragmented
// one, a deleted one), a file's block map, the journal, the group structures wherever flex_bg
// put them, free space; what the index says is compared with debugfs and dumpe2fs.
void TestFileIndex::extBlocksMatchItsOwnTools()
{
    QFETCH(QString, mkfs);
    QFETCH(int, blockSize);
    QFETCH(int, sizeMiB);
    QFETCH(bool, populate);
    QFETCH(int, imageMiB);
    QFETCH(QStringList, options);
    QFETCH(QStringList, extra);
    const QString root = dir->filePath(QStringLiteral("root"));
    QDir().mkpath(root + QStringLiteral("/docs"));
    for (int i = 1; i <= 100; ++i)
        writeFile(root + QStringLiteral("/docs/note%1.txt").arg(i), QByteArray::number(i) + '\n');
    writeFile(root + QStringLiteral("/big.bin"), randomBytes(300000, 6));
    for (int i = 1; i <= 12; ++i)
        writeFile(dir->filePath(QStringLiteral("piece%1").arg(i)), randomBytes(2 * blockSize, 20 + i));
    writeFile(dir->filePath(QStringLiteral("host.bin")), randomBytes(40 * blockSize, 7));
    writeFile(dir->filePath(QStringLiteral("gone.bin")), randomBytes(5000, 8));
    writeFile(dir->filePath(QStringLiteral("note")), QByteArray(700, 'n'));
    writeFile(dir->filePath(QStringLiteral("value")), randomBytes(10000, 9));
    const QString image = dir->filePath(QStringLiteral("ext.img"));
    QFile sized(image);
    QVERIFY(sized.open(QIODevice::WriteOnly) && sized.resize(qint64(imageMiB) << 20));
    sized.close();
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"), QString::number(blockSize)};
    arguments += options;
    if (populate)
        arguments << QStringLiteral("-d") << root;
    arguments << image << QStringLiteral("%1M").arg(sizeMiB);
    QString error = diskimages::run(mkfs, arguments);
    // A file written into the holes of deleted ones: in pieces, with a block map of its own.
    QStringList commands;
    for (int i = 1; i <= 12; ++i)
        commands << QStringLiteral("write %1 /piece%2").arg(dir->filePath(QStringLiteral("piece%1").arg(i))).arg(i);
    for (int i = 1; i <= 12; i += 2)
        commands << QStringLiteral("rm /piece%1").arg(i);
    commands << QStringLiteral("write %1 /fragmented").arg(dir->filePath(QStringLiteral("host.bin")))
             << QStringLiteral("write %1 /gone.bin").arg(dir->filePath(QStringLiteral("gone.bin"))) << QStringLiteral("rm /gone.bin")
             // Extended attributes too large for the inode: a block of their own.
             << QStringLiteral("ea_set -f %1 /piece2 user.note").arg(dir->filePath(QStringLiteral("note")));
    for (const QString& command : extra)
        commands << (command.contains(QLatin1String("%1")) ? command.arg(dir->path()) : command);
    for (const QString& command : commands)
        if (error.isEmpty())
            error = diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), command, image});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    if (!populate) {
        QByteArray dump;
        diskimages::run(QStringLiteral("dumpe2fs"), {image}, &dump);
        QVERIFY(dump.contains("BLOCK_UNINIT"));
    }

    QStringList log;
    const auto index = indexImage(image, mkfs.mid(5).toStdString(), &log);
    QVERIFY(index);
    QCOMPARE(log, QStringList()); // a healthy file system: nothing to say
    const qint64 blocks = (qint64(sizeMiB) << 20) / blockSize;
    const QStringList differences = extDifferences(*index, image, blocks);
    QVERIFY2(differences.isEmpty(), qPrintable(QString::number(differences.size()) + QStringLiteral(" blocks differ: ")
                                               + differences.mid(0, 10).join(QStringLiteral("; "))));
    // The block map is named as the file's (with bigalloc the file's few extents lie in its
    // inode), the root folder is "/", and nothing is said past the file system's end.
    bool map = options.contains(QLatin1String("bigalloc"));
    for (qint64 b = 0; b < blocks && !map; ++b) {
        const auto owner = index->owner(b * blockSize / 512);
        map = owner->kind == "block map" && owner->path == "/fragmented";
    }
    QVERIFY(map);
    bool attributes = false;
    for (qint64 b = 0; b < blocks && !attributes; ++b) {
        const auto owner = index->owner(b * blockSize / 512);
        attributes = owner->kind == "extended attributes" && owner->path == "/piece2";
    }
    QVERIFY(attributes);
    QVERIFY(index->hasFile("/"));
    QCOMPARE(index->firstBlockOf("/"), debugfsBlocks(image, QStringLiteral("/")).value(0, -1) * blockSize / 512);
    QVERIFY(!index->owner(blocks * blockSize / 512));
}

void TestFileIndex::fatClustersMatchMtools_data()
{
    QTest::addColumn<int>("fatBits");
    QTest::addColumn<int>("sizeKiB");
    QTest::newRow("FAT12") << 12 << 2048;
    QTest::newRow("FAT16") << 16 << 20480;
    QTest::newRow("FAT32") << 32 << 40960;
}

// Every cluster of every file, folder and the root folder as mshowfat gives them, with the
// slack after a 1-byte file; deleted files whose clusters were taken again and given up again
// named as ifind -d names them.
void TestFileIndex::fatClustersMatchMtools()
{
    QFETCH(int, fatBits);
    QFETCH(int, sizeKiB);
    const QString image = dir->filePath(QStringLiteral("fat.img"));
    QString error = diskimages::run(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), QStringLiteral("-F"), QString::number(fatBits),
                                                                  QStringLiteral("-n"), QStringLiteral("DELTA"), image,
                                                                  QString::number(sizeKiB)});
    const QString one = dir->filePath(QStringLiteral("one.txt"));
    const QString first = dir->filePath(QStringLiteral("first.bin"));
    const QString second = dir->filePath(QStringLiteral("second.bin"));
    writeFile(one, "x");
    writeFile(first, randomBytes(20480, 30));
    writeFile(second, randomBytes(8000, 31));
    QList<QStringList> commands{{QStringLiteral("mcopy"), one, QStringLiteral("::ONE.TXT")},
                                {QStringLiteral("mmd"), QStringLiteral("::DIR")}};
    QStringList notes{QStringLiteral("mcopy")};
    QDir().mkpath(dir->filePath(QStringLiteral("notes")));
    for (int i = 1; i <= 100; ++i) {
        notes << dir->filePath(QStringLiteral("notes/NOTE%1.TXT").arg(i));
        writeFile(notes.last(), QByteArray::number(i));
    }
    commands.append(notes << QStringLiteral("::DIR"));
    // A deleted file whose clusters another file took, which was deleted in turn (in another
    // folder, so that both entries stay).
    commands.append({{QStringLiteral("mcopy"), first, QStringLiteral("::FIRST.BIN")},
                     {QStringLiteral("mdel"), QStringLiteral("::FIRST.BIN")},
                     {QStringLiteral("mcopy"), second, QStringLiteral("::DIR/SECOND.BIN")},
                     {QStringLiteral("mdel"), QStringLiteral("::DIR/SECOND.BIN")}});
    for (QStringList command : commands) {
        const QString program = command.takeFirst();
        if (error.isEmpty())
            error = diskimages::run(program, QStringList{QStringLiteral("-i"), image} + command);
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QStringList log;
    const auto index = indexImage(image, "vfat", &log);
    QVERIFY(index);
    QCOMPARE(log, QStringList());
    // Where clusters begin, from the boot sector.
    const QByteArray boot = readFile(image).left(512);
    auto number = [&boot](int at, int size) {
        qint64 value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(boot[at + i]);
        return value;
    };
    const qint64 perCluster = number(13, 1);
    const qint64 fatSectors = number(22, 2) != 0 ? number(22, 2) : number(36, 4);
    const qint64 rootSectors = (number(17, 2) * 32 + 511) / 512;
    const qint64 firstData = number(14, 2) + number(16, 1) * fatSectors + rootSectors;

    QByteArray listing;
    QVERIFY(diskimages::run(QStringLiteral("mdir"), {QStringLiteral("-i"), image, QStringLiteral("-/"), QStringLiteral("-b"),
                                                     QStringLiteral("::")}, &listing).isEmpty());
    QStringList paths{QStringLiteral("::/")};
    for (const QByteArray& line : listing.split('\n'))
        if (!line.trimmed().isEmpty())
            paths << QString::fromUtf8(line.trimmed()).chopped(line.trimmed().endsWith('/') ? 1 : 0);
    QByteArray shown;
    QVERIFY(diskimages::run(QStringLiteral("mshowfat"), QStringList{QStringLiteral("-i"), image} + paths, &shown).isEmpty());
    int files = 0;
    for (const QByteArray& line : shown.split('\n')) {
        const auto m = QRegularExpression(QStringLiteral("^::(\\S+) <(.*)>$")).match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        const QString path = m.captured(1);
        qint64 offset = 0;
        // "<3> <67-70>": the clusters, run by run.
        for (QString range : m.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            range.remove(QLatin1Char('<')).remove(QLatin1Char('>'));
            const qint64 from = range.section(QLatin1Char('-'), 0, 0).toLongLong();
            const qint64 to = range.contains(QLatin1Char('-')) ? range.section(QLatin1Char('-'), 1).toLongLong() : from;
            for (qint64 cluster = from; cluster <= to; ++cluster) {
                for (qint64 sector = 0; sector < perCluster; ++sector, offset += 512) {
                    const auto owner = index->owner(firstData + (cluster - 2) * perCluster + sector);
                    QVERIFY(owner);
                    QCOMPARE(QString::fromStdString(owner->path), path);
                    QCOMPARE(owner->offset, offset);
                }
            }
        }
        ++files;
    }
    // ONE.TXT, DIR and its 100 notes, and FAT32's root folder (mshowfat shows none for FAT12
    // and FAT16, whose root folder lies before the clusters).
    QCOMPARE(files, fatBits == 32 ? 103 : 102);
    if (fatBits != 32) {
        // The root folder of FAT12 and FAT16 lies before the clusters.
        QCOMPARE(QString::fromStdString(index->owner(firstData - rootSectors)->path), QStringLiteral("/"));
        QCOMPARE(index->firstBlockOf("/"), firstData - rootSectors);
    }

    // The deleted files, which no tool of the file system sees: where the index names one,
    // ifind -d names the same, and the first file's byte 10240 still has its owner.
    bool middleNamed = false;
    for (qint64 sector = firstData; sector < qint64(sizeKiB) * 2; sector += perCluster) {
        const auto owner = index->owner(sector);
        if (!owner || !owner->deleted)
            continue;
        QByteArray inode;
        QByteArray path;
        QVERIFY(diskimages::run(QStringLiteral("ifind"), {QStringLiteral("-d"), QString::number(sector), image}, &inode).isEmpty());
        QVERIFY(diskimages::run(QStringLiteral("ffind"), {image, QString::fromLatin1(inode.trimmed())}, &path).isEmpty());
        QCOMPARE(QString::fromStdString(owner->path), QString::fromUtf8(path.trimmed()).remove(QStringLiteral("* ")));
        middleNamed |= owner->path == "/_IRST.BIN" && owner->offset == 10240;
    }
    QVERIFY(middleNamed);
}

// exFAT's boot regions, FAT and root folder where dump.exfat says they are.
void TestFileIndex::exfatStructuresMatchDumpExfat()
{
    const QString image = dir->filePath(QStringLiteral("exfat.img"));
    QVERIFY(diskimages::makeExfat(image).isEmpty());
    QStringList log;
    const auto index = indexImage(image, "exfat", &log);
    QVERIFY(index);
    QCOMPARE(log, QStringList());
    QByteArray dump;
    QVERIFY(diskimages::run(QStringLiteral("dump.exfat"), {image}, &dump).isEmpty());
    auto value = [&dump](const char* label) {
        const auto m = QRegularExpression(QLatin1String(label) + QStringLiteral("[^:]*:\\s*(\\d+)")).match(QString::fromUtf8(dump));
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    };
    const qint64 fatOffset = value("FAT Offset");
    const qint64 fatLength = value("FAT Length");
    const qint64 heap = value("Cluster Heap Offset");
    const qint64 root = value("Root Cluster");
    const qint64 perCluster = qint64(1) << value("Sector per Cluster bits");
    QVERIFY(fatOffset > 0 && fatLength > 0 && heap > 0 && root >= 2);
    auto ownerOf = [&index](qint64 sector) { return QString::fromStdString(index->owner(sector)->path); };
    QCOMPARE(ownerOf(0), QStringLiteral("<boot region>"));
    QCOMPARE(ownerOf(11), QStringLiteral("<boot region>"));
    QCOMPARE(ownerOf(12), QStringLiteral("<backup boot region>"));
    QCOMPARE(ownerOf(fatOffset), QStringLiteral("<FAT>"));
    QCOMPARE(ownerOf(fatOffset + fatLength - 1), QStringLiteral("<FAT>"));
    QVERIFY(ownerOf(fatOffset + fatLength).isEmpty());
    QVERIFY(index->owner(fatOffset)->metadata);
    QCOMPARE(ownerOf(heap + (root - 2) * perCluster), QStringLiteral("/"));
    QCOMPARE(index->firstBlockOf("/"), heap + (root - 2) * perCluster);
}

void TestFileIndex::ntfsClustersMatchNtfsinfo_data()
{
    QTest::addColumn<int>("clusterSize");
    QTest::newRow("512-byte clusters") << 512;
    QTest::newRow("4 KiB clusters") << 4096;
}

// Every cluster of every attribute that lies outside its MFT record, as ntfsinfo lists the
// runs: the files' data, a named stream, the folders' indexes, the system files' streams.
void TestFileIndex::ntfsClustersMatchNtfsinfo()
{
    QFETCH(int, clusterSize);
    const QString image = dir->filePath(QStringLiteral("ntfs.img"));
    QFile sized(image);
    QVERIFY(sized.open(QIODevice::WriteOnly) && sized.resize(16 << 20));
    sized.close();
    const QString data = dir->filePath(QStringLiteral("data.bin"));
    const QString stream = dir->filePath(QStringLiteral("stream.bin"));
    writeFile(data, randomBytes(9000, 40));
    writeFile(stream, randomBytes(5000, 41));
    QString error = diskimages::run(QStringLiteral("mkntfs"), {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-Q"),
                                                                QStringLiteral("-c"), QString::number(clusterSize), image});
    QList<QStringList> commands{{image, data, QStringLiteral("ads.bin")},
                                {QStringLiteral("-N"), QStringLiteral("stream"), image, stream, QStringLiteral("ads.bin")}};
    for (int i = 1; i <= 60; ++i)
        commands.append({image, data, QStringLiteral("a_file_with_a_longer_name_%1.bin").arg(i)});
    for (const QStringList& command : commands)
        if (error.isEmpty())
            error = diskimages::run(QStringLiteral("ntfscp"), command);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QStringList log;
    const auto index = indexImage(image, "ntfs", &log);
    QVERIFY(index);
    QCOMPARE(log, QStringList()); // no false alarm for $ObjId, $Quota or $Reparse
    QCOMPARE(index->blockSize, quint32(clusterSize));

    // ntfsinfo's runs of every record in use: (cluster) -> (record, the attribute's suffix, offset).
    struct Piece {
        qint64 record;
        QString suffix;
        qint64 offset;
    };
    QHash<qint64, Piece> clusters;
    QHash<qint64, std::pair<qint64, QString>> records; // record -> parent, name
    const QRegularExpression attributeLine(QStringLiteral("^Dumping attribute (\\$\\w+) "));
    const QRegularExpression runLine(QStringLiteral("^\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)$"));
    for (qint64 record = 0; record < 128; ++record) {
        QByteArray dump;
        if (!diskimages::run(QStringLiteral("ntfsinfo"), {QStringLiteral("-v"), QStringLiteral("-i"), QString::number(record), image}, &dump)
                 .isEmpty())
            continue;
        QString type;
        QString name;
        bool dosName = false;
        for (const QByteArray& raw : dump.split('\n')) {
            const QString line = QString::fromUtf8(raw);
            if (const auto m = attributeLine.match(line); m.hasMatch()) {
                type = m.captured(1);
                name.clear();
            } else if (line.contains(QLatin1String("Attribute name:"))) {
                name = line.section(QLatin1Char('\''), 1, -2);
            } else if (line.contains(QLatin1String("Namespace:"))) {
                dosName = line.trimmed().endsWith(QLatin1String("DOS")) && !line.contains(QLatin1Char('&'));
            } else if (line.contains(QLatin1String("Parent directory:")) && !dosName) {
                records[record].first = line.section(QLatin1Char(':'), 1).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
            } else if (line.contains(QLatin1String("Filename:")) && !dosName) {
                records[record].second = line.section(QLatin1Char('\''), 1, -2);
            } else if (const auto r = runLine.match(line); r.hasMatch()) {
                QString suffix;
                if (type == QLatin1String("$DATA") || type == QLatin1String("$INDEX_ALLOCATION"))
                    suffix = name.isEmpty() ? QString() : QLatin1Char(':') + name;
                else
                    suffix = QLatin1Char(':') + (name.isEmpty() ? type : name + QLatin1Char(':') + type);
                const qint64 vcn = r.captured(1).toLongLong(nullptr, 16);
                const qint64 lcn = r.captured(2).toLongLong(nullptr, 16);
                for (qint64 i = 0; i < r.captured(3).toLongLong(nullptr, 16); ++i)
                    clusters.insert(lcn + i, {record, suffix, (vcn + i) * clusterSize});
            }
        }
    }
    auto pathOf = [&records](qint64 record) {
        QString path;
        for (int depth = 0; record != 5 && depth < 16; ++depth) {
            path.prepend(QLatin1Char('/') + records.value(record).second);
            record = records.value(record).first;
        }
        return path.isEmpty() ? QStringLiteral("/") : path;
    };
    QVERIFY(clusters.size() > 100);
    QStringList differences;
    const qint64 perCluster = clusterSize / 512;
    const qint64 total = (16 << 20) / clusterSize;
    for (qint64 cluster = 0; cluster < total; ++cluster) {
        const auto owner = index->owner(cluster * perCluster);
        if (!owner)
            continue; // the backup boot sector, after the last cluster
        const QString path = QString::fromStdString(owner->path);
        QString expected;
        if (clusters.contains(cluster)) {
            const Piece& piece = clusters.value(cluster);
            expected = pathOf(piece.record);
            expected += expected == QLatin1String("/") && !piece.suffix.isEmpty() ? piece.suffix : piece.suffix;
            if (path != expected || owner->offset != piece.offset)
                differences << QStringLiteral("%1: %2 byte %3, index says %4 byte %5")
                                   .arg(cluster).arg(expected).arg(piece.offset).arg(path).arg(owner->offset);
        } else if (!path.isEmpty()) {
            differences << QStringLiteral("%1: no owner, index says %2").arg(cluster).arg(path);
        }
    }
    QVERIFY2(differences.isEmpty(), qPrintable(differences.mid(0, 10).join(QStringLiteral("; "))));
    for (const char* named : {"/ads.bin:stream", "/:$I30", "/$MFT:$BITMAP", "/$Secure:$SDS"}) {
        bool found = false;
        for (const Piece& piece : clusters)
            found |= pathOf(piece.record) + piece.suffix == QLatin1String(named);
        QVERIFY2(found, named);
    }
    // The last sector, the backup boot sector, lies outside every cluster.
    QVERIFY(!index->owner((16 << 20) / 512 - 1));
}

void TestFileIndex::isoFilesMatchXorriso_data()
{
    QTest::addColumn<QStringList>("names"); // mkisofs's options for the long names
    QTest::addColumn<QString>("tree");      // what else the image holds: "", "deep", "links"
    const QStringList both{QStringLiteral("-R"), QStringLiteral("-J")};
    QTest::newRow("Rock Ridge and Joliet") << both << QString();
    QTest::newRow("Rock Ridge") << QStringList{QStringLiteral("-R")} << QString();
    QTest::newRow("Joliet") << QStringList{QStringLiteral("-J")} << QString();
    // Paths too long for Joliet: xorriso leaves them out of the Joliet tree, not of the image.
    QTest::newRow("Rock Ridge and Joliet, a deep tree") << both << QStringLiteral("deep");
    // Hard links: one file's data under names in several folders.
    QTest::newRow("Rock Ridge and Joliet, hard links") << both << QStringLiteral("links");
    QTest::newRow("Rock Ridge, hard links") << QStringList{QStringLiteral("-R")} << QStringLiteral("links");
}

// The files of an ISO 9660 image, where xorriso puts them, by the long names xorriso reads (a
// block of a file with several names is any one of them's).
void TestFileIndex::isoFilesMatchXorriso()
{
    QFETCH(QStringList, names);
    QFETCH(QString, tree);
    const QString root = dir->filePath(QStringLiteral("iso"));
    QDir().mkpath(root + QStringLiteral("/a folder with a long name"));
    writeFile(root + QStringLiteral("/a rather long file name.bin"), randomBytes(20480, 50));
    writeFile(root + QStringLiteral("/a folder with a long name/another long name.txt"), "one line\n");
    int expected = 2;
    if (tree == QLatin1String("deep")) {
        QString deep = root;
        for (int level = 1; level <= 12; ++level)
            deep += QStringLiteral("/a deep folder of level %1").arg(level);
        QDir().mkpath(deep);
        for (int i = 0; i < 5; ++i)
            writeFile(deep + QStringLiteral("/file %1 at the bottom.bin").arg(i), randomBytes(5000 + 2048 * i, 60 + i));
        writeFile(root + QStringLiteral("/a deep folder of level 1/shallow.bin"), randomBytes(3000, 70));
        expected += 6;
    } else if (tree == QLatin1String("links")) {
        // Folders whose order differs by case: "Z" before "b" by their bytes, after "B" as the
        // 8.3 names of the ISO 9660 tree have it.
        for (const char* folder : {"b", "Z", "m"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
        writeFile(root + QStringLiteral("/Z/own.bin"), randomBytes(7000, 80));
        writeFile(root + QStringLiteral("/m/mine.bin"), randomBytes(3000, 81));
        QVERIFY(::link(QFile::encodeName(root + QStringLiteral("/Z/own.bin")).constData(),
                       QFile::encodeName(root + QStringLiteral("/b/own.bin")).constData()) == 0);
        QVERIFY(::link(QFile::encodeName(root + QStringLiteral("/m/mine.bin")).constData(),
                       QFile::encodeName(root + QStringLiteral("/b/yours.bin")).constData()) == 0);
        expected += 4;
    }
    const QString image = dir->filePath(QStringLiteral("disc.iso"));
    QString error = diskimages::run(QStringLiteral("xorriso"), QStringList{QStringLiteral("-as"), QStringLiteral("mkisofs")} + names
                                                                   + QStringList{QStringLiteral("-o"), image, root});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QStringList log;
    const auto index = indexImage(image, "iso9660", &log);
    QVERIFY(index);
    QCOMPARE(log, QStringList()); // no word about a folder of orphan files
    QByteArray report;
    QVERIFY(diskimages::run(QStringLiteral("xorriso"), {QStringLiteral("-indev"), image, QStringLiteral("-find"), QStringLiteral("/"),
                                                        QStringLiteral("-exec"), QStringLiteral("report_lba")}, &report).isEmpty());
    int files = 0;
    const QRegularExpression line(QStringLiteral("^File data lba:\\s+\\d+ ,\\s+(\\d+) ,\\s+(\\d+) ,\\s+\\d+ , '(.+)'$"));
    QMap<qint64, QStringList> pathsAt;
    QList<QRegularExpressionMatch> found;
    for (const QByteArray& raw : report.split('\n')) {
        const auto m = line.match(QString::fromUtf8(raw));
        if (m.hasMatch()) {
            pathsAt[m.captured(1).toLongLong()] << m.captured(3);
            found << m;
        }
    }
    for (const auto& m : found) {
        const QStringList& paths = pathsAt[m.captured(1).toLongLong()];
        for (qint64 block = 0; block < m.captured(2).toLongLong(); ++block) {
            const auto owner = index->owner((m.captured(1).toLongLong() + block) * 4);
            QVERIFY2(owner, qPrintable(m.captured(3)));
            QVERIFY2(paths.contains(QString::fromStdString(owner->path)), qPrintable(QString::fromStdString(owner->path) + " for " + paths.join(", ")));
            QCOMPARE(owner->offset, block * 2048);
        }
        ++files;
    }
    QCOMPARE(files, expected);
}

// The HFS+ side of a hybrid image xorriso makes: every file's blocks as istat gives them, the
// newest file (the highest catalog ID) too.
void TestFileIndex::hfsPlusFilesMatchIstat()
{
    const QString files = dir->filePath(QStringLiteral("hfs"));
    QDir().mkpath(files);
    for (int i = 1; i <= 3; ++i)
        writeFile(files + QStringLiteral("/f%1.bin").arg(i), randomBytes(3000, 40 + i));
    const QString hybrid = dir->filePath(QStringLiteral("hybrid.iso"));
    QString error = diskimages::run(QStringLiteral("xorriso"), {QStringLiteral("-outdev"), hybrid, QStringLiteral("-hfsplus"),
                                                                 QStringLiteral("on"), QStringLiteral("-map"), files, QStringLiteral("/")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The HFS+ volume alone, from its first sector (its volume header lies 1024 bytes in).
    const QByteArray bytes = readFile(hybrid);
    const qsizetype header = bytes.indexOf(QByteArray("H+\x00\x04", 4));
    QVERIFY(header >= 1024 && (header - 1024) % 512 == 0);
    const QString image = dir->filePath(QStringLiteral("hfs.img"));
    QVERIFY(writeFile(image, bytes.mid(header - 1024)));
    QStringList log;
    const auto index = indexImage(image, "hfsplus", &log);
    QVERIFY(index);
    QCOMPARE(log, QStringList());
    const qint64 perBlock = index->blockSize / 512;
    for (int i = 1; i <= 3; ++i) {
        const QString path = QStringLiteral("/f%1.bin").arg(i);
        QByteArray inode;
        QVERIFY(diskimages::run(QStringLiteral("ifind"), {QStringLiteral("-n"), path, image}, &inode).isEmpty());
        QByteArray stat;
        QVERIFY(diskimages::run(QStringLiteral("istat"), {image, QString::fromLatin1(inode.trimmed())}, &stat).isEmpty());
        const auto range = QRegularExpression(QStringLiteral("Data Fork Blocks:\\n(\\d+)(?:-(\\d+))?")).match(QString::fromUtf8(stat));
        QVERIFY2(range.hasMatch(), stat.constData());
        const qint64 first = range.captured(1).toLongLong();
        const qint64 last = range.captured(2).isEmpty() ? first : range.captured(2).toLongLong();
        for (qint64 b = first; b <= last; ++b) {
            const auto owner = index->owner(b * perBlock);
            QVERIFY(owner);
            QCOMPARE(QString::fromStdString(owner->path), path);
        }
    }
}

void TestFileIndex::corruptFileSystems_data()
{
    QTest::addColumn<qint64>("from"); // where random bytes go over the file system, in bytes
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("readable"); // the file system can still be opened
    QTest::newRow("superblock") << 1024LL << 1024 << false;
    QTest::newRow("inode tables") << 50LL * 1024 << 64 * 1024 << true;
    QTest::newRow("everything after the superblock") << 2048LL << (4 << 20) - 2048 << true;
}

void TestFileIndex::corruptFileSystems()
{
    QFETCH(qint64, from);
    QFETCH(int, length);
    QFETCH(bool, readable);
    const QString image = makeExt4();
    QVERIFY(!image.isEmpty());
    QFile file(image);
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.seek(from);
    file.write(randomBytes(length, 5));
    file.close();
    QStringList log;
    const auto index = indexImage(image, "ext4", &log);
    QCOMPARE(index != nullptr, readable);
    if (!readable) {
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().startsWith(QStringLiteral("ext4 \"TEST\": cannot be read: ")));
    }
    if (index) {
        for (qint64 block = 0; block < 8192; block += 7)
            index->owner(block); // anything, but no crash
    }
}

void TestFileIndex::windowNamesTheOwnerAndGoesToAFile()
{
    // A GPT disk whose first partition holds the ext4 file system made above.
    const QString ext4 = makeExt4();
    QVERIFY(!ext4.isEmpty());
    const QString disk = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY2(diskimages::makeGpt(disk).isEmpty(), "sgdisk or the mkfs tools are missing");
    QFile image(disk);
    QVERIFY(image.open(QIODevice::ReadWrite));
    image.seek(2048 * 512);
    image.write(readFile(ext4));
    image.close();

    TfrmMain window(dir->filePath(QStringLiteral("morvane")).toStdString());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.findChild<QLineEdit*>(QStringLiteral("edPath"))->setText(disk);
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btnVolumeOpen")), Qt::LeftButton);
    auto* line = window.findChild<QLabel*>(QStringLiteral("lblLocation"));
    auto* progress = window.findChild<QLabel*>(QStringLiteral("lblIndexing"));
    // The index is built in the background, with its progress beside the location line.
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QAction*>(QStringLiteral("actGoToFile")) != nullptr, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(progress->isHidden(), 30000);

    const qint64 readme = 2048 + debugfsBlocks(ext4, QStringLiteral("/docs/readme.txt")).first() * 2;
    window.findChild<QLineEdit*>(QStringLiteral("edBlockId"))->setText(QString::number(readme + 1));
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btnGoToBlock")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(line->text().contains(QStringLiteral("allocated \u00B7 /docs/readme.txt, byte 512")), 10000);

    // Go > File... asks for a path and shows the file's first block.
    QTimer::singleShot(0, &window, [&window] {
        auto* dialog = window.findChild<QDialog*>(QStringLiteral("TfrmGoToFile"));
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QComboBox*>(QStringLiteral("cbFileSystem"))->currentText(), QStringLiteral("ext4 \"ALPHA\""));
        dialog->findChild<QLineEdit*>(QStringLiteral("edFilePath"))->setText(QStringLiteral("fragmented"));
        dialog->accept();
    });
    window.findChild<QAction*>(QStringLiteral("actGoToFile"))->trigger();
    const qint64 fragmented = 2048 + debugfsBlocks(ext4, QStringLiteral("/fragmented")).first() * 2;
    QTRY_COMPARE(window.findChild<QLineEdit*>(QStringLiteral("edBlockId"))->text(), QString::number(fragmented));
    QTRY_VERIFY_WITH_TIMEOUT(line->text().endsWith(QStringLiteral("/fragmented, byte 0")), 10000);
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFileIndex::unreadableSectorsTheIndexMeetsAreMapped()
{
    // The ext4 image served by the failing test disk, with one bad sector in the block of the
    // folder /docs: indexing meets it, and the volume's map of unreadable sectors gets that
    // sector, not the whole read it was part of.
    const QString ext4 = makeExt4();
    QVERIFY(!ext4.isEmpty());
    const QList<qint64> docs = debugfsBlocks(ext4, QStringLiteral("/docs"));
    QCOMPARE(docs.size(), 1);
    const qint64 bad = docs.first() * 2 + 1;
    SlowDisk::Options options;
    options.image = ext4;
    options.failing = {bad};
    SlowDisk disk(options);
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));

    volume::Session session(disk.file(), false);
    QStringList progress;
    QStringList log;
    connect(&session, &volume::Session::indexing, this, [&](const QString& text) { progress << text; });
    connect(&session, &volume::Session::logLine, this, [&](const QString& line) { log << line; });
    session.open();
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().isEmpty(), 30000);
    const auto runs = session.unreadable().list();
    QCOMPARE(runs.size(), std::size_t(1));
    QCOMPARE(runs[0].first, bad);
    QCOMPARE(runs[0].last, bad);
    QCOMPARE(runs[0].error, EIO);
    // Nobody asked for that block: the map and the log say the index read it.
    QCOMPARE(runs[0].by, volume::UnreadableMap::Reader::Index);
    QVERIFY2(log.filter(QStringLiteral("Indexing %1: block %2 could not be read: ").arg(disk.file()).arg(bad)).size() == 1,
             qPrintable(log.join(QLatin1Char('\n'))));
    session.close();
}

QTEST_MAIN(TestFileIndex)
#include "tst_fileindex.moc"
