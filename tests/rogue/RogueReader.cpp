// A stand-in for a reader that a crafted disk has taken over: it locks itself down as the real
// reader does and says hello as it does, and then, given a disk on an NBD server, tries to write
// to it, as code planted by an image would.
#include "protocol/Messages.h"
#include "reader/Sandbox.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

void sendAll(int fd, const std::vector<std::uint8_t>& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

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
