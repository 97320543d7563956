/*
 * Works out what lies where on an open volume and returns it as a VolumeLayout. probe tries addGpt
 * first; when that returns false, libblkid lists the partitions and libfdisk the table's
 * structures, and a volume without partitions is probed as one file system. probeFileSystem adds a
 * file system's region, its superblock, its other structures and the space left after it. With the
 * regions in place, checkStructures decodes those that have a structure type and notes their
 * damage, and finish sorts the list.
 */
#include "parsers/LayoutProbe.h"

#include "parsers/StructureDecoders.h"
#include "parsers/fs/FileSystem.h"
#include "parsers/tables/Gpt.h"
#include "platform/VolumeFile.h"

#include <cerrno>
#include <unistd.h>

#include <blkid/blkid.h>
#include <libfdisk/libfdisk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

struct ProbeFree {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeFree>;

// Drops this holder's reference; libfdisk frees the context with the last one.
struct ContextFree {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
using Context = std::unique_ptr<fdisk_context, ContextFree>;

std::string value(blkid_probe probe, const char* name)
{
    // The length libblkid reports counts the closing null, so the text ends at the first null or
    // at `length`, whichever comes first. A value that is not there gives an empty string.
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data)
        return {};
    return std::string(data, strnlen(data, length));
}

// The file system in `length` bytes from `offset`, if libblkid knows one: its extent (up to
// its own end, where it says where that is), the block of its superblock or boot sector, and
// its other structures. `partition` is the number of the partition it is in, or 0.
void probeFileSystem(int fd, const VolumeReader& read, std::int64_t offset, std::int64_t length, int partition,
                     VolumeLayout& layout)
{
    // libblkid is confined to this area, so a signature elsewhere on the volume is not taken for
    // this one's.
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, offset, length) != 0)
        return;
    blkid_probe_enable_superblocks(probe.get(), 1);
    // BADCSUM lets a superblock with a wrong checksum through, so a damaged file system still
    // appears in the layout. MAGIC supplies the SBMAGIC_OFFSET asked for below.
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
    blkid_probe_enable_partitions(probe.get(), 0);
    std::string type;
    std::string label;
    // A result other than 0 leads to the modules, be it nothing found, conflicting signatures or
    // an error. The first module that recognises the area decides, and the first of its types
    // stands for it.
    if (blkid_do_safeprobe(probe.get()) == 0) {
        type = value(probe.get(), "TYPE");
        label = value(probe.get(), "LABEL");
    } else {
        for (const fs::FileSystem* module : fs::fileSystems())
            if (std::optional<std::string> found = module->recognise(read, offset)) {
                type = std::string(module->types().front());
                label = *found;
                break;
            }
    }
    if (type.empty())
        return;
    const fs::FileSystem* module = fs::fileSystemOf(type);
    const std::int64_t first = offset / BlockSize;
    std::int64_t last = (offset + length) / BlockSize - 1;
    fs::Facts facts = module ? module->facts(read, type, offset) : fs::Facts{};
    // Sizes of 2^60 bytes and more are disregarded, which also keeps the rounding from
    // overflowing; the file system is then taken to fill its space.
    if (facts.bytes > length && facts.bytes < (std::int64_t{1} << 60)) {
        // It says it is larger than the space it has: the layout cuts it at the volume's end,
        // and says so.
        last = first + (facts.bytes + BlockSize - 1) / BlockSize - 1;
    } else if (facts.bytes > 0 && facts.bytes < length) {
        // It ends before the space it was given does: what follows is not the file system's.
        const std::int64_t end = first + (facts.bytes + BlockSize - 1) / BlockSize - 1;
        // With 1000000 bytes used of a 1 MiB partition at block 2048, the size rounds up to 1954
        // blocks: the file system ends at block 4001, and 4002 to 4095 are free. When less than a
        // block is left over, the region is empty and add drops it.
        Region unused{Region::Kind::Unused, end + 1, last,
                      partition > 0 ? "free space in partition " + std::to_string(partition)
                                    : std::string("free space after the file system"),
                      0, {}};
        layout.add(std::move(unused));
        last = end;
    }
    Region fileSystem{Region::Kind::FileSystem, first, last, type, 0, label.empty() ? type : type + " \"" + label + "\""};
    fileSystem.indexed = module && module->indexes(type);
    layout.add(std::move(fileSystem));
    std::optional<std::int64_t> magic;
    // Stays unset when libblkid has no offset, so that this is not mistaken for offset 0.
    if (const std::string at = value(probe.get(), "SBMAGIC_OFFSET"); !at.empty())
        magic = std::strtoll(at.c_str(), nullptr, 10);
    if (std::optional<Region> super = module ? module->superblock(type, offset, magic) : fs::defaultSuperblock(type, offset, magic))
        layout.add(std::move(*super));
    // `last` is the end as adjusted above, so structures that reach beyond the file system's own
    // end are left out.
    for (Region& structure : facts.structures)
        if (structure.last <= last)
            layout.add(std::move(structure));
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

