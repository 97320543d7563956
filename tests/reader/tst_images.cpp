// Disks inside images: virtual machines' disks (made by qemu-img from a known raw disk) served by
// qemu-nbd, and evidence images (made by ewfacquire) read through libewf, must read, lie and
// belong exactly as the raw disk does; a network block device server (nbdkit) that is slow,
// failing or gone is survived and said.
#include "platform/DiskServer.h"
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// 64 << 20 is 67108864 bytes, so the disk has 131072 blocks of 512 bytes and its last block is
// 131071. The "64 MiB virtual" texts and the block numbers used by the tests below are derived
// from this size, so it cannot be changed alone.
constexpr std::int64_t DiskBytes = 64 << 20;

// Everything a session tells about a disk: its bytes (saved whole), its layout, the owners of
// blocks in its file systems.
struct Seen {
    // Empty when look() got everything it waited for. Otherwise it holds the session's reason, "no
    // answer" if nothing came within 30 s, or a note that the saving, layout or indexing ran out
    // of time. Check it before the other fields, since they may then be empty or filled only in
    // part.
    QString refused;
    QString description;
    QByteArray bytes;
    std::map<std::int64_t, std::string> places; // block -> the layout's words for it
    std::map<std::int64_t, std::string> owners; // block -> the owning file or structure
    QString opened;                              // the log's line on how it is read
};

// Runs `command` by sh in `folder`, with RAW naming the raw disk; empty on success, else what
// went wrong.
QString runIn(const QString& folder, const QString& command, const QString& raw = QString())
{
    // The environment is taken afresh on every call, so a variable a test has set with qputenv(),
    // such as OTHER, reaches the command along with RAW. PATH is inherited in the same way, which
    // matters to the test that changes it.
    QProcess sh;
    sh.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RAW"), raw);
    sh.setProcessEnvironment(environment);
    sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    // A command that cannot be started, takes longer than 120 s or ends with a code other than 0
    // counts as failed. The returned text begins with the command itself, so it is not empty even
    // if the command wrote nothing to its error output.
    if (!sh.waitForFinished(120000) || sh.exitCode() != 0)
        return command + QLatin1Char('\n') + QString::fromLocal8Bit(sh.readAllStandardError());
    return {};
}

// Opens `path`, saves the whole disk into memory, waits for the layout and the file system
// indexes, then asks both about `blocks`. Each of those blocks gets an entry in `places`, while
// `owners` holds only the ones an index knows an owner for. Two disks can therefore be compared by
// comparing the maps, and a missing owner shows up as a difference.
Seen look(const QString& path, const std::vector<std::int64_t>& blocks)
{
    Seen seen;
    volume::Session session(path, false);
    // The spies and connections are made before open(), so that no signal sent while the disk
    // opens is missed.
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy refused(&session, &volume::Session::refused);
    QSignalSpy layouts(&session, &volume::Session::layoutFound);
    QSignalSpy indexes(&session, &volume::Session::indexed);
    QSignalSpy finished(&session, &volume::Session::saveFinished);
    QSignalSpy indexing(&session, &volume::Session::indexing); // empty once every file system is indexed
    QObject::connect(&session, &volume::Session::logLine, [&seen](const QString& line) {
        if (line.startsWith(QStringLiteral("Opened ")))
            seen.opened = line;
    });
    std::int64_t taken = 0;
    QObject::connect(&session, &volume::Session::saveData, [&](std::int64_t pos, const std::vector<std::uint8_t>& bytes) {
        // A piece is placed by its position and not appended, so the order in which pieces arrive
        // does not matter. A piece of 4096 bytes at position 8192 first grows the array to 12288
        // bytes and then fills its last 4096.
        if (seen.bytes.size() < pos + static_cast<qint64>(bytes.size()))
            seen.bytes.resize(pos + static_cast<qint64>(bytes.size()));
        std::memcpy(seen.bytes.data() + pos, bytes.data(), bytes.size());
        // `taken` is the running total of bytes received, not the size of this piece, and that
        // total is what saveWritten() is given.
        taken += static_cast<std::int64_t>(bytes.size());
        session.saveWritten(taken); // kept: the reader may read on
    });
    session.open();
    // Either answer ends the wait. A refusal leaves through this branch as a timeout does, and an
    // empty spy then tells the two apart.
    if (!QTest::qWaitFor([&] { return !opened.isEmpty() || !refused.isEmpty(); }, 30000) || !refused.isEmpty()) {
        seen.refused = refused.isEmpty() ? QStringLiteral("no answer") : refused.first().first().toString();
        return seen;
    }
    seen.description = session.imageDescription();
    // One range from 0 to the end of the disk, marked as not yet tried, asks for the whole disk to
    // be read.
    session.startSave({{0, session.size(), core::RescueMap::NonTried}}, 0);
    // Four things must have come: the end of the save, a layout, at least three indexes, and an
    // empty last message from `indexing`. A disk with fewer than three file systems would run into
    // the 60 s limit here, so look() suits the test disk and copies of it but not a single bare
    // volume.
    if (!QTest::qWaitFor([&] { return !finished.isEmpty() && !layouts.isEmpty() && indexes.size() >= 3 && !indexing.isEmpty()
                    && indexing.last().first().toString().isEmpty(); }, 60000)) {
        seen.refused = QStringLiteral("the disk was not saved, laid out and indexed in time");
        return seen;
    }
    const auto layout = layouts.first().first().value<layout::VolumeLayout>();
    for (std::int64_t block : blocks) {
        seen.places[block] = layout.describe(block);
        // The indexes are asked one after another whether they own the block. If two of them
        // claimed it, the later one's words would stay.
        for (const QList<QVariant>& index : indexes) {
            const auto fs = index.first().value<std::shared_ptr<const layout::FileSystemIndex>>();
            // Path, kind and offset are joined into one string, so that a file found under the
            // right name but with the block at a wrong offset still counts as a difference.
            if (auto owner = fs->owner(block))
                seen.owners[block] = owner->path + "|" + owner->kind + "|" + std::to_string(owner->offset);
        }
    }
    return seen;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, once for each row of the matching
// _data() slot. initTestCase() comes first and fills `raw`, `blocks` and `rawSeen`, which the
// tests only read. Most tests make their images in a temporary folder of their own, while those
// that need a server put its socket in `dir`. A new test must be declared among the slots to be
// run at all.
class TestImages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void readLikeTheRawDisk_data();
    void readLikeTheRawDisk();
    void splitSetOfHundredsOfSegments();
    void ntfsOfLargeClustersIsNamedInsideAnImage_data();
    void ntfsOfLargeClustersIsNamedInsideAnImage();
    void e01ChunkThatFailsItsChecksumIsUnreadable();
    void readerOfAServedDiskIsReplaced();
    void damagedQcow2GivesAnUnreadableBlock();
    void namedFilesOutsideTheFolderAreRefused_data();
    void namedFilesOutsideTheFolderAreRefused();
    void namedFilesAreLookedAtBeforeTheyAreOpened_data();
    void namedFilesAreLookedAtBeforeTheyAreOpened();
    void withoutQemuNbdThePackageIsNamed();
    void damagedBlockTablesAreSaid_data();
    void damagedBlockTablesAreSaid();
    void blockOfAVdiCutShortIsUnreadable();
    void diskServerReadsOnlyItsImage_data();
    void diskServerReadsOnlyItsImage();
    void networkDiskReadsLikeTheRawDisk_data();
    void networkDiskReadsLikeTheRawDisk();
    void failingServerSaysWhy();
    void goneServerIsSaidAndF5ConnectsAgain_data();
    void goneServerIsSaidAndF5ConnectsAgain();
    void closeDoesNotWaitForAStuckServer();
    void takenOverReaderCannotWriteAnExport();
    void serverThatStallsInTheHandshakeIsSaid();
    void cleanup();

private:
    // Starts nbdkit with `arguments` serving over the Unix socket `socket`; false if it did not
    // come up. It is ended at cleanup().
    bool serve(const QString& socket, const QStringList& arguments);
    // The servers the current test has started, owned here and ended by cleanup(). The last one is
    // the most recently started, which the test of a gone server relies on when it ends
    // `servers.back()`.
    std::vector<std::unique_ptr<QProcess>> servers;
    // Lives as long as the test object. It holds the raw disk, the servers' sockets, pid files and
    // logs, and the images of the large cluster test, so file names in it must differ between
    // tests.
    QTemporaryDir dir;
    // Path of the known raw disk in `dir`. Commands reach it as RAW, the network tests serve it
    // directly, and a test that needs a changed disk works on a copy.
    QString raw;
    // Numbers of the 512-byte blocks whose place and owner are compared between the raw disk and
    // an image. The same list must be given to look() for both, or the maps would differ for that
    // reason alone.
    std::vector<std::int64_t> blocks;
    // What look() told about the raw disk itself, the reference for the other tests. It is filled
    // once and must stay unchanged.
    Seen rawSeen;
};

