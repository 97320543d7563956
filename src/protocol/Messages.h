#pragma once

#include "layout/FileIndex.h"
#include "layout/Structure.h"
#include "layout/VolumeLayout.h"
#include "protocol/Wire.h"
#include "protocol/BlockRead.h"
#include "protocol/Compare.h"
#include "protocol/Content.h"
#include "protocol/Hash.h"
#include "protocol/Search.h"
#include "protocol/jobs/HashJob.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The messages between the window and its reader process. Each is described once, in
// Messages.cpp: its type, the largest payload it may have, and its fields in order with the
// range each may take. encode() and decode() both follow that description, and decode() gives
// nothing unless the payload is whole and every value in range: the window does not trust the
// reader (it parses disks somebody else made), nor the reader the window's bytes.
namespace protocol {

enum class Type : std::uint16_t {
    // window -> reader
    Volume = 1,   // the descriptors come with it (SCM_RIGHTS): the volume's, and one to probe it with
    ReadBlock,
    Probe,
    Index,
    JobStart, // a long job: its kind and the kind's parameters (Job.h)
    JobCancel,
    Save,
    CancelSave,
    DecodeStructure,
    Descriptors, // more descriptors (SCM_RIGHTS) of the volume, sent before Volume
    File,        // the file an image named (its descriptor comes with it), after NeedFile
    SaveWritten,
    PeerVolume, // the other side of a comparison (its descriptors come with it)
    DropPeer,   // the comparison has ended: the other volume is let go of
    Fingerprint,
    // reader -> window
    Ready = 100,
    Block,
    Layout,
    LayoutFailed,
    IndexStarted,
    IndexProgress,
    Indexed,
    IndexProblem,
    IndexEnded,
    JobProgress,
    JobUnreadable,
    JobItems,  // what a job has found so far (Job.h)
    JobResult, // its end (Job.h)
    ReadsWaiting,
    SaveData,
    SaveMarked,
    SaveFinished,
    Unreadable,
    StructureAt,
    Lost,
    NeedFile,
    PeerReady,
    FingerprintTaken,
    // The reader's first message, before anything is asked of it; its number stays the same in
    // every build, so that a reader of another build can be told apart.
    Hello = 200,
};

// The largest payload a message of `type` may have: each is given what its largest sound
// content needs, so that the other side cannot make this one buffer more; 0 for a type there is
// none of.
std::uint32_t maxPayload(std::uint16_t type);

// Which build this is: a reader is only taken when it says the window's own.
const std::string& buildId();

// The reader's first message: which build it is of, and which layers of its lock-down hold. A
// reader whose lock-down is incomplete says so and then ends: it serves nothing.
struct Hello {
    std::string buildId;
    bool noNewPrivileges = false;
    bool capabilitiesDropped = false;
    std::int32_t landlockAbi = 0; // the kernel's Landlock version, 0 when it has none
    bool landlock = false;        // no file rights left (where the kernel has Landlock)
    bool seccomp = false;
    bool limits = false;
    std::string problem;          // what could not be set up

