/*
 * Exercises opening, reading and measuring disk images and devices through file descriptors. A
 * handle comes from a path or from a descriptor that is already open; readAt then works by byte
 * offset and volumeSize asks for the capacity. Fixture bytes depend on block and position, so a
 * read shows where its data came from. A handle keeps others out until closeHandle, so tests close
 * it before opening the same path again, except where the refusal is the point. Failures come back
 * as InvalidHandle or false, with the reason in lastError. One folder serves the whole run, so
 * test functions use different file names.
 */
#include "platform/VolumeFile.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;

// addColumn and QFETCH carry values in Qt's meta-type system, which needs this declaration. The
// macro has to stand outside any namespace, hence the full name.
Q_DECLARE_METATYPE(platform::FileAccess)

namespace {

// encodeName gives the bytes under which Qt itself would open the file, so the platform calls and
// the Qt helpers mean the same one even for a name with an emoji.
std::string local(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Reads block `block` through the platform calls, as the viewer does.
bool readBlock(FileHandle handle, std::int64_t block, std::array<std::uint8_t, 512>& out)
{
    // readAt also succeeds on a short read and reports the length in count, so a block is taken
    // only with all 512 bytes. The multiplication is done in 64 bits: block 2147483647 starts at
    // 1099511627264.
    std::size_t count = 0;
    return readAt(handle, out.data(), out.size(), block * 512, count) && count == 512;
}

} // namespace

class TestVolumeFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The folder is a plain member, made once with the test object. This only checks, before each
    // test, that it could be created.
    void init() { QVERIFY(dir.isValid()); }

    void readsBlocks_data();
    void readsBlocks();
    void badPathsDoNotOpen_data();
    void badPathsDoNotOpen();
    void fifoOpensWithoutBlockingButCannotSeek();
    void deviceWithEndlessData();
    void shortReadAtEnd();
    void exclusiveWhileOpen();
    void lastBlockOfHugeSparseFile();
    void invalidHandle();
    void sizeOfWhatIsOpen();
    void sizeOfBlockDevice();
    void adoptedDescriptors();

private:
    QTemporaryDir dir;
};

void TestVolumeFile::readsBlocks_data()
{
    QTest::addColumn<platform::FileAccess>("access");
    QTest::addColumn<QString>("name");
    QTest::newRow("read-only") << FileAccess::Read << "plain.img";
    QTest::newRow("read-write") << FileAccess::ReadWrite << "plain.img";
    QTest::newRow("spaces-and-non-ascii") << FileAccess::Read << "disk image – é 🙂.img";
}

void TestVolumeFile::readsBlocks()
{
    QFETCH(platform::FileAccess, access);
    QFETCH(QString, name);
    const QString path = dir.filePath(name);
    QVERIFY(writeFixtureFile(path, 4));
    const FileState before = fileState(path);

    const FileHandle handle = openExisting(local(path), access);
    QVERIFY(handle != InvalidHandle);
    std::array<std::uint8_t, 512> block{};
    // Block 3 is the last of the four, and the order jumps forward and then back, so a read that
    // went on from the previous position would give wrong bytes.
    for (std::int64_t n : {0, 3, 1}) {
        QVERIFY(readBlock(handle, n, block));
        for (int i = 0; i < 512; ++i)
            QCOMPARE(block[static_cast<std::size_t>(i)], fixtureByte(n, i));
    }
    closeHandle(handle);

    // Opening and reading, in either mode, leaves the bytes and the modification time alone.
    QCOMPARE(fileState(path), before);
}

