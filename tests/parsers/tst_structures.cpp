// The structures decoded field by field, checked against what the tools that made them print
// about the same images (sgdisk, sfdisk, fsck.fat, dump.exfat, ntfsinfo, dumpe2fs), and copies
// with a byte broken in each checked field, each said to be broken in words.
#include "parsers/LayoutProbe.h"
#include "parsers/StructureDecoders.h"
#include "platform/VolumeFile.h"
#include "support/DiskImages.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <array>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The structure at `block` of the image at `path`, as the reader decodes it.
std::optional<layout::DecodedStructure> decodeAt(const QString& path, std::int64_t block)
{
    // The path is turned into the file system's own encoding first. O_CLOEXEC keeps the descriptor
    // out of the tools the tests start as child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::int64_t size = 0;
    platform::volumeSize(fd, size);
    // Every call probes the image afresh and hands the result to layout::decodeAt, so a test names
    // only a path and a block. Blocks are 512 bytes here whatever the file system's own block
    // size: byte 1024 is block 2.
    const layout::VolumeLayout found = layout::probe(fd, size);
    // pread takes its offset with each call, so reads depend on no shared file position. A short
    // read is passed on as the count it got, an error as errno. The lambda holds only the number
    // of the descriptor, so it may be called only while that is open.
    const layout::VolumeReader read = [fd](std::int64_t offset, char* buffer, std::size_t length) {
        const ssize_t got = ::pread(fd, buffer, length, offset);
        return got < 0 ? layout::VolumeRead::failed(errno) : layout::VolumeRead::of(got);
    };
    // Decoding reads through the descriptor, so it has to come before the close. The result
    // outlives both.
    std::optional<layout::DecodedStructure> decoded = layout::decodeAt(read, found, block);
    ::close(fd);
    return decoded;
}

// Finds the first field with this name in this group. Without a group only fields outside any
// group match, so "Signature" alone does not find one inside "Entry 1". The pointer leads into
// `s.fields` and is good only while `s` lives and is unchanged; null means there is no such field.
const layout::StructureField* field(const layout::DecodedStructure& s, const QString& name, const QString& group = {})
{
    for (const layout::StructureField& f : s.fields)
        if (QString::fromStdString(f.name) == name && QString::fromStdString(f.group) == group)
            return &f;
    return nullptr;
}

// The value of a field as text. A missing field gives a text that names it, so a comparison with a
// tool's output fails with the field's name in the message instead of following a null pointer.
QString value(const layout::DecodedStructure& s, const QString& name, const QString& group = {})
{
    const layout::StructureField* f = field(s, name, group);
    return f ? QString::fromStdString(f->value) : QStringLiteral("<no field %1>").arg(name);
}

// All problems on lines of their own. Comparing this with an empty QString asks that no check
// failed, and a failure prints every problem at once, not only the first.
QString problems(const layout::DecodedStructure& s)
{
    QStringList all;
    for (const std::string& p : s.problems)
        all << QString::fromStdString(p);
    return all.join(QLatin1Char('\n'));
}

// What `program` prints about `arguments`, or a skip.
QString said(const QString& program, const QStringList& arguments)
{
    QByteArray output;
    const QString error = diskimages::run(program, arguments, &output);
    // A failed run gives an empty string and its error text is dropped; it is the caller that
    // decides whether emptiness means a skip.
    return error.isEmpty() ? QString::fromUtf8(output) : QString();
}

// The first group of the first match. With MultilineOption ^ and $ match at each line of a tool's
// output, not just at the ends of the text. No match gives an empty string, which toLongLong()
// turns into 0.
QString captured(const QString& text, const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).captured(1);
}

// Every field lies inside the structure.
void fieldsInside(const layout::DecodedStructure& s)
{
    // Offsets count from the start of the structure, so a field may end exactly at its length but
    // not after. A failing QVERIFY2 returns from this helper only: the test is marked failed, yet
    // the caller goes on to its next line.
    for (const layout::StructureField& f : s.fields)
        QVERIFY2(f.offset + f.size <= s.length, f.name.c_str());
}

} // namespace

// The images are made once, in initTestCase, and shared by the tests, which only read them;
// brokenFields works on a copy. A test asks image() for its kind and skips with the text in
// `missing` when the image could not be made, so a machine without one of the tools still runs the
// others.
class TestStructures : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot before the tests. A slot whose name ends in _data fills the table of
    // rows for the test of the same name, which then runs once for each row.
    void initTestCase();
    void gptAgainstSgdisk();
    void mbrAgainstSfdisk();
    void fatAgainstFsckFat_data();
    void fatAgainstFsckFat();
    void exfatAgainstDumpExfat();
    void ntfsAgainstNtfsinfo();
    void extAgainstDumpe2fs_data();
    void extAgainstDumpe2fs();
    void extInodeAgainstDebugfs_data();
    void extInodeAgainstDebugfs();
    void mftRecordAgainstNtfsinfo();
    void mftRecordsThroughAnAttributeList();
    void fatFolderAgainstMtools();
    void fatSubfolderThroughTheIndex();
    void brokenFields_data();
    void brokenFields();

private:
    // Kept out of the slots, since Qt Test would run a private slot without arguments as a test.
    QString image(const QString& kind);

    // Holds the images, the source files copied into them and the mount point; it is removed with
    // its contents when the object is destroyed.
    QTemporaryDir dir;
    // From the kind of an image to its path, for those made without an error.
    QMap<QString, QString> images;
    // From the kind of an image to the reason it could not be made, shown as the text of the skip.
    QMap<QString, QString> missing;
};

