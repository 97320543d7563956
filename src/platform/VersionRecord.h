#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The version record that the build embeds in the executable: an ELF note named "Morvane" of
// type NoteType whose description holds two 32-bit words in the file's byte order,
//   fileVersionMS = major << 16 | minor,   fileVersionLS = patch << 16 | build.
namespace platform {

inline constexpr char VersionNoteName[] = "Morvane";
inline constexpr std::uint32_t VersionNoteType = 1;

struct FileVersion {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
};

// Finds the version record in the bytes of an ELF file. Nothing for anything else: a file of
// another kind, one without the record, or a truncated or malformed one (never read beyond
// `size`).
std::optional<FileVersion> findVersionRecord(const unsigned char* data, std::size_t size);

// The file version of `fileName` as four decimal numbers joined by ".", or an empty text if
// the file is missing, unreadable, not an ELF file or has no version record.
std::string GetFileVersion(const std::string& fileName);

} // namespace platform
