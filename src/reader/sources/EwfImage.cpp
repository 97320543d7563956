/*
 * Reads an Expert Witness image through libewf, from segment descriptors that are already open.
 * Opening wraps each descriptor in a handle, gathers the handles in a pool and opens the image on
 * that pool. Reads and stored hashes then go through the one libewf handle, under one lock. A read
 * that touches sectors with a failed checksum gives an error instead of bytes.
 */
#include "reader/sources/EwfImage.h"

#include "reader/BfioFile.h"
#include "reader/ImageLibraries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace reader {

struct EwfImage::Library {
    const imagelibs::Ewf& ewf;
    libewf_handle_t* handle = nullptr;
    libbfio_pool_t* pool = nullptr;
    explicit Library(const imagelibs::Ewf& ewf)
        : ewf(ewf)
    {
    }
    ~Library()
    {
        // The image handle goes before the pool, because it was opened on the pool and may still
        // use it while closing.
        if (handle) {
            ewf.close(handle, nullptr);
            ewf.free(&handle, nullptr);
        }
        if (pool)
            ewf.bfio.poolFree(&pool, nullptr);
    }
};

std::unique_ptr<EwfImage> EwfImage::open(const std::vector<int>& segments, std::string& problem)
{
    // Index of the first descriptor not yet handed over: a failure closes from here on, and those
    // before it belong to the pool.
    std::size_t taken = 0;
    auto closeRest = [&] {
        for (std::size_t i = taken; i < segments.size(); ++i)
            ::close(segments[i]);
    };
    const imagelibs::Ewf* ewf = imagelibs::ewf();
    if (!ewf) {
        closeRest();
        problem = "libewf is not installed (the package libewf2)";
        return nullptr;
    }
    auto describe = [ewf](libewf_error_t* error) { return imagelibs::describe(*ewf, error, "libewf cannot read it"); };
    std::unique_ptr<EwfImage> image(new EwfImage);
    // From here the image owns the pool and the handle, so an early return releases them through
    // the Library destructor.
    image->library = std::make_unique<Library>(*ewf);
    Library& lib = *image->library;
    if (ewf->bfio.poolInitialize(&lib.pool, 0, 0, nullptr) != 1) {
        closeRest();
        problem = "libewf cannot be set up";
        return nullptr;
    }
    for (; taken < segments.size(); ++taken) {
        libbfio_handle_t* handle = bfioHandleFor(ewf->bfio, segments[taken], true);
        if (!handle) {
            closeRest();
            problem = "libewf cannot be set up";
            return nullptr;
        }
        int entry = 0;
        if (ewf->bfio.poolAppendHandle(lib.pool, &entry, handle, LIBBFIO_OPEN_READ, nullptr) != 1) {
            ewf->bfio.handleFree(&handle, nullptr);
            // This descriptor went with the handle just freed; closing it again could hit an
            // unrelated file that was given the same number.
            ++taken;
            closeRest();
            problem = "libewf cannot be set up";
            return nullptr;
        }
    }
    libewf_error_t* error = nullptr;
    if (ewf->handleInitialize(&lib.handle, &error) != 1) {
        problem = describe(error);
        return nullptr;
    }
    if (ewf->openFileIoPool(lib.handle, lib.pool, LIBEWF_OPEN_READ, &error) != 1) {
        problem = describe(error);
        // Freeing also sets the handle to null, so the Library destructor does not close one that
        // was never opened.
        ewf->free(&lib.handle, nullptr);
        return nullptr;
    }
    size64_t media = 0;
    std::uint32_t sector = 0;
    if (ewf->mediaSize(lib.handle, &media, &error) != 1) {
        problem = describe(error);
        return nullptr;
    }
    // Without a usable answer the default of 512 bytes stays, and readInside never divides by 0.
    if (ewf->bytesPerSector(lib.handle, &sector, nullptr) == 1 && sector > 0)
        image->sectorBytes = sector;
    image->mediaSize = static_cast<std::int64_t>(std::min<size64_t>(media, INT64_MAX));
    return image;
}

// Defined here because unique_ptr can only delete Library where the type is complete.
EwfImage::~EwfImage() = default;

long long EwfImage::readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    // Held through the checksum lookup too, as the list of errors belongs to the same handle as
    // the read.
    std::lock_guard lock(reading);
    const imagelibs::Ewf& ewf = library->ewf;
    libewf_error_t* failure = nullptr;
    const ssize_t got = ewf.readRandom(library->handle, buffer, length, offset, &failure);
    if (got < 0) {
        ewf.errorFree(&failure);
        error = EIO;
        return -1;
    }
    // A chunk whose checksum fails is given out all the same and remembered: bytes that are
    // known to be wrong are not shown as the disk's.
    std::uint32_t count = 0;
    if (ewf.checksumErrors(library->handle, &count, nullptr) == 1) {
        // Sectors touched by the read, both inclusive: with 512-byte sectors, 100 bytes at offset
        // 1000 touch sectors 1 to 2.
        const std::int64_t first = offset / sectorBytes;
        const std::int64_t last = (offset + got - 1) / sectorBytes;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t start = 0;
            std::uint64_t sectors = 0;
            if (ewf.checksumError(library->handle, i, &start, &sectors, nullptr) != 1)
                continue;
            // The list also holds errors from earlier reads, so only overlapping ranges count: for
            // sectors 1 to 2, a range starting at 2 fails the read and one starting at 3 does not.
            if (static_cast<std::int64_t>(start) <= last && static_cast<std::int64_t>(start + sectors) > first) {
                error = EBADMSG;
                return -1;
            }
        }
    }
    return got;
}

protocol::StoredHashes EwfImage::storedHashes() const
{
    protocol::StoredHashes stored;
    const imagelibs::Ewf& ewf = library->ewf;
    std::lock_guard lock(reading);
    std::uint8_t md5[16] = {};
    std::uint8_t sha1[20] = {};
    // 1: the image has it; 0: it has none; -1: it cannot be read.
    if (ewf.md5Hash && ewf.md5Hash(library->handle, md5, sizeof md5, nullptr) == 1)
        stored.md5.assign(md5, md5 + sizeof md5);
    // The function itself may be absent from the loaded library; the hash then stays empty, as
    // when the image has none.
    if (ewf.sha1Hash && ewf.sha1Hash(library->handle, sha1, sizeof sha1, nullptr) == 1)
        stored.sha1.assign(sha1, sha1 + sizeof sha1);
    return stored;
}

} // namespace reader
