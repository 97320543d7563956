// The partition tables: MBR, protective MBR, EBR; the GPT header and its entries.
#include "parsers/tables/PartitionDecoders.h"

#include "parsers/Fields.h"

#include "parsers/Checksums.h"

#include <libfdisk/libfdisk.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace layout::decoders {

namespace {

// ---- Partition type names, from libfdisk ---------------------------------------------------

struct ContextFree {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};

// Looks a type up by `text` when that is given, else by `code`, so a null `text` is what selects
// the numeric lookup. Every failure (no context, no such label, an unknown type) gives an empty
// string, and a caller can't tell them apart.
std::string typeName(const char* labelName, const std::string* text, unsigned code)
{
    // libfdisk's labels hold the type lists; a context made once serves every lookup.
    static std::mutex lock;
    static std::unique_ptr<fdisk_context, ContextFree> context(fdisk_new_context());
    // The lock is held until the result has been copied, since all callers share the one context
    // and its labels.
    std::lock_guard guard(lock);
    if (!context)
        return {};
    fdisk_label* label = fdisk_get_label(context.get(), labelName);
    if (!label)
        return {};
    fdisk_parttype* type = text ? fdisk_label_get_parttype_from_string(label, text->c_str())
                                : fdisk_label_get_parttype_from_code(label, code);
    // Types libfdisk does not know come back made up for the occasion, without a name.
    const char* name = type ? fdisk_parttype_get_name(type) : nullptr;
    // The name belongs to the type, so it is copied before the unref below can free it.
    std::string result = name ? name : "";
    if (type && !fdisk_parttype_is_unknown(type)) {
        // Known types are libfdisk's own; the made-up ones are ours to let go.
    } else if (type) {
        fdisk_unref_parttype(type);
        result.clear();
    }
    return result;
}

// ---- MBR, protective MBR, EBR ---------------------------------------------------------------

constexpr FieldDef MbrHead[] = {
    {"Boot code", 0, 440, Type::Bytes, LE, Show::Summary},
    {"Disk signature", 440, 4, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 444, 2, Type::Unsigned, LE, Show::Hex},
};
// Offsets count from the start of an entry; decodeMbr passes the entry's own offset when it adds
// them. The names are also keys: `b.field("First LBA", group)` finds its field by this text, so a
// name changed here must be changed in the lookups too.
constexpr FieldDef MbrEntry[] = {
    {"Status", 0, 1, Type::Unsigned, LE, Show::Hex},
    {"First CHS", 1, 3, Type::Bytes, LE, Show::Chs},
    {"Type", 4, 1, Type::Unsigned, LE, Show::MbrType},
    {"Last CHS", 5, 3, Type::Bytes, LE, Show::Chs},
    {"First LBA", 8, 4, Type::Unsigned, LE, Show::Decimal},
    {"Sectors", 12, 4, Type::Unsigned, LE, Show::Decimal},
};


// ---- GPT ------------------------------------------------------------------------------------

constexpr FieldDef GptHeader[] = {
    {"Signature", 0, 8, Type::Ascii, LE, Show::Text},
    {"Revision", 8, 4, Type::Unsigned, LE, Show::Hex},
    {"Header size", 12, 4, Type::Unsigned, LE, Show::Decimal},
    {"Header CRC32", 16, 4, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 20, 4, Type::Unsigned, LE, Show::Hex},
    {"My LBA", 24, 8, Type::Unsigned, LE, Show::Decimal},
    {"Alternate LBA", 32, 8, Type::Unsigned, LE, Show::Decimal},
    {"First usable LBA", 40, 8, Type::Unsigned, LE, Show::Decimal},
    {"Last usable LBA", 48, 8, Type::Unsigned, LE, Show::Decimal},
    {"Disk GUID", 56, 16, Type::Guid, LE, Show::Guid},
    {"Partition entries LBA", 72, 8, Type::Unsigned, LE, Show::Decimal},
    {"Number of entries", 80, 4, Type::Unsigned, LE, Show::Decimal},
    {"Entry size", 84, 4, Type::Unsigned, LE, Show::Decimal},
    {"Entries CRC32", 88, 4, Type::Unsigned, LE, Show::Hex},
};

// Covers the first 128 bytes of an entry, whatever the table's entry size. gptPartitions in
// Gpt.cpp searches the decoded fields for "Name" and cuts the first and last character off its
// value, so it depends on both that name and how the text is shown.
constexpr FieldDef GptEntry[] = {
    {"Type GUID", 0, 16, Type::Guid, LE, Show::GptType},
    {"Unique GUID", 16, 16, Type::Guid, LE, Show::Guid},
    {"First LBA", 32, 8, Type::Unsigned, LE, Show::Decimal},
    {"Last LBA", 40, 8, Type::Unsigned, LE, Show::Decimal},
    {"Attributes", 48, 8, Type::Unsigned, LE, Show::GptAttributes},
    {"Name", 56, 72, Type::Utf16, LE, Show::Text},
};

} // namespace

