#include "reader/Sandbox.h"

#include "platform/Landlock.h"

#include <linux/fs.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <cerrno>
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

void setLimit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit limit{soft, hard};
    ::setrlimit(resource, &limit);
}

bool applyLandlock()
{
#ifdef SYS_landlock_create_ruleset
    const long abi = platform::landlockAbi();
    if (abi < 1)
        return false;
    // Every access right to files the kernel knows of, and no rule that grants any back.
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = platform::landlockFileRights(abi);
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
    if (ruleset < 0)
        return false;
    const bool done = ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(static_cast<int>(ruleset));
    return done;
#else
    return false;
#endif
}

} // namespace

void closeInheritedDescriptors(int keep)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO && null != keep)
            ::close(null);
    }
    if (keep > 3)
        ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

void limitResources()
{
    setLimit(RLIMIT_CORE, 0, 0);
    // The only file it may write is its probe copy in memory, sparse and as large as the disk
    // it copies from: the system-call filter, not a size limit, keeps it from writing others.
    setLimit(RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY);
    // The socket, two descriptors of the volume, the segments of a split image, a few to spare.
    setLimit(RLIMIT_NOFILE, 1100, 1100);
    // Processor time: far more than a search of the largest disk takes (it reads, mostly), so
    // that only a loop that never ends meets it. The window's watchdog ends a parser that
    // loops much sooner.
    setLimit(RLIMIT_CPU, 3600, 3660);
#ifndef MORVANE_SANITIZED
    // The sanitizers reserve terabytes of address space for their shadow memory.
    setLimit(RLIMIT_AS, rlim_t(8) << 30, rlim_t(8) << 30);
#endif
}

int createProbeCopy() { return ::memfd_create("probe copy", MFD_CLOEXEC); }

SandboxState lockDown(int probeCopy)
{
    SandboxState state;
    state.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!state.noNewPrivileges)
        state.problem = std::string("no_new_privs: ") + std::strerror(errno);
    state.landlock = state.noNewPrivileges && applyLandlock();
    state.seccomp = state.noNewPrivileges && installSystemCallFilter(probeCopy);
    if (!state.seccomp && state.problem.empty())
        state.problem = std::string("system-call filter: ") + std::strerror(errno);
    return state;
}

bool installSystemCallFilter(int probeCopy)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        errno = ENOMEM;
        return false;
    }
    int failed = 0;
    auto allow = [&](int call) { failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0); };
    // Reading the volume, and the answers on the socket.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(recvmsg),
                     SCMP_SYS(recvfrom), SCMP_SYS(sendmsg), SCMP_SYS(sendto), SCMP_SYS(close), SCMP_SYS(lseek),
                     SCMP_SYS(fstat), SCMP_SYS(fcntl), SCMP_SYS(flock), SCMP_SYS(fadvise64), SCMP_SYS(poll),
                     SCMP_SYS(ppoll), SCMP_SYS(fstatfs)})
        allow(call);
    // Memory and threads.
    for (int call : {SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk),
                     SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
                     SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom), SCMP_SYS(membarrier)})
        allow(call);
    // Time, signals, identity, ending.
    for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
                     SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                     SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(tgkill), SCMP_SYS(exit),
                     SCMP_SYS(exit_group), SCMP_SYS(restart_syscall)})
        allow(call);
#ifdef MORVANE_SANITIZED
    // The sanitizers' runtime tests whether memory can be read by writing it into a pipe of its
    // own; builds with them let it (the tests' builds, never the program's).
    allow(SCMP_SYS(pipe));
    allow(SCMP_SYS(pipe2));
    allow(SCMP_SYS(write));
#else
    // Writes: standard error only (the volume may be open for writing; nothing is written to it).
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO));
#endif
    if (probeCopy >= 0)
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(pwrite64), 1,
                                   SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(probeCopy)));
    // Memory maps of memory, or private ones; never a shared map that could write to a file.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED, 0));
    // Threads, never processes; glibc falls back from clone3 to clone, whose flags can be seen.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    // Asking about a descriptor, never about a path.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                               SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // Limits may be read, not raised.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(getrlimit), 0);
    // The size and sector queries of a block device; nothing that changes one.
    const unsigned long queries[] = {BLKGETSIZE64, BLKSSZGET, BLKPBSZGET, BLKIOMIN, BLKIOOPT, BLKALIGNOFF,
                                     BLKGETSIZE, BLKRAGET, BLKROGET};
    for (unsigned long request : queries)
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, request));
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
