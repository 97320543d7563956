/*
 * Describes the payload of each fixed message once and uses that description both to write and to
 * read it. Message<M> gives a message's type, size limit and fields; encode runs fields with a
 * Writer, decode runs the same fields with a Reader and gives nothing unless the whole frame was
 * sound. The order of calls in fields is therefore the wire format, and a value has to be
 * described before a check that depends on it. maxPayload gives out the limits by type, and asks
 * Job.cpp for those that depend on the kinds of job. encodeSaveData stands apart: it builds its
 * frame by hand and must be kept in step with Message<SaveData>.
 */
#include "protocol/Messages.h"

#include "core/BlockMath.h"
#include "protocol/Describe.h"
#include "protocol/Job.h"
#include "protocol/Limits.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace protocol {

using wire::Frame;
using describe::Reader;
using describe::Writer;
using describe::Bound;
using describe::lowest;
using describe::highest;

namespace {

using namespace limits;

// A list's place, for the description: the given one when writing, a new one when reading.
template <class V, class T> auto& target(const T& given, T& read)
{
    // The two branches return different types, a plain and a const reference, so this has to be if
    // constexpr: with an ordinary if, the deduced return type would conflict.
    if constexpr (V::Reading)
        return read;
    else
        return given;
}

bool pendingStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-'; }
// Lacks the '?' that pendingStatus takes: an area listed in a Save may have that status, but a
// SaveMarked may not report it.
bool markedStatus(char c) { return c == '*' || c == '/' || c == '-'; }

// The least bytes a region takes: kind, first, last, name, partition, detail, structure type,
// damage, base, entry size, cut short of, indexed.
constexpr std::size_t RegionBytes = 1 + 8 + 8 + 4 + 4 + 4 + 1 + 4 + 8 + 4 + 8 + 1;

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

// Shared by the layout's list and by the Index message, so a change here alters both on the wire.
// A field added here also needs its least size added to RegionBytes, which is now 55; a text
// counts there as the 4 bytes of its length, since it may be empty.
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
    v.flag(r.indexed);
    // The bounds above hold each number by itself; this compares the two. A region of one block
    // has first equal to last and passes.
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
        // The fields after the build's id may be laid out differently in another build, so they
        // are not touched. They keep what decode's new message held, and only buildId can be
        // relied on.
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

// There are no fields, so the payload is empty and the frame's type is the whole message.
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
        // An empty name is a sound text in itself, so it needs this check to be refused.
        v.check([&] { return !m.name.empty(); });
    }
};

