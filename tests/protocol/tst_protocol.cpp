// The messages between the window and its reader: what goes in comes out the same, and what
// does not decode (cut short, bytes left over, values out of range, an index whose lookups
// would go astray, random bytes) is refused.
#include "parsers/index/Index.h"
#include "platform/VolumeFile.h"
#include "protocol/JobAnswer.h"
#include "protocol/Messages.h"
#include "reader/Server.h"

#include <QRandomGenerator>
#include <QTest>

#include <functional>

namespace proto = protocol;
using protocol::wire::Frame;

namespace {

// Puts the bytes through a FrameSplitter as one arrival, so the reading of the header is tested
// along with each message. Only the first frame is returned; bytes that hold no whole frame give a
// default Frame.
Frame frameOf(const std::vector<std::uint8_t>& bytes)
{
    protocol::wire::FrameSplitter splitter;
    splitter.append(bytes.data(), bytes.size());
    std::optional<Frame> frame = splitter.next();
    return frame ? *frame : Frame{};
}

// Every decoder, asked of one frame: true when any of them takes it.
bool anyDecodes(const Frame& f)
{
    using namespace protocol;
    // The decoder stands to the left of || any, so each one runs even after an earlier one has
    // accepted. With the order turned round, the first success would leave the rest untried. The
    // list macros apply DECODES and STARTS to each of their entries, so a message or job kind
    // added to a list is covered without a change here.
    bool any = false;
#define DECODES(M) any = decode<M>(f).has_value() || any;
    MORVANE_PROTOCOL_MESSAGES(DECODES)
#undef DECODES
#define STARTS(K) any = decodeStart<K>(f).has_value() || any;
    MORVANE_JOB_KINDS(STARTS)
#undef STARTS
    return decodeAnswer(f).has_value() || any;
}

// A GPT header's first fields, as the reader decodes them.
proto::StructureAt sampleStructure()
{
    // The lengths of these texts are built into the offsets in refusesValuesOutOfRange_data: 20
    // characters for the name, 12 for the damage, 62 for the problem, then 9 and 10 for the first
    // field's name and value. Changing a text means changing the sums there.
    layout::DecodedStructure s;
    s.name = "GPT header (primary)";
    s.firstByte = 512;
    s.length = 512;
    s.damage = "CRC mismatch";
    s.problems = {"Header CRC32 is 0x1A2B3C4D; the header's bytes give 0x99887766"};
    layout::StructureField signature;
    signature.name = "Signature";
    signature.value = "\"EFI PART\"";
    signature.size = 8;
    layout::StructureField alternate;
    alternate.name = "Alternate LBA";
    alternate.value = "131071";
    alternate.offset = 32;
    alternate.size = 8;
    alternate.target = 131071;
    alternate.problem = "far away";
    s.fields = {signature, alternate};
    return proto::StructureAt{7, 1, s};
}

// The index of the small ext2 image the fuzzer starts from, as the reader makes it.
std::shared_ptr<const layout::FileSystemIndex> sampleIndex()
{
    // The source folder is compiled in, so the test needs the tree at run time. An image that
    // cannot be opened gives a null index, which indexRoundTrips and refusesIndexesThatMislead
    // check before they use it.
    const std::string path = MORVANE_SOURCE "/fuzz/corpus/fileindex/ext2";
    const platform::FileHandle fd = platform::openExisting(path, platform::FileAccess::Read);
    if (fd == platform::InvalidHandle)
        return nullptr;
    auto handle = std::make_shared<const reader::VolumeHandle>(fd);
    // Blocks 0 to 127 of 512 bytes are the 65536 bytes passed below; region and size describe the
    // same extent.
    const layout::Region fileSystem{layout::Region::Kind::FileSystem, 0, 127, "ext2", 0, "ext2"};
    return layout::indexFileSystem(reader::readerFor(handle), 65536, fileSystem, {});
}

// Sets `at` bytes from the payload's start to `value` (little-endian, `width` bytes).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> frame, std::size_t at, std::uint64_t value, int width)
{
    // Offsets count from the payload, so the header's size is added here and nowhere else. The
    // lowest byte goes first: patched(l, 8, 1000, 4) writes E8 03 00 00 to payload bytes 8 to 11.
    // The frame is a copy and keeps its length, so its header stays right. Nothing checks that the
    // offset lies inside the frame.
    for (int i = 0; i < width; ++i)
        frame[protocol::wire::HeaderSize + at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return frame;
}

} // namespace

// Round trips show that a sound message arrives unchanged. The refusal tests start from such a
// message and change one thing, so a decoder that turns it down does so for that reason. The
// remaining tests feed the splitter with odd pieces and the decoders with noise.
class TestProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrips();
    void indexRoundTrips();
    void refusesCutAndPaddedFrames();
    void refusesValuesOutOfRange_data();
    void refusesValuesOutOfRange();
    void refusesIndexesThatMislead_data();
    void refusesIndexesThatMislead();
    void capsEachTypeOnItsOwn_data();
    void capsEachTypeOnItsOwn();
    void splitsStreams();
    void survivesRandomBytes();
    void everyJobKindGoesThereAndBack();
};

