#pragma once

#include <ctime>

namespace platform {

// The local date and time of day with millisecond resolution.
struct LocalTime {
    std::tm calendar{};              // local broken-down time, whole seconds
    unsigned short milliseconds = 0; // 0 to 999
};

LocalTime localTimeNow();

} // namespace platform