// Makes the raw disk and records what the session says of it. If a check fails or a tool is not
// installed here, Qt Test runs none of the tests. nbdkit is not looked for here but in the tests
// that use it, so its absence skips just those.
void TestImages::initTestCase()
{
    QVERIFY(dir.isValid());
    for (const char* tool : {"qemu-img", "qemu-nbd", "ewfacquire"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    raw = dir.filePath(QStringLiteral("disk.raw"));
    const QString made = diskimages::makeGpt(raw);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    // The numbers below are fixed for this size, so a disk of another size must stop the run here.
    QCOMPARE(QFileInfo(raw).size(), DiskBytes);
    // Blocks in each partition, the tables, and the ends.
    for (std::int64_t b = 0; b < DiskBytes / 512; b += 509)
        blocks.push_back(b);
    // The loop above takes every 509th block, 258 of them from 0 to 130813, and misses these. In a
    // GPT of the usual size, block 1 is the header, 2 to 33 are the entries and 131071 is the
    // backup header. Blocks 2048, 34816 and 67584 lie at 1, 17 and 33 MiB.
    for (std::int64_t b : {1, 2, 33, 2048, 2050, 34816, 67584, 131071})
        blocks.push_back(b);
    rawSeen = look(raw, blocks);
    QVERIFY2(rawSeen.refused.isEmpty(), qPrintable(rawSeen.refused));
    // The reference is itself checked against the file as Qt reads it. Without this, a fault of
    // the reader that hit the raw disk and the images alike would go unnoticed in the later
    // comparisons.
    QCOMPARE(rawSeen.bytes, [&] { QFile f(raw); f.open(QIODevice::ReadOnly); return f.readAll(); }());
    // Only an image has a description, so a raw disk must be told as none.
    QVERIFY(rawSeen.description.isEmpty());
}

// Each row gives the file to open, the commands that make it, the description expected of the
// session and a part of the "Opened" log line. The description also serves the test itself, which
// takes the name of qemu's driver from the text before its comma.
void TestImages::readLikeTheRawDisk_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("commands"); // each run by sh in the folder, with RAW set
    QTest::addColumn<QString>("described");
    QTest::addColumn<QString>("way"); // how the log says it is read
    QTest::newRow("qcow2") << "vm.qcow2" << QStringList{"qemu-img convert -f raw -O qcow2 \"$RAW\" vm.qcow2"}
                           << "qcow2, 64 MiB virtual" << "libqcow";
    QTest::newRow("qcow2-compressed") << "c.qcow2" << QStringList{"qemu-img convert -c -f raw -O qcow2 \"$RAW\" c.qcow2"}
                                      << "qcow2, 64 MiB virtual" << "libqcow";
    QTest::newRow("qcow2-v2") << "v2.qcow2" << QStringList{"qemu-img convert -f raw -O qcow2 -o compat=0.10 \"$RAW\" v2.qcow2"}
                              << "qcow2, 64 MiB virtual" << "libqcow";
    // Three files on top of one another: `mid` puts 64 KiB of 0x5a at 1 MiB over the base, and
    // `top` puts 4 KiB of 0xa5 at 40 MiB over that. A read of `top` must find its own data first,
    // then that of `mid`, then that of the base. The top write is smaller than a cluster of qemu's
    // default 64 KiB, so the cluster around it has to hold the base's bytes.
    QTest::newRow("qcow2-backing-chain")
        << "top.qcow2"
        << QStringList{"qemu-img convert -f raw -O qcow2 \"$RAW\" base.qcow2",
                       "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2",
                       "qemu-io -c 'write -P 0x5a 1M 64k' mid.qcow2 >/dev/null",
                       "qemu-img create -q -f qcow2 -b mid.qcow2 -F qcow2 top.qcow2",
                       "qemu-io -c 'write -P 0xa5 40M 4k' top.qcow2 >/dev/null"}
        << "qcow2, 64 MiB virtual" << "libqcow";
    QTest::newRow("vmdk") << "vm.vmdk" << QStringList{"qemu-img convert -f raw -O vmdk \"$RAW\" vm.vmdk"}
                          << "VMDK, 64 MiB virtual" << "libvmdk";
    QTest::newRow("vmdk-stream") << "s.vmdk" << QStringList{"qemu-img convert -f raw -O vmdk -o subformat=streamOptimized \"$RAW\" s.vmdk"}
                                 << "VMDK, 64 MiB virtual" << "libvmdk";
    QTest::newRow("vmdk-split-sparse") << "sp.vmdk" << QStringList{"qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse \"$RAW\" sp.vmdk"}
                                       << "VMDK, 64 MiB virtual" << "libvmdk";
    // The file opened is a small text descriptor, and the bytes of the disk lie in a second file,
    // fl-flat.vmdk, which the descriptor names. This row thus also shows that a named file in the
    // image's own folder is accepted.
    QTest::newRow("vmdk-flat") << "fl.vmdk" << QStringList{"qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat \"$RAW\" fl.vmdk"}
                               << "VMDK, 64 MiB virtual" << "libvmdk";
    QTest::newRow("vhdx") << "vm.vhdx" << QStringList{"qemu-img convert -f raw -O vhdx \"$RAW\" vm.vhdx"}
                          << "VHDX, 64 MiB virtual" << "libvhdi";
    // Without force_size, qemu may round the size to what a cylinder, head and sector geometry can
    // express. The disk would then no longer be the 64 MiB that the description and the comparison
    // expect.
    QTest::newRow("vhd-dynamic") << "vm.vhd"
                                 << QStringList{"qemu-img convert -f raw -O vpc -o force_size=on \"$RAW\" vm.vhd"}
                                 << "VHD, 64 MiB virtual" << "reads its VHD block allocation table in its reader";
    QTest::newRow("vhd-fixed") << "fixed.vhd"
                               << QStringList{"qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on \"$RAW\" fixed.vhd"}
                               << "VHD, 64 MiB virtual" << "libvhdi";
    QTest::newRow("vdi") << "vm.vdi" << QStringList{"qemu-img convert -f raw -O vdi \"$RAW\" vm.vdi"}
                         << "VDI, 64 MiB virtual" << "reads its VDI block map in its reader";
    QTest::newRow("vdi-fixed") << "fixed.vdi" << QStringList{"qemu-img convert -f raw -O vdi -o static=on \"$RAW\" fixed.vdi"}
                               << "VDI, 64 MiB virtual" << "reads its VDI block map in its reader";
    // What libqcow does not read (zstd clusters) is served by qemu-nbd.
    QTest::newRow("qcow2-zstd") << "z.qcow2" << QStringList{"qemu-img convert -f raw -O qcow2 -c -o compression_type=zstd \"$RAW\" z.qcow2"}
                                << "qcow2, 64 MiB virtual" << "served by qemu-nbd";
    // Named as no image is: the format is told by what the file holds.
    QTest::newRow("qcow2-named-img") << "disk.img" << QStringList{"qemu-img convert -f raw -O qcow2 \"$RAW\" disk.img"}
                                     << "qcow2, 64 MiB virtual" << "libqcow";
    QTest::newRow("e01") << "ev.E01" << QStringList{"ewfacquire -q -u -t ev -c deflate:fast \"$RAW\" >/dev/null"}
                         << "E01, 64 MiB virtual" << "libewf";
    // 64 MiB uncompressed in segments of 6 MiB needs at least 11 files. `test -f sp.E05` makes the
    // row fail if the set was not split, since a single file would not try what this row is for.
    QTest::newRow("e01-split") << "sp.E01"
                               << QStringList{"ewfacquire -q -u -t sp -c none -S 6MiB \"$RAW\" >/dev/null", "test -f sp.E05"}
                               << "E01, 64 MiB virtual" << "libewf";
}

// Makes the image in a folder of its own, reads it through look(), and checks the description, the
// way it was read, every byte, and then the places and owners against those of the raw disk.
void TestImages::readLikeTheRawDisk()
{
    QFETCH(QString, name);
    QFETCH(QStringList, commands);
    QFETCH(QString, described);
    QFETCH(QString, way);
    QTemporaryDir here;
    for (const QString& command : commands) {
        const QString made = runIn(here.path(), command, raw);
        QVERIFY2(made.isEmpty(), qPrintable(made));
    }
    const Seen seen = look(here.filePath(name), blocks);
    QVERIFY2(seen.refused.isEmpty(), qPrintable(seen.refused));
    QCOMPARE(seen.description, described);
    // The bytes would be the same if an image meant for a library were read through qemu-nbd
    // instead. Only the log line shows that the expected way was taken.
    QVERIFY2(seen.opened.contains(way), qPrintable(seen.opened));
    // Every byte as qemu reads the image.
    const QString raw2 = here.filePath(QStringLiteral("as-qemu-reads-it.raw"));
    // qemu has no driver for E01, so there is no second reader to compare with, and the bytes are
    // held against the raw disk.
    if (described.startsWith(QStringLiteral("E01")))
        QVERIFY(seen.bytes == rawSeen.bytes);
    else {
        // Turns the description into the name of qemu's driver. "VHD, 64 MiB virtual" gives "vhd"
        // and then "vpc", qemu's name for that format. "VHDX" gives "vhdx", which the first
        // replacement makes "vpcx" and the second puts right again. "qcow2", "vmdk" and "vdi" pass
        // through unchanged.
        const QString driver = described.section(QLatin1Char(','), 0, 0).toLower().replace(QStringLiteral("vhd"), QStringLiteral("vpc")).replace(QStringLiteral("vpcx"), QStringLiteral("vhdx"));
        const QString made = runIn(here.path(), QStringLiteral("qemu-img convert -f %1 -O raw '%2' '%3'").arg(driver, name, raw2));
        QVERIFY2(made.isEmpty(), qPrintable(made));
        QVERIFY(seen.bytes == readFile(raw2));
    }
    // This image differs from the raw disk on purpose: the write at 1 MiB covers blocks 2048 to
    // 2175, where a sampled block and file system data lie. Its places and owners are therefore
    // not compared, and the known patterns are checked instead.
    if (name == QStringLiteral("top.qcow2")) {
        // Its own writes and its parent's, over the base.
        QCOMPARE(seen.bytes.mid(40 << 20, 4096), QByteArray(4096, char(0xa5)));
        QCOMPARE(seen.bytes.mid(1 << 20, 65536), QByteArray(65536, char(0x5a)));
        return;
    }
    // Equal maps mean that each sampled block has the same words in the layout and the same owning
    // file, kind and offset, and that blocks without an owner have none in either.
    QCOMPARE(seen.places, rawSeen.places);
    QCOMPARE(seen.owners, rawSeen.owners);
}

namespace {

// Reads a number of `width` bytes, at most 8, with the most significant byte first, as qcow2
// stores its fields. The bytes 00 01 00 00 give 65536. The cast to an unsigned byte is needed
// because a plain char of 0x80 or more could be negative and would set all the higher bits.
std::uint64_t bigEndian(const QByteArray& bytes, qint64 at, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
    return value;
}

} // namespace

void TestImages::splitSetOfHundredsOfSegments()
{
    // 300 segments of 1 MiB: past E99 (EAA, EAB, …) and more descriptors than one message holds.
    QTemporaryDir here;
    const QString big = here.filePath(QStringLiteral("big.raw"));
    // The copy is grown to 300 MiB, and the added part reads as zeros. The partitions and tables
    // of the first 64 MiB stay where they were, so the backup header is still at block 131071 and
    // no longer at the disk's end.
    QVERIFY(QFile::copy(raw, big));
    QVERIFY(QFile::resize(big, 300 << 20));
    // The names run from E01 to E99 and go on with EAA as the 100th. EHQ is 7 * 26 + 16 = 198
    // names after EAA, hence the 298th, so its presence proves that the set is as long as this
    // test needs.
    const QString made = runIn(here.path(), QStringLiteral("ewfacquire -q -u -t big -c none -S 1MiB big.raw >/dev/null && test -f big.EHQ"));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const Seen seen = look(here.filePath(QStringLiteral("big.E01")), {2050});
    QVERIFY2(seen.refused.isEmpty(), qPrintable(seen.refused));
    QCOMPARE(seen.description, QStringLiteral("E01, 300 MiB virtual"));
    QVERIFY(seen.bytes == readFile(big));
    // The partition around block 2050 did not move when the disk grew, so the layout must describe
    // the block in the same words.
    QCOMPARE(seen.places.at(2050), rawSeen.places.at(2050));
}

void TestImages::e01ChunkThatFailsItsChecksumIsUnreadable()
{
    // An uncompressed E01 with one byte of the GPT header's block changed: that chunk's
    // checksum fails, its blocks are unreadable, and the rest of the disk reads on.
    QTemporaryDir here;
    const QString made = runIn(here.path(), QStringLiteral("ewfacquire -q -u -t ev -c none '%1' >/dev/null").arg(raw));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const QString image = here.filePath(QStringLiteral("ev.E01"));
    // The image was made with `-c none`, so the disk's blocks stand in the file as they are and
    // the header's block can be found by a plain search.
    QByteArray file = readFile(image);
    const QByteArray header = rawSeen.bytes.mid(512, 512); // "EFI PART"
    const qsizetype at = file.indexOf(header);
    // The block must occur exactly once, or the change below might hit another copy than the one
    // read as block 1. The backup header does not match, because its fields for its own and the
    // other header's position are the other way round.
    QVERIFY(at > 0 && file.indexOf(header, at + 1) < 0);
    // One bit is flipped. Byte 100 lies past the 92 bytes a GPT header uses, so the header itself
    // would still look right, and only the chunk's checksum can tell that the data changed.
    file[at + 100] = static_cast<char>(file[at + 100] ^ 0x01);
    QVERIFY(writeFile(image, file));

    volume::Session session(image, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    session.show(1);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
    // A failed checksum is told as EBADMSG, apart from the EIO that the tests of a damaged qcow2
    // and a shortened VDI expect.
    QCOMPARE(answers.last().first().value<protocol::BlockRead>().error, EBADMSG);
    // Block 2050 lies just over 1 MiB into the disk. With ewfacquire's usual 64 sectors to a chunk
    // it belongs to chunk 32, while the damaged block 1 is in chunk 0, so it must still be read in
    // full.
    session.show(2050);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
    const auto read = answers.last().first().value<protocol::BlockRead>();
    QVERIFY(read.complete());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512), rawSeen.bytes.mid(2050 * 512, 512));
}

