#include "protocol/Messages.h"

#include "core/BlockMath.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace protocol {

using wire::Decoder;
using wire::Encoder;
using wire::Frame;

namespace {

constexpr std::int64_t MaxBlock = blockmath::MaxBlockNumber;
constexpr std::size_t MaxPattern = 64 * 1024;
constexpr int MaxErrno = 4095;

std::vector<std::uint8_t> frameOf(Type type, const Encoder& e) { return e.frame(static_cast<std::uint16_t>(type)); }

// The payload of `frame` if it is of `type`.
std::optional<Decoder> open(const Frame& frame, Type type)
{
    if (frame.type != static_cast<std::uint16_t>(type))
        return std::nullopt;
    return Decoder(frame.payload.data(), frame.payload.size());
}

template <class T> std::optional<T> finish(const Decoder& d, T value)
{
    if (!d.done())
        return std::nullopt;
    return value;
}

bool validError(std::int32_t e) { return e >= 0 && e <= MaxErrno; }

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;
bool validSize(std::int64_t s) { return s >= -1; }

void putRegion(Encoder& e, const layout::Region& r)
{
    e.u8(static_cast<std::uint8_t>(r.kind));
    e.i64(r.first);
    e.i64(r.last);
    e.string(r.name);
    e.i32(r.partition);
    e.string(r.detail);
    e.u8(static_cast<std::uint8_t>(r.structure));
    e.string(r.damage);
    e.i64(r.base);
    e.u32(r.entrySize);
    e.i64(r.cutShortOf);
}

layout::Region takeRegion(Decoder& d)
{
    layout::Region r;
    const std::uint8_t kind = d.u8();
    if (kind > static_cast<std::uint8_t>(layout::Region::Kind::Unused))
        d.fail();
    r.kind = static_cast<layout::Region::Kind>(kind);
    r.first = d.i64();
    r.last = d.i64();
    r.name = d.string(4096);
    r.partition = d.i32();
    r.detail = d.string(4096);
    const std::uint8_t structure = d.u8();
    if (structure > static_cast<std::uint8_t>(layout::StructureType::Last))
        d.fail();
    r.structure = static_cast<layout::StructureType>(structure);
    r.damage = d.string(4096);
    r.base = d.i64();
    r.entrySize = d.u32();
    r.cutShortOf = d.i64();
    if (r.base < 0)
        d.fail();
    if (r.first < 0 || r.last < r.first || r.last > MaxBlock || r.partition < 0)
        d.fail();
    return r;
}

constexpr std::size_t RegionBytes = 1 + 8 + 8 + 4 + 4 + 4 + 1 + 4 + 8 + 4;

void putOutcome(Encoder& e, const protocol::SearchOutcome& o)
{
    e.boolean(o.hit.has_value());
    e.i64(o.hit.value_or(0));
    e.i64(o.rangeStart);
    e.i64(o.rangeEnd);
    e.i64(o.unreadableBlocks);
    e.i64(o.skippedBytes);
    e.boolean(o.cancelled);
    e.boolean(o.directRefused);
    e.i32(o.error);
}

} // namespace

std::vector<std::uint8_t> encode(const VolumeMessage& m)
{
    Encoder e;
    e.boolean(m.withProbeDescriptor);
    e.u8(static_cast<std::uint8_t>(m.kind));
    e.u32(m.segments);
    e.string(m.exportName);
    return frameOf(Type::Volume, e);
}

std::vector<std::uint8_t> encodeDescriptors()
{
    Encoder e;
    return frameOf(Type::Descriptors, e);
}

bool decodeDescriptors(const Frame& f)
{
    auto d = open(f, Type::Descriptors);
    return d && finish(*d, true).has_value();
}

std::vector<std::uint8_t> encodeFile()
{
    Encoder e;
    return frameOf(Type::File, e);
}

bool decodeFile(const Frame& f)
{
    auto d = open(f, Type::File);
    return d && finish(*d, true).has_value();
}

std::vector<std::uint8_t> encode(const NeedFile& m)
{
    Encoder e;
    e.string(m.name.size() > MaxFileName ? m.name.substr(0, MaxFileName) : m.name);
    return frameOf(Type::NeedFile, e);
}

