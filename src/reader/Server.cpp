#include "reader/Server.h"

#include "core/ByteSearch.h"
#include "parsers/LayoutProbe.h"
#include "parsers/StructureDecoders.h"
#include "parsers/index/Index.h"
#include "platform/VolumeFile.h"
#include "protocol/Messages.h"
#include "reader/BlockReader.h"
#include "reader/sources/EwfImage.h"
#include "reader/ImageFormat.h"
#include "reader/ImageProbe.h"
#include "reader/sources/NbdDisk.h"
#include "core/BlockMath.h"
#include "reader/HashRun.h"
#include "reader/Rescue.h"
#include "reader/sources/SparseImage.h"
#include "reader/sources/VmImage.h"
#include "reader/engine/Jobs.h"
#include "reader/jobs/Runner.h"
#include "reader/engine/Threads.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace reader {

namespace proto = protocol;

namespace {

// How often the progress of a search is told.
constexpr int ProgressMs = 200;
// How long the end of the process waits for its threads to finish what they were doing.
constexpr auto StopWait = std::chrono::milliseconds(200);
// Descriptors that may come with one message (the kernel's own limit is 253).
constexpr std::size_t MaxDescriptorsAtOnce = 253;
// Files a virtual machine's disk may name (its extents, its chain of backing files).
constexpr std::size_t MaxImageFiles = 1001;

// The socket's sending side, shared by every thread that answers: one thread sends, from two
// queues. What answers the user at once (a block for the grid, a structure, a search's progress
// and end) goes before the long streams of work in the background (a save's data, the layout,
// an index), each of which keeps its own order; so a block answer waits at most for the frame
// being sent, never behind a save's queued 4 MiB frames. A stream that runs ahead of the window
// waits for room.
class Outbox {
public:
    explicit Outbox(int fd)
        : fd(fd)
    {
        engine::Threads::shared().run([this] { run(); });
    }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void send(std::vector<std::uint8_t> frame)
    {
        const bool urgent = frame.size() >= 6 && urgentType(static_cast<std::uint16_t>(frame[4] | (frame[5] << 8)));
        std::unique_lock lock(mutex);
        if (!urgent) {
            // Room for a frame of a stream: below the bound, or an empty queue for one larger.
            roomMade.wait(lock, [&] { return backgroundBytes == 0 || backgroundBytes + frame.size() <= MaxBackgroundBytes; });
            backgroundBytes += frame.size();
            background.push_back(std::move(frame));
        } else {
            now.push_back(std::move(frame));
        }
        waiting.notify_one();
    }

    // Sends what is queued, then ends the sending thread.
    void stop()
    {
        std::lock_guard lock(mutex);
        stopping = true;
        waiting.notify_one();
    }

    // Waits until everything queued has been sent.
    void flush()
    {
        std::unique_lock lock(mutex);
        roomMade.wait(lock, [&] { return now.empty() && background.empty() && !sending; });
    }

private:
    static constexpr std::size_t MaxBackgroundBytes = 16u << 20;

    static bool urgentType(std::uint16_t type)
    {
        switch (static_cast<proto::Type>(type)) {
        case proto::Type::SaveData:
        case proto::Type::SaveMarked:
        case proto::Type::SaveFinished:
        case proto::Type::Layout:
        case proto::Type::LayoutFailed:
        case proto::Type::IndexStarted:
        case proto::Type::IndexProgress:
        case proto::Type::Indexed:
        case proto::Type::IndexProblem:
        case proto::Type::IndexEnded:
        case proto::Type::JobItems:
            return false;
        default:
            return true;
        }
    }

