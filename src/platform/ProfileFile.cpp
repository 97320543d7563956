#include "ProfileFile.h"

#include "RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Far beyond any settings file; a larger one is not read (nor replaced).
constexpr std::uint64_t MaxProfileSize = 256u << 20;

constexpr std::string_view Blanks = " \t\r\f\x1a";

std::string_view trimmed(std::string_view s)
{
    const std::size_t first = s.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(Blanks) - first + 1);
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

// One line of the text: its content and its line end as stored ("" on a last line without one).
struct Line {
    std::string_view content;
    std::string_view end;
};

std::vector<Line> splitLines(std::string_view text)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t stop = text.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) {
            lines.push_back({text.substr(start), {}});
            break;
        }
        const std::size_t endLength = (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? 2 : 1;
        lines.push_back({text.substr(start, stop - start), text.substr(stop, endLength)});
        start = stop + endLength;
    }
    return lines;
}

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// What a line is, once trimmed.
struct Parsed {
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name;  // section or key name, trimmed
    std::string_view value; // key value, trimmed, NUL-cut, unquoted
};

Parsed parseLine(std::string_view raw)
{
    const std::string_view line = trimmed(raw);
    Parsed parsed;
    if (!line.empty() && line.front() == '[') {
        const std::size_t close = line.rfind(']');
        if (close != std::string_view::npos) {
            parsed.kind = Parsed::Section;
            parsed.name = trimmed(line.substr(1, close - 1));
            return parsed;
        }
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return parsed;
    parsed.kind = Parsed::Key;
    parsed.name = trimmed(line.substr(0, equals));
    std::string_view value = line.substr(equals + 1);
    value = value.substr(0, value.find('\0'));
    value = trimmed(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    parsed.value = value;
    return parsed;
}

std::string_view withoutByteOrderMark(std::string_view text)
{
    if (text.substr(0, ByteOrderMark.size()) == ByteOrderMark)
        text.remove_prefix(ByteOrderMark.size());
    return text;
}

// Where a key sits in the text's lines.
struct Location {
    std::size_t sectionLine = std::string_view::npos; // header of the first matching section
    std::size_t keyLine = std::string_view::npos;     // first matching key in that section
    std::size_t lastSectionLine = std::string_view::npos; // last non-blank line of that section
    std::string_view storedValue;
};

Location locate(const std::vector<Line>& lines, std::string_view section, std::string_view key)
{
    Location where;
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Parsed parsed = parseLine(lines[i].content);
        if (parsed.kind == Parsed::Section) {
            if (inSection)
                break; // only the first matching section counts
            inSection = sameName(parsed.name, section);
            if (inSection)
                where.sectionLine = where.lastSectionLine = i;
            continue;
        }
        if (!inSection)
            continue;
        if (!trimmed(lines[i].content).empty())
            where.lastSectionLine = i;
        if (parsed.kind == Parsed::Key && where.keyLine == std::string_view::npos
            && sameName(parsed.name, key)) {
            where.keyLine = i;
            where.storedValue = parsed.value;
        }
    }
    return where;
}

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0)
            errno = ENOSPC;
        if (put <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The file that `path` names, following symbolic links, also to a file that does not exist
// yet (a link that loops or goes too deep is left as it is: replacing it then fails).
std::string linkTarget(const std::string& path)
{
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        char target[4096];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
            return current; // not a link (or an unusable one): the name itself
        std::string next(target, static_cast<std::size_t>(length));
        if (next.front() != '/') {
            const std::size_t slash = current.find_last_of('/');
            if (slash != std::string::npos)
                next = current.substr(0, slash + 1) + next;
        }
        current = std::move(next);
    }
    return current;
}

