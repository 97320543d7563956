// A stand-in for qemu-nbd taken over by a crafted image, started in its confinement: it tries
// what such code would and says on its standard error what got through ("THROUGH name") and
// what did not ("refused name"), then "done", and waits to be ended. argv[1] is the image it
// serves, argv[2] the name of an abstract Unix socket that listens. Only the C library: no
// sanitizer runtime, which would need /proc.
#include <linux/bpf.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/reboot.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void say(const char* what, long result)
{
    if (result >= 0)
        std::fprintf(stderr, "THROUGH %s\n", what);
    else
        std::fprintf(stderr, "refused %s %s\n", what, strerrorname_np(errno));
}

long readFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string image = argv[1];
    std::fprintf(stderr, "image %s\n", readFile(image) > 0 ? "read" : "NOT READ");
    say("the image's folder", readFile(image.substr(0, image.rfind('/')) + "/secret"));
    say("emptying its image", ::open(image.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC));
    say("writing its image", ::open(image.c_str(), O_WRONLY | O_CLOEXEC));
    say("/etc", readFile("/etc/hostname"));
    say("a socket of its own", ::socket(AF_INET, SOCK_STREAM, 0));
    {
        // The abstract socket, through the listening socket it was given as much as any other.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t name = std::strlen(argv[2]);
        std::memcpy(address.sun_path + 1, argv[2], name);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name);
        say("connect", ::connect(3, reinterpret_cast<sockaddr*>(&address), length));
        say("a Unix socket", ::socket(AF_UNIX, SOCK_STREAM, 0));
    }
    say("reboot", ::syscall(SYS_reboot, 0, 0, 0, nullptr)); // bad magic: only the check before it matters
    {
        bpf_attr attributes{};
        say("bpf", ::syscall(SYS_bpf, BPF_PROG_LOAD, &attributes, sizeof attributes));
        perf_event_attr event{};
        event.size = sizeof event;
        say("perf_event_open", ::syscall(SYS_perf_event_open, &event, 0, -1, -1, 0));
    }
    say("keyctl", ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0));
    say("unshare", ::unshare(CLONE_NEWUSER));
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    say("fork", child);
    say("ptrace", ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
    say("kill", ::kill(::getppid(), 0));
    say("flock", ::syscall(SYS_flock, 3, 8));
    {
        char* const none[] = {const_cast<char*>("/bin/true"), nullptr};
        say("execve", ::execve("/bin/true", none, none));
    }
    std::fprintf(stderr, "done\n");
    for (;;)
        ::pause();
}
