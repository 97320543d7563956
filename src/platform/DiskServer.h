#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A disk server of another program (qemu-nbd), started for one image and confined to what
// serving it needs.
namespace platform {

struct DiskServer {
    pid_t pid = -1;
    int pidfd = -1;  // readable once the server has ended (close it when done)
    int socket = -1; // a connection to it, for the reader (whoever takes it closes it)
    int errors = -1; // the read end of its standard error (non-blocking; close it when done)
};

// Starts `program` (looked up in PATH, unless it is a path) with `arguments`, handing it a
// listening Unix socket by socket activation (LISTEN_FDS, descriptor 3), and connects to it.
// Before it runs, it loses what serving one image does not need: every capability in every set
// (the bounding set and the secure bits included, so that running as root gives none back),
// privileges to gain (no_new_privs), room beyond a server's limits; it may read only `files` (the
// image), the system's libraries and the loader's cache, run only itself and its loader, open
// files for reading only, write nowhere but /dev/null; its system calls are those of serving one read-only export on the
// socket it is given (no socket of its own, no connection, no process, no signal to another).
// The socket's path lives only until the connection is made. Returns pid -1, with the reason in
// `error`, on failure (EINVAL: the confinement cannot be made); ENOENT when the program is not
// installed.
DiskServer startDiskServer(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& files, int& error);

} // namespace platform