void TestVolumeFile::badPathsDoNotOpen_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<platform::FileAccess>("access");

    QTest::newRow("empty") << QByteArray() << FileAccess::Read;
    QTest::newRow("missing") << QByteArray("/nonexistent/morvane/disk.img") << FileAccess::Read;
    QTest::newRow("directory-read") << QByteArray("/tmp") << FileAccess::Read;
    QTest::newRow("directory-write") << QByteArray("/tmp") << FileAccess::ReadWrite;
    // Cut at the NUL, the 14 bytes would name /dev/zero, which does open. The refusal shows that
    // the whole string is looked at.
    QTest::newRow("nul-in-path") << QByteArray("/dev/zero\0/etc", 14) << FileAccess::Read;
    // A backslash is an ordinary character in a POSIX file name, so this is just a relative path
    // that does not exist.
    QTest::newRow("windows-device-name") << QByteArray("\\\\.\\I:") << FileAccess::Read;
}

void TestVolumeFile::badPathsDoNotOpen()
{
    QFETCH(QByteArray, path);
    QFETCH(platform::FileAccess, access);
    const FileHandle handle = openExisting(path.toStdString(), access);
    QCOMPARE(handle, InvalidHandle);
    QVERIFY(lastError() != 0);
}

void TestVolumeFile::fifoOpensWithoutBlockingButCannotSeek()
{
    const QString path = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(local(path).c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, while Linux opens it at once for
    // both directions, so the two modes take different courses in the kernel.
    for (FileAccess access : {FileAccess::Read, FileAccess::ReadWrite}) {
        const FileHandle handle = openExisting(local(path), access); // no writer: must not wait
        QVERIFY(handle != InvalidHandle);
        char byte = 0;
        std::size_t count = 0;
        // A FIFO has no position to read from. The handle is good, and it is the read at an offset
        // that fails with ESPIPE.
        QVERIFY(!readAt(handle, &byte, 1, 0, count));
        QCOMPARE(lastError(), ESPIPE);
        closeHandle(handle);
    }

    const QString socketPath = dir.filePath(QStringLiteral("sock"));
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketName = local(socketPath);
    // sun_path is a short fixed array, and a deep temporary folder could exceed it. The strict
    // comparison leaves room for the final zero, which the {} above has already put there.
    QVERIFY(socketName.size() < sizeof address.sun_path);
    std::copy(socketName.begin(), socketName.end(), address.sun_path);
    QCOMPARE(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // bind has created the name in the folder, but a socket cannot be opened by path, so no handle
    // may come back.
    QCOMPARE(openExisting(socketName, FileAccess::Read), InvalidHandle);
    ::close(server);
}

void TestVolumeFile::deviceWithEndlessData()
{
    const FileHandle handle = openExisting("/dev/zero", FileAccess::Read);
    QVERIFY(handle != InvalidHandle);
    std::array<std::uint8_t, 512> block;
    // A pattern other than zero, so a read that reports success without filling the buffer is not
    // taken for one that delivered zeros.
    block.fill(0xAA);
    QVERIFY(readBlock(handle, 2147483647, block));
    QVERIFY(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; }));
    closeHandle(handle);
}

void TestVolumeFile::shortReadAtEnd()
{
    const QString path = dir.filePath(QStringLiteral("short.img"));
    // Two whole blocks and 100 bytes make 1124. From offset 1024 there are 100 bytes left; offset
    // 25600 lies past the end, which is a success with a count of 0 and not an error.
    QVERIFY(writeFixtureFile(path, 2, 100));
    const FileHandle handle = openExisting(local(path), FileAccess::Read);
    QVERIFY(handle != InvalidHandle);
    std::array<std::uint8_t, 512> block{};
    std::size_t count = 0;
    QVERIFY(readAt(handle, block.data(), 512, 2 * 512, count));
    QCOMPARE(count, std::size_t{100});
    QVERIFY(readAt(handle, block.data(), 512, 50 * 512, count)); // past the end: the read is empty
    QCOMPARE(count, std::size_t{0});
    closeHandle(handle);
}

