#pragma once

#include "reader/sources/Source.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct nbd_handle;

namespace reader {

// A disk served over the network block device protocol, read through libnbd over a socket the
// window connected (to a server elsewhere, or to the qemu-nbd it started for a virtual
// machine's disk). A read of a few blocks fetches the 4 KiB around them, and 64 KiB ahead once
// the reads go on from there, and keeps the last few such windows, so that paging costs few
// round trips; a larger read goes to the server as
// pieces of 64 KiB, 16 of them on their way at once.
class NbdDisk final : public Source {
public:
    // Takes over `socket` in any case. `exportName` is the export asked for (empty for the
    // server's default). Null, with the reason, when the server does not serve it.
    static std::unique_ptr<NbdDisk> open(int socket, const std::string& exportName, std::string& problem);
    ~NbdDisk() override;

    std::int64_t size() const override { return diskSize; }
    void forget(std::int64_t offset, std::size_t length) const override;
    std::string lost() const override;

    static constexpr std::size_t FirstWindowBytes = 4 * 1024; // read around a place jumped to
    static constexpr std::size_t WindowBytes = 64 * 1024;     // read ahead while paging

    const char* whatReadingIs() const override { return "reading the disk on the server"; }

protected:
    long long readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;

private:
    NbdDisk() = default;
    long long fetch(std::int64_t offset, char* buffer, std::size_t length, int& error) const;

    nbd_handle* handle = nullptr;
    std::int64_t diskSize = 0;

    struct Window {
        std::int64_t offset = 0;
        std::vector<char> bytes;
    };
    // The server said it is shutting down (ESHUTDOWN to a request): it waits for us to leave,
    // so the connection is let go of and taken as lost.
    int refused(int error) const;
    mutable std::atomic<bool> serverLeaving{false};
    mutable std::mutex pipelining; // one long read at a time
    mutable std::mutex kept;
    mutable std::list<Window> windows; // most recently used first
};

} // namespace reader
