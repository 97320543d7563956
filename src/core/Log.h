#pragma once

#include "core/Singleton.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

// The program's activity log. Each message becomes one time-stamped line,
//     "2012-06-17 22:57:09.005 message\n"
// appended to the log file when one is set and handed to the sink when one is bound.
// Callers write CSingleton<CLog>::Instance()->Write("...", ...).
class CLog : public CSingleton<CLog> {
    friend class CSingleton<CLog>;

public:
    // Size of the line buffer: a line holds at most LineBufferSize - 2 characters before its
    // line feed, so longer messages are cut.
    static constexpr std::size_t LineBufferSize = 1024;

    // Receives every line, NUL-terminated with its line feed, on the thread that wrote it and
    // after the file append. Empty until the log window binds itself. Set it through bindSink
    // while other threads may log; a sink must not log itself.
    std::function<void(char* line)> callback;

    // Binds `sink` as the callback for `owner`, and lets it go again if it is still that
    // owner's: a window that goes unbinds itself, and no line reaches it afterwards.
    void bindSink(const void* owner, std::function<void(char* line)> sink);
    void unbindSink(const void* owner);

    // Formats one line and delivers it. May be called from several threads at once.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Sets the log file. An empty name switches file output off and returns -1. Otherwise
    // the file is opened once for appending (created if missing) and closed again: 0 if that
    // worked, -1 if not. The name is kept either way. When a line cannot be appended, the
    // sink is told so once (once more after each change of file), in a line of its own that
    // does not go to the file.
    int SetLogFile(std::string name);

    // Builds the line for `time` and the message into `buffer` and returns its length up to
    // and including the line feed (the NUL follows it).
    static std::size_t FormatLine(char (&buffer)[LineBufferSize], const platform::LocalTime& time,
                                  const char* format, std::va_list args)
        __attribute__((format(printf, 3, 0)));

private:
    CLog() = default;
    ~CLog() override = default;

    std::mutex guard; // one line at a time; guards callback, sinkOwner and fileName
    const void* sinkOwner = nullptr;
    std::string fileName;
    std::atomic<bool> fileErrorReported{false}; // the log window has been told the file fails
};

// `text` as it may stand in one log line: unchanged when it holds no control character, else in
// double quotes with C's escapes (\n, \t, \xNN, \", \\), so that a path with a line feed in
// its name cannot split a line or pass for another.
std::string quoteForLog(const std::string& text);