// Makes every shared image. A maker takes the path to write and returns an error text, empty for
// success. A maker's error is noted and not failed on, while a failed QVERIFY here stops the whole
// run, because Qt Test runs no tests after a failed initTestCase.
void TestStructures::initTestCase()
{
    QVERIFY(dir.isValid());
    // Each call puts the kind into exactly one of the two maps: `images` on success, `missing`
    // otherwise.
    const auto make = [&](const QString& kind, const std::function<QString(const QString&)>& maker) {
        const QString path = dir.filePath(kind + QStringLiteral(".img"));
        const QString error = maker(path);
        if (error.isEmpty())
            images[kind] = path;
        else
            missing[kind] = error;
    };
    // Builds a maker for an image that is one file system with no partition table: an empty file
    // of the given size in MiB, then the mkfs program run on it with the path as its last
    // argument.
    const auto alone = [](qint64 mib, const QString& mkfs, const QStringList& arguments) {
        // Captured by value, because the maker is called after alone() has returned and its
        // parameters are gone.
        return [=](const QString& path) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(mib * 1024 * 1024))
                return QStringLiteral("cannot make %1").arg(path);
            // Closed before mkfs opens the same file, which takes the size of the file system from
            // the file's length.
            file.close();
            return diskimages::run(mkfs, arguments + QStringList{path});
        };
    };
    make(QStringLiteral("gpt"), diskimages::makeGpt);
    make(QStringLiteral("mbr"), diskimages::makeMbr);
    make(QStringLiteral("exfat"), diskimages::makeExfat);
    // -F sets the width of the FAT entries, so that the image is the wanted type whatever
    // mkfs.vfat would choose for this size.
    make(QStringLiteral("fat16"), alone(16, QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("16")}));
    make(QStringLiteral("fat32"), alone(64, QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("32")}));
    // mkntfs needs -F to write to a plain file, which is not a block device.
    make(QStringLiteral("ntfs"), alone(16, QStringLiteral("mkntfs"), {QStringLiteral("-q"), QStringLiteral("-F")}));
    make(QStringLiteral("ext4"), alone(16, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q")}));
    // With 4 KiB blocks the superblock, at byte 1024, lies inside block 0 and the descriptors
    // start in block 1; with 1 KiB blocks they are in blocks 1 and 2.
    make(QStringLiteral("ext4-4k"), alone(64, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("4096")}));
    // The caret turns a feature off. Without metadata_csum, uninit_bg keeps a CRC-16 in each group
    // descriptor, so this image takes the other way of checking them.
    make(QStringLiteral("ext4-crc16"),
         alone(16, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-O"), QStringLiteral("^metadata_csum,uninit_bg")}));
    make(QStringLiteral("ext2"), alone(16, QStringLiteral("mkfs.ext2"), {QStringLiteral("-q")}));
    // Clusters of 16384 bytes over blocks of 1024, so 16 blocks to a cluster.
    make(QStringLiteral("ext4-bigalloc"), alone(32, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("1024"),
                                                                              QStringLiteral("-O"), QStringLiteral("bigalloc"),
                                                                              QStringLiteral("-C"), QStringLiteral("16384")}));
    // 48 MiB in blocks of 1 KiB is 49152 blocks, and at 8192 blocks a group that makes 6 groups.
    // Six descriptors of 64 bytes take 384 bytes, less than one block, so the decoder has to stop
    // at the last group and not at the block's end.
    make(QStringLiteral("ext4-6groups"), alone(48, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("1024")}));
    // A file in each: made by mkfs.ext4 from a folder, and by mtools with a long name.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("files")));
    QFile hello(dir.filePath(QStringLiteral("files/hello.txt")));
    // The content is six bytes, which is the size the inode and folder tests then find.
    QVERIFY(hello.open(QIODevice::WriteOnly) && hello.write("hello\n") == 6);
    // Closing writes out what QFile still buffers; mkfs.ext4, and the copy below, read the file
    // from the disk.
    hello.close();
    // -d copies the contents of the folder, not the folder itself, so the file is /hello.txt in
    // the image.
    make(QStringLiteral("ext4-file"), alone(16, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-d"), dir.filePath(QStringLiteral("files"))}));
    make(QStringLiteral("ext4-bigalloc-file"), alone(32, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("1024"),
                                                                                   QStringLiteral("-O"), QStringLiteral("bigalloc"), QStringLiteral("-C"),
                                                                                   QStringLiteral("16384"), QStringLiteral("-d"),
                                                                                   dir.filePath(QStringLiteral("files"))}));
    // 32 groups of 8 inodes, 16 descriptors a block: inode 160, of one of 150 files, lies in
    // a group whose descriptor is in the second meta group.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("many/many")));
    // Inodes up to 10 are reserved and 11 is lost+found, so with the folder /many these files
    // reach past inode 160. Each QFile is closed as it goes out of scope, before mkfs.ext4 reads
    // the folder.
    for (int i = 1; i <= 150; ++i) {
        QFile note(dir.filePath(QStringLiteral("many/many/f%1").arg(i)));
        QVERIFY(note.open(QIODevice::WriteOnly) && note.write("note\n") == 5);
    }
    // 32 MiB in groups of 1024 blocks of 1 KiB makes the 32 groups. The 128 inodes asked for would
    // be 4 a group and are rounded up to 8. mke2fs does not accept meta_bg together with
    // resize_inode, so that is turned off. Inode 160 is then in group (160 - 1) / 8 = 19, and meta
    // groups here hold 16 groups each.
    make(QStringLiteral("ext4-metabg-file"),
         alone(32, QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("1024"), QStringLiteral("-O"),
                                                 QStringLiteral("meta_bg,^resize_inode,^flex_bg"), QStringLiteral("-g"), QStringLiteral("1024"),
                                                 QStringLiteral("-N"), QStringLiteral("128"), QStringLiteral("-d"), dir.filePath(QStringLiteral("many"))}));
    // A copy under a name that does not fit 8.3, since mcopy gives the file in the image the name
    // of its source.
    QFile::copy(hello.fileName(), dir.filePath(QStringLiteral("Long File Name.txt")));
    // Formats, makes /docs, then copies the file into it. Each step runs only if the one before
    // gave no error, so the first error is the one reported.
    make(QStringLiteral("fat32-folder"), [&](const QString& path) {
        QString error = alone(64, QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("32")})(path);
        if (error.isEmpty())
            error = diskimages::run(QStringLiteral("mmd"), {QStringLiteral("-i"), path, QStringLiteral("::/docs")});
        if (error.isEmpty())
            error = diskimages::run(QStringLiteral("mcopy"), {QStringLiteral("-i"), path, dir.filePath(QStringLiteral("Long File Name.txt")),
                                                              QStringLiteral("::/docs/")});
        return error;
    });
    // The same file in the root folder of a FAT16 volume, which has a fixed place after the FATs
    // and can be found from the boot sector alone.
    make(QStringLiteral("fat16-file"), [&](const QString& path) {
        QString error = alone(16, QStringLiteral("mkfs.vfat"), {QStringLiteral("-F"), QStringLiteral("16")})(path);
        if (error.isEmpty())
            error = diskimages::run(QStringLiteral("mcopy"), {QStringLiteral("-i"), path, dir.filePath(QStringLiteral("Long File Name.txt")),
                                                              QStringLiteral("::/")});
        return error;
    });
}

// The path of the shared image of this kind, or an empty string if it was not made. The caller
// then skips with the reason kept in `missing`.
QString TestStructures::image(const QString& kind)
{
    // Asked before the lookup, because operator[] on a QMap that is not const would insert an
    // empty path for an unknown kind.
    if (!images.contains(kind))
        return {};
    return images[kind];
}

// Compares the primary header, the backup header and the first block of entries with what sgdisk
// prints. The expected numbers are taken from its text, so the test does not repeat how the
// partitions were laid out.
void TestStructures::gptAgainstSgdisk()
{
    const QString path = image(QStringLiteral("gpt"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("gpt"))));
    const QString table = said(QStringLiteral("sgdisk"), {QStringLiteral("-p"), path});
    // The primary header is always in LBA 1, after the protective MBR in LBA 0.
    const auto header = decodeAt(path, 1);
    QVERIFY(header);
    fieldsInside(*header);
    QCOMPARE(problems(*header), QString());
    QCOMPARE(value(*header, QStringLiteral("Signature")), QStringLiteral("\"EFI PART\""));
    QCOMPARE(value(*header, QStringLiteral("Disk GUID")), captured(table, QStringLiteral(R"(Disk identifier \(GUID\): (\S+))")));
    QCOMPARE(value(*header, QStringLiteral("First usable LBA")), captured(table, QStringLiteral(R"(First usable sector is (\d+))")));
    QCOMPARE(value(*header, QStringLiteral("Last usable LBA")), captured(table, QStringLiteral(R"(last usable sector is (\d+))")));
    QCOMPARE(value(*header, QStringLiteral("Number of entries")), captured(table, QStringLiteral(R"(holds up to (\d+) entries)")));
    // `target` is the block a field points at, apart from the text shown for it. 131071 is the
    // last sector of an image of 131072 sectors, that is 64 MiB, where the backup header belongs.
    QCOMPARE(field(*header, QStringLiteral("Alternate LBA"))->target, 131071);

    // The two headers point at each other: the one in the last sector names LBA 1 as its
    // alternate, and both carry the same disk GUID.
    const auto backup = decodeAt(path, 131071);
    QVERIFY(backup);
    QCOMPARE(problems(*backup), QString());
    QCOMPARE(value(*backup, QStringLiteral("Alternate LBA")), QStringLiteral("1"));
    QCOMPARE(value(*backup, QStringLiteral("Disk GUID")), value(*header, QStringLiteral("Disk GUID")));

    // Block 2 holds entries 1 to 4.
    const auto entries = decodeAt(path, 2);
    // Entries are 128 bytes, so 512 / 128 = 4 of them fit in a block.
    QVERIFY(entries);
    fieldsInside(*entries);
    QCOMPARE(QString::fromStdString(entries->name), QStringLiteral("GPT entries 1 to 4"));
    for (int n = 1; n <= 3; ++n) {
        // sgdisk -i prints the details of one partition, counting from 1 as the decoder's groups
        // do.
        const QString info = said(QStringLiteral("sgdisk"), {QStringLiteral("-i"), QString::number(n), path});
        const QString group = QStringLiteral("Entry %1").arg(n);
        const QString typeGuid = captured(info, QStringLiteral(R"(Partition GUID code: (\S+))"));
        const QString typeName = captured(info, QStringLiteral(R"(Partition GUID code: \S+ \((.*)\))"));
        // sgdisk prints the GUID first and its name in parentheses, the decoder the name first and
        // the GUID in parentheses, so the expected text is put together the other way round.
        QCOMPARE(value(*entries, QStringLiteral("Type GUID"), group), typeName + QStringLiteral(" (") + typeGuid + QStringLiteral(")"));
        QCOMPARE(value(*entries, QStringLiteral("Unique GUID"), group), captured(info, QStringLiteral(R"(Partition unique GUID: (\S+))")));
        QCOMPARE(value(*entries, QStringLiteral("First LBA"), group), captured(info, QStringLiteral(R"(First sector: (\d+))")));
        QCOMPARE(value(*entries, QStringLiteral("Last LBA"), group), captured(info, QStringLiteral(R"(Last sector: (\d+))")));
        // The same name in two kinds of quotes: single from sgdisk, double from the decoder.
        QCOMPARE(value(*entries, QStringLiteral("Name"), group),
                 QStringLiteral("\"") + captured(info, QStringLiteral(R"(Partition name: '(.*)')")) + QStringLiteral("\""));
    }
    QVERIFY(value(*entries, QStringLiteral("Type GUID"), QStringLiteral("Entry 4")).startsWith(QStringLiteral("unused")));
}

