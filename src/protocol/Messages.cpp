#include "protocol/Messages.h"

#include "core/BlockMath.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace protocol {

using wire::Frame;

namespace {

constexpr std::int64_t MaxBlock = blockmath::MaxBlockNumber;
constexpr std::size_t MaxPattern = 64 * 1024;
constexpr std::size_t MaxName = 4096;
constexpr int MaxErrno = 4095;
constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;
constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t Far = std::uint64_t(1) << 62; // beyond any block a file system has

template <class T> using Bound = std::type_identity_t<T>;
template <class T> constexpr T lowest() { return std::numeric_limits<T>::lowest(); }
template <class T> constexpr T highest() { return std::numeric_limits<T>::max(); }

// Writes a message's fields in the order its description gives them. Ranges and checks are
// the reader's: what this side sends is its own.
class Writer {
public:
    static constexpr bool Reading = false;

    template <class T> void number(const T& v, Bound<T> = lowest<T>(), Bound<T> = highest<T>())
    {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        const auto raw = static_cast<std::make_unsigned_t<T>>(v);
        if constexpr (sizeof(T) == 1)
            out.u8(raw);
        else if constexpr (sizeof(T) == 2)
            out.u16(raw);
        else if constexpr (sizeof(T) == 4)
            out.u32(raw);
        else
            out.u64(raw);
    }
    void flag(bool v) { out.boolean(v); }
    template <class E> void choice(E v, E /*last*/) { out.u8(static_cast<std::uint8_t>(v)); }
    // A text longer than the reader takes is cut to what it takes.
    void text(const std::string& s, std::size_t max) { out.blob(s.data(), std::min(s.size(), max)); }
    void bytes(const std::vector<std::uint8_t>& b, std::size_t /*max*/) { out.blob(b.data(), b.size()); }
    // The first `count` bytes of `data`.
    void blob(const std::uint8_t* data, int count, int max) { out.blob(data, static_cast<std::size_t>(std::clamp(count, 0, max))); }
    template <class T, class F> void list(const std::vector<T>& items, std::size_t /*minItemBytes*/, F describe,
                                          std::size_t /*maxItems*/ = highest<std::size_t>())
    {
        out.u32(static_cast<std::uint32_t>(items.size()));
        for (const T& item : items)
            describe(*this, item);
    }
    template <class T, class F> void optional(const std::optional<T>& v, F describe)
    {
        flag(v.has_value());
        if (v)
            describe(*this, *v);
    }
    template <class T, class F> void shared(const std::shared_ptr<const T>& v, F describe) { describe(*this, *v); }
    template <class P> void check(P) {}
    bool otherBuild(const std::string&) { return false; }

    wire::Encoder out;
};

// Reads the fields in the same order, and checks each against its range and the message's
// checks: the first that fails fails the payload.
class Reader {
public:
    static constexpr bool Reading = true;

    explicit Reader(const Frame& frame)
        : in(frame.payload.data(), frame.payload.size())
    {
    }

