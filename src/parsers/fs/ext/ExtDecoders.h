#pragma once

#include "parsers/Fields.h"

// The decoders of ext2/3/4's structures, each adding its fields and its checks, and what
// the superblock says that the reading side needs too.
namespace layout::decoders {

void decodeExtSuperblock(Builder& b, const StructureContext& c);
void decodeExtGroups(Builder& b, const StructureContext& c);
void decodeExtInodes(Builder& b, const StructureContext& c);

constexpr std::uint32_t ExtMagic = 0xEF53;
constexpr std::uint32_t Incompat64Bit = 0x80;
// The size of one group descriptor, from the superblock (1024 bytes); 0 when it is unsound.
std::size_t extDescriptorSize(const std::uint8_t* super);
// How many block groups the superblock (1024 bytes) gives the file system; 0 when it is unsound.
std::uint64_t extGroupCount(const std::uint8_t* super);

} // namespace layout::decoders
