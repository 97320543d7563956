#pragma once

#include "layout/FileIndex.h"
#include "parsers/VolumeReader.h"
#include "layout/Structure.h"
#include "layout/VolumeLayout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

// The decoders of the structures the layout names: each a table of fields (name, offset, size,
// type, byte order, how to show it) and one check function where the format has checks. Plain
// C++ over bytes: nothing is read outside the bytes given, and every field lies inside them.
namespace layout {

// What a decoder needs to know besides the structure's own bytes.
struct StructureContext {
    std::uint32_t sectorSize = 512;  // the volume's logical sector size
    std::int64_t firstByte = 0;      // where the bytes given begin on the volume
    std::int64_t lastLba = -1;       // the volume's last logical sector, for the GPT's checks
    std::int64_t base = 0;           // the byte the structure's numbers count from: the file
                                     // system's first byte, the extended partition's, the array's
    std::uint32_t firstEntry = 0;    // arrays: the index of the first entry in the bytes given
    std::uint32_t entrySize = 0;     // arrays: the size of one entry (0: the format's usual one)
    bool primary = true;             // GPT header: the primary one (else the backup)
    // GPT header: the entry array's CRC32 as its bytes give it, when they could all be read.
    std::optional<std::uint32_t> entriesCrc;
    // exFAT boot sector: the checksum the boot region's first eleven sectors give.
    std::optional<std::uint32_t> bootRegionChecksum;
    std::optional<std::uint32_t> storedBootChecksum; // and the one sector 11 holds
    // ext group descriptors: the superblock's bytes (1024), for the checksums and the sizes.
    const std::uint8_t* extSuperblock = nullptr;
    // FAT folders: where the clusters begin (from `base`) and how long they are, for where an
    // entry's first cluster is.
    std::int64_t dataStart = 0;
    std::int64_t clusterBytes = 0;
    // NTFS MFT records (given with their fix-ups applied): what applying them found wrong.
    std::string fixupProblem;
    // Bytes of the structure that could not be read (zeros in `bytes`).
    std::uint32_t unreadableBytes = 0;
};

// Decodes `size` bytes of a structure of `type`. A structure longer than the bytes given is
// decoded as far as they go.
DecodedStructure decodeStructure(StructureType type, const std::uint8_t* bytes, std::size_t size,
                                 const StructureContext& context);

// What owns a block, where the file systems' indexes know it (for the blocks of folders).
using OwnerLookup = std::function<std::optional<BlockOwner>(std::int64_t block)>;

// Reads and decodes the structure at block `block` of the volume: one the layout names there,
// else one the file system's own metadata puts there (an ext inode table, an NTFS MFT record, a
// FAT folder the index knows).
std::optional<DecodedStructure> decodeAt(const VolumeReader& read, const VolumeLayout& layout, std::int64_t block,
                                         const OwnerLookup& owner = {});
// The same for the structure of `region` (arrays: the entries in block `block` of it).
std::optional<DecodedStructure> decodeRegion(const VolumeReader& read, const VolumeLayout& layout, const Region& region,
                                             std::int64_t block);
// Reads `length` bytes at `offset` into `out`; a part that cannot be read is read again block
// by block, and what still cannot be read is left zero. Gives the number of bytes left zero.
std::uint32_t readStructureBytes(const VolumeReader& read, std::int64_t offset, std::size_t length,
                                 std::vector<std::uint8_t>& out);

// Applies an NTFS record's update sequence (fix-ups) to `bytes`, `sector` bytes a sector;
// empty when every sector ended in the update sequence number, else the first that did not.
std::string applyFixups(std::vector<std::uint8_t>& bytes, std::size_t sector);

// Partition type names, as libfdisk knows them; empty when it does not.
std::string gptTypeName(const std::string& guid);
std::string mbrTypeName(unsigned code);

// A GUID as text, in the mixed byte order of the GPT ("0FC63DAF-8483-4772-8E79-3D69D8477DE4").
std::string guidText(const std::uint8_t* bytes);

} // namespace layout
