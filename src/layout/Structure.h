#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A structure of a partition table or file system decoded field by field, as the window shows
// it: what it is, where its bytes lie, each field's value in words, and what its checks found.
// A plain value: made by the decoders (StructureDecoders.h) in the reader, sent to the window.
namespace layout {

// The kinds of structure the decoders know; a Region of the layout names the one it holds.
enum class StructureType : std::uint8_t {
    None = 0,
    Mbr,
    ProtectiveMbr,
    Ebr,
    GptHeader,
    GptEntries,
    FatBoot,
    FatFsInfo,
    ExfatBoot,
    NtfsBoot,
    ExtSuperblock,
    ExtGroupDescriptors,
    ExtInodes,
    FatDirectory,
    NtfsMftRecord,
    Last = NtfsMftRecord,
};

struct StructureField {
    std::string group;   // the entry it belongs to ("Entry 5"), empty for the structure's own fields
    std::string name;    // "Header CRC32"
    std::string value;   // "0x1A2B3C4D", "Linux filesystem (0FC63DAF-…)", "alpha"
    std::uint32_t offset = 0; // from the structure's first byte
    std::uint32_t size = 0;
    std::string problem; // a failed check in words; empty when the field is sound
    std::int64_t target = -1; // the block the field points to, or -1
};

struct DecodedStructure {
    std::string name;         // "GPT header (primary)", "GPT entries 1 to 4"
    std::int64_t firstByte = 0; // where its bytes start on the volume
    std::uint32_t length = 0;   // how many bytes it covers
    std::vector<StructureField> fields;
    std::vector<std::string> problems; // every failed check, in words
    // A failed check that makes it unusable (a signature, a checksum, its own place), in a few
    // words for the location line ("CRC mismatch"); empty when it is sound.
    std::string damage;
    // Bytes of it that could not be read (the fields there have no value); 0 when all were read.
    std::uint32_t unreadableBytes = 0;
};

} // namespace layout
