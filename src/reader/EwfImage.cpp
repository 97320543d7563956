/*
 * Reads a disk image through libewf from segment files that are already open as descriptors. Each
 * descriptor is wrapped in a Segment, and the static functions serve as libbfio's callbacks for
 * it. `open` puts the wrapped segments in a pool, has libewf open that pool, and notes the media
 * size and sector size. `readAt` then serves reads by offset, one at a time under a lock, because
 * calls share the one libewf handle. Writing is refused throughout.
 */
#include "reader/EwfImage.h"

// libewf carries its own copy of libbfio and exports it: the handles below are made with the
// copy libewf uses (libbfio-dev's header describes its interface).
#define LIBEWF_HAVE_BFIO
#include <libbfio.h>
#include <libewf.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace reader {

namespace {

// One segment file, read at the position libbfio keeps for it.
struct Segment {
    int fd = -1;
    bool owner = false; // the first of its copies closes the descriptor
    // Kept here rather than in the descriptor: reads use pread, so copies sharing one descriptor
    // don't move each other's position.
    off64_t position = 0;
};

Segment* segmentOf(intptr_t* handle) { return reinterpret_cast<Segment*>(handle); }

// Called when libbfio drops a handle. This is where an owned descriptor is closed; a clone leaves
// it open for the owner.
int freeSegment(intptr_t** handle, libbfio_error_t**)
{
    Segment* segment = segmentOf(*handle);
    if (segment && segment->owner)
        ::close(segment->fd);
    delete segment;
    *handle = nullptr;
    return 1;
}

// The copy borrows the descriptor and starts at position 0, so it can read only as long as the
// owning Segment lives.
int cloneSegment(intptr_t** copy, intptr_t* source, libbfio_error_t**)
{
    *copy = reinterpret_cast<intptr_t*>(new Segment{segmentOf(source)->fd, false, 0});
    return 1;
}

int openSegment(intptr_t*, int flags, libbfio_error_t**) { return (flags & LIBBFIO_ACCESS_FLAG_WRITE) ? -1 : 1; }
// Leaves the descriptor open, since it can't be reopened from here by name; a later open on the
// same Segment goes on working.
int closeSegment(intptr_t*, libbfio_error_t**) { return 0; }

ssize_t readSegment(intptr_t* handle, uint8_t* buffer, size_t size, libbfio_error_t**)
{
    Segment* segment = segmentOf(handle);
    size_t done = 0;
    // pread may return less than asked, so it is repeated until the buffer is full or the file
    // ends. At the end the short count is returned, and on failure the position stays where it
    // was.
    while (done < size) {
        const ssize_t got = ::pread(segment->fd, buffer + done, size - done, segment->position + static_cast<off64_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    segment->position += static_cast<off64_t>(done);
    return static_cast<ssize_t>(done);
}

ssize_t refuseWrite(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }

int fileSize(int fd, size64_t* size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    *size = static_cast<size64_t>(st.st_size);
    return 1;
}

// Any `whence` other than SEEK_CUR and SEEK_END counts from the start. With a 1000-byte file,
// SEEK_END and -100 give 900. A position past the end is accepted, and a read there returns 0.
off64_t seekSegment(intptr_t* handle, off64_t offset, int whence, libbfio_error_t**)
{
    Segment* segment = segmentOf(handle);
    off64_t base = 0;
    if (whence == SEEK_CUR) {
        base = segment->position;
    } else if (whence == SEEK_END) {
        size64_t size = 0;
        if (fileSize(segment->fd, &size) != 1)
            return -1;
        base = static_cast<off64_t>(size);
    }
    if (base + offset < 0)
        return -1;
    segment->position = base + offset;
    return segment->position;
}

int segmentExists(intptr_t*, libbfio_error_t**) { return 1; }
int segmentOpen(intptr_t*, libbfio_error_t**) { return 1; }
int segmentSize(intptr_t* handle, size64_t* size, libbfio_error_t**) { return fileSize(segmentOf(handle)->fd, size); }

// Takes over `error` and frees it on each path, so the caller must not use it afterwards.
std::string describe(libewf_error_t* error)
{
    char text[512] = {};
    if (error && libewf_error_sprint(error, text, sizeof text) > 0) {
        libewf_error_free(&error);
        // libewf's backtrace puts the innermost reason last, one line each.
        std::string all(text);
        // Trailing newlines and dots go first, or the search below would find the final newline
        // and return an empty line: "a\nb.\n" becomes "b".
        while (!all.empty() && (all.back() == '\n' || all.back() == '.'))
            all.pop_back();
        const std::size_t line = all.find_last_of('\n');
        return line == std::string::npos ? all : all.substr(line + 1);
    }
    if (error)
        libewf_error_free(&error);
    return "libewf cannot read it";
}

} // namespace

struct EwfImage::Library {
    libewf_handle_t* handle = nullptr;
    libbfio_pool_t* pool = nullptr;
    ~Library()
    {
        // The handle goes before the pool, because it reads through the pool's segments.
        if (handle) {
            libewf_handle_close(handle, nullptr);
            libewf_handle_free(&handle, nullptr);
        }
        if (pool)
            libbfio_pool_free(&pool, nullptr);
    }
};

// Takes ownership of all the descriptors, whether it succeeds or returns null with `problem` set.
std::unique_ptr<EwfImage> EwfImage::open(const std::vector<int>& segments, std::string& problem)
{
    std::unique_ptr<EwfImage> image(new EwfImage);
    image->library = std::make_unique<Library>();
    Library& lib = *image->library;
    // Descriptors before `taken` belong to a Segment that will close them; `closeRest` closes
    // those from `taken` on.
    std::size_t taken = 0;
    auto closeRest = [&] {
        for (std::size_t i = taken; i < segments.size(); ++i)
            ::close(segments[i]);
    };
    if (libbfio_pool_initialize(&lib.pool, 0, 0, nullptr) != 1) {
        closeRest();
        problem = "libewf cannot be set up";
        return nullptr;
    }
    for (; taken < segments.size(); ++taken) {
        auto* segment = new Segment{segments[taken], true, 0};
        libbfio_handle_t* handle = nullptr;
        if (libbfio_handle_initialize(&handle, reinterpret_cast<intptr_t*>(segment), freeSegment, cloneSegment,
                                      openSegment, closeSegment, readSegment, refuseWrite, seekSegment, segmentExists,
                                      segmentOpen, segmentSize, LIBBFIO_FLAG_IO_HANDLE_MANAGED, nullptr)
            != 1) {
            // A plain delete doesn't close the descriptor, and `taken` still points at it, so
            // `closeRest` closes it along with the later ones.
            delete segment;
            closeRest();
            problem = "libewf cannot be set up";
            return nullptr;
        }
        int entry = 0;
        if (libbfio_pool_append_handle(lib.pool, &entry, handle, LIBBFIO_OPEN_READ, nullptr) != 1) {
            // Freeing the managed handle runs `freeSegment`, which closes this descriptor. `taken`
            // therefore moves past it first, so that `closeRest` doesn't close it twice.
            libbfio_handle_free(&handle, nullptr);
            ++taken;
            closeRest();
            problem = "libewf cannot be set up";
            return nullptr;
        }
    }
    libewf_error_t* error = nullptr;
    if (libewf_handle_initialize(&lib.handle, &error) != 1) {
        problem = describe(error);
        return nullptr;
    }
    if (libewf_handle_open_file_io_pool(lib.handle, lib.pool, LIBEWF_OPEN_READ, &error) != 1) {
        problem = describe(error);
        // Freed here, which also nulls the pointer, so ~Library doesn't call close on a handle
        // that never opened.
        libewf_handle_free(&lib.handle, nullptr);
        return nullptr;
    }
    size64_t media = 0;
    std::uint32_t sector = 0;
    if (libewf_handle_get_media_size(lib.handle, &media, &error) != 1) {
        problem = describe(error);
        return nullptr;
    }
    // A size of 0 is not accepted, as `readAt` divides by `sectorBytes`; its initial value then
    // stays.
    if (libewf_handle_get_bytes_per_sector(lib.handle, &sector, nullptr) == 1 && sector > 0)
        image->sectorBytes = sector;
    image->mediaSize = static_cast<std::int64_t>(std::min<size64_t>(media, INT64_MAX));
    return image;
}

EwfImage::~EwfImage() = default;

// Returns the bytes read, 0 at or past the end of the media, or -1 with `error` set.
long long EwfImage::readAt(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    error = 0;
    if (offset < 0) {
        error = EINVAL;
        return -1;
    }
    if (offset >= mediaSize)
        return 0;
    length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), mediaSize - offset));
    // Held over the checksum queries too, since they use the same handle as the read.
    std::lock_guard lock(reading);
    libewf_error_t* failure = nullptr;
    const ssize_t got = libewf_handle_read_random(library->handle, buffer, length, offset, &failure);
    if (got < 0) {
        libewf_error_free(&failure);
        error = EIO;
        return -1;
    }
    // A chunk whose checksum fails is given out all the same and remembered: bytes that are
    // known to be wrong are not shown as the disk's.
    std::uint32_t count = 0;
    if (libewf_handle_get_number_of_checksum_errors(library->handle, &count, nullptr) == 1) {
        // Sectors touched, both inclusive: with 512-byte sectors, 100 bytes at offset 1000 touch
        // sectors 1 to 2.
        const std::int64_t first = offset / sectorBytes;
        const std::int64_t last = (offset + got - 1) / sectorBytes;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t start = 0;
            std::uint64_t sectors = 0;
            if (libewf_handle_get_checksum_error(library->handle, i, &start, &sectors, nullptr) != 1)
                continue;
            // The failed range ends before `start + sectors`, so one that stops right at `first`
            // doesn't count. A single overlapping sector fails the whole read, even if its other
            // sectors are good.
            if (static_cast<std::int64_t>(start) <= last && static_cast<std::int64_t>(start + sectors) > first) {
                error = EBADMSG;
                return -1;
            }
        }
    }
    return got;
}

} // namespace reader