    template <class T> void number(T& v, Bound<T> low = lowest<T>(), Bound<T> high = highest<T>())
    {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        using U = std::make_unsigned_t<T>;
        if constexpr (sizeof(T) == 1)
            v = static_cast<T>(static_cast<U>(in.u8()));
        else if constexpr (sizeof(T) == 2)
            v = static_cast<T>(static_cast<U>(in.u16()));
        else if constexpr (sizeof(T) == 4)
            v = static_cast<T>(static_cast<U>(in.u32()));
        else
            v = static_cast<T>(static_cast<U>(in.u64()));
        if (v < low || v > high)
            in.fail();
    }
    void flag(bool& v) { v = in.boolean(); }
    template <class E> void choice(E& v, E last)
    {
        const std::uint8_t raw = in.u8();
        if (raw > static_cast<std::uint8_t>(last))
            in.fail();
        v = static_cast<E>(raw);
    }
    void text(std::string& s, std::size_t max) { s = in.string(max); }
    void bytes(std::vector<std::uint8_t>& b, std::size_t max) { b = in.bytes(max); }
    void blob(std::uint8_t* data, int& count, int max)
    {
        const std::vector<std::uint8_t> b = in.bytes(static_cast<std::size_t>(max));
        std::copy(b.begin(), b.end(), data);
        count = static_cast<int>(b.size());
    }
    template <class T, class F> void list(std::vector<T>& items, std::size_t minItemBytes, F describe,
                                          std::size_t maxItems = highest<std::size_t>())
    {
        // The count is checked against the bytes there are before anything is set aside.
        const std::size_t n = in.count(minItemBytes);
        if (n > maxItems)
            in.fail();
        items.clear();
        if (in.failed())
            return;
        items.reserve(n);
        for (std::size_t i = 0; i < n && !in.failed(); ++i) {
            T item{};
            describe(*this, item);
            items.push_back(std::move(item));
        }
    }
    template <class T, class F> void optional(std::optional<T>& v, F describe)
    {
        bool present = false;
        flag(present);
        if (!present)
            return;
        T value{};
        describe(*this, value);
        v = std::move(value);
    }
    template <class T, class F> void shared(std::shared_ptr<const T>& v, F describe)
    {
        auto value = std::make_shared<T>();
        describe(*this, *value);
        v = std::move(value);
    }
    // A check of values read so far, asked only while the payload is sound.
    template <class P> void check(P holds)
    {
        if (!in.failed() && !holds())
            in.fail();
    }
    // A hello of another build: what follows is not this build's to read.
    bool otherBuild(const std::string& id)
    {
        restIsOthers = !in.failed() && id != buildId();
        return restIsOthers;
    }

    bool whole() const { return restIsOthers ? !in.failed() : in.done(); }

private:
    wire::Decoder in;
    bool restIsOthers = false;
};

// A list's place, for the description: the given one when writing, a new one when reading.
template <class V, class T> auto& target(const T& given, T& read)
{
    if constexpr (V::Reading)
        return read;
    else
        return given;
}

bool pendingStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-'; }
bool markedStatus(char c) { return c == '*' || c == '/' || c == '-'; }

// The least bytes a region takes: kind, first, last, name, partition, detail, structure type,
// damage, base, entry size, cut short of.
constexpr std::size_t RegionBytes = 1 + 8 + 8 + 4 + 4 + 4 + 1 + 4 + 8 + 4 + 8;

// The fields of a long pass's progress (a search's, a comparison's, a hash's): its id, the bytes
// done, the offset reached.
template <class V, class M> void progressFields(V& v, M& m)
{
    v.number(m.id);
    v.number(m.done, 0);
    v.number(m.position, 0);
}

// The fields of a run of blocks a pass could not read: its id, the first and last block, why.
template <class V, class M> void unreadableFields(V& v, M& m)
{
    v.number(m.id);
    v.number(m.first, 0, MaxBlock);
    v.number(m.last, 0, MaxBlock);
    v.number(m.error, 0, MaxErrno);
    v.check([&] { return m.last >= m.first; });
}

template <class V, class R> void region(V& v, R& r)
{
    v.choice(r.kind, layout::Region::Kind::Unused);
    v.number(r.first, 0, MaxBlock);
    v.number(r.last, 0, MaxBlock);
    v.text(r.name, MaxName);
    v.number(r.partition, 0);
    v.text(r.detail, MaxName);
    v.choice(r.structure, layout::StructureType::Last);
    v.text(r.damage, MaxName);
    v.number(r.base, 0);
    v.number(r.entrySize);
    v.number(r.cutShortOf);
    v.check([&] { return r.last >= r.first; });
}

// Each message: its type, the largest payload it may have (what its largest sound content
// needs, so that the other side cannot make this one buffer more), and its fields.
template <class M> struct Message;

template <> struct Message<Hello> {
    static constexpr Type type = Type::Hello;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.text(m.buildId, 256); // first: whatever else changes, any build can read this
        if (v.otherBuild(m.buildId))
            return;
        v.flag(m.noNewPrivileges);
        v.flag(m.capabilitiesDropped);
        v.number(m.landlockAbi, 0, 1000);
        v.flag(m.landlock);
        v.flag(m.seccomp);
        v.flag(m.limits);
        v.text(m.problem, MaxText);
    }
};

