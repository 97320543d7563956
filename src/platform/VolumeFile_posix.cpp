#include "VolumeFile.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
// Checks an open descriptor and locks it for this program alone; closes it on failure.
FileHandle takeOver(int fd);
} // namespace

FileHandle openExisting(const std::string& path, FileAccess access)
{
    // open() would stop at an embedded NUL and open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return InvalidHandle;
    }

    // No O_CREAT or O_TRUNC: only existing paths open and nothing is changed by opening.
    // O_NONBLOCK keeps FIFOs and terminals from stalling the window in open() or read().
    const int mode = access == FileAccess::Read ? O_RDONLY : O_RDWR;
    const int fd = ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return InvalidHandle;
    return takeOver(fd);
}

FileHandle openBeside(const std::string& path, std::uint64_t device, std::uint64_t inode)
{
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return InvalidHandle;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return InvalidHandle;
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if ((device != 0 || inode != 0)
             && ((S_ISBLK(info.st_mode) ? info.st_rdev : info.st_dev) != device || info.st_ino != inode))
        error = ESTALE;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return InvalidHandle;
    }
    return fd;
}

FileHandle adoptDescriptor(int fd, FileAccess access)
{
    if (fd < 0) {
        errno = EBADF;
        return InvalidHandle;
    }
    // A descriptor handed over for reading must not be able to write.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (access == FileAccess::Read && (flags & O_ACCMODE) != O_RDONLY)) {
        const int error = flags < 0 ? errno : EACCES;
        ::close(fd);
        errno = error;
        return InvalidHandle;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return takeOver(fd);
}

namespace {

FileHandle takeOver(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return InvalidHandle;
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return InvalidHandle;
    }

    // Nobody else may use the file while it is open here. Linux has no mandatory sharing
    // modes, so an exclusive advisory lock stands in: it keeps out every program that asks
    // for one, a second copy of this one included. Filesystems without lock support do not
    // prevent the open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        errno = EBUSY;
        return InvalidHandle;
    }
    return fd;
}

} // namespace

bool isBlockDevice(const std::string& path)
{
    struct stat info {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0
           && S_ISBLK(info.st_mode);
}

bool nextStoredData(FileHandle handle, std::int64_t from, std::int64_t& at)
{
    at = -1;
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const off_t found = ::lseek(handle, static_cast<off_t>(from), SEEK_DATA);
    if (found >= 0) {
        at = static_cast<std::int64_t>(found);
        return true;
    }
    return errno == ENXIO; // nothing stored from there on; anything else: not known
}

bool nextHole(FileHandle handle, std::int64_t from, std::int64_t& at)
{
    at = -1;
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const off_t found = ::lseek(handle, static_cast<off_t>(from), SEEK_HOLE);
    if (found < 0)
        return false;
    at = static_cast<std::int64_t>(found);
    return true;
}

bool readAt(FileHandle handle, void* buffer, std::size_t size, std::int64_t offset, std::size_t& count)
{
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
    count = 0;
    auto* bytes = static_cast<char*>(buffer);
    // A read may come back short before the end (a signal, a FUSE file system); the rest is
    // asked for again until the end of the file or an error.
    while (count < size) {
        const ssize_t got = ::pread(handle, bytes + count, size - count,
                                    static_cast<off_t>(offset) + static_cast<off_t>(count));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        count += static_cast<std::size_t>(got);
    }
    return true;
}

int logicalSectorSize(FileHandle handle)
{
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISBLK(info.st_mode))
        return 0;
    int sector = 0;
    if (::ioctl(handle, BLKSSZGET, &sector) != 0 || sector <= 0)
        return 512;
    return sector;
}

bool setDirectReads(FileHandle handle, bool on)
{
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return wanted == flags || ::fcntl(handle, F_SETFL, wanted) == 0;
}

void dropCachedRange(FileHandle handle, std::int64_t offset, std::int64_t length)
{
    ::posix_fadvise(handle, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

void adviseSequential(FileHandle handle)
{
    ::posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool volumeSize(FileHandle handle, std::int64_t& bytes)
{
    bytes = 0;
    struct stat info {};
    if (::fstat(handle, &info) != 0)
        return false;
    if (S_ISREG(info.st_mode)) {
        bytes = info.st_size;
        return true;
    }
    if (S_ISBLK(info.st_mode)) {
        std::uint64_t capacity = 0;
        if (::ioctl(handle, BLKGETSIZE64, &capacity) != 0)
            return false;
        constexpr std::uint64_t largest = static_cast<std::uint64_t>(INT64_MAX);
        bytes = static_cast<std::int64_t>(capacity > largest ? largest : capacity);
        return true;
    }
    errno = ESPIPE; // no size to speak of: reading it is all there is
    return false;
}

FileHandle reopenForReading(FileHandle handle)
{
    if (handle < 0) {
        errno = EBADF;
        return InvalidHandle;
    }
    // The open file behind the descriptor, whatever its path has become since.
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    const int fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? InvalidHandle : fd;
}

FileHandle readOnlyInstead(FileHandle handle)
{
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0)
        return InvalidHandle;
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    const int fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (flags & (O_NONBLOCK | O_DIRECT)));
    const int error = errno;
    ::close(handle); // its lock goes with it
    if (fd < 0) {
        errno = error;
        return InvalidHandle;
    }
    return takeOver(fd);
}

void closeHandle(FileHandle handle)
{
    if (handle != InvalidHandle)
        ::close(handle);
}

int lastError() { return errno; }

} // namespace platform