// Compares the MBR with the dump of sfdisk, then follows the extended partition to its first EBR,
// where the start sectors are relative and only `target` can be compared with sfdisk's absolute
// ones.
void TestStructures::mbrAgainstSfdisk()
{
    const QString path = image(QStringLiteral("mbr"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("mbr"))));
    const QString dump = said(QStringLiteral("sfdisk"), {QStringLiteral("-d"), path});
    const auto mbr = decodeAt(path, 0);
    QVERIFY(mbr);
    fieldsInside(*mbr);
    QCOMPARE(problems(*mbr), QString());
    QCOMPARE(value(*mbr, QStringLiteral("Signature")), QStringLiteral("55 AA"));
    // Both sides go to lower case, since only the hex digits matter and not how each program
    // writes them.
    QCOMPARE(value(*mbr, QStringLiteral("Disk signature")).toLower(),
             captured(dump, QStringLiteral(R"(label-id: (\S+))")).toLower());
    for (int n = 1; n <= 2; ++n) {
        // sfdisk names a partition by the image's path and its number, as in mbr.img1. The rest of
        // that line is cut out first, so that start, size and type all come from the same
        // partition.
        const QString line = captured(dump, QStringLiteral(R"(\.img%1 : (.*))").arg(n));
        const QString group = QStringLiteral("Entry %1").arg(n);
        QCOMPARE(value(*mbr, QStringLiteral("First LBA"), group), captured(line, QStringLiteral(R"(start=\s*(\d+))")));
        QCOMPARE(value(*mbr, QStringLiteral("Sectors"), group), captured(line, QStringLiteral(R"(size=\s*(\d+))")));
        // sfdisk writes the type without a prefix or padding: "5" has to become "05" to match
        // "0x05". Only the beginning is compared, because the decoder adds the type's name.
        QVERIFY(value(*mbr, QStringLiteral("Type"), group).startsWith(QStringLiteral("0x%1").arg(captured(line, QStringLiteral(R"(type=(\w+))")).toUpper().rightJustified(2, QLatin1Char('0')))));
    }
    QCOMPARE(value(*mbr, QStringLiteral("Type"), QStringLiteral("Entry 1")), QStringLiteral("0x83 (Linux)"));

    // The first EBR: its first entry counts from itself, its second from the extended
    // partition's start; both point where sfdisk says the logical partitions and the next EBR are.
    const auto ebr = decodeAt(path, 20480);
    // Block 20480 is 10 MiB into the disk, the start of the extended partition in this image.
    QVERIFY(ebr);
    QCOMPARE(problems(*ebr), QString());
    QCOMPARE(field(*ebr, QStringLiteral("First LBA"), QStringLiteral("Entry 1"))->target,
             captured(dump, QStringLiteral(R"(\.img5 : start=\s*(\d+))")).toLongLong());
    // The second entry leads to the next EBR, not to a partition. In this image that EBR is 2048
    // sectors before the logical partition it describes, hence the subtraction from partition 6's
    // start.
    QCOMPARE(field(*ebr, QStringLiteral("First LBA"), QStringLiteral("Entry 2"))->target,
             captured(dump, QStringLiteral(R"(\.img6 : start=\s*(\d+))")).toLongLong() - 2048);
}

void TestStructures::fatAgainstFsckFat_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FAT16") << QStringLiteral("fat16");
    QTest::newRow("FAT32") << QStringLiteral("fat32");
}

// Compares the boot sector with the report of fsck.fat for both widths. FAT32 has a root folder in
// clusters and an FSInfo sector as well, which the last part follows.
void TestStructures::fatAgainstFsckFat()
{
    QFETCH(QString, kind);
    const QString path = image(kind);
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(kind)));
    QByteArray output;
    QProcess fsck;
    // -n keeps fsck.fat from writing to the image, which other tests share; -v makes it print the
    // geometry. The process is run here directly and its output is read whatever its exit status.
    fsck.start(QStringLiteral("fsck.fat"), {QStringLiteral("-n"), QStringLiteral("-v"), path});
    QVERIFY(fsck.waitForFinished(60000));
    const QString text = QString::fromUtf8(fsck.readAllStandardOutput());
    const auto boot = decodeAt(path, 0);
    QVERIFY(boot);
    fieldsInside(*boot);
    QCOMPARE(problems(*boot), QString());
    const QString bps = value(*boot, QStringLiteral("Bytes per sector"));
    QCOMPARE(bps, captured(text, QStringLiteral(R"((\d+) bytes per logical sector)")));
    // fsck.fat gives the cluster in bytes, the boot sector in sectors, so the product of two
    // fields is compared: 512 bytes by 4 sectors would be 2048.
    QCOMPARE(bps.toInt() * value(*boot, QStringLiteral("Sectors per cluster")).toInt(),
             captured(text, QStringLiteral(R"((\d+) bytes per cluster)")).toInt());
    QCOMPARE(value(*boot, QStringLiteral("Reserved sectors")), captured(text, QStringLiteral(R"((\d+) reserved sectors)")));
    QCOMPARE(value(*boot, QStringLiteral("Number of FATs")), captured(text, QStringLiteral(R"((\d+) FATs)")));
    QCOMPARE(value(*boot, QStringLiteral("Media")).toLower(), captured(text, QStringLiteral(R"(Media byte (0x\w+))")));
    // FAT32 leaves the 16-bit count at zero and keeps the size of a FAT in a 32-bit field of its
    // own.
    const QString perFat = kind == QLatin1String("fat32") ? QStringLiteral("Sectors per FAT") : QStringLiteral("Sectors per FAT (16-bit)");
    QCOMPARE(value(*boot, perFat), captured(text, QStringLiteral(R"(\(= (\d+) sectors\))")));
    const QString total16 = value(*boot, QStringLiteral("Total sectors (16-bit)"));
    // The 16-bit total counts unless it is zero, in which case the 32-bit one does. A volume of 64
    // MiB has 131072 sectors of 512 bytes, more than the 65535 that 16 bits can hold.
    const QString total = total16 != QLatin1String("0") ? total16 : value(*boot, QStringLiteral("Total sectors (32-bit)"));
    QCOMPARE(total, captured(text, QStringLiteral(R"((\d+) sectors total)")));
    if (kind != QLatin1String("fat32"))
        return;
    // FAT32: the root folder's cluster, and the FSInfo sector with its signatures and count.
    QCOMPARE(value(*boot, QStringLiteral("Root cluster")), captured(text, QStringLiteral(R"(Root directory start at cluster (\d+))")));
    // The data area begins with cluster 2, the lowest number a cluster can have. The root folder's
    // target is therefore the area's first sector as long as the root cluster is 2, which is what
    // this comparison rests on.
    const std::int64_t dataSector = captured(text, QStringLiteral(R"(Data area starts at byte \d+ \(sector (\d+)\))")).toLongLong();
    QCOMPARE(field(*boot, QStringLiteral("Root cluster"))->target, dataSector);
    // The boot sector says where FSInfo is, so the decoded value is used as the next block to
    // decode.
    const auto info = decodeAt(path, value(*boot, QStringLiteral("FSInfo sector")).toLongLong());
    QVERIFY(info);
    QCOMPARE(QString::fromStdString(info->name), QStringLiteral("FAT FSInfo"));
    QCOMPARE(problems(*info), QString());
    const QRegularExpressionMatch used = QRegularExpression(QStringLiteral(R"((\d+)/(\d+) clusters)")).match(text);
    // fsck.fat prints used and total clusters as "used/total", FSInfo counts the free ones: total
    // less used.
    QCOMPARE(value(*info, QStringLiteral("Free clusters")).toLongLong(), used.captured(2).toLongLong() - used.captured(1).toLongLong());
}

