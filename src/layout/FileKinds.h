#pragma once

#include <cstdint>

namespace layout {

// What the file system's own files are, in the words people use; File::kind indexes this.
inline constexpr const char* Kinds[] = {"", "directory", "MFT", "MFT mirror", "journal", "allocation bitmap", "boot sector",
                             "security descriptors", "upper-case table", "attribute definitions", "volume information",
                             "file-system file", "FAT", "block map", "attribute", "structure",
                             "extended attributes"};
// BlockMap: the blocks that say where a file's blocks are (ext's indirect blocks, extent tree).
// Attribute: another stream of a file than its data (NTFS's "$I30" folder index, named streams).
// Structure: the file system's own metadata that no file holds ("inode table of group 3").
enum Kind : std::uint8_t {
    Plain, Directory, Mft, MftMirror, Journal, Bitmap, Boot, Secure, UpCase, AttrDef, VolumeInfo, SystemFile, Fat,
    BlockMap, Attribute, Structure, ExtendedAttributes
};

} // namespace layout