void TestProtocol::roundTrips()
{
    proto::Block block;
    block.channel = proto::Channel::Inspector;
    block.request = 77;
    // Needs more than 32 bits, so a number cut to its lower half would show.
    block.read.number = 123456789012;
    block.read.count = 36;
    block.read.volumeSize = 1000;
    for (int i = 0; i < 36; ++i)
        block.read.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3);
    block.size = 1000;
    const auto b = proto::decode<proto::Block>(frameOf(proto::encode(block)));
    QVERIFY(b);
    QCOMPARE(b->request, 77u);
    QCOMPARE(b->read.number, block.read.number);
    QCOMPARE(b->read.count, 36);
    // Compares the whole array and not just the 36 bytes in use, so what lies behind them has to
    // agree as well.
    QVERIFY(b->read.bytes == block.read.bytes);
    QVERIFY(b->channel == proto::Channel::Inspector);

    // Which parts of a unit hold data go with the units that may have some.
    using protocol::jobs::ContentJob;
    // The second unit's first word has its highest and its lowest bit set and the second word
    // differs from it, so a lost half or a swapped order would be noticed.
    ContentJob::Items units{7, {{protocol::ContentUnit::Zeros, 0, 0, {}}, {protocol::ContentUnit::Mixed, 0, 190, {0x8000000000000001, 5}}}};
    const auto answer = proto::decodeAnswer(frameOf(proto::encodeItems<ContentJob>(3, units)));
    QVERIFY(answer);
    // decodeAnswer returns a variant over the answers of the different kinds. get_if gives null
    // for another alternative, and the pointer goes into answer, which has to stay alive while u
    // is used.
    const auto* u = std::get_if<proto::ItemsOf<ContentJob>>(&*answer);
    QVERIFY(u);
    QCOMPARE(u->id, 3u);
    QCOMPARE(u->items.firstUnit, 7);
    QVERIFY(u->items.units == units.units);

    layout::VolumeLayout layout;
    layout.setLastBlock(204799);
    layout.setSectorSize(4096);
    layout.setTableNote("partitions from the backup GPT");
    layout::Region header{layout::Region::Kind::Structure, 8, 15, "GPT header (primary)"};
    header.structure = layout::StructureType::GptHeader;
    header.damage = "CRC mismatch";
    header.base = 4096;
    header.entrySize = 128;
    layout.add(header);
    layout.add({layout::Region::Kind::Partition, 2048, 43007, "partition", 1, "\"root\" (Linux filesystem)"});
    layout::Region fileSystem{layout::Region::Kind::FileSystem, 2048, 40000, "ext4", 0, "ext4 \"ALPHA\""};
    fileSystem.indexed = true; // the window indexes what the reader says it can
    layout.add(fileSystem);
    layout.add({layout::Region::Kind::Unused, 40001, 43007, "free space in partition 1"});
    // Comes after the last add and before the layout is encoded or asked; describe is called on
    // this object too, for comparison.
    layout.finish();
    const auto l = proto::decode<layout::VolumeLayout>(frameOf(proto::encode(layout)));
    QVERIFY(l);
    QCOMPARE(l->regions().size(), std::size_t{4});
    // Block 8 is in the header, 3000 in the file system inside the partition, 42000 in the free
    // space behind that file system. The answer has to come out the same although the regions
    // overlap.
    for (std::int64_t at : {8, 3000, 42000})
        QCOMPARE(l->describe(at), layout.describe(at));
    QCOMPARE(l->lastBlockNumber(), 204799);
    QCOMPARE(l->sectorSize(), 4096u);
    QCOMPARE(l->regions()[0].structure, layout::StructureType::GptHeader);
    QCOMPARE(l->regions()[0].base, 4096);
    QCOMPARE(l->regions()[0].entrySize, 128u);
    // The flag was set on the file system alone, so it has to be true there and false on the other
    // three.
    for (const layout::Region& region : l->regions())
        QCOMPARE(region.indexed, region.kind == layout::Region::Kind::FileSystem);

    const auto st = proto::decode<proto::StructureAt>(frameOf(proto::encode(sampleStructure())));
    QVERIFY(st && st->structure);
    QCOMPARE(st->id, 7u);
    QCOMPARE(st->structure->name, sampleStructure().structure->name);
    QCOMPARE(st->structure->problems, sampleStructure().structure->problems);
    QCOMPARE(st->structure->fields.size(), std::size_t{2});
    QCOMPARE(st->structure->fields[1].target, 131071);
    QCOMPARE(st->structure->fields[1].problem, std::string("far away"));
    // An empty structure is a sound answer too: the message decodes, and only the optional inside
    // it is empty.
    QVERIFY(!proto::decode<proto::StructureAt>(frameOf(proto::encode(proto::StructureAt{8, 2, std::nullopt})))->structure);

    using protocol::jobs::SearchJob;
    SearchJob::Params search;
    // The zero at the end shows that the pattern travels with its length and not as a C string.
    // anyCase has one entry for each byte of the pattern.
    search.pattern = {'H', 'i', 0};
    search.anyCase = {true, true, false};
    search.forward = false;
    search.from = 4096;
    search.size = -1;
    const auto s = proto::decodeStart<SearchJob>(frameOf(proto::encodeStart<SearchJob>(9, search)));
    // jobHead finds the id without being told the kind, whereas decodeStart has to be given it as
    // a template argument.
    QCOMPARE(proto::jobHead(frameOf(proto::encodeStart<SearchJob>(9, search)))->id, 9u);
    QVERIFY(s);
    QVERIFY(s->pattern == search.pattern);
    QVERIFY(s->anyCase == search.anyCase);
    QCOMPARE(s->forward, false);
    QCOMPARE(s->size, -1);

    protocol::SearchOutcome outcome;
    outcome.hit = 5000;
    outcome.rangeEnd = 8192;
    outcome.unreadableBlocks = 2;
    const auto f = proto::decodeResult<SearchJob>(frameOf(proto::encodeResult<SearchJob>(4, outcome)));
    QVERIFY(f);
    // value_or lets a lost hit fail the comparison as -1 instead of reading an empty optional.
    QCOMPARE(f->hit.value_or(-1), 5000);
    QCOMPARE(f->unreadableBlocks, 2);
    // A result is of its kind only.
    QVERIFY(!proto::decodeResult<protocol::jobs::HashJob>(frameOf(proto::encodeResult<SearchJob>(4, outcome))));

    proto::Save save;
    save.id = 3;
    save.size = 1 << 20;
    // In order and with gaps: 4096 to 8191 and 8704 to 9215 belong to no area. Overlaps, areas
    // past the size and the status + are refused in refusesValuesOutOfRange_data.
    save.areas = {{0, 4096, '?'}, {8192, 512, '-'}, {9216, 1024, '/'}};
    const auto sv = proto::decode<proto::Save>(frameOf(proto::encode(save)));
    QVERIFY(sv);
    QCOMPARE(sv->areas.size(), std::size_t(3));
    QCOMPARE(sv->areas[1].status, '-');
    QCOMPARE(sv->areas[2].pos, 9216);
    const std::uint8_t bytes[] = {1, 2, 3};
    const auto data = proto::decode<proto::SaveData>(frameOf(proto::encodeSaveData(3, 4096, bytes, 3)));
    QVERIFY(data && data->pos == 4096 && data->bytes == std::vector<std::uint8_t>({1, 2, 3}));
    QVERIFY(proto::encodeSaveData(3, 4096, bytes, 3) == proto::encode(*data)); // written by hand, the same bytes
    const auto bad = proto::decode<proto::Unreadable>(frameOf(proto::encode(proto::Unreadable{30, 32, 5})));
    QVERIFY(bad && bad->first == 30 && bad->last == 32 && bad->error == 5);
    // First block after last block: each number is possible by itself, but the pair is not.
    QVERIFY(!proto::decode<proto::Unreadable>(frameOf(proto::encode(proto::Unreadable{32, 30, 5}))));

    proto::VolumeMessage volume;
    volume.kind = proto::VolumeMessage::Kind::Network;
    volume.exportName = "disk";
    const auto v = proto::decode<proto::VolumeMessage>(frameOf(proto::encode(volume)));
    QVERIFY(v && v->kind == proto::VolumeMessage::Kind::Network && v->exportName == "disk" && v->segments == 0);
    proto::Ready ready;
    ready.format = "qcow2";
    ready.needsServer = true;
    ready.problem = "no";
    const auto r = proto::decode<proto::Ready>(frameOf(proto::encode(ready)));
    QVERIFY(r && r->format == "qcow2" && r->needsServer && r->problem == "no");
    const auto lost = proto::decode<proto::Lost>(frameOf(proto::encode(proto::Lost{"recv: Connection reset by peer"})));
    QVERIFY(lost && lost->reason == "recv: Connection reset by peer");
}

