#include "platform/Landlock.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

long landlockAbi()
{
#ifdef SYS_landlock_create_ruleset
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? abi : 0;
#else
    return 0;
#endif
}

std::uint64_t landlockFileRights(long abi)
{
    // The header of an older system may not name the later rights: they are numbered here.
    std::uint64_t rights = (1ULL << 13) - 1; // execute ... make_sym (version 1)
    if (abi >= 2)
        rights |= 1ULL << 13; // refer
    if (abi >= 3)
        rights |= 1ULL << 14; // truncate
    if (abi >= 5)
        rights |= 1ULL << 15; // ioctl on devices
    return rights;
}

} // namespace platform
