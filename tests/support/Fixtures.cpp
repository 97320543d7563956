#include "Fixtures.h"

#include <QFile>
#include <QProcess>

#include <sys/stat.h>

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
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
    if (!losetup.waitForFinished(30000) || losetup.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(losetup.readAllStandardOutput().trimmed());
}

void detachLoop(const QString& device)
{
    if (!device.isEmpty())
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), device});
}

bool writeFixtureFile(const QString& path, int blocks, int extraBytes)
{
    QByteArray data;
    for (int n = 0; n <= blocks; ++n) {
        const int count = n < blocks ? 512 : extraBytes;
        for (int i = 0; i < count; ++i)
            data.append(static_cast<char>(fixtureByte(n, i)));
    }
    return writeFile(path, data);
}

FileState fileState(const QString& path)
{
    FileState state;
    state.bytes = readFile(path);
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        state.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000
                           + info.st_mtim.tv_nsec;
    return state;
}

int descriptorFlags(int fd)
{
    const QByteArray info = readFile(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    for (const QByteArray& line : info.split('\n')) {
        if (line.startsWith("flags:")) {
            bool ok = false;
            const int flags = line.mid(6).trimmed().toInt(&ok, 8);
            return ok ? flags : -1;
        }
    }
    return -1;
}
