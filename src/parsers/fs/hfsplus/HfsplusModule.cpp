// HFS+: recognised by libblkid and indexed by The Sleuth Kit; no structure of its own is decoded yet.
#include "parsers/fs/FileSystem.h"

namespace layout::fs {

namespace {

class Hfsplus final : public FileSystem {
public:
    std::span<const std::string_view> types() const override
    {
        static constexpr std::string_view names[] = {"hfsplus"};
        return names;
    }

    std::span<const StructureType> structures() const override { return {}; }
    void decode(StructureType, decoders::Builder&, const StructureContext&) const override {}
};

} // namespace

const FileSystem& hfsplusModule()
{
    static const Hfsplus module;
    return module;
}

} // namespace layout::fs