std::optional<NeedFile> decodeNeedFile(const Frame& f)
{
    auto d = open(f, Type::NeedFile);
    if (!d)
        return std::nullopt;
    NeedFile m;
    m.name = d->string(MaxFileName);
    if (m.name.empty())
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Lost& m)
{
    Encoder e;
    e.string(m.reason.size() > MaxText ? m.reason.substr(0, MaxText) : m.reason);
    return frameOf(Type::Lost, e);
}

std::optional<Lost> decodeLost(const Frame& f)
{
    auto d = open(f, Type::Lost);
    if (!d)
        return std::nullopt;
    Lost m;
    m.reason = d->string(MaxText);
    return finish(*d, m);
}

std::optional<VolumeMessage> decodeVolume(const Frame& f)
{
    auto d = open(f, Type::Volume);
    if (!d)
        return std::nullopt;
    VolumeMessage m;
    m.withProbeDescriptor = d->boolean();
    const std::uint8_t kind = d->u8();
    m.kind = static_cast<VolumeMessage::Kind>(kind);
    m.segments = d->u32();
    m.exportName = d->string(4096);
    if (kind > 1 || m.segments > MaxSegments || (m.kind == VolumeMessage::Kind::Network && (m.segments > 0 || m.withProbeDescriptor)))
        return std::nullopt;
    return finish(*d, m);
}

const std::string& buildId()
{
    static const std::string id = MORVANE_BUILD_ID;
    return id;
}

std::vector<std::uint8_t> encode(const Hello& m)
{
    Encoder e;
    e.string(m.buildId); // first: whatever else changes, any build can read this
    e.boolean(m.noNewPrivileges);
    e.boolean(m.capabilitiesDropped);
    e.i32(m.landlockAbi);
    e.boolean(m.landlock);
    e.boolean(m.seccomp);
    e.boolean(m.limits);
    e.string(m.problem.size() > MaxText ? m.problem.substr(0, MaxText) : m.problem);
    return frameOf(Type::Hello, e);
}

std::optional<Hello> decodeHello(const Frame& f)
{
    auto d = open(f, Type::Hello);
    if (!d)
        return std::nullopt;
    Hello m;
    m.buildId = d->string(256);
    if (m.buildId != buildId())
        return d->failed() ? std::nullopt : std::optional<Hello>(m); // the rest is another build's
    m.noNewPrivileges = d->boolean();
    m.capabilitiesDropped = d->boolean();
    m.landlockAbi = d->i32();
    m.landlock = d->boolean();
    m.seccomp = d->boolean();
    m.limits = d->boolean();
    m.problem = d->string(MaxText);
    if (m.landlockAbi < 0 || m.landlockAbi > 1000)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Ready& m)
{
    Encoder e;
    e.i64(m.size);
    e.i32(m.sectorSize);
    e.i32(m.directError);
    e.string(m.format);
    e.boolean(m.needsServer);
    e.string(m.problem.size() > MaxText ? m.problem.substr(0, MaxText) : m.problem);
    return frameOf(Type::Ready, e);
}

std::optional<Ready> decodeReady(const Frame& f)
{
    auto d = open(f, Type::Ready);
    if (!d)
        return std::nullopt;
    Ready m;
    m.size = d->i64();
    m.sectorSize = d->i32();
    m.directError = d->i32();
    m.format = d->string(16);
    m.needsServer = d->boolean();
    m.problem = d->string(MaxText);
    if (!validSize(m.size) || m.sectorSize < 0 || m.sectorSize > (1 << 20) || !validError(m.directError))
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const ReadBlock& m)
{
    Encoder e;
    e.u8(static_cast<std::uint8_t>(m.channel));
    e.u64(m.request);
    e.i64(m.number);
    e.boolean(m.bypassCache);
    return frameOf(Type::ReadBlock, e);
}

