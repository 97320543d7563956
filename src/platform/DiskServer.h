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

// Starts `program` (looked up in PATH) with `arguments`, handing it a listening Unix socket
// by socket activation (LISTEN_FDS, descriptor 3), and connects to it. Before it runs, it loses
// what serving one image does not need: it may read only `files` (the image), the system's
// programs and libraries and the loader's cache, write nowhere but /dev/null, make no network
// socket, connect to nothing (abstract Unix sockets included, where the kernel can scope
// them), signal no process outside its own, and gain no privileges. The socket's path lives only until the connection
// is made. Returns pid -1, with the reason in `error`, on failure; ENOENT when the program is
// not installed.
DiskServer startDiskServer(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& files, int& error);

} // namespace platform
