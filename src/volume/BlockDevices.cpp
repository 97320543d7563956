/*
 * Builds the device list by joining three sources: the size and model files below the sysfs
 * directory, the mountinfo text and the by-label links. The last two are turned into maps first,
 * one keyed by device path and one by device name, so that the loop over the sysfs entries needs
 * only a lookup in each. A directory that cannot be opened counts as empty, and a detail that is
 * not found is left out of the description.
 */
#include "volume/BlockDevices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

namespace {

// A file that cannot be opened gives an empty string, just as a blank one does, so callers need
// one test for "not known". Only trailing white space is cut.
std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    const auto end = line.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

// Replaces each escape made of `introducer` and `digits` digits in `base` by the byte it
// names. mountinfo writes a space, tab, line feed or backslash in a path as "\040" (octal);
// udev writes special characters in a label's link name as "\x20" (hexadecimal).
std::string unescaped(const std::string& text, std::string_view introducer, std::size_t digits, int base)
{
    // isxdigit() is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    auto isDigit = [base](char c) {
        return base == 8 ? c >= '0' && c <= '7' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    };
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t first = i + introducer.size();
        // The length is tested before all_of() runs, which keeps its iterators inside the text. An
        // escape cut short at the end is copied as it stands.
        if (text.compare(i, introducer.size(), introducer) == 0 && first + digits <= text.size()
            && std::all_of(text.begin() + static_cast<long>(first),
                           text.begin() + static_cast<long>(first + digits), isDigit)) {
            result += static_cast<char>(std::stoi(text.substr(first, digits), nullptr, base));
            // The loop's own step then lands just after the escape: for "\040" at 0, i becomes 3
            // and then 4. Decoded bytes are not looked at again, so "\134040" gives the text
            // "\040" and not a space.
            i = first + digits - 1;
        } else {
            result += text[i];
        }
    }
    return result;
}

// Device path to its first mount point.
std::map<std::string, std::string> mountPoints(const std::string& mountInfo)
{
    std::map<std::string, std::string> mounts;
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string field; fields >> field;)
            parts.push_back(field);
        const auto dash = std::find(parts.begin(), parts.end(), "-");
        // The number of optional fields varies, so the source is counted from the dash. These
        // tests guarantee that parts[4] and dash + 2 exist.
        if (parts.size() < 5 || dash == parts.end() || parts.end() - dash < 3)
            continue;
        // Unescaping comes after the split: a decoded space would otherwise break a path in two.
        const std::string source = unescaped(*(dash + 2), "\\", 3, 8);
        if (source.rfind("/dev/", 0) == 0)
            mounts.emplace(source, unescaped(parts[4], "\\", 3, 8));
    }
    return mounts;
}

// Device name ("sda1") to its filesystem label.
std::map<std::string, std::string> labels(const std::string& byLabel)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> found;
    std::error_code error;
    for (const fs::directory_entry& link : fs::directory_iterator(byLabel, error)) {
        std::error_code unresolved;
        // The link is read, not followed: from "../../sda1" only the last part, "sda1", is needed
        // as the key.
        const fs::path target = fs::read_symlink(link.path(), unresolved);
        if (!unresolved)
            found.emplace(target.filename().string(), unescaped(link.path().filename().string(), "\\x", 2, 16));
    }
    return found;
}

} // namespace

std::string readableSize(unsigned long long bytes)
{
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95 because one decimal would round anything from there up to "1000.0":
    // 999950 bytes become "1.0 MB", while 999949 stay "999.9 kB".
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::vector<BlockDevice> listBlockDevices(const std::string& sysClassBlock, const std::string& mountInfo,
                                          const std::string& byLabel)
{
    namespace fs = std::filesystem;
    const std::map<std::string, std::string> mounts = mountPoints(mountInfo);
    const std::map<std::string, std::string> labelOf = labels(byLabel);
    std::vector<BlockDevice> devices;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(sysClassBlock, error)) {
        const std::string name = entry.path().filename().string();
        // The size file counts 512-byte sectors, whatever the device's own sector size.
        const std::string sectors = firstLine(entry.path() / "size");
        unsigned long long size = 0;
        // An entry without a readable size is skipped like one of size 0. Otherwise 1000000
        // sectors make 512000000 bytes, shown as "512.0 MB".
        if (sectors.empty() || std::sscanf(sectors.c_str(), "%llu", &size) != 1 || size == 0)
            continue;
        BlockDevice device{"/dev/" + name, readableSize(size * 512)};
        const std::string model = firstLine(entry.path() / "device" / "model");
        if (!model.empty())
            device.description += ", " + model;
        if (const auto label = labelOf.find(name); label != labelOf.end())
            device.description += ", " + label->second;
        if (const auto mount = mounts.find(device.path); mount != mounts.end())
            device.description += ", mounted on " + mount->second;
        devices.push_back(std::move(device));
    }
    // Directory order is unspecified, so the list is sorted. Paths compare character by character,
    // which puts "/dev/sda10" before "/dev/sda2".
    std::sort(devices.begin(), devices.end(),
              [](const BlockDevice& a, const BlockDevice& b) { return a.path < b.path; });
    return devices;
}
