// NTFS: its boot sector and the backup after its last sector, their decoders, and MFT records
// found through record 0's runs. The Sleuth Kit indexes its files.
#include "parsers/fs/FileSystem.h"

#include "parsers/BootSectors.h"
#include "layout/FileKinds.h"
#include "parsers/fs/ntfs/NtfsDecoders.h"

#include <algorithm>
#include <cstring>

namespace layout::fs {

namespace {

using namespace decoders;

// The MFT record that block `block` lies in, if it lies in the MFT.
std::optional<DecodedStructure> mftRecordAt(const VolumeReader& read, const Region& fs, std::int64_t block)
{
    const std::int64_t fsByte = fs.first * BlockSize;
    std::vector<std::uint8_t> boot;
    if (readStructureBytes(read, fsByte, BlockSize, boot) != 0 || std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0)
        return std::nullopt;
    const std::uint64_t bps = number(boot.data(), boot.size(), 11, 2);
    const std::uint64_t spcRaw = number(boot.data(), boot.size(), 13, 1);
    const std::uint64_t spc = spcRaw <= 128 ? spcRaw : (spcRaw >= 244 ? 1ull << (256 - spcRaw) : 0);
    if (!powerOfTwo(bps, 256, 4096) || spc == 0 || (spc & (spc - 1)))
        return std::nullopt;
    const std::int64_t clusterBytes = static_cast<std::int64_t>(bps * spc);
    const auto recordRaw = static_cast<std::int8_t>(boot[64]);
    const std::int64_t recordBytes = recordRaw < 0 ? (-recordRaw < 20 ? std::int64_t{1} << -recordRaw : 0) : recordRaw * clusterBytes;
    const std::uint64_t mftCluster = number(boot.data(), boot.size(), 48, 8);
    if (recordBytes < 512 || recordBytes > 65536 || mftCluster >= (1ull << 40))
        return std::nullopt;
    // The MFT's own record 0 says where the MFT's runs are.
    const std::int64_t mftByte = fsByte + static_cast<std::int64_t>(mftCluster) * clusterBytes;
    std::vector<std::uint8_t> zero;
    if (readStructureBytes(read, mftByte, static_cast<std::size_t>(recordBytes), zero) != 0 || std::memcmp(zero.data(), "FILE", 4) != 0)
        return std::nullopt;
    applyFixups(zero, static_cast<std::size_t>(bps));
    struct Run {
        std::int64_t vcn, lcn, length;
    };
    std::vector<Run> runs;
    // The runs of a non-resident attribute that begins at `at` in `record` (its mapping pairs).
    // Values past 2^36 clusters are no NTFS volume's (and would overflow as bytes): a run that
    // says so ends the list.
    constexpr std::int64_t MostClusters = std::int64_t{1} << 36;
    const auto decodeRuns = [MostClusters](const std::vector<std::uint8_t>& record, std::size_t at, std::size_t length, std::vector<Run>& into) {
        std::size_t r = at + number(record.data(), record.size(), at + 32, 2);
        std::int64_t vcn = static_cast<std::int64_t>(std::min<std::uint64_t>(number(record.data(), record.size(), at + 16, 8), MostClusters));
        std::int64_t lcn = 0;
        while (r < at + length && r < record.size() && record[r] != 0 && into.size() < 65536) {
            const unsigned lengthBytes = record[r] & 0x0F;
            const unsigned offsetBytes = record[r] >> 4;
            if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || r + 1 + lengthBytes + offsetBytes > at + length)
                break;
            const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(number(record.data(), record.size(), r + 1, lengthBytes), MostClusters));
            if (offsetBytes > 0) {
                std::uint64_t delta = number(record.data(), record.size(), r + 1 + lengthBytes, offsetBytes);
                if (delta & (1ull << (8 * offsetBytes - 1)))
                    delta |= offsetBytes < 8 ? ~0ull << (8 * offsetBytes) : 0;
                const auto step = static_cast<std::int64_t>(delta);
                if (step > MostClusters || step < -MostClusters || lcn + step < 0 || lcn + step > MostClusters || vcn + count > MostClusters)
                    break;
                lcn += step;
                into.push_back({vcn, lcn, count});
            }
            vcn += count;
            r += 1 + lengthBytes + offsetBytes;
        }
    };
    // Each attribute of a record: its type, where it begins and its length.
    const auto eachAttribute = [](const std::vector<std::uint8_t>& record, const auto& take) {
        std::size_t at = number(record.data(), record.size(), 20, 2);
        while (at + 16 <= record.size()) {
            const std::uint64_t type = number(record.data(), record.size(), at, 4);
            const std::uint64_t length = number(record.data(), record.size(), at + 4, 4);
            if (type == 0xFFFFFFFF || length < 16 || at + length > record.size())
                break;
            take(type, at, static_cast<std::size_t>(length));
            at += length;
        }
    };
    // The runs of a record's unnamed $DATA: a fragmented MFT's go on in extension records, each
    // with the runs from its starting VCN on, which record 0's $ATTRIBUTE_LIST names.
    const auto takeRuns = [&](const std::vector<std::uint8_t>& record) {
        eachAttribute(record, [&](std::uint64_t type, std::size_t at, std::size_t length) {
            if (type == 0x80 && record[at + 8] == 1 && record[at + 9] == 0 && length >= 64)
                decodeRuns(record, at, length, runs);
        });
    };
    const auto listedRecords = [&](const std::vector<std::uint8_t>& record) {
        std::vector<std::uint8_t> list;
        eachAttribute(record, [&](std::uint64_t type, std::size_t at, std::size_t length) {
            if (type != 0x20 || !list.empty())
                return;
            if (record[at + 8] == 0) { // resident: its entries in the record
                const std::size_t from = at + number(record.data(), record.size(), at + 20, 2);
                const std::size_t end = std::min<std::size_t>(at + length, from + number(record.data(), record.size(), at + 16, 4));
                if (from < end)
                    list.assign(record.begin() + static_cast<std::ptrdiff_t>(from), record.begin() + static_cast<std::ptrdiff_t>(end));
                return;
            }
            // Non-resident (as ntfs-3g writes a long one): read from its clusters.
            if (length < 64)
                return;
            std::vector<Run> listRuns;
            decodeRuns(record, at, length, listRuns);
            const std::uint64_t size = std::min<std::uint64_t>(number(record.data(), record.size(), at + 48, 8), 256 << 10);
            for (const Run& run : listRuns) {
                if (run.lcn < 0 || list.size() >= size)
                    break;
                std::vector<std::uint8_t> part;
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - list.size(), static_cast<std::uint64_t>(run.length * clusterBytes)));
                if (readStructureBytes(read, fsByte + run.lcn * clusterBytes, want, part) != 0)
                    break;
                list.insert(list.end(), part.begin(), part.end());
            }
        });
        std::vector<std::uint64_t> more;
        for (std::size_t e = 0; e + 24 <= list.size() && more.size() < 4096;) {
            const std::uint64_t entryLength = number(list.data(), list.size(), e + 4, 2);
            if (entryLength < 24)
                break;
            const std::uint64_t holder = number(list.data(), list.size(), e + 16, 6);
            if (number(list.data(), list.size(), e, 4) == 0x80 && list[e + 6] == 0 && holder != 0
                && std::find(more.begin(), more.end(), holder) == more.end())
                more.push_back(holder);
            e += entryLength;
        }
        return more;
    };
    takeRuns(zero);
    // Where a record of the MFT lies, by the runs known so far.
    const auto recordByte = [&](std::int64_t record) -> std::optional<std::int64_t> {
        const std::int64_t inMft = record * recordBytes;
        for (const Run& run : runs)
            if (run.lcn >= 0 && inMft >= run.vcn * clusterBytes && inMft + recordBytes <= (run.vcn + run.length) * clusterBytes)
                return fsByte + (run.lcn - run.vcn) * clusterBytes + inMft;
        return std::nullopt;
    };
    for (const std::uint64_t holder : listedRecords(zero)) {
        if (holder >= (1ull << 32))
            continue;
        const auto where = recordByte(static_cast<std::int64_t>(holder));
        std::vector<std::uint8_t> extension;
        if (!where || readStructureBytes(read, *where, static_cast<std::size_t>(recordBytes), extension) != 0
            || std::memcmp(extension.data(), "FILE", 4) != 0)
            continue;
        applyFixups(extension, static_cast<std::size_t>(bps));
        // An extension record of the MFT's own: its base record is record 0 (a base record's
        // reference is all zero; record 0's carries its sequence number), and it says it is
        // that record.
        // (NTFS 3.0's records, whose update sequence begins at 42, have no number of their own.)
        const std::uint64_t base = number(extension.data(), extension.size(), 32, 8);
        const bool numbered = number(extension.data(), extension.size(), 4, 2) >= 48;
        if (base != 0 && (base & 0xFFFFFFFFFFFFull) == 0 && (!numbered || number(extension.data(), extension.size(), 44, 4) == holder))
            takeRuns(extension);
    }
    const std::int64_t here = block * BlockSize - fsByte;
    const std::int64_t cluster = here / clusterBytes;
    for (const Run& run : runs) {
        if (run.lcn < 0 || cluster < run.lcn || cluster >= run.lcn + run.length)
            continue;
        const std::int64_t inMft = (run.vcn + cluster - run.lcn) * clusterBytes + here % clusterBytes;
        const std::int64_t record = inMft / recordBytes;
        const std::int64_t recordStart = record * recordBytes;
        // A record split over two runs is not read here.
        if (recordStart < run.vcn * clusterBytes || recordStart + recordBytes > (run.vcn + run.length) * clusterBytes)
            return std::nullopt;
        StructureContext c;
        c.base = fsByte;
        c.firstByte = fsByte + (run.lcn - run.vcn) * clusterBytes + recordStart;
        c.firstEntry = static_cast<std::uint32_t>(std::min<std::int64_t>(record, UINT32_MAX));
        std::vector<std::uint8_t> bytes;
        c.unreadableBytes = readStructureBytes(read, c.firstByte, static_cast<std::size_t>(recordBytes), bytes);
        if (std::memcmp(bytes.data(), "FILE", 4) == 0)
            c.fixupProblem = applyFixups(bytes, static_cast<std::size_t>(bps));
        DecodedStructure decoded = layout::decodeStructure(StructureType::NtfsMftRecord, bytes.data(), bytes.size(), c);
        decoded.name = "NTFS MFT record " + std::to_string(record);
        return decoded;
    }
    return std::nullopt;
}