void TestImages::readerOfAServedDiskIsReplaced()
{
    // A reader that stops is replaced, and a virtual machine's disk is served to the new one.
    QTemporaryDir here;
    // Clusters compressed with zstd make this an image that qemu-nbd serves, as the "qcow2-zstd"
    // row above expects, so a new reader needs a served disk again and not just the file.
    const QString made = runIn(here.path(), QStringLiteral("qemu-img convert -f raw -O qcow2 -c -o compression_type=zstd '%1' z.qcow2").arg(raw));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    volume::Session session(here.filePath(QStringLiteral("z.qcow2")), false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    QSignalSpy stopped(&session, &volume::Session::readerStopped);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    session.show(4000);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
    const pid_t first = readerPidOf(session);
    // The check protects the kill() below: a pid of 0 would signal the test's own process group,
    // and -1 every process the test may signal.
    QVERIFY(first > 0);
    ::kill(first, SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, 20000);
    QVERIFY(!stopped.first().at(1).toBool());
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000); // the block on show, read again
    const auto read = answers.last().first().value<protocol::BlockRead>();
    QVERIFY(read.complete());
    // Another pid proves that the answer came from a new process and was not still on its way from
    // the old one.
    QVERIFY(readerPidOf(session) != first);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512), rawSeen.bytes.mid(4000 * 512, 512));
    // The description must outlast the change of readers.
    QCOMPARE(session.imageDescription(), QStringLiteral("qcow2, 64 MiB virtual"));
}

