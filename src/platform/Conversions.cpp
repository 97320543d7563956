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

std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;

    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    bool hex = false;
    if (i < text.size() && (text[i] == '$' || isX(text[i]))) {
        hex = true;
        i += 1;
    } else if (i + 1 < text.size() && text[i] == '0' && isX(text[i + 1])) {
        hex = true;
        i += 2;
    }

    if (i == text.size())
        return defaultValue; // empty, or a sign or prefix with no digits

    if (hex) {
        std::uint32_t value = 0;
        int significantDigits = 0;
        for (; i < text.size(); ++i) {
            const int digit = hexDigitValue(text[i]);
            if (digit < 0)
                return defaultValue;
            if (significantDigits > 0 || digit != 0) {
                if (++significantDigits > 8)
                    return defaultValue;
            }
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        // The digits are a 32-bit pattern; a sign negates it modulo 2^32.
        const std::uint32_t bits = negative ? 0u - value : value;
        return static_cast<std::int32_t>(bits);
    }

    // Decimal: accumulate the magnitude and stop as soon as it leaves the range, so no input
    // can overflow.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return defaultValue;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > limit)
            return defaultValue;
    }
    const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude)
                                        : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value);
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
