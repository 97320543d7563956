#include "volume/ReaderClient.h"

#include "core/VisibleText.h"
#include "platform/ChildProcess.h"
#include "volume/NbdRelay.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <type_traits>
#include <unistd.h>

namespace volume {

namespace proto = protocol;

namespace {

// How long a reader just started has to say hello.
constexpr int HelloTimeoutMs = 10'000;
// How long a reader let go of may take to end before it is killed.
constexpr int LingerGraceMs = 2'000;
// The longest line taken from a reader's standard error.
constexpr qsizetype MaxLineBytes = 4096;

std::string& configuredExecutable()
{
    static std::string path;
    return path;
}

// Reader processes that have been let go of but have not ended yet (a read of theirs is stuck
// in the kernel): reaped as they end, and asked whether they still hold a volume open.
class Lingering : public QObject {
public:
    static Lingering& instance()
    {
        static Lingering* lingering = new Lingering; // lives as long as the program
        return *lingering;
    }

    struct Held {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t serial = 0; // which lingering reader, should its pidfd's number come again
    };

    void add(int pidfd, Held held)
    {
        held.serial = ++serials;
        held_[pidfd] = held;
        // An honest reader ends as soon as it sees its socket close (or its stuck read
        // returns); one that goes on after a grace is ended, so that it frees the volume.
        QTimer::singleShot(LingerGraceMs, this, [this, pidfd, serial = held.serial] {
            const auto it = held_.find(pidfd);
            if (it != held_.end() && it->second.serial == serial)
                platform::signalChild(pidfd, SIGKILL);
        });
        auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, pidfd, notifier] {
            int status = 0;
            if (!platform::childEnded(pidfd, status))
                return;
            notifier->setEnabled(false);
            notifier->deleteLater();
            held_.erase(pidfd);
            ::close(pidfd);
        });
    }
    bool holds(dev_t device, ino_t inode) const
    {
        for (const auto& [fd, held] : held_)
            if (held.device == device && held.inode == inode)
                return true;
        return false;
    }

private:
    std::map<int, Held> held_;
    std::uint64_t serials = 0;
};

// What the readers not yet let go of hold open, by pidfd. An entry is made in start(); it moves to
// Lingering or is dropped when the client is done with the process.
std::map<int, Lingering::Held>& runningHeld()
{
    static std::map<int, Lingering::Held> held;
    return held;
}

// sigabbrev_np() gives the name without "SIG", so signal 9 reads "signal 9 (SIGKILL)"; for a
// number without a name it gives null.
QString describeStatus(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::sigabbrev_np(signal);
        return name ? QStringLiteral("signal %1 (SIG%2)").arg(signal).arg(QLatin1String(name))
                    : QStringLiteral("signal %1").arg(signal);
    }
    return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
}

} // namespace

ReaderClient::ReaderClient(QObject* parent)
    : QObject(parent)
{
    watchdog.setInterval(100);
    connect(&watchdog, &QTimer::timeout, this, &ReaderClient::checkParser);
    drainTimer.setSingleShot(true);
    drainTimer.setInterval(0);
    connect(&drainTimer, &QTimer::timeout, this, [this] {
        if (socket >= 0 && input && input->isEnabled())
            readable();
    });
    floodTimer.setInterval(500);
    connect(&floodTimer, &QTimer::timeout, this, &ReaderClient::checkFlood);
    clock.start();
}

ReaderClient::~ReaderClient()
{
    // The notifiers go before their descriptors close.
    delete input;
    delete output;
    delete ended;
    delete errorInput;
    if (errors >= 0)
        ::close(errors);
    for (int fd : pending)
        ::close(fd);
    if (socket >= 0)
        ::close(socket); // the reader ends when it sees this
    // Does not wait for the process: one that has ended is reaped here, one still running goes to
    // Lingering with its pidfd and the device and inode it holds, so that holdsOpen() still counts
    // it.
    if (pidfd >= 0) {
        int status = 0;
        if (platform::childEnded(pidfd, status)) {
            ::close(pidfd);
        } else {
            const Lingering::Held held = runningHeld()[pidfd];
            Lingering::instance().add(pidfd, held);
        }
        runningHeld().erase(pidfd);
    }
}

void ReaderClient::setExecutable(const std::string& path) { configuredExecutable() = path; }

