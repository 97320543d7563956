#pragma once

#include "parsers/VolumeReader.h"
#include "reader/Sandbox.h"
#include "reader/VolumeHandle.h"

#include <memory>

namespace reader {

// The reader process's work: takes the volume's descriptors from the window over `socket`,
// then answers the window's requests until the socket closes. Block reads run on reader
// threads (the newest request of each channel wins), the layout probe and the file index one
// after the other on a parser thread, a search on threads of its own; the answering loop itself
// never waits for the disk.
class Server {
public:
    // `probeCopy` is the reader's file in memory for probing images (createProbeCopy), or -1.
    Server(int socket, SandboxState sandbox, int probeCopy = -1);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until the window goes. Returns the process's exit status: 0 when the socket closed,
    // 2 when the window sent what is no request.
    int run();

private:
    struct State;
    std::unique_ptr<State> state;
};

// Reads bytes of the volume at any offset and length through `source`, for the file index.
layout::VolumeReader readerFor(std::shared_ptr<const reader::VolumeHandle> source);

} // namespace reader
