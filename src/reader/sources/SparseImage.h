#pragma once

#include "reader/ImageFormat.h"
#include "reader/sources/Source.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reader {

// A virtual machine's disk kept as a file of blocks and a table that says where each block of
// the disk lies in the file, or that it was never written (zeros): a VirtualBox VDI (normal or
// fixed) and a dynamic Virtual PC VHD. Both are read here, from the table, with one pread a
// block at most; no library reads them as fast (libvhdi reads a dynamic VHD a sector at a time)
// and no server is needed. Read from several threads at once.
//
// The formats as their makers describe them: VirtualBox's VDI header 1.1 (little-endian: the
// signature 0xBEDA107F at byte 64, the block map's and the data's offsets, the disk's size, the
// block size, the count of blocks; a map entry 0xFFFFFFFF or 0xFFFFFFFE is a block of zeros);
// the VHD format as its maker documents it (big-endian: the footer at the end
// with its copy at the start, the dynamic header with the block allocation table; a block is
// its sector bitmap, rounded up to a sector, then its data). What qemu-img makes of both is
// what the tests hold them to.
class SparseImage final : public Source {
public:
    struct Opening {
        std::unique_ptr<SparseImage> image; // the disk, when read here
        std::string problem;                // else why it cannot be read: a damaged table
        bool notHere = false;               // or it is no such disk (a fixed or differencing VHD)
    };

    // Reads the headers and the table of `fd` (a file in `format`). The image takes the
    // descriptor over when it opens; else it stays the caller's.
    static Opening open(ImageFormat format, int fd);
    ~SparseImage() override;

    std::int64_t size() const override { return diskSize; }

    // How it is read, for the log.
    std::string way() const;

    const char* whatReadingIs() const override { return "reading the virtual machine's disk"; }

protected:
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    SparseImage() = default;

    // Where block `index`'s data begins in the file, or -1 for a block of zeros.
    std::int64_t blockAt(std::size_t index) const;

    ImageFormat format = ImageFormat::Raw;
    int fd = -1;
    std::int64_t diskSize = 0;
    std::uint32_t blockSize = 0;
    std::int64_t dataStart = 0;  // VDI: where block 0 of the data lies
    std::int64_t bitmapBytes = 0; // VHD: the sector bitmap before each block's data
    std::vector<std::uint32_t> table; // the block map (VDI) or allocation table (VHD), as stored
};

} // namespace reader
