#include "layout/VolumeLayout.h"

#include <algorithm>

namespace layout {

namespace {

constexpr const char* Separator = " \u00B7 ";

void append(std::string& line, const std::string& part)
{
    if (part.empty())
        return;
    if (!line.empty())
        line += Separator;
    line += part;
}

} // namespace

void VolumeLayout::add(Region region)
{
    if (lastBlock >= 0 && region.last > lastBlock) {
        if (region.kind == Region::Kind::Partition || region.kind == Region::Kind::FileSystem)
            region.cutShortOf = region.last;
        region.last = lastBlock;
    }
    if (region.first < 0 || region.last < region.first)
        return;
    list.push_back(std::move(region));
}

void VolumeLayout::finish()
{
    std::stable_sort(list.begin(), list.end(), [](const Region& a, const Region& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.last > b.last;
    });
}

std::string VolumeLayout::describe(std::int64_t block) const
{
    if (list.empty())
        return "No partition table or file system recognised";

    const Region* partition = nullptr;
    const Region* fileSystem = nullptr;
    const Region* structure = nullptr;
    const Region* unused = nullptr;
    const Region* before = nullptr; // the last partition that ends before the block
    const Region* after = nullptr;  // the first partition that starts after it
    for (const Region& region : list) {
        const bool inside = region.first <= block && block <= region.last;
        switch (region.kind) {
        case Region::Kind::Partition:
            // The innermost one: a logical partition, not the extended one around it.
            if (inside && (!partition || region.first >= partition->first))
                partition = &region;
            else if (region.last < block && (!before || region.last > before->last))
                before = &region;
            else if (region.first > block && !after)
                after = &region;
            break;
        case Region::Kind::FileSystem:
            // The innermost one: a file system inside the partition, not one on the whole disk.
            if (inside && (!fileSystem || region.first >= fileSystem->first))
                fileSystem = &region;
            break;
        case Region::Kind::Structure:
        case Region::Kind::Superblock:
            if (inside)
                structure = &region;
            break;
        case Region::Kind::Unused:
            if (inside)
                unused = &region;
            break;
        }
    }

    std::string line;
    if (partition) {
        std::string name = "Partition " + std::to_string(partition->partition);
        if (!partition->detail.empty())
            name += " " + partition->detail;
        append(line, name);
    }
    if (fileSystem)
        append(line, fileSystem->detail);
    if (partition)
        append(line, "block " + std::to_string(block - partition->first) + " of the partition");
    else if (fileSystem && fileSystem->first > 0)
        append(line, "block " + std::to_string(block - fileSystem->first) + " of the file system");
    if (structure)
        append(line, structure->damage.empty() ? structure->name : structure->name + " \u2014 damaged: " + structure->damage);
    // What the volume holds of a partition or file system that runs past its end.
    const auto cut = [&line, this](const Region* region, const char* what) {
        if (region && region->cutShortOf > region->last)
            append(line, std::string(what) + " is cut short: it runs to block " + std::to_string(region->cutShortOf)
                             + ", the volume ends at block " + std::to_string(lastBlock));
    };
    cut(partition, "the partition");
    cut(fileSystem, "the file system");
    if (unused && !fileSystem)
        append(line, unused->name);
    if (!tableNote.empty() && (partition || (structure && structure->kind == Region::Kind::Structure)))
        append(line, tableNote);
    if (!partition && !fileSystem && !structure) {
        if (before && after)
            append(line, "Free space between partitions " + std::to_string(before->partition) + " and "
                             + std::to_string(after->partition));
        else if (after)
            append(line, "Free space before partition " + std::to_string(after->partition));
        else if (before)
            append(line, "Free space after partition " + std::to_string(before->partition));
        else
            append(line, "Not part of any partition or file system recognised");
    }
    return line;
}

} // namespace layout