// Adds the structures of the partition table libfdisk finds. The context goes back through the
// reference because typeName needs it afterwards; it may be null or without a label, which
// typeName allows for.
void addStructures(int fd, VolumeLayout& layout, Context& context)
{
    context.reset(fdisk_new_context());
    // The final 1 asks for read-only access.
    if (!context || fdisk_assign_device_by_fd(context.get(), fd, "volume", 1) != 0 || !fdisk_has_label(context.get()))
        return;
    std::uint64_t sector = fdisk_get_sector_size(context.get());
    if (sector < BlockSize)
        sector = BlockSize;
    // libfdisk takes the structures by number from 0 and fails past the last one; the limit bounds
    // the loop on a long chain of EBRs.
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
        // Rounds up: 92 bytes at offset 4096 with 4096-byte sectors end at (4096 + 92 + 4095) /
        // 4096 * 4096 = 8192.
        const std::uint64_t end = (offset + size + sector - 1) / sector * sector;
        const auto first = static_cast<std::int64_t>(start / BlockSize);
        const auto last = static_cast<std::int64_t>(end / BlockSize) - 1;
        Region region{Region::Kind::Structure, first, last, structureName(name), 0, {}};
        const std::string_view kind(name);
        // A structure left at None is listed, but checkStructures passes over it. The Ebr mark is
        // also what probe looks for when it sets the bases.
        region.structure = kind == "MBR" ? StructureType::Mbr
                         : kind == "EBR" ? StructureType::Ebr
                         : kind == "PMBR" ? StructureType::ProtectiveMbr
                                          : StructureType::None;
        layout.add(std::move(region));
    }
}

// A partition's type in words: libfdisk's name for it, or the code or GUID itself.
std::string typeName(blkid_partition partition, fdisk_context* context)
{
    const char* typeString = blkid_partition_get_type_string(partition);
    const int code = blkid_partition_get_type(partition);
    fdisk_label* label = context ? fdisk_get_label(context, nullptr) : nullptr;
    fdisk_parttype* type = nullptr;
    // The code is looked up only when there is no type string, and code 0 not at all. If no name
    // is found, the string itself is returned, or else the code in hex, such as 0x00.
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

// Either libblkid's flag or one of the three extended type codes is enough. probe does not look
// for a file system in such a partition.
bool isExtended(blkid_partition partition)
{
    const int code = blkid_partition_get_type(partition);
    return blkid_partition_is_extended(partition) || code == 0x05 || code == 0x0f || code == 0x85;
}


// Every structure's checks, made once the layout is known: what fails is said with its name.
void checkStructures(const VolumeReader& read, VolumeLayout& layout)
{
    for (std::size_t i = 0; i < layout.regions().size(); ++i) {
        // setDamage changes a member in place and adds no region, so this reference stays valid.
        const Region& region = layout.regions()[i];
        if (region.structure == StructureType::None || !region.damage.empty())
            continue;
        // An array is decoded a block at a time: its entries' checks are in every block.
        const fs::Format* format = fs::formatOf(region.structure);
        const bool array = format && format->checkedByBlock(region.structure);
        // At most 256 blocks of an array are read, to bound the work; 128 entries of 128 bytes
        // take 32. Any other structure is decoded once, from its first block.
        const std::int64_t last = array ? std::min(region.last, region.first + 255) : region.first;
        for (std::int64_t block = region.first; block <= last; ++block) {
            const std::optional<DecodedStructure> decoded = decodeRegion(read, layout, region, block);
            // The first damage found stands for the whole region.
            if (decoded && !decoded->damage.empty()) {
                layout.setDamage(i, decoded->damage);
                break;
            }
        }
    }
}

// The reader keeps only the descriptor's number, so `fd` must stay open for as long as the reader
// is used.
VolumeReader readerOf(int fd)
{
    return [fd](std::int64_t offset, char* buffer, std::size_t length) {
        std::size_t done = 0;
        // A read that fails part way is passed on as a short one; it is a failure only when no
        // byte came.
        if (!platform::readAt(fd, buffer, length, offset, done) && done == 0)
            return VolumeRead::failed(platform::lastError());
        return VolumeRead::of(static_cast<long long>(done));
    };
}

} // namespace