class Ntfs final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"ntfs"};
        return names;
    }

    std::span<const StructureType> structures() const override
    {
        static constexpr StructureType known[] = {StructureType::NtfsBoot, StructureType::NtfsMftRecord};
        return known;
    }

    void decode(StructureType type, Builder& b, const StructureContext& c) const override
    {
        if (type == StructureType::NtfsBoot)
            decodeNtfsBoot(b, c);
        else
            decodeMftRecord(b, c);
    }

    bool place(const VolumeReader&, const Region& region, std::int64_t, StructureRead&) const override
    {
        return region.structure == StructureType::NtfsBoot; // records are found through the MFT, not kept as regions
    }

    Facts facts(const VolumeReader& read, const std::string&, std::int64_t offset) const override
    {
        Facts facts;
        std::vector<std::uint8_t> b;
        if (readStructureBytes(read, offset, BlockSize, b) != 0)
            return facts;
        const NtfsBoot boot = ntfsBoot(b);
        const std::uint64_t bps = boot.bytesPerSector;
        const std::uint64_t sectors = boot.sectors;
        if (!boot.sectorSizeValid() || sectors >= (std::uint64_t{1} << 50))
            return facts;
        // The backup boot sector follows the volume's last sector: it is NTFS's, though the
        // boot sector does not count it.
        facts.bytes = static_cast<std::int64_t>((sectors + 1) * bps);
        facts.add(offset, static_cast<std::int64_t>(sectors * bps), static_cast<std::int64_t>(bps), "NTFS backup boot sector",
                  StructureType::NtfsBoot);
        return facts;
    }

    std::optional<Region> superblock(const std::string& type, std::int64_t offset, std::optional<std::int64_t> magic) const override
    {
        return defaultSuperblock(type, offset, magic, "NTFS boot sector", StructureType::NtfsBoot);
    }

    std::span<const std::string_view> sleuthKitTypes() const override
    {
        static constexpr std::string_view names[] = {"ntfs"};
        return names;
    }

    // NTFS's own files, in its root folder.
    std::optional<std::uint8_t> rootFileKind(std::string_view name) const override
    {
        static constexpr std::pair<std::string_view, Kind> names[] = {
            {"$MFT", Mft},       {"$MFTMirr", MftMirror}, {"$LogFile", Journal},  {"$Bitmap", Bitmap}, {"$Boot", Boot},
            {"$Secure", Secure}, {"$UpCase", UpCase},     {"$AttrDef", AttrDef}, {"$Volume", VolumeInfo}};
        for (const auto& [known, kind] : names)
            if (name == known)
                return kind;
        if (name.starts_with('$'))
            return SystemFile;
        return std::nullopt;
    }

    std::optional<DecodedStructure> metadataAt(const VolumeReader& read, const Region& fileSystem, std::int64_t block,
                                               const OwnerLookup&) const override
    {
        return mftRecordAt(read, fileSystem, block);
    }
};

} // namespace

const FileSystem& ntfsModule()
{
    static const Ntfs module;
    return module;
}

} // namespace layout::fs