// The configured path wins, then a reader beside the program. The last path is returned without a
// look at whether it exists; start() finds that out with access().
std::string ReaderClient::executable()
{
    if (!configuredExecutable().empty())
        return configuredExecutable();
    const QString folder = QCoreApplication::applicationDirPath();
    const QString beside = folder + QStringLiteral("/morvane-reader");
    if (QFileInfo(beside).isExecutable())
        return QFile::encodeName(beside).toStdString();
    return QFile::encodeName(folder + QStringLiteral("/../libexec/morvane/morvane-reader")).toStdString();
}

// Asks both lists, since a reader that was let go may still have the volume open. Device and inode
// name the file whatever path led to it.
bool ReaderClient::holdsOpen(dev_t device, ino_t inode)
{
    for (const auto& [fd, held] : runningHeld())
        if (held.device == device && held.inode == inode)
            return true;
    return Lingering::instance().holds(device, inode);
}

bool ReaderClient::start(const OpenedVolume& opened, QString& reason)
{
    std::vector<int> given{opened.fd};
    if (opened.probeFd >= 0)
        given.push_back(opened.probeFd);
    given.insert(given.end(), opened.segments.begin(), opened.segments.end());
    auto closeGiven = [&] {
        for (int fd : given)
            ::close(fd);
    };
    int error = 0;
    const std::string path = executable();
    auto cannotStart = [&](int why) {
        closeGiven();
        reason = tr("the reader %1 cannot be started: %2")
                     .arg(QFile::decodeName(QByteArray::fromStdString(path)), QString::fromLocal8Bit(std::strerror(why)));
        return false;
    };
    if (::access(path.c_str(), X_OK) != 0)
        return cannotStart(errno);
    int readerEnd = -1;
    if (opened.network) {
        // The reader talks to the server through this process, which lets only reads through;
        // the reader's end is its disk socket (descriptor 4), the one it may send on.
        relay = NbdRelay::create(opened.fd, readerEnd, error);
        given.clear();
        if (!relay)
            return cannotStart(error);
        connect(relay.get(), &NbdRelay::refused, this,
                [this](const QString& why) { refuseReader(tr("it sent its server %1").arg(why)); });
    }
    const platform::ChildProcess started = platform::startWithSocket(path, error, readerEnd);
    if (readerEnd >= 0)
        ::close(readerEnd);
    if (started.pid < 0)
        return cannotStart(error);
    child = started.pid;
    pidfd = started.pidfd;
    socket = started.socket;
    errors = started.errors;
    runningHeld()[pidfd] = {static_cast<dev_t>(opened.device), static_cast<ino_t>(opened.inode)};

    // The descriptors wait here until the reader has said who it is and what holds.
    pendingWhat.withProbeDescriptor = opened.probeFd >= 0;
    pendingWhat.kind = opened.network ? proto::VolumeMessage::Kind::Network : proto::VolumeMessage::Kind::File;
    pendingWhat.segments = static_cast<std::uint32_t>(std::min<std::size_t>(opened.segments.size(), proto::MaxSegments));
    pendingWhat.exportName = opened.exportName;
    pendingCount = given.size() - (opened.segments.size() - pendingWhat.segments);
    pending = std::move(given);

    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    input = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(input, &QSocketNotifier::activated, this, &ReaderClient::readable);
    output = new QSocketNotifier(socket, QSocketNotifier::Write, this);
    output->setEnabled(false);
    connect(output, &QSocketNotifier::activated, this, &ReaderClient::writable);
    errorInput = new QSocketNotifier(errors, QSocketNotifier::Read, this);
    connect(errorInput, &QSocketNotifier::activated, this, &ReaderClient::readErrors);
    ended = new QSocketNotifier(pidfd, QSocketNotifier::Read, this);
    connect(ended, &QSocketNotifier::activated, this, [this] {
        int status = 0;
        if (!platform::childEnded(pidfd, status))
            return;
        ended->setEnabled(false);
        readErrors(); // its last words first
        // And what it sent before it ended, all of it: more than one turn takes may be in.
        const QPointer<ReaderClient> alive(this);
        while (alive && socket >= 0 && drainTimer.isActive()) {
            drainTimer.stop();
            readable();
        }
        if (!alive)
            return;
        end(describeStatus(status), killedForBudget);
    });
    helloTimer.setSingleShot(true);
    helloTimer.setInterval(HelloTimeoutMs);
    connect(&helloTimer, &QTimer::timeout, this, [this] {
        refuseReader(tr("it did not say within %1 s which build it belongs to").arg(HelloTimeoutMs / 1000));
    });
    helloTimer.start();
    return true;
}

