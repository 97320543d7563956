/*
 * Turns raw on-disk bytes into a list of named, printable fields, driven by constant FieldDef
 * tables. Builder::add walks a table, addOne drops the entries that do not fit in the bytes, and
 * valueOf picks the text helper for the others by their type and way of showing. Checks come after
 * the adding, since they look up a field by name to mark it, and they record what failed in the
 * same DecodedStructure. The builder owns neither the bytes nor the result, so both must outlive
 * it.
 */
#pragma once

#include "parsers/BootSectors.h"

#include "core/ByteValues.h"
#include "parsers/StructureDecoders.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// What the decoders share: how a field is described (name, offset, size, type, byte order, how
// to show it), reading values out of bytes, and the builder of a structure's field list with
// its problems.
namespace layout::decoders {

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

// One row of a table. The offset counts from the `base` given to Builder::add, not from the start
// of the disk. Numbers must be 1 to 8 bytes wide, as wider ones read as 0.
struct FieldDef {
    const char* name;
    std::uint16_t offset;
    std::uint16_t size;
    Type type;
    Order order;
    Show show;
};

constexpr Order LE = Order::Little;

// ---- Reading values -----------------------------------------------------------------------

inline std::uint64_t number(const std::uint8_t* bytes, std::size_t size, std::size_t offset, std::size_t width, Order order = LE)
{
    if (order == LE)
        return readLE({bytes, size}, offset, width);
    std::uint64_t value = 0;
    if (offset > size || width > size - offset || width > 8)
        return 0;
    // Big-endian from here on: the first byte ends up highest, so 12 34 gives 0x1234.
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = order == LE ? offset + width - 1 - i : offset + i;
        value = (value << 8) | bytes[at];
    }
    return value;
}

// Pads with zeros to two digits a byte, so 0x1F of width 2 is 0x001F; a value too large for its
// width is printed in full.
inline std::string hexText(std::uint64_t value, std::size_t width)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(width * 2), static_cast<unsigned long long>(value));
    return text;
}

inline std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Little-endian UTF-16 to UTF-8. An odd last byte is ignored, and half a surrogate pair becomes
// U+FFFD.
inline std::string utf16Text(const std::uint8_t* bytes, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t c = bytes[i] | (bytes[i + 1] << 8);
        if (c == 0 || c == 0xFFFF) // the end, or FAT's padding after it
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
            const std::uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step then
                // passes over the second half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                // Only this unit is replaced: the one after it is decoded on its own in the next
                // round.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out += inspector::utf8Of(c);
    }
    return out;
}

// Printable ASCII as it stands, quoted; other bytes as \xNN.
inline std::string asciiText(const std::uint8_t* bytes, std::size_t size)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        // The quote and the backslash are escaped as well, so that an escape can't be confused
        // with the text itself.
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