void TestImages::damagedQcow2GivesAnUnreadableBlock()
{
    // A compressed qcow2 whose first compressed cluster past the first MiB of the disk no longer
    // inflates: that cluster cannot be read, and the rest of the disk still can.
    QTemporaryDir here;
    const QString image = here.filePath(QStringLiteral("damaged.qcow2"));
    const QString made = runIn(here.path(), QStringLiteral("qemu-img convert -c -f raw -O qcow2 '%1' damaged.qcow2").arg(raw));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QByteArray file = readFile(image);
    // In a qcow2 header the four bytes at 20 give the size of a cluster as a power of two: 16
    // means 65536 bytes.
    const int clusterBits = static_cast<int>(bigEndian(file, 20, 4));
    // The eight bytes at 40 give the position of the L1 table. Its first entry points to the first
    // L2 table, and the mask keeps bits 9 to 55, the position, without the flags around them. One
    // L2 table of 64 KiB has 8192 entries and so covers 512 MiB, which is why the first one is
    // enough for this disk.
    const qint64 l2 = static_cast<qint64>(bigEndian(file, static_cast<qint64>(bigEndian(file, 40, 8)), 8) & 0x00fffffffffffe00ULL);
    // Clusters of 512 bytes to 2 MiB are what qemu accepts. The check also stops the shifts below
    // from being made with a senseless number if the header is not as expected.
    QVERIFY(clusterBits >= 9 && clusterBits <= 21 && l2 > 0);
    const std::int64_t clusterBytes = std::int64_t{1} << clusterBits;
    std::int64_t damagedBlock = -1;
    // Starts at the cluster that holds the first MiB's end, number 16 with clusters of 64 KiB, so
    // that block 1, which is read later, lies in an untouched cluster. The loop ends with the
    // first cluster it damages.
    for (std::int64_t i = (1 << 20) / clusterBytes; i < clusterBytes / 8 && damagedBlock < 0; ++i) {
        const std::uint64_t entry = bigEndian(file, l2 + i * 8, 8);
        // Bit 62 marks a compressed cluster. Others, such as those that hold only zeros, have no
        // packed data that could fail to inflate.
        if ((entry & (1ULL << 62)) == 0)
            continue;
        // In a compressed entry the low bits are the position in the file and the bits above them
        // a count of sectors. With clusters of 64 KiB the shift is 62 - (16 - 8) = 54, so the mask
        // keeps the low 54 bits. The position is exact to the byte, since compressed clusters are
        // packed one after another.
        const int shift = 62 - (clusterBits - 8);
        const qint64 host = static_cast<qint64>(entry & ((1ULL << shift) - 1));
        // The 32 bytes from the third on are overwritten. The L2 entry is left alone, so the
        // cluster is still found and the failure comes from inflating it.
        for (int b = 2; b < 34; ++b)
            file[host + b] = static_cast<char>(0xA5 ^ b);
        // Number of the first 512-byte block in the damaged cluster. Cluster 16 of 64 KiB gives 16
        // * 65536 / 512 = 2048.
        damagedBlock = i * clusterBytes / 512;
    }
    QVERIFY(damagedBlock > 0);
    QVERIFY(writeFile(image, file));

    volume::Session session(image, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    QSignalSpy log(&session, &volume::Session::logLine);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    session.show(damagedBlock);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
    // The damage has to come out as a failed read. Zeros or a part of the cluster given as good
    // data would be wrong.
    QCOMPARE(answers.last().first().value<protocol::BlockRead>().error, EIO);
    session.show(1);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
    const auto read = answers.last().first().value<protocol::BlockRead>();
    QVERIFY(read.complete());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512), rawSeen.bytes.mid(512, 512));
    // A cluster that cannot be read concerns that cluster alone, so the log must not speak of
    // anything lost, as it does when a server has gone.
    for (const QList<QVariant>& line : log)
        QVERIFY2(!line.first().toString().contains(QStringLiteral("lost")), qPrintable(line.first().toString()));
}

void TestImages::namedFilesOutsideTheFolderAreRefused_data()
{
    // Images made by the tools and then given the names a crafted disk would give: each is
    // refused with the name and the reason, and no other file is read.
    QTest::addColumn<QStringList>("commands"); // run in the image's folder; OTHER is another folder
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("said");
    const QString qcow = QStringLiteral("qemu-img create -q -f qcow2 top.qcow2 64M");
    // The image is first made without a backing file, and `rebase -u` then writes just the name
    // into its header, without opening the named file. That allows names of files which do not
    // exist or are no image at all.
    auto backing = [&](const QString& name) { return QStringList{qcow, QStringLiteral("qemu-img rebase -u -b '%1' -F raw top.qcow2").arg(name)}; };
    QTest::newRow("qcow2 backing /etc/passwd") << backing("/etc/passwd") << "top.qcow2"
                                               << "\"/etc/passwd\", which lies outside the image's folder";
    QTest::newRow("qcow2 backing in a parent folder") << backing("../x.qcow2") << "top.qcow2"
                                                      << "\"../x.qcow2\", which lies outside the image's folder";
    // The folder's path differs from run to run, so the expected text begins with the file's name
    // and leaves out the opening quote and the path before it.
    QTest::newRow("qcow2 backing in another folder")
        << QStringList{QStringLiteral("qemu-img convert -f raw -O qcow2 \"$RAW\" \"$OTHER/base.qcow2\""),
                       QStringLiteral("qemu-img create -q -f qcow2 -b \"$OTHER/base.qcow2\" -F qcow2 top.qcow2")}
        << "top.qcow2" << "base.qcow2\", which lies outside the image's folder";
    // qemu takes a prefix such as "fat:" or "json:" as the choice of a driver and not as part of a
    // file name, and would build a disk from the folder. Such a name must be refused as a name,
    // before anyone asks where it lies.
    QTest::newRow("qcow2 backing fat: of a folder") << backing("fat:/etc") << "top.qcow2"
                                                    << "\"fat:/etc\", which is no plain file name";
    QTest::newRow("qcow2 backing json: nbd") << backing(R"(json:{"driver":"nbd","server":{"type":"unix","path":"/tmp/s"}})")
                                             << "top.qcow2" << "which is no plain file name";
    // The name itself lies in the image's folder and would pass a check of the path. Only a look
    // at what the name stands for shows that it leads elsewhere.
    QTest::newRow("qcow2 backing a symbolic link")
        << QStringList{qcow, QStringLiteral("ln -s /etc/passwd base.qcow2"), QStringLiteral("qemu-img rebase -u -b base.qcow2 -F raw top.qcow2")}
        << "top.qcow2" << "\"base.qcow2\", which is a symbolic link";
    // Opening a FIFO for reading normally waits until something opens it for writing. A reader
    // that simply opened it would hang, and no refusal would come in time.
    QTest::newRow("qcow2 backing a FIFO")
        << QStringList{qcow, QStringLiteral("mkfifo base.qcow2"), QStringLiteral("qemu-img rebase -u -b base.qcow2 -F raw top.qcow2")}
        << "top.qcow2" << "\"base.qcow2\", which is not a regular file";
    QTest::newRow("qcow2 backing missing") << backing("gone.qcow2") << "top.qcow2" << "\"gone.qcow2\", which does not exist";
    const QString flat = QStringLiteral("qemu-img create -q -f vmdk -o subformat=monolithicFlat vm.vmdk 64M");
    // The descriptor of a flat VMDK is text, so sed can put another name in place of
    // "vm-flat.vmdk". The separator is | because the new names contain slashes.
    auto extent = [&](const QString& name) {
        return QStringList{flat, QStringLiteral("sed -i 's|\"vm-flat.vmdk\"|\"%1\"|' vm.vmdk").arg(name)};
    };
    QTest::newRow("vmdk extent /etc/passwd") << extent("/etc/passwd") << "vm.vmdk"
                                             << "\"/etc/passwd\", which lies outside the image's folder";
    QTest::newRow("vmdk extent a device") << extent("/dev/zero") << "vm.vmdk"
                                          << "\"/dev/zero\", which lies outside the image's folder";
    QTest::newRow("vmdk extent in a parent folder") << extent("../vm-flat.vmdk") << "vm.vmdk"
                                                    << "\"../vm-flat.vmdk\", which lies outside the image's folder";
}

void TestImages::namedFilesOutsideTheFolderAreRefused()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, image);
    QFETCH(QString, said);
    QTemporaryDir other;
    QTemporaryDir here;
    // Must be set before the commands run, as runIn() copies the environment at that moment. Each
    // row sets it anew to its own folder.
    qputenv("OTHER", QFile::encodeName(other.path()));
    for (const QString& command : commands) {
        const QString made = runIn(here.path(), command, raw);
        QVERIFY2(made.isEmpty(), qPrintable(made));
    }
    volume::Session session(here.filePath(image), false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy refused(&session, &volume::Session::refused);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, 20000);
    // The refusal has to come in place of the opening, not after it.
    QVERIFY(opened.isEmpty());
    const QString reason = refused.first().first().toString();
    // The fixed start shows that the file was refused because it was named, and `said` that the
    // reason is the right one. A general failure to open the image would match neither.
    QVERIFY2(reason.startsWith(QStringLiteral("The volume cannot be read: it names the file ")) && reason.contains(said),
             qPrintable(reason));
}

