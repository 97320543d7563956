#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Typed access to one profile (INI) file (see ProfileFile.h). The file is read once, when the
// object is made; writes change that text, and UpdateFile() puts it back in one replacement.
class IniFile {
public:
    explicit IniFile(std::string fileName);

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

    // Each returns false if the value is refused (a line break in it) or the file could not be
    // read, so must not be replaced; nothing changes then.
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);
    bool WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
    bool WriteBool(std::string_view section, std::string_view key, bool value);

    // False if the file exists but could not be read: it is then never written. LoadError()
    // gives the system's error number for that.
    bool IsReadable() const { return text.has_value(); }
    int LoadError() const { return loadError; }

    // Writes the changed text back to the file; true if that worked or nothing changed. On
    // failure errno tells why.
    bool UpdateFile();

private:
    std::string fileName;
    std::optional<std::string> text; // nothing if the file exists but could not be read
    int loadError = 0;
    bool changed = false;
};

} // namespace platform
