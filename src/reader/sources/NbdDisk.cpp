#include "reader/sources/NbdDisk.h"

#include <libnbd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <cerrno>
#include <cstring>

namespace reader {

namespace {

// Windows kept: 2 MiB in all.
constexpr std::size_t KeptWindows = 32;
// A long read is sent as pieces of this size, this many on their way at once.
constexpr std::size_t PieceBytes = 64 * 1024;
constexpr std::size_t PiecesInFlight = 16;
// How long the handshake may take.
constexpr int HandshakeMs = 15'000;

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
    if (nbd_set_export_name(disk->handle, exportName.c_str()) == -1 || nbd_aio_connect_socket(disk->handle, socket) == -1) {
        problem = lastError();
        return nullptr;
    }
    // A server that stops answering in the middle of the handshake is given up, and said.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HandshakeMs);
    while (nbd_aio_is_connecting(disk->handle) == 1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            problem = "the server did not finish its handshake within " + std::to_string(HandshakeMs / 1000) + " s";
            return nullptr;
        }
        if (nbd_poll(disk->handle, static_cast<int>(left.count())) == -1) {
            problem = lastError();
            return nullptr;
        }
    }
    if (nbd_aio_is_ready(disk->handle) != 1) {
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
    if (serverLeaving.load())
        return "the server is shutting down";
    if (nbd_aio_is_dead(handle) == 1 || nbd_aio_is_closed(handle) == 1) {
        const std::string why = lastError();
        return why;
    }
    return {};
}

int NbdDisk::refused(int error) const
{
    if (error == ESHUTDOWN) {
        // Said goodbye to (a disconnect request, which the window lets through), the server
        // closes its end, and its port is free again.
        if (!serverLeaving.exchange(true))
            nbd_shutdown(handle, 0);
        return ENOTCONN;
    }
    return error != 0 ? error : EIO;
}

long long NbdDisk::fetch(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    auto failure = [this] {
        // Once the connection is gone libnbd refuses every command as made in the wrong state
        // (EINVAL): the block is not to blame.
        if (nbd_aio_is_dead(handle) == 1 || nbd_aio_is_closed(handle) == 1)
            return ENOTCONN;
        return refused(nbd_get_errno());
    };
    if (length <= PieceBytes) {
        if (nbd_pread(handle, buffer, length, static_cast<std::uint64_t>(offset), 0) == -1) {
            error = failure();
            return -1;
        }
        return static_cast<long long>(length);
    }
    // A long read goes as pieces with several on their way at once: one request at a time
    // waits a round trip for each, and servers answer large requests slowly.
    std::lock_guard lock(pipelining);
    std::deque<std::pair<std::int64_t, std::size_t>> inFlight; // cookie, end of the piece in `buffer`
    std::size_t issued = 0;
    std::size_t good = 0; // bytes read in order from the start
    bool failed = false;
    while ((issued < length && !failed) || !inFlight.empty()) {
        while (!failed && issued < length && inFlight.size() < PiecesInFlight) {
            const std::size_t piece = std::min(length - issued, PieceBytes);
            const std::int64_t cookie = nbd_aio_pread(handle, buffer + issued, piece, static_cast<std::uint64_t>(offset) + issued,
                                                      NBD_NULL_COMPLETION, 0);
            if (cookie == -1) {
                failed = true;
                error = failure();
                break;
            }
            issued += piece;
            inFlight.emplace_back(cookie, issued);
        }
        if (inFlight.empty())
            break;
        const int done = nbd_aio_command_completed(handle, static_cast<std::uint64_t>(inFlight.front().first));
        if (done == 0) {
            // Another thread's read may take in the answer this one waits for: the wait is
            // short, and looked at again.
            nbd_poll(handle, 100);
            if (nbd_aio_is_dead(handle) == 1 || nbd_aio_is_closed(handle) == 1) {
                // Nothing more will come, nor be written into the buffer.
                if (!failed) {
                    failed = true;
                    error = ENOTCONN;
                }
                break;
            }
            continue;
        }
        if (done == -1 && !failed) {
            failed = true;
            error = failure();
        }
        if (serverLeaving.load() && !failed) {
            failed = true;
            error = ENOTCONN;
        }
        if (!failed)
            good = inFlight.front().second;
        inFlight.pop_front();
    }
    if (!failed)
        return static_cast<long long>(length);
    return good > 0 ? static_cast<long long>(good) : -1;
}

long long NbdDisk::readInside(std::int64_t offset, char* buffer, std::size_t length, int& error) const
{
    const auto end = offset + static_cast<std::int64_t>(length);
    constexpr auto Small = static_cast<std::int64_t>(FirstWindowBytes);
    constexpr auto Large = static_cast<std::int64_t>(WindowBytes);
    const std::int64_t start = offset - offset % Small;
    if (end - start > Large)
        return fetch(offset, buffer, length, error);

    bool paging = false; // the place follows a window kept: more is read ahead
    {
        std::lock_guard lock(kept);
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            const std::int64_t keptEnd = it->offset + static_cast<std::int64_t>(it->bytes.size());
            if (it->offset <= offset && end <= keptEnd) {
                std::memcpy(buffer, it->bytes.data() + (offset - it->offset), length);
                windows.splice(windows.begin(), windows, it);
                return static_cast<long long>(length);
            }
            paging |= keptEnd <= offset && keptEnd + Large > offset;
        }
    }
    // A jump reads a little around the place, so that it costs one short round trip; paging on
    // from there reads well ahead.
    Window window;
    window.offset = start;
    window.bytes.resize(static_cast<std::size_t>(std::min(paging ? Large : std::max(Small, end - start), diskSize - start)));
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
