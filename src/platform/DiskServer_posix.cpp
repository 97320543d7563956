#include "platform/DiskServer.h"

#include "platform/Landlock.h"

#include <linux/landlock.h>
#include <seccomp.h>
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
#include <unistd.h>

namespace platform {

namespace {

std::string findProgram(const std::string& program)
{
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

// Prepared before fork: a ruleset, applied in the child. The server may read the programs and
// libraries the loader maps, the loader's cache, /dev/null, and the files it serves, nothing
// else: not /etc, not the image's folder (a file the image names is no file it may open).
int prepareLandlock(const std::vector<std::string>& files)
{
    const long abi = landlockAbi();
    const int ruleset = createLandlockRuleset(abi);
    if (ruleset < 0)
        return -1;
    for (const char* system : {"/usr", "/lib", "/lib64", "/bin", "/sbin"})
        allowBeneath(ruleset, system, LandlockReadFile | LandlockReadDir | LandlockExecute);
    allowBeneath(ruleset, "/etc/ld.so.cache", LandlockReadFile);
    allowBeneath(ruleset, "/dev/null", LandlockReadFile | WriteFile);
    for (const std::string& file : files)
        allowBeneath(ruleset, file.c_str(), LandlockReadFile);
    return ruleset;
}

// No socket but a Unix one, and no connection to anything: the server only answers on the
// socket it is given, and nothing an image names can make it reach a server or another program.
scmp_filter_ctx prepareFilter()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return nullptr;
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX)) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(connect), 0) != 0) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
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
    const int ruleset = prepareLandlock(files);
    scmp_filter_ctx filter = prepareFilter();
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            ::_exit(126);
        if (ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
            ::_exit(126);
        if (filter && seccomp_load(filter) != 0)
            ::_exit(126);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(errorPipe[1], 2);
        if (::dup2(listening, 3) != 3)
            ::_exit(127);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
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
    if (filter)
        seccomp_release(filter);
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
