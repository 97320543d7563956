#include "reader/Sandbox.h"

#include "platform/Capabilities.h"
#include "platform/Landlock.h"

#include <linux/fs.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVANE_SANITIZED 1
#endif
#endif

namespace reader {

namespace {

bool setLimit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit limit{soft, hard};
    return ::setrlimit(resource, &limit) == 0;
}

bool applyLandlock(long abi)
{
    // Every access right to files the kernel knows of, and no rule that grants any back.
    const int ruleset = platform::createLandlockRuleset(abi);
    if (ruleset < 0)
        return false;
    const bool done = platform::restrictSelf(ruleset);
    ::close(ruleset);
    return done;
}

#if defined(__x86_64__)
// glibc asks about a descriptor with newfstatat(fd, "", buf, AT_EMPTY_PATH), the same call that
// asks about any path; the filter cannot read the path, so it hands the call here, where an
// empty path is answered by fstat (which names no path) and any other refused.
void answerStat(int, siginfo_t* info, void* context)
{
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    long result = -ENOSYS;
    if (info->si_syscall == SYS_newfstatat) {
        const auto* path = reinterpret_cast<const char*>(registers[REG_RSI]);
        const bool ofDescriptor = path && path[0] == '\0' && (registers[REG_R10] & AT_EMPTY_PATH);
        if (ofDescriptor) {
            const int saved = errno;
            const long done = ::syscall(SYS_fstat, registers[REG_RDI], registers[REG_RDX]);
            result = done < 0 ? -errno : done;
            errno = saved;
        } else {
            result = -EPERM;
        }
    }
    registers[REG_RAX] = result;
}

bool answerStatsHere()
{
    struct sigaction action {};
    action.sa_sigaction = answerStat;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGSYS, &action, nullptr) == 0;
}
#endif

} // namespace

void closeInheritedDescriptors()
{
    ::close_range(DiskSocket + 1, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (::fcntl(DiskSocket, F_GETFD) < 0)
            ::dup2(null, DiskSocket);
        if (null > DiskSocket)
            ::close(null);
    }
}

bool limitResources()
{
    bool all = setLimit(RLIMIT_CORE, 0, 0);
    // The only file it may write is its probe copy in memory, sparse and as large as the disk
    // it copies from: the system-call filter, not a size limit, keeps it from writing others.
    setLimit(RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY);
    // The socket, two descriptors of the volume, the segments of a split image, a few to spare.
    all = setLimit(RLIMIT_NOFILE, 1100, 1100) && all;
    // Processor time: far more than a search of the largest disk takes (it reads, mostly), so
    // that only a loop that never ends meets it. The window's watchdog ends a parser that
    // loops much sooner.
    all = setLimit(RLIMIT_CPU, 3600, 3660) && all;
    // No process of its own beyond its threads.
#ifndef MORVANE_SANITIZED
    // The sanitizers reserve terabytes of address space for their shadow memory.
    all = setLimit(RLIMIT_AS, rlim_t(8) << 30, rlim_t(8) << 30) && all;
#endif
    return all;
}

int createProbeCopy() { return ::memfd_create("probe copy", MFD_CLOEXEC); }

SandboxState lockDown(int probeCopy, bool limits)
{
    SandboxState state;
    state.limits = limits;
    if (!limits)
        state.problem = "resource limits: " + std::string(std::strerror(errno));
    auto note = [&state](const std::string& what) {
        if (state.problem.empty())
            state.problem = what + ": " + std::strerror(errno);
    };
    state.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!state.noNewPrivileges)
        note("no_new_privs");
    state.capabilitiesDropped = platform::dropEveryCapability();
    if (!state.capabilitiesDropped)
        note("capabilities");
    state.landlockAbi = platform::landlockAbi();
    state.landlock = state.noNewPrivileges && state.landlockAbi > 0 && applyLandlock(state.landlockAbi);
    if (state.landlockAbi > 0 && !state.landlock)
        note("Landlock");
    state.seccomp = state.noNewPrivileges && installSystemCallFilter(probeCopy);
    if (!state.seccomp)
        note("system-call filter");
    return state;
}