template <> struct Message<Ready> {
    static constexpr Type type = Type::Ready;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        // -1 is the one negative size let through here, so whoever uses the size must deal with it
        // before computing with it.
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
        // Channels count from 0, so the highest one accepted is ChannelCount - 1.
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
        // The bytes go through a bare pointer, which does not tell how much room there is.
        // BlockSize is the bound on the count, so m.read.bytes must have at least that much room.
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
        // The layout is reached through getters and setters and not through open fields, so its
        // values pass through locals. When writing, these hold what is sent; when reading, they
        // hold the new layout's defaults until the lines below replace them.
        std::int64_t last = layout.lastBlockNumber();
        std::uint32_t sector = layout.sectorSize();
        std::string note = layout.note();
        std::vector<layout::Region> read;
        auto& regions = target<V>(layout.regions(), read);
        v.number(last, -1, MaxBlock);
        v.number(sector, 512, 65536);
        // The sector size has to be a multiple of 512 but not a power of two: 1536 passes, 1000
        // does not.
        v.check([&] { return sector % 512 == 0; });
        v.text(note, MaxName);
        v.list(regions, RegionBytes, [](auto& v, auto& r) { region(v, r); });
        // Writing ends here, as the layout is const then and must not change. When reading, the
        // regions are moved in one by one, and finish() comes last, once all of them are added.
        // This happens before decode asks whether the frame was whole, so a layout from a refused
        // frame is filled in and then dropped.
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
        // The least size of an entry is the 4 bytes of its id and then a region, 59 in all.
        v.list(m.fileSystems, 4 + RegionBytes, [](auto& v, auto& f) {
            v.number(f.id);
            region(v, f.region);
            // region accepts every kind of region, so the entry has to narrow it to file systems
            // itself.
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
        // The index is held through a shared pointer, so its contents are described apart, in
        // IndexCodec::fields further down.
        v.shared(m.index, [](auto& v, auto& index) { IndexCodec::fields(v, index); });
    }
};

template <> struct Message<IndexProblem> {
    static constexpr Type type = Type::IndexProblem;
    static constexpr std::uint32_t cap = 64 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.text(m.text, MaxText); }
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
        // An area takes 17 bytes: two numbers of 8 and a status of 1. The list has no limit of its
        // own on the count, but the message's cap of 128 MiB has room for fewer than 7.9 million
        // of them.
        v.list(m.areas, 17, [](auto& v, auto& a) {
            v.number(a.pos, 0);
            v.number(a.size, 1);
            v.number(a.status);
            v.check([&] { return pendingStatus(a.status); });
        });
        // In order, apart, inside the volume.
        v.check([&] {
            // end is where the area before stopped. In a volume of 100, areas at 0 for 40 and at
            // 40 for 60 pass, since touching is allowed; a second area at 30 would start before
            // end = 40 and be refused.
            std::int64_t end = 0;
            for (const SaveArea& a : m.areas) {
                // Comparing the sizes first keeps m.size - a.size from going below 0, and
                // subtracting avoids a.pos + a.size, which could overflow. After this test the sum
                // on the line that sets end is at most m.size.
                if (a.size > m.size || a.pos > m.size - a.size || a.pos < end)
                    return false;
                end = a.pos + a.size;
            }
            return true;
        });
        v.number(m.hashFrom, -1);
        v.number(m.hashTo, 0);
        v.bytes(m.fill, MaxFill);
        // fill needs at least one byte. With hashFrom at -1 the range is not compared with
        // anything; otherwise it must be in order and end inside the volume, and an empty range,
        // with both ends equal, passes.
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
        // The volume's size is not part of this message, so the check is that the end of the chunk
        // still fits in 64 bits. The subtraction keeps the test itself from overflowing.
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
        // As with SaveData, the volume's size is not at hand, so this only makes sure that pos +
        // size can be computed without overflow.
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
        // The bound of 32 above would also let a shorter value through, such as 20 bytes. A
        // SHA-256 digest is exactly 32 bytes, so the value is either complete or left out.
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
        // Zero is refused here, while JobUnreadable accepts it.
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
            // The length comes before unreadableBytes and the list of fields because the checks on
            // both compare with it.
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
                // -1 stands outside the range of block numbers and marks a field that points to no
                // block, so test for it before using target as one.
                v.number(f.target, -1, MaxBlock);
                // offset is compared first so that the subtraction cannot go below 0, and no sum
                // is made that could wrap. In a structure of 100 bytes, a field at 90 may have a
                // size of 10 but not 11; one at 100 passes only with size 0.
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
        // The sector size is held to 65536 here, and to 1048576 in Ready, so a value sound in one
        // message may be refused in the other.
        v.number(m.sectorSize, 0, 1 << 16);
        v.text(m.format, MaxName);
        v.text(m.problem, MaxText);
    }
};

template <> struct Message<DropPeer> {
    static constexpr Type type = Type::DropPeer;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V&, M&) {}
};

template <> struct Message<JobCancel> {
    static constexpr Type type = Type::JobCancel;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { v.number(m.id); }
};

template <> struct Message<JobProgress> {
    static constexpr Type type = Type::JobProgress;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m) { progressFields(v, m); }
};

template <> struct Message<JobUnreadable> {
    static constexpr Type type = Type::JobUnreadable;
    static constexpr std::uint32_t cap = 1 * KiB;
    template <class V, class M> static void fields(V& v, M& m)
    {
        v.number(m.id);
        // side says which of the two sides compared the blocks belong to; the rest has the same
        // rules as Unreadable, except that error may be 0.
        v.choice(m.side, Side::Right);
        v.number(m.first, 0, MaxBlock);
        v.number(m.last, 0, MaxBlock);
        v.number(m.error, 0, MaxErrno);
        v.check([&] { return m.last >= m.first; });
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
        // Each value is either empty or of its full length. A partial one, such as 8 bytes of
        // gptGuid, is within the bounds above but refused here. mbrSignature has no such check and
        // is sent even when hasMbrSignature is false, so look at the flag first.
        v.check([&] { return (m.edges.empty() || m.edges.size() == 32) && (m.gptGuid.empty() || m.gptGuid.size() == 16); });
    }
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
    // Keeps firstByte + sizeBytes within 64 bits, so the end of the file system can be computed
    // without overflow.
    v.check([&] { return index.sizeBytes <= Largest - index.firstByte; });
    v.list(index.allocation, 10, [](auto& v, auto& run) {
        v.number(run.first);
        v.flag(run.allocated);
        v.flag(run.metadata);
    });
    // adjacent_find looks for a neighbour that does not start later than the one before it, and
    // reaching the end means there is none. Starts of 0, 8, 20 pass; 0, 8, 8 do not, since no two
    // runs may share a start.
    v.check([&] {
        return std::adjacent_find(index.allocation.begin(), index.allocation.end(),
                                  [](const auto& a, const auto& b) { return b.first <= a.first; })
               == index.allocation.end();
    });
    // live and gone have the same layout and go on the wire in this order, so swapping them here
    // would change the format.
    for (auto* runs : {&index.live, &index.gone}) {
        v.list(*runs, 24, [](auto& v, auto& run) {
            v.number(run.first, 0, Far);
            v.number(run.fileBlock, 0, Far);
            v.number(run.count);
            v.number(run.file);
        });
        // Unlike allocation, runs here may share a first block: 5, 5, 9 passes. Only a start lower
        // than the one before is refused, so a search by block must expect more than one match.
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
        // With file 3, a parent of 0, 1 or 2 passes, and file 0 can have no parent. Going up thus
        // reaches a smaller number at each step, which is why it cannot loop. The parent of a part
        // is tested whatever its value, even NoParent.
        for (std::size_t i = 0; i < index.fileList.size(); ++i) {
            const Index::File& file = index.fileList[i];
            if ((file.parent != Index::NoParent || file.part) && file.parent >= i)
                return false;
        }
        return true;
    });
    v.text(index.names, wire::MaxPayload);
    v.check([&] {
        // A file's name is a place and a length in the one text of names, so it can only be
        // checked after that text is in. The sum is made in 64 bits so that a large place and
        // length cannot wrap round to a small value and pass.
        for (const Index::File& file : index.fileList)
            if (std::uint64_t(file.name) + file.nameLength > index.names.size())
                return false;
        // The runs come before the files on the wire, so their file numbers can only be compared
        // with the list now. With no files in the list, any run at all is refused.
        for (const auto* runs : {&index.live, &index.gone})
            for (const Index::Run& run : *runs)
                if (run.file >= index.fileList.size())
                    return false;
        return true;
    });
}

