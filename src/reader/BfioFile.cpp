#include "reader/BfioFile.h"

#include "platform/VolumeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace reader {

namespace {

// The libraries read an image's tables in small pieces (a VHD's sector bitmap a few bytes at a
// time): those come from a window of the file read whole, one system call for many of them.
constexpr std::size_t WindowBytes = 64 * 1024;

// One file, read at the position libbfio keeps for it.
struct File {
    int fd = -1;
    bool owner = false; // the first of its copies closes the descriptor, if it is to
    off64_t position = 0;
    std::vector<uint8_t> window;
    off64_t windowStart = 0;
    std::size_t windowLength = 0; // bytes of the window read (fewer at the end of the file)
};

File* fileOf(intptr_t* handle) { return reinterpret_cast<File*>(handle); }

int freeFile(intptr_t** handle, libbfio_error_t**)
{
    File* file = fileOf(*handle);
    if (file && file->owner)
        ::close(file->fd);
    delete file;
    *handle = nullptr;
    return 1;
}

int cloneFile(intptr_t** copy, intptr_t* source, libbfio_error_t**)
{
    auto* file = new File;
    file->fd = fileOf(source)->fd;
    *copy = reinterpret_cast<intptr_t*>(file);
    return 1;
}

int openFile(intptr_t*, int flags, libbfio_error_t**) { return (flags & LIBBFIO_ACCESS_FLAG_WRITE) ? -1 : 1; }
int closeFile(intptr_t*, libbfio_error_t**) { return 0; }

// Reads `size` bytes at `at` straight from the file: the bytes read, or -1.
ssize_t readDirect(int fd, uint8_t* buffer, size_t size, off64_t at)
{
    std::size_t done = 0;
    if (!platform::readAt(fd, buffer, size, at, done))
        return -1;
    return static_cast<ssize_t>(done);
}

ssize_t readFile(intptr_t* handle, uint8_t* buffer, size_t size, libbfio_error_t**)
{
    File* file = fileOf(handle);
    if (size >= WindowBytes) {
        const ssize_t got = readDirect(file->fd, buffer, size, file->position);
        if (got > 0)
            file->position += got;
        return got;
    }
    size_t done = 0;
    while (done < size) {
        const off64_t at = file->position + static_cast<off64_t>(done);
        if (at < file->windowStart || at >= file->windowStart + static_cast<off64_t>(file->windowLength)) {
            file->window.resize(WindowBytes);
            file->windowStart = at - at % static_cast<off64_t>(WindowBytes);
            const ssize_t got = readDirect(file->fd, file->window.data(), WindowBytes, file->windowStart);
            file->windowLength = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (got < 0)
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            if (at >= file->windowStart + static_cast<off64_t>(file->windowLength))
                break; // the end of the file
        }
        const auto offset = static_cast<std::size_t>(at - file->windowStart);
        const std::size_t take = std::min(size - done, file->windowLength - offset);
        std::memcpy(buffer + done, file->window.data() + offset, take);
        done += take;
    }
    file->position += static_cast<off64_t>(done);
    return static_cast<ssize_t>(done);
}

ssize_t refuseWrite(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }

int sizeOf(int fd, size64_t* size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    *size = static_cast<size64_t>(st.st_size);
    return 1;
}

off64_t seekFile(intptr_t* handle, off64_t offset, int whence, libbfio_error_t**)
{
    File* file = fileOf(handle);
    off64_t base = 0;
    if (whence == SEEK_CUR) {
        base = file->position;
    } else if (whence == SEEK_END) {
        size64_t size = 0;
        if (sizeOf(file->fd, &size) != 1)
            return -1;
        base = static_cast<off64_t>(size);
    }
    if (base + offset < 0)
        return -1;
    file->position = base + offset;
    return file->position;
}

int fileExists(intptr_t*, libbfio_error_t**) { return 1; }
int fileIsOpen(intptr_t*, libbfio_error_t**) { return 1; }
int fileSize(intptr_t* handle, size64_t* size, libbfio_error_t**) { return sizeOf(fileOf(handle)->fd, size); }

} // namespace

libbfio_handle_t* bfioHandleFor(const imagelibs::Bfio& bfio, int fd, bool owner)
{
    auto* file = new File;
    file->fd = fd;
    file->owner = owner;
    libbfio_handle_t* handle = nullptr;
    if (bfio.handleInitialize(&handle, reinterpret_cast<intptr_t*>(file), freeFile, cloneFile, openFile, closeFile, readFile,
                              refuseWrite, seekFile, fileExists, fileIsOpen, fileSize, LIBBFIO_FLAG_IO_HANDLE_MANAGED, nullptr)
        != 1) {
        delete file;
        return nullptr;
    }
    return handle;
}

} // namespace reader
