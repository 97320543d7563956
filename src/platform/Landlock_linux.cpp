/*
 * Calls the Landlock system calls directly and fits their arguments to the ABI version of the
 * running kernel. The version from landlockAbi() goes to createLandlockRuleset(), its descriptor
 * to allowBeneath() for each exception, and last to restrictSelf(). Where the build's headers lack
 * a system call number, the function concerned reports failure instead.
 */
#include "platform/Landlock.h"

#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// The ruleset's attributes as the latest kernels take them; older ones are given the part they
// know (the size tells them which).
struct RulesetAttributes {
    // The field order is the kernel's own layout, and callers pass a leading part of it, so fields
    // must not be reordered.
    std::uint64_t fs = 0;
    std::uint64_t net = 0;
    std::uint64_t scoped = 0;
};
constexpr std::uint64_t BindTcp = 1ULL << 0;
constexpr std::uint64_t ConnectTcp = 1ULL << 1;
constexpr std::uint64_t ScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t ScopeSignal = 1ULL << 1;

} // namespace

long landlockAbi()
{
#ifdef SYS_landlock_create_ruleset
    // With the version flag the kernel returns its ABI number, not a descriptor, and wants a null
    // pointer and size 0. An error (-1) becomes 0.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? abi : 0;
#else
    return 0;
#endif
}

std::uint64_t landlockFileRights(long abi)
{
    // Bits 0 to 12. ABI 3 adds bits 13 and 14, giving 0x7FFF; a kernel rejects a ruleset naming
    // rights it does not know.
    std::uint64_t rights = (1ULL << 13) - 1; // execute ... make_sym (version 1)
    if (abi >= 2)
        rights |= 1ULL << 13; // refer
    if (abi >= 3)
        rights |= 1ULL << 14; // truncate
    if (abi >= 5)
        rights |= 1ULL << 15; // ioctl on devices
    return rights;
}

int createLandlockRuleset(long abi)
{
#ifdef SYS_landlock_create_ruleset
    if (abi < 1) {
        errno = EOPNOTSUPP;
        return -1;
    }
    RulesetAttributes attributes;
    attributes.fs = landlockFileRights(abi);
    // The size passed is 8 bytes up to ABI 3, 16 for ABI 4 and 5, and 24 from ABI 6.
    std::size_t size = sizeof attributes.fs;
    if (abi >= 4) {
        attributes.net = BindTcp | ConnectTcp;
        size += sizeof attributes.net;
    }
    if (abi >= 6) {
        attributes.scoped = ScopeAbstractUnixSocket | ScopeSignal;
        size += sizeof attributes.scoped;
    }
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
#else
    (void)abi;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

bool allowBeneath(int ruleset, const char* path, std::uint64_t access)
{
#ifdef SYS_landlock_add_rule
    // O_PATH only locates the file, so this needs no permission to read it.
    const int at = ::open(path, O_PATH | O_CLOEXEC);
    if (at < 0)
        return false;
    struct stat st {};
    // The kernel refuses a rule that gives folder rights to a non-folder. Read-file with read-dir
    // (0xC) is therefore cut to read-file (0x4).
    if (::fstat(at, &st) == 0 && !S_ISDIR(st.st_mode))
        access &= LandlockReadFile | LandlockExecute;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access;
    rule.parent_fd = at;
    const bool added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    ::close(at);
    return added;
#else
    (void)ruleset, (void)path, (void)access;
    return false;
#endif
}

// The kernel answers EPERM unless the thread has set no_new_privs or holds CAP_SYS_ADMIN, so that
// must come first.
bool restrictSelf(int ruleset)
{
#ifdef SYS_landlock_restrict_self
    return ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
#else
    (void)ruleset;
    errno = EOPNOTSUPP;
    return false;
#endif
}

} // namespace platform