void TestImages::namedFilesAreLookedAtBeforeTheyAreOpened_data()
{
    // What a qcow2 names as its backing file, in the image's own folder: refused from what its
    // name shows (a path descriptor opens nothing), never opened for reading.
    QTest::addColumn<QStringList>("commands"); // run in the image's folder; OTHER is another folder
    QTest::addColumn<QString>("said");
    const QString qcow = QStringLiteral("qemu-img create -q -f qcow2 top.qcow2 64M");
    const QString rebase = QStringLiteral("qemu-img rebase -u -b base.qcow2 -F raw top.qcow2");
    QTest::newRow("a FIFO") << QStringList{qcow, QStringLiteral("mkfifo base.qcow2"), rebase} << "which is not a regular file";
    // mknod for a device and chown to another user need root, so an ordinary user runs only the
    // FIFO row.
    if (::geteuid() != 0)
        return;
    // Device 1, 3 is the one known as /dev/null. It could be opened and read without any error, so
    // only the check of the file's type can refuse it.
    QTest::newRow("a character device") << QStringList{qcow, QStringLiteral("mknod base.qcow2 c 1 3"), rebase}
                                        << "which is not a regular file";
    // The image is the user's; the file linked into its folder is root's.
    QTest::newRow("a hard link to another owner's file")
        << QStringList{qcow, QStringLiteral("echo secret > \"$OTHER/shadow\" && chmod 600 \"$OTHER/shadow\""),
                       QStringLiteral("ln \"$OTHER/shadow\" base.qcow2"), rebase, QStringLiteral("chown 65534 top.qcow2")}
        << "which has other names (hard links) and another owner";
}

void TestImages::namedFilesAreLookedAtBeforeTheyAreOpened()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, said);
    QTemporaryDir other;
    QTemporaryDir here;
    qputenv("OTHER", QFile::encodeName(other.path()));
    for (const QString& command : commands) {
        const QString made = runIn(here.path(), command, raw);
        QVERIFY2(made.isEmpty(), qPrintable(made));
    }
    // Every open of the named file is seen (an O_PATH descriptor is no open).
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    // The watch is set after the commands that made the files, so their own opens are not counted,
    // and before the session starts, so none of the session's opens is missed.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(here.filePath(QStringLiteral("base.qcow2"))).constData(), IN_OPEN) >= 0);
    volume::Session session(here.filePath(QStringLiteral("top.qcow2")), false);
    QSignalSpy refused(&session, &volume::Session::refused);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, 20000);
    const QString reason = refused.first().first().toString();
    QVERIFY2(reason.startsWith(QStringLiteral("The volume cannot be read: it names the file \"base.qcow2\", ")) && reason.contains(said),
             qPrintable(reason));
    char events[4096];
    // The descriptor does not block, so -1 with EAGAIN means that the queue is empty: nothing
    // opened the file between the setting of the watch and the refusal. A single open would have
    // put an event here and made read() return its size.
    QCOMPARE(::read(watch, events, sizeof events), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

void TestImages::withoutQemuNbdThePackageIsNamed()
{
    // What its library does not read (zstd clusters of a qcow2) needs qemu-nbd.
    QTemporaryDir here;
    const QString made = runIn(here.path(), QStringLiteral("qemu-img convert -f raw -O qcow2 -c -o compression_type=zstd '%1' z.qcow2").arg(raw));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    // PATH is changed only after the image is made, as sh and qemu-img are found through it.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", here.path().toLocal8Bit()); // where no qemu-nbd is
    volume::Session session(here.filePath(QStringLiteral("z.qcow2")), false);
    QSignalSpy refused(&session, &volume::Session::refused);
    session.open();
    // The QTRY macros leave the function when they fail, and PATH would then stay changed for the
    // tests that follow. So the wait gives a plain result, PATH is put back, and only then is the
    // result checked.
    const bool answered = QTest::qWaitFor([&] { return !refused.isEmpty(); }, 20000);
    qputenv("PATH", path);
    QVERIFY(answered);
    QCOMPARE(refused.first().first().toString(),
             QStringLiteral("z.qcow2 is a virtual machine's disk; reading it needs qemu-nbd: install the package qemu-utils."));
}

void TestImages::damagedBlockTablesAreSaid_data()
{
    // A VDI's and a dynamic VHD's headers broken on purpose: each is refused with what fails, or
    // read from the copy that holds.
    QTest::addColumn<QString>("image");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("said"); // empty: it reads like the raw disk
    const QString vdi = QStringLiteral("qemu-img convert -f raw -O vdi \"$RAW\" vm.vdi");
    const QString vhd = QStringLiteral("qemu-img convert -f raw -O vpc -o force_size=on \"$RAW\" vm.vhd");
    // Writes `bytes` at the byte offset `where`. conv=notrunc keeps the rest of the file, which dd
    // would otherwise cut off. The bytes are octal escapes for printf, with their backslashes
    // doubled for C++: "\\377" reaches the shell as \377 and becomes 0xFF.
    const auto poke = [](const char* file, const char* where, const char* bytes) {
        return QStringLiteral("printf '%1' | dd of=%2 bs=1 seek=%3 conv=notrunc status=none").arg(QLatin1String(bytes), QLatin1String(file), QLatin1String(where));
    };
    // The four bytes are a little-endian number, 0x7FFFFFFF, so the map is said to begin nearly 2
    // GiB into a file of far less.
    QTest::newRow("VDI map beyond the end") << "vm.vdi" << QStringList{vdi, poke("vm.vdi", "340", "\\377\\377\\377\\177")}
                                            << "its block map lies beyond the file's end";
    // The version is little-endian with the minor number first, so a 2 in its lowest byte turns
    // 1.1 into 1.2.
    QTest::newRow("VDI of another version") << "vm.vdi" << QStringList{vdi, poke("vm.vdi", "68", "\\002")}
                                            << "its header is not of version 1.1";
    // Byte 375 is the highest of the eight that give the disk's size from 368 on. A 1 there adds
    // 2^56 bytes, far more than the blocks in the map can hold.
    QTest::newRow("VDI larger than its blocks") << "vm.vdi" << QStringList{vdi, poke("vm.vdi", "375", "\\001")}
                                                << "its header gives a disk larger than its blocks";
    // The footer is the last 512 bytes, so 500 bytes before the end is its byte 12, and a change
    // there breaks its checksum. A dynamic VHD has a copy of the footer at its start, which still
    // holds, and so the disk must read as before.
    QTest::newRow("VHD footer at the end broken") << "vm.vhd"
                                                  << QStringList{vhd, QStringLiteral("printf 'X' | dd of=vm.vhd bs=1 seek=$(($(stat -c %s vm.vhd) - 500)) conv=notrunc status=none")}
                                                  << QString();
    // The same byte 12 is changed in the footer at the end and in the copy at the start of the
    // file, so there is nothing left to go by.
    QTest::newRow("VHD both footers broken")
        << "vm.vhd"
        << QStringList{vhd, QStringLiteral("printf 'X' | dd of=vm.vhd bs=1 seek=$(($(stat -c %s vm.vhd) - 500)) conv=notrunc status=none"),
                       poke("vm.vhd", "12", "X")}
        << "neither copy of its footer holds";
    // The dynamic header follows the footer's copy and takes bytes 512 to 1535, so offset 700 is
    // its byte 188. Both footers stay whole, and the refusal has to come from this header's own
    // checksum.
    QTest::newRow("VHD dynamic header broken") << "vm.vhd" << QStringList{vhd, poke("vm.vhd", "700", "X")}
                                               << "its dynamic header does not hold";
}

void TestImages::damagedBlockTablesAreSaid()
{
    QFETCH(QString, image);
    QFETCH(QStringList, commands);
    QFETCH(QString, said);
    QTemporaryDir here;
    for (const QString& command : commands) {
        const QString made = runIn(here.path(), command, raw);
        QVERIFY2(made.isEmpty(), qPrintable(made));
    }
    // An empty text marks the row whose image is still readable. It is read in full and compared
    // byte for byte, since merely opening would not show that the right copy was used.
    if (said.isEmpty()) {
        const Seen seen = look(here.filePath(image), {0, 4000});
        QVERIFY2(seen.refused.isEmpty(), qPrintable(seen.refused));
        QCOMPARE(seen.bytes, rawSeen.bytes);
        return;
    }
    volume::Session session(here.filePath(image), false);
    QSignalSpy refused(&session, &volume::Session::refused);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, 20000);
    QVERIFY2(refused.first().first().toString().contains(said), qPrintable(refused.first().first().toString()));
}