// Compares the exFAT boot sector with dump.exfat, then decodes the backup region, whose own
// checksum has to hold too.
void TestStructures::exfatAgainstDumpExfat()
{
    const QString path = image(QStringLiteral("exfat"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("exfat"))));
    const QString dump = said(QStringLiteral("dump.exfat"), {path});
    if (dump.isEmpty())
        QSKIP("dump.exfat is not installed");
    const auto boot = decodeAt(path, 0);
    QVERIFY(boot);
    fieldsInside(*boot);
    QCOMPARE(problems(*boot), QString()); // the boot region's checksum among them
    // Each field's name in the decoder with the line of dump.exfat that gives the same number.
    // Sizes are compared as shifts, as both sides show them: 9 stands for 512 bytes.
    const QList<QPair<QString, QString>> pairs{
        {QStringLiteral("Volume length"), QStringLiteral(R"(Volume Length\(sectors\):\s+(\d+))")},
        {QStringLiteral("FAT offset"), QStringLiteral(R"(FAT Offset\(sector offset\):\s+(\d+))")},
        {QStringLiteral("FAT length"), QStringLiteral(R"(FAT Length\(sectors\):\s+(\d+))")},
        {QStringLiteral("Cluster heap offset"), QStringLiteral(R"(Cluster Heap Offset \(sector offset\):\s+(\d+))")},
        {QStringLiteral("Cluster count"), QStringLiteral(R"(Cluster Count:\s+(\d+))")},
        {QStringLiteral("Root directory cluster"), QStringLiteral(R"(Root Cluster \(cluster offset\):\s+(\d+))")},
        {QStringLiteral("Bytes per sector shift"), QStringLiteral(R"(Sector Size Bits:\s+(\d+))")},
        {QStringLiteral("Sectors per cluster shift"), QStringLiteral(R"(Sector per Cluster bits:\s+(\d+))")},
    };
    for (const auto& [name, pattern] : pairs)
        QCOMPARE(value(*boot, name), captured(dump, pattern));
    // The serial number is hex on both sides, so it is compared apart from the decimal pairs and
    // without regard to case.
    QCOMPARE(value(*boot, QStringLiteral("Volume serial number")).toLower(),
             captured(dump, QStringLiteral(R"(Volume Serial:\s+(0x\w+))")).toLower());
    // The backup boot region starts at sector 12.
    const auto backup = decodeAt(path, 12);
    QVERIFY(backup);
    QCOMPARE(problems(*backup), QString());
}

// Compares the NTFS boot sector with ntfsinfo -m, which prints the volume's geometry. ntfsinfo
// counts in bytes and clusters where the boot sector counts in sectors, so several values are
// converted first.
void TestStructures::ntfsAgainstNtfsinfo()
{
    const QString path = image(QStringLiteral("ntfs"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("ntfs"))));
    const QString info = said(QStringLiteral("ntfsinfo"), {QStringLiteral("-m"), path});
    if (info.isEmpty())
        QSKIP("ntfsinfo is not installed");
    const auto boot = decodeAt(path, 0);
    QVERIFY(boot);
    fieldsInside(*boot);
    QCOMPARE(problems(*boot), QString());
    const int bps = value(*boot, QStringLiteral("Bytes per sector")).toInt();
    const int spc = value(*boot, QStringLiteral("Sectors per cluster")).toInt();
    QCOMPARE(QString::number(bps), captured(info, QStringLiteral(R"(Sector Size: (\d+))")));
    QCOMPARE(QString::number(bps * spc), captured(info, QStringLiteral(R"(Cluster Size: (\d+))")));
    // Whole clusters only: the division drops sectors that do not fill one. A count of 32767 at 8
    // sectors a cluster gives 4095.
    QCOMPARE(QString::number(value(*boot, QStringLiteral("Total sectors")).toLongLong() / spc),
             captured(info, QStringLiteral(R"(Volume Size in Clusters: (\d+))")));
    // The raw field is signed: a negative value -n means a record of 2^n bytes, so -10 is 1024.
    // The decoder adds the size in bytes in parentheses, and that end of the text is what ntfsinfo
    // can confirm.
    QVERIFY(value(*boot, QStringLiteral("Clusters per MFT record"))
                .endsWith(QStringLiteral("(%1 bytes)").arg(captured(info, QStringLiteral(R"(MFT Record Size: (\d+))")))));
    QCOMPARE(value(*boot, QStringLiteral("MFT cluster")), captured(info, QStringLiteral(R"(LCN of Data Attribute for FILE_MFT: (\d+))")));
    QCOMPARE(value(*boot, QStringLiteral("MFT mirror cluster")),
             captured(info, QStringLiteral(R"(LCN of Data Attribute for File_MFTMirr: (\d+))")));
    // The backup boot sector, after the volume's last counted sector.
    const auto backup = decodeAt(path, value(*boot, QStringLiteral("Total sectors")).toLongLong());
    // Sectors count from 0, so a total of N makes N - 1 the last counted one and block N the
    // backup.
    QVERIFY(backup);
    QCOMPARE(QString::fromStdString(backup->name), QStringLiteral("NTFS backup boot sector"));
    QCOMPARE(problems(*backup), QString());
}

void TestStructures::extAgainstDumpe2fs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("ext4 with metadata_csum") << QStringLiteral("ext4");
    QTest::newRow("ext4 with 4 KiB blocks") << QStringLiteral("ext4-4k");
    QTest::newRow("ext4 with uninit_bg") << QStringLiteral("ext4-crc16");
    QTest::newRow("ext2") << QStringLiteral("ext2");
    QTest::newRow("ext4 with bigalloc: the first data block is 0") << QStringLiteral("ext4-bigalloc");
    QTest::newRow("ext4 of 6 groups: the table ends inside its block") << QStringLiteral("ext4-6groups");
}

