#pragma once

#include <cstdint>

// Landlock, the kernel's sandbox for unprivileged processes, as this program uses it.
namespace platform {

// The Landlock ABI version of the running kernel, 0 where it has none.
long landlockAbi();

// Every file-system access right Landlock knows at ABI version `abi`: a ruleset that handles
// them all and grants none back leaves no right to any file.
std::uint64_t landlockFileRights(long abi);

} // namespace platform
