#include "platform/DiskServer.h"

#include "platform/Capabilities.h"
#include "platform/Landlock.h"

#include <elf.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace platform {

namespace {

std::string findProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

constexpr std::uint64_t WriteFile = 1ULL << 1;

// The program loader an ELF executable names (its PT_INTERP), empty for a static one or what
// cannot be read as ELF.
std::string interpreterOf(const std::string& executable)
{
    const int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string found;
    Elf64_Ehdr header{};
    if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0
        && header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum < 256) {
        for (unsigned i = 0; i < header.e_phnum && found.empty(); ++i) {
            Elf64_Phdr entry{};
            const auto at = static_cast<off_t>(header.e_phoff + i * sizeof entry);
            if (::pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry) || entry.p_type != PT_INTERP)
                continue;
            if (entry.p_filesz < 2 || entry.p_filesz > 4096)
                break;
            std::string path(entry.p_filesz, '\0');
            if (::pread(fd, path.data(), path.size(), static_cast<off_t>(entry.p_offset)) == static_cast<ssize_t>(path.size()))
                found = path.c_str();
        }
    }
    ::close(fd);
    return found;
}

// Prepared before fork: a ruleset, applied in the child. The server may read the libraries
// the loader maps, the loader's cache, /dev/null and the files it serves, and run itself and its
// loader, nothing else: not /etc, not the image's folder (a file the image names is no file it
// may open), no other program by its own name (the loader may be handed one, which then runs
// as confined as the server).
int prepareLandlock(const std::string& executable, const std::vector<std::string>& files)
{
    const long abi = landlockAbi();
    const int ruleset = createLandlockRuleset(abi);
    if (ruleset < 0)
        return -1;
    for (const char* system : {"/usr", "/lib", "/lib64"})
        allowBeneath(ruleset, system, LandlockReadFile | LandlockReadDir);
    allowBeneath(ruleset, executable.c_str(), LandlockReadFile | LandlockExecute);
    if (const std::string loader = interpreterOf(executable); !loader.empty())
        allowBeneath(ruleset, loader.c_str(), LandlockReadFile | LandlockExecute);
    allowBeneath(ruleset, "/etc/ld.so.cache", LandlockReadFile);
    allowBeneath(ruleset, "/dev/null", LandlockReadFile | WriteFile);
    for (const std::string& file : files)
        allowBeneath(ruleset, file.c_str(), LandlockReadFile);
    return ruleset;
}

// What serving one read-only export on the socket it is given takes, and nothing else: the
// loader's start (it maps libraries, which Landlock lets it open), threads but no processes,
// its event loop, the image read, the connection answered. No socket of its own, no connection
// to anything, no signal sent, no other program, no write to a file, no io_uring (qemu falls back
// to its own polling), no namespace, no key, no BPF, no tracing, no reboot. What is not listed
// fails with EPERM; a call of another architecture's table ends the process.
scmp_filter_ctx prepareFilter()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return nullptr;
    int failed = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    auto allow = [&](int call) { failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0); };
    auto allowIf = [&](int call, scmp_arg_cmp condition) {
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, condition);
    };
    // Its start: the program itself (Landlock lets it run its loader and itself: through the
    // loader, any program it may read, confined as it is), the libraries. Files are opened for
    // reading only: O_TRUNC would empty one even so, and Landlock refuses that only from ABI 3.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, O_ACCMODE | O_TRUNC | O_CREAT | O_APPEND | (O_TMPFILE & ~O_DIRECTORY), O_RDONLY));
    for (int call : {SCMP_SYS(execve), SCMP_SYS(brk), SCMP_SYS(arch_prctl), SCMP_SYS(set_tid_address),
                     SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(uname), SCMP_SYS(getrandom), SCMP_SYS(chdir)})
        allow(call);
    // Descriptors it holds: the image (read-only), the socket, its pipes and eventfds.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(preadv2),
                     SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat),
                     SCMP_SYS(fstatfs), SCMP_SYS(statfs), SCMP_SYS(fadvise64), SCMP_SYS(eventfd2), SCMP_SYS(signalfd4),
                     SCMP_SYS(timerfd_create), SCMP_SYS(timerfd_settime), SCMP_SYS(timerfd_gettime), SCMP_SYS(pipe2),
                     SCMP_SYS(ppoll), SCMP_SYS(poll), SCMP_SYS(pselect6), SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl),
                     SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait)})
        allow(call);
    // What the loader asks of a descriptor (AT_EMPTY_PATH); the flag does not keep a path from
    // being looked up, so the metadata of what it names may be read, never its bytes.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1, SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    for (int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL})
        allowIf(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
    for (unsigned long request : {static_cast<unsigned long>(FIONBIO), static_cast<unsigned long>(FIONREAD)})
        allowIf(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, request));
    // The connection it was handed (descriptor 3 listens; it makes no socket of its own).
    for (int call : {SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(recvmsg), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg),
                     SCMP_SYS(sendto), SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(getsockopt),
                     SCMP_SYS(setsockopt), SCMP_SYS(shutdown)})
        allow(call);
    // Memory, threads (never a process: glibc falls back from clone3 to clone, whose flags can
    // be seen), time.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise),
                     SCMP_SYS(get_mempolicy), SCMP_SYS(set_mempolicy), SCMP_SYS(futex), SCMP_SYS(sched_yield),
                     SCMP_SYS(sched_getaffinity), SCMP_SYS(membarrier), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),
                     SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday), SCMP_SYS(sysinfo)})
        allow(call);
    failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    allowIf(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    // Signals to itself only as handlers and masks; its identity; its own limits, read; ending.
    for (int call : {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                     SCMP_SYS(restart_syscall), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid),
                     SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrlimit), SCMP_SYS(exit),
                     SCMP_SYS(exit_group)})
        allow(call);
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0));
    for (int option : {PR_SET_NAME, PR_GET_NAME, PR_SET_TIMERSLACK})
        allowIf(SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option)));
    if (failed != 0) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

