#pragma once

#include <cstdint>
#include <string>

namespace platform {

// What the system's device manager (udev) knows of a block device that tells it from any
// other, whatever its name today: its World Wide Name, and its model and serial number. Empty
// fields where it knows nothing (a loop device, a device mapper volume).
struct DeviceIds {
    std::string wwn;
    std::string model;
    std::string serial;
};

// The ids of the block device `device` (its number, as stat gives it).
DeviceIds deviceIds(std::uint64_t device);

} // namespace platform