void TestProtocol::indexRoundTrips()
{
    const auto index = sampleIndex();
    QVERIFY(index);
    // With an index of hardly any files, the loop below would compare little more than empty
    // answers.
    QVERIFY(index->fileCount() > 2);
    const auto decoded = proto::decode<proto::Indexed>(frameOf(proto::encode(proto::Indexed{3, index})));
    QVERIFY(decoded);
    QCOMPARE(decoded->id, 3u);
    QCOMPARE(decoded->index->fileCount(), index->fileCount());
    QCOMPARE(decoded->index->runCount(), index->runCount());
    // Covers all 128 blocks of the image. Asking for owners tests the lookups on the decoded
    // index; for a block that belongs to no file, both sides have to say so.
    for (std::int64_t block = 0; block < 128; ++block) {
        const auto a = index->owner(block);
        const auto b = decoded->index->owner(block);
        QCOMPARE(a.has_value(), b.has_value());
        if (a) {
            QCOMPARE(b->path, a->path);
            QCOMPARE(b->offset, a->offset);
            QVERIFY(b->allocation == a->allocation);
        }
    }
}

void TestProtocol::refusesCutAndPaddedFrames()
{
    proto::Index index;
    index.size = 1 << 20;
    index.fileSystems = {{0, {layout::Region::Kind::FileSystem, 0, 2047, "ext2", 0, "ext2"}}};
    const std::vector<std::vector<std::uint8_t>> frames = {
        proto::encode(proto::ReadBlock{proto::Channel::Grid, 1, 5, false}),
        proto::encode(proto::Ready{4096, 512, 0, "", false, "", ""}),
        proto::encode(proto::Hello{proto::buildId(), true, true, 6, true, true, true, "none"}),
        proto::encode(proto::NeedFile{"base.qcow2"}),
        proto::encode(index),
        proto::encode(proto::Indexed{0, sampleIndex()}),
        proto::encode(proto::JobUnreadable{1, protocol::Side::Left, 2, 3, 5}),
        proto::encode(sampleStructure()),
        proto::encode(proto::DecodeStructure{4, 99}),
        proto::encodeStart<protocol::jobs::HashJob>(5, {0, 4096, protocol::Md5 | protocol::Sha256, {0xDE, 0xAD}, true}),
        proto::encodeResult<protocol::jobs::HashJob>(
            5, {{}, {}, std::vector<std::uint8_t>(32, 7), 4096, 1, 1, false, false, 0, {std::vector<std::uint8_t>(16, 1), {}}}),
    };
    for (const auto& bytes : frames) {
        // Later only the payload or the type of this Frame is changed, behind the splitter. The
        // frame as such stays well formed, and it is the decoders that have to notice.
        const Frame whole = frameOf(bytes);
        QVERIFY(anyDecodes(whole));
        // Tries each length from nothing to one byte short. As anyDecodes asks every decoder, a
        // cut message may not pass for some other one either. The payload is copied once per
        // length, so the work grows with the square of its size; keep the samples small.
        for (std::size_t cut = 0; cut < whole.payload.size(); ++cut) {
            Frame shorter = whole;
            shorter.payload.resize(cut);
            QVERIFY2(!anyDecodes(shorter), qPrintable(QStringLiteral("type %1 cut to %2").arg(whole.type).arg(cut)));
        }
        // A single zero more than the message needs: a decoder has to account for the payload to
        // its last byte.
        Frame longer = whole;
        longer.payload.push_back(0);
        QVERIFY(!anyDecodes(longer));
        // The payload is sound here, so only the type speaks against the frame.
        Frame unknown = whole;
        unknown.type = 999;
        QVERIFY(!anyDecodes(unknown));
    }
}

