// NTFS: the boot sector, and MFT records (fix-ups applied) with their attribute headers.
#include "parsers/fs/ntfs/NtfsDecoders.h"

#include "parsers/Fields.h"

#include <cstring>
#include <vector>

namespace layout::decoders {

namespace {

// ---- NTFS -----------------------------------------------------------------------------------

constexpr FieldDef NtfsBoot[] = {
    {"Jump", 0, 3, Type::Bytes, LE, Show::Summary},
    {"OEM ID", 3, 8, Type::Ascii, LE, Show::Text},
    {"Bytes per sector", 11, 2, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per cluster", 13, 1, Type::Unsigned, LE, Show::Decimal},
    {"Reserved sectors", 14, 2, Type::Unsigned, LE, Show::Decimal},
    {"Media", 21, 1, Type::Unsigned, LE, Show::Hex},
    {"Sectors per track", 24, 2, Type::Unsigned, LE, Show::Decimal},
    {"Heads", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Hidden sectors", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Total sectors", 40, 8, Type::Unsigned, LE, Show::Decimal},
    {"MFT cluster", 48, 8, Type::Unsigned, LE, Show::Decimal},
    {"MFT mirror cluster", 56, 8, Type::Unsigned, LE, Show::Decimal},
    {"Clusters per MFT record", 64, 1, Type::Signed, LE, Show::Decimal},
    {"Clusters per index block", 68, 1, Type::Signed, LE, Show::Decimal},
    {"Volume serial number", 72, 8, Type::Unsigned, LE, Show::Hex},
    {"Checksum", 80, 4, Type::Unsigned, LE, Show::Hex},
    {"Signature", 510, 2, Type::Unsigned, LE, Show::Signature55AA},
};

// An NTFS size field: clusters when positive, 2^-n bytes when negative.
std::string ntfsSize(std::uint64_t raw, std::uint64_t clusterBytes)
{
    // The byte is signed: 0xF6 is -10, which gives 2^10 = 1024 bytes, while 2 with 4096-byte
    // clusters gives 8192 bytes. The negative form lets a record be smaller than a cluster.
    const auto v = static_cast<std::int8_t>(raw & 0xFF);
    if (v < 0)
        return -v < 31 ? std::to_string(1ull << -v) + " bytes" : "?";
    return std::to_string(static_cast<std::uint64_t>(v) * clusterBytes) + " bytes";
}

// ---- NTFS MFT records -----------------------------------------------------------------------

constexpr FieldDef MftHeader[] = {
    {"Signature", 0, 4, Type::Ascii, LE, Show::Text},
    {"Update sequence offset", 4, 2, Type::Unsigned, LE, Show::Decimal},
    {"Update sequence size", 6, 2, Type::Unsigned, LE, Show::Decimal},
    {"$LogFile sequence number", 8, 8, Type::Unsigned, LE, Show::Decimal},
    {"Sequence number", 16, 2, Type::Unsigned, LE, Show::Decimal},
    {"Hard link count", 18, 2, Type::Unsigned, LE, Show::Decimal},
    {"First attribute offset", 20, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 22, 2, Type::Unsigned, LE, Show::Hex},
    {"Used size", 24, 4, Type::Unsigned, LE, Show::Decimal},
    {"Allocated size", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Base record", 32, 8, Type::Unsigned, LE, Show::Hex},
    {"Next attribute ID", 40, 2, Type::Unsigned, LE, Show::Decimal},
    {"Record number", 44, 4, Type::Unsigned, LE, Show::Decimal},
};
// Offsets in this table and the next two count from the attribute's start, not the record's. These
// 16 bytes are common to both forms of attribute; what follows depends on "Non-resident".
constexpr FieldDef AttributeHeader[] = {
    {"Type", 0, 4, Type::Unsigned, LE, Show::Hex},
    {"Length", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Non-resident", 8, 1, Type::Unsigned, LE, Show::Decimal},
    {"Name length", 9, 1, Type::Unsigned, LE, Show::Decimal},
    {"Name offset", 10, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 12, 2, Type::Unsigned, LE, Show::Hex},
    {"Attribute ID", 14, 2, Type::Unsigned, LE, Show::Decimal},
};
// Follows the common header when the value is stored inside the record itself; the value offset
// counts from the attribute's start.
constexpr FieldDef ResidentAttribute[] = {
    {"Value length", 16, 4, Type::Unsigned, LE, Show::Decimal},
    {"Value offset", 20, 2, Type::Unsigned, LE, Show::Decimal},
    {"Indexed", 22, 1, Type::Unsigned, LE, Show::Decimal},
};
// Follows the common header when the value lies in clusters elsewhere. It covers the same bytes
// from 16 on as the resident table, so just one of the two can apply to an attribute.
constexpr FieldDef NonResidentAttribute[] = {
    {"First VCN", 16, 8, Type::Unsigned, LE, Show::Decimal},
    {"Last VCN", 24, 8, Type::Unsigned, LE, Show::Decimal},
    {"Run list offset", 32, 2, Type::Unsigned, LE, Show::Decimal},
    {"Compression unit", 34, 2, Type::Unsigned, LE, Show::Decimal},
    {"Allocated size", 40, 8, Type::Unsigned, LE, Show::Decimal},
    {"Data size", 48, 8, Type::Unsigned, LE, Show::Decimal},
    {"Initialized size", 56, 8, Type::Unsigned, LE, Show::Decimal},
};

// Gives a printable name for any type code, "unknown" included, so the caller can put it in a
// group title without a null check.
const char* attributeName(std::uint64_t type)
{
    switch (type) {
    case 0x10: return "$STANDARD_INFORMATION";
    case 0x20: return "$ATTRIBUTE_LIST";
    case 0x30: return "$FILE_NAME";
    case 0x40: return "$OBJECT_ID";
    case 0x50: return "$SECURITY_DESCRIPTOR";
    case 0x60: return "$VOLUME_NAME";
    case 0x70: return "$VOLUME_INFORMATION";
    case 0x80: return "$DATA";
    case 0x90: return "$INDEX_ROOT";
    case 0xA0: return "$INDEX_ALLOCATION";
    case 0xB0: return "$BITMAP";
    case 0xC0: return "$REPARSE_POINT";
    case 0xD0: return "$EA_INFORMATION";
    case 0xE0: return "$EA";
    case 0x100: return "$LOGGED_UTILITY_STREAM";
    default: return "unknown";
    }
}

} // namespace

// Adds the boot sector's fields, then checks them, then adds what needs a cluster size: record
// sizes in bytes and the blocks the MFT fields point to. A failed check is reported and the later
// ones still run, so one bad field doesn't hide another.
void decodeNtfsBoot(Builder& b, const StructureContext& c)
{
    // The fields go in first because the checks below look them up by name to attach a problem or
    // extend a value.
    b.add(NtfsBoot);
    if (!b.has(0, 512))
        return;
    if (std::memcmp(b.bytes + 3, "NTFS    ", 8) != 0)
        b.problem(b.field("OEM ID"), "OEM ID is " + asciiText(b.bytes + 3, 8) + "; it should be \"NTFS    \"", "no NTFS name");
    b.signature55AA(510);
    const layout::NtfsBoot boot = layout::ntfsBoot(b.span());
    if (!boot.sectorSizeValid())
        b.problem(b.field("Bytes per sector"),
                  "Bytes per sector " + decimal(boot.bytesPerSector) + " is not a power of two from 256 to 4096",
                  "bad bytes per sector");
    if (boot.clusterSectors == 0)
        b.problem(b.field("Sectors per cluster"), "Sectors per cluster " + decimal(boot.sectorsPerCluster) + " is not a power of two",
                  "bad sectors per cluster");
    // Without a cluster size, neither the record sizes nor the MFT positions can be turned into
    // bytes, so the decoding ends here.
    if (boot.clusterBytes == 0)
        return;
    const std::uint64_t clusterBytes = boot.clusterBytes;
    if (StructureField* f = b.field("Clusters per MFT record"))
        f->value += " (" + ntfsSize(b.u(64, 1), clusterBytes) + ")";
    if (StructureField* f = b.field("Clusters per index block"))
        f->value += " (" + ntfsSize(b.u(68, 1), clusterBytes) + ")";
    // Cluster numbers count from the start of the file system, so its own first block is added to
    // get a target. A cluster number of 2^40 or more is taken as nonsense and gets no target.
    const std::int64_t fs = c.base / BlockSize;
    for (const auto& [name, offset] : {std::pair{"MFT cluster", 48}, std::pair{"MFT mirror cluster", 56}}) {
        const std::uint64_t cluster = offset == 48 ? boot.mftCluster : boot.mirrorCluster;
        if (StructureField* f = b.field(name); f && cluster < (1ull << 40))
            f->target = fs + static_cast<std::int64_t>(cluster * clusterBytes / BlockSize);
    }
}

// Decodes one record whose fix-ups the caller has already applied, with the outcome passed in
// `c.fixupProblem`. The header comes first, then a walk along the attributes by their lengths,
// each adding a group of fields. The walk stops at the first length it can't rely on, since the
// next attribute's place depends on it.
void decodeMftRecord(Builder& b, const StructureContext& c)
{
    b.add(MftHeader);
    if (!b.has(0, 48))
        return;
    // Four zero bytes mean a record slot never written, which is noted but is no problem. Any
    // other signature is one. In both cases the rest isn't read as attributes.
    if (std::memcmp(b.bytes, "FILE", 4) != 0) {
        if (!allZero(b.bytes, 4))
            b.problem(b.field("Signature"), "Signature is " + asciiText(b.bytes, 4) + "; it should be \"FILE\"", "no FILE signature");
        else if (StructureField* f = b.field("Signature"))
            f->value += " (never used)";
        return;
    }
    if (!c.fixupProblem.empty())
        b.problem(b.field("Update sequence offset"), c.fixupProblem, "fix-up mismatch");
    // Bit 0 says the record is in use and bit 1 that it is a folder: 3 reads "(in use, folder)", 0
    // reads "(not in use)".
    if (StructureField* f = b.field("Flags")) {
        const std::uint64_t flags = b.u(22, 2);
        f->value += std::string((flags & 1) ? " (in use" : " (not in use") + ((flags & 2) ? ", folder)" : ")");
    }
    // The attributes, each with its header, up to the end marker or the used size.
    const std::size_t used = std::min<std::size_t>(b.u(24, 4), b.size);
    // The first attribute's offset comes from the header. The loop condition keeps the 16 common
    // header bytes within `used`, and the cap of 64 bounds the work on a damaged record.
    std::size_t at = b.u(20, 2);
    for (int n = 1; n <= 64 && at + 16 <= used; ++n) {
        const std::uint64_t type = b.u(at, 4);
        const std::uint64_t length = b.u(at + 4, 4);
        if (type == 0xFFFFFFFF) {
            StructureField f;
            f.name = "End of the attributes";
            f.value = "0xFFFFFFFF";
            f.offset = static_cast<std::uint32_t>(at);
            f.size = 4;
            b.out.fields.push_back(std::move(f));
            break;
        }
        // A length below 16 can't hold the common header, and zero would leave `at` standing
        // still. Attributes are aligned to 8 bytes, and one must end within the used part.
        if (length < 16 || length % 8 != 0 || at + length > used) {
            b.problem(nullptr, "Attribute " + std::to_string(n) + " at offset " + std::to_string(at) + " has length "
                                   + decimal(length) + ": it runs past the used part of the record", "attribute out of bounds");
            break;
        }
        std::string group = "Attribute " + std::to_string(n) + ": " + attributeName(type);
        // The name length counts UTF-16 units, two bytes each, and the offset is from the
        // attribute's start. A name that would leave the attribute is left out of the title.
        const std::size_t nameLength = b.u(at + 9, 1);
        const std::size_t nameOffset = b.u(at + 10, 2);
        if (nameLength > 0 && nameOffset + 2 * nameLength <= length)
            group += " \"" + utf16Text(b.bytes + at + nameOffset, 2 * nameLength) + "\"";
        // Only what lies inside the attribute is its header.
        Builder inside(b.out, b.bytes, at + length);
        // `at` shifts the table's offsets: in an attribute at 56, the field at 16 is read from
        // byte 72 of the record.
        inside.add(AttributeHeader, at, group);
        if (b.u(at + 8, 1) == 0)
            inside.add(ResidentAttribute, at, group);
        else
            inside.add(NonResidentAttribute, at, group);
        // Only a resident $FILE_NAME has its value in these bytes.
        if (type == 0x30 && b.u(at + 8, 1) == 0) {
            // A file name: its name, from the value.
            const std::size_t value = at + b.u(at + 20, 2);
            // The characters begin 66 bytes into the value, and their count is the byte at 64, so
            // the fixed part must fit before that count is read. For an attribute at 152 with
            // value offset 24, the value is at 176 and the name at 242; 5 characters take 10
            // bytes.
            if (value + 66 <= at + length) {
                const std::size_t chars = b.u(value + 64, 1);
                if (value + 66 + 2 * chars <= at + length) {
                    StructureField f;
                    f.group = group;
                    f.name = "File name";
                    f.value = "\"" + utf16Text(b.bytes + value + 66, 2 * chars) + "\"";
                    f.offset = static_cast<std::uint32_t>(value + 66);
                    f.size = static_cast<std::uint32_t>(2 * chars);
                    b.out.fields.push_back(std::move(f));
                }
            }
        }
        at += length;
    }
}

} // namespace layout::decoders

namespace layout {

using decoders::hexText;
using decoders::number;

// Applies an NTFS record's update sequence (fix-ups) to `bytes`, `sector` bytes a sector: the
// last two bytes of each sector must hold the update sequence number, and get back the bytes
// the array keeps for them. Empty when all is well, else the first mismatch in words.
std::string applyFixups(std::vector<std::uint8_t>& bytes, std::size_t sector)
{
    // The array holds `count` two-byte entries: the update sequence number, then the saved bytes
    // of each sector. A 1024-byte record with 512-byte sectors has a count of 3.
    const std::uint64_t offset = number(bytes.data(), bytes.size(), 4, 2);
    const std::uint64_t count = number(bytes.data(), bytes.size(), 6, 2);
    // Checked before anything is written: the array and every sector it covers must lie inside the
    // record, and a count below 2 covers no sector at all. On failure `bytes` is left unchanged.
    if (count < 2 || offset + 2 * count > bytes.size() || (count - 1) * sector > bytes.size())
        return "the update sequence lies outside the record";
    const std::uint64_t usn = number(bytes.data(), bytes.size(), offset, 2);
    std::string problem;
    for (std::uint64_t i = 1; i < count; ++i) {
        // The last two bytes of sector `i`, counted from 1: with 512-byte sectors, 510 and then
        // 1022.
        const std::size_t end = static_cast<std::size_t>(i * sector - 2);
        const std::uint64_t found = number(bytes.data(), bytes.size(), end, 2);
        if (found != usn && problem.empty())
            problem = "Sector " + std::to_string(i) + " of the record ends in " + hexText(found, 2)
                      + "; the update sequence number is " + hexText(usn, 2);
        // The saved bytes are put back even after a mismatch, so the record can still be decoded
        // and shown along with the problem. Running this twice on the same bytes would report a
        // mismatch, as the sector ends no longer hold the sequence number unless the saved bytes
        // happen to equal it.
        bytes[end] = bytes[static_cast<std::size_t>(offset + 2 * i)];
        bytes[end + 1] = bytes[static_cast<std::size_t>(offset + 2 * i + 1)];
    }
    return problem;
}

} // namespace layout
