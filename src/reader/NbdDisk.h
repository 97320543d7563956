#pragma once

#include "reader/ImageSource.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct nbd_handle;

namespace reader {

// A disk served over the network block device protocol, read through libnbd over a socket the
// window connected (to a server elsewhere, or to the qemu-nbd it started for a virtual
// machine's disk). A read of a few blocks fetches the 64 KiB around them and keeps the last
// few such windows, so that paging costs no round trip; larger reads go to the server as they
// are, in pieces it accepts.
class NbdDisk final : public ImageSource {
public:
    // Takes over `socket` in any case. `exportName` is the export asked for (empty for the
    // server's default). Null, with the reason, when the server does not serve it.
    static std::unique_ptr<NbdDisk> open(int socket, const std::string& exportName, std::string& problem);
    ~NbdDisk() override;

    long long readAt(std::int64_t offset, char* buffer, std::size_t length, int& error) const override;
    std::int64_t size() const override { return diskSize; }
    void forget(std::int64_t offset, std::size_t length) const override;
    std::string lost() const override;

    static constexpr std::size_t WindowBytes = 64 * 1024;

private:
    NbdDisk() = default;
    long long fetch(std::int64_t offset, char* buffer, std::size_t length, int& error) const;

    nbd_handle* handle = nullptr;
    std::int64_t diskSize = 0;

    struct Window {
        std::int64_t offset = 0;
        std::vector<char> bytes;
    };
    mutable std::mutex kept;
    mutable std::list<Window> windows; // most recently used first
};

} // namespace reader