void TestProtocol::refusesValuesOutOfRange_data()
{
    QTest::addColumn<QByteArray>("frame");
    // The bytes are stored as a QByteArray, a type Qt's tables know; refusesValuesOutOfRange turns
    // them back into a vector.
    auto row = [](const char* name, const std::vector<std::uint8_t>& bytes) {
        QTest::newRow(name) << QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    };
    // The payload is channel (1), request (8), block number (8) and a boolean (1), which puts them
    // at 0, 1, 9 and 17.
    const auto read = proto::encode(proto::ReadBlock{proto::Channel::Grid, 1, 5, false});
    row("unknown channel", patched(read, 0, 7, 1));
    row("structure asked on an unknown channel",
        patched(proto::encode(proto::DecodeStructure{1, 5, proto::Channel::CompareRight}), 16, 7, 1));
    // All bits set is -1 when read as a signed number.
    row("negative block", patched(read, 9, ~0ULL, 8));
    // 2^62 is positive as a signed number, so a test of the sign does not catch it. Its byte
    // offset, 2^62 * 512, would overflow 64 bits.
    row("block past the largest", patched(read, 9, 1ULL << 62, 8));
    row("boolean that is 2", patched(read, 17, 2, 1));
    proto::Block block;
    block.read.count = 512;
    const auto answer = proto::encode(block);
    row("more than 512 bytes", patched(answer, 38, 513, 4));
    row("error number out of range", patched(answer, 17, 100000, 4));
    // 5 is within the range of error numbers. The frame is refused because it reports an error and
    // still carries 512 bytes.
    row("bytes with an error", patched(proto::encode(block), 17, 5, 4));
    layout::VolumeLayout layout;
    layout.add({layout::Region::Kind::Partition, 10, 20, "partition", 1, ""});
    const auto l = proto::encode(layout);
    // The last block (8 bytes), the sector size (4), the note (4 + 0), the count (4), then the
    // region: kind, first, last, name (4 + 9), partition, detail (4 + 0), structure type.
    row("sector size not whole blocks", patched(l, 8, 1000, 4));
    row("region kind 9", patched(l, 20, 9, 1));
    // The kind is at 20, the first block at 21 and the last at 29. Setting the last to 5 puts it
    // before the first, which is 10.
    row("region that ends before it starts", patched(l, 29, 5, 8));
    // The count follows the last block, sector size and empty note: 8 + 4 + 4 = 16. A million
    // regions cannot fit into what is left of the payload.
    row("more regions than bytes", patched(l, 16, 1000000, 4));
    // From the last block at 29: 8 for it, 13 for the name, 4 for the partition and 4 for the
    // empty detail lead to 58.
    row("structure type 99", patched(l, 58, 99, 1));
    // The structure's first field: 8 + 8 + 1 (the channel) + 1, the name (4 + 20), first byte,
    // length, unreadable (8 + 4 + 4), damage (4 + 12), one problem (4 + 4 + 62), the count (4),
    // then the field: group (4 + 0), name (4 + 9), value (4 + 10), offset, size.
    const auto st = proto::encode(sampleStructure());
    // Comes to 148, the start of the first field. Its offset value lies 4 + 13 + 14 bytes further
    // on, at 179.
    const std::size_t field = 18 + 24 + 16 + 16 + 4 + 4 + 62 + 4;
    // Shows first that the position is right and the limit exact: a field of 8 bytes at 504 ends
    // at 512, the structure's length, and is accepted. The next row differs by one and is refused.
    QCOMPARE(proto::decode<proto::StructureAt>(frameOf(patched(st, field + 4 + 13 + 14, 504, 4)))->structure->fields[0].offset, 504u);
    row("a field past the structure's end", patched(st, field + 4 + 13 + 14, 505, 4));
    row("a structure longer than any", patched(st, 18 + 24 + 8, 1u << 30, 4));
    proto::Save save;
    save.size = 100000;
    // The first area covers 0 to 4095 and the second 8192 to 8703. Moved to 100, the second would
    // lie inside the first.
    save.areas = {{0, 4096, '?'}, {8192, 512, '-'}};
    const auto s = proto::encode(save);
    // The second area's position is at 8 + 8 + 1 + 4 + 17 = 38 in the payload, its status at 54.
    row("areas that overlap", patched(s, 38, 100, 8));
    // The start, 99999, is still inside the 100000 bytes. It is the end, 512 bytes further, that
    // goes past them.
    row("an area past the end", patched(s, 38, 99999, 8));
    row("a finished area", patched(s, 54, '+', 1));
    // A volume: probe descriptor (1), kind (1), segments (4), export name (4 + 0).
    proto::VolumeMessage volume;
    volume.segments = 3;
    const auto vm = proto::encode(volume);
    row("source kind 2", patched(vm, 1, 2, 1));
    row("more segments than a set has", patched(vm, 2, proto::MaxSegments + 1, 4));
    // The three segments stay in place while the kind byte changes to 1. Both values are possible
    // alone but contradict each other.
    row("segments of a disk on a server", patched(vm, 1, 1, 1));
    // The status follows id, position and size, 8 bytes each, so it is at 24. The same ? is
    // accepted as an area's status in a Save message, as roundTrips shows.
    row("marked as not tried", patched(proto::encode(proto::SaveMarked{1, {0, 512, '-'}}), 24, '?', 1));
    // A save's end: id (8), error (4), cancelled (1).
    row("a save's error number out of range", patched(proto::encode(proto::SaveFinished{1, 0, false, {}}), 8, 100000, 4));
    using protocol::jobs::ContentJob;
    using protocol::jobs::HashJob;
    using protocol::jobs::SearchJob;
    // A job's frames begin with its id (8) and its kind (1).
    const auto search = proto::encodeStart<SearchJob>(1, {{'a'}, {false}, true, 0, -1});
    row("a job of a kind there is none of", patched(search, 8, 200, 1));
    // A search's end: id and kind (9), hit (1), at (8), range start (8), range end (8), ...
    protocol::SearchOutcome searched;
    searched.rangeStart = 1000;
    searched.rangeEnd = 2000;
    // 9 + 1 + 8 + 8 leads to the range end at 26. 999 is one less than the range start, the
    // smallest step that turns the range round.
    row("a search range that ends before it starts", patched(proto::encodeResult<SearchJob>(1, searched), 26, 999, 8));
    // A hash: id and kind (9), first (8), end (8), digests (1), fill (4 + 1), verify (1).
    const auto h = proto::encodeStart<HashJob>(1, {100, 4096, protocol::Sha256, {0}, false});
    row("a hash that ends before it starts", patched(h, 17, 99, 8));
    // The digests byte follows first and end: 9 + 8 + 8 = 25. A value of 0 selects none.
    row("a hash of no digest", patched(h, 25, 0, 1));
    row("a hash of an unknown digest", patched(h, 25, 8, 1));
    // Encoded with an empty fill and not patched, because patched cannot change a frame's length.
    row("a hash with no fill", proto::encodeStart<HashJob>(1, {100, 4096, protocol::Sha256, {}, false}));
    // A content pass: id and kind (9), unit (8), size (8).
    const auto content = proto::encodeStart<ContentJob>(1, {64 << 10, 1 << 30});
    // 5000 is no multiple of a 4096-byte page. The unit comes right after id and kind, at 9.
    row("a content unit of no whole pages", patched(content, 9, 5000, 8));
    // With units of 64 KiB, 2^50 bytes would make 2^34 units. The size itself is a sound positive
    // number.
    row("more content units than a pass has", patched(content, 17, 1LL << 50, 8));
    // id and kind (9), first unit (8), count (4), then kind, value, entropy.
    row("a content kind there is none of",
        patched(proto::encodeItems<ContentJob>(1, {0, {{protocol::ContentUnit::Mixed, 0, 200, {}}}}), 21, 9, 1));
    protocol::HashOutcome hashed;
    // An MD5 digest has 16 bytes, so 15 can only be a damaged one.
    hashed.md5.assign(15, 1);
    row("a digest cut short", proto::encodeResult<HashJob>(1, hashed));
}