// Hands the volume over only when build and lockdown are both in order. It returns true after a
// refusal too, as refuseReader() has already dealt with the process.
bool ReaderClient::greeted(const proto::Hello& hello)
{
    helloHeard = true;
    helloTimer.stop();
    if (hello.buildId != proto::buildId()) {
        refuseReader(tr("it belongs to another build of this program (%1; this one is %2)")
                         .arg(QString::fromStdString(hello.buildId), QString::fromStdString(proto::buildId())));
        return true;
    }
    if (!hello.complete()) {
        refuseReader(tr("it could not lock itself down (%1)")
                         .arg(hello.problem.empty() ? tr("a layer did not take") : QString::fromStdString(hello.problem)));
        return true;
    }
    if (!handOver()) {
        refuseReader(tr("the volume cannot be handed to it: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return true;
    }
    emit confined(hello);
    return true;
}

bool ReaderClient::handOver()
{
    // The descriptors go with the first messages, at most a few hundred at a time; then this
    // process holds none of the volume.
    constexpr std::size_t AtOnce = 250;
    bool sentAll = true;
    int error = 0;
    if (pendingCount == 0) {
        send(proto::encode(pendingWhat)); // a disk on a server: its connection is the disk socket
        return true;
    }
    // Each batch needs a frame to travel with. The one that describes the volume goes with the
    // last batch, after all other descriptors: 600 go as 250 and 250 with Descriptors frames, then
    // 100 with the volume message.
    for (std::size_t from = 0; from < pendingCount && sentAll; from += AtOnce) {
        const std::size_t last = std::min(pendingCount, from + AtOnce);
        sentAll = sendDescriptors(last == pendingCount ? proto::encode(pendingWhat) : proto::encode(proto::Descriptors{}),
                                  pending.data() + from, last - from);
        error = errno;
    }
    // Closed whether sent or not, as the reader has its own copies of those sent. close() may
    // change errno, which greeted() reports, so the value is put back below.
    for (int fd : pending)
        ::close(fd);
    pending.clear();
    errno = error;
    return sentAll;
}

// Sends frame and descriptors in one sendmsg(), past the queue, so the queue must be empty first
// or the frame would land inside another. The kernel takes at most 253 descriptors in a message;
// the batches of handOver() stay below that.
bool ReaderClient::sendDescriptors(const std::vector<std::uint8_t>& frame, const int* fds, std::size_t count)
{
    iovec part{const_cast<std::uint8_t*>(frame.data()), frame.size()};
    std::vector<char> control(CMSG_SPACE(count * sizeof(int)) + sizeof(cmsghdr));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(rights), fds, count * sizeof(int));
    // Whatever is queued goes first: the descriptors come with their own frame.
    for (int tries = 0; tries < 10 && !outgoing.empty() && socket >= 0; ++tries) {
        // Ten turns with a wait of at most a second each: a reader that takes nothing holds this
        // thread up for about ten seconds here before the send is given up.
        writable();
        if (!outgoing.empty()) {
            pollfd room{socket, POLLOUT, 0};
            ::poll(&room, 1, 1000);
        }
    }
    if (!outgoing.empty()) {
        errno = EAGAIN;
        return false;
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN) {
            // Its socket is full: wait until it takes more (the reader reads at once).
            pollfd room{socket, POLLOUT, 0};
            ::poll(&room, 1, 1000);
            errno = EINTR;
        }
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(frame.size());
}

void ReaderClient::givePeer(const OpenedVolume& peer)
{
    std::vector<int> fds{peer.fd};
    fds.insert(fds.end(), peer.segments.begin(), peer.segments.end());
    // One message's descriptors at most (the kernel's own limit is 253).
    constexpr std::size_t MostAtOnce = 253;
    if (peer.fd < 0 || peer.network || fds.size() > MostAtOnce) {
        proto::PeerReady refused;
        refused.problem = peer.network ? "it is on a server" : "it is split into more files than can be handed over";
        emit peerReady(refused);
    } else if (socket >= 0 && helloHeard
               && !sendDescriptors(proto::encode(proto::PeerVolume{static_cast<std::uint32_t>(fds.size() - 1)}),
                                   fds.data(), fds.size())) {
        kill(SIGKILL);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    if (peer.probeFd >= 0)
        ::close(peer.probeFd);
}

// Takes over `fd` and closes it whether or not it was sent. After a failed send the stream may end
// inside a frame and could not be followed any more, so the reader is killed.
void ReaderClient::giveFile(int fd)
{
    if (socket >= 0 && helloHeard && !sendDescriptors(proto::encode(proto::FileMessage{}), &fd, 1))
        kill(SIGKILL);
    ::close(fd);
}

void ReaderClient::refuseReader(const QString& reason)
{
    helloTimer.stop();
    drainTimer.stop();
    floodTimer.stop();
    for (int fd : pending)
        ::close(fd);
    pending.clear();
    if (relay)
        relay.release()->deleteLater(); // this may run in its signal
    kill(SIGKILL);
    if (input)
        input->setEnabled(false);
    emit unfit(reason);
}

void ReaderClient::readErrors()
{
    if (errors < 0)
        return;
    char buffer[4096];
    // A turn takes so much; the rest waits for the next, so that a reader writing as fast as
    // this reads cannot keep the event loop here.
    for (std::size_t taken = 0; taken < FloodGuard::ErrorBytesPerTurn;) {
        const ssize_t n = ::read(errors, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                errorInput->setEnabled(false);
            break;
        }
        taken += static_cast<std::size_t>(n);
        errorLine.append(buffer, n);
        // Whole lines go on; one that never ends is cut at a length a log can hold.
        qsizetype newline;
        while ((newline = errorLine.indexOf('\n')) >= 0 || errorLine.size() >= MaxLineBytes) {
            const qsizetype length = newline >= 0 ? newline : MaxLineBytes;
            const QByteArray line = errorLine.left(length);
            errorLine.remove(0, newline >= 0 ? newline + 1 : length);
            if (!flood.takeLine(clock.elapsed())) {
                watchFlood();
                continue;
            }
            // Also where the program's own messages go, as when the reader wrote there itself;
            // its escapes written out, so that it cannot drive the terminal.
            const std::string shown = core::visibleText(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
            std::fprintf(stderr, "%s\n", shown.c_str());
            emit said(QString::fromStdString(shown));
        }
    }
}

void ReaderClient::watchFlood()
{
    if (!floodTimer.isActive())
        floodTimer.start();
}

void ReaderClient::checkFlood()
{
    if (const std::uint64_t dropped = flood.takeDropped())
        emit linesDropped(dropped);
    if (socket >= 0 && !flood.partialFrame(splitter.holdsBytes(), clock.elapsed())) {
        refuseReader(tr("it began a message and did not finish it within %1 s").arg(FloodGuard::PartialFrameMs / 1000));
        return;
    }
    if (!splitter.holdsBytes())
        floodTimer.stop();
}

// Goes through the queue even when the socket is free, which keeps frames whole and in order; once
// the socket is closed, frames are dropped.
void ReaderClient::send(const std::vector<std::uint8_t>& frame)
{
    if (socket < 0)
        return;
    outgoing.insert(outgoing.end(), frame.begin(), frame.end());
    writable();
}

// Sends until the queue is empty or the socket is full, and leaves the notifier on only if
// something remains. After a real error the queue is dropped; the reader's end is told through the
// pidfd.
void ReaderClient::writable()
{
    while (!outgoing.empty() && socket >= 0) {
        const ssize_t n = ::send(socket, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            outgoing.clear();
            break;
        }
        outgoing.erase(outgoing.begin(), outgoing.begin() + n);
    }
    if (output)
        output->setEnabled(!outgoing.empty());
}

void ReaderClient::readable()
{
    // Large reads: blocks being saved come a MiB at a time.
    if (inbox.empty())
        inbox.resize(1 << 20);
    // Whoever hears an answer may open a modal box, whose event loop may see this reader
    // end and let go of this client.
    const QPointer<ReaderClient> alive(this);
    std::size_t taken = 0;
    int frames = 0;
    for (;;) {
        while (frames < FloodGuard::FramesPerTurn) {
            std::optional<protocol::wire::Frame> frame = splitter.next();
            if (!frame)
                break;
            ++frames;
            flood.frameTaken();
            if (!flood.takeFrame(frame->type, proto::maxPayload(frame->type), frame->payload.size(), clock.elapsed())) {
                refuseReader(tr("it sent far more than any reader sends (over %1 MiB a second of one kind of message)")
                                 .arg(FloodGuard::SmallBytesPerSecond >> 20));
                return;
            }
            const bool ok = dispatch(*frame);
            if (!alive || socket < 0)
                return;
            if (!ok) {
                kill(SIGKILL);
                input->setEnabled(false);
                return;
            }
        }
        if (splitter.broken()) {
            kill(SIGKILL);
            input->setEnabled(false);
            return;
        }
        if (frames >= FloodGuard::FramesPerTurn || taken >= FloodGuard::BytesPerTurn) {
            // Enough for one turn of the event loop: the rest is taken in the next.
            drainTimer.start();
            break;
        }
        const ssize_t n = ::recv(socket, inbox.data(), inbox.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // The reader has closed its end: it is ending; its end is told when it has.
            input->setEnabled(false);
            return;
        }
        splitter.append(inbox.data(), static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
    }
    if (splitter.holdsBytes())
        watchFlood();
}

bool ReaderClient::dispatch(const protocol::wire::Frame& frame)
{
    // Its hello comes first, and once.
    const bool isHello = frame.type == static_cast<std::uint16_t>(proto::Type::Hello);
    if (!helloHeard) {
        std::optional<proto::Hello> hello = isHello ? proto::decode<proto::Hello>(frame) : std::nullopt;
        if (!hello) {
            refuseReader(tr("it did not say first which build it belongs to"));
            return true;
        }
        return greeted(*hello);
    }
    if (isHello)
        return false;
    // A frame of type M that decodes is told on; one that does not ends the reader.
    const auto take = [&frame]<class M>(std::type_identity<M>, auto tell) {
        std::optional<M> m = proto::decode<M>(frame);
        if (m)
            tell(*m);
        return m.has_value();
    };
    const auto text = [](const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); };
    // What the reader says in words goes to the log and the screen as it may stand there.
    const auto words = [](const std::string& s) { return QString::fromStdString(core::visibleText(s)); };
    using std::type_identity;
    switch (static_cast<proto::Type>(frame.type)) {
    case proto::Type::Ready:
        return take(type_identity<proto::Ready>{}, [&](const auto& m) { emit ready(m); });
    case proto::Type::Block:
        return take(type_identity<proto::Block>{}, [&](const auto& m) { emit block(m); });
    case proto::Type::Layout:
        return take(type_identity<layout::VolumeLayout>{}, [&](const auto& m) { emit layoutFound(m); });
    case proto::Type::LayoutFailed:
        return take(type_identity<proto::LayoutFailed>{}, [&](const auto& m) { emit layoutFailed(words(m.reason)); });
    case proto::Type::IndexStarted:
        return take(type_identity<proto::IndexStarted>{}, [&](const auto& m) { emit indexStep(frame.type, {m.id, 0, false}); });
    case proto::Type::IndexProgress:
        return take(type_identity<proto::IndexProgress>{},
                    [&](const auto& m) { emit indexStep(frame.type, {m.id, m.percent, false}); });
    case proto::Type::IndexEnded:
        return take(type_identity<proto::IndexEnded>{}, [&](const auto& m) { emit indexStep(frame.type, {m.id, 100, m.ok}); });
    case proto::Type::Indexed:
        return take(type_identity<proto::Indexed>{}, [&](const auto& m) { emit indexed(m.id, m.index); });
    case proto::Type::NeedFile:
        return take(type_identity<proto::NeedFile>{}, [&](const auto& m) { emit needsFile(text(m.name)); });
    case proto::Type::Lost:
        return take(type_identity<proto::Lost>{}, [&](const auto& m) { emit lost(words(m.reason)); });
    case proto::Type::IndexProblem:
        return take(type_identity<proto::IndexProblem>{}, [&](const auto& m) { emit problem(words(m.text)); });
    case proto::Type::JobProgress:
        return take(type_identity<proto::JobProgress>{}, [&](const auto& m) { emit jobProgress(m); });
    case proto::Type::JobUnreadable:
        return take(type_identity<proto::JobUnreadable>{}, [&](const auto& m) { emit jobUnreadable(m); });
    case proto::Type::JobItems:
    case proto::Type::JobResult:
        if (auto answer = proto::decodeAnswer(frame)) {
            emit jobAnswer(std::make_shared<const proto::JobAnswer>(std::move(*answer))); // MiBs: not copied on
            return true;
        }
        return false;
    case proto::Type::SaveData:
        if (auto m = proto::decode<proto::SaveData>(frame)) {
            emit saveData(std::make_shared<const proto::SaveData>(std::move(*m))); // 4 MiB: not copied on
            return true;
        }
        return false;
    case proto::Type::SaveMarked:
        return take(type_identity<proto::SaveMarked>{}, [&](const auto& m) { emit saveMarked(m); });
    case proto::Type::Unreadable:
        return take(type_identity<proto::Unreadable>{}, [&](const auto& m) { emit unreadable(m); });
    case proto::Type::StructureAt:
        return take(type_identity<proto::StructureAt>{}, [&](const auto& m) { emit structureAt(m); });
    case proto::Type::SaveFinished:
        return take(type_identity<proto::SaveFinished>{}, [&](const auto& m) { emit saveFinished(m); });
    case proto::Type::ReadsWaiting:
        return take(type_identity<proto::ReadsWaiting>{}, [&](const auto& m) { emit readsWaiting(m.waiting); });
    case proto::Type::PeerReady:
        return take(type_identity<proto::PeerReady>{}, [&](const auto& m) { emit peerReady(m); });
    case proto::Type::FingerprintTaken:
        return take(type_identity<proto::FingerprintTaken>{}, [&](const auto& m) { emit fingerprintTaken(m); });
    default:
        return false;
    }
}

// The budget is processor time, not time on the clock, so waiting for a slow disk does not use it
// up. With 1200 ms used so far and a budget of 5000, the limit is 6200. A limit of -1 means none,
// as when the time cannot be read.
void ReaderClient::watchParser(std::int64_t budgetMs)
{
    const std::int64_t now = processorMs();
    budgetEnd = now < 0 ? -1 : now + budgetMs;
    pausedAt = -1;
    if (budgetEnd < 0)
        return;
    watchdog.start();
    if (otherWork)
        pausedAt = now;
}

void ReaderClient::unwatchParser()
{
    budgetEnd = -1;
    pausedAt = -1;
    watchdog.stop();
}

// The budget stands still while other work runs: paused at 2000 ms and resumed at 3500, a limit of
// 6200 moves to 7700. While paused, a second call with `busy` true must not move pausedAt, or the
// time before it would be charged to the parser.
void ReaderClient::setOtherWork(bool busy)
{
    otherWork = busy;
    if (budgetEnd < 0)
        return;
    const std::int64_t now = processorMs();
    if (busy && pausedAt < 0) {
        pausedAt = now;
    } else if (!busy && pausedAt >= 0) {
        // What the search or the save took is not the parser's.
        budgetEnd += std::max<std::int64_t>(0, now - pausedAt);
        pausedAt = -1;
    }
}

void ReaderClient::checkParser()
{
    if (budgetEnd < 0 || pausedAt >= 0 || socket < 0)
        return;
    const std::int64_t now = processorMs();
    if (now >= budgetEnd) {
        watchdog.stop();
        // Set before the kill; the handler of `ended` passes it on to end() when the process has
        // gone.
        killedForBudget = true;
        kill(SIGKILL);
    }
}

std::int64_t ReaderClient::processorMs() const
{
    // The whole process, every thread of it: the thread that parses is not taken on the
    // reader's word.
    if (child < 0)
        return -1;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.read(4096);
    // The name stands in brackets and may itself hold spaces and brackets, so only the last ')'
    // surely ends it.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    // After the name: state, then fields 4 to 13, then utime and stime in clock ticks.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // fields[0] is field 3 of the line, so utime, field 14, is fields[11] and stime is fields[12].
    // At 100 ticks a second, 250 ticks are 2500 ms.
    const long long ticks = fields[11].toLongLong() + fields[12].toLongLong();
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    return perSecond > 0 ? ticks * 1000 / perSecond : -1;
}

// Goes through the pidfd, which stands for this one process even if its number is given out again;
// does nothing before start() or after end().
void ReaderClient::kill(int signal)
{
    if (pidfd >= 0)
        platform::signalChild(pidfd, signal);
}

void ReaderClient::end(const QString& why, bool overBudget)
{
    watchdog.stop();
    drainTimer.stop();
    floodTimer.stop();
    if (const std::uint64_t dropped = flood.takeDropped())
        emit linesDropped(dropped);
    helloTimer.stop();
    relay.reset();
    delete errorInput;
    errorInput = nullptr;
    if (errors >= 0) {
        ::close(errors);
        errors = -1;
    }
    delete input;
    input = nullptr;
    delete output;
    output = nullptr;
    ended->deleteLater(); // this runs in its handler
    ended = nullptr;
    if (socket >= 0) {
        ::close(socket);
        socket = -1;
    }
    outgoing.clear();
    runningHeld().erase(pidfd);
    ::close(pidfd);
    pidfd = -1;
    emit stopped(why, overBudget);
}

} // namespace volume
