#pragma once

#include <string>

// What the reader process gives up before it reads a byte of a volume. The reader parses disks
// that somebody else made, with libraries that have had their share of overflows: whatever such
// a disk makes the reader do, it must not reach the user's files, the network or other programs.
namespace reader {

struct SandboxState {
    bool noNewPrivileges = false; // no set-user-ID program can give it rights again
    bool landlock = false;        // no file-system rights at all (where the kernel has Landlock)
    bool seccomp = false;         // only the system calls that reading and answering need
    std::string problem;          // what could not be set up, for the log
};

// Closes every descriptor from 3 up but `keep`, and puts /dev/null in place of standard input
// and output. Standard error stays: a crash report goes there.
void closeInheritedDescriptors(int keep);

// Limits that end a runaway process: no core dumps (they would hold disk contents), descriptors
// enough for the segments of a split image, bounded address space and processor time.
void limitResources();

// A file in memory, made before the process locks itself down, into which the parts of an
// image's disk that the partition and file-system probes look at are copied (they read a
// descriptor): the one file besides standard error the filter lets the process write. -1 when
// it cannot be made.
int createProbeCopy();

// Sets no_new_privs, the Landlock ruleset and the system-call filter, in that order, for the
// whole process (call it before any other thread starts). `probeCopy` is the descriptor
// createProbeCopy gave, or -1. Says what took.
SandboxState lockDown(int probeCopy = -1);

// The system-call filter alone. Denied calls fail with EPERM: opening a path, making a socket,
// starting a program, tracing, writing anywhere but standard error and the socket, mapping a
// file for writing, ioctls other than the size queries. Writes to `probeCopy` (if not -1) are
// let through. Returns false, with errno, when the kernel refuses it.
bool installSystemCallFilter(int probeCopy = -1);

} // namespace reader
