// A VDI's or a dynamic VHD's headers and table, on any bytes: opening never crashes nor reads out
// of bounds, and a disk that opens reads as many bytes as asked (or fails with a reason) at its
// start, its middle and its end. The input is the image file, given as a memory file.
#include "reader/ImageFormat.h"
#include "reader/sources/SparseImage.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("image", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    const reader::ImageFormat format = reader::formatOfFile(fd);
    reader::SparseImage::Opening opening = reader::SparseImage::open(format, fd);
    if (!opening.image) {
        ::close(fd);
        return 0;
    }
    const std::int64_t disk = opening.image->size();
    std::vector<char> buffer(1 << 16);
    for (const std::int64_t at : {std::int64_t(0), disk / 2, disk - 1000, disk - 1}) {
        if (at < 0)
            continue;
        const core::Result<std::size_t> got = opening.image->readAt(at, buffer.data(), buffer.size());
        const std::int64_t expected = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), disk - at);
        if (got && static_cast<std::int64_t>(*got) != expected)
            std::abort(); // whole, or said to fail
        if (!got && got.error() == 0)
            std::abort();
    }
    return 0;
}
