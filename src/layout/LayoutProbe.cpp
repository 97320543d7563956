#include "layout/LayoutProbe.h"

#include <cerrno>

#include <blkid/blkid.h>
#include <libfdisk/libfdisk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

struct ProbeFree {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeFree>;

struct ContextFree {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
using Context = std::unique_ptr<fdisk_context, ContextFree>;

std::string value(blkid_probe probe, const char* name)
{
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data)
        return {};
    return std::string(data, strnlen(data, length));
}

// The name people give the block that identifies a file system of type `type`.
std::string superblockName(const std::string& type)
{
    if (type == "vfat")
        return "FAT boot sector";
    if (type == "exfat")
        return "exFAT boot sector";
    if (type == "ntfs")
        return "NTFS boot sector";
    return type + " superblock";
}

// The file system in `length` bytes from `offset`, if libblkid knows one: its whole extent and
// the block of its superblock or boot sector.
void probeFileSystem(int fd, std::int64_t offset, std::int64_t length, VolumeLayout& layout)
{
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, offset, length) != 0)
        return;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_MAGIC);
    blkid_probe_enable_partitions(probe.get(), 0);
    if (blkid_do_safeprobe(probe.get()) != 0)
        return;
    const std::string type = value(probe.get(), "TYPE");
    if (type.empty())
        return;
    const std::string label = value(probe.get(), "LABEL");
    const std::int64_t first = offset / BlockSize;
    const std::int64_t last = (offset + length) / BlockSize - 1;
    layout.add({Region::Kind::FileSystem, first, last, type, 0, label.empty() ? type : type + " \"" + label + "\""});
    const std::string magic = value(probe.get(), "SBMAGIC_OFFSET");
    if (!magic.empty()) {
        const std::int64_t block = (offset + std::strtoll(magic.c_str(), nullptr, 10)) / BlockSize;
        layout.add({Region::Kind::Superblock, block, block, superblockName(type), 0, {}});
    }
}

// The names libfdisk gives the table's structures, in the words people use.
std::string structureName(std::string_view name)
{
    if (name == "PMBR")
        return "Protective MBR";
    if (name == "GPT Header")
        return "GPT header (primary)";
    if (name == "GPT Entries")
        return "GPT entries";
    if (name == "GPT Backup Entries")
        return "Backup GPT entries";
    if (name == "GPT Backup Header")
        return "Backup GPT header";
    return std::string(name); // "MBR", "EBR", and whatever other tables have
}

void addStructures(int fd, VolumeLayout& layout, Context& context)
{
    context.reset(fdisk_new_context());
    if (!context || fdisk_assign_device_by_fd(context.get(), fd, "volume", 1) != 0 || !fdisk_has_label(context.get()))
        return;
    std::uint64_t sector = fdisk_get_sector_size(context.get());
    if (sector < BlockSize)
        sector = BlockSize;
    for (int n = 0; n < 256; ++n) {
        const char* name = nullptr;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        if (fdisk_locate_disklabel(context.get(), n, &name, &offset, &size) != 0 || !name)
            break;
        if (size == 0)
            continue;
        // A structure takes whole logical sectors: on a 4Kn disk the GPT header's sector is
        // blocks 8 to 15, though the header itself is shorter.
        const std::uint64_t start = offset - offset % sector;
        const std::uint64_t end = (offset + size + sector - 1) / sector * sector;
        const auto first = static_cast<std::int64_t>(start / BlockSize);
        const auto last = static_cast<std::int64_t>(end / BlockSize) - 1;
        layout.add({Region::Kind::Structure, first, last, structureName(name), 0, {}});
    }
}

// A partition's type in words: libfdisk's name for it, or the code or GUID itself.
std::string typeName(blkid_partition partition, fdisk_context* context)
{
    const char* typeString = blkid_partition_get_type_string(partition);
    const int code = blkid_partition_get_type(partition);
    fdisk_label* label = context ? fdisk_get_label(context, nullptr) : nullptr;
    fdisk_parttype* type = nullptr;
    if (label && typeString)
        type = fdisk_label_get_parttype_from_string(label, typeString);
    else if (label && code)
        type = fdisk_label_get_parttype_from_code(label, static_cast<unsigned>(code));
    if (type && fdisk_parttype_get_name(type))
        return fdisk_parttype_get_name(type);
    if (typeString)
        return typeString;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", code);
    return hex;
}

bool isExtended(blkid_partition partition)
{
    const int code = blkid_partition_get_type(partition);
    return blkid_partition_is_extended(partition) || code == 0x05 || code == 0x0f || code == 0x85;
}

} // namespace

VolumeLayout probe(int fd, std::int64_t sizeBytes, int* error)
{
    if (error)
        *error = 0;
    VolumeLayout layout;
    layout.setLastBlock(sizeBytes / BlockSize - 1);
    Probe whole(blkid_new_probe());
    if (!whole || blkid_probe_set_device(whole.get(), fd, 0, sizeBytes) != 0)
        return layout;
    blkid_probe_enable_superblocks(whole.get(), 1);
    blkid_probe_set_superblocks_flags(whole.get(), BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(whole.get(), 1);
    blkid_probe_set_partitions_flags(whole.get(), BLKID_PARTS_MAGIC | BLKID_PARTS_ENTRY_DETAILS);
    errno = 0;
    if (blkid_do_safeprobe(whole.get()) == -1 && errno == EIO) {
        if (error)
            *error = EIO;
        return layout;
    }

    blkid_partlist partitions = blkid_probe_get_partitions(whole.get());
    const int count = partitions ? blkid_partlist_numof_partitions(partitions) : 0;
    // A table with no partitions next to a file system is the file system's boot sector
    // looking like an MBR (FAT, exFAT): the volume holds the file system alone.
    if (count <= 0) {
        probeFileSystem(fd, 0, sizeBytes, layout);
        layout.finish();
        return layout;
    }

    Context context;
    addStructures(fd, layout, context);
    for (int i = 0; i < count; ++i) {
        blkid_partition partition = blkid_partlist_get_partition(partitions, i);
        const std::int64_t start = blkid_partition_get_start(partition); // in 512-byte sectors
        const std::int64_t size = blkid_partition_get_size(partition);
        if (start < 0 || size <= 0)
            continue;
        const char* name = blkid_partition_get_name(partition);
        std::string detail = name && *name ? "\"" + std::string(name) + "\" " : std::string();
        detail += "(" + std::string(blkid_partition_is_logical(partition) ? "logical, " : "")
                  + typeName(partition, context.get()) + ")";
        layout.add({Region::Kind::Partition, start, start + size - 1, "partition",
                    blkid_partition_get_partno(partition), detail});
        if (!isExtended(partition))
            probeFileSystem(fd, start * BlockSize, size * BlockSize, layout);
    }
    layout.finish();
    return layout;
}

} // namespace layout
