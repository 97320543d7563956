// What a reader taken over by a crafted disk could send the window: any bytes, cut into frames
// as the window cuts them, and every message type asked of every frame. None may crash, read
// out of bounds or allocate without bound. What one takes, it writes again in a form it takes
// again, the same; an index that decodes must answer every lookup without going astray.
#include "protocol/JobAnswer.h"
#include "protocol/Messages.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace protocol;

template <class M> void readWrite(const wire::Frame& frame)
{
    std::optional<M> message = decode<M>(frame);
    if (!message)
        return;
    const std::vector<std::uint8_t> again = encode(*message);
    wire::FrameSplitter splitter(maxPayload);
    splitter.append(again.data(), again.size());
    const std::optional<wire::Frame> written = splitter.next();
    if (!written || !decode<M>(*written) || encode(*decode<M>(*written)) != again)
        std::abort();
}

// A frame that decodes again after it is written, the same: for the typed parts of a job.
template <class Decode, class Encode> void again(const wire::Frame& frame, Decode decodeFrom, Encode encodeOf)
{
    auto message = decodeFrom(frame);
    if (!message)
        return;
    const std::vector<std::uint8_t> written = encodeOf(*message);
    wire::FrameSplitter splitter(maxPayload);
    splitter.append(written.data(), written.size());
    const std::optional<wire::Frame> read = splitter.next();
    if (!read || !decodeFrom(*read) || encodeOf(*decodeFrom(*read)) != written)
        std::abort();
}

// A job's start, items and result, for kind K.
template <class K> void readWriteJob(const wire::Frame& frame)
{
    const std::optional<JobHead> head = jobHead(frame);
    const std::uint64_t id = head ? head->id : 0;
    again(frame, [](const wire::Frame& f) { return decodeStart<K>(f); },
          [id](const typename K::Params& p) { return encodeStart<K>(id, p); });
    again(frame, [](const wire::Frame& f) { return decodeItems<K>(f); },
          [id](const typename K::Items& i) { return encodeItems<K>(id, i); });
    again(frame, [](const wire::Frame& f) { return decodeResult<K>(f); },
          [id](const typename K::Result& r) { return encodeResult<K>(id, r); });
}

void lookUp(const wire::Frame& f)
{
    if (auto block = decode<Block>(f); block && (block->read.count < 0 || block->read.count > 512))
        std::abort();
    if (auto layout = decode<layout::VolumeLayout>(f))
        for (std::int64_t b = 0; b < 64; ++b)
            layout->describe(b);
    if (auto indexed = decode<Indexed>(f)) {
        const layout::FileSystemIndex& index = *indexed->index;
        for (std::int64_t b = 0; b < 256; ++b)
            index.owner(b);
        for (std::uint32_t file = 0; file < index.fileCount() && file < 256; ++file)
            index.firstBlockOf(index.pathOf(file));
    }
    if (auto at = decode<StructureAt>(f); at && at->structure)
        for (const auto& field : at->structure->fields)
            if (field.offset + field.size > at->structure->length)
                std::abort(); // every field the window takes lies inside its structure
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    wire::FrameSplitter splitter(maxPayload);
    splitter.append(data, size);
    while (std::optional<wire::Frame> frame = splitter.next()) {
#define MORVANE_READ_WRITE(M) readWrite<M>(*frame);
        MORVANE_PROTOCOL_MESSAGES(MORVANE_READ_WRITE)
#undef MORVANE_READ_WRITE
#define MORVANE_READ_WRITE_JOB(K) readWriteJob<K>(*frame);
        MORVANE_JOB_KINDS(MORVANE_READ_WRITE_JOB)
#undef MORVANE_READ_WRITE_JOB
        decodeAnswer(*frame);
        lookUp(*frame);
    }
    return 0;
}