// Compares the superblock and the first block of group descriptors with dumpe2fs. The rows differ
// in block size, in the checksum used and in where the table ends, and the same steps have to hold
// for all of them.
void TestStructures::extAgainstDumpe2fs()
{
    QFETCH(QString, kind);
    const QString path = image(kind);
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(kind)));
    const QString dump = said(QStringLiteral("dumpe2fs"), {path});
    // The superblock starts at byte 1024 whatever the block size, which is block 2 of 512 bytes.
    const auto super = decodeAt(path, 2);
    QVERIFY(super);
    fieldsInside(*super);
    QCOMPARE(problems(*super), QString());
    // The ^ ties each pattern to the beginning of a line, so that a longer label that contains the
    // same words is not taken instead.
    const QList<QPair<QString, QString>> pairs{
        {QStringLiteral("Inodes count"), QStringLiteral(R"(^Inode count:\s+(\d+))")},
        {QStringLiteral("Blocks count"), QStringLiteral(R"(^Block count:\s+(\d+))")},
        {QStringLiteral("First data block"), QStringLiteral(R"(^First block:\s+(\d+))")},
        {QStringLiteral("Blocks per group"), QStringLiteral(R"(^Blocks per group:\s+(\d+))")},
        {QStringLiteral("Inodes per group"), QStringLiteral(R"(^Inodes per group:\s+(\d+))")},
        {QStringLiteral("Inode size"), QStringLiteral(R"(^Inode size:\s+(\d+))")},
        {QStringLiteral("UUID"), QStringLiteral(R"(^Filesystem UUID:\s+(\S+))")},
    };
    for (const auto& [name, pattern] : pairs)
        QCOMPARE(value(*super, name), captured(dump, pattern));
    const QString reserved = captured(dump, QStringLiteral(R"(^Reserved GDT blocks:\s+(\d+))"));
    // dumpe2fs may print no line for this count, which is then expected to be 0.
    QCOMPARE(value(*super, QStringLiteral("Reserved GDT blocks")), reserved.isEmpty() ? QStringLiteral("0") : reserved);
    const QString features = captured(dump, QStringLiteral(R"(^Filesystem features:\s+(.*)$)"));
    // Each feature dumpe2fs names has to appear in one of the three feature words. They are joined
    // into one text, because the dump does not say which word a feature belongs to.
    for (const QString& feature : features.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString all = value(*super, QStringLiteral("Compatible features")) + value(*super, QStringLiteral("Incompatible features"))
                            + value(*super, QStringLiteral("Read-only compatible features"));
        QVERIFY2(all.contains(feature), qPrintable(feature));
    }
    const QString checksum = captured(dump, QStringLiteral(R"(^Checksum:\s+(0x\w+))"));
    // Only file systems that keep a superblock checksum have this line in the dump; for the others
    // there is nothing to compare.
    if (!checksum.isEmpty())
        QCOMPARE(value(*super, QStringLiteral("Checksum")).toLower(), checksum.toLower());

    // The group descriptors: where each group's bitmaps and inode table are, and the
    // checksum each is kept with.
    // They lie in the block after the superblock's (with bigalloc the first data block is 0
    // even where the superblock is in block 1), as dumpe2fs says.
    const int blockBytes = 1024 << value(*super, QStringLiteral("Log block size")).section(QLatin1Char(' '), 0, 0).toInt();
    const std::int64_t gdtBlock = captured(dump, QStringLiteral(R"(Group descriptors? at (\d+))")).toLongLong();
    // The block holding byte 1024, plus one: 1024 / 1024 + 1 = 2 with 1 KiB blocks, 1024 / 4096 +
    // 1 = 1 with 4 KiB blocks.
    QCOMPARE(gdtBlock, 1024 / blockBytes + 1);
    // From file system blocks to blocks of 512 bytes: 2 * 1024 / 512 = 4, and 1 * 4096 / 512 = 8.
    const std::int64_t gdt = gdtBlock * blockBytes / 512;
    const auto groups = decodeAt(path, gdt);
    QVERIFY(groups);
    fieldsInside(*groups);
    QCOMPARE(problems(*groups), QString());
    // A group's heading line: its number, then a checksum if there is one, then flags in brackets
    // if there are any. Without a checksum the second group of the match stays empty.
    const QRegularExpression groupLine(QStringLiteral(R"(^Group (\d+): .*?(?:csum (0x\w+))?(?: \[.*\])?$)"),
                                       QRegularExpression::MultilineOption);
    int compared = 0;
    for (auto it = groupLine.globalMatch(dump); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString group = QStringLiteral("Group %1").arg(m.captured(1));
        // The dump lists every group but this structure holds only the descriptors of one block,
        // so the first group without a field ends the loop.
        if (!field(*groups, QStringLiteral("Checksum"), group))
            break; // past the block
        if (!m.captured(2).isEmpty())
            QCOMPARE(value(*groups, QStringLiteral("Checksum"), group).section(QLatin1Char(' '), 0, 0).toLower(),
                     m.captured(2).toLower());
        // Its block bitmap, as the next lines of the dump say.
        const QString rest = dump.mid(m.capturedEnd());
        QCOMPARE(value(*groups, QStringLiteral("Block bitmap"), group), captured(rest, QStringLiteral(R"(Block bitmap at (\d+))")));
        QCOMPARE(value(*groups, QStringLiteral("Inode table"), group), captured(rest, QStringLiteral(R"(Inode table at (\d+))")));
        ++compared;
    }
    // Without this the test could pass with no group compared at all.
    QVERIFY(compared >= 1);
    // Named by the groups it holds: no more than there are.
    QVERIFY2(QString::fromStdString(groups->name).endsWith(QStringLiteral("of groups 0 to %1").arg(compared - 1)), groups->name.c_str());
    // The block before it is the superblock's, not descriptors.
    if (blockBytes == 1024) {
        // With 1 KiB blocks this is block 3, the second half of the superblock's 1024 bytes. It
        // may decode to nothing or to something else, but not to descriptors.
        const auto before = decodeAt(path, gdt - 1);
        QVERIFY(!before || !QString::fromStdString(before->name).contains(QLatin1String("descriptors")));
    }
}

void TestStructures::extInodeAgainstDebugfs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::newRow("ext4") << QStringLiteral("ext4-file") << QStringLiteral("/hello.txt");
    QTest::newRow("ext4 with bigalloc: the first data block is 0") << QStringLiteral("ext4-bigalloc-file") << QStringLiteral("/hello.txt");
    // debugfs takes a number in angle brackets as an inode, so no path is needed for this one.
    QTest::newRow("ext4 with meta_bg: a descriptor in the second meta group") << QStringLiteral("ext4-metabg-file")
                                                                             << QStringLiteral("<160>");
}

// Finds one file's inode with debugfs, decodes the part of the inode table that holds it, and
// compares the fields with debugfs's stat. To get there the decoder has to read the group's
// descriptor correctly, which is what the bigalloc and meta_bg rows try.
void TestStructures::extInodeAgainstDebugfs()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    const QString path = image(kind);
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(kind)));
    // imap tells where an inode is stored, as a block and a hex offset in it; stat prints what the
    // inode says.
    const QString where = said(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("imap ") + file, path});
    const QString stat = said(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("stat ") + file, path});
    const qint64 inode = captured(stat, QStringLiteral(R"(Inode: (\d+))")).toLongLong();
    const qint64 perGroup = captured(said(QStringLiteral("dumpe2fs"), {QStringLiteral("-h"), path}),
                                     QStringLiteral(R"(^Inodes per group:\s+(\d+))")).toLongLong();
    // The next line divides by this, and a dump that could not be read gives 0.
    QVERIFY(perGroup > 0);
    // Inodes count from 1, hence the subtraction: with 8 a group, inode 8 is still in group 0 and
    // inode 9 in group 1.
    const qint64 inGroup = (inode - 1) / perGroup;
    // Makes sure that the image still tries what the row is for: 16 descriptors fit in a block, so
    // only groups from 16 on have theirs in the second meta group.
    if (kind == QLatin1String("ext4-metabg-file"))
        QVERIFY2(inGroup >= 16, qPrintable(QString::number(inGroup)));
    // The block is multiplied by 1024, so the images of these rows need 1 KiB blocks. The offset
    // is hex with a 0x prefix, which toLongLong accepts with base 16.
    const qint64 byte = captured(where, QStringLiteral(R"(located at block (\d+))")).toLongLong() * 1024
                        + captured(where, QStringLiteral(R"(offset (0x\w+))")).toLongLong(nullptr, 16);
    const auto table = decodeAt(path, byte / 512);
    QVERIFY(table);
    fieldsInside(*table);
    QCOMPARE(problems(*table), QString());
    QVERIFY2(QString::fromStdString(table->name).startsWith(QStringLiteral("ext4 inode table of group %1: inodes ").arg(inGroup)),
             table->name.c_str());
    const QString group = QStringLiteral("Inode %1").arg(inode);
    // The block may hold several inodes, each in a group of its own; if the wanted one is not
    // there, the name of the structure shows which were decoded.
    QVERIFY2(field(*table, QStringLiteral("Mode"), group), qPrintable(QString::fromStdString(table->name)));
    QVERIFY(value(*table, QStringLiteral("Mode"), group)
                .startsWith(QStringLiteral("regular file, ") + captured(stat, QStringLiteral(R"(Mode:\s+(\d+))"))));
    // debugfs prints the flags without leading zeros, the decoder with eight digits: 0x80000
    // becomes 0x00080000.
    QVERIFY(value(*table, QStringLiteral("Flags"), group).startsWith(captured(stat, QStringLiteral(R"(Flags: 0x(\w+))")).rightJustified(8, QLatin1Char('0')).prepend(QStringLiteral("0x"))));
    QCOMPARE(value(*table, QStringLiteral("Size"), group), captured(stat, QStringLiteral(R"(Size: (\d+))")));
    QCOMPARE(value(*table, QStringLiteral("Links"), group), captured(stat, QStringLiteral(R"(Links: (\d+))")));
    QCOMPARE(value(*table, QStringLiteral("Blocks (512-byte)"), group), captured(stat, QStringLiteral(R"(Blockcount: (\d+))")));
    // The inode keeps its checksum in two halves of 16 bits at different places. The prefixes are
    // cut off and the halves joined, high first: 0xABCD and 0x1234 make 0xabcd1234, as debugfs
    // prints it.
    const QString high = value(*table, QStringLiteral("Checksum (high)"), group).mid(2);
    const QString low = value(*table, QStringLiteral("Checksum (low)"), group).mid(2);
    QCOMPARE(QStringLiteral("0x") + (high + low).toLower(), captured(stat, QStringLiteral(R"(Inode checksum: (0x\w+))")));
}