// One decoder for all three boot-record kinds, which share a layout. `type` changes just two
// things: what an EBR's addresses count from, and whether a missing 0xEE entry is a problem.
void decodeMbr(Builder& b, StructureType type, const StructureContext& c)
{
    b.add(MbrHead);
    const std::int64_t sectorBlocks = c.sectorSize / BlockSize;
    const std::int64_t self = c.firstByte / c.sectorSize; // this table's own sector
    bool protective = false;
    for (int i = 0; i < 4; ++i) {
        const std::size_t base = 446 + 16 * static_cast<std::size_t>(i);
        const std::string group = "Entry " + std::to_string(i + 1);
        b.add(MbrEntry, base, group);
        if (!b.has(base, 16))
            continue;
        const unsigned status = static_cast<unsigned>(b.u(base, 1));
        const unsigned code = static_cast<unsigned>(b.u(base + 4, 1));
        const std::uint64_t first = b.u(base + 8, 4);
        const std::uint64_t count = b.u(base + 12, 4);
        if (StructureField* f = b.field("Status", group)) {
            if (status == 0x80)
                f->value += " (active)";
            else if (status == 0)
                f->value += " (inactive)";
            else
                b.problem(f, group + ": status " + hexText(status, 1) + " is neither 0x00 nor 0x80");
        }
        // Noted before the empty-entry test below, so an 0xEE entry with a sector count of zero
        // still marks the table as protective.
        if (code == 0xEE)
            protective = true;
        if (code == 0 || count == 0)
            continue;
        // In an EBR, the first entry counts from the EBR's own sector and the second from the
        // extended partition's first sector; in the MBR both from the start of the disk.
        std::int64_t origin = 0;
        // Example: an EBR at sector 5000 in an extended partition starting at sector 2048. A first
        // entry with First LBA 63 points to 5063; a second entry with First LBA 3000 points to
        // 5048, the next EBR. `c.base` is in bytes, hence the division.
        if (type == StructureType::Ebr)
            origin = i == 0 ? self : c.base / c.sectorSize;
        const std::int64_t target = (origin + static_cast<std::int64_t>(first)) * sectorBlocks;
        if (StructureField* f = b.field("First LBA", group))
            f->target = target;
        // The last sector is first + count - 1: an entry from 2048 with 1000 sectors ends at 3047,
        // which is fine when `lastLba` is 3047. A negative `lastLba` turns the check off. Type
        // 0xEE is exempt because protective entries are often written with the largest 32-bit
        // count, whatever the disk's size.
        if (c.lastLba >= 0 && origin + static_cast<std::int64_t>(first) + static_cast<std::int64_t>(count) - 1 > c.lastLba
            && code != 0xEE)
            b.problem(b.field("Sectors", group), group + " runs past the end of the disk (last sector "
                                                     + std::to_string(c.lastLba) + ")");
    }
    b.add(MbrTail);
    b.signature55AA(510);
    // Reported only when all four entries are present in the bytes, since a shorter buffer can't
    // prove that none is 0xEE.
    if (type == StructureType::ProtectiveMbr && b.has(446, 64) && !protective)
        b.problem(nullptr, "No entry has the type 0xEE of a GPT disk's protective MBR", "no 0xEE entry");
}