void TestProtocol::capsEachTypeOnItsOwn_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<quint32>("cap");
    using T = proto::Type;
    const auto row = [](const char* name, T type, quint32 cap) { QTest::newRow(name) << static_cast<int>(type) << cap; };
    row("a block", T::Block, 64u << 10);
    row("a block request", T::ReadBlock, 1u << 10);
    row("a job's end", T::JobResult, (1u << 10) + 9); // every kind's result: 1 KiB and the job's id and kind
    row("the hello", T::Hello, 64u << 10);
    row("a save's data", T::SaveData, 8u << 20);
    row("a layout", T::Layout, 128u << 20);
    row("a file index", T::Indexed, protocol::wire::MaxPayload);
    // A type that is not known has a cap of 0, so a single payload byte is already too much for
    // it.
    row("a type there is none of", static_cast<T>(0x7001), 0);
}

void TestProtocol::capsEachTypeOnItsOwn()
{
    QFETCH(int, type);
    QFETCH(quint32, cap);
    QCOMPARE(proto::maxPayload(static_cast<std::uint16_t>(type)), cap);
    // Builds the six bytes of a frame header by hand, lowest byte first: the payload's length in
    // four, then the type in two. No payload follows unless the caller adds one.
    const auto header = [&](std::uint32_t length) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
                                         static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
    };
    // A header that announces one byte over the cap breaks the stream at once: its bytes are
    // not waited for.
    if (cap < protocol::wire::MaxPayload) {
        // Given proto::maxPayload, the splitter applies the limit of the type named in the header.
        // For the file index that limit is MaxPayload itself, so this part is passed over and
        // splitsStreams tests the general limit.
        protocol::wire::FrameSplitter over(proto::maxPayload);
        const auto h = header(cap + 1);
        over.append(h.data(), h.size());
        // An empty result alone would also fit a frame that is still waiting for its payload;
        // broken() tells the two apart.
        QVERIFY(!over.next());
        QVERIFY(over.broken());
    }
    // One at the cap is taken whole.
    if (cap > 0 && cap <= (8u << 20)) {
        // The payload is really allocated here, so types allowed more than 8 MiB are left out, as
        // is the unknown type with its cap of 0.
        protocol::wire::FrameSplitter at(proto::maxPayload);
        std::vector<std::uint8_t> frame = header(cap);
        // Adds cap zero bytes behind the header. The splitter looks at length and type only, so
        // they need not decode as a message.
        frame.resize(frame.size() + cap);
        at.append(frame.data(), frame.size());
        const auto got = at.next();
        QVERIFY(got);
        QCOMPARE(got->payload.size(), std::size_t{cap});
        QVERIFY(!at.broken());
    }
}