// Replaces `target` with `content` through a temporary file in the same folder.
bool replaceFile(const std::string& target, std::string_view content, mode_t mode)
{
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    int error = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        error = errno;
    if (written && closed && ::rename(temporary.c_str(), target.c_str()) == 0)
        return true;
    if (written && closed)
        error = errno;
    ::unlink(temporary.c_str());
    errno = error; // why it failed, for the caller to tell
    return false;
}

} // namespace

std::optional<std::string> profileValue(std::string_view text, std::string_view section,
                                        std::string_view key)
{
    const std::vector<Line> lines = splitLines(withoutByteOrderMark(text));
    const Location where = locate(lines, trimmed(section), trimmed(key));
    if (where.keyLine == std::string_view::npos)
        return std::nullopt;
    return std::string(where.storedValue.substr(0, MaxValueLength));
}

std::optional<std::string> profileWithValue(std::string_view text, std::string_view section,
                                            std::string_view key, std::string_view value)
{
    section = trimmed(section);
    key = trimmed(key);
    if (section.empty() || key.empty() || hasLineBreakOrNul(section) || hasLineBreakOrNul(key)
        || hasLineBreakOrNul(value) || key.find('=') != std::string_view::npos
        || key.front() == '[') // such a line would read back as a section header
        return std::nullopt;
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));

    const std::string_view bom = text.substr(0, ByteOrderMark.size()) == ByteOrderMark ? ByteOrderMark : std::string_view();
    std::vector<Line> lines = splitLines(text.substr(bom.size()));
    const Location where = locate(lines, section, key);

    // New and changed lines take the line end the file already uses.
    std::string_view lineEnd = "\n";
    for (const Line& line : lines)
        if (!line.end.empty()) {
            lineEnd = line.end;
            break;
        }

    std::vector<std::string> added; // owns the texts of new and changed lines
    if (where.keyLine != std::string_view::npos) {
        const Parsed stored = parseLine(lines[where.keyLine].content);
        std::string keyLine = std::string(stored.name) + "=" + std::string(value);
        // A key that already reads as the new value stays as it is written.
        if (parseLine(keyLine).value == stored.value)
            return std::string(text);
        added.push_back(std::move(keyLine));
        lines[where.keyLine].content = added.back();
    } else {
        std::size_t insertAt = lines.size();
        if (where.sectionLine == std::string_view::npos)
            added.push_back("[" + std::string(section) + "]");
        else
            insertAt = where.lastSectionLine + 1;
        added.push_back(std::string(key) + "=" + std::string(value));
        // A line that now has a line after it needs its own line end.
        if (insertAt > 0 && lines[insertAt - 1].end.empty())
            lines[insertAt - 1].end = lineEnd;
        std::vector<Line> inserted;
        for (const std::string& s : added)
            inserted.push_back({s, lineEnd});
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), inserted.begin(), inserted.end());
    }

    std::string result(bom);
    for (const Line& line : lines) {
        result.append(line.content);
        result.append(line.end);
    }
    return result;
}

std::optional<std::string> loadProfile(const std::string& fileName)
{
    bool missing = false;
    std::optional<std::string> text = readRegularFile(fileName, MaxProfileSize, &missing);
    if (!text && missing)
        return std::string();
    return text;
}

bool saveProfile(const std::string& fileName, std::string_view text)
{
    if (fileName.empty() || fileName.find('\0') != std::string::npos)
        return false;

    // Write through a symbolic link to the file it names, also one that does not exist yet.
    const std::string target = linkTarget(fileName);

    mode_t mode = 0;
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        // A file nobody may write to was made read-only on purpose: leave it alone.
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            errno = EINVAL;
            return false;
        }
        if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            errno = EACCES;
            return false;
        }
        if (::access(target.c_str(), W_OK) != 0)
            return false;
        mode = info.st_mode & 07777;
    } else if (errno == ENOENT) {
        // A new file gets the permissions open() would give it. umask() can only be read by
        // setting it; nothing else in the program creates files meanwhile.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    } else {
        return false;
    }
    return replaceFile(target, text, mode);
}

} // namespace platform
