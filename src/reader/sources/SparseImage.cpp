#include "reader/sources/SparseImage.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace reader {

namespace {

// The largest table read: 64 Mi entries (256 MiB), a VDI of 64 TiB in blocks of 1 MiB; a VHD's
// table is far smaller (2 TiB at most).
constexpr std::uint64_t MaxEntries = std::uint64_t(1) << 26;
constexpr std::uint32_t VdiSignature = 0xBEDA107F;
constexpr std::uint32_t VdiVersion11 = 0x00010001;
constexpr std::uint32_t VdiFree = 0xFFFFFFFF; // never written
constexpr std::uint32_t VdiZero = 0xFFFFFFFE; // discarded: reads as zeros
constexpr std::uint32_t VhdUnused = 0xFFFFFFFF;
constexpr std::uint32_t VhdDynamic = 3;

std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// `length` bytes at `at`: false at an error (errno says which) or at the file's end (errno 0
// when it was 0 before).
bool readWhole(int fd, void* buffer, std::size_t length, std::int64_t at)
{
    auto* into = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool powerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A VHD footer's or dynamic header's checksum: the ones' complement of the sum of its bytes,
// the checksum's own four taken as zeros.
bool vhdChecksumHolds(const std::uint8_t* bytes, std::size_t length, std::size_t checksumAt)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (i < checksumAt || i >= checksumAt + 4)
            sum += bytes[i];
    return ~sum == be32(bytes + checksumAt);
}

// The table of `count` entries of 4 bytes at `at`, which must lie inside the file.
bool readTable(int fd, std::int64_t at, std::uint64_t count, std::int64_t fileSize, std::vector<std::uint32_t>& table)
{
    if (count > MaxEntries || at < 0 || at > fileSize || count * 4 > static_cast<std::uint64_t>(fileSize - at))
        return false;
    table.resize(count);
    return readWhole(fd, table.data(), count * 4, at);
}

} // namespace