template <> struct Message<VolumeMessage> {
    static constexpr Type type = Type::Volume;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.flag(m.withProbeDescriptor);
        v.choice(m.kind, VolumeMessage::Kind::Network);
        v.number(m.segments, 0, MaxSegments);
        v.text(m.exportName, MaxName);
        // A disk on a server comes with no descriptor.
        v.check([&] { return m.kind != VolumeMessage::Kind::Network || (m.segments == 0 && !m.withProbeDescriptor); });
    }
};

template <> struct Message<Descriptors> {
    static constexpr Type type = Type::Descriptors;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V&, M&) {}
};

template <> struct Message<FileMessage> {
    static constexpr Type type = Type::File;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V&, M&) {}
};

template <> struct Message<NeedFile> {
    static constexpr Type type = Type::NeedFile;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.text(m.name, MaxFileName);
        v.check([&] { return !m.name.empty(); });
    }
};

template <> struct Message<Ready> {
    static constexpr Type type = Type::Ready;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.size, -1);
        v.number(m.sectorSize, 0, 1 << 20);
        v.number(m.directError, 0, MaxErrno);
        v.text(m.format, 16);
        v.flag(m.needsServer);
        v.text(m.problem, MaxText);
        v.text(m.way, 64);
    }
};

template <> struct Message<Lost> {
    static constexpr Type type = Type::Lost;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.text(m.reason, MaxText); }
};

template <> struct Message<ReadBlock> {
    static constexpr Type type = Type::ReadBlock;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.choice(m.channel, static_cast<Channel>(ChannelCount - 1));
        v.number(m.request);
        v.number(m.number, 0, MaxBlock);
        v.flag(m.bypassCache);
    }
};

template <> struct Message<Block> {
    static constexpr Type type = Type::Block;
    static constexpr std::uint32_t cap = 64 * KiB; // a block of the largest sector size and what is said with it
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.choice(m.channel, static_cast<Channel>(ChannelCount - 1));
        v.number(m.request);
        v.number(m.read.number, 0, MaxBlock);
        v.number(m.read.error, 0, MaxErrno);
        v.number(m.read.volumeSize, -1);
        v.flag(m.read.directRefused);
        v.number(m.size, -1);
        v.blob(m.read.bytes.data(), m.read.count, blockmath::BlockSize);
        v.check([&] { return m.read.error == 0 || m.read.count == 0; }); // a failed read has no bytes
    }
};

template <> struct Message<Probe> {
    static constexpr Type type = Type::Probe;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.size, 0); }
};

template <> struct Message<layout::VolumeLayout> {
    static constexpr Type type = Type::Layout;
    static constexpr std::uint32_t cap = 128 * MiB; // every region of a large file system's groups
    template <class V, class M> static void fields(V& v, M& layout)
    {
        std::int64_t last = layout.lastBlockNumber();
        std::uint32_t sector = layout.sectorSize();
        std::string note = layout.note();
        std::vector<layout::Region> read;
        auto& regions = target<V>(layout.regions(), read);
        v.number(last, -1, MaxBlock);
        v.number(sector, 512, 65536);
        v.check([&] { return sector % 512 == 0; });
        v.text(note, MaxName);
        v.list(regions, RegionBytes, [](auto& v, auto& r) { region(v, r); });
        if constexpr (V::Reading) {
            layout.setLastBlock(last);
            layout.setSectorSize(sector);
            layout.setTableNote(std::move(note));
            for (layout::Region& r : read)
                layout.add(std::move(r));
            layout.finish();
        }
    }
};

template <> struct Message<LayoutFailed> {
    static constexpr Type type = Type::LayoutFailed;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.text(m.reason, MaxText); }
};

template <> struct Message<Index> {
    static constexpr Type type = Type::Index;
    static constexpr std::uint32_t cap = 128 * MiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.size, 0);
        v.list(m.fileSystems, 4 + RegionBytes, [](auto& v, auto& f) {
            v.number(f.id);
            region(v, f.region);
            v.check([&] { return f.region.kind == layout::Region::Kind::FileSystem; });
        });
    }
};

template <> struct Message<IndexStarted> {
    static constexpr Type type = Type::IndexStarted;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<IndexProgress> {
    static constexpr Type type = Type::IndexProgress;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.percent, 0, 100);
    }
};

