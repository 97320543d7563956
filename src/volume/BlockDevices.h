#pragma once

#include <string>
#include <vector>

// The machine's block devices, for suggesting paths to open: each with a short description of
// its size, model and mount point, where known.
struct BlockDevice {
    std::string path;        // "/dev/sda1"
    std::string description; // "512.0 MB, EFI, mounted on /boot"
};

// The devices that `sysClassBlock` (normally "/sys/class/block") lists, sorted by name; those
// of size 0 (an unused loop device, an empty drive) are left out. `mountInfo` is the text of
// /proc/self/mountinfo, which tells where each device is mounted; `byLabel` (normally
// "/dev/disk/by-label", made by udev) links each filesystem label to its device.
std::vector<BlockDevice> listBlockDevices(const std::string& sysClassBlock, const std::string& mountInfo,
                                          const std::string& byLabel = "/dev/disk/by-label");

// A size in bytes as people read it: "0 bytes", "512 bytes", "2.0 MB", "4.4 TB" (powers of 1000).
std::string readableSize(unsigned long long bytes);
