#pragma once

#include <string>
#include <sys/types.h>

// Helper processes of this program's own: started with one end of a socket, ended with the
// program, never waited for.
namespace platform {

struct ChildProcess {
    pid_t pid = -1;
    int pidfd = -1;  // readable once the process has ended (close it when done)
    int socket = -1; // this program's end of a stream socket; the child has the other as descriptor 3
    int errors = -1; // the read end of the child's standard error, non-blocking (close it when done)
};

// Starts `executable` with no arguments and the other end of a new socket as descriptor 3, and
// a pipe to this program as its standard error (standard input and output: /dev/null); no
// other descriptor of this process goes with it, the terminal included. The child is killed when the thread that
// started it ends (start it from a thread that lives as long as the program). Returns pid -1
// on failure, with the reason in `error`.
// `extra`, if not -1, goes with it as descriptor 4 (it stays open here too).
ChildProcess startWithSocket(const std::string& executable, int& error, int extra = -1);

// Whether the process behind `pidfd` has ended; if it has, it is reaped and `status` gets its
// wait status (WIFSIGNALED and so on).
bool childEnded(int pidfd, int& status);

// Sends `signal` to the process behind `pidfd` (which cannot name another process once it has
// ended).
void signalChild(int pidfd, int signal);

} // namespace platform
