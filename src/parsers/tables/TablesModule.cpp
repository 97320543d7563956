// The partition tables' structures: MBR, protective MBR, EBR, the GPT header and its entries.
#include "parsers/fs/FileSystem.h"

#include "parsers/Checksums.h"
#include "parsers/tables/PartitionDecoders.h"

#include <cstring>

namespace layout::fs {

namespace {

using namespace decoders;

// Stateless handler for the partition tables: place settles where a structure lies and fills the
// read's context, and decode sends the type to its decoder.
class PartitionTables final : public Format {
public:
    std::span<const StructureType> structures() const override
    {
        // Static storage keeps the returned span valid after the call.
        static constexpr StructureType known[] = {StructureType::Mbr, StructureType::ProtectiveMbr, StructureType::Ebr,
                                                  StructureType::GptHeader, StructureType::GptEntries};
        return known;
    }

    void decode(StructureType type, Builder& b, const StructureContext& c) const override
    {
        // The three MBR kinds share one decoder, which is given the type to tell them apart.
        if (type == StructureType::GptHeader)
            decodeGptHeader(b, c);
        else if (type == StructureType::GptEntries)
            decodeGptEntries(b, c);
        else
            decodeMbr(b, type, c);
    }

    bool place(const VolumeReader& volume, const Region& region, std::int64_t block, StructureRead& read) const override
    {
        // A reference, so what is set here reaches the caller inside read.
        StructureContext& c = read.context;
        if (region.structure == StructureType::GptEntries) {
            const std::optional<EntryRange> entries = placeEntries(region, block, c.entrySize, std::nullopt, read);
            if (!entries)
                return false;
            // The range counts from zero with its end excluded: from 0 and to 4 read "1 to 4".
            read.name += " " + std::to_string(entries->from + 1) + " to " + std::to_string(entries->to);
            return true;
        }
        if (region.structure != StructureType::GptHeader)
            return true;
        // Rounds down to a sector start: with 512-byte sectors, offset 1000 becomes 512, which is
        // sector 1 and so the primary header.
        read.offset = read.offset / c.sectorSize * c.sectorSize;
        read.length = c.sectorSize;
        c.primary = read.offset / c.sectorSize == 1;
        // The entry array's CRC, when the header says where it is and it can all be read.
        std::vector<std::uint8_t> header;
        // The signature is compared only after a successful read (0), when the buffer is filled.
        if (readStructureBytes(volume, read.offset, c.sectorSize, header) == 0 && std::memcmp(header.data(), "EFI PART", 8) == 0) {
            const std::uint64_t lba = number(header.data(), header.size(), 72, 8);
            const std::uint64_t count = number(header.data(), header.size(), 80, 4);
            const std::uint64_t size = number(header.data(), header.size(), 84, 4);
            // The size test comes first, so the division never meets zero. The bounds keep count *
            // size within MostStructureBytes and the byte offset within a signed 64-bit number.
            if (size >= 128 && count <= MostStructureBytes / size && lba < static_cast<std::uint64_t>(INT64_MAX) / c.sectorSize
                && readStructureBytes(volume, static_cast<std::int64_t>(lba * c.sectorSize), count * size, read.extra) == 0)
                c.entriesCrc = checksum::crc32(read.extra.data(), read.extra.size());
        }
        // A header with no usable array is still placed, only without a computed CRC.
        return true;
    }

    bool checkedByBlock(StructureType type) const override { return type == StructureType::GptEntries; }
};

} // namespace

const Format& partitionTablesModule()
{
    static const PartitionTables module;
    return module;
}

} // namespace layout::fs
