#include "core/Log.h"

#include "core/VisibleText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
        // Messages carry what disks and readers say (names, labels, lines of a reader's): a
        // control or bidi character in them is written out, so that no line can drive the
        // terminal or the log window; line feeds and tabs are the messages' own. What is cut
        // to fit is cut between characters.
        char message[LineBufferSize];
        const int full = std::vsnprintf(message, sizeof message, format, args);
        const std::string shown =
            core::visibleText(std::string_view(message, full > 0 ? std::min<std::size_t>(std::size_t(full), sizeof message - 1) : 0), true);
        std::size_t take = std::min(shown.size(), lastTextIndex - n);
        if (take < shown.size())
            while (take > 0 && (static_cast<unsigned char>(shown[take]) & 0xC0) == 0x80)
                --take;
        std::memcpy(buffer + n, shown.data(), take);
        n += take;
    }
    buffer[n] = '\n';
    buffer[n + 1] = '\0';
    return n + 1;
}

namespace {

std::size_t formatNow(char (&buffer)[CLog::LineBufferSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Makes the va_list that FormatLine needs. Write builds its file notice with this because calling
// itself would lock guard twice on one thread, which std::mutex does not allow.
std::size_t formatNow(char (&buffer)[CLog::LineBufferSize], const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::size_t length = CLog::FormatLine(buffer, platform::localTimeNow(), format, args);
    va_end(args);
    return length;
}

} // namespace

void CLog::Write(const char* format, ...)
{
    char buffer[LineBufferSize];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = FormatLine(buffer, platform::localTimeNow(), format, args);
    va_end(args);

    std::lock_guard lock(guard);
    int fileError = 0;
    if (!fileName.empty()) {
        // Opened for each line so the file can be read, moved or deleted between lines.
        if (std::FILE* file = std::fopen(fileName.c_str(), "ae")) {
            const bool written = std::fwrite(buffer, 1, length, file) == length;
            if (!written)
                fileError = errno ? errno : EIO;
            // Buffered bytes may go out only now, so a full disk can first show here. The call
            // stands first in the condition so that the file is also closed after a failed write.
            if (std::fclose(file) != 0 && written)
                fileError = errno ? errno : EIO;
        } else {
            fileError = errno;
        }
    }
    if (!callback)
        return;
    callback(buffer);
    // A log file that cannot be appended to is said once, in the log window only: the file is
    // what failed.
    if (fileError != 0 && !fileErrorReported.exchange(true)) {
        char notice[LineBufferSize];
        formatNow(notice, "Could not append to the log file %s: %s", fileName.c_str(),
                  std::strerror(fileError));
        callback(notice);
    }
}

void CLog::bindSink(const void* owner, std::function<void(char* line)> sink)
{
    std::lock_guard lock(guard);
    sinkOwner = owner;
    callback = std::move(sink);
}

void CLog::unbindSink(const void* owner)
{
    std::lock_guard lock(guard);
    // A former owner that unbinds late must not remove the sink bound after its own.
    if (sinkOwner != owner)
        return;
    sinkOwner = nullptr;
    callback = nullptr;
}

int CLog::SetLogFile(std::string name)
{
    std::lock_guard lock(guard);
    if (name != fileName)
        fileErrorReported = false; // another file: its own notice if it fails
    fileName = std::move(name);
    if (fileName.empty())
        return -1;
    std::FILE* file = std::fopen(fileName.c_str(), "ae");
    if (!file)
        return -1;
    std::fclose(file);
    return 0;
}

std::string quoteForLog(const std::string& text)
{
    bool plain = true;
    // Bytes from 0x80 up count as plain, which leaves UTF-8 names readable; as signed char they
    // would be negative and pass for control characters.
    for (unsigned char c : text)
        plain = plain && c >= 0x20 && c != 0x7f;
    if (plain)
        return text;
    std::string quoted = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                quoted += escape;
            } else {
                quoted += static_cast<char>(c);
            }
        }
    }
    return quoted + '"';
}

