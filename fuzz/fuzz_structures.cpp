// The structure decoders on any bytes: the first byte of the input picks the structure and its
// context, the rest are its bytes. They never crash, never read outside the bytes given, and
// every field they make lies inside the structure.
#include "parsers/StructureDecoders.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto type = static_cast<layout::StructureType>(1 + data[0] % static_cast<unsigned>(layout::StructureType::Last));
    // A copy of just the bytes given, so that the sanitizer sees a read past them.
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    std::vector<std::uint8_t> super(1024, 0);
    for (std::size_t i = 0; i < super.size() && i < bytes.size(); ++i)
        super[i] = bytes[bytes.size() - 1 - i];
    layout::StructureContext context;
    context.sectorSize = (data[0] & 0x80) ? 4096 : 512;
    context.firstByte = (data[0] & 0x40) ? 4096 : 512;
    context.lastLba = (data[0] & 0x20) ? 100 : -1;
    context.base = 0;
    context.firstEntry = data[0] & 0x0F;
    context.entrySize = (data[0] & 0x10) ? 64 : 0;
    context.primary = (data[0] & 0x08) != 0;
    context.extSuperblock = super.data();
    const layout::DecodedStructure decoded = layout::decodeStructure(type, bytes.data(), bytes.size(), context);
    for (const layout::StructureField& field : decoded.fields)
        if (field.offset > bytes.size() || field.size > bytes.size() - field.offset)
            std::abort();
    return 0;
}
