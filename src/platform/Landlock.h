#pragma once

#include <cstdint>

// Landlock, the kernel's sandbox for unprivileged processes, as this program uses it.
namespace platform {

// The Landlock ABI version of the running kernel, 0 where it has none.
long landlockAbi();

// Every file-system access right Landlock knows at ABI version `abi`: a ruleset that handles
// them all and grants none back leaves no right to any file.
std::uint64_t landlockFileRights(long abi);

// Landlock's rights to files, numbered (the header of an older system may not name them all).
inline constexpr std::uint64_t LandlockExecute = 1ULL << 0;
inline constexpr std::uint64_t LandlockReadFile = 1ULL << 2;
inline constexpr std::uint64_t LandlockReadDir = 1ULL << 3;

// A new ruleset (a descriptor; close it when done) that handles every file-system right of
// `abi`, binding and connecting TCP sockets (ABI 4 on) and, from ABI 6 on, keeps the process
// from connecting to abstract Unix sockets or signalling processes outside its own domain.
// Rules added with allowBeneath() grant file rights back. -1, with errno, when the kernel
// refuses or has no Landlock.
int createLandlockRuleset(long abi);

// Lets the ruleset's process have `access` (of the rights above) to what lies beneath the
// open `path` (only the file's rights, for a path that is no folder). False when the path
// cannot be opened or the kernel refuses the rule.
bool allowBeneath(int ruleset, const char* path, std::uint64_t access);

// Restricts the calling thread (and what it starts) by the ruleset. False, with errno, on
// failure. Safe between fork and exec.
bool restrictSelf(int ruleset);

} // namespace platform
