/*
 * Holds the list of modules and finds the one for a structure type, a libblkid type name or a
 * Sleuth Kit name. The macro list is expanded twice, to declare the module functions and to
 * collect their addresses. Each list is built on first use and then kept, and the lookups go
 * through it in order, so the first match wins. The defaults that modules inherit are here too.
 */
#include "parsers/fs/FileSystem.h"

#include "parsers/fs/Modules.h"

#include <algorithm>

namespace layout::fs {

const Format& partitionTablesModule();
#define MORVANE_DECLARE(name) const FileSystem& name##Module();
MORVANE_FILE_SYSTEMS(MORVANE_DECLARE)
#undef MORVANE_DECLARE

const std::vector<const FileSystem*>& fileSystems()
{
#define MORVANE_LIST(name) &name##Module(),
    // Built inside the function, so it does not depend on the order in which source files
    // initialise their statics. It keeps addresses, so each module function must return an object
    // that outlives the list.
    static const std::vector<const FileSystem*> all{MORVANE_FILE_SYSTEMS(MORVANE_LIST)};
#undef MORVANE_LIST
    return all;
}

const std::vector<const Format*>& formats()
{
    static const std::vector<const Format*> all = [] {
        std::vector<const Format*> list{&partitionTablesModule()};
        list.insert(list.end(), fileSystems().begin(), fileSystems().end());
        return list;
    }();
    return all;
}

const FileSystem* fileSystemOf(std::string_view type)
{
    for (const FileSystem* module : fileSystems()) {
        const auto names = module->types();
        if (std::find(names.begin(), names.end(), type) != names.end())
            return module;
    }
    return nullptr;
}

const FileSystem* sleuthKitModule(std::string_view name)
{
    for (const FileSystem* module : fileSystems()) {
        const auto names = module->sleuthKitTypes();
        if (std::find(names.begin(), names.end(), name) != names.end())
            return module;
    }
    return nullptr;
}

const Format* formatOf(StructureType type)
{
    for (const Format* module : formats()) {
        const auto known = module->structures();
        if (std::find(known.begin(), known.end(), type) != known.end())
            return module;
    }
    return nullptr;
}

// Both block numbers are inclusive, so `bytes` must be at least 1: 1024 bytes at byte 1024 of a
// file system at 1048576 give blocks 2050 to 2051. The reference returned holds only until the
// next add, which may move the vector.
Region& Facts::add(std::int64_t offset, std::int64_t byte, std::int64_t bytes, const std::string& name, StructureType type)
{
    Region r{Region::Kind::Structure, (offset + byte) / 512, (offset + byte + bytes - 1) / 512, name, 0, {}};
    r.structure = type;
    r.base = offset;
    structures.push_back(std::move(r));
    return structures.back();
}

// Accepts what decodeRegion filled in: the region's first block, whichever block was asked for.
bool Format::place(const VolumeReader&, const Region&, std::int64_t, StructureRead&) const { return true; }

std::optional<Region> FileSystem::superblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic) const
{
    return defaultSuperblock(type, offset, magic);
}

std::optional<Region> defaultSuperblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic,
                                        const std::string& name, StructureType structure)
{
    if (!magic)
        return std::nullopt;
    // The block that contains the magic, not one starting at it: offset 1048576 and magic 1080
    // give block 2050.
    const std::int64_t block = (offset + *magic) / 512;
    Region super{Region::Kind::Superblock, block, block, name.empty() ? type + " superblock" : name, 0, {}};
    super.base = offset;
    super.structure = structure;
    return super;
}

} // namespace layout::fs
