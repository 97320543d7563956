#pragma once

#include <string>

// What the reader process gives up before it reads a byte of a volume. The reader parses disks
// that somebody else made, with libraries that have had their share of overflows: whatever such
// a disk makes the reader do, it must not reach the user's files, the network, other programs or
// the volume itself for writing.
namespace reader {

// The descriptors the reader starts with: standard error is a pipe to the window (its lines go
// to the log), the socket is the window's end for requests and answers, and the disk socket
// carries an NBD server's bytes through the window (/dev/null when there is no server).
constexpr int LogPipe = 2;
constexpr int WindowSocket = 3;
constexpr int DiskSocket = 4;

struct SandboxState {
    bool noNewPrivileges = false; // no set-user-ID program can give it rights again
    bool capabilitiesDropped = false; // no capability left: effective, permitted, inheritable, ambient (and the bounding set where it could be)
    long landlockAbi = 0;         // the kernel's Landlock version, 0 when it has none
    bool landlock = false;        // no file-system rights at all (where the kernel has Landlock)
    bool seccomp = false;         // only the system calls that reading and answering need
    bool limits = false;          // the resource limits took
    std::string problem;          // what could not be set up, for the log

    // Every layer holds that this kernel offers: a reader for which this is false serves nothing.
    bool complete() const
    {
        return noNewPrivileges && capabilitiesDropped && seccomp && limits && (landlock || landlockAbi == 0);
    }
};

// Closes every descriptor above the disk socket, puts /dev/null in place of standard input and
// output (and of the disk socket, when none came). Standard error stays: it is the window's
// pipe for what the reader has to say.
void closeInheritedDescriptors();

// Limits that end a runaway process: no core dumps (they would hold disk contents), descriptors
// enough for the segments of a split image, bounded address space and processor time. False
// when one of them did not take.
bool limitResources();

// A file in memory, made before the process locks itself down, into which the parts of an
// image's disk that the partition and file-system probes look at are copied (they read a
// descriptor): the one file the filter lets the process write. -1 when it cannot be made.
int createProbeCopy();

// Sets no_new_privs, drops every capability, applies the Landlock ruleset and the system-call
// filter, in that order, for the whole process (call it before any other thread starts).
// `probeCopy` is the descriptor createProbeCopy gave, or -1; `limits` whether limitResources
// took. Says what took.
SandboxState lockDown(int probeCopy = -1, bool limits = true);

// The system-call filter alone. Denied calls fail with EPERM: opening or asking about a path,
// making a socket, starting a program, tracing, signalling another process, renumbering a
// descriptor (dup, dup2, dup3, fcntl F_DUPFD), closing the standard descriptors, the sockets
// or the probe copy, writing anywhere but the log pipe and the window's socket (and
// `probeCopy`, if not -1), sending on any socket but the window's and the disk socket, mapping a file for writing, ioctls other than the size queries,
// fcntl's signal owners. fstat of a descriptor is answered; a stat of a path is not. Returns
// false, with errno, when the kernel refuses it.
bool installSystemCallFilter(int probeCopy = -1);

} // namespace reader