// Decodes two records near the start of the MFT and compares their headers and the order of their
// attributes with ntfsinfo.
void TestStructures::mftRecordAgainstNtfsinfo()
{
    const QString path = image(QStringLiteral("ntfs"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("ntfs"))));
    const auto boot = decodeAt(path, 0);
    QVERIFY(boot);
    const qint64 mft = field(*boot, QStringLiteral("MFT cluster"))->target;
    // Record 0 is the MFT itself and record 5 the root folder, both present on every NTFS volume.
    for (const int record : {0, 5}) {
        const QString info = said(QStringLiteral("ntfsinfo"), {QStringLiteral("-i"), QString::number(record), path});
        if (info.isEmpty())
            QSKIP("ntfsinfo is not installed");
        // Two blocks of 512 bytes a record, so record 5 is 10 blocks after the first.
        const auto decoded = decodeAt(path, mft + record * 2); // records of 1 KiB
        QVERIFY(decoded);
        fieldsInside(*decoded);
        QCOMPARE(QString::fromStdString(decoded->name), QStringLiteral("NTFS MFT record %1").arg(record));
        QCOMPARE(problems(*decoded), QString());
        const QList<QPair<QString, QString>> pairs{
            {QStringLiteral("Update sequence offset"), QStringLiteral(R"(Upd\. Seq\. Array Off\.:\s+(\d+))")},
            {QStringLiteral("Update sequence size"), QStringLiteral(R"(Upd\. Seq\. Array Count:\s+(\d+))")},
            {QStringLiteral("Sequence number"), QStringLiteral(R"(MFT Record Seq\. Numb\.:\s+(\d+))")},
            {QStringLiteral("Hard link count"), QStringLiteral(R"(Number of Hard Links:\s+(\d+))")},
            {QStringLiteral("First attribute offset"), QStringLiteral(R"(Attribute Offset:\s+(\d+))")},
            {QStringLiteral("Used size"), QStringLiteral(R"(Bytes Used:\s+(\d+))")},
            {QStringLiteral("Allocated size"), QStringLiteral(R"(Bytes Allocated:\s+(\d+))")},
            {QStringLiteral("Next attribute ID"), QStringLiteral(R"(Next Attribute Instance:\s+(\d+))")},
        };
        for (const auto& [name, pattern] : pairs)
            QCOMPARE(value(*decoded, name), captured(info, pattern));
        // The attributes in the order ntfsinfo dumps them.
        QStringList dumped;
        for (auto it = QRegularExpression(QStringLiteral(R"(Dumping attribute (\$\w+) )")).globalMatch(info); it.hasNext();)
            dumped << it.next().captured(1);
        QStringList decodedAttributes;
        // Each attribute has a "Type" field in a group of its own. The third word of the group's
        // name is the attribute's type, such as $DATA, which is the word ntfsinfo prints.
        for (const layout::StructureField& f : decoded->fields)
            if (f.name == "Type" && !f.group.empty())
                decodedAttributes << QString::fromStdString(f.group).section(QLatin1Char(' '), 2, 2);
        QCOMPARE(decodedAttributes, dumped);
    }
}

void TestStructures::mftRecordsThroughAnAttributeList()
{
    // An MFT grown into the holes of a full volume (512-byte clusters, files of 8 KiB written
    // until it is full, every other one deleted, then empty files made): so fragmented that its
    // runs go on in extension records, which record 0's $ATTRIBUTE_LIST names. Every record of
    // every run ntfsinfo lists is decoded as that record.
    const QString path = dir.filePath(QStringLiteral("fragmented-mft.img"));
    // The volume has to be mounted for the files to be written through ntfs-3g, unlike the shared
    // images, which tools write directly.
    const QString mount = dir.filePath(QStringLiteral("mnt"));
    QDir().mkpath(mount);
    QProcess sh;
    // Each deleted file leaves a hole of 8192 / 512 = 16 clusters, room for 8 records of 1 KiB.
    // Empty files need no clusters of their own, so making them grows the MFT and little else.
    // Both loops end quietly when the volume is full.
    const QString fill = QStringLiteral(
        "import os, sys\n"
        "m = sys.argv[1]; os.mkdir(m + '/a'); os.mkdir(m + '/b'); n = 0\n"
        "while True:\n"
        "    try:\n"
        "        with open('%s/a/f%d' % (m, n), 'wb') as f: f.write(b'x' * 8192)\n"
        "    except OSError: break\n"
        "    n += 1\n"
        "for i in range(0, n, 2): os.remove('%s/a/f%d' % (m, i))\n"
        "for i in range(20000):\n"
        "    try: open('%s/b/e%d' % (m, i), 'wb').close()\n"
        "    except OSError: break\n");
    // Exit status 77 means that the image could not be made or mounted, and becomes a skip. The
    // script's status is kept over umount, which has to be done before ntfsinfo and the decoder
    // read the image. The second "sh" is $0, so that path, mount point and script are $1, $2 and
    // $3.
    sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral(
        "truncate -s 40M \"$1\" && mkntfs -F -q -c 512 \"$1\" >/dev/null 2>&1 && ntfs-3g \"$1\" \"$2\" || exit 77; "
        "python3 -c \"$3\" \"$2\"; status=$?; umount \"$2\" && exit $status"), QStringLiteral("sh"), path, mount, fill});
    // Filling the volume file by file is slow, hence five minutes.
    QVERIFY(sh.waitForFinished(300000));
    if (sh.exitCode() == 77)
        QSKIP("ntfs-3g cannot mount here");
    QVERIFY2(sh.exitCode() == 0, sh.readAllStandardError().constData());
    const QString info = said(QStringLiteral("ntfsinfo"), {QStringLiteral("-v"), QStringLiteral("-i"), QStringLiteral("0"), path});
    if (!info.contains(QStringLiteral("$ATTRIBUTE_LIST")))
        QSKIP("the MFT did not need an attribute list");
    // The runs of every $DATA of record 0 and its extension records.
    QList<std::array<qint64, 3>> runs;
    bool inData = false;
    for (const QString& line : info.split(QLatin1Char('\n'))) {
        // Other attributes have run lists too, so only lines after a heading for $DATA count,
        // until the next heading.
        if (line.startsWith(QStringLiteral("Dumping attribute")))
            inData = line.contains(QStringLiteral("$DATA (0x80)"));
        // A run's line is three hex numbers: the first cluster within the MFT, the cluster on the
        // volume where it lies, and the length in clusters.
        const auto m = QRegularExpression(QStringLiteral(R"(^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)$)")).match(line);
        if (inData && m.hasMatch())
            runs.append({m.captured(1).toLongLong(nullptr, 16), m.captured(2).toLongLong(nullptr, 16), m.captured(3).toLongLong(nullptr, 16)});
    }
    // Shows that the MFT really is in pieces; a few long runs would not try the extension records.
    QVERIFY2(runs.size() > 100, qPrintable(QString::number(runs.size())));
    int decodedRecords = 0;
    for (const auto& [vcn, lcn, length] : runs) {
        // Records of 1 KiB, two clusters each: the first and the last wholly in the run.
        const qint64 first = (vcn + 1) / 2;
        // Both ends are rounded inwards. A run of clusters 3 to 7 (first 3, length 5) holds
        // records (3 + 1) / 2 = 2 to (3 + 5) / 2 - 1 = 3, that is clusters 4 to 7; cluster 3
        // belongs to record 1, which starts in the run before.
        const qint64 last = (vcn + length) / 2 - 1;
        for (const qint64 record : {first, last}) {
            // A run may hold no whole record: first 3 and length 1 give records 2 to 1, an empty
            // range.
            if (record > last || record < first)
                continue;
            // Clusters are 512 bytes, so a cluster number is also a block number. Record 2 in a
            // run that starts at cluster 3 of the MFT is 2 * 2 - 3 = 1 cluster into it.
            const auto decoded = decodeAt(path, lcn + (record * 2 - vcn));
            QVERIFY2(decoded, qPrintable(QStringLiteral("record %1 at cluster %2").arg(record).arg(lcn + record * 2 - vcn)));
            QCOMPARE(QString::fromStdString(decoded->name), QStringLiteral("NTFS MFT record %1").arg(record));
            ++decodedRecords;
        }
    }
    // Guards against a loop that skipped nearly everything.
    QVERIFY(decodedRecords > 100);
}

