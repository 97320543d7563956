#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Converts text to a signed 32-bit integer, or returns `defaultValue` when the text does not
// convert. Accepted syntax, nothing else:
//   - leading blanks (space characters only; a tab is not skipped),
//   - an optional sign directly followed by
//       decimal digits (no octal form: "010" is ten; must fit the signed 32-bit range), or
//       hexadecimal digits after "$", "x" or "0x" (either case of x), at most 8 significant
//       digits, taken as a 32-bit pattern ("$FFFFFFFF" is -1),
//   - the digits run to the end of the text (a trailing blank does not convert).
// Empty text, a sign or prefix alone and out-of-range numbers give the default.
std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue);

// Converts text in the syntax of StrToIntDef to a number from 0 to `maximum` (at most
// INT64_MAX), or returns `defaultValue`. Decimal and hexadecimal texts are both taken as
// magnitudes up to 64 bits wide (hexadecimal never wraps to a negative number); a negative
// number, or one above `maximum`, gives the default.
std::int64_t StrToNonNegativeDef(std::string_view text, std::int64_t maximum, std::int64_t defaultValue);

// Decimal text of a number, with a leading '-' for negative values.
std::string IntToStr(std::int64_t value);

// `path` with its extension replaced by `extension` (which includes the dot). The extension is
// the text from the last '.' of the file name; a name without one gets `extension` appended.
// Dots in folder names are not extensions.
std::string ChangeFileExt(std::string_view path, std::string_view extension);

} // namespace platform