template <> struct Message<IndexEnded> {
    static constexpr Type type = Type::IndexEnded;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.flag(m.ok);
    }
};

template <> struct Message<Indexed> {
    static constexpr Type type = Type::Indexed;
    static constexpr std::uint32_t cap = wire::MaxPayload; // every file of a large file system, with its blocks
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.shared(m.index, [](auto& v, auto& index) { IndexCodec::fields(v, index); });
    }
};

template <> struct Message<IndexProblem> {
    static constexpr Type type = Type::IndexProblem;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.text(m.text, MaxText); }
};

template <> struct Message<Search> {
    static constexpr Type type = Type::Search;
    static constexpr std::uint32_t cap = 4 * MiB; // a pattern and its other case
    template <class V, class M> static void fields(V& v, M& m)
    {
        // Which of the pattern's bytes match either case: one byte each, 0 or 1.
        std::vector<std::uint8_t> folds;
        if constexpr (!V::Reading) {
            folds.assign(m.pattern.size(), 0);
            for (std::size_t i = 0; i < folds.size() && i < m.anyCase.size(); ++i)
                folds[i] = m.anyCase[i] ? 1 : 0;
        }
        v.number(m.id);
        v.bytes(m.pattern, MaxPattern);
        v.bytes(folds, MaxPattern);
        v.flag(m.forward);
        v.number(m.from, 0);
        v.number(m.size, -1);
        v.check([&] {
            return !m.pattern.empty() && folds.size() == m.pattern.size()
                   && std::all_of(folds.begin(), folds.end(), [](std::uint8_t f) { return f <= 1; });
        });
        if constexpr (V::Reading)
            m.anyCase.assign(folds.begin(), folds.end());
    }
};

template <> struct Message<CancelSearch> {
    static constexpr Type type = Type::CancelSearch;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<SearchProgress> {
    static constexpr Type type = Type::SearchProgress;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { progressFields(v, m); }
};

template <> struct Message<SearchUnreadable> {
    static constexpr Type type = Type::SearchUnreadable;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { unreadableFields(v, m); }
};

template <> struct Message<SearchFinished> {
    static constexpr Type type = Type::SearchFinished;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        auto& o = m.outcome;
        bool hit = o.hit.has_value();
        std::int64_t at = o.hit.value_or(0);
        v.number(m.id);
        v.flag(hit);
        v.number(at);
        v.number(o.rangeStart, 0);
        v.number(o.rangeEnd, 0);
        v.number(o.unreadableBlocks, 0);
        v.number(o.skippedBytes, 0);
        v.flag(o.cancelled);
        v.flag(o.directRefused);
        v.number(o.error, 0, MaxErrno);
        v.check([&] { return (!hit || at >= 0) && o.rangeEnd >= o.rangeStart; });
        if constexpr (V::Reading)
            if (hit)
                o.hit = at;
    }
};

template <> struct Message<ReadsWaiting> {
    static constexpr Type type = Type::ReadsWaiting;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.flag(m.waiting); }
};

template <> struct Message<Save> {
    static constexpr Type type = Type::Save;
    static constexpr std::uint32_t cap = 128 * MiB; // every area of the map of a failing disk
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.size, 0);
        v.number(m.retries, 0, 16);
        v.list(m.areas, 17, [](auto& v, auto& a) {
            v.number(a.pos, 0);
            v.number(a.size, 1);
            v.number(a.status);
            v.check([&] { return pendingStatus(a.status); });
        });
        // In order, apart, inside the volume.
        v.check([&] {
            std::int64_t end = 0;
            for (const SaveArea& a : m.areas) {
                if (a.size > m.size || a.pos > m.size - a.size || a.pos < end)
                    return false;
                end = a.pos + a.size;
            }
            return true;
        });
        v.number(m.hashFrom, -1);
        v.number(m.hashTo, 0);
        v.bytes(m.fill, MaxFill);
        v.check([&] { return !m.fill.empty() && (m.hashFrom < 0 || (m.hashFrom <= m.hashTo && m.hashTo <= m.size)); });
    }
};

template <> struct Message<CancelSave> {
    static constexpr Type type = Type::CancelSave;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<SaveWritten> {
    static constexpr Type type = Type::SaveWritten;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.bytes, 0);
    }
};

