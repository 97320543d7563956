#pragma once

// Runs the program: sets up the application, creates its four windows (the main window first),
// runs the event loop until the main window closes and returns the process result, 0; or
// answers --help, --version or a mistaken command line (status 2) without opening a window.
// An exception that escapes is shown in an error box before the program ends.
int RunApplication(int& argc, char** argv);