// Decodes the first block of a FAT16 root folder and compares the file in it with the line mdir
// prints, long name included.
void TestStructures::fatFolderAgainstMtools()
{
    const QString path = image(QStringLiteral("fat16-file"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("fat16-file"))));
    const QString listing = said(QStringLiteral("mdir"), {QStringLiteral("-i"), path, QStringLiteral("-a"), QStringLiteral("::/")});
    // The four groups of mdir's line: short name, extension, size and, after date and time, the
    // long name.
    const QRegularExpressionMatch entry =
        QRegularExpression(QStringLiteral(R"(^(\S+)\s+(\S+)\s+(\d+) \S+\s+\S+\s+(.+)$)"), QRegularExpression::MultilineOption).match(listing);
    QVERIFY2(entry.hasMatch(), qPrintable(listing));
    const auto boot = decodeAt(path, 0);
    QVERIFY(boot);
    // On FAT16 the root folder follows the last FAT. With 4 reserved sectors and two FATs of 32
    // sectors it would start at 4 + 2 * 32 = 68.
    const qint64 root = value(*boot, QStringLiteral("Reserved sectors")).toLongLong()
                        + value(*boot, QStringLiteral("Number of FATs")).toLongLong()
                              * value(*boot, QStringLiteral("Sectors per FAT (16-bit)")).toLongLong();
    const auto folder = decodeAt(path, root);
    QVERIFY(folder);
    fieldsInside(*folder);
    QCOMPARE(problems(*folder), QString()); // the long name's checksum among them
    QCOMPARE(QString::fromStdString(folder->name), QStringLiteral("FAT root folder: entries 0 to 15"));
    // Two long-name entries, last part first, then the short entry.
    QCOMPARE(value(*folder, QStringLiteral("Name"), QStringLiteral("Entry 2")), QStringLiteral("\"%1\"").arg(entry.captured(1).leftJustified(8)));
    QCOMPARE(value(*folder, QStringLiteral("Extension"), QStringLiteral("Entry 2")), QStringLiteral("\"%1\"").arg(entry.captured(2)));
    QCOMPARE(value(*folder, QStringLiteral("Size"), QStringLiteral("Entry 2")), entry.captured(3));
    QString name;
    // A long-name entry holds 13 characters in three pieces, and the entry nearest the short one
    // holds the beginning. The 18 characters here are "Long File Nam" from Entry 1 and "e.txt"
    // from Entry 0, so Entry 1 is read first.
    for (const char* part : {"Entry 1 (long name)", "Entry 0 (long name)"})
        for (const char* chars : {"Name characters 1 to 5", "Name characters 6 to 11", "Name characters 12 and 13"})
            name += value(*folder, QLatin1String(chars), QLatin1String(part)).remove(QLatin1Char('"'));
    QCOMPARE(name, entry.captured(4).trimmed());
    QCOMPARE(value(*folder, QStringLiteral("End of the folder"), QStringLiteral("Entry 3")), QStringLiteral("0x00: no entries after this one"));
}

// Decodes the same block with and without an owner lookup, then reaches the folder a second way,
// through the root folder's entry for it.
void TestStructures::fatSubfolderThroughTheIndex()
{
    // A folder's clusters are the index's to know: asked with an owner that says "directory",
    // the block is decoded as the folder's entries.
    const QString path = image(QStringLiteral("fat32-folder"));
    if (path.isEmpty())
        QSKIP(qPrintable(missing.value(QStringLiteral("fat32-folder"))));
    const QString shown = said(QStringLiteral("mshowfat"), {QStringLiteral("-i"), path, QStringLiteral("::/docs")});
    // mshowfat prints a file's clusters in angle brackets; the first number is where the folder
    // begins.
    const qint64 cluster = captured(shown, QStringLiteral(R"(<(\d+))")).toLongLong();
    const auto boot = decodeAt(path, 0);
    QVERIFY(boot && cluster >= 2);
    // Clusters count from 2, and the root folder is at cluster 2 here, so its target is the start
    // of the data area: cluster 3 is one cluster further on.
    const qint64 block = field(*boot, QStringLiteral("Root cluster"))->target
                         + (cluster - 2) * value(*boot, QStringLiteral("Sectors per cluster")).toLongLong();

    // Opened here and not through the helper above, which takes no owner lookup; one reader serves
    // the three decodes that follow.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    std::int64_t size = 0;
    platform::volumeSize(fd, size);
    const layout::VolumeLayout found = layout::probe(fd, size);
    const layout::VolumeReader read = [fd](std::int64_t offset, char* buffer, std::size_t length) {
        const ssize_t got = ::pread(fd, buffer, length, offset);
        return got < 0 ? layout::VolumeRead::failed(errno) : layout::VolumeRead::of(got);
    };
    QVERIFY(!layout::decodeAt(read, found, block)); // without the index, nothing is known there
    // Plays the index for this folder: two blocks are said to belong to a directory, others get an
    // empty kind. The offset is the block's place within the folder in bytes, so block + 1 is at
    // 512 and its first entry is number 512 / 32 = 16.
    const layout::OwnerLookup owner = [block](std::int64_t at) -> std::optional<layout::BlockOwner> {
        layout::BlockOwner who;
        who.path = "/docs";
        who.kind = at == block || at == block + 1 ? "directory" : "";
        who.offset = (at - block) * 512;
        return who;
    };
    const auto folder = layout::decodeAt(read, found, block, owner);
    // The folder's next 512 bytes hold its entries 16 to 31, in whichever cluster they lie.
    const auto next = layout::decodeAt(read, found, block + 1, owner);
    ::close(fd);
    QVERIFY(next);
    QCOMPARE(QString::fromStdString(next->name), QStringLiteral("FAT folder /docs: entries 16 to 31"));
    QVERIFY(folder);
    fieldsInside(*folder);
    QCOMPARE(problems(*folder), QString());
    QCOMPARE(QString::fromStdString(folder->name), QStringLiteral("FAT folder /docs: entries 0 to 15"));
    QCOMPARE(value(*folder, QStringLiteral("Name"), QStringLiteral("Entry 0")), QStringLiteral("\".       \""));
    QCOMPARE(value(*folder, QStringLiteral("Name"), QStringLiteral("Entry 1")), QStringLiteral("\"..      \""));
    // "." points at the folder's own first block.
    QCOMPARE(field(*folder, QStringLiteral("First cluster (low)"), QStringLiteral("Entry 0"))->target, block);
    // "." and ".." come first, then the two parts of the long name in entries 2 and 3, so the
    // short entry is number 4.
    QCOMPARE(value(*folder, QStringLiteral("Name"), QStringLiteral("Entry 4")), QStringLiteral("\"LONGFI~1\""));
    // The root folder of FAT32 lies in clusters too, which the FAT chains: found without the index.
    const auto root = decodeAt(path, field(*boot, QStringLiteral("Root cluster"))->target);
    QVERIFY(root);
    QCOMPARE(QString::fromStdString(root->name), QStringLiteral("FAT root folder: entries 0 to 15"));
    QCOMPARE(value(*root, QStringLiteral("Name"), QStringLiteral("Entry 0")), QStringLiteral("\"DOCS    \""));
    QVERIFY(value(*root, QStringLiteral("Attributes"), QStringLiteral("Entry 0")).contains(QStringLiteral("folder")));
    // The root's entry for the folder, the folder's own "." and mshowfat all have to lead to the
    // same block.
    QCOMPARE(field(*root, QStringLiteral("First cluster (low)"), QStringLiteral("Entry 0"))->target, block);
}