template <> struct Message<SaveData> {
    static constexpr Type type = Type::SaveData;
    static constexpr std::uint32_t cap = 8 * MiB; // a chunk of a save (4 MiB) and its place
    template <class V, class M> static void fields(V& v, M& m)
    {
        // encodeSaveData writes these fields by hand, without a copy of the bytes first.
        v.number(m.id);
        v.number(m.pos, 0);
        v.bytes(m.bytes, MaxSaveChunk);
        v.check([&] { return !m.bytes.empty() && m.pos <= Largest - static_cast<std::int64_t>(m.bytes.size()); });
    }
};

template <> struct Message<SaveMarked> {
    static constexpr Type type = Type::SaveMarked;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.area.pos, 0);
        v.number(m.area.size, 1);
        v.number(m.area.status);
        v.check([&] { return markedStatus(m.area.status) && m.area.pos <= Largest - m.area.size; });
    }
};

template <> struct Message<SaveFinished> {
    static constexpr Type type = Type::SaveFinished;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.error, 0, MaxErrno);
        v.flag(m.cancelled);
        v.bytes(m.sha256, 32);
        v.check([&] { return m.sha256.empty() || m.sha256.size() == 32; });
    }
};

template <> struct Message<Unreadable> {
    static constexpr Type type = Type::Unreadable;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.first, 0, MaxBlock);
        v.number(m.last, 0, MaxBlock);
        v.number(m.error, 1, MaxErrno);
        v.check([&] { return m.last >= m.first; });
    }
};

template <> struct Message<DecodeStructure> {
    static constexpr Type type = Type::DecodeStructure;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.block, 0, MaxBlock);
        v.choice(m.channel, static_cast<Channel>(ChannelCount - 1));
    }
};

template <> struct Message<StructureAt> {
    static constexpr Type type = Type::StructureAt;
    static constexpr std::uint32_t cap = 32 * MiB; // the fields of the largest structure decoded
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.block, 0, MaxBlock);
        v.choice(m.channel, static_cast<Channel>(ChannelCount - 1));
        v.optional(m.structure, [](auto& v, auto& s) {
            v.text(s.name, MaxName);
            v.number(s.firstByte, 0);
            v.number(s.length, 0, MaxStructureBytes);
            v.number(s.unreadableBytes);
            v.check([&] { return s.unreadableBytes <= s.length; });
            v.text(s.damage, MaxName);
            v.list(s.problems, 4, [](auto& v, auto& p) { v.text(p, MaxName); }, MaxStructureFields);
            // Every field lies inside the structure and points inside the volume.
            v.list(s.fields, 4 * 4 + 4 + 4 + 8, [&s](auto& v, auto& f) {
                v.text(f.group, MaxName);
                v.text(f.name, MaxName);
                v.text(f.value, MaxName);
                v.number(f.offset);
                v.number(f.size);
                v.text(f.problem, MaxName);
                v.number(f.target, -1, MaxBlock);
                v.check([&] { return f.offset <= s.length && f.size <= s.length - f.offset; });
            }, MaxStructureFields);
        });
    }
};

template <> struct Message<PeerVolume> {
    static constexpr Type type = Type::PeerVolume;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.segments, 0, MaxSegments); }
};

template <> struct Message<PeerReady> {
    static constexpr Type type = Type::PeerReady;
    static constexpr std::uint32_t cap = 128 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.size, -1);
        v.number(m.sectorSize, 0, 1 << 16);
        v.text(m.format, MaxName);
        v.text(m.problem, MaxText);
    }
};