// Checks one header copy, primary or backup according to `c.primary`. readGptCopy takes a header
// with an empty damage text as valid, so the short text given as the last argument of some
// problems matters beyond display.
void decodeGptHeader(Builder& b, const StructureContext& c)
{
    b.add(GptHeader);
    if (!b.has(0, 92))
        return;
    const std::int64_t sectorBlocks = c.sectorSize / BlockSize;
    if (std::memcmp(b.bytes, "EFI PART", 8) != 0) {
        b.problem(b.field("Signature"), "Signature is " + b.hexBytes(0, 8) + "; it should be \"EFI PART\"",
                  allZero(b.bytes, std::min<std::size_t>(b.size, c.sectorSize)) ? "all zero" : "no signature");
        return; // the rest are not a header's fields
    }
    const std::uint64_t headerSize = b.u(12, 4);
    // The lower bound keeps the CRC field inside the copy made below, and the upper bounds keep
    // that copy inside the bytes at hand.
    if (headerSize < 92 || headerSize > c.sectorSize || headerSize > b.size) {
        b.problem(b.field("Header size"), "Header size " + decimal(headerSize) + " is outside 92 to "
                                              + decimal(c.sectorSize), "bad header size");
    } else {
        std::vector<std::uint8_t> copy(b.bytes, b.bytes + headerSize);
        // The header's CRC is defined over the header with its own CRC field set to zero, so it is
        // cleared in a copy and the original bytes stay as read.
        std::fill(copy.begin() + 16, copy.begin() + 20, 0);
        const std::uint32_t computed = checksum::crc32(copy.data(), copy.size());
        const std::uint32_t stored = static_cast<std::uint32_t>(b.u(16, 4));
        if (computed != stored)
            b.problem(b.field("Header CRC32"), "Header CRC32 is " + hexText(stored, 4) + "; the header's bytes give "
                                                   + hexText(computed, 4), "CRC mismatch");
    }
    const std::int64_t self = c.firstByte / c.sectorSize;
    const auto my = static_cast<std::int64_t>(b.u(24, 8));
    if (my != self)
        b.problem(b.field("My LBA"), "My LBA is " + decimal(b.u(24, 8)) + "; the header lies at LBA " + std::to_string(self),
                  "in the wrong place");
    const std::uint64_t alternate = b.u(32, 8);
    StructureField* alt = b.field("Alternate LBA");
    // With a last LBA of 999, a primary naming 1999 gets the first message and one naming 899 the
    // second. Neither gives a short damage text: addGpt looks for a backup past the end only in a
    // primary that is still valid.
    if (c.primary && c.lastLba >= 0 && alternate > static_cast<std::uint64_t>(c.lastLba))
        b.problem(alt, "Alternate LBA " + decimal(alternate) + " lies past the end of the disk (last LBA "
                           + std::to_string(c.lastLba) + "): the backup header is missing");
    else if (c.primary && c.lastLba >= 0 && alternate != static_cast<std::uint64_t>(c.lastLba))
        b.problem(alt, "Alternate LBA is " + decimal(alternate) + "; the disk's last LBA is " + std::to_string(c.lastLba));
    else if (!c.primary && alternate != 1)
        b.problem(alt, "Alternate LBA is " + decimal(alternate) + "; the primary header lies at LBA 1");
    // The bound is checked before multiplying, so the target can't overflow; a larger LBA simply
    // gets no target.
    if (alt && alternate <= static_cast<std::uint64_t>(INT64_MAX / 8 / sectorBlocks))
        alt->target = static_cast<std::int64_t>(alternate) * sectorBlocks;
    // The values are parsed back from the shown text, which works because GptHeader shows these
    // four as decimal.
    for (const char* name : {"My LBA", "First usable LBA", "Last usable LBA", "Partition entries LBA"}) {
        StructureField* f = b.field(name);
        const std::uint64_t lba = f ? std::strtoull(f->value.c_str(), nullptr, 10) : 0;
        if (f && lba <= static_cast<std::uint64_t>(INT64_MAX / 8 / sectorBlocks))
            f->target = static_cast<std::int64_t>(lba) * sectorBlocks;
    }
    const std::uint64_t entrySize = b.u(84, 4);
    // A power of two shares no bit with the number below it: 256 & 255 is 0 and passes, while 384
    // & 383 is 256 and is refused.
    if (entrySize < 128 || (entrySize & (entrySize - 1)) != 0)
        b.problem(b.field("Entry size"), "Entry size " + decimal(entrySize) + " is not 128 times a power of two",
                  "bad entry size");
    // Runs only when the caller supplies a CRC of the entries. readGptCopy leaves it unset and
    // compares the array itself.
    if (c.entriesCrc) {
        const std::uint32_t stored = static_cast<std::uint32_t>(b.u(88, 4));
        if (*c.entriesCrc != stored)
            // The header is sound and says so: the entries it points to are what is damaged.
            b.problem(b.field("Entries CRC32"), "Entries CRC32 is " + hexText(stored, 4) + "; the entries' bytes give "
                                                    + hexText(*c.entriesCrc, 4) + ": the entries are damaged");
    }
}

