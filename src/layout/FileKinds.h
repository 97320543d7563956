#pragma once

#include <cstdint>

namespace layout {

// What the file system's own files are, in the words people use; File::kind indexes this.
inline constexpr const char* Kinds[] = {"", "directory", "MFT", "MFT mirror", "journal", "allocation bitmap", "boot sector",
                             "security descriptors", "upper-case table", "attribute definitions", "volume information",
                             "file-system file", "FAT"};
enum Kind : std::uint8_t { Plain, Directory, Mft, MftMirror, Journal, Bitmap, Boot, Secure, UpCase, AttrDef, VolumeInfo, SystemFile, Fat };

} // namespace layout
