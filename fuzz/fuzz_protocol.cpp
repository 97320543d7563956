// What a reader taken over by a crafted disk could send the window: any bytes, cut into frames
// as the window cuts them, and every decoder asked of every frame. None may crash, read out of
// bounds or allocate without bound; an index that decodes must answer every lookup without
// going astray.
#include "protocol/Messages.h"

#include <cstdint>
#include <cstdlib>

namespace proto = protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    protocol::wire::FrameSplitter splitter;
    splitter.append(data, size);
    while (std::optional<protocol::wire::Frame> frame = splitter.next()) {
        const protocol::wire::Frame& f = *frame;
        proto::decodeVolume(f);
        proto::decodeReady(f);
        proto::decodeHello(f);
        proto::decodeNeedFile(f);
        proto::decodeReadBlock(f);
        if (auto block = proto::decodeBlock(f); block && (block->read.count < 0 || block->read.count > 512))
            std::abort();
        proto::decodeProbe(f);
        if (auto layout = proto::decodeLayout(f))
            for (std::int64_t b = 0; b < 64; ++b)
                layout->describe(b);
        proto::decodeLayoutFailed(f);
        proto::decodeIndex(f);
        proto::decodeIndexStep(f);
        if (auto indexed = proto::decodeIndexed(f)) {
            const layout::FileSystemIndex& index = *indexed->index;
            for (std::int64_t b = 0; b < 256; ++b)
                index.owner(b);
            for (std::uint32_t file = 0; file < index.fileCount() && file < 256; ++file)
                index.firstBlockOf(index.pathOf(file));
        }
        proto::decodeProblem(f);
        proto::decodeSearch(f);
        proto::decodeCancel(f);
        proto::decodeSearchProgress(f);
        proto::decodeSearchUnreadable(f);
        proto::decodeSearchFinished(f);
        proto::decodeReadsWaiting(f);
        proto::decodeSave(f);
        proto::decodeCancelSave(f);
        proto::decodeSaveData(f);
        proto::decodeSaveMarked(f);
        proto::decodeSaveFinished(f);
        proto::decodeUnreadable(f);
        proto::decodeDecodeStructure(f);
        if (auto at = proto::decodeStructureAt(f); at && at->structure)
            for (const auto& field : at->structure->fields)
                if (field.offset + field.size > at->structure->length)
                    std::abort(); // every field the window takes lies inside its structure
    }
    return 0;
}
