#include "layout/StructureDecoders.h"

#include "layout/Checksums.h"

#include <libfdisk/libfdisk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace layout {

namespace {

constexpr std::int64_t BlockSize = 512;

// ---- How a field is described -------------------------------------------------------------

enum class Type : std::uint8_t { Unsigned, Signed, Guid, Utf16, Ascii, Bytes };
enum class Order : std::uint8_t { Little, Big };
enum class Show : std::uint8_t {
    Decimal,
    Hex,
    Text,
    Guid,
    GptType,
    MbrType,
    Chs,
    GptAttributes,
    UnixTime,
    Summary, // bytes shown by their count and whether they are all zero
    Signature55AA,
};

struct FieldSpec {
    const char* name;
    std::uint16_t offset;
    std::uint16_t size;
    Type type;
    Order order;
    Show show;
};

constexpr Order LE = Order::Little;

// ---- Reading values -----------------------------------------------------------------------

std::uint64_t number(const std::uint8_t* bytes, std::size_t size, std::size_t offset, std::size_t width, Order order = LE)
{
    std::uint64_t value = 0;
    if (offset > size || width > size - offset || width > 8)
        return 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = order == LE ? offset + width - 1 - i : offset + i;
        value = (value << 8) | bytes[at];
    }
    return value;
}