void TestImages::blockOfAVdiCutShortIsUnreadable()
{
    // A VDI whose data ends early (a copy cut short): the blocks its map puts past the end are
    // unreadable, never zeros, and the others read on.
    QTemporaryDir here;
    // qemu's VDI blocks are 1 MiB, so cutting off 1 MiB takes away the block that was stored last
    // and leaves the header, the map and the other blocks.
    const QString made = runIn(here.path(), QStringLiteral("qemu-img convert -f raw -O vdi '%1' vm.vdi && truncate -s -1M vm.vdi").arg(raw));
    QVERIFY2(made.isEmpty(), qPrintable(made));
    volume::Session session(here.filePath(QStringLiteral("vm.vdi")), false);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    QVERIFY(openAndWait(session));
    // The backup GPT header was written last, so its block lies at the file's end, now cut off;
    // block 0 lies at its start.
    for (const std::int64_t block : {std::int64_t(0), std::int64_t(131071)}) {
        // The count is taken before the request, so that the wait is for the answer to this block
        // and not satisfied by the one before.
        const qsizetype before = answers.size();
        session.show(block);
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), before + 1, 20000);
        const auto read = answers.last().first().value<protocol::BlockRead>();
        QCOMPARE(read.number, block);
        if (block == 0) {
            QVERIFY(read.complete());
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512), rawSeen.bytes.left(512));
        } else {
            QVERIFY(!read.complete());
            // The map still lists the block, so it is not one of the empty blocks that read as
            // zeros, and the missing data must be told as an error.
            QCOMPARE(read.error, EIO);
        }
    }
}

namespace {

// Starts `standIn` in qemu-nbd's confinement on `image` and says what it let through: empty
// when it read its image and nothing else, held no capability and had its other calls refused.
// Plain system calls and no event loop, so that a forked child can run it too.
QByteArray serverEscapes(const std::string& standIn, const std::string& image, const std::string& abstractName)
{
    int error = 0;
    platform::DiskServer server = platform::startDiskServer(standIn, {image, abstractName}, {image}, error);
    if (server.pid <= 0)
        return QByteArray("not started: ") + std::strerror(error);
    const auto endServer = qScopeGuard([&server] {
        ::kill(server.pid, SIGKILL);
        ::close(server.errors);
        ::close(server.socket);
        ::close(server.pidfd);
    });
    QByteArray said;
    for (int waited = 0; !said.contains("done\n") && waited < 200; ++waited) {
        pollfd more{server.errors, POLLIN, 0};
        ::poll(&more, 1, 100);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(server.errors, buffer, sizeof buffer)) > 0)
            said.append(buffer, n);
    }
    if (!said.startsWith("image read\n") || !said.contains("done\n") || said.contains("THROUGH"))
        return "it said: " + said;
    for (const char* refused : {"the image's folder", "emptying its image", "writing its image", "/etc", "a socket of its own", "connect", "a Unix socket", "reboot", "bpf",
                                "perf_event_open", "keyctl", "unshare", "fork", "ptrace", "kill", "flock", "execve"})
        if (!said.contains(QByteArray("refused ") + refused + ' '))
            return QByteArray("not refused: ") + refused;
    // No capability in any set, none to be gained, its calls filtered. The bounding set only
    // root can drop, and only root would gain from it.
    QFile status(QStringLiteral("/proc/%1/status").arg(server.pid));
    if (!status.open(QIODevice::ReadOnly))
        return "no status";
    const QByteArray lines = status.readAll();
    QList<const char*> empty{"CapInh", "CapPrm", "CapEff", "CapAmb"};
    if (::geteuid() == 0)
        empty << "CapBnd";
    // A set is printed as 16 hexadecimal digits, and all zeros means it is empty. On a difference
    // the whole status is returned, so that the failure shows every field.
    for (const char* field : empty)
        if (!lines.contains(QByteArray(field) + ":\t0000000000000000\n"))
            return lines;
    // A Seccomp value of 2 means that a filter decides on the calls. NoNewPrivs at 1 keeps a
    // program started later from gaining rights through its file.
    if (!lines.contains("NoNewPrivs:\t1\n") || !lines.contains("Seccomp:\t2\n"))
        return lines;
    QFile served(QFile::decodeName(QByteArray::fromStdString(image)));
    if (!served.open(QIODevice::ReadOnly) || served.readAll() != "image")
        return "its image was changed";
    return {};
}

} // namespace

void TestImages::diskServerReadsOnlyItsImage_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::newRow("as the one who started it") << false;
    // Only root can turn into another user, so the second row exists only when the tests run as
    // root.
    if (::geteuid() == 0)
        QTest::newRow("as an ordinary user") << true;
}

void TestImages::diskServerReadsOnlyItsImage()
{
    // The confinement qemu-nbd runs in, tried with a stand-in in its place.
    QFETCH(bool, ordinaryUser);
    QTemporaryDir here;
    const QString image = here.filePath(QStringLiteral("vm.vdi"));
    QVERIFY(writeFile(image, "image"));
    QVERIFY(writeFile(here.filePath(QStringLiteral("secret")), "secret"));
    // What an ordinary user runs is a copy in a folder of the test's own.
    const QString standIn = here.filePath(QStringLiteral("stand-in"));
    QVERIFY(QFile::copy(QStringLiteral(MORVANE_ROGUE_SERVER), standIn));
    // A temporary folder is open to its owner alone. The other user is neither the owner nor in
    // the group, so the rights for others on the folder, the program and the image decide whether
    // it can reach them.
    QVERIFY(QFile::setPermissions(here.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(standIn, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QVERIFY(QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    // An abstract socket that listens, as the X server's does.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string abstractName = "morvane-test-" + std::to_string(::getpid());
    // The first byte of the path stays zero, which makes the name abstract, with no file behind
    // it. The name is copied in after that byte, and the process id keeps two runs of the test
    // apart.
    std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
    // The length must end exactly with the name. An abstract name has no terminator, and with the
    // full size of the structure the zeros after it would become part of it, so a connection to
    // the plain name would not find this socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
    QVERIFY(::bind(listening, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listening, 1) == 0);
    const auto closeListening = qScopeGuard([listening] { ::close(listening); });
    const std::string program = QFile::encodeName(standIn).toStdString();
    const std::string path = QFile::encodeName(image).toStdString();
    if (!ordinaryUser) {
        const QByteArray through = serverEscapes(program, path, abstractName);
        QVERIFY2(through.isEmpty(), through.constData());
        return;
    }
    // The check runs in a child, because a process that has given up root cannot take it back and
    // the later tests need it. The child sends its result through this pipe.
    int said[2];
    QVERIFY(::pipe(said) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(said[0]);
        // Sent if one of the calls below fails, so that a child which stayed root is not counted
        // as a success.
        QByteArray through = "cannot become an ordinary user";
        // The groups go first and the user last: after setuid() the process no longer has the
        // right to change its groups.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            ::setenv("XDG_RUNTIME_DIR", "", 1); // root's is no folder of this user's
            through = serverEscapes(program, path, abstractName);
        }
        (void)!::write(said[1], through.constData(), static_cast<std::size_t>(through.size()));
        ::_exit(0);
    }
    ::close(said[1]);
    // The parent has closed its own writing end, as read() would otherwise not come to the end of
    // the data. The child is waited for only after everything is read, so it cannot be held up by
    // a full pipe.
    QByteArray through;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(said[0], buffer, sizeof buffer)) > 0)
        through.append(buffer, n);
    ::close(said[0]);
    ::waitpid(child, nullptr, 0);
    QVERIFY2(through.isEmpty(), through.constData());
}

void TestImages::takenOverReaderCannotWriteAnExport()
{
    if (QStandardPaths::findExecutable(QStringLiteral("nbdkit")).isEmpty())
        QSKIP("nbdkit is not installed");
    // A writable export, whose every request is logged.
    const QString socket = dir.filePath(QStringLiteral("writable.sock"));
    const QString requests = dir.filePath(QStringLiteral("writable.log"));
    // Served without `-r`, so the server itself would accept a write. If none reaches it, the
    // refusal was made on the way and not by the server.
    QVERIFY(serve(socket, {QStringLiteral("--filter=log"), QStringLiteral("memory"), QStringLiteral("1M"),
                           QStringLiteral("logfile=") + requests}));
    const std::string real = volume::ReaderClient::executable();
    volume::ReaderClient::setExecutable(MORVANE_ROGUE_READER);
    const auto restore = qScopeGuard([&real] { volume::ReaderClient::setExecutable(real); });
    volume::Session session(QStringLiteral("nbd+unix:///?socket=") + socket, false);
    QSignalSpy refused(&session, &volume::Session::refused);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, 20000);
    QCOMPARE(refused.first().first().toString(),
             QStringLiteral("The volume cannot be read: its reader is refused: it sent its server a write request."));
    // The server saw the handshake and nothing written.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(requests).contains("connection=1 Connect"), 10000);
    QTest::qWait(0);
    QVERIFY2(!readFile(requests).contains("Write"), readFile(requests).constData());
}

