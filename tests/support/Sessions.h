#pragma once

#include <sys/types.h>

class QObject;
namespace volume {
class Session;
}

// The reader process of `session` now, or -1 while it has none running (found among its
// children, as a user would find it among the processes).
pid_t readerPidOf(const volume::Session& session);

// Opens `session` and waits (up to 10 s) until it is open: false when it was not.
bool openAndWait(volume::Session& session);

// The volume open in `window` (its workspace's newest session), or null.
volume::Session* sessionOf(const QObject* window);
