/*
 * Reads a whole file into memory, but only after checking its type and size on the descriptor
 * already opened.
 */
#include "RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct FileDescriptor {
    int fd;
    ~FileDescriptor() { ::close(fd); }
};

} // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::uint64_t maxSize,
                                           bool* missing)
{
    if (missing)
        *missing = false;
    // c_str() would end at the NUL, and open() would then get a different, shorter name.
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat can reject it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Only ENOENT counts as missing, so a caller can treat an absent file as empty without
        // mistaking an unreadable one for it.
        if (missing)
            *missing = errno == ENOENT;
        return std::nullopt;
    }
    const FileDescriptor closer{fd};
    struct stat info {};
    // Asking the descriptor, not the path, ties these checks to the very file read below, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > maxSize) {
        errno = EFBIG;
        return std::nullopt;
    }

    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block, so `content` exceeds `maxSize` by at most one buffer (65536
        // bytes).
        if (content.size() > maxSize) { // grew while being read
            errno = EFBIG;
            return std::nullopt;
        }
    }
    return content;
}

} // namespace platform
