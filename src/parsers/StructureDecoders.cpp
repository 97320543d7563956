/*
 * Turns a block or a region of the layout into a decoded structure. decodeAt takes the smallest
 * structure region over the block and hands it to decodeRegion, or else asks the module of the
 * innermost file system for its own metadata. decodeRegion lets the format place the bytes, reads
 * them with readStructureBytes and passes them to decodeStructure, where the format fills the
 * result through a Builder. One StructureContext travels along, and its byte position and
 * unreadable count are known only after placing and reading.
 */
#include "parsers/StructureDecoders.h"

#include "parsers/Fields.h"
#include "parsers/fs/FileSystem.h"

#include <algorithm>
#include <cstring>

namespace layout {

using namespace decoders;

// A type that no format knows still gives a result, with its position and length but no fields.
DecodedStructure decodeStructure(StructureType type, const std::uint8_t* bytes, std::size_t size,
                                 const StructureContext& context)
{
    DecodedStructure out;
    out.firstByte = context.firstByte;
    out.length = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    out.unreadableBytes = context.unreadableBytes;
    StructureContext c = context;
    // Works on a copy of the context, so that a format can divide by the sector size or count
    // blocks in it: 0 or an uneven size becomes BlockSize.
    if (c.sectorSize < BlockSize || c.sectorSize % BlockSize != 0)
        c.sectorSize = BlockSize;
    Builder b(out, bytes, size);
    if (const fs::Format* format = fs::formatOf(type))
        format->decode(type, b, c);
    // Done after decoding so that it stands before the problems the checks found, which may come
    // from the zeros alone, and replaces the damage they set.
    if (context.unreadableBytes > 0) {
        out.problems.insert(out.problems.begin(), std::to_string(context.unreadableBytes) + " of its bytes could not be read");
        out.damage = "unreadable";
    }
    return out;
}

} // namespace layout

namespace layout {

using namespace decoders;

std::uint32_t readStructureBytes(const VolumeReader& read, std::int64_t offset, std::size_t length, std::vector<std::uint8_t>& out)
{
    // `out` has `length` bytes however the reads go, so callers can decode it without looking at
    // the count first.
    out.assign(length, 0);
    if (read(offset, reinterpret_cast<char*>(out.data()), length).whole(length))
        return 0;
    // Short or failed: block by block, so that one bad sector costs only its own bytes.
    std::uint32_t missing = 0;
    for (std::size_t at = 0; at < length; at += BlockSize) {
        const std::size_t piece = std::min<std::size_t>(BlockSize, length - at);
        const long long got = read(offset + static_cast<std::int64_t>(at), reinterpret_cast<char*>(out.data() + at), piece).count;
        if (got < 0 || static_cast<std::size_t>(got) < piece) {
            // A failed read keeps nothing, a short one its beginning: 200 bytes of a 512-byte
            // piece leave 312 to clear and count. Clearing is needed because a reader may have
            // written into the buffer before it failed.
            const std::size_t from = got > 0 ? static_cast<std::size_t>(got) : 0;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + from), out.begin() + static_cast<std::ptrdiff_t>(at + piece), 0);
            missing += static_cast<std::uint32_t>(piece - from);
        }
    }
    return missing;
}

namespace {

// The smallest region of `kind` that holds the block, both ends included; of equally small ones
// the first in the layout wins.
const Region* innermost(const VolumeLayout& layout, std::int64_t block, Region::Kind kind)
{
    const Region* found = nullptr;
    for (const Region& region : layout.regions())
        if (region.kind == kind && region.first <= block && block <= region.last
            && (!found || region.last - region.first < found->last - found->first))
            found = &region;
    return found;
}

// Picks as innermost does, but by having a decoder instead of by kind, so a superblock region with
// a structure type counts too.
const Region* structureAt(const VolumeLayout& layout, std::int64_t block)
{
    const Region* found = nullptr;
    for (const Region& region : layout.regions()) {
        if (region.structure == StructureType::None || block < region.first || block > region.last)
            continue;
        if (!found || region.last - region.first < found->last - found->first)
            found = &region;
    }
    return found;
}

} // namespace

