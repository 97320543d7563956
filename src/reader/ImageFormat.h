#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reader {

// What a file holds, told by its magic numbers, never by its name.
enum class ImageFormat : std::uint8_t {
    Raw,   // the disk's bytes as they are
    Ewf,   // Expert Witness (E01), read through libewf
    Qcow,  // QEMU copy-on-write, version 1
    Qcow2, // QEMU copy-on-write, versions 2 and 3
    Vmdk,  // VMware: a sparse extent, or a text descriptor naming its extents
    Vhdx,
    Vhd,   // Virtual PC: dynamic (header at the start) or fixed (footer only)
    Vdi,   // VirtualBox
};

// The format of a file whose first bytes are `head` (`headLength` of them, up to 512) and
// whose last 512 bytes are `tail` (null when it has none, as a file shorter than that).
ImageFormat detectFormat(const std::uint8_t* head, std::size_t headLength, const std::uint8_t* tail);

// What the open file `fd` holds, by its first and last bytes (Raw for anything but a regular
// file: a failing disk may take minutes over its first sector, and no image lives on one
// unwrapped).
ImageFormat formatOfFile(int fd);

// The name people know the format by ("qcow2", "VMDK", "E01"), empty for Raw.
std::string formatName(ImageFormat format);

// qemu's name for the format (its -f), empty for the formats read here without qemu-nbd.
std::string qemuDriver(ImageFormat format);

} // namespace reader