SparseImage::Opening SparseImage::open(ImageFormat format, int fd)
{
    Opening result;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.notHere = true;
        return result;
    }
    const std::int64_t fileSize = st.st_size;
    std::unique_ptr<SparseImage> image(new SparseImage);
    image->format = format;
    if (format == ImageFormat::Vdi) {
        std::uint8_t header[512] = {};
        if (fileSize < 0x190 || !readWhole(fd, header, sizeof header < std::size_t(fileSize) ? sizeof header : std::size_t(fileSize), 0)) {
            result.problem = "its header cannot be read";
            return result;
        }
        if (le32(header + 0x40) != VdiSignature || le32(header + 0x44) != VdiVersion11) {
            result.problem = "its header is not of version 1.1, the one read here";
            return result;
        }
        const std::uint32_t type = le32(header + 0x4C);
        if (type == 4) {
            result.problem = "it is a differencing image, and its parent is not read";
            return result;
        }
        if (type != 1 && type != 2) {
            result.problem = "its header names an image type (" + std::to_string(type) + ") that is not read here";
            return result;
        }
        const std::uint32_t mapAt = le32(header + 0x154);
        const std::uint32_t dataAt = le32(header + 0x158);
        const std::uint64_t disk = le64(header + 0x170);
        const std::uint32_t block = le32(header + 0x178);
        const std::uint32_t extra = le32(header + 0x17C);
        const std::uint32_t blocks = le32(header + 0x180);
        if (!powerOfTwo(block) || block < 512 || block > (256u << 20) || extra != 0) {
            result.problem = "its header gives a block size that is not read here";
            return result;
        }
        if (disk > std::uint64_t(blocks) * block || disk > std::uint64_t(INT64_MAX)) {
            result.problem = "its header gives a disk larger than its blocks";
            return result;
        }
        if (!readTable(fd, mapAt, blocks, fileSize, image->table)) {
            result.problem = "its block map lies beyond the file's end";
            return result;
        }
        for (std::uint32_t& entry : image->table)
            entry = le32(reinterpret_cast<const std::uint8_t*>(&entry));
        image->diskSize = static_cast<std::int64_t>(disk);
        image->blockSize = block;
        image->dataStart = dataAt;
    } else if (format == ImageFormat::Vhd) {
        // The footer at the end; a dynamic disk keeps a copy at the start, taken when the one at
        // the end is broken (a disk cut short).
        std::uint8_t footer[512] = {};
        const auto holds = [&footer] {
            return std::memcmp(footer, "conectix", 8) == 0 && vhdChecksumHolds(footer, sizeof footer, 0x40);
        };
        bool found = fileSize >= 512 && readWhole(fd, footer, sizeof footer, fileSize - 512) && holds();
        if (!found)
            found = fileSize >= 512 && readWhole(fd, footer, sizeof footer, 0) && holds();
        if (!found) {
            result.problem = "neither copy of its footer holds (the signature or the checksum fails)";
            return result;
        }
        if (be32(footer + 0x3C) != VhdDynamic) {
            result.notHere = true; // a fixed or differencing disk: libvhdi reads those
            return result;
        }
        const std::uint64_t headerAt = be64(footer + 0x10);
        const std::uint64_t disk = be64(footer + 0x30);
        std::uint8_t dynamic[1024] = {};
        if (headerAt > std::uint64_t(fileSize) || std::uint64_t(fileSize) - headerAt < sizeof dynamic
            || !readWhole(fd, dynamic, sizeof dynamic, static_cast<std::int64_t>(headerAt))) {
            result.problem = "its dynamic header lies beyond the file's end";
            return result;
        }
        if (std::memcmp(dynamic, "cxsparse", 8) != 0 || !vhdChecksumHolds(dynamic, sizeof dynamic, 0x24)) {
            result.problem = "its dynamic header does not hold (the signature or the checksum fails)";
            return result;
        }
        const std::uint64_t tableAt = be64(dynamic + 0x10);
        const std::uint32_t entries = be32(dynamic + 0x1C);
        const std::uint32_t block = be32(dynamic + 0x20);
        if (!powerOfTwo(block) || block < 512 || block > (256u << 20)) {
            result.problem = "its dynamic header gives a block size that is not read here";
            return result;
        }
        if (disk > std::uint64_t(entries) * block || disk > std::uint64_t(INT64_MAX)) {
            result.problem = "its footer gives a disk larger than its blocks";
            return result;
        }
        if (tableAt > std::uint64_t(INT64_MAX) || !readTable(fd, static_cast<std::int64_t>(tableAt), entries, fileSize, image->table)) {
            result.problem = "its block allocation table lies beyond the file's end";
            return result;
        }
        for (std::uint32_t& entry : image->table)
            entry = be32(reinterpret_cast<const std::uint8_t*>(&entry));
        // The disk's size is the footer's current size, as libvhdi takes it (qemu takes the
        // geometry's for images of some makers; qemu-img's own carry both alike).
        image->diskSize = static_cast<std::int64_t>(disk);
        image->blockSize = block;
        // One bit a sector, in whole sectors.
        image->bitmapBytes = ((block / 512 / 8) + 511) / 512 * 512;
    } else {
        result.notHere = true;
        return result;
    }
    image->fd = fd;
    result.image = std::move(image);
    return result;
}

SparseImage::~SparseImage()
{
    if (fd >= 0)
        ::close(fd);
}

std::string SparseImage::way() const
{
    return format == ImageFormat::Vdi ? "its VDI block map" : "its VHD block allocation table";
}

std::int64_t SparseImage::blockAt(std::size_t index) const
{
    const std::uint32_t entry = table[index];
    if (format == ImageFormat::Vdi)
        return entry == VdiFree || entry == VdiZero ? -1 : dataStart + std::int64_t(entry) * blockSize;
    // A dynamic VHD's block holds what was written to it; qemu-img reads it whole, whatever its
    // bitmap says, and so is it read here.
    return entry == VhdUnused ? -1 : std::int64_t(entry) * 512 + bitmapBytes;
}

long long SparseImage::readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const auto index = static_cast<std::size_t>(at / blockSize);
        const std::int64_t within = at % blockSize;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(blockSize - within, static_cast<std::int64_t>(length - done)));
        const std::int64_t stored = blockAt(index);
        if (stored < 0) {
            std::memset(buffer + done, 0, piece);
        } else {
            // A block whose data the file does not hold is unreadable, not zeros: the image is
            // damaged there (cut short, or its table points past its end).
            errno = 0;
            if (!readWhole(fd, buffer + done, piece, stored + within)) {
                error = errno != 0 ? errno : EIO;
                return -1;
            }
        }
        done += piece;
    }
    return static_cast<long long>(done);
}

} // namespace reader
