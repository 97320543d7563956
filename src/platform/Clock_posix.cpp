/*
 * Splits a single reading of the system clock into local calendar time and milliseconds, so both
 * parts describe the same instant.
 */
#include "Clock.h"

#include <chrono>

namespace platform {

LocalTime localTimeNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto wholeSeconds = duration_cast<seconds>(sinceEpoch);

    LocalTime result;
    // What remains after the whole seconds: 12.345 s leaves 345.
    result.milliseconds = static_cast<unsigned short>(
        duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count());
    const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
    localtime_r(&seconds, &result.calendar);
    return result;
}

} // namespace platform
