#include "Conversions.h"

namespace platform {

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isX(char c) { return c == 'x' || c == 'X'; }

} // namespace

namespace {

// The syntax shared by the conversions: leading blanks, an optional sign, decimal digits or
// hexadecimal digits after "$", "x" or "0x", and nothing after the digits.
struct ScannedInteger {
    bool valid = false;
    bool negative = false;
    bool hex = false;
    bool tooLarge = false;          // more than 64 bits, or more than 16 hexadecimal digits
    std::uint64_t magnitude = 0;    // the digits' value (for hexadecimal, their bit pattern)
    int significantHexDigits = 0;
};

ScannedInteger scanInteger(std::string_view text)
{
    ScannedInteger result;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;

    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }

    if (i < text.size() && (text[i] == '$' || isX(text[i]))) {
        result.hex = true;
        i += 1;
    } else if (i + 1 < text.size() && text[i] == '0' && isX(text[i + 1])) {
        result.hex = true;
        i += 2;
    }

    if (i == text.size())
        return result; // empty, or a sign or prefix with no digits

    // The magnitude stops growing once it is too large, so no input can overflow it.
    constexpr std::uint64_t decimalCap = std::uint64_t{1} << 63;
    for (; i < text.size(); ++i) {
        const int digit = result.hex ? hexDigitValue(text[i])
                                     : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            return result;
        if (result.tooLarge)
            continue;
        if (result.hex) {
            if (result.significantHexDigits > 0 || digit != 0) {
                if (++result.significantHexDigits > 16) {
                    result.tooLarge = true;
                    continue;
                }
            }
            result.magnitude = (result.magnitude << 4) | static_cast<std::uint64_t>(digit);
        } else {
            if (result.magnitude > (decimalCap - static_cast<std::uint64_t>(digit)) / 10)
                result.tooLarge = true;
            else
                result.magnitude = result.magnitude * 10 + static_cast<std::uint64_t>(digit);
        }
    }
    result.valid = true;
    return result;
}

} // namespace

std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue)
{
    const ScannedInteger number = scanInteger(text);
    if (!number.valid || number.tooLarge)
        return defaultValue;

    if (number.hex) {
        if (number.significantHexDigits > 8)
            return defaultValue;
        // The digits are a 32-bit pattern; a sign negates it modulo 2^32.
        const auto value = static_cast<std::uint32_t>(number.magnitude);
        const std::uint32_t bits = number.negative ? 0u - value : value;
        return static_cast<std::int32_t>(bits);
    }

    const std::uint64_t limit = number.negative ? 2147483648u : 2147483647u;
    if (number.magnitude > limit)
        return defaultValue;
    const std::int64_t value = number.negative ? -static_cast<std::int64_t>(number.magnitude)
                                               : static_cast<std::int64_t>(number.magnitude);
    return static_cast<std::int32_t>(value);
}

std::int64_t StrToNonNegativeDef(std::string_view text, std::int64_t maximum, std::int64_t defaultValue)
{
    const ScannedInteger number = scanInteger(text);
    if (!number.valid || number.tooLarge || maximum < 0)
        return defaultValue;
    // A sign is allowed, but a negative number is out of range ("-0" is zero).
    if (number.negative && number.magnitude != 0)
        return defaultValue;
    if (number.magnitude > static_cast<std::uint64_t>(maximum))
        return defaultValue;
    return static_cast<std::int64_t>(number.magnitude);
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

std::string ChangeFileExt(std::string_view path, std::string_view extension)
{
    const std::size_t last = path.find_last_of("./");
    std::string result(path);
    if (last != std::string_view::npos && path[last] == '.')
        result.erase(last);
    result.append(extension);
    return result;
}

} // namespace platform