void TestStructures::brokenFields_data()
{
    // A byte of a checked field broken in a copy, and the words that must be said of it.
    QTest::addColumn<QString>("kind");
    // The byte in the image where `bytes` goes. A negative number is no offset but a mark for a
    // place that brokenFields has to look up in the image.
    QTest::addColumn<qint64>("at");
    QTest::addColumn<QByteArray>("bytes"); // the bits flipped there
    QTest::addColumn<qint64>("block");
    QTest::addColumn<QString>("expected"); // how the first problem begins
    QTest::addColumn<QString>("damage");
    // The header is in block 1 and its own CRC is at offset 16, so the stored sum is what changes
    // here and not the data under it.
    QTest::newRow("GPT header CRC") << "gpt" << 512LL + 16 << QByteArray("\x4D\x3C\x2B\x1A", 4) << 1LL
                                    << "Header CRC32 is 0x" << "CRC mismatch";
    // The first entry begins at byte 1024 and its name at offset 56. The entries are broken, but
    // it is the header in block 1, which holds their CRC, that is decoded.
    QTest::newRow("GPT entries CRC") << "gpt" << 1024LL + 56 << QByteArray("Z") << 1LL
                                     << "Entries CRC32 is 0x" << ""; // the entries' damage, not the header's
    QTest::newRow("GPT backup's own LBA") << "gpt" << 131071LL * 512 + 24 << QByteArray("\x07") << 131071LL
                                          << "Header CRC32 is 0x" << "CRC mismatch";
    // (An MBR without its signature is no MBR to libblkid: nothing is named there at all.)
    QTest::newRow("EBR partition past the end") << "mbr" << 20480LL * 512 + 446 + 12 << QByteArray("\xFF\xFF\xFF\x0F", 4)
                                                << 20480LL << "Entry 1 runs past the end of the disk" << "";
    // The bits are flipped, not overwritten: 0x72 with 0x72 gives 0x00, the lowest byte of the
    // signature as stored, hence the 0x61417200 expected.
    QTest::newRow("FSInfo structure signature") << "fat32" << 512LL + 484 << QByteArray("\x72") << 1LL
                                                << "Structure signature is 0x61417200; it should be 0x61417272"
                                                << "bad signature";
    // Byte 200 is boot code, which no field check looks at; only the checksum over the boot region
    // can notice.
    QTest::newRow("exFAT boot region checksum") << "exfat" << 200LL << QByteArray("\x01") << 0LL
                                                << "Boot region checksum is 0x" << "checksum mismatch";
    QTest::newRow("NTFS signature") << "ntfs" << 511LL << QByteArray("\xAA") << 0LL
                                    << "Signature is 55 00; it should be 55 AA" << "no 55 AA signature";
    // Offset 52 is the mount count. Any value is allowed there, so the checksum alone gives the
    // change away.
    QTest::newRow("ext4 superblock checksum") << "ext4" << 1024LL + 52 << QByteArray("\x07") << 2LL
                                              << "Superblock checksum is 0x" << "checksum mismatch";
    // The table starts at byte 2048, which is block 4; with descriptors of 64 bytes, this is
    // offset 12 of the second one, a count of free blocks.
    QTest::newRow("ext4 group descriptor checksum") << "ext4" << 2048LL + 64 + 12 << QByteArray("\x01") << 4LL
                                                    << "Group 1: descriptor checksum is 0x" << "checksum mismatch";
    QTest::newRow("ext4 inode checksum") << "ext4-file" << -12LL << QByteArray("\x07") << -1LL
                                         << "Inode 12: checksum is 0x" << "checksum mismatch";
    QTest::newRow("NTFS MFT record fix-up") << "ntfs" << -2LL << QByteArray("\x77") << -2LL
                                            << "Sector 1 of the record ends in 0x" << "fix-up mismatch";
    QTest::newRow("FAT long-name checksum") << "fat16-file" << -3LL << QByteArray("\x01") << -3LL
                                            << "Entry 0 (long name): checksum is 0x" << "long-name checksum mismatch";
    QTest::newRow("ext4 uninit_bg descriptor checksum") << "ext4-crc16" << 2048LL + 12 << QByteArray("\x01") << 4LL
                                                        << "Group 0: descriptor checksum is 0x" << "checksum mismatch";
}

// Copies the image, flips the row's bits, decodes the block and asks for three things: the
// expected first problem, the expected damage, and a field marked with a problem.
void TestStructures::brokenFields()
{
    QFETCH(QString, kind);
    QFETCH(qint64, at);
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, block);
    QFETCH(QString, expected);
    QFETCH(QString, damage);
    const QString original = image(kind);
    if (original.isEmpty())
        QSKIP(qPrintable(missing.value(kind)));
    // Places found in the image itself: -12 the inode of /hello.txt (its size field), -2 the
    // MFT's first record (the end of its first sector), -3 the root folder's short entry.
    if (at < 0) {
        const QString where = said(QStringLiteral("debugfs"), {QStringLiteral("-R"), QStringLiteral("imap /hello.txt"), original});
        const auto boot = decodeAt(original, 0);
        // The NTFS and FAT places are worked out from the boot sector. The inode's comes from
        // debugfs, and an ext4 image need not have anything to decode in block 0.
        QVERIFY(boot || at == -12);
        if (at == -12) {
            // The low half of the size is at offset 4 of an inode. The block to decode follows
            // from the byte, as the inode can be anywhere in its table.
            at = captured(where, QStringLiteral(R"(located at block (\d+))")).toLongLong() * 1024
                 + captured(where, QStringLiteral(R"(offset (0x\w+))")).toLongLong(nullptr, 16) + 4;
            block = at / 512;
        } else if (at == -2) {
            block = field(*boot, QStringLiteral("MFT cluster"))->target;
            // The last two bytes of each sector of a record hold the update sequence number.
            // Changing them in the first sector makes it differ from the one in the record's
            // header.
            at = block * 512 + 510;
        } else {
            block = value(*boot, QStringLiteral("Reserved sectors")).toLongLong()
                    + value(*boot, QStringLiteral("Number of FATs")).toLongLong()
                          * value(*boot, QStringLiteral("Sectors per FAT (16-bit)")).toLongLong();
            // Entries are 32 bytes and two long-name entries come first, so this is the first
            // letter of the short name. The long-name entries carry a checksum of the short name,
            // which no longer fits.
            at = block * 512 + 2 * 32;
        }
    }
    const QString path = dir.filePath(QStringLiteral("broken.img"));
    // QFile::copy does not overwrite, and every row uses the same name for its copy.
    QFile::remove(path);
    QVERIFY(QFile::copy(original, path));
    QVERIFY(flipBytes(path, at, bytes));
    const auto decoded = decodeAt(path, block);
    QVERIFY(decoded);
    fieldsInside(*decoded);
    QVERIFY2(!decoded->problems.empty(), "no check failed");
    // Only the first problem is compared, and only its beginning, because what follows may contain
    // sums that differ from one image to the next.
    QVERIFY2(QString::fromStdString(decoded->problems.front()).startsWith(expected), decoded->problems.front().c_str());
    // Empty in the rows where the structure is itself intact and what it describes is wrong.
    QCOMPARE(QString::fromStdString(decoded->damage), damage);
    // The failed check is marked on its field.
    const bool marked = std::any_of(decoded->fields.begin(), decoded->fields.end(),
                                    [](const layout::StructureField& f) { return !f.problem.empty(); });
    QVERIFY(marked);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStructures)
#include "tst_structures.moc"