    bool complete() const
    {
        return noNewPrivileges && capabilitiesDropped && seccomp && limits && (landlock || landlockAbi == 0);
    }
};

// More descriptors of the volume (they come with it), sent before VolumeMessage.
struct Descriptors {
};

// The file an image named (its descriptor comes with it), after NeedFile.
struct FileMessage {
};

// Sent with the descriptors: what they are.
struct VolumeMessage {
    enum class Kind : std::uint8_t { File = 0, Network = 1 };
    bool withProbeDescriptor = false; // a second descriptor, read through the page cache
    Kind kind = Kind::File; // Network: no descriptor comes; the disk socket leads to an NBD server
    std::uint32_t segments = 0; // further files of the same image, after the first descriptors
    std::string exportName;     // Network: the export asked for
};
constexpr std::uint32_t MaxSegments = 1000;

// The reader has the volume.
struct Ready {
    std::int64_t size = -1;    // the volume's size in bytes, -1 when it has none
    std::int32_t sectorSize = 0;
    std::int32_t directError = 0; // why direct reads were refused at the start, or 0
    std::string format;       // what the file holds ("E01"), empty for the disk's bytes as they are
    bool needsServer = false; // a virtual machine's disk: read it through qemu-nbd (format says which)
    std::string problem;      // why the image cannot be read (size is then -1)
    std::string way;          // how the reader reads an image that no library reads ("its VDI block map"), or empty
};

// The disk cannot be read any more: its connection is gone.
struct Lost {
    std::string reason;
};

// A virtual machine's disk names another file it needs (an extent, a backing file), as it
// names it; the window opens it (or refuses) and sends it as File.
struct NeedFile {
    std::string name;
};
constexpr std::size_t MaxFileName = 4096;

// Channels of block reads: each has its own newest request. A comparison shows a block of each
// side; both may be of one volume.
enum class Channel : std::uint8_t { Grid = 0, Inspector = 1, CompareLeft = 2, CompareRight = 3 };
constexpr int ChannelCount = 4;

struct ReadBlock {
    Channel channel = Channel::Grid;
    std::uint64_t request = 0;
    std::int64_t number = 0;
    bool bypassCache = false;
};

struct Block {
    Channel channel = Channel::Grid;
    std::uint64_t request = 0;
    protocol::BlockRead read;
    std::int64_t size = -1; // the volume's size now (a file may grow)
};

struct Probe {
    std::int64_t size = 0;
};

struct LayoutFailed {
    std::string reason;
};

struct Index {
    struct FileSystem {
        std::uint32_t id = 0;  // the window's name for it
        layout::Region region; // a Region::Kind::FileSystem
    };
    std::int64_t size = 0;
    std::vector<FileSystem> fileSystems;
};

struct IndexStarted {
    std::uint32_t id = 0;
};

struct IndexProgress {
    std::uint32_t id = 0;
    std::int32_t percent = 0;
};

struct IndexEnded {
    std::uint32_t id = 0;
    bool ok = false; // a complete index was sent
};

// A line about what indexing could not read.
struct IndexProblem {
    std::string text;
};

// How indexing of one file system goes, as the three messages above tell it.
struct IndexStep {
    std::uint32_t id = 0;
    std::int32_t percent = 0;
    bool ok = false;
};

struct Indexed {
    std::uint32_t id = 0;
    std::shared_ptr<const layout::FileSystemIndex> index;
};

// Whether the grid's newest request waits because every reader thread is stuck in a read.
struct ReadsWaiting {
    bool waiting = false;
};

// Saving blocks: the areas of the range that are not saved yet, each with what is known of it
// ('?' not tried, '*' not trimmed, '/' not scraped, '-' bad), in order and apart. The reader
// reads them the way rescue tools do and tells what it read (SaveData, for the window to write)
// and what it found unreadable (SaveMarked).
struct SaveArea {
    std::int64_t pos = 0;
    std::int64_t size = 0;
    char status = '?';
};

struct Save {
    std::uint64_t id = 0;
    std::int64_t size = 0; // the volume's size
    std::vector<SaveArea> areas;
    std::uint8_t retries = 1; // reads more of each sector still bad at the end
    // The range saved, [hashFrom, hashTo), whose SHA-256 the save takes as it reads (hashFrom
    // -1: none), and the fill its bad sectors are written with.
    std::int64_t hashFrom = -1;
    std::int64_t hashTo = 0;
    std::vector<std::uint8_t> fill{0};
};

struct CancelSave {
    std::uint64_t id = 0;
};

// The window has written the first `bytes` of the SaveData bytes it was sent for save `id`
// (counting those it had no need to write): the reader reads on only while it is at most
// MaxSaveAhead bytes ahead, so that what waits to be written stays small.
struct SaveWritten {
    std::uint64_t id = 0;
    std::int64_t bytes = 0;
};

// The most bytes of one SaveData.
constexpr std::size_t MaxSaveChunk = 4u << 20;
constexpr std::int64_t MaxSaveAhead = 32 << 20;

struct SaveData {
    std::uint64_t id = 0;
    std::int64_t pos = 0;
    std::vector<std::uint8_t> bytes;
};

struct SaveMarked {
    std::uint64_t id = 0;
    SaveArea area; // status '*', '/' or '-'
};

struct SaveFinished {
    std::uint64_t id = 0;
    std::int32_t error = 0; // the save could not go on: the system error number
    bool cancelled = false;
    // The SHA-256 of the range saved, as read from the source, when it was read whole and in
    // order; else empty.
    std::vector<std::uint8_t> sha256;
};

// Blocks a parser (the index) could not read: blocks first to last, and why.
struct Unreadable {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int32_t error = 0;
};

// The structure at a block, decoded field by field (the newest request wins).
// The structure panel asks on the Grid channel, a comparison on its sides': each channel has
// its own newest request.
struct DecodeStructure {
    std::uint64_t id = 0;
    std::int64_t block = 0;
    Channel channel = Channel::Grid;
};

struct StructureAt {
    std::uint64_t id = 0;
    std::int64_t block = 0;
    std::optional<layout::DecodedStructure> structure; // none: no structure the layout knows is there
    Channel channel = Channel::Grid;
};

// The most a decoded structure may be: bytes covered, fields.
constexpr std::uint32_t MaxStructureBytes = 4u << 20;
constexpr std::size_t MaxStructureFields = 4096;

// Longest texts taken: names and reasons are short; a line about what could not be read may
// quote a path.
constexpr std::size_t MaxText = 64 * 1024;

// Comparing: the other volume of a comparison, read by this reader beside its own. Its
// descriptors come with it: the volume's, then the further files of a split image. A new one
// takes the place of the last.
struct PeerVolume {
    std::uint32_t segments = 0;
};

// The other volume is there (or why it cannot be read here).
struct PeerReady {
    std::int64_t size = -1;
    std::int32_t sectorSize = 0;
    std::string format;  // what the file holds ("E01"), empty for the bytes as they are
    std::string problem; // why it cannot be read (size is then -1)
};

struct DropPeer {};

// What tells this disk from others, for keeping what the user notes of it: a digest of its
// first and last MiB, and the ids its partition table gives it.
struct Fingerprint {
    std::uint64_t id = 0;
};

struct FingerprintTaken {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> edges;   // SHA-256 of the first MiB, then the last (empty: unreadable)
    std::vector<std::uint8_t> gptGuid; // the GPT header's disk GUID, as stored (empty: none)
    bool hasMbrSignature = false;      // a DOS table (not a protective one) and its disk signature
    std::uint32_t mbrSignature = 0;
};

// The longest fill pattern.
constexpr std::size_t MaxFill = jobs::HashJob::MaxFill;

// The fixed messages of the job family (Job.h): a job cancelled, how far it has got, what it
// could not read.
struct JobCancel {
    std::uint64_t id = 0;
};

struct JobProgress {
    std::uint64_t id = 0;
    std::int64_t done = 0;     // bytes gone through
    std::int64_t position = 0; // the offset reached
};

struct JobUnreadable {
    std::uint64_t id = 0;
    Side side = Side::Left; // a comparison's side; Left for a job of one volume
    std::int64_t first = 0; // blocks (a comparison's relative to its side's start)
    std::int64_t last = 0;
    std::int32_t error = 0;
};

// Every message there is, each of its own type.
#define MORVANE_PROTOCOL_MESSAGES(X)                                                                                   \
    X(Hello) X(VolumeMessage) X(Descriptors) X(FileMessage) X(NeedFile) X(Ready) X(Lost) X(ReadBlock) X(Block)          \
    X(Probe) X(layout::VolumeLayout) X(LayoutFailed) X(Index) X(IndexStarted) X(IndexProgress) X(IndexEnded)           \
    X(Indexed) X(IndexProblem) X(JobCancel) X(JobProgress) X(JobUnreadable) X(ReadsWaiting) X(Save) X(CancelSave)      \
    X(SaveWritten) X(SaveData) X(SaveMarked) X(SaveFinished) X(Unreadable) X(DecodeStructure) X(StructureAt)          \
    X(PeerVolume) X(PeerReady) X(DropPeer) X(Fingerprint) X(FingerprintTaken)

// The frame of a message (any of the structs above, or a layout::VolumeLayout).
template <class M> std::vector<std::uint8_t> encode(const M& message);
// The message of type M in `frame`: nothing when the frame is of another type, cut short, has
// bytes left over or a value out of range. A Hello of another build is taken whole but for its
// build id: what follows is another build's to describe.
template <class M> std::optional<M> decode(const wire::Frame& frame);

// The frame of SaveData, its bytes copied once, straight into it (a save sends many MiB).
std::vector<std::uint8_t> encodeSaveData(std::uint64_t id, std::int64_t pos, const std::uint8_t* bytes, std::size_t size);

// Reads and writes a file system's index, whose lists are its own (FileIndex.h lets it in).
// What lookups rely on is checked: every run names a file that exists, every name lies in the
// names, folders come before what they hold, runs are sorted.
class IndexCodec {
public:
    template <class V, class I> static void fields(V& v, I& index);
};

} // namespace protocol