inline std::string timeText(std::uint64_t seconds)
{
    if (seconds == 0)
        return "0 (never)";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // Fails when the year does not fit std::tm; the bare number is shown then.
    if (!gmtime_r(&t, &parts))
        return decimal(seconds);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Three packed bytes: the head, then the sector in the low 6 bits with cylinder bits 8 and 9 above
// it, then the cylinder's low 8 bits. FE FF FF is C 1023, H 254, S 63. The caller guarantees the
// three bytes.
inline std::string chsText(const std::uint8_t* b)
{
    const unsigned head = b[0];
    const unsigned sector = b[1] & 0x3F;
    const unsigned cylinder = ((b[1] & 0xC0u) << 2) | b[2];
    return "C " + std::to_string(cylinder) + ", H " + std::to_string(head) + ", S " + std::to_string(sector);
}

inline bool allZero(const std::uint8_t* bytes, std::size_t size)
{
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// `low` must be at least 1, as 0 passes the bit test.
inline bool powerOfTwo(std::uint64_t v, std::uint64_t low, std::uint64_t high)
{
    return v >= low && v <= high && (v & (v - 1)) == 0;
}

// ---- Building the field list ---------------------------------------------------------------

class Builder {
public:
    // The bytes decoded.
    std::span<const std::uint8_t> span() const { return {bytes, size}; }

    Builder(DecodedStructure& out, const std::uint8_t* bytes, std::size_t size)
        : out(out)
        , bytes(bytes)
        , size(size)
    {
    }

    // Adds the fields of `table` that lie inside the bytes, at `base` within them.
    template <std::size_t N> void add(const FieldDef (&table)[N], std::size_t base = 0, const std::string& group = {})
    {
        for (const FieldDef& def : table)
            addOne(def, base, group);
    }

    void addOne(const FieldDef& def, std::size_t base, const std::string& group)
    {
        const std::size_t at = base + def.offset;
        // `at` is checked first so that the subtraction can't wrap. A field cut by the end of the
        // bytes is left out without a problem, so checks must allow for its absence.
        if (at > size || def.size > size - at)
            return;
        StructureField field;
        field.group = group;
        field.name = def.name;
        field.offset = static_cast<std::uint32_t>(at);
        field.size = def.size;
        field.value = valueOf(def, bytes + at);
        out.fields.push_back(std::move(field));
    }

    // The field named `name` (in `group`), if it was added.
    StructureField* field(const std::string& name, const std::string& group = {})
    {
        // The pointer goes into out.fields, so adding another field may invalidate it.
        for (StructureField& f : out.fields)
            if (f.name == name && f.group == group)
                return &f;
        return nullptr;
    }

    // Bytes outside the structure read as 0; has() tells that from a stored 0.
    std::uint64_t u(std::size_t offset, std::size_t width) const { return number(bytes, size, offset, width); }
    bool has(std::size_t offset, std::size_t width) const { return offset <= size && width <= size - offset; }

    // A failed check: said on the field and among the structure's problems. `damage` (a few
    // words) when it makes the structure unusable.
    void problem(StructureField* on, const std::string& words, const std::string& damage = {})
    {
        // A field keeps its first problem and the structure its first damage, while the list takes
        // every problem. `on` may be null, for a field that was not added.
        if (on && on->problem.empty())
            on->problem = words;
        out.problems.push_back(words);
        if (!damage.empty() && out.damage.empty())
            out.damage = damage;
    }

    // The "Signature" field, in no group, has to be added before this call for the problem to show
    // on it; otherwise only the structure's list has it. Bytes that end before the signature raise
    // no problem.
    void signature55AA(std::size_t offset)
    {
        StructureField* f = field("Signature");
        if (!has(offset, 2))
            return;
        // Read least significant byte first, 55 AA is 0xAA55.
        if (u(offset, 2) != 0xAA55)
            problem(f, "Signature is " + hexBytes(offset, 2) + "; it should be 55 AA", "no 55 AA signature");
    }

    // Stops at the end of the bytes, so the text may cover fewer than `width`.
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
    // `at` must point into `bytes`, as the signature's offset is worked out from the two.
    std::string valueOf(const FieldDef& def, const std::uint8_t* at) const
    {
        switch (def.type) {
        case Type::Guid:
            if (def.show == Show::GptType) {
                const std::string guid = guidText(at);
                // Looks at 16 bytes whatever def.size says, so a GPT type field must be declared
                // 16 bytes wide.
                if (allZero(at, 16))
                    return "unused (" + guid + ")";
                const std::string name = gptTypeName(guid);
                return name.empty() ? guid : name + " (" + guid + ")";
            }
            return guidText(at);
        case Type::Utf16:
            return "\"" + utf16Text(at, def.size) + "\"";
        case Type::Ascii:
            return asciiText(at, def.size);
        case Type::Bytes:
            if (def.show == Show::Chs)
                return chsText(at);
            return std::to_string(def.size) + " bytes" + (allZero(at, def.size) ? ", all zero" : "");
        case Type::Signed:
        case Type::Unsigned:
            break;
        }
        const std::uint64_t v = number(at, def.size, 0, def.size, def.order);
        switch (def.show) {
        case Show::Hex:
            return hexText(v, def.size);
        case Show::Signature55AA:
            return def.size == 2 ? hexBytes(static_cast<std::size_t>(at - bytes), 2) : hexText(v, def.size);
        case Show::MbrType: {
            // Code 0 is shown as 0x00 (empty); a code without a known name is shown as hex alone.
            const std::string name = v == 0 ? std::string("empty") : mbrTypeName(static_cast<unsigned>(v));
            return hexText(v, 1) + (name.empty() ? "" : " (" + name + ")");
        }
        case Show::UnixTime:
            return timeText(v);
        case Show::GptAttributes: {
            // Bits 0 to 2 are put in words, the others show only in the hex: 5 adds "required by
            // the platform, legacy BIOS bootable".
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
            if (def.type == Type::Signed) {
                // Moves the field's top bit to bit 63, then shifts back with the sign: the single
                // byte FF becomes 0xFF << 56, then -1.
                const unsigned shift = static_cast<unsigned>(64 - 8 * def.size);
                return std::to_string(static_cast<std::int64_t>(v << shift) >> shift);
            }
            return decimal(v);
        }
    }
};

// The `55 AA` at the end of a boot sector or an MBR.
inline constexpr FieldDef MbrTail[] = {
    {"Signature", 510, 2, Type::Unsigned, LE, Show::Signature55AA},
};

} // namespace layout::decoders