void TestImages::serverThatStallsInTheHandshakeIsSaid()
{
    // It takes the connection (the system's backlog does) and never says a word.
    const QString path = dir.filePath(QStringLiteral("silent.sock"));
    // The socket listens, but accept() is not called. The client's connect() succeeds all the
    // same, because the kernel queues the connection, and the wait for the server's greeting
    // begins.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    QVERIFY(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listening, 4) == 0);
    const auto closeIt = qScopeGuard([listening] { ::close(listening); });
    volume::Session session(QStringLiteral("nbd+unix:///?socket=") + path, false);
    QSignalSpy refused(&session, &volume::Session::refused);
    session.open();
    // Longer than the 15 s of the expected message, so that the session's own limit ends the wait
    // and not the test's.
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, 25000);
    QCOMPARE(refused.first().first().toString(),
             QStringLiteral("The volume cannot be read: the server did not finish its handshake within 15 s."));
}

// `socket` is a path for a Unix socket, or a colon and a port for TCP on the loopback address. The
// pid file is named after it: a path ending in nbd.sock gives nbd.sock.pid, and :25678 gives
// tcp25678.pid.
bool TestImages::serve(const QString& socket, const QStringList& arguments)
{
    const QString pidFile = dir.filePath((socket.startsWith(QLatin1Char(':')) ? QStringLiteral("tcp") + socket.mid(1)
                                                                              : QFileInfo(socket).fileName())
                                         + QStringLiteral(".pid"));
    // A test may start a server a second time on the same socket. The old pid file would then look
    // as if the new server were listening already.
    QFile::remove(pidFile);
    auto server = std::make_unique<QProcess>();
    server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With -f the server stays in the foreground, so the QProcess is the server itself and
    // terminate(), kill() and state() apply to it. --exit-with-parent ends it too if the test dies
    // before cleanup().
    QStringList all{QStringLiteral("-f"), QStringLiteral("--exit-with-parent"), QStringLiteral("-P"), pidFile};
    if (!socket.isEmpty() && !socket.startsWith(QLatin1Char(':')))
        all << QStringLiteral("-U") << socket;
    else
        all << QStringLiteral("-i") << QStringLiteral("127.0.0.1") << QStringLiteral("-p") << socket.mid(1);
    // The caller's arguments follow the common ones, as nbdkit expects its options first, then the
    // plugin, then the plugin's parameters.
    server->start(QStringLiteral("nbdkit"), all + arguments);
    if (!server->waitForStarted(10000))
        return false;
    // Stored before the wait for listening, so that cleanup() also ends a server that started but
    // did not come up.
    servers.push_back(std::move(server));
    // nbdkit writes its pid file once it listens.
    return QTest::qWaitFor([&] { return QFileInfo(pidFile).size() > 0; }, 10000);
}

void TestImages::ntfsOfLargeClustersIsNamedInsideAnImage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("command");
    QTest::newRow("qcow2") << "big.qcow2" << "qemu-img convert -f raw -O qcow2 big.raw big.qcow2";
    QTest::newRow("E01") << "big.E01" << "ewfacquire -u -t big -f encase6 -c none -S 0 -q big.raw >/dev/null";
}

void TestImages::ntfsOfLargeClustersIsNamedInsideAnImage()
{
    // Clusters of 2 MiB are written as 244 (2^(256-244) sectors); the MFT, which holds the
    // label, then lies at cluster 2: 4 MiB in, past what is copied of the volume's start.
    QFETCH(QString, name);
    QFETCH(QString, command);
    const QString folder = dir.filePath(QStringLiteral("large-clusters"));
    QVERIFY(QDir().mkpath(folder));
    // The steps are joined by &&, so the image is made only from a volume that mkntfs has
    // finished. The volume fills the whole file without a partition table, and so block 0 of the
    // disk is the start of the NTFS volume.
    const QString made = runIn(folder, QStringLiteral("truncate -s 512M big.raw && mkntfs -q -F -c 2097152 -L BIGCLUSTERS big.raw >/dev/null 2>&1 && ") + command);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    // What the file system's own tool says.
    QByteArray said;
    // ntfsinfo confirms that the volume has the clusters and the label this test is about. Had
    // mkntfs chosen other clusters, the label could be found without the case being tried at all.
    QVERIFY(diskimages::run(QStringLiteral("ntfsinfo"), {QStringLiteral("-m"), QDir(folder).filePath(QStringLiteral("big.raw"))}, &said).isEmpty());
    QVERIFY(said.contains("Volume Name: BIGCLUSTERS"));
    QVERIFY(said.contains("Cluster Size: 2097152"));

    volume::Session session(QDir(folder).filePath(name), false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy layouts(&session, &volume::Session::layoutFound);
    session.open();
    QVERIFY(layouts.wait(30000));
    QCOMPARE(opened.size(), 1);
    QVERIFY(!session.imageDescription().isEmpty()); // read as an image, probed through its copy
    const auto found = layouts.first().first().value<layout::VolumeLayout>();
    const std::string described = found.describe(0);
    // The layout's words for block 0 can name the label only if the MFT was found, and that needs
    // the right size of a cluster.
    QVERIFY2(described.find("BIGCLUSTERS") != std::string::npos, described.c_str());
}

// Qt Test calls this after each test and each of its rows, also when one failed or was skipped.
// Emptying the list makes `servers.back()` refer to a server of the test that is running.
void TestImages::cleanup()
{
    for (auto& server : servers) {
        server->kill();
        server->waitForFinished(5000);
    }
    servers.clear();
}

void TestImages::networkDiskReadsLikeTheRawDisk_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("unix-socket") << false;
    QTest::newRow("tcp-loopback") << true;
}

void TestImages::networkDiskReadsLikeTheRawDisk()
{
    QFETCH(bool, tcp);
    if (QStandardPaths::findExecutable(QStringLiteral("nbdkit")).isEmpty())
        QSKIP("nbdkit is not installed");
    QString address;
    if (tcp) {
        // A port nobody listens on now, from the kernel.
        const int port = 20000 + static_cast<int>(::getpid() % 20000);
        // The port is 20000 plus the process id modulo 20000, so it lies between 20000 and 39999:
        // process 45678 gives 25678. The export is named "disk" by `-e`, and the address below has
        // to end in the same name.
        QVERIFY(serve(QStringLiteral(":%1").arg(port), {QStringLiteral("-r"), QStringLiteral("-e"), QStringLiteral("disk"),
                                                         QStringLiteral("file"), raw}));
        address = QStringLiteral("nbd://127.0.0.1:%1/disk").arg(port);
    } else {
        const QString socket = dir.filePath(QStringLiteral("nbd.sock"));
        QVERIFY(serve(socket, {QStringLiteral("-r"), QStringLiteral("file"), raw}));
        address = QStringLiteral("nbd+unix:///?socket=") + socket;
    }
    const Seen seen = look(address, blocks);
    QVERIFY2(seen.refused.isEmpty(), qPrintable(seen.refused));
    QCOMPARE(seen.description, QStringLiteral("NBD, 64 MiB virtual"));

    // Block by block, as the grid asks: jumps, paging on from them (read ahead), back again.
    volume::Session session(address, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    // 300 neighbouring blocks from 70000 on are followed by jumps to both ends, backwards steps
    // and a return to 70001. Whatever was read ahead must neither be given for the wrong block nor
    // keep an answer from coming.
    std::vector<std::int64_t> asked;
    for (std::int64_t b = 70000; b < 70300; ++b)
        asked.push_back(b);
    for (std::int64_t b : {5, 6, 131071, 131070, 7, 69990, 70001, 2047, 2048, 2049})
        asked.push_back(b);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        session.show(asked[i]);
        // Each show() is expected to bring one answer. The size is checked first because wait()
        // waits for a further signal: if the answer had already come, it would sit out its 20 s
        // and fail.
        QVERIFY(answers.size() > static_cast<qsizetype>(i) || answers.wait(20000));
        const auto read = answers.last().first().value<protocol::BlockRead>();
        // The number is compared before the bytes, so that a late answer to an earlier block is
        // not mistaken for this one.
        QVERIFY(read.complete() && read.number == asked[i]);
        QVERIFY2(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512) == rawSeen.bytes.mid(asked[i] * 512, 512),
                 qPrintable(QString::number(asked[i])));
    }
    session.close();
    QVERIFY(seen.bytes == rawSeen.bytes);
    QCOMPARE(seen.places, rawSeen.places);
    QCOMPARE(seen.owners, rawSeen.owners);
}

