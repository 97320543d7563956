#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// A disk image whose reads of chosen blocks are slow or fail, served by the test file system
// (tests/slowfs) in a folder of its own. Its bytes are the fixture blocks, or a disk image's.
// Unmounted, and every read still waiting on it failed, when this object goes.
class SlowDisk {
public:
    struct Options {
        int blocks = 64;
        int extraBytes = 0;
        QList<QPair<qint64, int>> slow; // block, milliseconds each read of it takes
        QList<qint64> failing;          // blocks whose reads fail with EIO
        bool answersInterrupts = true;  // false: a read of a killed reader goes on to its end
        QString image{};                // when set, the disk's bytes are this file's (blocks unused)
        bool holdWrites = false;        // writes to target() wait until releaseWrites()
    };

    explicit SlowDisk(const Options& options);
    ~SlowDisk();
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;

    // Empty once the image is there; otherwise why it is not.
    QString error() const { return failure; }
    // True when this machine cannot have such a disk at all (no FUSE device, or not root):
    // tests are skipped then, and fail on any other error.
    bool unavailable() const { return cannotMount; }
    // The image's path.
    QString file() const;
    // A file beside it that takes writes (and keeps nothing of them).
    QString target() const;
    // Lets the writes to target() that wait, and those to come, return.
    void releaseWrites();
    // Waits until a write to target() has begun, or has returned.
    bool waitForWriteStart(int timeoutMs);
    bool waitForWritten(int timeoutMs);
    // Waits up to `timeoutMs` until the file system has begun a read that starts in `block`,
    // or has answered one (with its bytes or with an error).
    bool waitForReadStart(qint64 block, int timeoutMs);
    bool waitForAnswer(qint64 block, int timeoutMs);
    // How many reads starting in `block` the file system has begun so far.
    int readsOf(qint64 block);

private:
    bool waitForLine(const QList<QByteArray>& lines, int timeoutMs);
    bool waitForLineStarting(const QByteArray& start, int timeoutMs);
    // Waits until a line the file system printed is one `said` takes.
    bool waitFor(const std::function<bool(const QByteArray&)>& said, int timeoutMs);
    QList<QByteArray> lines(); // everything printed so far, a line each

    QTemporaryDir folder;
    QProcess server;
    QString failure;
    bool cannotMount = false;
    QByteArray said; // what the file system printed so far
};
