#pragma once

#include "layout/Structure.h"
#include "layout/VolumeLayout.h"
#include "parsers/StructureDecoders.h"
#include "parsers/VolumeReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace layout {
class IndexBuilder;
struct IndexCallbacks;
namespace decoders {
class Builder;
}
} // namespace layout

// What the layout, the Structure panel and the index know of a partition table or a file
// system comes from its module: a folder of its own (parsers/tables, parsers/fs/ext, ...) with
// one object that says what it recognises, where its structures lie, how they are decoded and
// checked, and how its files are indexed. The registry (Modules.h) lists them; the probe, the
// decoders and the index ask the registry and name no file system themselves.
namespace layout::fs {

// How a structure the layout names is read for its decoder: where its bytes lie, what it is
// called, and what the decoder needs besides them.
struct StructureRead {
    std::int64_t offset = 0;
    std::size_t length = 512;
    std::string name;
    StructureContext context;
    // Bytes `context` points into (ext's superblock), kept while it is decoded: filled before
    // the pointer is taken, and never copied.
    std::vector<std::uint8_t> extra;
};

// The most bytes read for one structure: a GPT entry array of 128 entries is 16 KiB; this
// leaves room for odd but valid ones and keeps a crafted count from reading the disk through.
constexpr std::size_t MostStructureBytes = 4u << 20;

// Entries `from` to `to` - 1 of an array.
struct EntryRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// For an array of `entrySize`-byte entries (128 when 0) that begins at the first block of
// `region`: places in `read` the entries that block `block` holds, at most `count` in all.
// None when it holds none or more than a structure may take.
std::optional<EntryRange> placeEntries(const Region& region, std::int64_t block, std::uint32_t entrySize,
                                       std::optional<std::uint64_t> count, StructureRead& read);

// A family of on-disk structures: a partition table's, or a file system's.
class Format {
public:
    virtual ~Format() = default;
    // The structures its decoders know.
    virtual std::span<const StructureType> structures() const = 0;
    // Adds the fields and the checks of the structure of `type` in the builder's bytes.
    virtual void decode(StructureType type, decoders::Builder& b, const StructureContext& c) const = 0;
    // Where the structure of `region` lies for the block `block` of it, and what its decoder
    // needs besides its bytes: `read` comes filled with the region's first block, its name and
    // the volume's context. False when there is nothing there to decode.
    virtual bool place(const VolumeReader& volume, const Region& region, std::int64_t block, StructureRead& read) const;
    // Whether every block of the structure holds entries checked on their own (an array), so
    // that the probe checks it block by block.
    virtual bool checkedByBlock(StructureType) const { return false; }
};

// What a file system's first bytes say of its size and of its structures besides the one that
// identifies it: the bytes it spans (0 when not known), and regions for the structures.
struct Facts {
    std::int64_t bytes = 0;
    std::vector<Region> structures;
    // Adds the structure `name`, decoded as `type`, of `bytes` bytes at `byte` of a file system
    // that begins at byte `offset` of the volume.
    Region& add(std::int64_t offset, std::int64_t byte, std::int64_t bytes, const std::string& name, StructureType type);
};

// An index made by a file system's own walk: the index, or null with `cancelled` when the walk
// was stopped, or null without it when The Sleuth Kit is to walk it instead.
struct OwnIndex {
    std::shared_ptr<const FileSystemIndex> index;
    bool cancelled = false;
};

class FileSystem : public Format {
public:
    // The type names libblkid gives it, which the layout's file system regions carry.
    virtual std::span<const std::string_view> types() const = 0;

    // Where libblkid recognises nothing at `offset`: whether this file system lies there all the
    // same (and its label, empty for none).
    virtual std::optional<std::string> recognise(const VolumeReader&, std::int64_t /*offset*/) const { return std::nullopt; }
    // Its size and its other structures, for the file system of `type` at byte `offset`.
    virtual Facts facts(const VolumeReader&, const std::string& /*type*/, std::int64_t /*offset*/) const { return {}; }
    // The region of the block that identifies it, for the file system of `type` at byte `offset`
    // of the volume, whose magic libblkid found at `magic` bytes from there (none: libblkid did
    // not say). By default the one block of the magic, "<type> superblock", with no decoder.
    virtual std::optional<Region> superblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic) const;

    // A structure its own metadata puts at block `block` of the file system `fileSystem`, where
    // the layout names none there (an inode table, an MFT record, a folder the index knows).
    virtual std::optional<DecodedStructure> metadataAt(const VolumeReader&, const Region& /*fileSystem*/, std::int64_t /*block*/,
                                                       const OwnerLookup&) const
    {
        return std::nullopt;
    }

    // Whether the reader indexes its files, for the file system of `type`.
    virtual bool indexes(const std::string& /*type*/) const { return true; }
    // Its files indexed by its own walk, where it has one and the file system at `fileSystem`
    // is its own (each module is asked in turn before The Sleuth Kit).
    virtual OwnIndex ownIndex(const VolumeReader&, const Region& /*fileSystem*/, const IndexCallbacks&) const { return {}; }
    // Where The Sleuth Kit walks it: the names The Sleuth Kit gives its types; the allocation of
    // its blocks from its own metadata instead of The Sleuth Kit's (true when that was done); what
    // to add once The Sleuth Kit's allocation is known; the kind of a file of the root folder by
    // its name (The Sleuth Kit's names for the file system's own files: "$MFT", "$FAT1"); and
    // what to change once every file is known.
    virtual std::span<const std::string_view> sleuthKitTypes() const { return {}; }
    virtual bool mapAllocation(IndexBuilder&) const { return false; }
    virtual void afterAllocation(IndexBuilder&) const {}
    virtual std::optional<std::uint8_t> rootFileKind(std::string_view /*name*/) const { return std::nullopt; }
    virtual void afterFiles(IndexBuilder&) const {}
};

// The block that identifies a file system: the one block of its magic, named `name` ("<type>
// superblock" when empty) and decoded as `structure`; none when libblkid gave no magic.
std::optional<Region> defaultSuperblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic,
                                        const std::string& name = {}, StructureType structure = StructureType::None);

// Every format the decoders know, the partition tables first.
const std::vector<const Format*>& formats();
// The file systems among them.
const std::vector<const FileSystem*>& fileSystems();
// The module of the file system type `type`, or null.
const FileSystem* fileSystemOf(std::string_view type);
// The module of the file system The Sleuth Kit calls `name` ("ext4", "fat32", "hfsp"), or null.
const FileSystem* sleuthKitModule(std::string_view name);
// The module whose decoders know `type`, or null.
const Format* formatOf(StructureType type);

} // namespace layout::fs