void TestVolumeFile::exclusiveWhileOpen()
{
    const QString path = dir.filePath(QStringLiteral("locked.img"));
    QVERIFY(writeFixtureFile(path, 1));
    const FileHandle first = openExisting(local(path), FileAccess::Read);
    QVERIFY(first != InvalidHandle);
    // Even two read-only openings shut each other out. Closing the first gives up the hold, after
    // which the other mode opens too.
    QCOMPARE(openExisting(local(path), FileAccess::Read), InvalidHandle);
    QCOMPARE(openExisting(local(path), FileAccess::ReadWrite), InvalidHandle);
    closeHandle(first);
    const FileHandle again = openExisting(local(path), FileAccess::ReadWrite);
    QVERIFY(again != InvalidHandle);
    closeHandle(again);
}

void TestVolumeFile::lastBlockOfHugeSparseFile()
{
    // Block 2147483647 starts just below 1 TiB; a sparse file costs no disk space.
    const QString path = dir.filePath(QStringLiteral("sparse.img"));
    // The largest signed 32-bit number, so its byte offset needs 64 bits. The block ends exactly
    // at 2^40, and the ftruncate below puts the end of the file another 1 MiB further on.
    constexpr std::int64_t lastBlock = 2147483647;
    {
        const int fd = ::open(local(path).c_str(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        std::array<std::uint8_t, 512> pattern;
        for (int i = 0; i < 512; ++i)
            pattern[static_cast<std::size_t>(i)] = fixtureByte(lastBlock, i);
        // The block lies inside the file, which goes on past 1 TiB.
        const bool written = ::pwrite(fd, pattern.data(), 512, lastBlock * 512) == 512
                             && ::ftruncate(fd, (std::int64_t{1} << 40) + (1 << 20)) == 0;
        ::close(fd);
        // Decided only after the descriptor is closed, because QSKIP returns from the function at
        // once.
        if (!written)
            QSKIP("this filesystem cannot hold a file of 1 TiB");
    }
    const FileHandle handle = openExisting(local(path), FileAccess::Read);
    QVERIFY(handle != InvalidHandle);
    std::array<std::uint8_t, 512> block{};
    QVERIFY(readBlock(handle, lastBlock, block));
    for (int i = 0; i < 512; ++i)
        QCOMPARE(block[static_cast<std::size_t>(i)], fixtureByte(lastBlock, i));
    closeHandle(handle);
}

void TestVolumeFile::invalidHandle()
{
    char byte = 0;
    std::size_t count = 0;
    QVERIFY(!readAt(InvalidHandle, &byte, 1, 0, count));
    QCOMPARE(lastError(), EBADF);
    closeHandle(InvalidHandle); // ignored
}

void TestVolumeFile::sizeOfWhatIsOpen()
{
    const QString path = dir.filePath(QStringLiteral("sized.img"));
    QVERIFY(writeFixtureFile(path, 3, 100));
    FileHandle handle = openExisting(local(path), FileAccess::Read);
    // Starts at a value that is no size, so the comparison below shows that volumeSize has written
    // it.
    std::int64_t bytes = -1;
    QVERIFY(volumeSize(handle, bytes));
    QCOMPARE(bytes, std::int64_t{3 * 512 + 100});
    closeHandle(handle);

    // A FIFO and a character device have no size; neither has a handle that is not open.
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    QCOMPARE(::mkfifo(local(fifo).c_str(), 0600), 0);
    for (const QString& sizeless : {fifo, QStringLiteral("/dev/zero")}) {
        handle = openExisting(local(sizeless), FileAccess::Read);
        QVERIFY(handle != InvalidHandle);
        QVERIFY(!volumeSize(handle, bytes));
        // Before the first round bytes still held 1636 from the image. A failure has to reset it
        // to 0, so that no caller goes on with an old size.
        QCOMPARE(bytes, std::int64_t{0});
        closeHandle(handle);
    }
    QVERIFY(!volumeSize(InvalidHandle, bytes));
    QCOMPARE(lastError(), EBADF);
}

void TestVolumeFile::sizeOfBlockDevice()
{
    // A loop device over an image of 2049 blocks: its capacity comes from the device.
    const QString image = dir.filePath(QStringLiteral("loop.img"));
    // An odd number of blocks, 1,049,088 bytes in all, so a capacity counted in units of 1024
    // bytes would not match. The last block is number 2048.
    QVERIFY(writeFixtureFile(image, 2049));
    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), image});
    if (!losetup.waitForFinished() || losetup.exitCode() != 0)
        QSKIP("this machine cannot make a loop device (needs root and /dev/loop-control)");
    // losetup prints the name of the device with a line end, which would otherwise become part of
    // the path.
    const QString device = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
    const FileHandle handle = openExisting(local(device), FileAccess::Read);
    std::int64_t bytes = -1;
    // Results are only collected until the device is detached. A failing QVERIFY returns at once
    // and would leave the loop device behind on the machine.
    const bool sized = volumeSize(handle, bytes);
    std::array<std::uint8_t, 512> last{};
    const bool read = readBlock(handle, 2048, last);
    closeHandle(handle);
    QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("--detach"), device});
    QVERIFY(sized);
    QCOMPARE(bytes, std::int64_t{2049 * 512});
    QVERIFY(read);
    QCOMPARE(last[7], fixtureByte(2048, 7));
}

