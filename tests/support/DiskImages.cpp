/*
 * Builds disk images by making a sparse file, running a partitioning or formatting tool on it and
 * then laying file systems into it at fixed sectors. Failure travels as text: a later step runs
 * only while the error string is still empty, so the first message is the one the caller gets. The
 * sectors passed to fileSystemAt are written out by hand and must agree with the table the tool
 * makes, since nothing reads that table back. A failed build leaves the image file where it is.
 */
#include "support/DiskImages.h"

#include <QFile>
#include <QProcess>

namespace diskimages {

namespace {

constexpr qint64 MiB = 1024 * 1024;

// WriteOnly truncates, so whatever an earlier file at this path held is gone before resize extends
// it, and the new length reads as zeros.
QString makeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return QStringLiteral("cannot make %1").arg(path);
    return {};
}

} // namespace

QString fileSystemAt(const QString& image, qint64 sector, qint64 size, const QString& mkfs, QStringList arguments)
{
    // The scratch file lies beside the image under a fixed suffix, so a file already there by that
    // name is overwritten and then removed.
    const QString part = image + QStringLiteral(".part");
    QString error = makeSparse(part, size);
    if (error.isEmpty()) {
        arguments << part;
        error = run(mkfs, arguments);
    }
    // dd counts seek in units of bs, so sector 2048 lands at byte 1048576. notrunc keeps the table
    // and the other partitions; sparse skips blocks of zeros, which is right only where the image
    // already reads as zeros, as a fresh one does.
    if (error.isEmpty())
        error = run(QStringLiteral("dd"), {QStringLiteral("if=") + part, QStringLiteral("of=") + image,
                                           QStringLiteral("bs=512"), QStringLiteral("seek=%1").arg(sector),
                                           QStringLiteral("conv=notrunc,sparse"), QStringLiteral("status=none")});
    QFile::remove(part);
    return error;
}

QString run(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(30000))
        return program + QStringLiteral(" is not installed");
    // With its input closed, a tool that asks a question gets end of file instead of waiting until
    // the timeout below.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
    if (output)
        *output = process.readAllStandardOutput();
    return {};
}

QString makeGpt(const QString& path)
{
    QString error = makeSparse(path, 64 * MiB);
    if (error.isEmpty())
        error = run(QStringLiteral("sgdisk"),
                    {QStringLiteral("-n1:2048:+16M"), QStringLiteral("-c1:alpha"), QStringLiteral("-t1:8300"),
                     QStringLiteral("-n2:0:+16M"), QStringLiteral("-c2:beta"), QStringLiteral("-t2:0700"),
                     QStringLiteral("-n3:0:+16M"), QStringLiteral("-c3:gamma"), QStringLiteral("-t3:0700"), path});
    if (error.isEmpty())
        error = fileSystemAt(path, 2048, 16 * MiB, QStringLiteral("mkfs.ext4"),
                             {QStringLiteral("-q"), QStringLiteral("-L"), QStringLiteral("ALPHA")});
    // A start of 0 lets sgdisk take the next free aligned sector. 16 MiB is 32768 sectors, so
    // partition 2 starts at 2048 + 32768 = 34816 and partition 3 at 34816 + 32768 = 67584.
    if (error.isEmpty())
        error = fileSystemAt(path, 34816, 16 * MiB, QStringLiteral("mkfs.vfat"),
                             {QStringLiteral("-n"), QStringLiteral("BETA")});
    if (error.isEmpty())
        error = fileSystemAt(path, 67584, 16 * MiB, QStringLiteral("mkntfs"),
                             {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-L"), QStringLiteral("GAMMA")});
    return error;
}

QString makeMbr(const QString& path)
{
    QString error = makeSparse(path, 64 * MiB);
    if (error.isEmpty()) {
        // sfdisk takes its table from standard input, which run() closes at once, so the process
        // is driven here.
        QProcess sfdisk;
        sfdisk.start(QStringLiteral("sfdisk"), {QStringLiteral("-q"), path});
        if (!sfdisk.waitForStarted(30000))
            return QStringLiteral("sfdisk is not installed");
        // The extended partition ends before sector 120480, inside the image's 131072. Each
        // logical partition leaves a gap in front of it (38912 to 40960 before the second) for the
        // boot record that describes it.
        sfdisk.write("label: dos\nstart=2048, size=16384, type=83\nstart=20480, size=100000, type=5\n"
                     "start=22528, size=16384, type=83\nstart=40960, size=16384, type=c\n");
        // End of input tells sfdisk that the script is complete; without it the wait below would
        // run out.
        sfdisk.closeWriteChannel();
        if (!sfdisk.waitForFinished(60000) || sfdisk.exitCode() != 0)
            return QStringLiteral("sfdisk failed: ") + QString::fromLocal8Bit(sfdisk.readAllStandardError());
    }
    if (error.isEmpty())
        error = fileSystemAt(path, 22528, 16384 * 512, QStringLiteral("mkfs.vfat"),
                             {QStringLiteral("-n"), QStringLiteral("BETA")});
    return error;
}

QString makeExfat(const QString& path)
{
    QString error = makeSparse(path, 8 * MiB);
    if (error.isEmpty())
        error = run(QStringLiteral("mkfs.exfat"), {QStringLiteral("-L"), QStringLiteral("DELTA"), path});
    return error;
}

QString makeSmallExt4(const QString& path)
{
    QString error = makeSparse(path, 16 * MiB);
    if (error.isEmpty())
        error = run(QStringLiteral("sgdisk"), {QStringLiteral("-n1:2048:+10M"), QStringLiteral("-c1:small"),
                                               QStringLiteral("-t1:8300"), path});
    // mkfs sizes the file system by the scratch file and never sees the partition, which is how 8
    // MiB come to lie in a partition of 10.
    if (error.isEmpty())
        error = fileSystemAt(path, 2048, 8 * MiB, QStringLiteral("mkfs.ext4"),
                             {QStringLiteral("-q"), QStringLiteral("-L"), QStringLiteral("SMALL")});
    return error;
}

} // namespace diskimages