bool installSystemCallFilter(int probeCopy)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        errno = ENOMEM;
        return false;
    }
    // A call of another architecture's table (int 0x80, x32) ends the whole process, not just
    // the thread that made it: a reader must never linger with its other threads.
    int failed = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    auto allow = [&](int call) { failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0); };
    auto allowIf = [&](int call, scmp_arg_cmp condition) {
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, condition);
    };
    // Reading the volume, and the answers on the socket. Sends only to the window: its own
    // socket, and the disk socket whose bytes the window passes to an NBD server (reads only).
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(recvmsg),
                     SCMP_SYS(recvfrom), SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(fadvise64),
                     SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(fstatfs)})
        allow(call);
    allowIf(SCMP_SYS(sendto), SCMP_A0(SCMP_CMP_EQ, WindowSocket));
    allowIf(SCMP_SYS(sendto), SCMP_A0(SCMP_CMP_EQ, DiskSocket));
    allowIf(SCMP_SYS(sendmsg), SCMP_A0(SCMP_CMP_EQ, WindowSocket));
    // flock is left out: the window holds the volume's lock through the descriptor the reader
    // shares, and LOCK_UN (or LOCK_SH) would let another program take the volume.
    // Descriptors keep their numbers: none is made a copy of another (dup, dup2, dup3 and
    // F_DUPFD are left out), and those below the first the reader is handed (standard input,
    // output and error, the two sockets, the probe copy) are never closed. So the numbers
    // the writes and sends here are allowed on always name what they named at the start.
    const int fixedBelow = std::max(DiskSocket, probeCopy);
    allowIf(SCMP_SYS(close), SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(fixedBelow)));
    // fcntl only to read and set a descriptor's flags; never a signal owner (F_SETOWN,
    // F_SETOWN_EX, F_SETSIG), a lease or a copy.
    for (int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL})
        allowIf(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
    // Memory and threads.
    for (int call : {SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk),
                     SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
                     SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom), SCMP_SYS(membarrier)})
        allow(call);
    // Time, signals to itself, identity, ending.
    for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
                     SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                     SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(exit), SCMP_SYS(exit_group),
                     SCMP_SYS(restart_syscall)})
        allow(call);
    allowIf(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
#ifdef MORVANE_SANITIZED
    // The sanitizers' runtime tests whether memory can be read by writing it into a pipe of its
    // own; builds with them let it (the tests' builds, never the program's).
    allow(SCMP_SYS(pipe));
    allow(SCMP_SYS(pipe2));
    allow(SCMP_SYS(write));
#else
    // Writes: the log pipe and the window's socket (the volume is open for reading only, and
    // nothing would be written to it anyway).
    allowIf(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, LogPipe));
    allowIf(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, WindowSocket));
#endif
    if (probeCopy >= 0)
        allowIf(SCMP_SYS(pwrite64), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(probeCopy)));
    // Memory maps of memory, or private ones; never a shared map that could write to a file.
    allowIf(SCMP_SYS(mmap), SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED, 0));
    // Threads, never processes; glibc falls back from clone3 to clone, whose flags can be seen.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    allowIf(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    // Asking about a descriptor, never about a path.
#if defined(__x86_64__)
    const bool trapped = answerStatsHere();
    failed |= seccomp_rule_add(filter, trapped ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EPERM), SCMP_SYS(newfstatat), 1,
                               SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
#else
    // Elsewhere glibc's fstat is fstat itself.
#endif
    // Limits of its own may be read, not raised.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                               SCMP_A2(SCMP_CMP_EQ, 0));
    allow(SCMP_SYS(getrlimit));
    // The size and sector queries of a block device; nothing that changes one.
    const unsigned long queries[] = {BLKGETSIZE64, BLKSSZGET, BLKPBSZGET, BLKIOMIN, BLKIOOPT, BLKALIGNOFF,
                                     BLKGETSIZE, BLKRAGET, BLKROGET};
    for (unsigned long request : queries)
        allowIf(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, request));
    if (failed != 0) {
        seccomp_release(filter);
        errno = EINVAL;
        return false;
    }
    const int loaded = seccomp_load(filter);
    seccomp_release(filter);
    if (loaded != 0) {
        errno = -loaded;
        return false;
    }
    return true;
}

} // namespace reader