template <> struct Message<Compare> {
    static constexpr Type type = Type::Compare;
    static constexpr std::uint32_t cap = 1 * KiB + 2 * MaxUnknownAreas * 16 + 64;
    template <class V, class M> static void fields(V& v, M& m)
    {
        auto& r = m.request;
        v.number(m.id);
        v.flag(m.withPeer);
        v.choice(r.mode, CompareRequest::Mode::Whole);
        v.number(r.leftStart, 0);
        v.number(r.rightStart, 0);
        v.number(r.leftSize, 0);
        v.number(r.rightSize, 0);
        v.number(r.length, -1);
        v.number(r.from, 0);
        v.flag(r.withBytes);
        // The sides begin at blocks, so that their blocks meet.
        v.check([&] { return r.leftStart % blockmath::BlockSize == 0 && r.rightStart % blockmath::BlockSize == 0; });
        for (auto* unknown : {&r.leftUnknown, &r.rightUnknown}) {
            v.list(
                *unknown, 16,
                [](auto& v, auto& area) {
                    v.number(area.first, 0);
                    v.number(area.end, 0);
                    v.check([&] { return area.end > area.first; });
                },
                MaxUnknownAreas);
            // In order and apart.
            v.check([unknown] {
                for (std::size_t i = 1; i < unknown->size(); ++i)
                    if ((*unknown)[i].first <= (*unknown)[i - 1].end)
                        return false;
                return true;
            });
        }
    }
};

template <> struct Message<CancelCompare> {
    static constexpr Type type = Type::CancelCompare;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<DropPeer> {
    static constexpr Type type = Type::DropPeer;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V&, M&) {}
};

template <> struct Message<CompareProgress> {
    static constexpr Type type = Type::CompareProgress;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { progressFields(v, m); }
};

template <> struct Message<CompareRuns> {
    static constexpr Type type = Type::CompareRuns;
    // Runs whose bytes fill MaxCompareRunsBytes, and their places.
    static constexpr std::uint32_t cap = 2 * MaxCompareRunsBytes + 4 * MiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.list(m.runs, 8 + 8 + 8 + 4 + 4, [](auto& v, auto& r) {
            v.number(r.first, 0);
            v.number(r.last, 0);
            v.number(r.differing, 1);
            v.bytes(r.left, MaxRunBytes);
            v.bytes(r.right, MaxRunBytes);
            v.check([&] {
                return r.last >= r.first && r.last - r.first < MaxRunBytes && r.differing <= r.length()
                       && r.left.size() == r.right.size()
                       && (r.left.empty() || static_cast<std::int64_t>(r.left.size()) == r.length());
            });
        });
        // In order and apart.
        v.check([&] {
            for (std::size_t i = 1; i < m.runs.size(); ++i)
                if (m.runs[i].first <= m.runs[i - 1].last)
                    return false;
            return true;
        });
    }
};

template <> struct Message<CompareUnreadable> {
    static constexpr Type type = Type::CompareUnreadable;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.choice(m.side, Side::Right);
        v.number(m.first, 0, MaxBlock);
        v.number(m.last, 0, MaxBlock);
        v.number(m.error, 0, MaxErrno);
        v.check([&] { return m.last >= m.first; });
    }
};

template <> struct Message<CompareFinished> {
    static constexpr Type type = Type::CompareFinished;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        auto& o = m.outcome;
        bool found = o.block.has_value();
        std::int64_t block = o.block.value_or(0);
        v.number(m.id);
        v.flag(found);
        v.number(block, 0, MaxBlock);
        v.number(o.selectFirst, 0);
        v.number(o.selectLast, 0);
        v.number(o.rangeStart, 0);
        v.number(o.rangeEnd, 0);
        v.number(o.comparedBytes, 0);
        v.number(o.holeBytes, 0);
        v.number(o.differingBytes, 0);
        v.number(o.runs, 0);
        v.number(o.notComparedBlocks, 0);
        v.number(o.leftLength, 0);
        v.number(o.rightLength, 0);
        v.flag(o.cancelled);
        v.flag(o.directRefused);
        v.number(o.error, 0, MaxErrno);
        // A selection inside the block found; a range inside the longer side.
        v.check([&] {
            const std::int64_t longer = std::max(o.leftLength, o.rightLength);
            return o.rangeStart <= o.rangeEnd && o.rangeEnd <= longer
                   && (!found
                       || (o.selectFirst <= o.selectLast && o.selectFirst / blockmath::BlockSize == block
                           && o.selectLast / blockmath::BlockSize == block && o.selectLast < longer));
        });
        if constexpr (V::Reading)
            if (found)
                o.block = block;
    }
};

