/*
 * Starts a helper by fork and exec and returns a pidfd, through which the other two functions then
 * watch and signal it. The socket pair, the error pipe and /dev/null are opened before the fork,
 * so the child only has to put descriptors in place and execute. A failed exec is not reported by
 * the start itself: the child exits with 127, which shows up later as its wait status.
 */
#include "platform/ChildProcess.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

ChildProcess startWithSocket(const std::string& executable, int& error, int extra)
{
    ChildProcess child;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = errno;
        return child;
    }
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return child;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto closeAll = [&] {
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        if (devNull >= 0)
            ::close(devNull);
    };
    if (devNull < 0) {
        error = errno;
        closeAll();
        return child;
    }
    const pid_t parent = ::getpid();
    const char* path = executable.c_str();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        closeAll();
        return child;
    }
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before the prctl took effect, no signal will come; a changed parent
        // number reveals that.
        if (::getppid() != parent)
            ::_exit(127);
        // The standard descriptors first: the pipe and /dev/null are above 2, the socket's
        // end may be 3.
        if (::dup2(devNull, 0) != 0 || ::dup2(devNull, 1) != 1 || ::dup2(errorPipe[1], 2) != 2)
            ::_exit(127);
        // The extra descriptor is moved out of the way first: it may be 3.
        const int moved = extra >= 0 ? ::fcntl(extra, F_DUPFD, 5) : -1;
        if (extra >= 0 && moved < 0)
            ::_exit(127);
        // dup2 onto the same number would do nothing and leave close-on-exec set, so there the
        // flag is cleared instead.
        if (ends[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (::dup2(ends[1], 3) != 3)
            ::_exit(127);
        if (moved >= 0 && ::dup2(moved, 4) != 4)
            ::_exit(127);
        ::syscall(SYS_close_range, moved >= 0 ? 5U : 4U, ~0U, 0U);
        char* const arguments[] = {const_cast<char*>(path), nullptr};
        ::execv(path, arguments);
        ::_exit(127);
    }
    ::close(ends[1]);
    ::close(errorPipe[1]);
    ::close(devNull);
    ::fcntl(errorPipe[0], F_SETFL, O_NONBLOCK);
    child.pid = pid;
    child.socket = ends[0];
    child.errors = errorPipe[0];
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd < 0) {
        error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0); // killed before it ran: nothing can hold it up
        ::close(child.socket);
        ::close(child.errors);
        // The descriptors in `child` are closed by now, so an empty result goes back instead.
        return {};
    }
    ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    return child;
}

namespace {
constexpr auto ByPidfd = static_cast<idtype_t>(3); // P_PIDFD: glibc 2.36 does not name it yet
} // namespace

// A child can be reaped once: a later call gets ECHILD and returns true, leaving `status`
// unchanged.
bool childEnded(int pidfd, int& status)
{
    siginfo_t info{};
    if (::waitid(ByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
        return errno == ECHILD;
    // With WNOHANG, waitid also succeeds while the child is running; si_pid 0 tells that case
    // apart.
    if (info.si_pid == 0)
        return false;
    // Rebuilds the form that WIFEXITED and WIFSIGNALED read: exit code 127 gives 0x7F00, death by
    // SIGKILL gives 9.
    status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    return true;
}

void signalChild(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

} // namespace platform
