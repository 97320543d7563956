// Which file owns a block, on file systems made by the real tools (mkfs.ext4 -d, debugfs,
// mkfs.vfat + mcopy, mkntfs + ntfscp). Every expectation is found independently of the index:
// debugfs lists a file's blocks, dumpe2fs the inode tables, and elsewhere a file's unique
// bytes or the MFT's "FILE" records are looked for in the image.
#include "layout/FileIndex.h"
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
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// The same size and seed give the same bytes on every run, so a failure can be repeated. Each
// caller passes its own seed: files with different content cannot be mistaken for one another when
// an image is searched for their bytes.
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
    // The result is in file system blocks, in file order, so on the 1 KiB images made here callers
    // double each number to get a volume block. A failed command gives an empty list, the same as
    // a file without blocks, which is why the tests check for empty.
    QByteArray output;
    if (!diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("blocks ") + path, image}, &output)
             .isEmpty())
        return {};
    QList<qint64> blocks;
    // simplified() turns line breaks and runs of spaces into single spaces, so a list spread over
    // several lines splits cleanly. Output that is empty still splits into one empty word, which
    // is skipped rather than read as block 0.
    for (const QByteArray& word : output.simplified().split(' '))
        if (!word.isEmpty())
            blocks.append(word.toLongLong());
    return blocks;
}

// Indexes a bare file system image, without partitions, and returns when the index is done. The
// type is what the caller says, not something detected here. Null means that the image could not
// be opened or that no index could be made; in the second case the lines gathered in `log` can
// tell why.
std::shared_ptr<const layout::FileSystemIndex> indexImage(const QString& image, const std::string& type,
                                                          QStringList* log = nullptr)
{
    const platform::FileHandle fd = platform::openExisting(QFile::encodeName(image).toStdString(), platform::FileAccess::Read);
    if (fd == platform::InvalidHandle)
        return nullptr;
    auto handle = std::make_shared<const reader::VolumeHandle>(fd);
    std::int64_t size = 0;
    platform::volumeSize(fd, size);
    // The region starts at sector 0 and its last sector is inclusive: a 4 MiB image has 8192
    // sectors, so it ends at 8191. The name given here, such as ext4 "TEST", is what log lines
    // begin with, and corruptFileSystems() compares against it.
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
    // Only the first occurrence counts, and it must begin on a sector boundary: byte 1536 gives
    // block 3, byte 1540 gives -1. Callers therefore need bytes that do not occur earlier in the
    // image, such as 512 random ones.
    const qint64 at = readFile(image).indexOf(bytes);
    return at < 0 || at % 512 != 0 ? -1 : at / 512;
}

} // namespace

// Positions come in two units here: volume blocks of 512 bytes, which the index takes and returns,
// and file system blocks, which debugfs and dumpe2fs print. On the ext4 images one of the latter
// is two of the former. A test inside a partitioned disk must add the partition's start as well.
class TestFileIndex : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this before each test function and before each data row, so every row of
    // corruptFileSystems() damages a fresh image.
    void init();
    void ext4OwnersMatchDebugfs();
    void fatAndNtfsOwnersMatchTheirBytes();
    void corruptFileSystems_data();
    void corruptFileSystems();
    void windowNamesTheOwnerAndGoesToAFile();
    void unreadableSectorsTheIndexMeetsAreMapped();

