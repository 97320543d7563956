#pragma once

// The requests to end the program that come as signals: SIGTERM (logout, shutdown, `kill`),
// SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal went away). Instead of killing the
// process they are turned into a byte on a pipe, so that the program can end in its own way.
namespace platform {

// Installs the handlers and returns the pipe's read end, which becomes readable once such a
// signal has arrived (one byte per signal; the byte is the signal number). Call once, before
// any other thread starts. Returns -1 if the pipe could not be made; the signals then keep
// their default action.
int watchTerminationSignals();

// Reads and discards what has arrived on the pipe from watchTerminationSignals().
void drainTerminationSignals(int fd);

} // namespace platform
