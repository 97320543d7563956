// What lies where, on any bytes: the probe of tables and file systems and the description of
// every block of the image never crash, never read out of bounds, and describe every block
// with a line of its own. The input is a small disk image, given to the probe as a memory file.
#include "parsers/LayoutProbe.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("image", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    // Grown to whole blocks, as a disk is; a table pointing past the end stays past it.
    const std::size_t length = (size + 511) / 512 * 512;
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    const layout::VolumeLayout found = layout::probe(fd, static_cast<std::int64_t>(length));
    ::close(fd);
    for (const layout::Region& region : found.regions())
        if (region.first < 0 || region.last < region.first || region.last >= static_cast<std::int64_t>(length / 512))
            std::abort(); // every region lies on the image
    for (std::int64_t block = 0; block < static_cast<std::int64_t>(length / 512); ++block)
        if (found.describe(block).empty())
            std::abort();
    return 0;
}