private:
    // Returns the image's path, or an empty string if a tool failed. Everything is built inside
    // `dir`, so init() must have run.
    QString makeExt4();

    // Assigning a new folder in init() deletes the previous one with the images in it.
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
    // Each of these takes 8 blocks of 1 KiB. Removing the second and the fourth frees two separate
    // holes of 8, and 20000 bytes need 20 blocks, more than both holes together, so the file
    // written later cannot fit in either one.
    for (int i = 1; i <= 6; ++i)
        writeFile(root + QStringLiteral("/frag%1").arg(i), randomBytes(8192, 10 + i));
    writeFile(root + QStringLiteral("/gone.bin"), randomBytes(5000, 2));
    // This lies outside `root`, so mkfs.ext4 does not copy it in; debugfs writes it once the holes
    // exist.
    writeFile(dir->filePath(QStringLiteral("host.bin")), randomBytes(20000, 3));
    const QString image = dir->filePath(QStringLiteral("ext4.img"));
    QString error = diskimages::run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"),
                                                                   QStringLiteral("1024"), QStringLiteral("-L"), QStringLiteral("ALPHA"),
                                                                   QStringLiteral("-d"), root, image, QStringLiteral("4M")});
    // The order matters: both removals come before the write, so that their blocks are free when
    // it allocates. After a failure the remaining commands are skipped and the first error is
    // kept.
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
    // The blocks have to be listed while the file still exists, because debugfs can no longer find
    // it by path after the removal. The index is built only after that, so it meets the file as
    // deleted.
    const QList<qint64> gone = debugfsBlocks(image, QStringLiteral("/gone.bin"));
    QVERIFY(diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-w"), QStringLiteral("-R"), QStringLiteral("rm /gone.bin"), image})
                .isEmpty());
    const auto index = indexImage(image, "ext4");
    QVERIFY(index);
    QVERIFY(index->filesKnown);
    QCOMPARE(index->blockSize, 1024u);

    // Each 1 KiB block is two volume blocks: the second lies 512 bytes further into the file.
    auto expectFile = [&](const QString& path, bool deleted) {
        // A deleted file is checked against the list saved before its removal.
        const QList<qint64> blocks = deleted ? gone : debugfsBlocks(image, path);
        QVERIFY2(!blocks.isEmpty(), qPrintable(path));
        for (int i = 0; i < blocks.size(); ++i) {
            for (int half = 0; half < 2; ++half) {
                const auto owner = index->owner(blocks[i] * 2 + half);
                QVERIFY(owner);
                QCOMPARE(QString::fromStdString(owner->path), path);
                // Entry i of the list holds the file's KiB number i. For the 3000 bytes of
                // leaf.txt, three blocks, the second half of the last one is at 2 * 1024 + 512 =
                // 2560.
                QCOMPARE(owner->offset, i * 1024 + half * 512);
                QCOMPARE(owner->deleted, deleted);
                // A deleted file still gives its path as the owner of its old blocks, but those
                // blocks count as free.
                QCOMPARE(owner->allocation, deleted ? layout::BlockOwner::Allocation::Unallocated
                                                    : layout::BlockOwner::Allocation::Allocated);
            }
        }
    };
    expectFile(QStringLiteral("/docs/readme.txt"), false);
    expectFile(QStringLiteral("/docs/deep/a/b/c/leaf.txt"), false);
    expectFile(QStringLiteral("/gone.bin"), true);
    const QList<qint64> fragmented = debugfsBlocks(image, QStringLiteral("/fragmented"));
    // 20 blocks in one piece would span exactly 19 from first to last, so a larger span proves a
    // gap.
    QVERIFY(fragmented.size() == 20 && fragmented.last() - fragmented.first() > 19); // it is in pieces
    expectFile(QStringLiteral("/fragmented"), false);
    QCOMPARE(index->firstBlockOf("/fragmented"), fragmented.first() * 2);

    // The journal, an inode table, and free space.
    const QList<qint64> journal = debugfsBlocks(image, QStringLiteral("<8>"));
    QVERIFY(!journal.isEmpty());
    QCOMPARE(QString::fromStdString(index->owner(journal.first() * 2)->kind), QStringLiteral("journal"));
    QByteArray dump;
    QVERIFY(diskimages::run(QStringLiteral("dumpe2fs"), {image}, &dump).isEmpty());
    // Only the first match is used, which is the table of the first group listed.
    const QRegularExpressionMatch table = QRegularExpression(QStringLiteral("Inode table at (\\d+)")).match(QString::fromLatin1(dump));
    QVERIFY(table.hasMatch());
    const auto inodes = index->owner(table.captured(1).toLongLong() * 2);
    // Unlike a file's blocks, an inode table is metadata with no path, yet it is in use.
    QVERIFY(inodes && inodes->metadata && inodes->path.empty());
    QCOMPARE(inodes->allocation, layout::BlockOwner::Allocation::Allocated);
    QByteArray free;
    QVERIFY(diskimages::run(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("ffb 1 3500"), image}, &free).isEmpty());
    // debugfs prints the number after a colon. Text that is not a number converts to 0, which the
    // next check rejects, as the search was asked to start at block 3500.
    const qint64 freeBlock = QString::fromLatin1(free).section(QLatin1Char(':'), 1).trimmed().toLongLong();
    QVERIFY(freeBlock >= 3500);
    const auto unused = index->owner(freeBlock * 2);
    QVERIFY(unused && unused->path.empty() && !unused->metadata);
    QCOMPARE(unused->allocation, layout::BlockOwner::Allocation::Unallocated);
    // The image has 4096 blocks of 1 KiB, so volume block 8191 is the last and 8192 the first
    // outside.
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
    // mkfs.vfat counts in KiB and creates the file itself because of -C, so this is a 4 MiB image.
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
    // Rules out both -1, not found, and block 0, which is the boot sector.
    QVERIFY(first > 0);
    QCOMPARE(QString::fromStdString(index->owner(first)->path), QStringLiteral("/dir/data.bin"));
    QCOMPARE(index->owner(first + 1)->offset, 512);
    QCOMPARE(index->firstBlockOf("/dir/data.bin"), first);
    // The first FAT begins after the reserved sectors the boot sector counts.
    const QByteArray boot = readFile(fat).left(512);
    // The count is a little-endian 16-bit number at byte 14: bytes 4 and 0 give 4, so the FAT
    // begins at block 4. The casts keep a byte of 128 or more from turning negative where char is
    // signed.
    const int reserved = static_cast<unsigned char>(boot[14]) | static_cast<unsigned char>(boot[15]) << 8;
    QCOMPARE(QString::fromStdString(index->owner(reserved)->kind), QStringLiteral("FAT"));

    const QString ntfs = dir->filePath(QStringLiteral("ntfs.img"));
    // mkntfs takes its size from an existing file, so an empty one is created and then stretched
    // to 8 MiB. The temporary QFile closes it at the end of the statement.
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
    // The MFT is itself a file on NTFS, so its blocks have a path as well as a kind, unlike the
    // ext4 inode table.
    QCOMPARE(QString::fromStdString(mft->path), QStringLiteral("/$MFT"));
}

