// exFAT: the boot sector, with the boot region's checksum.
#include "parsers/fs/exfat/ExfatDecoders.h"

#include "parsers/Fields.h"

#include <cstring>

namespace layout::decoders {

namespace {

// ---- exFAT ----------------------------------------------------------------------------------

constexpr FieldDef ExfatBoot[] = {
    {"Jump", 0, 3, Type::Bytes, LE, Show::Summary},
    {"File system name", 3, 8, Type::Ascii, LE, Show::Text},
    {"Must be zero", 11, 53, Type::Bytes, LE, Show::Summary},
    {"Partition offset", 64, 8, Type::Unsigned, LE, Show::Decimal},
    {"Volume length", 72, 8, Type::Unsigned, LE, Show::Decimal},
    {"FAT offset", 80, 4, Type::Unsigned, LE, Show::Decimal},
    {"FAT length", 84, 4, Type::Unsigned, LE, Show::Decimal},
    {"Cluster heap offset", 88, 4, Type::Unsigned, LE, Show::Decimal},
    {"Cluster count", 92, 4, Type::Unsigned, LE, Show::Decimal},
    {"Root directory cluster", 96, 4, Type::Unsigned, LE, Show::Decimal},
    {"Volume serial number", 100, 4, Type::Unsigned, LE, Show::Hex},
    {"File system revision", 104, 2, Type::Unsigned, LE, Show::Hex},
    {"Volume flags", 106, 2, Type::Unsigned, LE, Show::Hex},
    {"Bytes per sector shift", 108, 1, Type::Unsigned, LE, Show::Decimal},
    {"Sectors per cluster shift", 109, 1, Type::Unsigned, LE, Show::Decimal},
    {"Number of FATs", 110, 1, Type::Unsigned, LE, Show::Decimal},
    {"Drive select", 111, 1, Type::Unsigned, LE, Show::Hex},
    {"Percent in use", 112, 1, Type::Unsigned, LE, Show::Decimal},
    {"Reserved", 113, 7, Type::Bytes, LE, Show::Summary},
    {"Boot code", 120, 390, Type::Bytes, LE, Show::Summary},
    {"Signature", 510, 2, Type::Unsigned, LE, Show::Signature55AA},
};

} // namespace

// Adds the table's fields first, since the checks attach their problems to fields looked up by
// name, and links the fields to blocks last, once the shifts are known to be usable.
void decodeExfatBoot(Builder& b, const StructureContext& c)
{
    b.add(ExfatBoot);
    // A shorter structure keeps the fields added so far but gets no checks, as these read up to
    // byte 511.
    if (!b.has(0, 512))
        return;
    if (std::memcmp(b.bytes + 3, "EXFAT   ", 8) != 0)
        b.problem(b.field("File system name"), "File system name is " + asciiText(b.bytes + 3, 8) + "; it should be \"EXFAT   \"",
                  "no EXFAT name");
    if (!allZero(b.bytes + 11, 53))
        b.problem(b.field("Must be zero"), "Bytes 11 to 63 are not all zero", "bytes 11 to 63 not zero");
    b.signature55AA(510);
    // Both sizes are stored as powers of two: 9 means 512-byte sectors and 12 means 4096. The
    // shifts add up to the cluster size, and 25 is 32 MiB.
    const std::uint64_t bpsShift = b.u(108, 1);
    const std::uint64_t spcShift = b.u(109, 1);
    if (bpsShift < 9 || bpsShift > 12)
        b.problem(b.field("Bytes per sector shift"), "Bytes per sector shift " + decimal(bpsShift) + " is outside 9 to 12",
                  "bad sector size");
    if (bpsShift + spcShift > 25)
        b.problem(b.field("Sectors per cluster shift"), "Clusters would be larger than 32 MiB", "bad cluster size");
    // Replaces the hexadecimal value with major.minor, the minor number being the low byte: 0x0100
    // shows as 1.00.
    if (StructureField* f = b.field("File system revision"))
        f->value = decimal(b.u(105, 1)) + "." + (b.u(104, 1) < 10 ? "0" : "") + decimal(b.u(104, 1));
    // The checksum sector is the boot region's twelfth: its field is there when the bytes given
    // reach it.
    StructureField* sum = nullptr;
    // The range is tested before the shift is used, so a damaged value never reaches it. Sector 11
    // begins at byte 5632 with 512-byte sectors and at 45056 with 4096-byte ones.
    if (bpsShift >= 9 && bpsShift <= 12 && c.storedBootChecksum && b.has((std::size_t{11} << bpsShift), 4)) {
        StructureField f;
        f.name = "Boot region checksum (sector 11)";
        f.value = hexText(*c.storedBootChecksum, 4);
        f.offset = static_cast<std::uint32_t>(11u << bpsShift);
        f.size = 4;
        b.out.fields.push_back(std::move(f));
        // Taken after the push, which may move the fields; another push would make it stale.
        sum = &b.out.fields.back();
    }
    // Compared only when both sums are known. `sum` stays null when the bytes given stop before
    // sector 11, and the mismatch is reported all the same.
    if (c.bootRegionChecksum && c.storedBootChecksum && *c.bootRegionChecksum != *c.storedBootChecksum)
        b.problem(sum, "Boot region checksum is " + hexText(*c.storedBootChecksum, 4) + "; the boot region's bytes give "
                           + hexText(*c.bootRegionChecksum, 4), "checksum mismatch");
    // With unusable shifts the fields stay without targets, as any block worked out from them
    // would be meaningless.
    if (bpsShift < 9 || bpsShift > 12 || bpsShift + spcShift > 25)
        return;
    const std::int64_t fs = c.base / BlockSize;
    // From a sector of the file system to a block of the volume: with 512-byte blocks and
    // 4096-byte sectors, sector 24 is 192 blocks past the file system's first.
    const auto sectors = [&](std::uint64_t n) { return fs + static_cast<std::int64_t>((n << bpsShift) / BlockSize); };
    if (StructureField* f = b.field("FAT offset"))
        f->target = sectors(b.u(80, 4));
    if (StructureField* f = b.field("Cluster heap offset"))
        f->target = sectors(b.u(88, 4));
    const std::uint64_t root = b.u(96, 4);
    // Clusters are numbered from 2, so a smaller root would wrap around in the subtraction, and
    // one past the cluster count gets no target. With the heap at sector 4096, 8 sectors a cluster
    // and root 5, the target is sector 4096 + 3 * 8 = 4120.
    if (StructureField* f = b.field("Root directory cluster"); f && root >= 2 && root - 2 < b.u(92, 4))
        f->target = sectors(b.u(88, 4) + ((root - 2) << spcShift));
}

} // namespace layout::decoders
