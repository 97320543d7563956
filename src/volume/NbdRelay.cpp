/*
 * Passes bytes both ways between a reader and an NBD server without blocking, and cuts both
 * connections at the first thing from the reader that may not pass. The reader's bytes go through
 * the filter into toServer, the server's go unchanged into toReader, and flush() sends from both
 * queues and decides which notifiers are on. A write notifier is on only while its queue still
 * holds something. The connections end in shut(), which leaves both descriptors at -1.
 */
#include "volume/NbdRelay.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace volume {

namespace {

// The protocol's numbers (the NBD protocol's own document).
constexpr std::uint64_t OptionMagic = 0x49484156454F5054ULL; // "IHAVEOPT"
constexpr std::uint32_t RequestMagic = 0x25609513U;
constexpr std::size_t OptionHeader = 16;
// Magic 4, flags 2, type 2, cookie 8, offset 8 and length 4 bytes.
constexpr std::size_t RequestSize = 28;
constexpr std::uint32_t MaxOptionData = 64 * 1024; // export names are at most 4 KiB
// Client flags: fixed newstyle and no zeroes, nothing else.
constexpr std::uint32_t KnownClientFlags = 0x3;
// Reads may say "do not fragment" (and the flags that only matter for writes, harmlessly).
constexpr std::uint16_t ReadFlags = 0x0007;
constexpr std::uint16_t CommandRead = 0;
constexpr std::uint16_t CommandDisconnect = 2;
// Keeps the server's bytes back while the reader has this many still to take.
constexpr std::size_t MaxBuffered = 2u << 20;

std::uint64_t bigEndian(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

// Lists what may pass, not what may not: an option number unknown here is refused by the default.
bool optionAllowed(std::uint32_t option)
{
    switch (option) {
    case 1:  // EXPORT_NAME
    case 2:  // ABORT
    case 3:  // LIST
    case 6:  // INFO
    case 7:  // GO
    case 8:  // STRUCTURED_REPLY
    case 9:  // LIST_META_CONTEXT
    case 10: // SET_META_CONTEXT
        return true;
    default: // STARTTLS (5) and EXTENDED_HEADERS (11) above all: either would change what follows
        return false;
    }
}

// The position in the array is the command's number, so the order must stay; a number past its
// end, such as 9, becomes "command 9".
QString commandName(std::uint16_t type)
{
    static const char* const names[] = {"read", "write", "disconnect", "flush", "trim", "cache", "write-zeroes", "block-status", "resize"};
    return type < std::size(names) ? QString::fromLatin1(names[type]) : QStringLiteral("command %1").arg(type);
}

// Adds the flag to those the descriptor has; the receive and send loops below rely on EAGAIN to
// end.
void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

} // namespace

// Adds the new bytes to those held over, then takes whole units from the front until the rest is
// too short to judge. If the first call brings 14 bytes, the 4 of the flags pass and 10 of a
// request stay held until its other 18 come.
bool NbdRequestFilter::take(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, QString& why)
{
    if (refused)
        return false;
    held.insert(held.end(), data, data + size);
    std::size_t at = 0;
    auto refuse = [&](const QString& reason) {
        why = reason;
        refused = true;
        held.clear();
        return false;
    };
    for (;;) {
        const std::size_t left = held.size() - at;
        const std::uint8_t* p = held.data() + at;
        std::size_t unit = 0;
        // The flags carry no magic number, so only their place at the very start tells them apart.
        if (!flagsSeen) {
            if (left < 4)
                break;
            if (bigEndian(p, 4) & ~std::uint64_t(KnownClientFlags))
                return refuse(QStringLiteral("client flags it may not use"));
            flagsSeen = true;
            unit = 4;
        } else {
            if (left < 4)
                break;
            const std::uint32_t magic = static_cast<std::uint32_t>(bigEndian(p, 4));
            if (magic == RequestMagic) {
                if (left < RequestSize)
                    break;
                const auto flags = static_cast<std::uint16_t>(bigEndian(p + 4, 2));
                const auto type = static_cast<std::uint16_t>(bigEndian(p + 6, 2));
                if (type != CommandRead && type != CommandDisconnect)
                    return refuse(QStringLiteral("a %1 request").arg(commandName(type)));
                if (flags & ~ReadFlags)
                    return refuse(QStringLiteral("a request with flags it may not use"));
                unit = RequestSize;
            } else if (magic == static_cast<std::uint32_t>(OptionMagic >> 32)) {
                if (left < OptionHeader)
                    break;
                if (bigEndian(p, 8) != OptionMagic)
                    return refuse(QStringLiteral("bytes that are no request"));
                const auto option = static_cast<std::uint32_t>(bigEndian(p + 8, 4));
                const auto length = static_cast<std::uint32_t>(bigEndian(p + 12, 4));
                // Option and length are judged before the data is waited for, so an unfinished
                // option keeps back at most its 16 bytes of header and 64 KiB.
                if (!optionAllowed(option))
                    return refuse(QStringLiteral("option %1 of the handshake").arg(option));
                if (length > MaxOptionData)
                    return refuse(QStringLiteral("an option too long"));
                if (left < OptionHeader + length)
                    break;
                unit = OptionHeader + length;
            } else {
                return refuse(QStringLiteral("bytes that are no request"));
            }
        }
        out.insert(out.end(), p, p + unit);
        at += unit;
    }
    // `p` points into `held` during the loop, so what was taken is cut away only here, in one
    // move.
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

std::unique_ptr<NbdRelay> NbdRelay::create(int server, int& readerEnd, int& error)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = errno;
        ::close(server);
        return nullptr;
    }
    // This end is the caller's to close; the other end and the server's socket belong to the
    // relay.
    readerEnd = ends[1];
    return std::unique_ptr<NbdRelay>(new NbdRelay(server, ends[0]));
}

