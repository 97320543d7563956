// ISO 9660: recognised by libblkid and indexed by The Sleuth Kit, its files named as the
// Rock Ridge tree names them.
#include "parsers/fs/FileSystem.h"

namespace layout::fs {

namespace {

class Iso9660 final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"iso9660"};
        return names;
    }

    std::span<const StructureType> structures() const override { return {}; }
    void decode(StructureType, decoders::Builder&, const StructureContext&) const override {}
};

} // namespace

const FileSystem& iso9660Module()
{
    static const Iso9660 module;
    return module;
}

} // namespace layout::fs
