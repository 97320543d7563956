/*
 * Serves typed reads and writes from a copy of the profile text held in memory, leaving parsing
 * and file access to the profile functions. Typed writes all end in WriteString(), which alone
 * sets `changed`; UpdateFile() saves only when that is set. When loading failed there is no text:
 * reads give their defaults and writes are refused.
 */
#include "IniFile.h"

#include "Conversions.h"
#include "ProfileFile.h"

#include <cerrno>

namespace platform {

// Members initialise in the order the class declares them, so errno is taken directly after
// loadProfile() fails. Moving `loadError` ahead of `text` would break that.
IniFile::IniFile(std::string name)
    : fileName(std::move(name))
    , text(loadProfile(fileName))
    , loadError(text ? 0 : errno)
{
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const
{
    std::optional<std::string> value = text ? profileValue(*text, section, key) : std::nullopt;
    return value ? std::move(*value) : std::string(defaultValue);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                                  std::int32_t defaultValue) const
{
    // "0x1F4" reads as hexadecimal; StrToIntDef already takes that form (and nothing of three
    // or more characters starting with "0x" converts differently), so one call covers both.
    const std::optional<std::string> value = text ? profileValue(*text, section, key) : std::nullopt;
    return value ? StrToIntDef(*value, defaultValue) : defaultValue;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const
{
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    if (!text)
        return false;
    std::optional<std::string> updated = profileWithValue(*text, section, key, value);
    if (!updated)
        return false;
    // Storing a value that leaves the text identical does not set `changed`, so UpdateFile() then
    // leaves the file untouched.
    if (*updated != *text) {
        text = std::move(updated);
        changed = true;
    }
    return true;
}

bool IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value)
{
    return WriteString(section, key, IntToStr(value));
}

bool IniFile::WriteBool(std::string_view section, std::string_view key, bool value)
{
    return WriteString(section, key, value ? "1" : "0");
}

bool IniFile::UpdateFile()
{
    if (!changed)
        return true;
    if (!text || !saveProfile(fileName, *text))
        return false;
    // Cleared only after a successful save, so a failed UpdateFile() can be called again.
    changed = false;
    return true;
}

} // namespace platform
