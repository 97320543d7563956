#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Byte `i` of block `n` in the fixture files: every block differs from its neighbours.
constexpr std::uint8_t fixtureByte(std::int64_t block, int i)
{
    return static_cast<std::uint8_t>((block * 7 + i) & 0xFF);
}

// The bytes of `blocks` whole fixture blocks, then `extraBytes` bytes of the next one.
QByteArray fixtureBytes(int blocks, int extraBytes = 0);
// Writes `blocks` whole fixture blocks, then `extraBytes` bytes of the next one, to `path`.
bool writeFixtureFile(const QString& path, int blocks, int extraBytes = 0);

// Makes an empty file of `size` bytes that takes no room (a hole); false where the file system
// cannot hold one that large.
bool makeSparseFile(const QString& path, qint64 size);

// Attaches `image` as a loop device with `sectorSize`-byte logical sectors and gives its path;
// empty when this machine cannot (not root, no loop devices). Detach it with detachLoop.
QString attachLoop(const QString& image, int sectorSize);
void detachLoop(const QString& device);

// Writes `bytes` as the whole file; false if that failed.
bool writeFile(const QString& path, const QByteArray& bytes);
// Flips the bits set in `mask` in the bytes of the file at `at` (byte i with mask[i]), so that
// every byte with a bit in the mask is sure to change, whatever it held; false if that failed.
bool flipBytes(const QString& path, qint64 at, const QByteArray& mask);
// The whole file, or an empty array if it cannot be read.
QByteArray readFile(const QString& path);

// The bytes of a file and its modification time in nanoseconds, to prove it untouched.
struct FileState {
    QByteArray bytes;
    std::int64_t modifiedNs = -1;
    bool operator==(const FileState&) const = default;
};
FileState fileState(const QString& path);

// The open flags of this process's descriptor `fd` as the kernel reports them in
// /proc/self/fdinfo (O_DIRECT included), or -1 if they cannot be read.
int descriptorFlags(int fd);

// Whether process `pid` (0: this one) has a descriptor open on `path` (a device or a file).
bool holdsDescriptorOf(const QString& path, qint64 pid = 0);
// The lowest descriptor of process `pid` (0: this one) open on `path` (the first one it was
// given), or -1.
int descriptorOf(const QString& path, qint64 pid = 0);

// The open flags of descriptor `fd` of process `pid`, from /proc/PID/fdinfo, or -1.
int descriptorFlagsOf(qint64 pid, int fd);
