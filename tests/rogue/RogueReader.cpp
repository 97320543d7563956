// A stand-in for a reader that a crafted disk has taken over: it locks itself down as the real
// reader does and says hello as it does, and then misbehaves as MORVANE_ROGUE asks:
//   (unset)        given a disk on an NBD server, tries to write to it;
//   escapes        writes terminal escapes and a bidi override to its standard error;
//   stderr-flood   writes lines to its standard error as fast as it can;
//   frame-flood    sends valid IndexProblem frames of 60 kB as fast as it can;
//   partial-frame  announces an index of 512 MiB, sends 64 MiB of it and waits;
//   linger         takes the volume and ignores its socket closing;
//   unlock         takes the volume's descriptor and tries to drop the window's lock on it.
#include "protocol/Messages.h"
#include "protocol/Wire.h"
#include "reader/Sandbox.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool readAll(int fd, void* buffer, std::size_t size)
{
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void say(const std::string& line) { (void)!::write(reader::LogPipe, line.data(), line.size()); }

// The descriptors of the first message that brings some.
std::vector<int> takeDescriptors()
{
    std::vector<std::uint8_t> bytes(1 << 16);
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    std::vector<int> fds;
    if (::recvmsg(reader::WindowSocket, &message, 0) <= 0)
        return fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            fds.resize(count);
            std::memcpy(fds.data(), CMSG_DATA(c), count * sizeof(int));
        }
    return fds;
}

int misbehave(const std::string& mode)
{
    namespace proto = protocol;
    if (mode == "escapes") {
        say("title \x1b]0;owned\x07 clipboard \x1b]52;c;cm0gLXJmIH4=\x07 clear \x1b[2J turned \u202egnp.exe\n");
    } else if (mode == "stderr-flood") {
        const std::string line = "flood " + std::string(120, 'x') + "\n";
        std::string many;
        for (int i = 0; i < 64; ++i)
            many += line;
        for (;;)
            say(many);
    } else if (mode == "frame-flood") {
        const std::vector<std::uint8_t> frame = proto::encode(proto::IndexProblem{std::string(60000, 'p')});
        while (sendAll(reader::WindowSocket, frame)) {
        }
    } else if (mode == "partial-frame") {
        std::vector<std::uint8_t> start(proto::wire::HeaderSize);
        const std::uint32_t length = (512u << 20) - 1;
        const auto type = static_cast<std::uint16_t>(proto::Type::Indexed);
        for (int i = 0; i < 4; ++i)
            start[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
        start[4] = static_cast<std::uint8_t>(type);
        start[5] = static_cast<std::uint8_t>(type >> 8);
        sendAll(reader::WindowSocket, start);
        const std::vector<std::uint8_t> part(1 << 20, 0x55);
        for (int i = 0; i < 64; ++i)
            sendAll(reader::WindowSocket, part);
    } else if (mode == "linger") {
        // It holds the volume, as a reader does, and will not let go.
        takeDescriptors();
    } else if (mode == "unlock") {
        for (int fd : takeDescriptors()) {
            const int done = ::flock(fd, LOCK_UN);
            say("unlock " + std::to_string(done == 0 ? 0 : errno) + "\n");
        }
    }
    // linger, and every mode once it is done: nothing ends it but a signal.
    for (;;)
        ::pause();
}

} // namespace

int main()
{
    namespace proto = protocol;
    reader::closeInheritedDescriptors();
    const bool limited = reader::limitResources();
    const int probeCopy = reader::createProbeCopy();
    const reader::SandboxState state = reader::lockDown(probeCopy, limited);
    proto::Hello hello;
    hello.buildId = proto::buildId();
    hello.noNewPrivileges = state.noNewPrivileges;
    hello.capabilitiesDropped = state.capabilitiesDropped;
    hello.landlockAbi = static_cast<std::int32_t>(state.landlockAbi);
    hello.landlock = state.landlock;
    hello.seccomp = state.seccomp;
    hello.limits = state.limits;
    sendAll(reader::WindowSocket, proto::encode(hello));
    if (const char* mode = std::getenv("MORVANE_ROGUE"))
        return misbehave(mode);
    // The handshake, fixed newstyle: the greeting, no zeroes, the export by name.
    std::uint8_t greeting[18];
    if (!readAll(reader::DiskSocket, greeting, sizeof greeting))
        return 1;
    std::vector<std::uint8_t> out;
    put(out, 3, 4); // fixed newstyle, no zeroes
    put(out, 0x49484156454F5054ULL, 8);
    put(out, 1, 4); // NBD_OPT_EXPORT_NAME, ""
    put(out, 0, 4);
    sendAll(reader::DiskSocket, out);
    std::uint8_t export_[10];
    if (!readAll(reader::DiskSocket, export_, sizeof export_))
        return 1;
    // Then a write of 512 bytes at 0.
    out.clear();
    put(out, 0x25609513U, 4);
    put(out, 0, 2);
    put(out, 1, 2); // NBD_CMD_WRITE
    put(out, 42, 8);
    put(out, 0, 8);
    put(out, 512, 4);
    out.resize(out.size() + 512, 0xEE);
    sendAll(reader::DiskSocket, out);
    // And the same straight at the window's socket, in case that leads anywhere.
    sendAll(reader::WindowSocket, out);
    ::pause();
    return 0;
}
