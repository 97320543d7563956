#include "Log.h"

#include <cstdio>
#include <ctime>

std::size_t CLog::FormatLine(char (&buffer)[LineBufferSize], const platform::LocalTime& time,
                             const char* format, std::va_list args)
{
    std::size_t n = std::strftime(buffer, LineBufferSize, "%Y-%m-%d %T", &time.calendar);
    const int stamp = std::snprintf(buffer + n, LineBufferSize - n, ".%03hu ", time.milliseconds);
    if (stamp > 0)
        n += static_cast<std::size_t>(stamp);

    // Room for the message, leaving two bytes for the line feed and the NUL.
    constexpr std::size_t lastTextIndex = LineBufferSize - 2;
    if (n < lastTextIndex) {
        // vsnprintf keeps size - 1 characters and NUL-terminates; the NUL is overwritten
        // by the line feed below.
        const int full = std::vsnprintf(buffer + n, lastTextIndex - n + 1, format, args);
        if (full > 0)
            n += static_cast<std::size_t>(full);
        if (n > lastTextIndex)
            n = lastTextIndex;
    }
    buffer[n] = '\n';
    buffer[n + 1] = '\0';
    return n + 1;
}

void CLog::Write(const char* format, ...)
{
    char buffer[LineBufferSize];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = FormatLine(buffer, platform::localTimeNow(), format, args);
    va_end(args);

    if (!fileName.empty()) {
        // Opened for each line so the file can be read, moved or deleted between lines.
        if (std::FILE* file = std::fopen(fileName.c_str(), "ae")) {
            std::fwrite(buffer, 1, length, file);
            std::fclose(file);
        }
    }
    if (callback)
        callback(buffer);
}

int CLog::SetLogFile(std::string name)
{
    fileName = std::move(name);
    if (fileName.empty())
        return -1;
    std::FILE* file = std::fopen(fileName.c_str(), "ae");
    if (!file)
        return -1;
    std::fclose(file);
    return 0;
}