void TestProtocol::refusesValuesOutOfRange()
{
    QFETCH(QByteArray, frame);
    QVERIFY(!anyDecodes(frameOf(std::vector<std::uint8_t>(frame.begin(), frame.end()))));
}

void TestProtocol::refusesIndexesThatMislead_data()
{
    // Offsets into an Indexed payload of the sample index: the id, then the name, the place,
    // the block size and so on.
    QTest::addColumn<int>("what");
    QTest::newRow("a run of a file that does not exist") << 0;
    QTest::newRow("a folder after what it holds") << 1;
    QTest::newRow("a name past the names") << 2;
    QTest::newRow("runs out of order") << 3;
    QTest::newRow("no block size") << 4;
    QTest::newRow("a part of no file") << 5;
}

void TestProtocol::refusesIndexesThatMislead()
{
    QFETCH(int, what);
    const auto index = sampleIndex();
    QVERIFY(index);
    // Decoded once, changed, encoded again: the change is the only fault.
    auto frame = frameOf(proto::encode(proto::Indexed{0, index}));
    // The name and the lists vary in length, so the offsets are found by walking the payload: a
    // decoder reads each length or count, and the fixed parts between are added by hand.
    protocol::wire::Decoder d(frame.payload.data(), frame.payload.size());
    d.u32();
    const std::string name = d.string(4096);
    // The id (4), the name with its length (4 + n) and two fields of 8 bytes stand before it.
    std::size_t at = 4 + 4 + name.size() + 8 + 8; // the block size
    // Handled here because at points to the block size only until the next step moves it on.
    if (what == 4) {
        frame = frameOf(patched(proto::encode(proto::Indexed{0, index}), at, 0, 4));
        QVERIFY(!proto::decode<proto::Indexed>(frame));
        return;
    }
    at += 4 + 1;
    protocol::wire::Decoder rest(frame.payload.data() + at, frame.payload.size() - at);
    const std::uint32_t allocations = rest.u32();
    // Steps over the count and its entries of 10 bytes each. Two lists of runs follow, each a
    // count and 24 bytes per run, and then the files.
    at += 4 + allocations * 10;
    protocol::wire::Decoder live(frame.payload.data() + at, frame.payload.size() - at);
    const std::uint32_t runs = live.u32();
    // The case of runs out of order changes the second run, so there has to be one.
    QVERIFY(runs >= 2);
    const std::size_t firstRun = at + 4;
    const std::size_t afterLive = firstRun + runs * 24;
    protocol::wire::Decoder gone(frame.payload.data() + afterLive, frame.payload.size() - afterLive);
    const std::uint32_t goneRuns = gone.u32();
    const std::size_t files = afterLive + 4 + goneRuns * 24;
    const std::size_t firstFile = files + 4;
    // patched expects the header in front of the payload, so the message is encoded again; frame
    // holds the payload without it.
    auto bytes = proto::encode(proto::Indexed{0, index});
    // A run has its position in the first 8 bytes and its file in the last 4 of 24, at 20. A file
    // has its folder at 0, its name's place at 4 and the mark of a part at 12. File 0 has no file
    // before it, so it cannot be a part of one.
    if (what == 0)
        bytes = patched(bytes, firstRun + 20, 0xFFFFFF, 4);
    else if (what == 1)
        bytes = patched(bytes, firstFile, 5, 4); // file 0's folder is file 5
    else if (what == 2)
        bytes = patched(bytes, firstFile + 4, 0x7FFFFFFF, 4);
    else if (what == 3)
        bytes = patched(bytes, firstRun + 24, 0, 8); // the second run before the first
    else if (what == 5)
        bytes = patched(bytes, firstFile + 12, 1, 1); // file 0 is a part of the file before it
    QVERIFY(!proto::decode<proto::Indexed>(frameOf(bytes)));
}

