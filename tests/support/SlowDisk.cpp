/*
 * Runs the test file system as a child process mounted on a temporary folder, and follows it
 * through the lines it prints. The constructor turns the options into arguments and returns when
 * the image is visible through the mount, or with `failure` set. The wait methods and readsOf()
 * search all the output gathered so far, and nothing is taken out of it, so a wait also succeeds
 * on a line printed before the call. Control goes the other way only by signal, when held writes
 * are released.
 */
#include "support/SlowDisk.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

SlowDisk::SlowDisk(const Options& options)
{
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")) || ::geteuid() != 0) {
        cannotMount = true;
        failure = QStringLiteral("mounting the test file system needs /dev/fuse and root");
        return;
    }
    QStringList arguments{folder.path()};
    if (options.image.isEmpty())
        arguments << QStringLiteral("--blocks") << QString::number(options.blocks) << QStringLiteral("--extra")
                  << QString::number(options.extraBytes);
    else
        arguments << QStringLiteral("--image") << options.image;
    for (const auto& [block, ms] : options.slow)
        arguments << QStringLiteral("--slow") << QStringLiteral("%1:%2").arg(block).arg(ms);
    for (const qint64 block : options.failing)
        arguments << QStringLiteral("--fail") << QString::number(block);
    if (!options.answersInterrupts)
        arguments << QStringLiteral("--no-interrupts");
    if (options.holdWrites)
        arguments << QStringLiteral("--hold-writes");
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(MORVANE_SLOWFS), arguments);
    if (!server.waitForStarted(10000)) {
        failure = QStringLiteral("the test file system did not start: ") + server.errorString();
        return;
    }
    // Mounted once the image is there, on a file system other than the folder's own.
    struct stat outside {};
    ::stat(QFile::encodeName(folder.path() + QStringLiteral("/..")).constData(), &outside);
    const QDeadlineTimer deadline(10000);
    for (;;) {
        struct stat image {};
        // The comparison is with the device of the parent folder, which stays the same, while the
        // folder's own changes when the mount covers it.
        if (::stat(QFile::encodeName(file()).constData(), &image) == 0 && image.st_dev != outside.st_dev)
            return;
        if (server.state() != QProcess::Running || deadline.hasExpired()) {
            failure = QStringLiteral("the test file system could not be mounted");
            return;
        }
        QThread::msleep(10);
    }
}

SlowDisk::~SlowDisk()
{
    // Nothing was started or mounted in this case, so there is nothing to undo.
    if (cannotMount)
        return;
    // Detach the mount from the tree (also when the server has ended), then end the server:
    // reads still waiting on it fail.
    QProcess umount; // what it says (a mount that never was) is of no interest
    // With -l the mount is detached even while files in it are open; a plain umount would be
    // refused as busy. It has to come before `folder` is destroyed and deletes its directory.
    umount.start(QStringLiteral("umount"), {QStringLiteral("-l"), folder.path()});
    umount.waitForFinished(10000);
    if (server.state() != QProcess::NotRunning) {
        server.kill();
        server.waitForFinished(10000);
    }
}

QString SlowDisk::file() const { return folder.path() + QStringLiteral("/disk.img"); }

QString SlowDisk::target() const { return folder.path() + QStringLiteral("/target.img"); }

void SlowDisk::releaseWrites()
{
    // processId() is 0 when no process runs, and kill() with 0 would signal the test's own process
    // group.
    if (server.state() == QProcess::Running)
        ::kill(static_cast<pid_t>(server.processId()), SIGUSR2);
}

bool SlowDisk::waitForWriteStart(int timeoutMs) { return waitForLineStarting("writing ", timeoutMs); }

bool SlowDisk::waitForWritten(int timeoutMs) { return waitForLineStarting("written ", timeoutMs); }

bool SlowDisk::waitForLineStarting(const QByteArray& start, int timeoutMs)
{
    return waitFor([&start](const QByteArray& line) { return line.startsWith(start); }, timeoutMs);
}

bool SlowDisk::waitForReadStart(qint64 block, int timeoutMs)
{
    return waitForLine({"reading " + QByteArray::number(block)}, timeoutMs);
}

bool SlowDisk::waitForAnswer(qint64 block, int timeoutMs)
{
    // Either outcome ends the wait, so a block set to fail does not run into the timeout.
    return waitForLine({"served " + QByteArray::number(block), "failed " + QByteArray::number(block)}, timeoutMs);
}

int SlowDisk::readsOf(qint64 block)
{
    // A wait of 0 ms takes in what has already arrived without blocking.
    server.waitForReadyRead(0);
    // Whole lines are counted, so "reading 12" does not count for block 1.
    return static_cast<int>(lines().count("reading " + QByteArray::number(block)));
}

QList<QByteArray> SlowDisk::lines()
{
    said += server.readAllStandardOutput();
    // The raw bytes are kept and split anew on each call, so a line that arrives in two pieces is
    // joined again.
    return said.split('\n');
}

bool SlowDisk::waitForLine(const QList<QByteArray>& answers, int timeoutMs)
{
    return waitFor([&answers](const QByteArray& line) { return answers.contains(line); }, timeoutMs);
}

bool SlowDisk::waitFor(const std::function<bool(const QByteArray&)>& said, int timeoutMs)
{
    // In this method `said` is the caller's test and hides the member of that name, which lines()
    // goes on filling.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Looked at before the deadline, so a timeout of 0 still checks the output once.
        for (const QByteArray& line : lines())
            if (said(line))
                return true;
        if (deadline.hasExpired() || server.state() != QProcess::Running)
            return false;
        // Returns early when output arrives; the 50 ms limit brings the loop back to the deadline.
        server.waitForReadyRead(50);
    }
}