void decodeGptEntries(Builder& b, const StructureContext& c)
{
    // Steps by the table's entry size but never by less than 128, so a size of zero still moves
    // the loop on. Given exactly 128 bytes, as gptPartitions does, it decodes one entry whatever
    // the size.
    const std::size_t entrySize = c.entrySize >= 128 ? c.entrySize : 128;
    const std::int64_t sectorBlocks = c.sectorSize / BlockSize;
    // `firstEntry` numbers a slice of the array as in the whole: a slice starting at index 4
    // begins with "Entry 5".
    for (std::size_t at = 0, n = c.firstEntry; at + 128 <= b.size; at += entrySize, ++n) {
        const std::string group = "Entry " + std::to_string(n + 1);
        b.add(GptEntry, at, group);
        // An all-zero type GUID marks an unused slot: its fields are listed, but its LBAs are
        // neither linked nor checked.
        if (allZero(b.bytes + at, 16))
            continue;
        const std::uint64_t first = b.u(at + 32, 8);
        const std::uint64_t last = b.u(at + 40, 8);
        for (const char* name : {"First LBA", "Last LBA"}) {
            StructureField* f = b.field(name, group);
            const std::uint64_t lba = std::string(name) == "First LBA" ? first : last;
            if (f && lba <= static_cast<std::uint64_t>(INT64_MAX / 8 / sectorBlocks))
                f->target = static_cast<std::int64_t>(lba) * sectorBlocks;
        }
        // The last LBA is inclusive, so first equal to last is a partition of one sector.
        if (last < first)
            b.problem(b.field("Last LBA", group), group + ": last LBA " + decimal(last) + " comes before first LBA "
                                                      + decimal(first));
        else if (c.lastLba >= 0 && last > static_cast<std::uint64_t>(c.lastLba))
            b.problem(b.field("Last LBA", group), group + " runs past the end of the disk (last LBA "
                                                      + std::to_string(c.lastLba) + ")");
    }
}

} // namespace layout::decoders

namespace layout {

std::string guidText(const std::uint8_t* b) { return inspector::guid(b); }

// Takes the GUID as text, not its 16 raw bytes; the code argument is ignored when text is given.
std::string gptTypeName(const std::string& guid) { return decoders::typeName("gpt", &guid, 0); }

std::string mbrTypeName(unsigned code) { return decoders::typeName("dos", nullptr, code); }

} // namespace layout