void TestVolumeFile::adoptedDescriptors()
{
    // A descriptor from elsewhere gets the same checks and lock as an open by path.
    const QString path = dir.filePath(QStringLiteral("adopted.img"));
    QVERIFY(writeFixtureFile(path, 4));
    // The descriptor passes into the handle's keeping: closeHandle closes it later, and a refused
    // one is closed by adoptDescriptor, so the inline ::open calls here leak nothing.
    const FileHandle handle = adoptDescriptor(::open(local(path).c_str(), O_RDONLY), FileAccess::Read);
    QVERIFY(handle != InvalidHandle);
    std::array<std::uint8_t, 512> block{};
    QVERIFY(readBlock(handle, 3, block));
    QCOMPARE(block[9], fixtureByte(3, 9));
    // The ::open above did not ask for close-on-exec, so the flag comes from the adoption. It
    // keeps a child program from inheriting the descriptor.
    QCOMPARE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Held: a second one is refused, as a second open by path is.
    QCOMPARE(adoptDescriptor(::open(local(path).c_str(), O_RDONLY), FileAccess::Read), InvalidHandle);
    QCOMPARE(lastError(), EBUSY);
    QCOMPARE(openExisting(local(path), FileAccess::Read), InvalidHandle);
    closeHandle(handle);

    // Read-only means a descriptor that cannot write; it is closed when refused.
    const int writable = ::open(local(path).c_str(), O_RDWR);
    QCOMPARE(adoptDescriptor(writable, FileAccess::Read), InvalidHandle);
    QCOMPARE(lastError(), EACCES);
    // Has to be asked before anything else is opened, since a new descriptor could get the same
    // number and make it look open.
    QCOMPARE(::fcntl(writable, F_GETFD), -1); // closed
    const FileHandle readWrite = adoptDescriptor(::open(local(path).c_str(), O_RDWR), FileAccess::ReadWrite);
    QVERIFY(readWrite != InvalidHandle);
    closeHandle(readWrite);

    // A folder, and no descriptor at all.
    QCOMPARE(adoptDescriptor(::open(local(dir.path()).c_str(), O_RDONLY | O_DIRECTORY), FileAccess::Read),
             InvalidHandle);
    QCOMPARE(lastError(), EISDIR);
    // -1 is what a failed ::open returns, so its result can go straight into adoptDescriptor, as
    // in the calls above.
    QCOMPARE(adoptDescriptor(-1, FileAccess::Read), InvalidHandle);
    QCOMPARE(lastError(), EBADF);
}

QTEST_GUILESS_MAIN(TestVolumeFile)
#include "tst_volumefile.moc"
