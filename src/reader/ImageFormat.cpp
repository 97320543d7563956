/*
 * Tells image formats apart by their signature bytes and maps each format to its names. For an
 * open file, up to 512 bytes are read from either end and passed to a comparison that does no I/O
 * of its own. Raw is the answer when no signature fits, and also when the file cannot be read, so
 * it does not prove that a read succeeded.
 */
#include "reader/ImageFormat.h"

#include "platform/VolumeFile.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace reader {

namespace {

// The length is checked first, so a short head fails to match instead of being read past its end.
bool at(const std::uint8_t* bytes, std::size_t length, std::size_t offset, const char* magic, std::size_t size)
{
    return offset + size <= length && std::memcmp(bytes + offset, magic, size) == 0;
}

} // namespace

ImageFormat detectFormat(const std::uint8_t* head, std::size_t length, const std::uint8_t* tail)
{
    if (at(head, length, 0, "EVF\x09\x0d\x0a\xff\x00", 8))
        return ImageFormat::Ewf;
    if (at(head, length, 0, "QFI\xfb", 4)) {
        // A big-endian version number follows the magic.
        const bool version1 = length >= 8 && head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] == 1;
        // Only version 1 is singled out: version bytes 0 0 0 3, or a head too short to hold them,
        // give Qcow2.
        return version1 ? ImageFormat::Qcow : ImageFormat::Qcow2;
    }
    if (at(head, length, 0, "KDMV", 4) || at(head, length, 0, "COWD", 4)
        || at(head, length, 0, "# Disk DescriptorFile", 21))
        return ImageFormat::Vmdk;
    if (at(head, length, 0, "vhdxfile", 8))
        return ImageFormat::Vhdx;
    if (at(head, length, 0, "conectix", 8))
        return ImageFormat::Vhd;
    // VirtualBox: a text line, then the signature 0xbeda107f (little-endian) at byte 64.
    if (at(head, length, 64, "\x7f\x10\xda\xbe", 4))
        return ImageFormat::Vdi;
    // A fixed VHD is the disk's bytes followed by a 512-byte footer.
    if (tail && std::memcmp(tail, "conectix", 8) == 0)
        return ImageFormat::Vhd;
    return ImageFormat::Raw;
}

std::string formatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Raw: return {};
    case ImageFormat::Ewf: return "E01";
    case ImageFormat::Qcow: return "qcow";
    case ImageFormat::Qcow2: return "qcow2";
    case ImageFormat::Vmdk: return "VMDK";
    case ImageFormat::Vhdx: return "VHDX";
    case ImageFormat::Vhd: return "VHD";
    case ImageFormat::Vdi: return "VDI";
    }
    // Reached only by a value outside the enumeration. With no default above, compilers can warn
    // when a new format has no name.
    return {};
}

std::string qemuDriver(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Qcow: return "qcow";
    case ImageFormat::Qcow2: return "qcow2";
    case ImageFormat::Vmdk: return "vmdk";
    case ImageFormat::Vhdx: return "vhdx";
    case ImageFormat::Vhd: return "vpc";
    case ImageFormat::Vdi: return "vdi";
    default: return {};
    }
}

ImageFormat formatOfFile(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ImageFormat::Raw;
    std::uint8_t head[512] = {};
    std::uint8_t tail[512] = {};
    std::size_t got = 0;
    if (!platform::readAt(fd, head, sizeof head, 0, got) || got == 0)
        return ImageFormat::Raw;
    std::size_t gotTail = 0;
    // From 1024 bytes on the tail cannot overlap the head: at exactly 1024 it starts at byte 512.
    // A short read counts as no tail, so a partly filled buffer is never compared.
    const bool hasTail = st.st_size >= 1024 && platform::readAt(fd, tail, sizeof tail, st.st_size - 512, gotTail) && gotTail == 512;
    return detectFormat(head, got, hasTail ? tail : nullptr);
}

} // namespace reader