    void run()
    {
        for (;;) {
            std::vector<std::uint8_t> frame;
            {
                std::unique_lock lock(mutex);
                sending = false;
                roomMade.notify_all();
                waiting.wait(lock, [&] { return stopping || !now.empty() || !background.empty(); });
                if (now.empty() && background.empty())
                    return;
                std::deque<std::vector<std::uint8_t>>& from = !now.empty() ? now : background;
                frame = std::move(from.front());
                from.pop_front();
                if (&from == &background)
                    backgroundBytes -= frame.size();
                sending = true;
                roomMade.notify_all();
            }
            std::size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    ::_exit(0); // the window has gone: nobody to answer
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable waiting;  // for the sender: something to send
    std::condition_variable roomMade; // for those who queue: room, or all sent
    std::deque<std::vector<std::uint8_t>> now;
    std::deque<std::vector<std::uint8_t>> background;
    std::size_t backgroundBytes = 0;
    bool sending = false;
    bool stopping = false;
};

struct ParserJob {
    std::variant<proto::Probe, proto::Index> what;
};

// The long jobs that are not of the job family, beside its kinds (which are 1 to 255).
enum OwnJob : int { SaveJob = 1000 };

// A save's own state beside its job: the SaveData bytes sent, and those the window has
// written; reading waits while it is too far ahead.
struct SaveFlow {
    std::mutex mutex;
    std::condition_variable writtenOrCancelled;
    std::int64_t sent = 0;
    std::int64_t written = 0;
};

} // namespace

struct Server::State {
    State(int socket, SandboxState sandbox, int probeCopy)
        : socket(socket)
        , sandbox(std::move(sandbox))
        , probeCopy(probeCopy)
        , outbox(socket)
    {
        for (const jobs::Runner& runner : runners)
            jobs.define(runner.kind, runner.rules);
        jobs.define(SaveJob, {1, engine::Jobs::When::OneAtATime});
    }

    const int socket;
    const SandboxState sandbox;
    const int probeCopy;
    std::atomic<bool> lostTold{false};
    Outbox outbox;
    protocol::wire::FrameSplitter splitter{proto::maxPayload};
    std::vector<int> received; // descriptors that came with the bytes not yet taken
    std::shared_ptr<const reader::VolumeHandle> volume;
    int probeFd = -1;
    std::array<std::unique_ptr<reader::BlockReader>, proto::ChannelCount> readers;
    const std::vector<jobs::Runner>& runners = jobs::allRunners();
    engine::Jobs jobs{[this](std::vector<std::uint8_t> frame) { outbox.send(std::move(frame)); }};
    std::shared_ptr<SaveFlow> saveFlow; // the latest save's
    std::shared_ptr<const reader::VolumeHandle> peer; // the other side of a comparison
    bool readsWaiting = false; // as last told
    std::atomic<bool> stopping{false}; // the parser ends, an index under way stops
    bool structureStopping = false; // guarded by structureMutex: the structure decoder ends

    // The parser thread and its queue.
    std::mutex jobsMutex;
    std::condition_variable jobsReady;
    std::deque<ParserJob> parserJobs;

    // The structure decoder's thread: the newest request, and the layout found.
    std::mutex structureMutex;
    std::condition_variable structureWanted;
    std::array<std::optional<proto::DecodeStructure>, proto::ChannelCount> structureRequests; // by channel
    std::shared_ptr<const layout::VolumeLayout> knownLayout;
    std::vector<std::shared_ptr<const layout::FileSystemIndex>> knownIndexes; // for the blocks of folders