void TestFileIndex::corruptFileSystems_data()
{
    QTest::addColumn<qint64>("from"); // where random bytes go over the file system, in bytes
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("readable"); // the file system can still be opened
    // The LL suffix makes the value a qint64, as the column was declared; QtTest refuses a plain
    // int there. The primary ext4 superblock occupies bytes 1024 to 2047, exactly what this row
    // overwrites.
    QTest::newRow("superblock") << 1024LL << 1024 << false;
    QTest::newRow("inode tables") << 50LL * 1024 << 64 * 1024 << true;
    // The length reaches exactly to the end of the 4 MiB image, so the file does not grow.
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
    // Closing flushes the random bytes to the image before indexImage() opens it separately.
    file.close();
    QStringList log;
    const auto index = indexImage(image, "ext4", &log);
    // Damage behind an intact superblock must still give an index, even if an incomplete one; only
    // a lost superblock gives null, with a single log line as the reason.
    QCOMPARE(index != nullptr, readable);
    if (!readable) {
        QCOMPARE(log.size(), 1);
        QVERIFY(log.first().startsWith(QStringLiteral("ext4 \"TEST\": cannot be read: ")));
    }
    if (index) {
        // 8192 is the image's size in volume blocks. The odd step alternates between first and
        // second halves of the 1 KiB blocks.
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
    // The first partition starts at sector 2048, so 2048 is added below to every position found in
    // the bare ext4 image.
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
    // The action is waited for first, so a label that is still hidden before indexing starts could
    // not end the wait too early.
    QTRY_VERIFY_WITH_TIMEOUT(progress->isHidden(), 30000);

    const qint64 readme = 2048 + debugfsBlocks(ext4, QStringLiteral("/docs/readme.txt")).first() * 2;
    // The file has only 13 bytes, but it owns its whole 1 KiB block. The second half is therefore
    // still reported as its byte 512, past the end of its content.
    window.findChild<QLineEdit*>(QStringLiteral("edBlockId"))->setText(QString::number(readme + 1));
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btnGoToBlock")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(line->text().contains(QStringLiteral("allocated \u00B7 /docs/readme.txt, byte 512")), 10000);

    // Go > File... asks for a path and shows the file's first block.
    QTimer::singleShot(0, &window, [&window] {
        // The timer is set before the action is triggered, so that this runs in the event loop
        // while the dialog is open, fills it in and accepts it.
        auto* dialog = window.findChild<QDialog*>(QStringLiteral("TfrmGoToFile"));
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QComboBox*>(QStringLiteral("cbFileSystem"))->currentText(), QStringLiteral("ext4 \"ALPHA\""));
        // Entered without a leading slash, the path must still find /fragmented.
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
    // The second half of the folder's block is chosen so that a good sector precedes it in the
    // same block: for block 300 the sectors are 600 and 601, and only 601 may be reported. The
    // file system starts at sector 0 here, so no partition offset is added.
    const qint64 bad = docs.first() * 2 + 1;
    SlowDisk::Options options;
    options.image = ext4;
    options.failing = {bad};
    SlowDisk disk(options);
    // A machine that cannot provide such a disk skips the test; any other error fails it.
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));

    // Declared after the disk, the session is destroyed before it, even when a check returns
    // early.
    volume::Session session;
    QStringList progress;
    // Connected before open(), so that no progress text is missed.
    connect(&session, &volume::Session::indexing, this, [&](const QString& text) { progress << text; });
    session.open(disk.file(), false);
    // An empty text marks the end of indexing. The list must have an entry first, since there is
    // no last text before that.
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().isEmpty(), 30000);
    const auto runs = session.unreadable().list();
    QCOMPARE(runs.size(), std::size_t(1));
    QCOMPARE(runs[0].first, bad);
    QCOMPARE(runs[0].last, bad);
    QCOMPARE(runs[0].error, EIO);
    session.close();
}

// The window test needs widgets, so this main creates a QApplication, which the guiless variant
// would not.
QTEST_MAIN(TestFileIndex)
#include "tst_fileindex.moc"