// The filter as the kernel takes it, made before fork: loading it in the child is then one
// system call, with nothing allocated between fork and exec.
std::vector<sock_filter> compiledFilter()
{
    std::vector<sock_filter> program;
    scmp_filter_ctx filter = prepareFilter();
    if (!filter)
        return program;
    const int out = ::memfd_create("disk server filter", MFD_CLOEXEC);
    if (out >= 0 && seccomp_export_bpf(filter, out) == 0) {
        const off_t size = ::lseek(out, 0, SEEK_END);
        if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0 && size < (1 << 20)) {
            program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
            if (::pread(out, program.data(), static_cast<std::size_t>(size), 0) != size)
                program.clear();
        }
    }
    if (out >= 0)
        ::close(out);
    seccomp_release(filter);
    return program;
}

// In the child: limits a server of one image stays far within.
bool limitServer()
{
    const auto limit = [](int resource, rlim_t value) {
        rlimit both{value, value};
        return ::setrlimit(resource, &both) == 0;
    };
    bool all = limit(RLIMIT_CORE, 0);
    all = limit(RLIMIT_FSIZE, 0) && all; // it writes no file
    all = limit(RLIMIT_NOFILE, 256) && all;
    all = limit(RLIMIT_MEMLOCK, 0) && all;
    all = limit(RLIMIT_AS, rlim_t(8) << 30) && all;
    return all;
}

} // namespace

DiskServer startDiskServer(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& files, int& error)
{
    DiskServer server;
    const std::string executable = findProgram(program);
    if (executable.empty()) {
        error = ENOENT;
        return server;
    }
    // A folder of our own for the socket's path: no other user can connect to it.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime && ::access(runtime, W_OK) == 0 ? runtime : "/tmp";
    std::string templ = base + "/morvane-disk-XXXXXX";
    if (!::mkdtemp(templ.data())) {
        error = errno;
        return server;
    }
    const std::string socketPath = templ + "/nbd.sock";
    auto removePath = [&] {
        ::unlink(socketPath.c_str());
        ::rmdir(templ.c_str());
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        removePath();
        error = ENAMETOOLONG;
        return server;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listening, 1) != 0) {
        error = errno;
        if (listening >= 0)
            ::close(listening);
        removePath();
        return server;
    }
    // Its standard error is kept for the reason it gives when it cannot serve; nobody may be
    // reading it, so a server that writes much loses the rest rather than waiting.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = errno;
        ::close(listening);
        removePath();
        return server;
    }
    // Everything the child needs is made before fork: after it, only calls safe there.
    std::vector<std::string> words{executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"LISTEN_FDS=1", "LISTEN_PID=0000000000", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* pidText = environment[1].data() + std::strlen("LISTEN_PID=");
    const int ruleset = prepareLandlock(executable, files);
    std::vector<sock_filter> filter = compiledFilter();
    if (filter.empty() || (ruleset < 0 && landlockAbi() > 0)) {
        // Not confined, not started.
        error = filter.empty() ? EINVAL : errno;
        if (ruleset >= 0)
            ::close(ruleset);
        ::close(listening);
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        removePath();
        return server;
    }
    const sock_fprog compiled{static_cast<unsigned short>(filter.size()), filter.data()};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        if (!platform::dropEveryCapability() || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !limitServer())
            ::_exit(126);
        if (ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
            ::_exit(126);
        // Moved out of the way first: any of them may be 0 to 3 already (and a descriptor that
        // already is its target would keep its close-on-exec).
        const int null = ::fcntl(devNull, F_DUPFD_CLOEXEC, 10);
        const int errorsEnd = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 10);
        const int listener = ::fcntl(listening, F_DUPFD_CLOEXEC, 10);
        if (null < 0 || errorsEnd < 0 || listener < 0 || ::dup2(null, 0) != 0 || ::dup2(null, 1) != 1 || ::dup2(errorsEnd, 2) != 2
            || ::dup2(listener, 3) != 3)
            ::_exit(127);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        // Last, since it allows none of the calls above.
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &compiled, 0, 0) != 0)
            ::_exit(126);
        // LISTEN_PID is this process's own number, written without allocating.
        char digits[16];
        int count = 0;
        for (pid_t self = ::getpid(); self > 0 && count < 16; self /= 10)
            digits[count++] = static_cast<char>('0' + self % 10);
        for (int i = 0; i < count; ++i)
            pidText[i] = digits[count - 1 - i];
        pidText[count] = '\0';
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const int forkError = errno;
    if (ruleset >= 0)
        ::close(ruleset);
    if (devNull >= 0)
        ::close(devNull);
    ::close(listening);
    ::close(errorPipe[1]);
    if (pid < 0) {
        error = forkError;
        ::close(errorPipe[0]);
        removePath();
        return server;
    }
    server.pid = pid;
    server.errors = errorPipe[0];
    server.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (server.pidfd >= 0)
        ::fcntl(server.pidfd, F_SETFD, FD_CLOEXEC);
    // The listening socket is bound: the connection waits in its queue until the server
    // accepts it, and then the path has done its work.
    server.socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server.socket < 0 || ::connect(server.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (server.socket >= 0)
            ::close(server.socket);
        server.socket = -1;
    }
    removePath();
    if (server.socket < 0) {
        ::kill(pid, SIGKILL);
        if (server.pidfd < 0)
            ::waitpid(pid, nullptr, 0);
    }
    return server;
}

} // namespace platform