std::string hexText(std::uint64_t value, std::size_t width)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(width * 2), static_cast<unsigned long long>(value));
    return text;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::string utf16Text(const std::uint8_t* bytes, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t c = bytes[i] | (bytes[i + 1] << 8);
        if (c == 0 || c == 0xFFFF) // the end, or FAT's padding after it
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
            const std::uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Printable ASCII as it stands, quoted; other bytes as \xNN.
std::string asciiText(const std::uint8_t* bytes, std::size_t size)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\' && bytes[i] != '"') {
            out += static_cast<char>(bytes[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string timeText(std::uint64_t seconds)
{
    if (seconds == 0)
        return "0 (never)";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!gmtime_r(&t, &parts))
        return decimal(seconds);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string chsText(const std::uint8_t* b)
{
    const unsigned head = b[0];
    const unsigned sector = b[1] & 0x3F;
    const unsigned cylinder = ((b[1] & 0xC0u) << 2) | b[2];
    return "C " + std::to_string(cylinder) + ", H " + std::to_string(head) + ", S " + std::to_string(sector);
}

bool allZero(const std::uint8_t* bytes, std::size_t size)
{
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// ---- Partition type names, from libfdisk ---------------------------------------------------

struct ContextFree {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};

std::string typeName(const char* labelName, const std::string* text, unsigned code)
{
    // libfdisk's labels hold the type lists; a context made once serves every lookup.
    static std::mutex lock;
    static std::unique_ptr<fdisk_context, ContextFree> context(fdisk_new_context());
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
    std::string result = name ? name : "";
    if (type && !fdisk_parttype_is_unknown(type)) {
        // Known types are libfdisk's own; the made-up ones are ours to let go.
    } else if (type) {
        fdisk_unref_parttype(type);
        result.clear();
    }
    return result;
}

// ---- Building the field list ---------------------------------------------------------------

class Builder {
public:
    Builder(DecodedStructure& out, const std::uint8_t* bytes, std::size_t size)
        : out(out)
        , bytes(bytes)
        , size(size)
    {
    }

    // Adds the fields of `table` that lie inside the bytes, at `base` within them.
    template <std::size_t N> void add(const FieldSpec (&table)[N], std::size_t base = 0, const std::string& group = {})
    {
        for (const FieldSpec& spec : table)
            addOne(spec, base, group);
    }

    void addOne(const FieldSpec& spec, std::size_t base, const std::string& group)
    {
        const std::size_t at = base + spec.offset;
        if (at > size || spec.size > size - at)
            return;
        StructureField field;
        field.group = group;
        field.name = spec.name;
        field.offset = static_cast<std::uint32_t>(at);
        field.size = spec.size;
        field.value = valueOf(spec, bytes + at);
        out.fields.push_back(std::move(field));
    }

    // The field named `name` (in `group`), if it was added.
    StructureField* field(const std::string& name, const std::string& group = {})
    {
        for (StructureField& f : out.fields)
            if (f.name == name && f.group == group)
                return &f;
        return nullptr;
    }

    std::uint64_t u(std::size_t offset, std::size_t width) const { return number(bytes, size, offset, width); }
    bool has(std::size_t offset, std::size_t width) const { return offset <= size && width <= size - offset; }

    // A failed check: said on the field and among the structure's problems. `damage` (a few
    // words) when it makes the structure unusable.
    void problem(StructureField* on, const std::string& words, const std::string& damage = {})
    {
        if (on && on->problem.empty())
            on->problem = words;
        out.problems.push_back(words);
        if (!damage.empty() && out.damage.empty())
            out.damage = damage;
    }

    void signature55AA(std::size_t offset)
    {
        StructureField* f = field("Signature");
        if (!has(offset, 2))
            return;
        if (u(offset, 2) != 0xAA55)
            problem(f, "Signature is " + hexBytes(offset, 2) + "; it should be 55 AA", "no 55 AA signature");
    }

    std::string hexBytes(std::size_t offset, std::size_t width) const
    {
        std::string text;
        for (std::size_t i = 0; i < width && offset + i < size; ++i) {
            char two[4];
            std::snprintf(two, sizeof two, "%s%02X", i ? " " : "", bytes[offset + i]);
            text += two;
        }
        return text;
    }

    DecodedStructure& out;
    const std::uint8_t* bytes;
    std::size_t size;

private:
    std::string valueOf(const FieldSpec& spec, const std::uint8_t* at) const
    {
        switch (spec.type) {
        case Type::Guid:
            if (spec.show == Show::GptType) {
                const std::string guid = guidText(at);
                if (allZero(at, 16))
                    return "unused (" + guid + ")";
                const std::string name = gptTypeName(guid);
                return name.empty() ? guid : name + " (" + guid + ")";
            }
            return guidText(at);
        case Type::Utf16:
            return "\"" + utf16Text(at, spec.size) + "\"";
        case Type::Ascii:
            return asciiText(at, spec.size);
        case Type::Bytes:
            if (spec.show == Show::Chs)
                return chsText(at);
            return std::to_string(spec.size) + " bytes" + (allZero(at, spec.size) ? ", all zero" : "");
        case Type::Signed:
        case Type::Unsigned:
            break;
        }
        const std::uint64_t v = number(at, spec.size, 0, spec.size, spec.order);
        switch (spec.show) {
        case Show::Hex:
            return hexText(v, spec.size);
        case Show::Signature55AA:
            return spec.size == 2 ? hexBytes(static_cast<std::size_t>(at - bytes), 2) : hexText(v, spec.size);
        case Show::MbrType: {
            const std::string name = v == 0 ? std::string("empty") : mbrTypeName(static_cast<unsigned>(v));
            return hexText(v, 1) + (name.empty() ? "" : " (" + name + ")");
        }
        case Show::UnixTime:
            return timeText(v);
        case Show::GptAttributes: {
            std::string text = hexText(v, 8);
            std::string names;
            auto add = [&](const char* word) { names += (names.empty() ? "" : ", ") + std::string(word); };
            if (v & 1)
                add("required by the platform");
            if (v & 2)
                add("no block I/O protocol");
            if (v & 4)
                add("legacy BIOS bootable");
            return names.empty() ? text : text + " (" + names + ")";
        }
        case Show::Decimal:
        default:
            if (spec.type == Type::Signed) {
                const unsigned shift = static_cast<unsigned>(64 - 8 * spec.size);
                return std::to_string(static_cast<std::int64_t>(v << shift) >> shift);
            }
            return decimal(v);
        }
    }
};

// ---- MBR, protective MBR, EBR ---------------------------------------------------------------

constexpr FieldSpec MbrHead[] = {
    {"Boot code", 0, 440, Type::Bytes, LE, Show::Summary},
    {"Disk signature", 440, 4, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 444, 2, Type::Unsigned, LE, Show::Hex},
};
constexpr FieldSpec MbrEntry[] = {
    {"Status", 0, 1, Type::Unsigned, LE, Show::Hex},
    {"First CHS", 1, 3, Type::Bytes, LE, Show::Chs},
    {"Type", 4, 1, Type::Unsigned, LE, Show::MbrType},
    {"Last CHS", 5, 3, Type::Bytes, LE, Show::Chs},
    {"First LBA", 8, 4, Type::Unsigned, LE, Show::Decimal},
    {"Sectors", 12, 4, Type::Unsigned, LE, Show::Decimal},
};
constexpr FieldSpec MbrTail[] = {
    {"Signature", 510, 2, Type::Unsigned, LE, Show::Signature55AA},
};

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
        if (code == 0xEE)
            protective = true;
        if (code == 0 || count == 0)
            continue;
        // In an EBR, the first entry counts from the EBR's own sector and the second from the
        // extended partition's first sector; in the MBR both from the start of the disk.
        std::int64_t origin = 0;
        if (type == StructureType::Ebr)
            origin = i == 0 ? self : c.base / c.sectorSize;
        const std::int64_t target = (origin + static_cast<std::int64_t>(first)) * sectorBlocks;
        if (StructureField* f = b.field("First LBA", group))
            f->target = target;
        if (c.lastLba >= 0 && origin + static_cast<std::int64_t>(first) + static_cast<std::int64_t>(count) - 1 > c.lastLba
            && code != 0xEE)
            b.problem(b.field("Sectors", group), group + " runs past the end of the disk (last sector "
                                                     + std::to_string(c.lastLba) + ")");
    }
    b.add(MbrTail);
    b.signature55AA(510);
    if (type == StructureType::ProtectiveMbr && b.has(446, 64) && !protective)
        b.problem(nullptr, "No entry has the type 0xEE of a GPT disk's protective MBR", "no 0xEE entry");
}

// ---- GPT ------------------------------------------------------------------------------------

constexpr FieldSpec GptHeader[] = {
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

constexpr FieldSpec GptEntry[] = {
    {"Type GUID", 0, 16, Type::Guid, LE, Show::GptType},
    {"Unique GUID", 16, 16, Type::Guid, LE, Show::Guid},
    {"First LBA", 32, 8, Type::Unsigned, LE, Show::Decimal},
    {"Last LBA", 40, 8, Type::Unsigned, LE, Show::Decimal},
    {"Attributes", 48, 8, Type::Unsigned, LE, Show::GptAttributes},
    {"Name", 56, 72, Type::Utf16, LE, Show::Text},
};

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
    if (headerSize < 92 || headerSize > c.sectorSize || headerSize > b.size) {
        b.problem(b.field("Header size"), "Header size " + decimal(headerSize) + " is outside 92 to "
                                              + decimal(c.sectorSize), "bad header size");
    } else {
        std::vector<std::uint8_t> copy(b.bytes, b.bytes + headerSize);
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
    if (c.primary && c.lastLba >= 0 && alternate > static_cast<std::uint64_t>(c.lastLba))
        b.problem(alt, "Alternate LBA " + decimal(alternate) + " lies past the end of the disk (last LBA "
                           + std::to_string(c.lastLba) + "): the backup header is missing");
    else if (c.primary && c.lastLba >= 0 && alternate != static_cast<std::uint64_t>(c.lastLba))
        b.problem(alt, "Alternate LBA is " + decimal(alternate) + "; the disk's last LBA is " + std::to_string(c.lastLba));
    else if (!c.primary && alternate != 1)
        b.problem(alt, "Alternate LBA is " + decimal(alternate) + "; the primary header lies at LBA 1");
    if (alt && alternate <= static_cast<std::uint64_t>(INT64_MAX / 8 / sectorBlocks))
        alt->target = static_cast<std::int64_t>(alternate) * sectorBlocks;
    for (const char* name : {"My LBA", "First usable LBA", "Last usable LBA", "Partition entries LBA"}) {
        StructureField* f = b.field(name);
        const std::uint64_t lba = f ? std::strtoull(f->value.c_str(), nullptr, 10) : 0;
        if (f && lba <= static_cast<std::uint64_t>(INT64_MAX / 8 / sectorBlocks))
            f->target = static_cast<std::int64_t>(lba) * sectorBlocks;
    }
    const std::uint64_t entrySize = b.u(84, 4);
    if (entrySize < 128 || (entrySize & (entrySize - 1)) != 0)
        b.problem(b.field("Entry size"), "Entry size " + decimal(entrySize) + " is not 128 times a power of two",
                  "bad entry size");
    if (c.entriesCrc) {
        const std::uint32_t stored = static_cast<std::uint32_t>(b.u(88, 4));
        if (*c.entriesCrc != stored)
            b.problem(b.field("Entries CRC32"), "Entries CRC32 is " + hexText(stored, 4) + "; the entries' bytes give "
                                                    + hexText(*c.entriesCrc, 4), "entries CRC mismatch");
    }
}

void decodeGptEntries(Builder& b, const StructureContext& c)
{
    const std::size_t entrySize = c.entrySize >= 128 ? c.entrySize : 128;
    const std::int64_t sectorBlocks = c.sectorSize / BlockSize;
    for (std::size_t at = 0, n = c.firstEntry; at + 128 <= b.size; at += entrySize, ++n) {
        const std::string group = "Entry " + std::to_string(n + 1);
        b.add(GptEntry, at, group);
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
        if (last < first)
            b.problem(b.field("Last LBA", group), group + ": last LBA " + decimal(last) + " comes before first LBA "
                                                      + decimal(first));
        else if (c.lastLba >= 0 && last > static_cast<std::uint64_t>(c.lastLba))
            b.problem(b.field("Last LBA", group), group + " runs past the end of the disk (last LBA "
                                                      + std::to_string(c.lastLba) + ")");
    }
}

// ---- FAT ------------------------------------------------------------------------------------

constexpr FieldSpec FatBpb[] = {
    {"Jump", 0, 3, Type::Bytes, LE, Show::Summary},
    {"OEM name", 3, 8, Type::Ascii, LE, Show::Text},
    {"Bytes per sector", 11, 2, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per cluster", 13, 1, Type::Unsigned, LE, Show::Decimal},
    {"Reserved sectors", 14, 2, Type::Unsigned, LE, Show::Decimal},
    {"Number of FATs", 16, 1, Type::Unsigned, LE, Show::Decimal},
    {"Root entries", 17, 2, Type::Unsigned, LE, Show::Decimal},
    {"Total sectors (16-bit)", 19, 2, Type::Unsigned, LE, Show::Decimal},
    {"Media", 21, 1, Type::Unsigned, LE, Show::Hex},
    {"Sectors per FAT (16-bit)", 22, 2, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per track", 24, 2, Type::Unsigned, LE, Show::Decimal},
    {"Heads", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Hidden sectors", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Total sectors (32-bit)", 32, 4, Type::Unsigned, LE, Show::Decimal},
};
constexpr FieldSpec Fat32Ext[] = {
    {"Sectors per FAT", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 40, 2, Type::Unsigned, LE, Show::Hex},
    {"Version", 42, 2, Type::Unsigned, LE, Show::Hex},
    {"Root cluster", 44, 4, Type::Unsigned, LE, Show::Decimal},
    {"FSInfo sector", 48, 2, Type::Unsigned, LE, Show::Decimal},
    {"Backup boot sector", 50, 2, Type::Unsigned, LE, Show::Decimal},
    {"Reserved", 52, 12, Type::Bytes, LE, Show::Summary},
    {"Drive number", 64, 1, Type::Unsigned, LE, Show::Hex},
    {"Reserved (NT)", 65, 1, Type::Unsigned, LE, Show::Hex},
    {"Boot signature", 66, 1, Type::Unsigned, LE, Show::Hex},
    {"Volume ID", 67, 4, Type::Unsigned, LE, Show::Hex},
    {"Volume label", 71, 11, Type::Ascii, LE, Show::Text},
    {"File system type", 82, 8, Type::Ascii, LE, Show::Text},
};
constexpr FieldSpec Fat16Ext[] = {
    {"Drive number", 36, 1, Type::Unsigned, LE, Show::Hex},
    {"Reserved (NT)", 37, 1, Type::Unsigned, LE, Show::Hex},
    {"Boot signature", 38, 1, Type::Unsigned, LE, Show::Hex},
    {"Volume ID", 39, 4, Type::Unsigned, LE, Show::Hex},
    {"Volume label", 43, 11, Type::Ascii, LE, Show::Text},
    {"File system type", 54, 8, Type::Ascii, LE, Show::Text},
};
constexpr FieldSpec FsInfo[] = {
    {"Lead signature", 0, 4, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 4, 480, Type::Bytes, LE, Show::Summary},
    {"Structure signature", 484, 4, Type::Unsigned, LE, Show::Hex},
    {"Free clusters", 488, 4, Type::Unsigned, LE, Show::Decimal},
    {"Next free cluster", 492, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved (2)", 496, 12, Type::Bytes, LE, Show::Summary},
    {"Trail signature", 508, 4, Type::Unsigned, LE, Show::Hex},
};

bool powerOfTwo(std::uint64_t v, std::uint64_t low, std::uint64_t high)
{
    return v >= low && v <= high && (v & (v - 1)) == 0;
}

void decodeFatBoot(Builder& b, const StructureContext& c)
{
    b.add(FatBpb);
    const bool fat32 = b.has(22, 2) && b.u(22, 2) == 0;
    if (fat32)
        b.add(Fat32Ext);
    else
        b.add(Fat16Ext);
    b.add(MbrTail);
    b.signature55AA(510);
    if (!b.has(0, 36))
        return;
    const std::uint64_t bps = b.u(11, 2);
    const std::uint64_t spc = b.u(13, 1);
    if (!powerOfTwo(bps, 512, 4096))
        b.problem(b.field("Bytes per sector"), "Bytes per sector " + decimal(bps) + " is not 512, 1024, 2048 or 4096",
                  "bad bytes per sector");
    if (!powerOfTwo(spc, 1, 128))
        b.problem(b.field("Sectors per cluster"), "Sectors per cluster " + decimal(spc) + " is not a power of two up to 128",
                  "bad sectors per cluster");
    if (b.u(16, 1) == 0)
        b.problem(b.field("Number of FATs"), "There are no FATs", "no FATs");
    if (b.u(14, 2) == 0)
        b.problem(b.field("Reserved sectors"), "Reserved sectors is 0: the boot sector itself is reserved",
                  "no reserved sectors");
    if (!powerOfTwo(bps, 512, 4096) || !powerOfTwo(spc, 1, 128))
        return;
    // Where the fields point, in blocks of the volume.
    const std::int64_t fs = c.base / BlockSize;
    const auto sectors = [&](std::uint64_t n) { return fs + static_cast<std::int64_t>(n * bps / BlockSize); };
    if (StructureField* f = b.field("Reserved sectors"))
        f->target = sectors(b.u(14, 2));
    if (fat32) {
        if (StructureField* f = b.field("FSInfo sector"); f && b.u(48, 2) != 0 && b.u(48, 2) != 0xFFFF)
            f->target = sectors(b.u(48, 2));
        if (StructureField* f = b.field("Backup boot sector"); f && b.u(50, 2) != 0 && b.u(50, 2) != 0xFFFF)
            f->target = sectors(b.u(50, 2));
        const std::uint64_t dataStart = b.u(14, 2) + b.u(16, 1) * b.u(36, 4);
        const std::uint64_t root = b.u(44, 4);
        if (StructureField* f = b.field("Root cluster"); f && root >= 2 && root < 0x0FFFFFF7)
            f->target = sectors(dataStart + (root - 2) * spc);
    }
}

void decodeFsInfo(Builder& b)
{
    b.add(FsInfo);
    const struct {
        const char* name;
        std::size_t offset;
        std::uint32_t expected;
    } signatures[] = {{"Lead signature", 0, 0x41615252}, {"Structure signature", 484, 0x61417272},
                      {"Trail signature", 508, 0xAA550000}};
    for (const auto& s : signatures) {
        if (!b.has(s.offset, 4))
            continue;
        const std::uint64_t v = b.u(s.offset, 4);
        if (v != s.expected)
            b.problem(b.field(s.name), std::string(s.name) + " is " + hexText(v, 4) + "; it should be " + hexText(s.expected, 4),
                      "bad signature");
    }
    if (StructureField* f = b.field("Free clusters"); f && b.u(488, 4) == 0xFFFFFFFF)
        f->value += " (not known)";
    if (StructureField* f = b.field("Next free cluster"); f && b.u(492, 4) == 0xFFFFFFFF)
        f->value += " (not known)";
}

// ---- exFAT ----------------------------------------------------------------------------------

constexpr FieldSpec ExfatBoot[] = {
    {"Jump", 0, 3, Type::Bytes, LE, Show::Summary},
    {"File system name", 3, 8, Type::Ascii, LE, Show::Text},
    {"Must be zero", 11, 53, Type::Bytes, LE, Show::Summary},
    {"Partition offset", 64, 8, Type::Unsigned, LE, Show::Decimal},
    {"Volume length", 72, 8, Type::Unsigned, LE, Show::Decimal},
    {"FAT offset", 80, 4, Type::Unsigned, LE, Show::Decimal},
    {"FAT length", 84, 4, Type::Unsigned, LE, Show::Decimal},
    {"Cluster heap offset", 88, 4, Type::Unsigned, LE, Show::Decimal},
    {"Cluster count", 92, 4, Type::Unsigned, LE, Show::Decimal},
    {"Root directory cluster", 96, 4, Type::Unsigned, LE, Show::Decimal},
    {"Volume serial number", 100, 4, Type::Unsigned, LE, Show::Hex},
    {"File system revision", 104, 2, Type::Unsigned, LE, Show::Hex},
    {"Volume flags", 106, 2, Type::Unsigned, LE, Show::Hex},
    {"Bytes per sector shift", 108, 1, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per cluster shift", 109, 1, Type::Unsigned, LE, Show::Decimal},
    {"Number of FATs", 110, 1, Type::Unsigned, LE, Show::Decimal},
    {"Drive select", 111, 1, Type::Unsigned, LE, Show::Hex},
    {"Percent in use", 112, 1, Type::Unsigned, LE, Show::Decimal},
    {"Reserved", 113, 7, Type::Bytes, LE, Show::Summary},
    {"Boot code", 120, 390, Type::Bytes, LE, Show::Summary},
    {"Signature", 510, 2, Type::Unsigned, LE, Show::Signature55AA},
};

void decodeExfatBoot(Builder& b, const StructureContext& c)
{
    b.add(ExfatBoot);
    if (!b.has(0, 512))
        return;
    if (std::memcmp(b.bytes + 3, "EXFAT   ", 8) != 0)
        b.problem(b.field("File system name"), "File system name is " + asciiText(b.bytes + 3, 8) + "; it should be \"EXFAT   \"",
                  "no EXFAT name");
    if (!allZero(b.bytes + 11, 53))
        b.problem(b.field("Must be zero"), "Bytes 11 to 63 are not all zero", "bytes 11 to 63 not zero");
    b.signature55AA(510);
    const std::uint64_t bpsShift = b.u(108, 1);
    const std::uint64_t spcShift = b.u(109, 1);
    if (bpsShift < 9 || bpsShift > 12)
        b.problem(b.field("Bytes per sector shift"), "Bytes per sector shift " + decimal(bpsShift) + " is outside 9 to 12",
                  "bad sector size");
    if (bpsShift + spcShift > 25)
        b.problem(b.field("Sectors per cluster shift"), "Clusters would be larger than 32 MiB", "bad cluster size");
    if (StructureField* f = b.field("File system revision"))
        f->value = decimal(b.u(105, 1)) + "." + (b.u(104, 1) < 10 ? "0" : "") + decimal(b.u(104, 1));
    if (c.bootRegionChecksum && c.storedBootChecksum && *c.bootRegionChecksum != *c.storedBootChecksum)
        b.problem(nullptr, "Boot region checksum is " + hexText(*c.storedBootChecksum, 4) + "; the boot region's bytes give "
                               + hexText(*c.bootRegionChecksum, 4), "checksum mismatch");
    if (bpsShift < 9 || bpsShift > 12 || bpsShift + spcShift > 25)
        return;
    const std::int64_t fs = c.base / BlockSize;
    const auto sectors = [&](std::uint64_t n) { return fs + static_cast<std::int64_t>((n << bpsShift) / BlockSize); };
    if (StructureField* f = b.field("FAT offset"))
        f->target = sectors(b.u(80, 4));
    if (StructureField* f = b.field("Cluster heap offset"))
        f->target = sectors(b.u(88, 4));
    const std::uint64_t root = b.u(96, 4);
    if (StructureField* f = b.field("Root directory cluster"); f && root >= 2 && root - 2 < b.u(92, 4))
        f->target = sectors(b.u(88, 4) + ((root - 2) << spcShift));
}

// ---- NTFS -----------------------------------------------------------------------------------

constexpr FieldSpec NtfsBoot[] = {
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
    const auto v = static_cast<std::int8_t>(raw & 0xFF);
    if (v < 0)
        return -v < 31 ? std::to_string(1ull << -v) + " bytes" : "?";
    return std::to_string(static_cast<std::uint64_t>(v) * clusterBytes) + " bytes";
}

void decodeNtfsBoot(Builder& b, const StructureContext& c)
{
    b.add(NtfsBoot);
    if (!b.has(0, 512))
        return;
    if (std::memcmp(b.bytes + 3, "NTFS    ", 8) != 0)
        b.problem(b.field("OEM ID"), "OEM ID is " + asciiText(b.bytes + 3, 8) + "; it should be \"NTFS    \"", "no NTFS name");
    b.signature55AA(510);
    const std::uint64_t bps = b.u(11, 2);
    const std::uint64_t spc = b.u(13, 1);
    if (!powerOfTwo(bps, 256, 4096))
        b.problem(b.field("Bytes per sector"), "Bytes per sector " + decimal(bps) + " is not a power of two from 256 to 4096",
                  "bad bytes per sector");
    // Sectors per cluster above 128 count as 2^(256-n).
    const std::uint64_t clusterSectors = spc <= 128 ? spc : (spc >= 244 ? 1ull << (256 - spc) : 0);
    if (clusterSectors == 0 || (clusterSectors & (clusterSectors - 1)) != 0)
        b.problem(b.field("Sectors per cluster"), "Sectors per cluster " + decimal(spc) + " is not a power of two",
                  "bad sectors per cluster");
    if (!powerOfTwo(bps, 256, 4096) || clusterSectors == 0)
        return;
    const std::uint64_t clusterBytes = bps * clusterSectors;
    if (StructureField* f = b.field("Clusters per MFT record"))
        f->value += " (" + ntfsSize(b.u(64, 1), clusterBytes) + ")";
    if (StructureField* f = b.field("Clusters per index block"))
        f->value += " (" + ntfsSize(b.u(68, 1), clusterBytes) + ")";
    const std::int64_t fs = c.base / BlockSize;
    for (const auto& [name, offset] : {std::pair{"MFT cluster", 48}, std::pair{"MFT mirror cluster", 56}}) {
        const std::uint64_t cluster = b.u(static_cast<std::size_t>(offset), 8);
        if (StructureField* f = b.field(name); f && cluster < (1ull << 40))
            f->target = fs + static_cast<std::int64_t>(cluster * clusterBytes / BlockSize);
    }
}

// ---- ext2/3/4 -------------------------------------------------------------------------------

constexpr FieldSpec ExtSuper[] = {
    {"Inodes count", 0, 4, Type::Unsigned, LE, Show::Decimal},
    {"Blocks count", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks count", 8, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks count", 12, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free inodes count", 16, 4, Type::Unsigned, LE, Show::Decimal},
    {"First data block", 20, 4, Type::Unsigned, LE, Show::Decimal},
    {"Log block size", 24, 4, Type::Unsigned, LE, Show::Decimal},
    {"Log cluster size", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Blocks per group", 32, 4, Type::Unsigned, LE, Show::Decimal},
    {"Clusters per group", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inodes per group", 40, 4, Type::Unsigned, LE, Show::Decimal},
    {"Last mount time", 44, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Last write time", 48, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Mount count", 52, 2, Type::Unsigned, LE, Show::Decimal},
    {"Maximum mount count", 54, 2, Type::Signed, LE, Show::Decimal},
    {"Magic", 56, 2, Type::Unsigned, LE, Show::Hex},
    {"State", 58, 2, Type::Unsigned, LE, Show::Hex},
    {"Errors behaviour", 60, 2, Type::Unsigned, LE, Show::Decimal},
    {"Minor revision", 62, 2, Type::Unsigned, LE, Show::Decimal},
    {"Last check", 64, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Check interval", 68, 4, Type::Unsigned, LE, Show::Decimal},
    {"Creator OS", 72, 4, Type::Unsigned, LE, Show::Decimal},
    {"Revision", 76, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks uid", 80, 2, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks gid", 82, 2, Type::Unsigned, LE, Show::Decimal},
    {"First inode", 84, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode size", 88, 2, Type::Unsigned, LE, Show::Decimal},
    {"Block group number", 90, 2, Type::Unsigned, LE, Show::Decimal},
    {"Compatible features", 92, 4, Type::Unsigned, LE, Show::Hex},
    {"Incompatible features", 96, 4, Type::Unsigned, LE, Show::Hex},
    {"Read-only compatible features", 100, 4, Type::Unsigned, LE, Show::Hex},
    {"UUID", 104, 16, Type::Bytes, LE, Show::Summary},
    {"Volume name", 120, 16, Type::Ascii, LE, Show::Text},
    {"Last mounted on", 136, 64, Type::Ascii, LE, Show::Text},
    {"Reserved GDT blocks", 206, 2, Type::Unsigned, LE, Show::Decimal},
    {"Journal UUID", 208, 16, Type::Bytes, LE, Show::Summary},
    {"Journal inode", 224, 4, Type::Unsigned, LE, Show::Decimal},
    {"Journal device", 228, 4, Type::Unsigned, LE, Show::Decimal},
    {"Last orphan", 232, 4, Type::Unsigned, LE, Show::Decimal},
    {"Hash seed", 236, 16, Type::Bytes, LE, Show::Summary},
    {"Default hash version", 252, 1, Type::Unsigned, LE, Show::Decimal},
    {"Journal backup type", 253, 1, Type::Unsigned, LE, Show::Decimal},
    {"Group descriptor size", 254, 2, Type::Unsigned, LE, Show::Decimal},
    {"Default mount options", 256, 4, Type::Unsigned, LE, Show::Hex},
    {"First meta block group", 260, 4, Type::Unsigned, LE, Show::Decimal},
    {"File system created", 264, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Journal blocks", 268, 68, Type::Bytes, LE, Show::Summary},
    {"Blocks count (high)", 336, 4, Type::Unsigned, LE, Show::Decimal},
    {"Reserved blocks count (high)", 340, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks count (high)", 344, 4, Type::Unsigned, LE, Show::Decimal},
    {"Minimum extra inode size", 348, 2, Type::Unsigned, LE, Show::Decimal},
    {"Wanted extra inode size", 350, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 352, 4, Type::Unsigned, LE, Show::Hex},
    {"RAID stride", 356, 2, Type::Unsigned, LE, Show::Decimal},
    {"MMP interval", 358, 2, Type::Unsigned, LE, Show::Decimal},
    {"MMP block", 360, 8, Type::Unsigned, LE, Show::Decimal},
    {"RAID stripe width", 368, 4, Type::Unsigned, LE, Show::Decimal},
    {"Log groups per flex group", 372, 1, Type::Unsigned, LE, Show::Decimal},
    {"Checksum type", 373, 1, Type::Unsigned, LE, Show::Decimal},
    {"Kilobytes written", 376, 8, Type::Unsigned, LE, Show::Decimal},
    {"Error count", 404, 4, Type::Unsigned, LE, Show::Decimal},
    {"Checksum seed", 624, 4, Type::Unsigned, LE, Show::Hex},
    {"Checksum", 1020, 4, Type::Unsigned, LE, Show::Hex},
};

constexpr std::uint32_t ExtMagic = 0xEF53;
constexpr std::uint32_t RoCompatGdtCsum = 0x10;
constexpr std::uint32_t RoCompatMetadataCsum = 0x400;
constexpr std::uint32_t Incompat64Bit = 0x80;
constexpr std::uint32_t IncompatCsumSeed = 0x2000;

std::string featureNames(std::uint64_t bits, const std::pair<std::uint32_t, const char*>* names, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        if (bits & names[i].first)
            text += (text.empty() ? "" : " ") + std::string(names[i].second);
    return text;
}

// The UUID as dumpe2fs prints it: its bytes in order.
std::string uuidText(const std::uint8_t* b)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

void decodeExtSuperblock(Builder& b, const StructureContext& c)
{
    b.add(ExtSuper);
    if (!b.has(0, 1024))
        return;
    if (b.u(56, 2) != ExtMagic) {
        b.problem(b.field("Magic"), "Magic is " + hexText(b.u(56, 2), 2) + "; it should be 0xEF53", "no magic number");
        return;
    }
    const std::uint64_t logBlock = b.u(24, 4);
    if (StructureField* f = b.field("Log block size"))
        f->value += logBlock < 7 ? " (" + std::to_string(1024u << logBlock) + "-byte blocks)" : " (too large)";
    if (logBlock >= 7)
        b.problem(b.field("Log block size"), "Log block size " + decimal(logBlock) + " gives blocks over 64 KiB",
                  "bad block size");
    if (StructureField* f = b.field("UUID"))
        f->value = uuidText(b.bytes + 104);
    if (StructureField* f = b.field("Journal UUID"); f && !allZero(b.bytes + 208, 16))
        f->value = uuidText(b.bytes + 208);
    static constexpr std::pair<std::uint32_t, const char*> compat[] = {
        {0x1, "dir_prealloc"}, {0x4, "has_journal"}, {0x8, "ext_attr"}, {0x10, "resize_inode"}, {0x20, "dir_index"},
        {0x200, "sparse_super2"}, {0x1000, "orphan_file"}};
    static constexpr std::pair<std::uint32_t, const char*> incompat[] = {
        {0x2, "filetype"}, {0x4, "needs_recovery"}, {0x8, "journal_dev"}, {0x10, "meta_bg"}, {0x40, "extent"},
        {0x80, "64bit"}, {0x100, "mmp"}, {0x200, "flex_bg"}, {0x400, "ea_inode"}, {0x1000, "dirdata"},
        {0x2000, "metadata_csum_seed"}, {0x4000, "large_dir"}, {0x8000, "inline_data"}, {0x10000, "encrypt"},
        {0x20000, "casefold"}};
    static constexpr std::pair<std::uint32_t, const char*> roCompat[] = {
        {0x1, "sparse_super"}, {0x2, "large_file"}, {0x8, "huge_file"}, {0x10, "uninit_bg"}, {0x20, "dir_nlink"},
        {0x40, "extra_isize"}, {0x100, "quota"}, {0x200, "bigalloc"}, {0x400, "metadata_csum"}, {0x1000, "read-only"},
        {0x2000, "project"}, {0x8000, "verity"}, {0x10000, "orphan_present"}};
    const auto named = [&](const char* field, std::size_t offset, const auto& names) {
        StructureField* f = b.field(field);
        const std::string words = featureNames(b.u(offset, 4), names, std::size(names));
        if (f && !words.empty())
            f->value += " (" + words + ")";
    };
    named("Compatible features", 92, compat);
    named("Incompatible features", 96, incompat);
    named("Read-only compatible features", 100, roCompat);
    if (StructureField* f = b.field("State")) {
        const std::uint64_t state = b.u(58, 2);
        f->value += (state & 1) ? " (clean" : " (not clean";
        f->value += (state & 2) ? ", errors)" : ")";
    }
    if (b.u(100, 4) & RoCompatMetadataCsum) {
        const std::uint32_t computed = checksum::crc32cRaw(~0u, b.bytes, 1020);
        const auto stored = static_cast<std::uint32_t>(b.u(1020, 4));
        if (computed != stored)
            b.problem(b.field("Checksum"), "Superblock checksum is " + hexText(stored, 4) + "; the superblock's bytes give "
                                               + hexText(computed, 4), "checksum mismatch");
    } else if (StructureField* f = b.field("Checksum")) {
        f->value += " (not used: no metadata_csum)";
    }
    if (logBlock < 7) {
        const std::int64_t blockBytes = 1024 << logBlock;
        const std::int64_t fs = c.base / BlockSize;
        if (StructureField* f = b.field("First data block"))
            f->target = fs + static_cast<std::int64_t>(b.u(20, 4)) * blockBytes / BlockSize;
    }
}

constexpr FieldSpec ExtGroup32[] = {
    {"Block bitmap", 0, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode bitmap", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode table", 8, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks", 12, 2, Type::Unsigned, LE, Show::Decimal},
    {"Free inodes", 14, 2, Type::Unsigned, LE, Show::Decimal},
    {"Directories", 16, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 18, 2, Type::Unsigned, LE, Show::Hex},
    {"Snapshot exclude bitmap", 20, 4, Type::Unsigned, LE, Show::Decimal},
    {"Block bitmap checksum", 24, 2, Type::Unsigned, LE, Show::Hex},
    {"Inode bitmap checksum", 26, 2, Type::Unsigned, LE, Show::Hex},
    {"Unused inodes", 28, 2, Type::Unsigned, LE, Show::Decimal},
    {"Checksum", 30, 2, Type::Unsigned, LE, Show::Hex},
};
constexpr FieldSpec ExtGroup64[] = {
    {"Block bitmap (high)", 32, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode bitmap (high)", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Inode table (high)", 40, 4, Type::Unsigned, LE, Show::Decimal},
    {"Free blocks (high)", 44, 2, Type::Unsigned, LE, Show::Decimal},
    {"Free inodes (high)", 46, 2, Type::Unsigned, LE, Show::Decimal},
    {"Directories (high)", 48, 2, Type::Unsigned, LE, Show::Decimal},
    {"Unused inodes (high)", 50, 2, Type::Unsigned, LE, Show::Decimal},
    {"Snapshot exclude bitmap (high)", 52, 4, Type::Unsigned, LE, Show::Decimal},
    {"Block bitmap checksum (high)", 56, 2, Type::Unsigned, LE, Show::Hex},
    {"Inode bitmap checksum (high)", 58, 2, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 60, 4, Type::Unsigned, LE, Show::Hex},
};

// The size of one group descriptor, from the superblock.
std::size_t extDescriptorSize(const std::uint8_t* super)
{
    if (!(number(super, 1024, 96, 4) & Incompat64Bit))
        return 32;
    const std::uint64_t size = number(super, 1024, 254, 2);
    return size >= 64 && size <= 1024 && (size & (size - 1)) == 0 ? size : 0;
}

void decodeExtGroups(Builder& b, const StructureContext& c)
{
    if (!c.extSuperblock || number(c.extSuperblock, 1024, 56, 2) != ExtMagic)
        return;
    const std::uint8_t* super = c.extSuperblock;
    const std::size_t descSize = extDescriptorSize(super);
    const std::uint64_t logBlock = number(super, 1024, 24, 4);
    if (descSize == 0 || logBlock >= 7)
        return;
    const std::int64_t blockBytes = 1024 << logBlock;
    const std::int64_t fs = c.base / BlockSize;
    const std::uint64_t ro = number(super, 1024, 100, 4);
    const std::uint64_t groups = [&] {
        const std::uint64_t perGroup = number(super, 1024, 32, 4);
        std::uint64_t blocks = number(super, 1024, 4, 4);
        if (number(super, 1024, 96, 4) & Incompat64Bit)
            blocks |= number(super, 1024, 336, 4) << 32;
        const std::uint64_t first = number(super, 1024, 20, 4);
        return perGroup == 0 || blocks <= first ? 0 : (blocks - first + perGroup - 1) / perGroup;
    }();
    std::uint32_t seed = 0;
    if (number(super, 1024, 96, 4) & IncompatCsumSeed)
        seed = static_cast<std::uint32_t>(number(super, 1024, 624, 4));
    else
        seed = checksum::crc32cRaw(~0u, super + 104, 16);
    for (std::size_t at = 0, n = c.firstEntry; at + descSize <= b.size; at += descSize, ++n) {
        if (groups && n >= groups)
            break; // the rest of the block is not descriptors
        const std::string group = "Group " + std::to_string(n);
        b.add(ExtGroup32, at, group);
        if (descSize >= 64)
            b.add(ExtGroup64, at, group);
        const auto wide = [&](std::size_t lo, std::size_t hi) {
            std::uint64_t v = b.u(at + lo, 4);
            if (descSize >= 64)
                v |= b.u(at + hi, 4) << 32;
            return v;
        };
        for (const auto& [name, lo, hi] : {std::tuple{"Block bitmap", 0, 32}, std::tuple{"Inode bitmap", 4, 36},
                                           std::tuple{"Inode table", 8, 40}}) {
            const std::uint64_t v = wide(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
            if (StructureField* f = b.field(name, group); f && v < (1ull << 48))
                f->target = fs + static_cast<std::int64_t>(v) * (blockBytes / BlockSize);
        }
        if (StructureField* f = b.field("Flags", group)) {
            const std::uint64_t flags = b.u(at + 18, 2);
            std::string words;
            for (const auto& [bit, word] : {std::pair{1u, "INODE_UNINIT"}, std::pair{2u, "BLOCK_UNINIT"},
                                            std::pair{4u, "ITABLE_ZEROED"}})
                if (flags & bit)
                    words += (words.empty() ? "" : ", ") + std::string(word);
            if (!words.empty())
                f->value += " (" + words + ")";
        }
        const std::uint8_t groupBytes[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
        std::optional<std::uint16_t> computed;
        if (ro & RoCompatMetadataCsum) {
            std::vector<std::uint8_t> copy(b.bytes + at, b.bytes + at + descSize);
            copy[30] = copy[31] = 0;
            std::uint32_t crc = checksum::crc32cRaw(seed, groupBytes, 4);
            crc = checksum::crc32cRaw(crc, copy.data(), copy.size());
            computed = static_cast<std::uint16_t>(crc & 0xFFFF);
        } else if (ro & RoCompatGdtCsum) {
            std::uint16_t crc = checksum::crc16Raw(0xFFFF, super + 104, 16);
            crc = checksum::crc16Raw(crc, groupBytes, 4);
            crc = checksum::crc16Raw(crc, b.bytes + at, 30);
            if (descSize > 32)
                crc = checksum::crc16Raw(crc, b.bytes + at + 32, descSize - 32);
            computed = crc;
        }
        const auto stored = static_cast<std::uint16_t>(b.u(at + 30, 2));
        if (computed && *computed != stored)
            b.problem(b.field("Checksum", group), group + ": descriptor checksum is " + hexText(stored, 2)
                                                      + "; the descriptor's bytes give " + hexText(*computed, 2),
                      "checksum mismatch");
        else if (!computed)
            if (StructureField* f = b.field("Checksum", group))
                f->value += " (not used)";
    }
}


// ---- ext inodes -----------------------------------------------------------------------------

constexpr FieldSpec ExtInode[] = {
    {"Mode", 0, 2, Type::Unsigned, LE, Show::Hex},
    {"Owner (uid)", 2, 2, Type::Unsigned, LE, Show::Decimal},
    {"Size", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Access time", 8, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Change time", 12, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Modification time", 16, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Deletion time", 20, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Group (gid)", 24, 2, Type::Unsigned, LE, Show::Decimal},
    {"Links", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Blocks (512-byte)", 28, 4, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 32, 4, Type::Unsigned, LE, Show::Hex},
    {"Version", 36, 4, Type::Unsigned, LE, Show::Decimal},
    {"Block map or extents", 40, 60, Type::Bytes, LE, Show::Summary},
    {"Generation", 100, 4, Type::Unsigned, LE, Show::Decimal},
    {"Extended attributes block", 104, 4, Type::Unsigned, LE, Show::Decimal},
    {"Size (high)", 108, 4, Type::Unsigned, LE, Show::Decimal},
    {"Fragment address", 112, 4, Type::Unsigned, LE, Show::Decimal},
    {"Blocks (high)", 116, 2, Type::Unsigned, LE, Show::Decimal},
    {"Extended attributes block (high)", 118, 2, Type::Unsigned, LE, Show::Decimal},
    {"Owner (high)", 120, 2, Type::Unsigned, LE, Show::Decimal},
    {"Group (high)", 122, 2, Type::Unsigned, LE, Show::Decimal},
    {"Checksum (low)", 124, 2, Type::Unsigned, LE, Show::Hex},
    {"Reserved", 126, 2, Type::Unsigned, LE, Show::Hex},
};
constexpr FieldSpec ExtInodeExtra[] = {
    {"Extra size", 128, 2, Type::Unsigned, LE, Show::Decimal},
    {"Checksum (high)", 130, 2, Type::Unsigned, LE, Show::Hex},
    {"Change time (extra)", 132, 4, Type::Unsigned, LE, Show::Hex},
    {"Modification time (extra)", 136, 4, Type::Unsigned, LE, Show::Hex},
    {"Access time (extra)", 140, 4, Type::Unsigned, LE, Show::Hex},
    {"Creation time", 144, 4, Type::Unsigned, LE, Show::UnixTime},
    {"Creation time (extra)", 148, 4, Type::Unsigned, LE, Show::Hex},
    {"Version (high)", 152, 4, Type::Unsigned, LE, Show::Decimal},
    {"Project", 156, 4, Type::Unsigned, LE, Show::Decimal},
};

std::string modeText(std::uint64_t mode)
{
    const char* type = "unknown";
    switch (mode & 0xF000) {
    case 0x1000: type = "FIFO"; break;
    case 0x2000: type = "character device"; break;
    case 0x4000: type = "directory"; break;
    case 0x6000: type = "block device"; break;
    case 0x8000: type = "regular file"; break;
    case 0xA000: type = "symbolic link"; break;
    case 0xC000: type = "socket"; break;
    default: break;
    }
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04llo", static_cast<unsigned long long>(mode & 07777));
    return std::string(type) + ", " + octal;
}

void decodeExtInodes(Builder& b, const StructureContext& c)
{
    if (!c.extSuperblock || number(c.extSuperblock, 1024, 56, 2) != ExtMagic)
        return;
    const std::uint8_t* super = c.extSuperblock;
    const std::size_t size = c.entrySize >= 128 ? c.entrySize : 128;
    const bool csum = number(super, 1024, 100, 4) & RoCompatMetadataCsum;
    std::uint32_t seed = 0;
    if (number(super, 1024, 96, 4) & IncompatCsumSeed)
        seed = static_cast<std::uint32_t>(number(super, 1024, 624, 4));
    else
        seed = checksum::crc32cRaw(~0u, super + 104, 16);
    for (std::size_t at = 0, n = c.firstEntry; at + 128 <= b.size; at += size, ++n) {
        const std::uint32_t inode = static_cast<std::uint32_t>(n + 1);
        const std::string group = "Inode " + std::to_string(inode);
        b.add(ExtInode, at, group);
        const std::size_t whole = std::min(size, b.size - at);
        const std::uint64_t extra = whole > 128 ? b.u(at + 128, 2) : 0;
        if (whole > 128)
            b.add(ExtInodeExtra, at, group);
        // Fields past the inode's extra size are not its own.
        if (whole > 128)
            std::erase_if(b.out.fields, [&](const StructureField& f) {
                return f.group == group && f.offset >= at + 128 + 4 && f.offset + f.size > at + 128 + extra;
            });
        if (allZero(b.bytes + at, whole)) {
            if (StructureField* f = b.field("Mode", group))
                f->value = "unused";
            continue;
        }
        if (StructureField* f = b.field("Mode", group))
            f->value = modeText(b.u(at, 2)) + " (" + f->value + ")";
        if (StructureField* f = b.field("Flags", group)) {
            const std::uint64_t flags = b.u(at + 32, 4);
            std::string words;
            for (const auto& [bit, word] : {std::pair{0x80000u, "extents"}, std::pair{0x10000000u, "inline data"},
                                            std::pair{0x1000u, "hashed index"}, std::pair{0x10u, "immutable"},
                                            std::pair{0x20u, "append only"}, std::pair{0x200000u, "huge file"}})
                if (flags & bit)
                    words += (words.empty() ? "" : ", ") + std::string(word);
            if (!words.empty())
                f->value += " (" + words + ")";
        }
        if (StructureField* f = b.field("Block map or extents", group); f && b.u(at + 40, 2) == 0xF30A)
            f->value = "extent tree, " + std::to_string(b.u(at + 42, 2)) + " entries, depth " + std::to_string(b.u(at + 46, 2));
        if (!csum || whole < size)
            continue;
        const bool high = size > 128 && extra >= 4;
        std::vector<std::uint8_t> copy(b.bytes + at, b.bytes + at + size);
        copy[124] = copy[125] = 0;
        if (high)
            copy[130] = copy[131] = 0;
        const std::uint8_t number4[4] = {static_cast<std::uint8_t>(inode), static_cast<std::uint8_t>(inode >> 8),
                                         static_cast<std::uint8_t>(inode >> 16), static_cast<std::uint8_t>(inode >> 24)};
        std::uint32_t crc = checksum::crc32cRaw(seed, number4, 4);
        crc = checksum::crc32cRaw(crc, b.bytes + at + 100, 4); // the generation
        crc = checksum::crc32cRaw(crc, copy.data(), copy.size());
        std::uint32_t stored = static_cast<std::uint32_t>(b.u(at + 124, 2));
        if (high)
            stored |= static_cast<std::uint32_t>(b.u(at + 130, 2)) << 16;
        else
            crc &= 0xFFFF;
        if (crc != stored)
            b.problem(b.field("Checksum (low)", group), group + ": checksum is " + hexText(stored, high ? 4 : 2)
                                                            + "; the inode's bytes give " + hexText(crc, high ? 4 : 2),
                      "checksum mismatch");
    }
}

// ---- FAT folder entries ---------------------------------------------------------------------

constexpr FieldSpec FatShortEntry[] = {
    {"Name", 0, 8, Type::Ascii, LE, Show::Text},
    {"Extension", 8, 3, Type::Ascii, LE, Show::Text},
    {"Attributes", 11, 1, Type::Unsigned, LE, Show::Hex},
    {"Reserved (NT)", 12, 1, Type::Unsigned, LE, Show::Hex},
    {"Creation time (tenths)", 13, 1, Type::Unsigned, LE, Show::Decimal},
    {"Creation time", 14, 2, Type::Unsigned, LE, Show::Hex},
    {"Creation date", 16, 2, Type::Unsigned, LE, Show::Hex},
    {"Access date", 18, 2, Type::Unsigned, LE, Show::Hex},
    {"First cluster (high)", 20, 2, Type::Unsigned, LE, Show::Decimal},
    {"Modification time", 22, 2, Type::Unsigned, LE, Show::Hex},
    {"Modification date", 24, 2, Type::Unsigned, LE, Show::Hex},
    {"First cluster (low)", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Size", 28, 4, Type::Unsigned, LE, Show::Decimal},
};
constexpr FieldSpec FatLongEntry[] = {
    {"Sequence", 0, 1, Type::Unsigned, LE, Show::Hex},
    {"Name characters 1 to 5", 1, 10, Type::Utf16, LE, Show::Text},
    {"Attributes", 11, 1, Type::Unsigned, LE, Show::Hex},
    {"Type", 12, 1, Type::Unsigned, LE, Show::Decimal},
    {"Checksum", 13, 1, Type::Unsigned, LE, Show::Hex},
    {"Name characters 6 to 11", 14, 12, Type::Utf16, LE, Show::Text},
    {"First cluster", 26, 2, Type::Unsigned, LE, Show::Decimal},
    {"Name characters 12 and 13", 28, 4, Type::Utf16, LE, Show::Text},
};

std::string fatDate(std::uint64_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(1980 + (v >> 9)), static_cast<unsigned>((v >> 5) & 15),
                  static_cast<unsigned>(v & 31));
    return text;
}

std::string fatTime(std::uint64_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(v >> 11), static_cast<unsigned>((v >> 5) & 63),
                  static_cast<unsigned>((v & 31) * 2));
    return text;
}

// The checksum of a short name that its long-name entries carry.
std::uint8_t shortNameChecksum(const std::uint8_t* name)
{
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name[i]);
    return sum;
}

void decodeFatDirectory(Builder& b, const StructureContext& c)
{
    for (std::size_t at = 0, n = c.firstEntry; at + 32 <= b.size; at += 32, ++n) {
        const std::string group = "Entry " + std::to_string(n);
        const std::uint8_t first = b.bytes[at];
        const std::uint8_t attributes = b.bytes[at + 11];
        if (first == 0) {
            // The end of the folder: the rest of the entries are unused.
            StructureField f;
            f.group = group;
            f.name = "End of the folder";
            f.value = "0x00: no entries after this one";
            f.offset = static_cast<std::uint32_t>(at);
            f.size = 32;
            b.out.fields.push_back(std::move(f));
            break;
        }
        if ((attributes & 0x3F) == 0x0F && first != 0xE5) {
            b.add(FatLongEntry, at, group + " (long name)");
            const std::string g = group + " (long name)";
            if (StructureField* f = b.field("Sequence", g))
                f->value += " (part " + std::to_string(first & 0x1F) + ((first & 0x40) ? ", the last" : "") + ")";
            // The checksum is that of the short name after the run of long-name entries.
            std::size_t next = at + 32;
            while (next + 32 <= b.size && (b.bytes[next + 11] & 0x3F) == 0x0F)
                next += 32;
            if (next + 32 <= b.size && b.bytes[next] != 0 && b.bytes[next] != 0xE5) {
                const std::uint8_t expected = shortNameChecksum(b.bytes + next);
                if (b.bytes[at + 13] != expected)
                    b.problem(b.field("Checksum", g), g + ": checksum is " + hexText(b.bytes[at + 13], 1)
                                                          + "; the short name after it gives " + hexText(expected, 1),
                              "long-name checksum mismatch");
            }
            continue;
        }
        const std::string g = first == 0xE5 ? group + " (deleted)" : group;
        b.add(FatShortEntry, at, g);
        if (StructureField* f = b.field("Attributes", g)) {
            std::string words;
            for (const auto& [bit, word] : {std::pair{1u, "read-only"}, std::pair{2u, "hidden"}, std::pair{4u, "system"},
                                            std::pair{8u, "volume label"}, std::pair{16u, "folder"}, std::pair{32u, "archive"}})
                if (attributes & bit)
                    words += (words.empty() ? "" : ", ") + std::string(word);
            if (!words.empty())
                f->value += " (" + words + ")";
        }
        for (const char* name : {"Creation date", "Access date", "Modification date"})
            if (StructureField* f = b.field(name, g))
                f->value = fatDate(b.u(f->offset, 2));
        for (const char* name : {"Creation time", "Modification time"})
            if (StructureField* f = b.field(name, g))
                f->value = fatTime(b.u(f->offset, 2));
        const std::uint64_t cluster = (b.u(at + 20, 2) << 16) | b.u(at + 26, 2);
        if (c.clusterBytes > 0 && cluster >= 2)
            if (StructureField* f = b.field("First cluster (low)", g))
                f->target = (c.base + c.dataStart + static_cast<std::int64_t>(cluster - 2) * c.clusterBytes) / BlockSize;
    }
}

// ---- NTFS MFT records -----------------------------------------------------------------------

constexpr FieldSpec MftHeader[] = {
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
constexpr FieldSpec AttributeHeader[] = {
    {"Type", 0, 4, Type::Unsigned, LE, Show::Hex},
    {"Length", 4, 4, Type::Unsigned, LE, Show::Decimal},
    {"Non-resident", 8, 1, Type::Unsigned, LE, Show::Decimal},
    {"Name length", 9, 1, Type::Unsigned, LE, Show::Decimal},
    {"Name offset", 10, 2, Type::Unsigned, LE, Show::Decimal},
    {"Flags", 12, 2, Type::Unsigned, LE, Show::Hex},
    {"Attribute ID", 14, 2, Type::Unsigned, LE, Show::Decimal},
};
constexpr FieldSpec ResidentAttribute[] = {
    {"Value length", 16, 4, Type::Unsigned, LE, Show::Decimal},
    {"Value offset", 20, 2, Type::Unsigned, LE, Show::Decimal},
    {"Indexed", 22, 1, Type::Unsigned, LE, Show::Decimal},
};
constexpr FieldSpec NonResidentAttribute[] = {
    {"First VCN", 16, 8, Type::Unsigned, LE, Show::Decimal},
    {"Last VCN", 24, 8, Type::Unsigned, LE, Show::Decimal},
    {"Run list offset", 32, 2, Type::Unsigned, LE, Show::Decimal},
    {"Compression unit", 34, 2, Type::Unsigned, LE, Show::Decimal},
    {"Allocated size", 40, 8, Type::Unsigned, LE, Show::Decimal},
    {"Data size", 48, 8, Type::Unsigned, LE, Show::Decimal},
    {"Initialized size", 56, 8, Type::Unsigned, LE, Show::Decimal},
};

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

// Applies an NTFS record's update sequence (fix-ups) to `bytes`, `sector` bytes a sector: the
// last two bytes of each sector must hold the update sequence number, and get back the bytes
// the array keeps for them. Empty when all is well, else the first mismatch in words.
std::string applyFixups(std::vector<std::uint8_t>& bytes, std::size_t sector)
{
    const std::uint64_t offset = number(bytes.data(), bytes.size(), 4, 2);
    const std::uint64_t count = number(bytes.data(), bytes.size(), 6, 2);
    if (count < 2 || offset + 2 * count > bytes.size() || (count - 1) * sector > bytes.size())
        return "the update sequence lies outside the record";
    const std::uint64_t usn = number(bytes.data(), bytes.size(), offset, 2);
    std::string problem;
    for (std::uint64_t i = 1; i < count; ++i) {
        const std::size_t end = static_cast<std::size_t>(i * sector - 2);
        const std::uint64_t found = number(bytes.data(), bytes.size(), end, 2);
        if (found != usn && problem.empty())
            problem = "Sector " + std::to_string(i) + " of the record ends in " + hexText(found, 2)
                      + "; the update sequence number is " + hexText(usn, 2);
        bytes[end] = bytes[static_cast<std::size_t>(offset + 2 * i)];
        bytes[end + 1] = bytes[static_cast<std::size_t>(offset + 2 * i + 1)];
    }
    return problem;
}

namespace {

void decodeMftRecord(Builder& b, const StructureContext& c)
{
    b.add(MftHeader);
    if (!b.has(0, 48))
        return;
    if (std::memcmp(b.bytes, "FILE", 4) != 0) {
        if (!allZero(b.bytes, 4))
            b.problem(b.field("Signature"), "Signature is " + asciiText(b.bytes, 4) + "; it should be \"FILE\"", "no FILE signature");
        else if (StructureField* f = b.field("Signature"))
            f->value += " (never used)";
        return;
    }
    if (!c.fixupProblem.empty())
        b.problem(b.field("Update sequence offset"), c.fixupProblem, "fix-up mismatch");
    if (StructureField* f = b.field("Flags")) {
        const std::uint64_t flags = b.u(22, 2);
        f->value += std::string((flags & 1) ? " (in use" : " (not in use") + ((flags & 2) ? ", folder)" : ")");
    }
    // The attributes, each with its header, up to the end marker or the used size.
    const std::size_t used = std::min<std::size_t>(b.u(24, 4), b.size);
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
        if (length < 16 || length % 8 != 0 || at + length > used) {
            b.problem(nullptr, "Attribute " + std::to_string(n) + " at offset " + std::to_string(at) + " has length "
                                   + decimal(length) + ", which does not fit the record", "attribute out of bounds");
            break;
        }
        std::string group = "Attribute " + std::to_string(n) + ": " + attributeName(type);
        const std::size_t nameLength = b.u(at + 9, 1);
        const std::size_t nameOffset = b.u(at + 10, 2);
        if (nameLength > 0 && nameOffset + 2 * nameLength <= length)
            group += " \"" + utf16Text(b.bytes + at + nameOffset, 2 * nameLength) + "\"";
        // Only what lies inside the attribute is its header.
        Builder inside(b.out, b.bytes, at + length);
        inside.add(AttributeHeader, at, group);
        if (b.u(at + 8, 1) == 0)
            inside.add(ResidentAttribute, at, group);
        else
            inside.add(NonResidentAttribute, at, group);
        if (type == 0x30 && b.u(at + 8, 1) == 0) {
            // A file name: its name, from the value.
            const std::size_t value = at + b.u(at + 20, 2);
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

} // namespace

std::string guidText(const std::uint8_t* b)
{
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string gptTypeName(const std::string& guid) { return typeName("gpt", &guid, 0); }

std::string mbrTypeName(unsigned code) { return typeName("dos", nullptr, code); }

DecodedStructure decodeStructure(StructureType type, const std::uint8_t* bytes, std::size_t size,
                                 const StructureContext& context)
{
    DecodedStructure out;
    out.firstByte = context.firstByte;
    out.length = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    out.unreadableBytes = context.unreadableBytes;
    StructureContext c = context;
    if (c.sectorSize < BlockSize || c.sectorSize % BlockSize != 0)
        c.sectorSize = BlockSize;
    Builder b(out, bytes, size);
    switch (type) {
    case StructureType::Mbr:
    case StructureType::ProtectiveMbr:
    case StructureType::Ebr:
        decodeMbr(b, type, c);
        break;
    case StructureType::GptHeader:
        decodeGptHeader(b, c);
        break;
    case StructureType::GptEntries:
        decodeGptEntries(b, c);
        break;
    case StructureType::FatBoot:
        decodeFatBoot(b, c);
        break;
    case StructureType::FatFsInfo:
        decodeFsInfo(b);
        break;
    case StructureType::ExfatBoot:
        decodeExfatBoot(b, c);
        break;
    case StructureType::NtfsBoot:
        decodeNtfsBoot(b, c);
        break;
    case StructureType::ExtSuperblock:
        decodeExtSuperblock(b, c);
        break;
    case StructureType::ExtGroupDescriptors:
        decodeExtGroups(b, c);
        break;
    case StructureType::ExtInodes:
        decodeExtInodes(b, c);
        break;
    case StructureType::FatDirectory:
        decodeFatDirectory(b, c);
        break;
    case StructureType::NtfsMftRecord:
        decodeMftRecord(b, c);
        break;
    case StructureType::None:
        break;
    }
    if (context.unreadableBytes > 0) {
        out.problems.insert(out.problems.begin(), std::to_string(context.unreadableBytes) + " of its bytes could not be read");
        out.damage = "unreadable";
    }
    return out;
}

} // namespace layout

namespace layout {

std::uint32_t readStructureBytes(const VolumeReader& read, std::int64_t offset, std::size_t length, std::vector<std::uint8_t>& out)
{
    out.assign(length, 0);
    errno = 0;
    const long long whole = read(offset, reinterpret_cast<char*>(out.data()), length);
    if (whole >= 0 && static_cast<std::size_t>(whole) == length)
        return 0;
    // Short or failed: block by block, so that one bad sector costs only its own bytes.
    std::uint32_t missing = 0;
    for (std::size_t at = 0; at < length; at += BlockSize) {
        const std::size_t piece = std::min<std::size_t>(BlockSize, length - at);
        const long long got = read(offset + static_cast<std::int64_t>(at), reinterpret_cast<char*>(out.data() + at), piece);
        if (got < 0 || static_cast<std::size_t>(got) < piece) {
            const std::size_t from = got > 0 ? static_cast<std::size_t>(got) : 0;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + from), out.begin() + static_cast<std::ptrdiff_t>(at + piece), 0);
            missing += static_cast<std::uint32_t>(piece - from);
        }
    }
    return missing;
}

namespace {

// The most bytes read for one structure: a GPT entry array of 128 entries is 16 KiB; this
// leaves room for odd but valid ones and keeps a crafted count from reading the disk through.
constexpr std::size_t MostStructureBytes = 4u << 20;

// A FAT volume's cluster geometry, from its boot sector at `base`: where the clusters begin
// and how long they are. Left 0 when the boot sector gives nothing sound.
void fatGeometry(const VolumeReader& read, std::int64_t base, StructureContext& c)
{
    std::vector<std::uint8_t> b;
    if (readStructureBytes(read, base, BlockSize, b) != 0)
        return;
    const std::uint64_t bps = number(b.data(), b.size(), 11, 2);
    const std::uint64_t spc = number(b.data(), b.size(), 13, 1);
    if (!powerOfTwo(bps, 512, 4096) || !powerOfTwo(spc, 1, 128))
        return;
    const std::uint64_t perFat = number(b.data(), b.size(), 22, 2) ? number(b.data(), b.size(), 22, 2) : number(b.data(), b.size(), 36, 4);
    const std::uint64_t rootSectors = (number(b.data(), b.size(), 17, 2) * 32 + bps - 1) / bps;
    const std::uint64_t start = number(b.data(), b.size(), 14, 2) + number(b.data(), b.size(), 16, 1) * perFat + rootSectors;
    c.dataStart = static_cast<std::int64_t>(start * bps);
    c.clusterBytes = static_cast<std::int64_t>(bps * spc);
}

const Region* innermost(const VolumeLayout& layout, std::int64_t block, Region::Kind kind)
{
    const Region* found = nullptr;
    for (const Region& region : layout.regions())
        if (region.kind == kind && region.first <= block && block <= region.last
            && (!found || region.last - region.first < found->last - found->first))
            found = &region;
    return found;
}

bool isExt(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

// The inodes of an ext inode table that block `block` holds, if it is in one.
std::optional<DecodedStructure> extInodesAt(const VolumeReader& read, const Region& fs, std::int64_t block)
{
    const std::int64_t fsByte = fs.first * BlockSize;
    std::vector<std::uint8_t> super;
    if (readStructureBytes(read, fsByte + 1024, 1024, super) != 0 || number(super.data(), 1024, 56, 2) != ExtMagic)
        return std::nullopt;
    const std::uint64_t logBlock = number(super.data(), 1024, 24, 4);
    const std::uint64_t perGroup = number(super.data(), 1024, 32, 4);
    const std::uint64_t inodesPerGroup = number(super.data(), 1024, 40, 4);
    const std::uint64_t inodeSize = number(super.data(), 1024, 76, 4) == 0 ? 128 : number(super.data(), 1024, 88, 2);
    const std::size_t descSize = extDescriptorSize(super.data());
    if (logBlock >= 7 || perGroup == 0 || descSize == 0 || inodeSize < 128 || inodeSize > 4096 || (inodeSize & (inodeSize - 1)))
        return std::nullopt;
    const std::int64_t blockBytes = 1024 << logBlock;
    std::uint64_t blocks = number(super.data(), 1024, 4, 4);
    if (number(super.data(), 1024, 96, 4) & Incompat64Bit)
        blocks |= number(super.data(), 1024, 336, 4) << 32;
    const std::uint64_t firstData = number(super.data(), 1024, 20, 4);
    if (blocks <= firstData)
        return std::nullopt;
    const std::uint64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
    if (groups * descSize > MostStructureBytes)
        return std::nullopt;
    std::vector<std::uint8_t> table;
    readStructureBytes(read, fsByte + static_cast<std::int64_t>(firstData + 1) * blockBytes, groups * descSize, table);
    const std::int64_t here = block * BlockSize - fsByte;
    const std::uint64_t tableBlocks = (inodesPerGroup * inodeSize + blockBytes - 1) / blockBytes;
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::size_t at = static_cast<std::size_t>(g * descSize);
        std::uint64_t start = number(table.data(), table.size(), at + 8, 4);
        if (descSize >= 64)
            start |= number(table.data(), table.size(), at + 40, 4) << 32;
        if (start == 0 || start >= blocks)
            continue;
        const std::int64_t from = static_cast<std::int64_t>(start) * blockBytes;
        const std::int64_t to = from + static_cast<std::int64_t>(tableBlocks) * blockBytes;
        if (here < from || here >= to)
            continue;
        const std::int64_t first = (here - from) / static_cast<std::int64_t>(inodeSize);
        const std::int64_t last = std::min<std::int64_t>((here + BlockSize - 1 - from) / static_cast<std::int64_t>(inodeSize),
                                                         static_cast<std::int64_t>(inodesPerGroup) - 1);
        if (first > last)
            return std::nullopt; // past the group's last inode, in the table's last block
        StructureContext c;
        c.base = fsByte;
        c.firstByte = fsByte + from + first * static_cast<std::int64_t>(inodeSize);
        c.entrySize = static_cast<std::uint32_t>(inodeSize);
        c.firstEntry = static_cast<std::uint32_t>(g * inodesPerGroup + static_cast<std::uint64_t>(first));
        c.extSuperblock = super.data();
        std::vector<std::uint8_t> bytes;
        c.unreadableBytes = readStructureBytes(read, c.firstByte, static_cast<std::size_t>(last - first + 1) * inodeSize, bytes);
        DecodedStructure decoded = decodeStructure(StructureType::ExtInodes, bytes.data(), bytes.size(), c);
        decoded.name = fs.name + " inode table of group " + std::to_string(g) + ": inodes " + std::to_string(c.firstEntry + 1)
                       + " to " + std::to_string(c.firstEntry + 1 + static_cast<std::uint64_t>(last - first));
        return decoded;
    }
    return std::nullopt;
}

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
    std::size_t at = number(zero.data(), zero.size(), 20, 2);
    while (at + 16 <= zero.size() && runs.empty()) {
        const std::uint64_t type = number(zero.data(), zero.size(), at, 4);
        const std::uint64_t length = number(zero.data(), zero.size(), at + 4, 4);
        if (type == 0xFFFFFFFF || length < 16 || at + length > zero.size())
            break;
        if (type == 0x80 && zero[at + 8] == 1 && zero[at + 9] == 0) {
            std::size_t r = at + number(zero.data(), zero.size(), at + 32, 2);
            std::int64_t vcn = static_cast<std::int64_t>(number(zero.data(), zero.size(), at + 16, 8));
            std::int64_t lcn = 0;
            while (r < at + length && zero[r] != 0 && runs.size() < 4096) {
                const unsigned lengthBytes = zero[r] & 0x0F;
                const unsigned offsetBytes = zero[r] >> 4;
                if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || r + 1 + lengthBytes + offsetBytes > at + length)
                    break;
                const std::int64_t count = static_cast<std::int64_t>(number(zero.data(), zero.size(), r + 1, lengthBytes));
                if (offsetBytes > 0) {
                    std::uint64_t delta = number(zero.data(), zero.size(), r + 1 + lengthBytes, offsetBytes);
                    if (delta & (1ull << (8 * offsetBytes - 1)))
                        delta |= offsetBytes < 8 ? ~0ull << (8 * offsetBytes) : 0;
                    lcn += static_cast<std::int64_t>(delta);
                    runs.push_back({vcn, lcn, count});
                }
                vcn += count;
                r += 1 + lengthBytes + offsetBytes;
            }
        }
        at += length;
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
        DecodedStructure decoded = decodeStructure(StructureType::NtfsMftRecord, bytes.data(), bytes.size(), c);
        decoded.name = "NTFS MFT record " + std::to_string(record);
        return decoded;
    }
    return std::nullopt;
}

// Where block `block` lies in a FAT32 volume's root folder, which lies in clusters like any
// folder's: the index of its first entry, found by following the root folder's chain in the FAT.
std::optional<std::int64_t> fat32RootEntry(const VolumeReader& read, const StructureContext& c, std::int64_t block)
{
    std::vector<std::uint8_t> boot;
    if (c.clusterBytes == 0 || readStructureBytes(read, c.base, BlockSize, boot) != 0 || number(boot.data(), boot.size(), 22, 2) != 0)
        return std::nullopt;
    const std::int64_t fatStart = c.base + static_cast<std::int64_t>(number(boot.data(), boot.size(), 14, 2) * number(boot.data(), boot.size(), 11, 2));
    const std::int64_t here = block * BlockSize;
    std::uint64_t cluster = number(boot.data(), boot.size(), 44, 4);
    std::vector<std::uint8_t> sector;
    std::int64_t sectorAt = -1;
    for (std::int64_t n = 0; n < 65536 && cluster >= 2 && cluster < 0x0FFFFFF7; ++n) {
        const std::int64_t start = c.base + c.dataStart + static_cast<std::int64_t>(cluster - 2) * c.clusterBytes;
        if (here >= start && here < start + c.clusterBytes)
            return (n * c.clusterBytes + (here - start)) / 32;
        const std::int64_t entryAt = fatStart + static_cast<std::int64_t>(cluster) * 4;
        const std::int64_t wanted = entryAt / BlockSize * BlockSize;
        if (wanted != sectorAt) {
            if (readStructureBytes(read, wanted, BlockSize, sector) != 0)
                return std::nullopt;
            sectorAt = wanted;
        }
        cluster = number(sector.data(), sector.size(), static_cast<std::size_t>(entryAt - wanted), 4) & 0x0FFFFFFF;
    }
    return std::nullopt;
}

// The entries of a FAT folder that block `block` holds, where the index says it is a folder's.
std::optional<DecodedStructure> fatFolderAt(const VolumeReader& read, const Region& fs, std::int64_t block,
                                            const OwnerLookup& owner)
{
    StructureContext c;
    c.base = fs.first * BlockSize;
    fatGeometry(read, c.base, c);
    c.firstByte = block * BlockSize;
    std::string name;
    if (const std::optional<std::int64_t> entry = fat32RootEntry(read, c, block)) {
        c.firstEntry = static_cast<std::uint32_t>(*entry);
        name = "FAT root folder";
    } else if (const std::optional<BlockOwner> who = owner ? owner(block) : std::nullopt; who && who->kind == "directory") {
        c.firstEntry = static_cast<std::uint32_t>((who->offset % std::max<std::int64_t>(c.clusterBytes, BlockSize)) / 32);
        name = "FAT folder " + (who->path.empty() ? std::string("/") : who->path);
    } else {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    c.unreadableBytes = readStructureBytes(read, c.firstByte, BlockSize, bytes);
    DecodedStructure decoded = decodeStructure(StructureType::FatDirectory, bytes.data(), bytes.size(), c);
    decoded.name = name + ": entries " + std::to_string(c.firstEntry) + " to " + std::to_string(c.firstEntry + 15);
    return decoded;
}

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

std::optional<DecodedStructure> decodeRegion(const VolumeReader& read, const VolumeLayout& layout, const Region& region,
                                             std::int64_t block)
{
    StructureContext c;
    c.sectorSize = layout.sectorSize() >= BlockSize ? layout.sectorSize() : BlockSize;
    c.lastLba = (layout.lastBlockNumber() + 1) * BlockSize / c.sectorSize - 1;
    c.base = region.base;
    c.entrySize = region.entrySize;
    std::int64_t offset = region.first * BlockSize;
    std::size_t length = BlockSize;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> extra;
    std::string name = region.name;

    switch (region.structure) {
    case StructureType::None:
        return std::nullopt;
    case StructureType::Mbr:
    case StructureType::ProtectiveMbr:
    case StructureType::Ebr:
    case StructureType::FatBoot:
    case StructureType::FatFsInfo:
    case StructureType::NtfsBoot:
        break;
    case StructureType::GptHeader: {
        offset = offset / c.sectorSize * c.sectorSize;
        length = c.sectorSize;
        c.primary = offset / c.sectorSize == 1;
        // The entry array's CRC, when the header says where it is and it can all be read.
        std::vector<std::uint8_t> header;
        if (readStructureBytes(read, offset, c.sectorSize, header) == 0 && std::memcmp(header.data(), "EFI PART", 8) == 0) {
            const std::uint64_t lba = number(header.data(), header.size(), 72, 8);
            const std::uint64_t count = number(header.data(), header.size(), 80, 4);
            const std::uint64_t size = number(header.data(), header.size(), 84, 4);
            if (size >= 128 && count <= MostStructureBytes / size && lba < static_cast<std::uint64_t>(INT64_MAX) / c.sectorSize
                && readStructureBytes(read, static_cast<std::int64_t>(lba * c.sectorSize), count * size, extra) == 0)
                c.entriesCrc = checksum::crc32(extra.data(), extra.size());
        }
        break;
    }
    case StructureType::ExtInodes:
    case StructureType::NtfsMftRecord:
        return std::nullopt; // found through their file system's metadata, not kept as regions
    case StructureType::GptEntries:
    case StructureType::FatDirectory:
    case StructureType::ExtGroupDescriptors: {
        if (region.structure == StructureType::FatDirectory) {
            c.entrySize = 32;
            fatGeometry(read, region.base, c);
        }
        if (region.structure == StructureType::ExtGroupDescriptors) {
            if (readStructureBytes(read, region.base + 1024, 1024, extra) != 0)
                return std::nullopt;
            c.extSuperblock = extra.data();
            c.entrySize = static_cast<std::uint32_t>(extDescriptorSize(extra.data()));
        }
        const std::int64_t entry = c.entrySize >= 32 ? c.entrySize : 128;
        const std::int64_t arrayStart = region.first * BlockSize;
        const std::int64_t from = (block * BlockSize - arrayStart) / entry;
        const std::int64_t to = ((block + 1) * BlockSize - arrayStart + entry - 1) / entry; // past the last
        if (from < 0 || from > UINT32_MAX || (to - from) * entry > static_cast<std::int64_t>(MostStructureBytes))
            return std::nullopt;
        c.firstEntry = static_cast<std::uint32_t>(from);
        offset = arrayStart + from * entry;
        length = static_cast<std::size_t>((to - from) * entry);
        if (region.structure == StructureType::GptEntries)
            name += " " + std::to_string(from + 1) + " to " + std::to_string(to);
        else if (region.structure == StructureType::ExtGroupDescriptors)
            name += " of groups " + std::to_string(from) + " to " + std::to_string(to - 1);
        else
            name += ": entries " + std::to_string(from) + " to " + std::to_string(to - 1);
        break;
    }
    case StructureType::ExfatBoot: {
        // The checksum covers the boot region's first eleven sectors; the twelfth holds it.
        std::vector<std::uint8_t> first;
        readStructureBytes(read, offset, BlockSize, first);
        const std::uint64_t shift = number(first.data(), first.size(), 108, 1);
        if (shift >= 9 && shift <= 12) {
            const std::size_t sector = std::size_t{1} << shift;
            if (readStructureBytes(read, offset, 12 * sector, extra) == 0) {
                std::uint32_t sum = 0;
                for (std::size_t i = 0; i < 11 * sector; ++i) {
                    if (i == 106 || i == 107 || i == 112)
                        continue;
                    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + extra[i];
                }
                c.bootRegionChecksum = sum;
                c.storedBootChecksum = static_cast<std::uint32_t>(number(extra.data(), extra.size(), 11 * sector, 4));
            }
        }
        break;
    }
    case StructureType::ExtSuperblock:
        offset = region.base + 1024;
        length = 1024;
        break;
    }
    c.firstByte = offset;
    c.unreadableBytes = readStructureBytes(read, offset, length, bytes);
    DecodedStructure decoded = decodeStructure(region.structure, bytes.data(), bytes.size(), c);
    decoded.name = name;
    return decoded;
}

std::optional<DecodedStructure> decodeAt(const VolumeReader& read, const VolumeLayout& layout, std::int64_t block,
                                         const OwnerLookup& owner)
{
    if (const Region* region = structureAt(layout, block))
        return decodeRegion(read, layout, *region, block);
    const Region* fs = innermost(layout, block, Region::Kind::FileSystem);
    if (!fs)
        return std::nullopt;
    if (isExt(fs->name))
        return extInodesAt(read, *fs, block);
    if (fs->name == "ntfs")
        return mftRecordAt(read, *fs, block);
    if (fs->name == "vfat")
        return fatFolderAt(read, *fs, block, owner);
    return std::nullopt;
}

} // namespace layout