template <class M> std::vector<std::uint8_t> encode(const M& message)
{
    // The message is const here, so a description must not assign to it outside a branch for
    // reading, as the layout's does. The cap is not looked at.
    Writer w;
    Message<M>::fields(w, message);
    return w.out.frame(static_cast<std::uint16_t>(Message<M>::type));
}

template <class M> std::optional<M> decode(const Frame& frame)
{
    // The type is compared first, since the payload of another message could happen to fit this
    // one's fields.
    if (frame.type != static_cast<std::uint16_t>(Message<M>::type))
        return std::nullopt;
    Reader r(frame);
    M message;
    Message<M>::fields(r, message);
    // whole() is asked after all the fields, because a fault may lie in any of them or in bytes
    // left over. Until then message may be half filled, so it is returned only past this point.
    if (!r.whole())
        return std::nullopt;
    return message;
}

#define MORVANE_INSTANTIATE(M)                                                                                         \
    template std::vector<std::uint8_t> encode<M>(const M&);                                                            \
    template std::optional<M> decode<M>(const Frame&);
// Makes encode and decode available to other files, as their bodies are only here. A message in
// this list needs a Message description above, or this line does not compile.
MORVANE_PROTOCOL_MESSAGES(MORVANE_INSTANTIATE)
#undef MORVANE_INSTANTIATE

std::uint32_t maxPayload(std::uint16_t type)
{
#define MORVANE_CAP(M)                                                                                                 \
    if (type == static_cast<std::uint16_t>(Message<M>::type))                                                          \
        return Message<M>::cap;
    // The fixed messages are tested first. The three typed job messages are handled by the switch
    // below, as their limits are worked out from the list of kinds.
    MORVANE_PROTOCOL_MESSAGES(MORVANE_CAP)
#undef MORVANE_CAP
    switch (static_cast<Type>(type)) {
    case Type::JobStart:
        return maxJobStart();
    case Type::JobItems:
        return maxJobItems();
    case Type::JobResult:
        return maxJobResult();
    // A type that is not known gets a limit of 0, so no payload is allowed for it.
    default:
        return 0;
    }
}

const std::string& buildId()
{
    // Made once, on the first call, and kept until the program ends, so the reference given out
    // stays good.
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
    // The length that stands before the bytes, as for any v.bytes field. Nothing is checked here:
    // size must be from 1 to MaxSaveChunk and pos not negative, or decode at the other end refuses
    // the frame.
    e.u32(static_cast<std::uint32_t>(size));
    std::vector<std::uint8_t> frame = e.frame(static_cast<std::uint16_t>(Type::SaveData));
    const std::size_t fieldsEnd = frame.size();
    // frame() has set the payload's length for the fields alone, 8 + 8 + 4 = 20 bytes. The true
    // length adds the bytes still to come: for a chunk of 4 MiB, 20 + 4194304 = 4194324.
    const auto length = static_cast<std::uint32_t>(fieldsEnd - wire::HeaderSize + size);
    // Overwrites the length in the first four bytes of the header, lowest byte first: 4194324 is
    // 0x00400014 and becomes 14 00 40 00. Without this the receiver would take the chunk's bytes
    // for the next frame.
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    // Makes the room beforehand, so the insert below does not have to move the frame while it adds
    // the chunk.
    frame.reserve(fieldsEnd + size);
    frame.insert(frame.end(), bytes, bytes + size);
    return frame;
}

} // namespace protocol
