// The reader process: started by the window for one open volume, with its end of a socket as
// descriptor 3 (and of the disk's connection as 4, for a disk on a server). It gives up what it
// does not need before it touches the volume, then serves.
#include "reader/HashRun.h"
#include "reader/ImageLibraries.h"
#include "reader/Sandbox.h"
#include "reader/Server.h"

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

int main()
{
    constexpr int Socket = reader::WindowSocket;
    reader::closeInheritedDescriptors();
    const bool limited = reader::limitResources();
    // The parsers build large structures in many small pieces, in a process just started: one
    // heap for every thread, grown in large steps, spares them a system call (and, on a
    // virtual machine, a costly change of the address space) for every few pages. Untouched
    // address space costs no memory.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_TOP_PAD, 64 << 20);
    // Made while only the standard descriptors and the sockets are open: its number is the
    // last of those the filter keeps from being closed or replaced.
    const int probeCopy = reader::createProbeCopy();
    // The image libraries open their files now, while it still may.
    reader::imagelibs::loadAll();
    // libcrypto finds its digests (and reads its configuration) now, while it still may.
    reader::prepareDigests();
    const reader::SandboxState sandbox = reader::lockDown(probeCopy, limited);
    if (!sandbox.problem.empty())
        std::fprintf(stderr, "morvane-reader: %s\n", sandbox.problem.c_str());
    // Threads of the server may still be at work (or stuck in a read) when it stops serving:
    // the process ends at once, without tearing down what they use.
    auto* server = new reader::Server(Socket, sandbox, probeCopy);
    const int status = server->run();
    std::fflush(stderr);
    ::_exit(status);
}
