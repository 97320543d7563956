#include "reader/NbdDisk.h"

#include <libnbd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace reader {

namespace {

// Windows kept: 2 MiB in all.
constexpr std::size_t KeptWindows = 32;
// The largest request sent: servers accept 32 MiB at most, and many less.
constexpr std::size_t MaxRequest = 4 * 1024 * 1024;

std::string lastError()
{
    const char* text = nbd_get_error();
    return text && *text ? std::string(text) : std::string("the server does not answer as it should");
}

} // namespace

std::unique_ptr<NbdDisk> NbdDisk::open(int socket, const std::string& exportName, std::string& problem)
{
    std::unique_ptr<NbdDisk> disk(new NbdDisk);
    disk->handle = nbd_create();
    if (!disk->handle) {
        ::close(socket);
        problem = lastError();
        return nullptr;
    }
    // qemu-nbd 7.2 drops the connection when a read of a damaged image fails while structured
    // replies are on; with simple replies it answers that read with an error and goes on.
    nbd_set_request_structured_replies(disk->handle, false);
    if (nbd_set_export_name(disk->handle, exportName.c_str()) == -1 || nbd_connect_socket(disk->handle, socket) == -1) {
        problem = lastError();
        return nullptr;
    }
    disk->diskSize = nbd_get_size(disk->handle);
    if (disk->diskSize < 0) {
        problem = lastError();
        return nullptr;
    }
    return disk;
}

NbdDisk::~NbdDisk()
{
    if (handle)
        nbd_close(handle);
}

std::string NbdDisk::lost() const
{
    if (nbd_aio_is_dead(handle) == 1 || nbd_aio_is_closed(handle) == 1) {
        const std::string why = lastError();
        return why;
    }
    return {};
}

long long NbdDisk::fetch(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    std::size_t done = 0;
    while (done < length) {
        const std::size_t piece = std::min(length - done, MaxRequest);
        if (nbd_pread(handle, buffer + done, piece, static_cast<std::uint64_t>(offset) + done, 0) == -1) {
            error = nbd_get_errno();
            // Once the connection is gone libnbd refuses every command as made in the wrong
            // state (EINVAL): the block is not to blame.
            if (nbd_aio_is_dead(handle) == 1 || nbd_aio_is_closed(handle) == 1)
                error = ENOTCONN;
            else if (error == 0)
                error = EIO;
            return done > 0 ? static_cast<long long>(done) : -1;
        }
        done += piece;
    }
    return static_cast<long long>(done);
}

long long NbdDisk::readAt(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    error = 0;
    if (offset < 0) {
        error = EINVAL;
        return -1;
    }
    if (offset >= diskSize || length == 0)
        return 0;
    length = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), diskSize - offset));
    const std::int64_t start = offset - offset % static_cast<std::int64_t>(WindowBytes);
    if (offset + static_cast<std::int64_t>(length) > start + static_cast<std::int64_t>(WindowBytes))
        return fetch(offset, buffer, length, error);

    {
        std::lock_guard lock(kept);
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            if (it->offset != start)
                continue;
            if (offset + static_cast<std::int64_t>(length) > start + static_cast<std::int64_t>(it->bytes.size()))
                break;
            std::memcpy(buffer, it->bytes.data() + (offset - start), length);
            windows.splice(windows.begin(), windows, it);
            return static_cast<long long>(length);
        }
    }
    Window window;
    window.offset = start;
    window.bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(WindowBytes, diskSize - start)));
    int windowError = 0;
    const long long got = fetch(start, window.bytes.data(), window.bytes.size(), windowError);
    if (got != static_cast<long long>(window.bytes.size())) {
        // The window cannot be read whole (a bad block in it, say): the blocks asked for are
        // asked for alone.
        if (lost().empty())
            return fetch(offset, buffer, length, error);
        error = windowError;
        return -1;
    }
    std::memcpy(buffer, window.bytes.data() + (offset - start), length);
    std::lock_guard lock(kept);
    windows.push_front(std::move(window));
    if (windows.size() > KeptWindows)
        windows.pop_back();
    return static_cast<long long>(length);
}

void NbdDisk::forget(std::int64_t offset, std::size_t length) const
{
    std::lock_guard lock(kept);
    windows.remove_if([&](const Window& w) {
        return w.offset < offset + static_cast<std::int64_t>(length) && w.offset + static_cast<std::int64_t>(w.bytes.size()) > offset;
    });
}

} // namespace reader
