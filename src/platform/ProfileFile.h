#pragma once

#include <optional>
#include <string>
#include <string_view>

// Windows-style profile (INI) files, read and written key by key with the semantics of the
// Windows profile functions, so that a file moved between systems or edited by hand reads the
// same everywhere:
//   - lines end at LF, CRLF or a lone CR; lines are trimmed of space, tab, CR, FF and ^Z;
//     a UTF-8 byte order mark at the start is skipped;
//   - "[name]" opens a section (text after the last ']' is ignored); a '[' line without ']'
//     is not a header;
//   - "key=value": the key is the text before the first '=', the value the rest, both
//     trimmed; one pair of matching quotes (" or ') around the value is removed; there are no
//     inline comments; a NUL byte ends the value; values are cut to MaxValueLength;
//   - section and key names match case-insensitively; only the first matching section is
//     searched, and in it the first matching key wins; keys before any section belong to none.
namespace platform {

inline constexpr std::size_t MaxValueLength = 2047;

// The value of `key` in `section` of the profile text, or nothing when the section or the key
// is missing. A key that is present with an empty value gives an empty text.
std::optional<std::string> profileValue(std::string_view text, std::string_view section,
                                        std::string_view key);

// The profile text with `key` in `section` set to `value`: an existing key is replaced where
// it stands (keeping its stored name), a new key goes at the end of its section, a new section
// at the end of the text. Everything else is kept byte for byte; new lines take the line end
// the text already uses (LF in an empty text). Leading blanks of the value are dropped.
// Returns nothing if the write is refused: a CR, LF or NUL in the value or the names, an '='
// in the key or a '[' at its start, or an empty key or section name.
std::optional<std::string> profileWithValue(std::string_view text, std::string_view section,
                                            std::string_view key, std::string_view value);

// The text of the profile file `fileName`: empty for a missing file, nothing for one that
// exists but cannot be read as a regular file (a FIFO, a folder, a file without permission).
std::optional<std::string> loadProfile(const std::string& fileName);

// Replaces the file with `text`, whole or not at all: the text goes to a temporary file beside
// it, which is renamed over the old one (a link is followed to the file it names). A missing
// file is created (its folder is not), also where a link points to a file that is not there
// yet. Fails, leaving the file as it was, for a file without write permission, a folder or
// other non-file in its place, or any I/O error; errno then tells why.
bool saveProfile(const std::string& fileName, std::string_view text);

} // namespace platform