    int serveRequests(); // until the socket closes or a request cannot be taken: the status to end with
    void stop();         // cancels every job, ends the threads
    bool receive(); // false once the socket has closed
    bool handle(const protocol::wire::Frame& frame);
    bool takeVolume(const proto::VolumeMessage& message);
    bool cannotRead(const std::string& problem);
    bool assembleImage(); // opens a virtual machine's disk with the files it has, or asks for the next
    bool takeFile();
    bool serve(); // the volume is there: readers for it, and Ready
    proto::Ready ready;
    bool assembling = false;
    ImageFormat imageFormat = ImageFormat::Raw;
    std::vector<int> imageFiles; // the image's file, then those it named
    void tellLost(int error); // after a read failed: says once that the connection is gone
    bool startJob(const protocol::wire::Frame& frame); // false when the frame is not sound
    void startSave(const proto::Save& request);
    bool takePeer(const proto::PeerVolume& message);
    void tellProgress();
    void parse(); // the parser thread
    void probe(const proto::Probe& job);
    void index(const proto::Index& job);
    void decodeStructures(); // the structure decoder's thread
};

Server::Server(int socket, SandboxState sandbox, int probeCopy)
    : state(std::make_unique<State>(socket, std::move(sandbox), probeCopy))
{
}

Server::~Server() = default;

int Server::run()
{
    // Before anything else, the window hears which build this is and what holds; a reader
    // whose lock-down is incomplete serves nothing.
    proto::Hello hello;
    hello.buildId = proto::buildId();
    hello.noNewPrivileges = state->sandbox.noNewPrivileges;
    hello.capabilitiesDropped = state->sandbox.capabilitiesDropped;
    hello.landlockAbi = static_cast<std::int32_t>(state->sandbox.landlockAbi);
    hello.landlock = state->sandbox.landlock;
    hello.seccomp = state->sandbox.seccomp;
    hello.limits = state->sandbox.limits;
    hello.problem = state->sandbox.problem;
    state->outbox.send(proto::encode(hello));
    if (!hello.complete()) {
        state->outbox.flush();
        return 3;
    }
    // The parser thread waits for its first job.
    engine::Threads::shared().run([this] { state->parse(); });
    engine::Threads::shared().run([this] { state->decodeStructures(); });

    const int status = state->serveRequests();
    state->stop();
    return status;
}

int Server::State::serveRequests()
{
    for (;;) {
        pollfd watched{socket, POLLIN, 0};
        const int ready = ::poll(&watched, 1, ProgressMs);
        if (ready < 0 && errno != EINTR)
            return 0;
        if (ready > 0) {
            if (!receive())
                return 0;
            while (std::optional<protocol::wire::Frame> frame = splitter.next()) {
                if (!handle(*frame)) {
                    std::fprintf(stderr, "morvane-reader: a request of type %u cannot be taken\n", frame->type);
                    return 2;
                }
            }
            if (splitter.broken())
                return 2;
        }
        tellProgress();
    }
}

void Server::State::stop()
{
    // The jobs end soon after they are cancelled; a thread stuck in a read of a failing disk
    // cannot be waited for, and ends with the process.
    jobs.cancelAll();
    {
        std::lock_guard lock(jobsMutex);
        stopping = true;
    }
    jobsReady.notify_all();
    {
        std::lock_guard lock(structureMutex);
        structureStopping = true;
    }
    structureWanted.notify_all();
    outbox.stop();
    engine::Threads::shared().stop(StopWait);
}

bool Server::State::receive()
{
    std::uint8_t buffer[64 * 1024];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(MaxDescriptorsAtOnce * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            received.push_back(fd);
        }
    }
    splitter.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool Server::State::handle(const protocol::wire::Frame& frame)
{
    switch (static_cast<proto::Type>(frame.type)) {
    case proto::Type::Volume:
        if (auto message = proto::decode<proto::VolumeMessage>(frame))
            return takeVolume(*message);
        return false;
    case proto::Type::File:
        return proto::decode<proto::FileMessage>(frame) && takeFile();
    case proto::Type::Descriptors:
        // They are kept with the others until the volume message says what they are.
        return proto::decode<proto::Descriptors>(frame) && !volume && received.size() <= proto::MaxSegments + 2;
    case proto::Type::ReadBlock: {
        auto request = proto::decode<proto::ReadBlock>(frame);
        if (!request || !volume)
            return false;
        readers[static_cast<std::size_t>(request->channel)]->request(request->number, request->bypassCache,
                                                                      request->request);
        tellProgress(); // a request that must wait for a stuck read is told at once
        return true;
    }
    case proto::Type::Probe:
    case proto::Type::Index: {
        ParserJob job;
        if (auto probe = proto::decode<proto::Probe>(frame))
            job.what = *probe;
        else if (auto index = proto::decode<proto::Index>(frame))
            job.what = *index;
        else
            return false;
        if (!volume)
            return false;
        {
            std::lock_guard lock(jobsMutex);
            parserJobs.push_back(std::move(job));
        }
        jobsReady.notify_one();
        return true;
    }
    case proto::Type::Layout: {
        // The layout a reader before this one found, for decoding structures by.
        auto told = proto::decode<layout::VolumeLayout>(frame);
        if (!told)
            return false;
        std::lock_guard lock(structureMutex);
        knownLayout = std::make_shared<const layout::VolumeLayout>(std::move(*told));
        return true;
    }
    case proto::Type::DecodeStructure: {
        auto request = proto::decode<proto::DecodeStructure>(frame);
        if (!request || !volume)
            return false;
        {
            std::lock_guard lock(structureMutex);
            // The newest of its channel wins: one still waiting there is dropped.
            structureRequests[static_cast<std::size_t>(request->channel)] = *request;
        }
        structureWanted.notify_one();
        return true;
    }
    case proto::Type::JobStart:
        return volume && startJob(frame);
    case proto::Type::JobCancel: {
        auto cancel = proto::decode<proto::JobCancel>(frame);
        if (!cancel)
            return false;
        // Only a job of the family: a save has ids of its own.
        for (const jobs::Runner& runner : runners)
            jobs.cancel(runner.kind, cancel->id);
        return true;
    }
    case proto::Type::Save: {
        auto request = proto::decode<proto::Save>(frame);
        if (!request || !volume)
            return false;
        startSave(*request);
        return true;
    }
    case proto::Type::CancelSave: {
        auto id = proto::decode<proto::CancelSave>(frame);
        if (!id)
            return false;
        jobs.cancel(SaveJob, id->id);
        return true;
    }
    case proto::Type::SaveWritten: {
        auto written = proto::decode<proto::SaveWritten>(frame);
        if (!written)
            return false;
        const std::shared_ptr<engine::Job> save = jobs.latest(SaveJob);
        if (save && save->id == written->id && saveFlow) {
            std::lock_guard lock(saveFlow->mutex);
            saveFlow->written = std::max(saveFlow->written, written->bytes);
            saveFlow->writtenOrCancelled.notify_all();
        }
        return true;
    }
    case proto::Type::PeerVolume: {
        auto message = proto::decode<proto::PeerVolume>(frame);
        return message && volume && takePeer(*message);
    }
    case proto::Type::DropPeer:
        // A comparison under way keeps its own hold until it ends.
        if (!proto::decode<proto::DropPeer>(frame))
            return false;
        peer.reset();
        return true;
    case proto::Type::Fingerprint: {
        auto asked = proto::decode<proto::Fingerprint>(frame);
        if (!asked || !volume)
            return false;
        // A few reads: on a thread of its own, so that a stuck disk holds up nothing else.
        engine::Threads::shared().run([this, id = asked->id, source = volume] {
            const reader::Fingerprint print = reader::takeFingerprint(*source);
            outbox.send(proto::encode(proto::FingerprintTaken{id, print.edges, print.gptGuid, print.hasMbrSignature, print.mbrSignature}));
        });
        return true;
    }
    default:
        return false;
    }
}


bool Server::State::takeVolume(const proto::VolumeMessage& message)
{
    const std::size_t wanted = message.kind == proto::VolumeMessage::Kind::Network
                                   ? 0 // the connection is the disk socket
                                   : (message.withProbeDescriptor ? 2 : 1) + message.segments;
    if (volume || received.size() != wanted)
        return false;
    std::vector<int> given;
    given.swap(received);
    ready = proto::Ready{};
    if (message.kind == proto::VolumeMessage::Kind::Network) {
        std::string problem;
        std::unique_ptr<NbdDisk> disk = NbdDisk::open(DiskSocket, message.exportName, problem);
        if (!disk)
            return cannotRead(problem);
        volume = std::make_shared<reader::VolumeHandle>(std::move(disk));
        return serve();
    }
    const ImageFormat format = formatOfFile(given[0]);
    const std::size_t firstSegment = message.withProbeDescriptor ? 2 : 1;
    if (format == ImageFormat::Ewf) {
        std::vector<int> segments{given[0]};
        segments.insert(segments.end(), given.begin() + static_cast<std::ptrdiff_t>(firstSegment), given.end());
        if (message.withProbeDescriptor)
            ::close(given[1]);
        std::string problem;
        std::unique_ptr<EwfImage> image = EwfImage::open(segments, problem);
        ready.format = formatName(format);
        if (!image)
            return cannotRead(problem);
        volume = std::make_shared<reader::VolumeHandle>(std::move(image));
        return serve();
    }
    for (std::size_t i = firstSegment; i < given.size(); ++i)
        ::close(given[i]);
    if (format != ImageFormat::Raw) {
        // A virtual machine's disk: read here when its library can, asking the window for the
        // files it names one by one; else served by qemu-nbd to another reader.
        if (message.withProbeDescriptor)
            ::close(given[1]);
        ready.format = formatName(format);
        // A VDI or a dynamic VHD is read here from its table; anything else by its library.
        if (SparseImage::Opening sparse = SparseImage::open(format, given[0]); !sparse.notHere) {
            if (!sparse.image) {
                ::close(given[0]);
                return cannotRead(sparse.problem);
            }
            ready.way = sparse.image->way();
            volume = std::make_shared<reader::VolumeHandle>(std::move(sparse.image));
            return serve();
        }
        imageFormat = format;
        imageFiles = {given[0]};
        assembling = true;
        return assembleImage();
    }
    volume = std::make_shared<reader::VolumeHandle>(given[0]);
    if (message.withProbeDescriptor)
        probeFd = given[1];
    return serve();
}

bool Server::State::cannotRead(const std::string& problem)
{
    // An image that cannot be read is said in the answer; the window asks nothing more of it.
    ready.problem = problem;
    outbox.send(proto::encode(ready));
    return true;
}

bool Server::State::assembleImage()
{
    // As many handles as a search has reading threads.
    const int lanes = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    VmImage::Opening opening = VmImage::open(imageFormat, imageFiles, lanes);
    if (opening.image) {
        assembling = false;
        imageFiles.clear();
        volume = std::make_shared<reader::VolumeHandle>(std::move(opening.image));
        return serve();
    }
    if (!opening.needs.empty()) {
        outbox.send(proto::encode(proto::NeedFile{opening.needs}));
        return true;
    }
    assembling = false;
    for (int fd : imageFiles)
        ::close(fd);
    imageFiles.clear();
    if (opening.otherWay && !qemuDriver(imageFormat).empty()) {
        // The window serves it through qemu-nbd and starts another reader for that.
        ready.needsServer = true;
        outbox.send(proto::encode(ready));
        return true;
    }
    return cannotRead(opening.problem);
}

bool Server::State::takeFile()
{
    // One descriptor: the file the image named, as the window opened it.
    if (!assembling || received.size() != 1 || imageFiles.size() >= MaxImageFiles)
        return false;
    imageFiles.push_back(received.front());
    received.clear();
    return assembleImage();
}

bool Server::State::serve()
{
    for (std::size_t channel = 0; channel < readers.size(); ++channel) {
        readers[channel] = std::make_unique<reader::BlockReader>(
            volume, [this, channel](const reader::BlockReader::Answer& answer) {
                proto::Block block;
                block.channel = static_cast<proto::Channel>(channel);
                block.request = answer.request;
                block.read = answer.read;
                std::int64_t size = -1;
                if (volume->size(size))
                    block.size = size;
                outbox.send(proto::encode(block));
                tellLost(answer.read.error);
            });
    }
    std::int64_t size = -1;
    if (volume->size(size))
        ready.size = size;
    ready.sectorSize = volume->sectorSize();
    ready.directError = volume->directError();
    outbox.send(proto::encode(ready));
    return true;
}

void Server::State::tellLost(int error)
{
    if (error == 0 || !volume->image() || lostTold.load())
        return;
    const std::string why = volume->image()->lost();
    if (!why.empty() && !lostTold.exchange(true))
        outbox.send(proto::encode(proto::Lost{why}));
}

void Server::State::startSave(const proto::Save& request)
{
    std::vector<core::RescueMap::Area> pending;
    pending.reserve(request.areas.size());
    for (const proto::SaveArea& a : request.areas)
        pending.push_back({a.pos, a.size, static_cast<core::RescueMap::Status>(a.status)});
    auto digest = request.hashFrom >= 0 ? std::make_shared<SaveDigest>(request.hashFrom, request.hashTo, request.fill) : nullptr;
    auto flow = std::make_shared<SaveFlow>();
    const auto body = [this, flow, pending = std::move(pending), size = request.size, retries = request.retries,
                       source = volume, digest](engine::Job& job) {
        RescueSource from;
        from.unit = source->readsDirectly() && source->sectorSize() > 0 ? source->sectorSize() : blockmath::BlockSize;
        from.read = [&source](std::int64_t offset, std::uint8_t* buffer, std::size_t length, std::size_t& count) {
            const VolumeHandle::SpanRead read = source->readSpan(offset, buffer, length);
            count = read.count;
            return read.error;
        };
        RescueCallbacks told;
        told.saved = [this, &job, flow, digest](std::int64_t pos, const std::uint8_t* bytes, std::size_t size) {
            if (digest)
                digest->saved(pos, bytes, size);
            outbox.send(proto::encodeSaveData(job.id, pos, bytes, size));
            std::unique_lock lock(flow->mutex);
            flow->sent += static_cast<std::int64_t>(size);
            flow->writtenOrCancelled.wait(lock, [&] { return flow->sent - flow->written <= proto::MaxSaveAhead || job.cancel.load(); });
        };
        told.marked = [this, &job, digest](const core::RescueMap::Area& a) {
            if (digest)
                digest->marked(a);
            outbox.send(proto::encode(proto::SaveMarked{job.id, {a.pos, a.size, static_cast<char>(a.status)}}));
        };
        const RescueOutcome outcome = rescue(from, size, pending, retries, job.cancel, told);
        std::vector<std::uint8_t> sha256;
        if (digest && outcome.error == 0 && !outcome.cancelled)
            sha256 = digest->digest();
        return proto::encode(proto::SaveFinished{job.id, outcome.error, outcome.cancelled, std::move(sha256)});
    };
    // One save at a time: a second, while the first still reads (it may be stuck in a read of
    // a failing disk), is refused.
    const auto woken = [flow] {
        std::lock_guard lock(flow->mutex);
        flow->writtenOrCancelled.notify_all();
    };
    if (!jobs.start(SaveJob, request.id, body, woken)) {
        outbox.send(proto::encode(proto::SaveFinished{request.id, EBUSY, false, {}}));
        return;
    }
    saveFlow = flow;
}

bool Server::State::takePeer(const proto::PeerVolume& message)
{
    if (received.size() != 1 + message.segments)
        return false;
    std::vector<int> given;
    given.swap(received);
    peer.reset();
    proto::PeerReady answer;
    const ImageFormat format = formatOfFile(given[0]);
    if (format == ImageFormat::Ewf) {
        std::unique_ptr<EwfImage> image = EwfImage::open(given, answer.problem);
        answer.format = formatName(format);
        if (image)
            peer = std::make_shared<reader::VolumeHandle>(std::move(image));
    } else {
        for (std::size_t i = 1; i < given.size(); ++i)
            ::close(given[i]);
        if (format == ImageFormat::Raw) {
            peer = std::make_shared<reader::VolumeHandle>(given[0]);
        } else {
            // A virtual machine's disk asks for the files it names as it is opened: it is
            // compared from its own reader, with this volume as the other side.
            ::close(given[0]);
            answer.format = formatName(format);
            answer.problem = "a virtual machine's disk is compared from its own reader";
        }
    }
    std::int64_t size = -1;
    if (peer && peer->size(size))
        answer.size = size;
    if (peer)
        answer.sectorSize = peer->sectorSize();
    else if (answer.problem.empty())
        answer.problem = "it cannot be read";
    outbox.send(proto::encode(answer));
    return true;
}

bool Server::State::startJob(const protocol::wire::Frame& frame)
{
    const std::optional<proto::JobHead> head = proto::jobHead(frame);
    if (!head)
        return false;
    const auto runner = std::find_if(runners.begin(), runners.end(), [&](const jobs::Runner& r) { return r.kind == head->kind; });
    if (runner == runners.end())
        return false;
    jobs::Context context;
    context.volume = volume;
    context.peer = peer;
    context.send = [this](std::vector<std::uint8_t> frame) { outbox.send(std::move(frame)); };
    context.flush = [this] { outbox.flush(); };
    std::optional<jobs::Runner::Prepared> prepared = runner->prepare(frame, context);
    if (!prepared)
        return false;
    if (!jobs.start(head->kind, head->id, std::move(prepared->body)))
        outbox.send(std::move(prepared->refused));
    return true;
}

void Server::State::tellProgress()
{
    const bool waiting = volume && readers[0]->waiting();
    if (waiting != readsWaiting) {
        readsWaiting = waiting;
        outbox.send(proto::encode(proto::ReadsWaiting{waiting}));
    }
    for (const jobs::Runner& runner : runners) {
        const std::shared_ptr<engine::Job> job = runner.tellsProgress ? jobs.latest(runner.kind) : nullptr;
        if (job && job->running())
            outbox.send(proto::encode(proto::JobProgress{job->id, job->progress.done.load(std::memory_order_relaxed),
                                                         job->progress.position.load(std::memory_order_relaxed)}));
    }
}

void Server::State::parse()
{
    for (;;) {
        ParserJob job;
        {
            std::unique_lock lock(jobsMutex);
            jobsReady.wait(lock, [this] { return stopping || !parserJobs.empty(); });
            if (stopping)
                return;
            job = std::move(parserJobs.front());
            parserJobs.pop_front();
        }
        if (const auto* probeJob = std::get_if<proto::Probe>(&job.what))
            probe(*probeJob);
        else
            index(std::get<proto::Index>(job.what));
    }
}

void Server::State::probe(const proto::Probe& job)
{
    if (probeFd < 0 && !(volume->image() && probeCopy >= 0)) {
        outbox.send(proto::encode(proto::LayoutFailed{"there is no descriptor to probe it with"}));
        return;
    }
    int error = 0;
    const layout::VolumeLayout found = volume->image() ? probeImage(probeCopy, *volume, job.size, &error)
                                                       : layout::probe(probeFd, job.size, &error);
    if (error != 0) {
        outbox.send(proto::encode(proto::LayoutFailed{std::strerror(error)}));
        return;
    }
    {
        std::lock_guard lock(structureMutex);
        knownLayout = std::make_shared<const layout::VolumeLayout>(found);
    }
    outbox.send(proto::encode(found));
}

void Server::State::decodeStructures()
{
    for (;;) {
        proto::DecodeStructure request;
        std::shared_ptr<const layout::VolumeLayout> layout;
        {
            std::unique_lock lock(structureMutex);
            const auto waiting = [this] {
                return std::find_if(structureRequests.begin(), structureRequests.end(),
                                    [](const auto& r) { return r.has_value(); });
            };
            structureWanted.wait(lock, [&] { return structureStopping || waiting() != structureRequests.end(); });
            if (structureStopping)
                return;
            const auto next = waiting(); // the panel's first
            request = **next;
            next->reset();
            layout = knownLayout;
        }
        proto::StructureAt answer;
        answer.id = request.id;
        answer.block = request.block;
        answer.channel = request.channel;
        std::vector<std::shared_ptr<const layout::FileSystemIndex>> indexes;
        {
            std::lock_guard lock(structureMutex);
            indexes = knownIndexes;
        }
        const layout::OwnerLookup owner = [&indexes](std::int64_t block) -> std::optional<layout::BlockOwner> {
            for (const auto& index : indexes)
                if (auto found = index->owner(block))
                    return found;
            return std::nullopt;
        };
        if (layout)
            answer.structure = layout::decodeAt(readerFor(volume), *layout, request.block, owner);
        // A structure the window would refuse (too many fields, too long) is not sent.
        if (answer.structure && (answer.structure->fields.size() > proto::MaxStructureFields
                                 || answer.structure->length > proto::MaxStructureBytes))
            answer.structure.reset();
        outbox.send(proto::encode(answer));
    }
}

void Server::State::index(const proto::Index& job)
{
    // What the index cannot read is told, for the window's map of unreadable blocks: the
    // sectors that fail, each read again on its own, so that the map does not take a whole
    // read of a file system's blocks for the one bad sector in it. (A read of more than
    // `MostSectors` is told whole: a disk that fails everywhere is not asked sector by sector.)
    const std::int64_t unit = volume->readsDirectly() && volume->sectorSize() > 0 ? volume->sectorSize() : blockmath::BlockSize;
    const layout::VolumeReader read = [this, unit, plain = readerFor(volume)](std::int64_t offset, char* buffer,
                                                                              std::size_t length) {
        const layout::VolumeRead whole = plain(offset, buffer, length);
        if (whole.ok() || whole.error == 0 || length == 0)
            return whole;
        const int error = whole.error;
        constexpr std::int64_t MostSectors = 256;
        const std::int64_t end = offset + static_cast<std::int64_t>(length);
        const std::int64_t first = offset / unit * unit;
        const auto tell = [this](std::int64_t from, std::int64_t to, int why) {
            outbox.send(proto::encode(proto::Unreadable{from / blockmath::BlockSize, (to - 1) / blockmath::BlockSize, why}));
        };
        if ((end - first + unit - 1) / unit > MostSectors) {
            tell(offset, end, error);
        } else {
            std::vector<char> sector(static_cast<std::size_t>(unit));
            std::int64_t badFrom = -1; // the start of the run of bad sectors being gathered
            int badError = error;
            for (std::int64_t at = first; at < end; at += unit) {
                const layout::VolumeRead one = plain(at, sector.data(), sector.size());
                const bool good = one.ok() || one.error == 0;
                if (!good && badFrom < 0) {
                    badFrom = std::max(at, offset);
                    badError = one.error;
                } else if (good && badFrom >= 0) {
                    tell(badFrom, at, badError);
                    badFrom = -1;
                }
            }
            if (badFrom >= 0)
                tell(badFrom, end, badError);
        }
        return whole;
    };
    for (const proto::Index::FileSystem& fileSystem : job.fileSystems) {
        const std::uint32_t id = fileSystem.id;
        outbox.send(proto::encode(proto::IndexStarted{id}));
        int lastPercent = -1;
        layout::IndexCallbacks callbacks;
        callbacks.cancelled = [this] { return stopping.load(); };
        callbacks.progress = [&](int percent) {
            percent = std::clamp(percent, 0, 100);
            if (percent == lastPercent)
                return;
            lastPercent = percent;
            outbox.send(proto::encode(proto::IndexProgress{id, percent}));
        };
        callbacks.allocationKnown = [&](std::shared_ptr<const layout::FileSystemIndex> index) {
            outbox.send(proto::encode(proto::Indexed{id, std::move(index)}));
        };
        callbacks.log = [&](const std::string& line) { outbox.send(proto::encode(proto::IndexProblem{line})); };
        const std::shared_ptr<const layout::FileSystemIndex> index =
            layout::indexFileSystem(read, job.size, fileSystem.region, callbacks);
        if (index) {
            outbox.send(proto::encode(proto::Indexed{id, index}));
            std::lock_guard lock(structureMutex);
            knownIndexes.push_back(index);
        }
        outbox.send(proto::encode(proto::IndexEnded{id, index != nullptr}));
    }
}

layout::VolumeReader readerFor(std::shared_ptr<const reader::VolumeHandle> source)
{
    return [source](std::int64_t offset, char* buffer, std::size_t length) {
        const core::Result<std::size_t> got = source->readBytes(offset, buffer, length);
        return got ? layout::VolumeRead::of(static_cast<long long>(*got)) : layout::VolumeRead::failed(got.error());
    };
}

} // namespace reader
