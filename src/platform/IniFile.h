#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Typed access to one profile (INI) file, key by key. Every call reads or writes the file
// itself (see ProfileFile.h), so nothing is cached between calls.
class IniFile {
public:
    explicit IniFile(std::string fileName);

    const std::string& FileName() const { return fileName; }

    // The value, or `defaultValue` when the file, section or key is missing. A key present
    // with an empty value gives the empty text.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // The value as a number: "0x"/"0X" followed by hexadecimal digits, or the syntax of
    // StrToIntDef. A missing key or a value that does not convert gives `defaultValue`.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t defaultValue) const;
    // The number with default 0 or 1; any non-zero number is true.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    // Each returns false if the value could not be written; the file is then unchanged.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
    bool WriteBool(std::string_view section, std::string_view key, bool value);

private:
    std::string fileName;
};

} // namespace platform