NbdRelay::NbdRelay(int server, int reader)
    : server(server)
    , reader(reader)
{
    nonBlocking(server);
    nonBlocking(reader);
    serverIn = new QSocketNotifier(server, QSocketNotifier::Read, this);
    serverOut = new QSocketNotifier(server, QSocketNotifier::Write, this);
    readerIn = new QSocketNotifier(reader, QSocketNotifier::Read, this);
    readerOut = new QSocketNotifier(reader, QSocketNotifier::Write, this);
    // A socket with room is always ready to write, so these would fire without end if left on with
    // nothing queued.
    serverOut->setEnabled(false);
    readerOut->setEnabled(false);
    connect(serverIn, &QSocketNotifier::activated, this, &NbdRelay::fromServer);
    connect(readerIn, &QSocketNotifier::activated, this, &NbdRelay::fromReader);
    connect(serverOut, &QSocketNotifier::activated, this, &NbdRelay::flush);
    connect(readerOut, &QSocketNotifier::activated, this, &NbdRelay::flush);
}

NbdRelay::~NbdRelay() { shut(); }

void NbdRelay::shut()
{
    for (QSocketNotifier** n : {&serverIn, &serverOut, &readerIn, &readerOut}) {
        delete *n;
        *n = nullptr;
    }
    // Tested here and set to -1 below, so that a second call, as from the destructor, closes
    // nothing.
    if (server >= 0)
        ::close(server);
    if (reader >= 0)
        ::close(reader);
    server = reader = -1;
}

void NbdRelay::fromReader()
{
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(reader, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            // The reader has gone (or closed its side): so does the connection.
            shut();
            return;
        }
        QString why;
        // Units before the refused one may already be in toServer, but shut() comes without a
        // flush(), so those read in this call are not sent.
        if (!filter.take(buffer, static_cast<std::size_t>(n), toServer, why)) {
            shut();
            emit refused(why);
            return;
        }
    }
    flush();
}

void NbdRelay::fromServer()
{
    if (toReader.size() >= MaxBuffered) {
        serverIn->setEnabled(false); // until the reader has taken some
        return;
    }
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Unlike the reader's end, this one does not cut the connection at once: what is queued
        // still has to reach the reader.
        if (n <= 0) {
            serverEnded = true;
            serverIn->setEnabled(false);
            break;
        }
        toReader.insert(toReader.end(), buffer, buffer + n);
        // The queue may pass the limit by less than one buffer; the rest waits in the socket,
        // which slows the server down.
        if (toReader.size() >= MaxBuffered)
            break;
    }
    flush();
}

// Runs after a receive and when a socket has room again. It sends what the sockets take, keeps the
// rest, and sets the notifiers by what is left, so a serverIn that was stopped starts again once
// toReader is below the limit.
void NbdRelay::flush()
{
    auto send = [](int fd, std::vector<std::uint8_t>& pending) {
        std::size_t done = 0;
        bool fine = true;
        while (done < pending.size()) {
            // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends
            // the process.
            const ssize_t n = ::send(fd, pending.data() + done, pending.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                fine = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
        return fine;
    };
    if (server < 0)
        return;
    if (!send(server, toServer) || !send(reader, toReader)) {
        shut();
        return;
    }
    serverOut->setEnabled(!toServer.empty());
    readerOut->setEnabled(!toReader.empty());
    if (!serverEnded)
        serverIn->setEnabled(toReader.size() < MaxBuffered);
    else if (toReader.empty())
        shut(); // all the server said is passed on: the reader sees its end
}

} // namespace volume
