/*
 * Turns the first bytes at a place into a list of named texts: integers, floats, times, a GUID and
 * characters. inspect drives it all. Its add helper compares the bytes at hand with the size a
 * value needs and then either calls that value's maker or files the reason for its absence, so the
 * same names come back in the same order whatever the count. The makers assemble raw integers with
 * little and big, and hand them to number, floating, unixTime, character or guid for the wording.
 * Nothing is kept between calls.
 */
#include "core/ByteValues.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace inspector {

namespace {

// Starts at the last byte and shifts it up as lower ones join: 34 12 gives 0x12, then 0x1234. The
// result does not depend on the processor's byte order, and `b` needs no alignment. `n` may be at
// most 8, or high bytes are shifted out.
std::uint64_t little(const std::uint8_t* b, int n)
{
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

// The same build-up from the first byte on: 12 34 gives 0x1234.
std::uint64_t big(const std::uint8_t* b, int n)
{
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

template <class T> std::string number(T value)
{
    // The longest 64-bit integer takes 20 characters, so to_chars has room and its error code need
    // not be looked at. It writes no NUL, hence the string made from the two pointers.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// to_chars without a precision gives the shortest text that reads back as the same double. A
// Float32 arrives here widened, so the float nearest 0.1 shows as 0.10000000149011612.
std::string floating(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-infinity" : "infinity";
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The proleptic Gregorian date of a day counted from 1970-01-01 (Howard Hinnant's algorithm).
void civil(std::int64_t days, std::int64_t& year, int& month, int& day)
{
    // Counts from 0000-03-01 instead, so that a leap day falls at the end of its year. Day 0
    // becomes 719468: era 4, day 135080 of it, year 369 of it, day 306 of that year, mp 10, which
    // comes out as 1 January 1970.
    days += 719468;
    // An era is 400 years, 146097 days. Division truncates towards zero, so a negative count is
    // first moved down to make it round towards the earlier era, which keeps dayOfEra from going
    // negative.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<std::int64_t>(days - era * 146097);
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Years here begin in March, so January and February (mp 10 and 11) belong to the next
    // calendar year.
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Times people write on disks lie between these years; anything else is not a time.
constexpr std::int64_t FirstYear = 1970;
// The upper bound is exclusive: 2099 is the last year accepted.
constexpr std::int64_t LastYear = 2100;

// Seconds since 1970-01-01 00:00:00 UTC as a date and time, or why it is no sensible time.
Value unixTime(const std::string& name, std::int64_t seconds, const char* zone = " UTC")
{
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // The remainder of a negative count is negative, so a day is borrowed: -1 becomes day -1 and
    // 86399 s, 23:59:59 on 31 December 1969. unixTime refuses that year, but its message then
    // names the right one.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civil(days, year, month, day);
    if (year < FirstYear || year >= LastYear)
        return {name, "not a plausible time (" + number(seconds) + " s from 1970 is in the year " + number(year) + ")", false};
    char text[64];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d%s", year, month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), zone);
    return {name, text, true};
}



// "U+00E9 'é'", or without the character where it does not show (a control character).
std::string character(char32_t code)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
    if (code < 0x20 || (code >= 0x7F && code < 0xA0))
        return std::string(text) + " (a control character)";
    return std::string(text) + " '" + utf8Of(code) + "'";
}

} // namespace

// The first three fields are stored low byte first and the last eight bytes in written order: AF
// 3D C6 0F at the start prints as 0FC63DAF. Reads 16 bytes; the 36 characters and the NUL fit the
// buffer.
std::string guid(const std::uint8_t* b)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  little(b, 4), little(b + 4, 2), little(b + 6, 2), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Puts the high bits in a lead byte that tells the length and six bits in each byte after it:
// U+00E9 becomes C3 A9. The code is encoded as given; inspect turns away surrogates and values
// above 0x10FFFF before it gets here.
std::string utf8Of(char32_t code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::vector<Value> inspect(const std::uint8_t* b, int count, const std::string& missing)
{
    std::vector<Value> values;
    // Adds a value that needs `size` bytes: made by `make` when they are there.
    auto add = [&](const std::string& name, int size, auto make) {
        // The one bounds check for most values: a maker may read `size` bytes without looking at
        // `count`. UTF-8 and UTF-16LE ask for their shortest form here and check again once they
        // know the length.
        if (count >= size) {
            values.push_back(make(name));
            return;
        }
        values.push_back({name,
                          missing.empty() ? "the volume ends before its " + number(size) + " bytes" : missing, false});
    };
    // Wraps a maker that cannot fail. The makers capture `b` and the loop's `size` by reference,
    // which holds because add calls them before it returns.
    auto plain = [](auto text) { return [text](const std::string& name) { return Value{name, text(), true}; }; };

    add("Binary", 1, plain([&] {
        std::string bits;
        for (int i = 7; i >= 0; --i) {
            bits += (b[0] >> i & 1) ? '1' : '0';
            if (i == 4)
                bits += ' ';
        }
        return bits;
    }));
    add("UInt8", 1, plain([&] { return number(b[0]); }));
    add("Int8", 1, plain([&] { return number(static_cast<std::int8_t>(b[0])); }));
    for (const int size : {2, 4, 8}) {
        const std::string bits = number(size * 8);
        add("UInt" + bits + " (LE)", size, plain([&] { return number(little(b, size)); }));
        add("Int" + bits + " (LE)", size, plain([&] {
            // Moves the value's sign bit up to bit 63, and the signed shift back down copies it
            // into the upper bits. For two bytes FE FF, v is 0xFFFE, the shift is 48 and the
            // result is -2. For eight bytes the shift is 0.
            const std::uint64_t v = little(b, size);
            const int shift = 64 - size * 8;
            return number(static_cast<std::int64_t>(v << shift) >> shift);
        }));
        add("UInt" + bits + " (BE)", size, plain([&] { return number(big(b, size)); }));
        add("Int" + bits + " (BE)", size, plain([&] {
            const std::uint64_t v = big(b, size);
            const int shift = 64 - size * 8;
            return number(static_cast<std::int64_t>(v << shift) >> shift);
        }));
    }
    add("Float32 (LE)", 4, plain([&] {
        const auto bits = static_cast<std::uint32_t>(little(b, 4));
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return floating(value);
    }));
    add("Float64 (LE)", 8, plain([&] {
        const std::uint64_t bits = little(b, 8);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return floating(value);
    }));
    add("Unix time (32-bit)", 4, [&](const std::string& name) {
        return unixTime(name, static_cast<std::int32_t>(little(b, 4)));
    });
    add("Unix time (64-bit)", 8, [&](const std::string& name) {
        const auto seconds = static_cast<std::int64_t>(little(b, 8));
        // Far beyond any calendar: said without working out the year.
        if (seconds < -(std::int64_t(1) << 40) || seconds > (std::int64_t(1) << 40))
            return Value{name, "not a plausible time (" + number(seconds) + " s from 1970)", false};
        return unixTime(name, seconds);
    });
    add("Windows FILETIME", 8, [&](const std::string& name) {
        const std::uint64_t ticks = little(b, 8); // 100 ns since 1601-01-01 UTC
        // Zero is told apart first, or it would be reported as a time in the year 1601.
        if (ticks == 0)
            return Value{name, "not set (0)", false};
        constexpr std::int64_t From1601To1970 = 11644473600;
        // Dividing before the cast brings even the largest tick count well within the signed
        // range. 116444736000000000 ticks are 11644473600 s, which leaves 0: the start of 1970.
        const auto seconds = static_cast<std::int64_t>(ticks / 10000000) - From1601To1970;
        return unixTime(name, seconds);
    });
    add("DOS date and time", 4, [&](const std::string& name) {
        // As a FAT directory entry keeps them: the time, then the date, each 16 bits.
        const auto time = static_cast<unsigned>(little(b, 2));
        const auto date = static_cast<unsigned>(little(b + 2, 2));
        // The date packs 7 bits of year, 4 of month and 5 of day: 0x5821 is 44, 1 and 1, so
        // 2024-01-01. The time keeps seconds halved, so its 5 bits can reach 62, and 60 and 62 are
        // refused below.
        const unsigned year = 1980 + (date >> 9), month = date >> 5 & 15, day = date & 31;
        const unsigned hour = time >> 11, minute = time >> 5 & 63, second = (time & 31) * 2;
        if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
            return Value{name, "not a DOS date and time", false};
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
        return Value{name, text, true};
    });
    add("GUID", 16, plain([&] { return guid(b); }));
    add("ASCII", 1, [&](const std::string& name) {
        if (b[0] >= 0x80)
            return Value{name, "not ASCII (0x" + std::string(1, "0123456789ABCDEF"[b[0] >> 4]) + "0123456789ABCDEF"[b[0] & 15] + ")", false};
        return Value{name, character(b[0]), true};
    });
    add("UTF-8", 1, [&](const std::string& name) {
        const std::uint8_t lead = b[0];
        int length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            return Value{name, character(lead), true};
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return Value{name, (lead & 0xC0) == 0x80 ? "not UTF-8 here (a byte inside a character)" : "not UTF-8", false};
        }
        // add has vouched for one byte only, so this has to come before the loop reads the
        // following ones.
        if (count < length)
            return Value{name, missing.empty() ? "the volume ends inside the character" : missing, false};
        for (int i = 1; i < length; ++i) {
            if ((b[i] & 0xC0) != 0x80)
                return Value{name, "not UTF-8", false};
            code = code << 6 | (b[i] & 0x3F);
        }
        // Indexed by length: the smallest code that needs that many bytes. It refuses a longer
        // form than necessary, such as C0 AF, which decodes to 0x2F and belongs in one byte.
        static constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < Smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return Value{name, "not UTF-8", false};
        return Value{name, character(code), true};
    });
    add("UTF-16LE", 2, [&](const std::string& name) {
        const auto unit = static_cast<char32_t>(little(b, 2));
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return Value{name, "not a character here (the second half of a pair)", false};
        if (unit < 0xD800 || unit > 0xDBFF)
            return Value{name, character(unit), true};
        if (count < 4)
            return Value{name, missing.empty() ? "the volume ends inside the character" : missing, false};
        const auto low = static_cast<char32_t>(little(b + 2, 2));
        if (low < 0xDC00 || low > 0xDFFF)
            return Value{name, "not a character (half a pair)", false};
        // Each half carries ten bits: 3D D8 00 DE reads as D83D and DE00, giving 0x10000 + 0xF400
        // + 0x200 = U+1F600.
        return Value{name, character(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), true};
    });
    return values;
}

} // namespace inspector