// `through` replaces the reader for the decoders and modules alone: libblkid and libfdisk read
// from `fd` in any case. `error` may be null; it is set to EIO when libblkid's search of the whole
// volume meets an I/O error, and the probe stops there.
VolumeLayout probe(int fd, std::int64_t sizeBytes, int* error, const VolumeReader* through)
{
    if (error)
        *error = 0;
    VolumeLayout layout;
    // Rounded down to whole blocks; a size of 0 gives -1, an empty volume.
    layout.setLastBlock(sizeBytes / BlockSize - 1);
    const VolumeReader read = through ? *through : readerOf(fd);
    const int logical = platform::logicalSectorSize(fd);
    // A size that is not a whole number of blocks falls back to 512, so that perSector below is
    // exact.
    const std::uint32_t sector = logical >= BlockSize && logical % BlockSize == 0 ? static_cast<std::uint32_t>(logical) : BlockSize;
    layout.setSectorSize(sector);

    std::vector<GptPartition> gpt;
    if (addGpt(read, sector, sizeBytes, layout, gpt)) {
        for (const GptPartition& p : gpt) {
            // GPT counts in logical sectors, the layout in blocks: with 4096-byte sectors, LBA 256
            // to 511 becomes first 256 * 8 = 2048 and count 256 * 8 = 2048, so the last block is
            // 4095.
            const std::int64_t perSector = sector / BlockSize;
            const std::int64_t first = p.firstLba * perSector;
            const std::int64_t count = (p.lastLba - p.firstLba + 1) * perSector;
            const std::string type = gptTypeName(p.type);
            std::string detail = p.name.empty() ? std::string() : "\"" + p.name + "\" ";
            detail += "(" + (type.empty() ? p.type : type) + ")";
            layout.add({Region::Kind::Partition, first, first + count - 1, "partition", p.number, detail});
            // A partition that begins past the volume's end is not probed, and one that runs past
            // it is probed only up to the last block. The region above is given the full extent,
            // since add does the cutting.
            if (first <= layout.lastBlockNumber())
                probeFileSystem(fd, read, first * BlockSize, std::min(count, layout.lastBlockNumber() + 1 - first) * BlockSize,
                                p.number, layout);
        }
        checkStructures(read, layout);
        layout.finish();
        return layout;
    }

    Probe whole(blkid_new_probe());
    if (!whole || blkid_probe_set_device(whole.get(), fd, 0, sizeBytes) != 0)
        return layout;
    blkid_probe_enable_superblocks(whole.get(), 1);
    blkid_probe_set_superblocks_flags(whole.get(), BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(whole.get(), 1);
    blkid_probe_set_partitions_flags(whole.get(), BLKID_PARTS_MAGIC | BLKID_PARTS_ENTRY_DETAILS);
    // Cleared first, so that a leftover EIO is not taken for this call's. Other failures do not
    // end the probe.
    errno = 0;
    if (blkid_do_safeprobe(whole.get()) == -1 && errno == EIO) {
        if (error)
            *error = EIO;
        return layout;
    }

    // The list and its partitions belong to `whole`, which must live until the loop below is done.
    blkid_partlist partitions = blkid_probe_get_partitions(whole.get());
    const int count = partitions ? blkid_partlist_numof_partitions(partitions) : 0;
    // A table with no partitions next to a file system is the file system's boot sector
    // looking like an MBR (FAT, exFAT): the volume holds the file system alone.
    if (count <= 0) {
        probeFileSystem(fd, read, 0, sizeBytes, 0, layout);
        checkStructures(read, layout);
        layout.finish();
        return layout;
    }

    Context context;
    // Has to come before the loop, where typeName uses the context for its type names.
    addStructures(fd, layout, context);
    // -1 until an extended partition is met; the first one counts.
    std::int64_t extendedStart = -1;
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
        const int number = blkid_partition_get_partno(partition);
        layout.add({Region::Kind::Partition, start, start + size - 1, "partition", number, detail});
        // An extended partition is a container: its logical partitions stand in the list
        // themselves and are probed in their turn.
        if (isExtended(partition)) {
            if (extendedStart < 0)
                extendedStart = start;
        } else {
            probeFileSystem(fd, read, start * BlockSize, size * BlockSize, number, layout);
        }
    }
    // An EBR's second entry counts from the extended partition's start.
    for (std::size_t i = 0; i < layout.regions().size(); ++i)
        if (layout.regions()[i].structure == StructureType::Ebr && extendedStart >= 0)
            layout.setBase(i, extendedStart * BlockSize);
    // The bases are set before this, because the decoding is given each region with its base.
    checkStructures(read, layout);
    layout.finish();
    return layout;
}

} // namespace layout
