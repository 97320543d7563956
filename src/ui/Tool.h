#pragma once

namespace volume {
class Session;
}

// What the main window's tools have in common: each follows the volume on show. A tool reaches
// what it shares with others (the layout, the indexes, the map of unreadable blocks, the
// reader's jobs) through the session it is given, never through the window's other objects.
class Tool {
public:
    virtual ~Tool() = default;
    // The session on show from now on; none: no volume is open.
    virtual void setSession(volume::Session* session) = 0;
};
