/*
 * Writes, alters and reads back test files, and asks the kernel through /proc which descriptors a
 * process holds and with what flags. The fixture content is computed from block and byte number,
 * so a test can work out any expected byte without keeping a copy. Failures come back as false, an
 * empty value or -1, and the callers decide what they mean. The loop device helpers work as a
 * pair: what attachLoop returns goes to detachLoop.
 */
#include "Fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool flipBytes(const QString& path, qint64 at, const QByteArray& mask)
{
    QFile file(path);
    // ReadWrite keeps the file's content, where WriteOnly alone would truncate it.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(at))
        return false;
    QByteArray bytes = file.read(mask.size());
    // A range that runs past the end of the file is refused before anything is written.
    if (bytes.size() != mask.size())
        return false;
    // XOR undoes itself: 0x41 with mask 0x01 becomes 0x40, and the same call again restores 0x41.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ mask[i]);
    // The read moved the position on, so it has to go back before the changed bytes are written.
    return file.seek(at) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeSparseFile(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

QString attachLoop(const QString& image, int sectorSize)
{
    QProcess losetup;
    losetup.start(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"),
                                              QStringLiteral("--sector-size"), QString::number(sectorSize), image});
    // A losetup that could not start also makes waitForFinished return false, so it needs no check
    // of its own.
    if (!losetup.waitForFinished(30000) || losetup.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(losetup.readAllStandardOutput().trimmed());
}

// An empty name is accepted, so the result of a failed attachLoop can be passed on unchecked.
void detachLoop(const QString& device)
{
    if (!device.isEmpty())
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
}

QByteArray fixtureBytes(int blocks, int extraBytes)
{
    QByteArray data;
    // The loop goes one past the whole blocks, and that last pass adds the partial one. With 40
    // and 100 it gives 40 * 512 + 100 = 20580 bytes, the partial block starting with 40 * 7 & 0xFF
    // = 0x18.
    for (int n = 0; n <= blocks; ++n) {
        const int count = n < blocks ? 512 : extraBytes;
        for (int i = 0; i < count; ++i)
            data.append(static_cast<char>(fixtureByte(n, i)));
    }
    return data;
}

bool writeFixtureFile(const QString& path, int blocks, int extraBytes)
{
    return writeFile(path, fixtureBytes(blocks, extraBytes));
}

FileState fileState(const QString& path)
{
    FileState state;
    state.bytes = readFile(path);
    struct stat info {};
    // If stat fails the time stays -1, so two states of a missing file compare equal.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        state.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000
                           + info.st_mtim.tv_nsec;
    return state;
}

int descriptorFlags(int fd) { return descriptorFlagsOf(QCoreApplication::applicationPid(), fd); }

int descriptorOf(const QString& path, qint64 pid)
{
    const QByteArray folder = pid == 0 ? QByteArray("/proc/self/fd") : "/proc/" + QByteArray::number(pid) + "/fd";
    // The kernel's links name resolved paths, so `path` is resolved too. For a missing file this
    // is empty and matches no link.
    const QByteArray target = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    DIR* listing = ::opendir(folder.constData());
    if (!listing)
        return -1;
    int lowest = -1;
    while (const dirent* entry = ::readdir(listing)) {
        char linked[4096];
        const QByteArray link = folder + '/' + entry->d_name;
        // readlink adds no terminator, so the length it returns bounds the name. The entries "."
        // and ".." are not links and fail here.
        const ssize_t n = ::readlink(link.constData(), linked, sizeof linked);
        const int fd = std::atoi(entry->d_name);
        // readdir promises no order, so the smallest number is kept over the whole listing.
        if (n > 0 && QByteArray(linked, n) == target && (lowest < 0 || fd < lowest))
            lowest = fd;
    }
    ::closedir(listing);
    return lowest;
}

bool holdsDescriptorOf(const QString& path, qint64 pid) { return descriptorOf(path, pid) >= 0; }

int descriptorFlagsOf(qint64 pid, int fd)
{
    const QByteArray info = readFile(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
    for (const QByteArray& line : info.split('\n')) {
        if (line.startsWith("flags:")) {
            bool ok = false;
            // The kernel prints the flags in octal: "0100000" is 32768. The 6 skips "flags:", and
            // trimming drops the tab after it.
            const int flags = line.mid(6).trimmed().toInt(&ok, 8);
            return ok ? flags : -1;
        }
    }
    return -1;
}
