#pragma once

#include <string>

namespace platform {

// Full path of the running executable; empty if the system cannot tell.
std::string executablePath();

} // namespace platform
