#include "reader/BfioFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace reader {

namespace {

// One file, read at the position libbfio keeps for it.
struct File {
    int fd = -1;
    bool owner = false; // the first of its copies closes the descriptor, if it is to
    off64_t position = 0;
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
    *copy = reinterpret_cast<intptr_t*>(new File{fileOf(source)->fd, false, 0});
    return 1;
}

int openFile(intptr_t*, int flags, libbfio_error_t**) { return (flags & LIBBFIO_ACCESS_FLAG_WRITE) ? -1 : 1; }
int closeFile(intptr_t*, libbfio_error_t**) { return 0; }

ssize_t readFile(intptr_t* handle, uint8_t* buffer, size_t size, libbfio_error_t**)
{
    File* file = fileOf(handle);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(file->fd, buffer + done, size - done, file->position + static_cast<off64_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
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
    auto* file = new File{fd, owner, 0};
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
