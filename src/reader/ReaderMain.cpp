// The reader process: started by the window for one open volume, with its end of a socket as
// descriptor 3. It gives up what it does not need before it touches the volume, then serves.
#include "reader/Sandbox.h"
#include "reader/Server.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    constexpr int Socket = 3;
    reader::closeInheritedDescriptors(Socket);
    reader::limitResources();
    const reader::SandboxState sandbox = reader::lockDown();
    if (!sandbox.problem.empty())
        std::fprintf(stderr, "morvane-reader: %s\n", sandbox.problem.c_str());
    // Threads of the server may still be at work (or stuck in a read) when it stops serving:
    // the process ends at once, without tearing down what they use.
    auto* server = new reader::Server(Socket, sandbox);
    const int status = server->run();
    std::fflush(stderr);
    ::_exit(status);
}