template <> struct Message<Hash> {
    static constexpr Type type = Type::Hash;
    static constexpr std::uint32_t cap = 1 * KiB + MaxFill;
    template <class V, class M> static void fields(V& v, M& m)
    {
        auto& r = m.request;
        v.number(m.id);
        v.number(r.first, 0);
        v.number(r.end, 0);
        v.number(r.algorithms, std::uint8_t{1}, AllHashes);
        v.bytes(r.fill, MaxFill);
        v.flag(r.verifyStored);
        v.check([&] { return r.end >= r.first && !r.fill.empty(); });
    }
};

template <> struct Message<CancelHash> {
    static constexpr Type type = Type::CancelHash;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<HashProgress> {
    static constexpr Type type = Type::HashProgress;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { progressFields(v, m); }
};

template <> struct Message<HashUnreadable> {
    static constexpr Type type = Type::HashUnreadable;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { unreadableFields(v, m); }
};

template <> struct Message<HashFinished> {
    static constexpr Type type = Type::HashFinished;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        auto& o = m.outcome;
        v.number(m.id);
        v.bytes(o.md5, 16);
        v.bytes(o.sha1, 20);
        v.bytes(o.sha256, 32);
        v.number(o.hashedBytes, 0);
        v.number(o.unreadableBlocks, 0);
        v.number(o.checksumBlocks, 0);
        v.flag(o.cancelled);
        v.flag(o.directRefused);
        v.number(o.error, 0, MaxErrno);
        v.bytes(o.stored.md5, 16);
        v.bytes(o.stored.sha1, 20);
        // A digest is whole or not there.
        v.check([&] {
            return (o.md5.empty() || o.md5.size() == 16) && (o.sha1.empty() || o.sha1.size() == 20)
                   && (o.sha256.empty() || o.sha256.size() == 32) && (o.stored.md5.empty() || o.stored.md5.size() == 16)
                   && (o.stored.sha1.empty() || o.stored.sha1.size() == 20) && o.checksumBlocks <= o.unreadableBlocks;
        });
    }
};

template <> struct Message<Fingerprint> {
    static constexpr Type type = Type::Fingerprint;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<FingerprintTaken> {
    static constexpr Type type = Type::FingerprintTaken;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.bytes(m.edges, 32);
        v.bytes(m.gptGuid, 16);
        v.flag(m.hasMbrSignature);
        v.number(m.mbrSignature);
        v.check([&] { return (m.edges.empty() || m.edges.size() == 32) && (m.gptGuid.empty() || m.gptGuid.size() == 16); });
    }
};

template <> struct Message<ContentPass> {
    static constexpr Type type = Type::ContentPass;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.request.unitBytes, std::int64_t{4096});
        v.number(m.request.size, std::int64_t{1});
        // Whole pages, and no more units than a pass may have.
        v.check([&] {
            return m.request.unitBytes % 4096 == 0
                   && (m.request.size - 1) / m.request.unitBytes < MaxContentUnits;
        });
    }
};

template <> struct Message<CancelContent> {
    static constexpr Type type = Type::CancelContent;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<ContentUnits> {
    static constexpr Type type = Type::ContentUnits;
    static constexpr std::uint32_t cap = 1 * KiB + 19 * MaxContentUnitsSent + 8;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.firstUnit, std::int64_t{0}, MaxContentUnits - 1);
        v.list(
            m.units, 3,
            [](auto& v, auto& u) {
                v.number(u.kind, std::uint8_t{0}, std::uint8_t{ContentUnit::Unreadable});
                v.number(u.value);
                v.number(u.entropy);
                if (u.kind == ContentUnit::OneByte || u.kind == ContentUnit::Mixed) {
                    v.number(u.nonzero[0]);
                    v.number(u.nonzero[1]);
                }
            },
            MaxContentUnitsSent);
        v.check([&] { return m.firstUnit + static_cast<std::int64_t>(m.units.size()) <= MaxContentUnits; });
    }
};

template <> struct Message<ContentFinished> {
    static constexpr Type type = Type::ContentFinished;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        v.number(m.outcome.units, std::int64_t{0}, MaxContentUnits);
        v.flag(m.outcome.cancelled);
        v.number(m.outcome.error, 0, MaxErrno);
    }
};

template <> struct Message<ContentUnreadable> {
    static constexpr Type type = Type::ContentUnreadable;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { unreadableFields(v, m); }
};

} // namespace