// Gives nothing only when no format knows the structure or the format finds nothing at the block;
// bytes that cannot be read are decoded as zeros and reported.
std::optional<DecodedStructure> decodeRegion(const VolumeReader& read, const VolumeLayout& layout, const Region& region,
                                             std::int64_t block)
{
    const fs::Format* format = fs::formatOf(region.structure);
    if (!format)
        return std::nullopt;
    fs::StructureRead place;
    // A reference, so what the format adds while placing reaches the decoder. `place` has to live
    // until decoding ends, since the context may point into its `extra`.
    StructureContext& c = place.context;
    c.sectorSize = layout.sectorSize() >= BlockSize ? layout.sectorSize() : BlockSize;
    // From blocks to whole logical sectors: with 512-byte blocks, 4096-byte sectors and last block
    // 7999, 8000 * 512 / 4096 - 1 = 999.
    c.lastLba = (layout.lastBlockNumber() + 1) * BlockSize / c.sectorSize - 1;
    c.base = region.base;
    c.entrySize = region.entrySize;
    place.offset = region.first * BlockSize;
    place.length = BlockSize;
    place.name = region.name;
    if (!format->place(read, region, block, place))
        return std::nullopt;
    // Taken only now because the format may have moved the offset away from the region's first
    // block.
    c.firstByte = place.offset;
    std::vector<std::uint8_t> bytes;
    c.unreadableBytes = readStructureBytes(read, place.offset, place.length, bytes);
    DecodedStructure decoded = decodeStructure(region.structure, bytes.data(), bytes.size(), c);
    decoded.name = place.name;
    return decoded;
}

std::optional<DecodedStructure> decodeAt(const VolumeReader& read, const VolumeLayout& layout, std::int64_t block,
                                         const OwnerLookup& owner)
{
    // A structure region settles the answer: when it decodes to nothing, the file system is not
    // asked.
    if (const Region* region = structureAt(layout, block))
        return decodeRegion(read, layout, *region, block);
    const Region* fileSystem = innermost(layout, block, Region::Kind::FileSystem);
    const fs::FileSystem* module = fileSystem ? fs::fileSystemOf(fileSystem->name) : nullptr;
    return module ? module->metadataAt(read, *fileSystem, block, owner) : std::nullopt;
}

namespace fs {

std::optional<EntryRange> placeEntries(const Region& region, std::int64_t block, std::uint32_t entrySize,
                                       std::optional<std::uint64_t> count, StructureRead& read)
{
    const std::int64_t entry = entrySize >= 32 ? entrySize : 128;
    const std::int64_t arrayStart = region.first * BlockSize;
    EntryRange range;
    // Rounds the start down and the end up, so that entries crossing a block's edge are read
    // whole. With 512-byte blocks, the array's second block holds entries 4 to 7 at 128 bytes
    // each, and 2 to 5 at 192.
    range.from = (block * BlockSize - arrayStart) / entry;
    range.to = ((block + 1) * BlockSize - arrayStart + entry - 1) / entry; // past the last
    if (count && *count > 0) // the last block of the array may hold less than a block of entries
        range.to = std::min<std::int64_t>(range.to, static_cast<std::int64_t>(std::min<std::uint64_t>(*count, INT64_MAX)));
    // A block past the last counted entry ends up with `to` at or below `from`. The start must
    // also fit the 32-bit firstEntry. `read` is untouched when this gives nothing.
    if (range.from < 0 || range.from > UINT32_MAX || range.to <= range.from
        || (range.to - range.from) * entry > static_cast<std::int64_t>(MostStructureBytes))
        return std::nullopt;
    read.context.firstEntry = static_cast<std::uint32_t>(range.from);
    read.offset = arrayStart + range.from * entry;
    read.length = static_cast<std::size_t>((range.to - range.from) * entry);
    return range;
}

} // namespace fs

} // namespace layout