void TestProtocol::splitsStreams()
{
    // Small frames around a large one (as a file index is), arriving in pieces of every size:
    // a byte at a time, pieces that cut headers, each frame on its own, all at once.
    std::vector<std::uint8_t> large(300000);
    // i * 7 alone repeats every 256 bytes. The slow i / 251 breaks that rhythm, so a stretch lost
    // or moved by 256 bytes is noticed.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    protocol::wire::Encoder e;
    e.blob(large.data(), large.size());
    const std::vector<std::vector<std::uint8_t>> frames = {proto::encode(proto::JobCancel{1}), e.frame(0x7001),
                                                           proto::encode(proto::JobCancel{2}), proto::encode(proto::JobCancel{3})};
    std::vector<std::uint8_t> stream;
    std::vector<std::size_t> frameEnds;
    for (const auto& f : frames) {
        stream.insert(stream.end(), f.begin(), f.end());
        frameEnds.push_back(stream.size());
    }
    // 5 is one byte less than a header, so the first piece already ends inside one. 4099 cuts the
    // large frame at many places and may take in the end of one frame with the start of the next.
    for (const std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4099), std::size_t(0), stream.size()}) {
        protocol::wire::FrameSplitter splitter;
        std::vector<std::uint64_t> cancels;
        int largeSeen = 0;
        auto take = [&] {
            // Drained in a loop, because one piece can complete several frames; when the whole
            // stream comes at once, a single call has to deliver all four.
            while (auto frame = splitter.next()) {
                if (frame->type == 0x7001) {
                    protocol::wire::Decoder d(frame->payload.data(), frame->payload.size());
                    // The blob is the whole payload with no length before it: as many bytes are
                    // read as were written, and done() confirms that nothing is left.
                    QVERIFY(d.bytes(large.size()) == large);
                    QVERIFY(d.done());
                    ++largeSeen;
                } else {
                    const auto cancel = proto::decode<proto::JobCancel>(*frame);
                    // A cancel that does not decode is noted as 0, so it spoils the comparison
                    // with 1, 2, 3 instead of just being absent.
                    cancels.push_back(cancel ? cancel->id : 0);
                }
            }
        };
        std::size_t at = 0;
        for (std::size_t i = 0; at < stream.size(); ++i) {
            // i is used only in the frame-by-frame pass, where each step ends at the next frame's
            // end. Otherwise min keeps the last piece inside the stream.
            const std::size_t end = piece == 0 ? frameEnds[i] : std::min(stream.size(), at + piece); // 0: frame by frame
            splitter.append(stream.data() + at, end - at);
            at = end;
            take();
        }
        QVERIFY((cancels == std::vector<std::uint64_t>{1, 2, 3}));
        QCOMPARE(largeSeen, 1);
    }

    // A length beyond what is ever sent breaks the stream for good.
    protocol::wire::FrameSplitter splitter;
    // Just a header: a length of 2^32 - 1 and type 1. This splitter was given no limits by type,
    // so the general one has to stop it.
    const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
    splitter.append(huge, sizeof huge);
    QVERIFY(!splitter.next());
    QVERIFY(splitter.broken());
}

void TestProtocol::survivesRandomBytes()
{
    // The fixed seed makes each run use the same bytes, so a crash in some round can be repeated.
    QRandomGenerator random(23);
    for (int round = 0; round < 20000; ++round) {
        Frame f;
        // bounded leaves out its upper end, so types run from 1 to 119 and payloads from 0 to 299
        // bytes.
        f.type = static_cast<std::uint16_t>(random.bounded(1, 120));
        f.payload.resize(random.bounded(0, 300));
        for (auto& byte : f.payload)
            byte = static_cast<std::uint8_t>(random.bounded(256));
        anyDecodes(f); // what matters: no crash, no endless loop, no wild allocation
    }
}

