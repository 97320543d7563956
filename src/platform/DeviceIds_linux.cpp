/*
 * Looks a block device up in udev by its number and copies out what identifies it. Missing
 * properties become empty strings, and a failed lookup returns the ids with their defaults. Loop
 * devices are described from sysfs attributes instead of properties.
 */
#include "platform/DeviceIds.h"

#include <libudev.h>

#include <cstdlib>
#include <memory>

namespace platform {

DeviceIds deviceIds(std::uint64_t device)
{
    DeviceIds ids;
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context)
        return ids;
    // Declared after the context, so it is released before it.
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> found(
        udev_device_new_from_devnum(context.get(), 'b', static_cast<dev_t>(device)), &udev_device_unref);
    if (!found)
        return ids;
    auto property = [&](const char* name) {
        const char* value = udev_device_get_property_value(found.get(), name);
        // A std::string must not be built from a null pointer.
        return std::string(value ? value : "");
    };
    ids.wwn = property("ID_WWN_WITH_EXTENSION");
    // The longer form is preferred; the plain one is the fallback.
    if (ids.wwn.empty())
        ids.wwn = property("ID_WWN");
    ids.model = property("ID_MODEL");
    ids.serial = property("ID_SERIAL_SHORT");
    if (ids.serial.empty())
        ids.serial = property("ID_SERIAL");
    // What the kernel says a loop device reads (" (deleted)" when the file has gone: then it
    // tells nothing).
    if (const char* backing = udev_device_get_sysattr_value(found.get(), "loop/backing_file")) {
        std::string file(backing);
        // Trailing line ends would otherwise defeat the suffix test below.
        while (!file.empty() && (file.back() == '\n' || file.back() == ' '))
            file.pop_back();
        if (!file.empty() && file.front() == '/' && !file.ends_with(" (deleted)"))
            ids.backingFile = file;
        if (const char* offset = udev_device_get_sysattr_value(found.get(), "loop/offset"))
            ids.backingOffset = std::strtoull(offset, nullptr, 10);
    }
    return ids;
}

} // namespace platform