void TestImages::failingServerSaysWhy()
{
    if (QStandardPaths::findExecutable(QStringLiteral("nbdkit")).isEmpty())
        QSKIP("nbdkit is not installed");
    const QString socket = dir.filePath(QStringLiteral("failing.sock"));
    const QString trigger = dir.filePath(QStringLiteral("fail-now"));
    // The filter fails reads with EIO at a rate of 1, meaning all of them, but only while the
    // trigger file exists. The file is made after the session has opened, as the reads at opening
    // have to succeed.
    QVERIFY(serve(socket, {QStringLiteral("-r"), QStringLiteral("--filter=error"), QStringLiteral("file"), raw,
                           QStringLiteral("error-pread=EIO"), QStringLiteral("error-pread-rate=1"),
                           QStringLiteral("error-pread-file=") + trigger}));
    volume::Session session(QStringLiteral("nbd+unix:///?socket=") + socket, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    QSignalSpy log(&session, &volume::Session::logLine);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    QVERIFY(writeFile(trigger, "x"));
    session.show(2048, std::nullopt, true);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
    auto read = answers.last().first().value<protocol::BlockRead>();
    QCOMPARE(read.number, std::int64_t{2048});
    QCOMPARE(read.error, EIO);
    // The server is there and says that it cannot read, so the failure belongs to the block and is
    // recorded. When the server itself is gone, the test further down expects this record to stay
    // empty.
    QCOMPARE(session.unreadable().blocks(), std::int64_t{1});
    // The connection stays: once the server reads again, so does the block.
    QFile::remove(trigger);
    // The same request as before, made again for a block already known as unreadable. It has to go
    // to the server anew and not be answered from the recorded error.
    session.show(2048, std::nullopt, true);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
    read = answers.last().first().value<protocol::BlockRead>();
    QVERIFY(read.complete());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512), rawSeen.bytes.mid(2048 * 512, 512));
    for (const QList<QVariant>& line : log)
        QVERIFY2(!line.first().toString().contains(QStringLiteral("lost")), qPrintable(line.first().toString()));
}

void TestImages::goneServerIsSaidAndF5ConnectsAgain_data()
{
    QTest::addColumn<bool>("politely");
    QTest::addColumn<bool>("tcp");
    QTest::newRow("the server dies") << false << false;
    // Asked to end, the server answers every request with ESHUTDOWN and waits for its clients
    // to leave.
    QTest::newRow("the server is asked to end") << true << false;
    QTest::newRow("the server is asked to end, over TCP") << true << true;
}

void TestImages::goneServerIsSaidAndF5ConnectsAgain()
{
    QFETCH(bool, politely);
    QFETCH(bool, tcp);
    if (QStandardPaths::findExecutable(QStringLiteral("nbdkit")).isEmpty())
        QSKIP("nbdkit is not installed");
    // Another port than the other test's; once the server has ended it is taken again.
    const QString socket = tcp ? QStringLiteral(":%1").arg(20000 + (::getpid() + 7) % 20000) : dir.filePath(QStringLiteral("gone.sock"));
    // A server that was killed leaves its socket file behind, and the next one could not bind to a
    // path that exists. With TCP there is no such file, and the call does nothing.
    QFile::remove(socket);
    const QStringList arguments{QStringLiteral("-r"), QStringLiteral("file"), raw};
    QVERIFY(serve(socket, arguments));
    volume::Session session(tcp ? QStringLiteral("nbd://127.0.0.1") + socket + QStringLiteral("/") : QStringLiteral("nbd+unix:///?socket=") + socket, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    QSignalSpy log(&session, &volume::Session::logLine);
    session.open();
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    session.show(1);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
    QVERIFY(answers.last().first().value<protocol::BlockRead>().complete());

    // The server goes: the next read fails, and the log says the connection is lost and why.
    // Nothing keeps a server that was asked to end from ending.
    if (politely) {
        // terminate() is only a request, and the server waits for its clients, so waiting for its
        // end here would hold up the test. The check of its state further down comes after the
        // session has noticed the loss. A killed server is gone at once and is waited for.
        servers.back()->terminate();
    } else {
        servers.back()->kill();
        servers.back()->waitForFinished(5000);
    }
    session.show(70000, std::nullopt, true);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
    // Any error will do, because it depends on how the server went: one that was asked to end
    // still answers with an error, while a dead one leaves a broken connection.
    QVERIFY(answers.last().first().value<protocol::BlockRead>().error != 0);
    auto saidLost = [&] {
        for (const QList<QVariant>& line : log)
            if (line.first().toString().contains(QStringLiteral("is lost")))
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(saidLost(), 20000);
    QVERIFY(session.unreadable().empty()); // the block is not to blame
    // The server ends only when its clients have left, so this also shows that the session has let
    // go of the connection.
    QTRY_COMPARE_WITH_TIMEOUT(servers.back()->state(), QProcess::NotRunning, 20000);

    // F5 while it is still away: said, and nothing else happens.
    QFile::remove(socket);
    session.show(70000, std::nullopt, true);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, 20000);
    // ENOTCONN says that there was no connection to read through. The session remains open, or
    // there would be nothing for a later F5 to connect again.
    QCOMPARE(answers.last().first().value<protocol::BlockRead>().error, ENOTCONN);
    QVERIFY(session.isOpen());

    // Back again: F5 connects again and reads the block.
    QVERIFY(serve(socket, arguments));
    // This is the same call that failed while the server was away. The session needs no other step
    // to recover, and the block is read over the new connection.
    session.show(70000, std::nullopt, true);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 4, 20000);
    const auto read = answers.last().first().value<protocol::BlockRead>();
    QVERIFY2(read.complete(), qPrintable(QString::number(read.error)));
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(read.bytes.data()), 512), rawSeen.bytes.mid(70000 * 512, 512));
}

void TestImages::closeDoesNotWaitForAStuckServer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("nbdkit")).isEmpty())
        QSKIP("nbdkit is not installed");
    const QString socket = dir.filePath(QStringLiteral("stuck.sock"));
    // Every read takes an hour.
    QVERIFY(serve(socket, {QStringLiteral("-r"), QStringLiteral("--filter=delay"), QStringLiteral("file"), raw,
                           QStringLiteral("rdelay=3600")}));
    volume::Session session(QStringLiteral("nbd+unix:///?socket=") + socket, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.open();
    // Each read is held back for an hour, so a session that opens within 20 s cannot have waited
    // for one.
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 20000);
    session.show(5);
    // The reader waits for the server; the window's loop goes on.
    QTRY_VERIFY_WITH_TIMEOUT(session.readsWaiting() || session.isReading(), 5000);
    QVERIFY(answers.isEmpty());
    // Taken while the session is open, since the pid is needed after close() to see whether the
    // process has ended.
    const pid_t reader = readerPidOf(session);
    QVERIFY(reader > 0);
    session.close();
    QVERIFY(!session.isOpen());
    // The reader ends though its read never returns.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(reader, 0) != 0 || QFile::exists(QStringLiteral("/proc/%1/status").arg(reader)) == false
                                 || QFile(QStringLiteral("/proc/%1/status").arg(reader)).open(QIODevice::ReadOnly) == false,
                             20000);
    // Another disk opens at once.
    volume::Session next(raw, false);
    // The new session must not be held up by anything the closed one left behind, even though the
    // server is still busy with its read.
    QSignalSpy nextOpened(&next, &volume::Session::opened);
    next.open();
    QTRY_COMPARE_WITH_TIMEOUT(nextOpened.size(), 1, 20000);
}

// Provides a main() with an event loop but no graphical interface, so the tests run without a
// display. The loop is what delivers the sessions' signals during the waits.
QTEST_GUILESS_MAIN(TestImages)
#include "tst_images.moc"