std::optional<ReadBlock> decodeReadBlock(const Frame& f)
{
    auto d = open(f, Type::ReadBlock);
    if (!d)
        return std::nullopt;
    ReadBlock m;
    const std::uint8_t channel = d->u8();
    m.channel = static_cast<Channel>(channel);
    m.request = d->u64();
    m.number = d->i64();
    m.bypassCache = d->boolean();
    if (channel >= ChannelCount || m.number < 0 || m.number > MaxBlock)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Block& m)
{
    Encoder e;
    e.u8(static_cast<std::uint8_t>(m.channel));
    e.u64(m.request);
    e.i64(m.read.number);
    e.i32(m.read.error);
    e.i64(m.read.volumeSize);
    e.boolean(m.read.directRefused);
    e.i64(m.size);
    const int count = std::clamp(m.read.count, 0, blockmath::BlockSize);
    e.blob(m.read.bytes.data(), static_cast<std::size_t>(count));
    return frameOf(Type::Block, e);
}

std::optional<Block> decodeBlock(const Frame& f)
{
    auto d = open(f, Type::Block);
    if (!d)
        return std::nullopt;
    Block m;
    const std::uint8_t channel = d->u8();
    m.channel = static_cast<Channel>(channel);
    m.request = d->u64();
    m.read.number = d->i64();
    m.read.error = d->i32();
    m.read.volumeSize = d->i64();
    m.read.directRefused = d->boolean();
    m.size = d->i64();
    const std::vector<std::uint8_t> bytes = d->bytes(blockmath::BlockSize);
    if (channel >= ChannelCount || m.read.number < 0 || m.read.number > MaxBlock || !validError(m.read.error)
        || !validSize(m.read.volumeSize) || !validSize(m.size) || (m.read.error != 0 && !bytes.empty()))
        return std::nullopt;
    m.read.count = static_cast<int>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m.read.bytes.begin());
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Probe& m)
{
    Encoder e;
    e.i64(m.size);
    return frameOf(Type::Probe, e);
}

std::optional<Probe> decodeProbe(const Frame& f)
{
    auto d = open(f, Type::Probe);
    if (!d)
        return std::nullopt;
    Probe m;
    m.size = d->i64();
    if (m.size < 0)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const layout::VolumeLayout& layout)
{
    Encoder e;
    e.i64(layout.lastBlockNumber());
    e.u32(layout.sectorSize());
    e.string(layout.note());
    e.u32(static_cast<std::uint32_t>(layout.regions().size()));
    for (const layout::Region& r : layout.regions())
        putRegion(e, r);
    return frameOf(Type::Layout, e);
}

std::optional<layout::VolumeLayout> decodeLayout(const Frame& f)
{
    auto d = open(f, Type::Layout);
    if (!d)
        return std::nullopt;
    layout::VolumeLayout layout;
    const std::int64_t last = d->i64();
    if (last < -1 || last > MaxBlock)
        return std::nullopt;
    layout.setLastBlock(last);
    const std::uint32_t sector = d->u32();
    if (sector < 512 || sector > 65536 || sector % 512 != 0)
        return std::nullopt;
    layout.setSectorSize(sector);
    layout.setTableNote(d->string(4096));
    const std::size_t n = d->count(RegionBytes);
    for (std::size_t i = 0; i < n && !d->failed(); ++i)
        layout.add(takeRegion(*d));
    layout.finish();
    return finish(*d, layout);
}

std::vector<std::uint8_t> encode(const LayoutFailed& m)
{
    Encoder e;
    e.string(m.reason);
    return frameOf(Type::LayoutFailed, e);
}

std::optional<LayoutFailed> decodeLayoutFailed(const Frame& f)
{
    auto d = open(f, Type::LayoutFailed);
    if (!d)
        return std::nullopt;
    LayoutFailed m;
    m.reason = d->string(MaxText);
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Index& m)
{
    Encoder e;
    e.i64(m.size);
    e.u32(static_cast<std::uint32_t>(m.fileSystems.size()));
    for (std::size_t i = 0; i < m.fileSystems.size(); ++i) {
        e.u32(i < m.ids.size() ? m.ids[i] : 0);
        putRegion(e, m.fileSystems[i]);
    }
    return frameOf(Type::Index, e);
}

