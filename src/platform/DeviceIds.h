#pragma once

#include <cstdint>
#include <string>

namespace platform {

// What the system's device manager (udev) knows of a block device that tells it from any
// other, whatever its name today: its World Wide Name, and its model and serial number. Empty
// fields where it knows nothing (a loop device, a device mapper volume); for a loop device, the
// file it is attached to.
struct DeviceIds {
    std::string wwn;
    std::string model;
    std::string serial;
    // A loop device: the file it reads (as the kernel names it) and where in it it begins.
    std::string backingFile;
    std::uint64_t backingOffset = 0;
};

// The ids of the block device `device` (its number, as stat gives it).
DeviceIds deviceIds(std::uint64_t device);

} // namespace platform