namespace {

// A sound start, items and result of each kind of job: a kind added without one does not build.
template <class K> struct Sample;
template <> struct Sample<protocol::jobs::SearchJob> {
    using K = protocol::jobs::SearchJob;
    static K::Params params() { return {{'M', 'Z', 0}, {true, false, false}, false, 4096, 1 << 20}; }
    static K::Items items() { return {}; }
    static K::Result result()
    {
        K::Result r;
        r.hit = 512;
        // The end may not lie before the start, or the decoder refuses the result. The hit at 512
        // is inside the range.
        r.rangeStart = 0;
        r.rangeEnd = 4096;
        r.skippedBytes = 1024;
        return r;
    }
};
template <> struct Sample<protocol::jobs::HashJob> {
    using K = protocol::jobs::HashJob;
    // Keeps to what the decoder asks of a hash job: the end is not before the start, at least one
    // digest is chosen and the fill is not empty.
    static K::Params params() { return {512, 1 << 20, protocol::Sha1 | protocol::Sha256, {0xDE, 0xAD}, true}; }
    static K::Items items() { return {}; }
    static K::Result result()
    {
        K::Result r;
        // A SHA-1 digest has 20 bytes. The length counts: an MD5 of 15 bytes is refused in
        // refusesValuesOutOfRange_data.
        r.sha1.assign(20, 3);
        r.hashedBytes = 4096;
        r.unreadableBlocks = 2;
        r.checksumBlocks = 1;
        return r;
    }
};
template <> struct Sample<protocol::jobs::CompareJob> {
    using K = protocol::jobs::CompareJob;
    static K::Params params()
    {
        K::Params p;
        p.withPeer = true;
        p.request.mode = protocol::CompareRequest::Mode::Whole;
        p.request.leftStart = 1024;
        p.request.leftSize = 1 << 20;
        p.request.rightSize = 1 << 20;
        p.request.withBytes = true;
        p.request.rightUnknown = {{0, 512}, {4096, 8192}};
        return p;
    }
    // One run carries bytes from both sides and the other none, so filled and empty lists both
    // make the trip.
    static K::Items items() { return {{{10, 12, 2, {1, 2, 3}, {1, 9, 9}}, {100, 100, 1, {}, {}}}}; }
    static K::Result result()
    {
        K::Result r;
        r.block = 0;
        r.selectFirst = 10;
        r.selectLast = 12;
        r.rangeEnd = 8192;
        r.leftLength = r.rightLength = 8192;
        r.runs = 2;
        return r;
    }
};
template <> struct Sample<protocol::jobs::ContentJob> {
    using K = protocol::jobs::ContentJob;
    // The unit of 64 KiB is a whole number of pages, and 1 GiB makes 16384 units of it.
    static K::Params params() { return {64 << 10, 1 << 30}; }
    static K::Items items() { return {5, {{protocol::ContentUnit::OneByte, 0xFF, 0, {1, 0}}, {protocol::ContentUnit::Zeros, 0, 0, {}}}}; }
    static K::Result result() { return {7, true, 0}; }
};

template <> struct Sample<protocol::jobs::NextDataJob> {
    using K = protocol::jobs::NextDataJob;
    static K::Params params() { return {77, false, 1 << 20}; }
    static K::Items items() { return {}; }
    static K::Result result() { return {12, 12, 1, 4096, false, 0}; }
};

// Kind K's start, items and result, written, read back and written again: the same bytes, the
// same id, and each refused as any other kind's.
template <class K> void thereAndBack()
{
    using S = Sample<K>;
    // Uses the same id throughout, so an id lost on the way shows in the head and in the bytes
    // written again.
    const auto start = proto::encodeStart<K>(41, S::params());
    const auto head = proto::jobHead(frameOf(start));
    QVERIFY(head && head->id == 41 && head->kind == K::kind);
    const auto params = proto::decodeStart<K>(frameOf(start));
    QVERIFY(params);
    // Encoding the decoded value and comparing bytes needs no equality operator on the parameter
    // types. It also shows that decoding changed nothing that encoding writes.
    QVERIFY(proto::encodeStart<K>(41, *params) == start);
    const auto result = proto::encodeResult<K>(41, S::result());
    const auto answer = proto::decodeAnswer(frameOf(result));
    QVERIFY(answer && std::holds_alternative<proto::ResultOf<K>>(*answer));
    QVERIFY(proto::encodeResult<K>(41, std::get<proto::ResultOf<K>>(*answer).result) == result);
    // Kinds whose Items type is NoItems send only a start and a result. With if constexpr,
    // encodeItems is not even instantiated for them.
    if constexpr (!std::is_same_v<typename K::Items, proto::NoItems>) {
        const auto items = proto::encodeItems<K>(41, S::items());
        const auto told = proto::decodeAnswer(frameOf(items));
        QVERIFY(told && std::holds_alternative<proto::ItemsOf<K>>(*told));
        QVERIFY(proto::encodeItems<K>(41, std::get<proto::ItemsOf<K>>(*told).items) == items);
    }
    std::vector<std::uint8_t> otherKind = start;
    // The kind follows the 8-byte id. The rest of the payload is still K's own, so the changed
    // kind is the only reason for the refusal.
    otherKind[protocol::wire::HeaderSize + 8] = static_cast<std::uint8_t>(K::kind + 1);
    QVERIFY(!proto::decodeStart<K>(frameOf(otherKind)));
}

} // namespace

void TestProtocol::everyJobKindGoesThereAndBack()
{
// A failing QVERIFY returns from thereAndBack for its own kind only, so the kinds after it are
// still tried.
#define THERE_AND_BACK(K) thereAndBack<K>();
    MORVANE_JOB_KINDS(THERE_AND_BACK)
#undef THERE_AND_BACK
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