template <class V, class I> void IndexCodec::fields(V& v, I& index)
{
    using Index = layout::FileSystemIndex;
    v.text(index.name, MaxName);
    v.number(index.firstByte, 0);
    v.number(index.sizeBytes, 0);
    v.number(index.blockSize, 1);
    v.flag(index.filesKnown);
    v.check([&] { return index.sizeBytes <= Largest - index.firstByte; });
    v.list(index.allocation, 10, [](auto& v, auto& run) {
        v.number(run.first);
        v.flag(run.allocated);
        v.flag(run.metadata);
    });
    v.check([&] {
        return std::adjacent_find(index.allocation.begin(), index.allocation.end(),
                                  [](const auto& a, const auto& b) { return b.first <= a.first; })
               == index.allocation.end();
    });
    for (auto* runs : {&index.live, &index.gone}) {
        v.list(*runs, 24, [](auto& v, auto& run) {
            v.number(run.first, 0, Far);
            v.number(run.fileBlock, 0, Far);
            v.number(run.count);
            v.number(run.file);
        });
        v.check([&] {
            return std::is_sorted(runs->begin(), runs->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        });
    }
    v.list(index.fileList, 13, [](auto& v, auto& file) {
        v.number(file.parent);
        v.number(file.name);
        v.number(file.nameLength);
        v.number(file.kind);
        v.flag(file.deleted);
        v.flag(file.part);
    });
    // A folder comes before what it holds, a file before its parts: a path is made by going up,
    // and must end.
    v.check([&] {
        for (std::size_t i = 0; i < index.fileList.size(); ++i) {
            const Index::File& file = index.fileList[i];
            if ((file.parent != Index::NoParent || file.part) && file.parent >= i)
                return false;
        }
        return true;
    });
    v.text(index.names, wire::MaxPayload);
    v.check([&] {
        for (const Index::File& file : index.fileList)
            if (std::uint64_t(file.name) + file.nameLength > index.names.size())
                return false;
        for (const auto* runs : {&index.live, &index.gone})
            for (const Index::Run& run : *runs)
                if (run.file >= index.fileList.size())
                    return false;
        return true;
    });
}

template <class M> std::vector<std::uint8_t> encode(const M& message)
{
    Writer w;
    Message<M>::fields(w, message);
    return w.out.frame(static_cast<std::uint16_t>(Message<M>::type));
}

template <class M> std::optional<M> decode(const Frame& frame)
{
    if (frame.type != static_cast<std::uint16_t>(Message<M>::type))
        return std::nullopt;
    Reader r(frame);
    M message;
    Message<M>::fields(r, message);
    if (!r.whole())
        return std::nullopt;
    return message;
}

#define MORVANE_INSTANTIATE(M)                                                                                         \
    template std::vector<std::uint8_t> encode<M>(const M&);                                                            \
    template std::optional<M> decode<M>(const Frame&);
MORVANE_PROTOCOL_MESSAGES(MORVANE_INSTANTIATE)
#undef MORVANE_INSTANTIATE

std::uint32_t maxPayload(std::uint16_t type)
{
#define MORVANE_CAP(M)                                                                                                 \
    if (type == static_cast<std::uint16_t>(Message<M>::type))                                                          \
        return Message<M>::cap;
    MORVANE_PROTOCOL_MESSAGES(MORVANE_CAP)
#undef MORVANE_CAP
    return 0;
}

const std::string& buildId()
{
    static const std::string id = MORVANE_BUILD_ID;
    return id;
}

std::vector<std::uint8_t> encodeSaveData(std::uint64_t id, std::int64_t pos, const std::uint8_t* bytes, std::size_t size)
{
    // SaveData's fields as its description gives them; the bytes' length, then the bytes copied
    // once, straight into the frame.
    wire::Encoder e;
    e.u64(id);
    e.i64(pos);
    e.u32(static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> frame = e.frame(static_cast<std::uint16_t>(Type::SaveData));
    const std::size_t fieldsEnd = frame.size();
    const auto length = static_cast<std::uint32_t>(fieldsEnd - wire::HeaderSize + size);
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    frame.reserve(fieldsEnd + size);
    frame.insert(frame.end(), bytes, bytes + size);
    return frame;
}

} // namespace protocol
