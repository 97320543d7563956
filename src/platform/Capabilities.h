#pragma once

// The process's capabilities, as a confined helper loses them.
namespace platform {

// Drops every capability of the calling process: the bounding set and the secure bits first
// (only a process that holds CAP_SETPCAP, root, can: so that running a program as root gives
// none back), then the ambient, inheritable, permitted and effective sets. True when none is
// left and none can be had again by running a program (the bounding set is empty, or the process
// is not root). Only system calls: safe between fork and exec.
bool dropEveryCapability();

} // namespace platform