std::optional<Index> decodeIndex(const Frame& f)
{
    auto d = open(f, Type::Index);
    if (!d)
        return std::nullopt;
    Index m;
    m.size = d->i64();
    const std::size_t n = d->count(4 + RegionBytes);
    for (std::size_t i = 0; i < n && !d->failed(); ++i) {
        m.ids.push_back(d->u32());
        m.fileSystems.push_back(takeRegion(*d));
        if (m.fileSystems.back().kind != layout::Region::Kind::FileSystem)
            d->fail();
    }
    if (m.size < 0)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(Type step, const IndexStep& m)
{
    Encoder e;
    e.u32(m.id);
    if (step == Type::IndexProgress)
        e.i32(m.percent);
    if (step == Type::IndexEnded)
        e.boolean(m.ok);
    return frameOf(step, e);
}

std::optional<IndexStep> decodeIndexStep(const Frame& f)
{
    const auto type = static_cast<Type>(f.type);
    if (type != Type::IndexStarted && type != Type::IndexProgress && type != Type::IndexEnded)
        return std::nullopt;
    Decoder d(f.payload.data(), f.payload.size());
    IndexStep m;
    m.id = d.u32();
    if (type == Type::IndexProgress) {
        m.percent = d.i32();
        if (m.percent < 0 || m.percent > 100)
            return std::nullopt;
    }
    if (type == Type::IndexEnded)
        m.ok = d.boolean();
    return finish(d, m);
}

std::vector<std::uint8_t> encode(const Indexed& m)
{
    Encoder e;
    e.u32(m.id);
    IndexCodec::encode(e, *m.index);
    return frameOf(Type::Indexed, e);
}

std::optional<Indexed> decodeIndexed(const Frame& f)
{
    auto d = open(f, Type::Indexed);
    if (!d)
        return std::nullopt;
    Indexed m;
    m.id = d->u32();
    m.index = IndexCodec::decode(*d);
    if (!m.index)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encodeProblem(const std::string& line)
{
    Encoder e;
    e.string(line.size() > MaxText ? line.substr(0, MaxText) : line);
    return frameOf(Type::IndexProblem, e);
}

std::optional<Text> decodeProblem(const Frame& f)
{
    auto d = open(f, Type::IndexProblem);
    if (!d)
        return std::nullopt;
    Text m;
    m.text = d->string(MaxText);
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Search& m)
{
    Encoder e;
    e.u64(m.id);
    e.blob(m.pattern.data(), m.pattern.size());
    std::vector<std::uint8_t> folds(m.pattern.size(), 0);
    for (std::size_t i = 0; i < folds.size() && i < m.anyCase.size(); ++i)
        folds[i] = m.anyCase[i] ? 1 : 0;
    e.blob(folds.data(), folds.size());
    e.boolean(m.forward);
    e.i64(m.from);
    e.i64(m.size);
    return frameOf(Type::Search, e);
}

std::optional<Search> decodeSearch(const Frame& f)
{
    auto d = open(f, Type::Search);
    if (!d)
        return std::nullopt;
    Search m;
    m.id = d->u64();
    m.pattern = d->bytes(MaxPattern);
    const std::vector<std::uint8_t> folds = d->bytes(MaxPattern);
    m.forward = d->boolean();
    m.from = d->i64();
    m.size = d->i64();
    if (m.pattern.empty() || folds.size() != m.pattern.size() || m.from < 0 || !validSize(m.size))
        return std::nullopt;
    for (std::uint8_t fold : folds) {
        if (fold > 1)
            return std::nullopt;
        m.anyCase.push_back(fold == 1);
    }
    return finish(*d, m);
}

std::vector<std::uint8_t> encodeCancel(std::uint64_t search)
{
    Encoder e;
    e.u64(search);
    return frameOf(Type::CancelSearch, e);
}

std::optional<std::uint64_t> decodeCancel(const Frame& f)
{
    auto d = open(f, Type::CancelSearch);
    if (!d)
        return std::nullopt;
    const std::uint64_t id = d->u64();
    return finish(*d, id);
}

std::vector<std::uint8_t> encode(const SearchProgress& m)
{
    Encoder e;
    e.u64(m.id);
    e.i64(m.done);
    e.i64(m.position);
    return frameOf(Type::SearchProgress, e);
}

std::optional<SearchProgress> decodeSearchProgress(const Frame& f)
{
    auto d = open(f, Type::SearchProgress);
    if (!d)
        return std::nullopt;
    SearchProgress m;
    m.id = d->u64();
    m.done = d->i64();
    m.position = d->i64();
    if (m.done < 0 || m.position < 0)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const SearchUnreadable& m)
{
    Encoder e;
    e.u64(m.id);
    e.i64(m.first);
    e.i64(m.last);
    e.i32(m.error);
    return frameOf(Type::SearchUnreadable, e);
}

std::optional<SearchUnreadable> decodeSearchUnreadable(const Frame& f)
{
    auto d = open(f, Type::SearchUnreadable);
    if (!d)
        return std::nullopt;
    SearchUnreadable m;
    m.id = d->u64();
    m.first = d->i64();
    m.last = d->i64();
    m.error = d->i32();
    if (m.first < 0 || m.last < m.first || m.last > MaxBlock || !validError(m.error))
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const SearchFinished& m)
{
    Encoder e;
    e.u64(m.id);
    putOutcome(e, m.outcome);
    return frameOf(Type::SearchFinished, e);
}

std::uint32_t maxPayload(std::uint16_t type)
{
    switch (static_cast<Type>(type)) {
    case Type::ReadBlock:
    case Type::Probe:
    case Type::CancelSearch:
    case Type::CancelSave:
    case Type::DecodeStructure:
    case Type::IndexStarted:
    case Type::IndexProgress:
    case Type::IndexEnded:
    case Type::SearchProgress:
    case Type::SearchUnreadable:
    case Type::SearchFinished:
    case Type::ReadsWaiting:
    case Type::SaveMarked:
    case Type::SaveFinished:
    case Type::Unreadable:
        return 1 * KiB;
    case Type::Block:
        return 64 * KiB; // a block of the largest sector size and what is said with it
    case Type::Volume:
    case Type::Descriptors:
    case Type::File:
    case Type::Ready:
    case Type::LayoutFailed:
    case Type::IndexProblem:
    case Type::Lost:
    case Type::NeedFile:
    case Type::Hello:
        return 64 * KiB; // names and reasons
    case Type::Search:
        return 4 * MiB; // a pattern and its other case
    case Type::SaveData:
        return 8 * MiB; // a chunk of a save (4 MiB) and its place
    case Type::StructureAt:
        return 32 * MiB; // the fields of the largest structure decoded
    case Type::Index:
    case Type::Layout:
        return 128 * MiB; // every region of a large file system's groups
    case Type::Save:
        return 128 * MiB; // every area of the map of a failing disk
    case Type::Indexed:
        return wire::MaxPayload; // every file of a large file system, with its blocks
    }
    return 0;
}

std::optional<SearchFinished> decodeSearchFinished(const Frame& f)
{
    auto d = open(f, Type::SearchFinished);
    if (!d)
        return std::nullopt;
    SearchFinished m;
    m.id = d->u64();
    protocol::SearchOutcome& o = m.outcome;
    const bool hit = d->boolean();
    const std::int64_t at = d->i64();
    if (hit)
        o.hit = at;
    o.rangeStart = d->i64();
    o.rangeEnd = d->i64();
    o.unreadableBlocks = d->i64();
    o.skippedBytes = d->i64();
    o.cancelled = d->boolean();
    o.directRefused = d->boolean();
    o.error = d->i32();
    if ((hit && at < 0) || o.rangeStart < 0 || o.rangeEnd < o.rangeStart || o.unreadableBlocks < 0 || o.skippedBytes < 0
        || !validError(o.error))
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encodeReadsWaiting(bool waiting)
{
    Encoder e;
    e.boolean(waiting);
    return frameOf(Type::ReadsWaiting, e);
}

std::optional<bool> decodeReadsWaiting(const Frame& f)
{
    auto d = open(f, Type::ReadsWaiting);
    if (!d)
        return std::nullopt;
    const bool waiting = d->boolean();
    return finish(*d, waiting);
}

namespace {

bool pendingStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-'; }
bool markedStatus(char c) { return c == '*' || c == '/' || c == '-'; }

} // namespace

std::vector<std::uint8_t> encode(const Save& m)
{
    Encoder e;
    e.u64(m.id);
    e.i64(m.size);
    e.u8(m.retries);
    e.u32(static_cast<std::uint32_t>(m.areas.size()));
    for (const SaveArea& a : m.areas) {
        e.i64(a.pos);
        e.i64(a.size);
        e.u8(static_cast<std::uint8_t>(a.status));
    }
    return frameOf(Type::Save, e);
}

std::optional<Save> decodeSave(const Frame& f)
{
    auto d = open(f, Type::Save);
    if (!d)
        return std::nullopt;
    Save m;
    m.id = d->u64();
    m.size = d->i64();
    m.retries = d->u8();
    const std::size_t n = d->count(17);
    m.areas.reserve(n);
    for (std::size_t i = 0; i < n && !d->failed(); ++i) {
        SaveArea a;
        a.pos = d->i64();
        a.size = d->i64();
        a.status = static_cast<char>(d->u8());
        // In order, apart, inside the volume.
        if (a.pos < 0 || a.size <= 0 || a.size > m.size || a.pos > m.size - a.size || !pendingStatus(a.status)
            || (!m.areas.empty() && a.pos < m.areas.back().pos + m.areas.back().size))
            return std::nullopt;
        m.areas.push_back(a);
    }
    if (m.size < 0 || m.retries > 16)
        return std::nullopt;
    return finish(*d, std::move(m));
}

std::vector<std::uint8_t> encodeCancelSave(std::uint64_t save)
{
    Encoder e;
    e.u64(save);
    return frameOf(Type::CancelSave, e);
}

std::optional<std::uint64_t> decodeCancelSave(const Frame& f)
{
    auto d = open(f, Type::CancelSave);
    if (!d)
        return std::nullopt;
    const std::uint64_t id = d->u64();
    return finish(*d, id);
}

std::vector<std::uint8_t> encodeSaveData(std::uint64_t id, std::int64_t pos, const std::uint8_t* bytes, std::size_t size)
{
    // The fields before the bytes, then the bytes copied once, straight into the frame.
    Encoder e;
    e.u64(id);
    e.i64(pos);
    e.u32(static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> frame = frameOf(Type::SaveData, e);
    const std::size_t fieldsEnd = frame.size();
    const auto length = static_cast<std::uint32_t>(fieldsEnd - wire::HeaderSize + size);
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    frame.reserve(fieldsEnd + size);
    frame.insert(frame.end(), bytes, bytes + size);
    return frame;
}

std::vector<std::uint8_t> encode(const SaveData& m) { return encodeSaveData(m.id, m.pos, m.bytes.data(), m.bytes.size()); }

std::optional<SaveData> decodeSaveData(const Frame& f)
{
    auto d = open(f, Type::SaveData);
    if (!d)
        return std::nullopt;
    SaveData m;
    m.id = d->u64();
    m.pos = d->i64();
    m.bytes = d->bytes(MaxSaveChunk);
    if (m.pos < 0 || m.bytes.empty() || m.pos > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(m.bytes.size()))
        return std::nullopt;
    return finish(*d, std::move(m));
}

std::vector<std::uint8_t> encode(const SaveMarked& m)
{
    Encoder e;
    e.u64(m.id);
    e.i64(m.area.pos);
    e.i64(m.area.size);
    e.u8(static_cast<std::uint8_t>(m.area.status));
    return frameOf(Type::SaveMarked, e);
}

std::optional<SaveMarked> decodeSaveMarked(const Frame& f)
{
    auto d = open(f, Type::SaveMarked);
    if (!d)
        return std::nullopt;
    SaveMarked m;
    m.id = d->u64();
    m.area.pos = d->i64();
    m.area.size = d->i64();
    m.area.status = static_cast<char>(d->u8());
    if (m.area.pos < 0 || m.area.size <= 0 || m.area.pos > std::numeric_limits<std::int64_t>::max() - m.area.size
        || !markedStatus(m.area.status))
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const SaveFinished& m)
{
    Encoder e;
    e.u64(m.id);
    e.i32(m.error);
    e.boolean(m.cancelled);
    return frameOf(Type::SaveFinished, e);
}

std::optional<SaveFinished> decodeSaveFinished(const Frame& f)
{
    auto d = open(f, Type::SaveFinished);
    if (!d)
        return std::nullopt;
    SaveFinished m;
    m.id = d->u64();
    m.error = d->i32();
    m.cancelled = d->boolean();
    if (!validError(m.error))
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const Unreadable& m)
{
    Encoder e;
    e.i64(m.first);
    e.i64(m.last);
    e.i32(m.error);
    return frameOf(Type::Unreadable, e);
}

std::optional<Unreadable> decodeUnreadable(const Frame& f)
{
    auto d = open(f, Type::Unreadable);
    if (!d)
        return std::nullopt;
    Unreadable m;
    m.first = d->i64();
    m.last = d->i64();
    m.error = d->i32();
    if (m.first < 0 || m.last < m.first || m.last > blockmath::MaxBlockNumber || m.error <= 0)
        return std::nullopt;
    return finish(*d, m);
}

void IndexCodec::encode(Encoder& e, const layout::FileSystemIndex& index)
{
    e.string(index.name);
    e.i64(index.firstByte);
    e.i64(index.sizeBytes);
    e.u32(index.blockSize);
    e.boolean(index.filesKnown);
    e.u32(static_cast<std::uint32_t>(index.allocation.size()));
    for (const auto& run : index.allocation) {
        e.u64(run.first);
        e.boolean(run.allocated);
        e.boolean(run.metadata);
    }
    for (const auto* runs : {&index.live, &index.gone}) {
        e.u32(static_cast<std::uint32_t>(runs->size()));
        for (const auto& run : *runs) {
            e.u64(run.first);
            e.u64(run.fileBlock);
            e.u32(run.count);
            e.u32(run.file);
        }
    }
    e.u32(static_cast<std::uint32_t>(index.fileList.size()));
    for (const auto& file : index.fileList) {
        e.u32(file.parent);
        e.u32(file.name);
        e.u16(file.nameLength);
        e.u8(file.kind);
        e.boolean(file.deleted);
        e.boolean(file.part);
    }
    e.string(index.names);
}

std::shared_ptr<layout::FileSystemIndex> IndexCodec::decode(Decoder& d)
{
    using Index = layout::FileSystemIndex;
    auto index = std::make_shared<Index>();
    index->name = d.string(4096);
    index->firstByte = d.i64();
    index->sizeBytes = d.i64();
    index->blockSize = d.u32();
    index->filesKnown = d.boolean();
    if (index->firstByte < 0 || index->sizeBytes < 0 || index->blockSize == 0
        || index->sizeBytes > std::numeric_limits<std::int64_t>::max() - index->firstByte)
        return nullptr;

    const std::size_t allocations = d.count(10);
    index->allocation.reserve(allocations);
    for (std::size_t i = 0; i < allocations && !d.failed(); ++i) {
        Index::AllocationRun run;
        run.first = d.u64();
        run.allocated = d.boolean();
        run.metadata = d.boolean();
        if (!index->allocation.empty() && run.first <= index->allocation.back().first)
            d.fail();
        index->allocation.push_back(run);
    }
    for (auto* runs : {&index->live, &index->gone}) {
        const std::size_t n = d.count(24);
        runs->reserve(n);
        for (std::size_t i = 0; i < n && !d.failed(); ++i) {
            Index::Run run;
            run.first = d.u64();
            run.fileBlock = d.u64();
            run.count = d.u32();
            run.file = d.u32();
            if ((!runs->empty() && run.first < runs->back().first) || run.first > (std::uint64_t(1) << 62)
                || run.fileBlock > (std::uint64_t(1) << 62))
                d.fail();
            runs->push_back(run);
        }
    }
    const std::size_t files = d.count(13);
    index->fileList.reserve(files);
    for (std::size_t i = 0; i < files && !d.failed(); ++i) {
        Index::File file;
        file.parent = d.u32();
        file.name = d.u32();
        file.nameLength = d.u16();
        file.kind = d.u8();
        file.deleted = d.boolean();
        file.part = d.boolean();
        // A folder comes before what it holds, a file before its parts: a path is made by
        // going up, and must end.
        if ((file.parent != Index::NoParent || file.part) && file.parent >= i)
            d.fail();
        index->fileList.push_back(file);
    }
    index->names = d.string(wire::MaxPayload);
    if (d.failed())
        return nullptr;
    for (const Index::File& file : index->fileList)
        if (std::uint64_t(file.name) + file.nameLength > index->names.size())
            return nullptr;
    for (const auto* runs : {&index->live, &index->gone})
        for (const Index::Run& run : *runs)
            if (run.file >= index->fileList.size())
                return nullptr;
    return index;
}

std::vector<std::uint8_t> encode(const DecodeStructure& m)
{
    Encoder e;
    e.u64(m.id);
    e.i64(m.block);
    return frameOf(Type::DecodeStructure, e);
}

std::optional<DecodeStructure> decodeDecodeStructure(const Frame& f)
{
    auto d = open(f, Type::DecodeStructure);
    if (!d)
        return std::nullopt;
    DecodeStructure m;
    m.id = d->u64();
    m.block = d->i64();
    if (m.block < 0 || m.block > MaxBlock)
        return std::nullopt;
    return finish(*d, m);
}

std::vector<std::uint8_t> encode(const StructureAt& m)
{
    Encoder e;
    e.u64(m.id);
    e.i64(m.block);
    e.boolean(m.structure.has_value());
    if (m.structure) {
        const layout::DecodedStructure& s = *m.structure;
        e.string(s.name);
        e.i64(s.firstByte);
        e.u32(s.length);
        e.u32(s.unreadableBytes);
        e.string(s.damage);
        e.u32(static_cast<std::uint32_t>(s.problems.size()));
        for (const std::string& p : s.problems)
            e.string(p);
        e.u32(static_cast<std::uint32_t>(s.fields.size()));
        for (const layout::StructureField& f : s.fields) {
            e.string(f.group);
            e.string(f.name);
            e.string(f.value);
            e.u32(f.offset);
            e.u32(f.size);
            e.string(f.problem);
            e.i64(f.target);
        }
    }
    return frameOf(Type::StructureAt, e);
}

std::optional<StructureAt> decodeStructureAt(const Frame& f)
{
    auto d = open(f, Type::StructureAt);
    if (!d)
        return std::nullopt;
    StructureAt m;
    m.id = d->u64();
    m.block = d->i64();
    if (m.block < 0 || m.block > MaxBlock)
        return std::nullopt;
    if (d->boolean()) {
        layout::DecodedStructure s;
        s.name = d->string(4096);
        s.firstByte = d->i64();
        s.length = d->u32();
        s.unreadableBytes = d->u32();
        s.damage = d->string(4096);
        if (s.firstByte < 0 || s.firstByte / 512 > MaxBlock || s.length > MaxStructureBytes || s.unreadableBytes > s.length)
            return std::nullopt;
        const std::size_t problems = d->count(4);
        if (problems > MaxStructureFields)
            return std::nullopt;
        for (std::size_t i = 0; i < problems && !d->failed(); ++i)
            s.problems.push_back(d->string(4096));
        const std::size_t fields = d->count(4 * 4 + 4 + 4 + 8);
        if (fields > MaxStructureFields)
            return std::nullopt;
        for (std::size_t i = 0; i < fields && !d->failed(); ++i) {
            layout::StructureField field;
            field.group = d->string(4096);
            field.name = d->string(4096);
            field.value = d->string(4096);
            field.offset = d->u32();
            field.size = d->u32();
            field.problem = d->string(4096);
            field.target = d->i64();
            if (field.offset > s.length || field.size > s.length - field.offset || field.target < -1 || field.target > MaxBlock)
                return std::nullopt;
            s.fields.push_back(std::move(field));
        }
        m.structure = std::move(s);
    }
    return finish(*d, m);
}

} // namespace protocol
