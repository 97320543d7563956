/*
 * Keeps, for a range of bytes, which areas have been copied and which have not, and stores that as
 * a mapfile so that a save can be resumed. The areas lie in ascending order and fill the domain
 * without gaps; set is what changes them, while bytesWith and pending read them. format writes the
 * areas under a header that tells what was being saved, and parse rebuilds a map from such text or
 * from another tool's. mismatch then compares what parse learnt with the save about to run, and so
 * belongs after parse and before any resuming.
 */
#include "core/RescueMap.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace core {

namespace {

// These characters are the Status values themselves: parse casts one straight to Status and format
// casts it back, so a character let through here must have its enumerator.
bool isStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }

// A number as the mapfile writes it: decimal, or hexadecimal after 0x.
bool parseNumber(const std::string& word, std::int64_t& out)
{
    // strtoull accepts a minus sign and wraps the number round to a huge one, so the sign is
    // refused first.
    if (word.empty() || word[0] == '-')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for its own. `out` is written only when the whole word is a number that
    // fits.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || end == word.c_str() || *end != '\0' || v > static_cast<unsigned long long>(INT64_MAX))
        return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

// format writes these texts and parse looks for the same ones. With any of them changed, maps
// already on disk lose their origin and fall back to the comparison of extents in mismatch.
constexpr const char* CreatedHere = "# Mapfile. Created by Morvane";
constexpr const char* SourceKey = "# Source: ";
constexpr const char* SourceSizeKey = "# Source size: ";
constexpr const char* RangeKey = "# Range: bytes ";
constexpr const char* SectorKey = "# Sector size: ";

bool startsWith(const std::string& line, const char* key) { return line.rfind(key, 0) == 0; }

// `to` is exclusive, so the last block is the one that holds byte to - 1: bytes 0 to 1024 are
// blocks 0 to 1. An empty range names its starting block twice. The blocks are of 512 bytes
// whatever the sector size.
std::string blocksText(std::int64_t from, std::int64_t to)
{
    return "blocks " + std::to_string(from / 512) + " to " + std::to_string(to > from ? (to - 1) / 512 : from / 512);
}

std::string describe(const RescueMap::Origin& o)
{
    return blocksText(o.from, o.to) + " of " + o.source + " (" + std::to_string(o.sourceSize) + " bytes, "
           + std::to_string(o.sectorSize) + "-byte sectors)";
}

} // namespace

// Keeps a path on its one header line: a line feed becomes \x0A, and a backslash is doubled so
// that it cannot be mistaken for an escape. Neither format nor parse converts the source, so an
// Origin must already hold this form for the comparison in mismatch to succeed.
std::string RescueMap::escapeSource(const std::string& path)
{
    std::string out;
    for (const unsigned char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Returns an empty string when the map fits the wanted save, else the reason it does not. A
// recorded origin settles the matter alone; without one, the extents read from the file have to
// do.
std::string RescueMap::mismatch(const Origin& wanted) const
{
    if (recorded) {
        if (*recorded == wanted)
            return {};
        return "it is a map of " + describe(*recorded) + ", and this save is of " + describe(wanted);
    }
    // With no origin to go by, exactly the same range is accepted, though nothing shows that it is
    // the same source.
    if (extentBegin == wanted.from && extentEnd == wanted.to)
        return {};
    // Maps of this program from before it kept their origin held the range's start in the
    // status line and nothing but "not tried" outside the range.
    if (writtenHere && statusPosition == wanted.from && extentBegin == 0 && extentEnd == wanted.sourceSize) {
        // Anything but "not tried" that reaches past the wanted range shows that the map was made
        // for another one.
        bool inside = true;
        for (const Area& a : list)
            if (a.status != NonTried && (a.pos < wanted.from || a.end() > wanted.to))
                inside = false;
        if (inside)
            return {};
    }
    const auto bytesText = [](std::int64_t from, std::int64_t to) {
        return "bytes " + std::to_string(from) + " to " + std::to_string(to > from ? to - 1 : from) + " (" + blocksText(from, to) + ")";
    };
    std::string why = "it covers " + bytesText(extentBegin, extentEnd) + " and does not say of what, and this save is of "
                      + bytesText(wanted.from, wanted.to);
    // A rescue tool's map (ddrescue's) spans its whole input whatever part of it was copied
    // (-i, -s): such a map is one of a save of the whole volume, never of a part of it.
    if (extentBegin == 0 && extentEnd == wanted.sourceSize && (wanted.from != 0 || wanted.to != wanted.sourceSize))
        why += "; a map another rescue tool wrote spans its whole input, even when it copied a part of it, so it can "
               "be resumed only by a save of the whole volume";
    return why;
}

// The whole domain starts as one untried area. A negative size counts as 0 and leaves the list
// empty, and set then changes nothing.
RescueMap::RescueMap(std::int64_t size)
    : domain(std::max<std::int64_t>(size, 0))
{
    if (domain > 0)
        list.push_back({0, domain, NonTried});
}

// Rebuilds the list in one pass, putting the new area where the old ones give way. Setting 40 to
// 60 finished in an untried 0 to 100 leaves three areas: 0 to 40, 40 to 60 and 60 to 100. A range
// that is empty once clipped to the domain changes nothing.
void RescueMap::set(std::int64_t pos, std::int64_t size, Status status)
{
    pos = std::clamp<std::int64_t>(pos, 0, domain);
    const std::int64_t end = std::clamp<std::int64_t>(pos + std::max<std::int64_t>(size, 0), pos, domain);
    if (pos >= end)
        return;
    std::vector<Area> out;
    // One change can split one area into three, so the list grows by two at most.
    out.reserve(list.size() + 2);
    auto add = [&out](Area a) {
        if (a.size <= 0)
            return;
        // Joins neighbours of equal status, so the list and the file do not grow with each small
        // step of a copy that moves forward.
        if (!out.empty() && out.back().status == a.status && out.back().end() == a.pos)
            out.back().size += a.size;
        else
            out.push_back(a);
    };
    // The new range may overlap several old areas but must go in once, before what is left of the
    // last of them.
    bool placed = false;
    for (const Area& a : list) {
        if (a.end() <= pos || a.pos >= end) {
            if (a.pos >= end && !placed) {
                add({pos, end - pos, status});
                placed = true;
            }
            add(a);
            continue;
        }
        // When the area begins at or after `pos`, this size is zero or negative and add drops it;
        // the part after relies on the same.
        add({a.pos, pos - a.pos, a.status}); // the part before
        if (!placed) {
            add({pos, end - pos, status});
            placed = true;
        }
        add({end, a.end() - end, a.status}); // the part after
    }
    if (!placed)
        add({pos, end - pos, status});
    // The old list stays whole until here, so a failed allocation on the way leaves the map as it
    // was.
    list = std::move(out);
}

std::int64_t RescueMap::bytesWith(Status status, std::int64_t from, std::int64_t to) const
{
    // An area outside the range gives a negative overlap, which counts as 0. An area 0 to 100
    // asked about 80 to 200 adds 20.
    std::int64_t total = 0;
    for (const Area& a : list)
        if (a.status == status)
            total += std::max<std::int64_t>(0, std::min(a.end(), to) - std::max(a.pos, from));
    return total;
}

// What is left to do between `from` and `to`, in ascending order: every area not finished, cut to
// the range and with its status kept, so failed areas are included along with untried ones.
std::vector<RescueMap::Area> RescueMap::pending(std::int64_t from, std::int64_t to) const
{
    std::vector<Area> out;
    for (const Area& a : list) {
        const std::int64_t b = std::max(a.pos, from), e = std::min(a.end(), to);
        if (b < e && a.status != Finished)
            out.push_back({b, e - b, a.status});
    }
    return out;
}

std::string RescueMap::format(std::int64_t position, bool finished, int pass) const
{
    std::string out = std::string(CreatedHere) + "\n";
    // The origin has to stand above the status line, because parse ignores comment lines below it.
    // The blocks in brackets are for the reader; parse stops after the two byte numbers.
    if (recorded) {
        out += SourceKey + recorded->source + "\n";
        out += SourceSizeKey + std::to_string(recorded->sourceSize) + "\n";
        out += RangeKey + std::to_string(recorded->from) + " to " + std::to_string(recorded->to) + " ("
               + blocksText(recorded->from, recorded->to) + ")\n";
        out += SectorKey + std::to_string(recorded->sectorSize) + "\n";
    }
    if (finished)
        out += "# Finished\n";
    char line[128];
    out += "# current_pos  current_status  current_pass\n";
    // parse takes the position back from this line, but neither the status character nor the pass.
    // The 0x in front matters: without it parseNumber would not read the digits as hexadecimal.
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %d\n", static_cast<std::uint64_t>(position),
                  finished ? '+' : '?', pass);
    out += line;
    out += "#      pos        size  status\n";
    for (const Area& a : list) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", static_cast<std::uint64_t>(a.pos),
                      static_cast<std::uint64_t>(a.size), static_cast<char>(a.status));
        out += line;
    }
    return out;
}

// Reads a map for a volume of `size` bytes; a negative `size` means unknown, and the map then ends
// where its last area does. On failure it returns nothing and puts the reason in `error`. A header
// line it cannot read is no failure: it is left out, and the map may end up without an origin.
std::optional<RescueMap> RescueMap::parse(const std::string& text, std::int64_t size, std::string& error)
{
    std::istringstream lines(text);
    std::string line;
    bool statusLineSeen = false;
    std::vector<Area> areas;
    int number = 0;
    bool writtenHere = false;
    Origin origin;
    int originParts = 0; // of the four lines that make an origin
    std::int64_t statusPosition = -1;
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            if (statusLineSeen)
                continue;
            // The header: who wrote the map, and of what.
            std::int64_t a = 0, b = 0;
            if (line == CreatedHere)
                writtenHere = true;
            else if (startsWith(line, SourceKey)) {
                origin.source = line.substr(std::strlen(SourceKey));
                ++originParts;
            } else if (startsWith(line, SourceSizeKey) && parseNumber(line.substr(std::strlen(SourceSizeKey)), a)) {
                origin.sourceSize = a;
                ++originParts;
            } else if (startsWith(line, RangeKey)) {
                std::istringstream words(line.substr(std::strlen(RangeKey)));
                std::string w1, to, w2;
                if (words >> w1 >> to >> w2 && to == "to" && parseNumber(w1, a) && parseNumber(w2, b) && a < b) {
                    origin.from = a;
                    origin.to = b;
                    ++originParts;
                }
            } else if (startsWith(line, SectorKey) && parseNumber(line.substr(std::strlen(SectorKey)), a) && a > 0
                       && a <= 1 << 20) {
                // The upper limit of 1048576 tested above also makes sure that the cast to int
                // loses nothing.
                origin.sectorSize = static_cast<int>(a);
                ++originParts;
            }
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (!statusLineSeen) {
            // current_pos current_status [current_pass]
            std::int64_t position = 0;
            if (w.size() < 2 || w.size() > 3 || !parseNumber(w[0], position) || w[1].size() != 1) {
                error = "line " + std::to_string(number) + " is not the status line of a map";
                return std::nullopt;
            }
            statusLineSeen = true;
            statusPosition = position;
            continue;
        }
        Area a;
        // The numbers are parsed before they are compared, and the last test keeps pos + size from
        // overflowing, which end() and the checks below rely on.
        if (w.size() != 3 || !parseNumber(w[0], a.pos) || !parseNumber(w[1], a.size) || w[2].size() != 1
            || !isStatus(w[2][0]) || a.size <= 0 || a.pos > INT64_MAX - a.size) {
            error = "line " + std::to_string(number) + " is not an area of a map";
            return std::nullopt;
        }
        a.status = static_cast<Status>(w[2][0]);
        // Each area must begin where the previous one ended, which rules out gaps, overlaps and
        // disorder. The first may begin anywhere; extentBegin remembers where.
        if (!areas.empty() && a.pos != areas.back().end()) {
            error = "line " + std::to_string(number) + " does not follow the area before it";
            return std::nullopt;
        }
        areas.push_back(a);
    }
    if (!statusLineSeen) {
        error = "it is not a map";
        return std::nullopt;
    }
    const std::int64_t covered = areas.empty() ? 0 : areas.back().end();
    // A map shorter than the volume is accepted, and the rest of the volume stays untried.
    if (size >= 0 && covered > size) {
        error = "it covers " + std::to_string(covered) + " bytes, more than the volume's " + std::to_string(size);
        return std::nullopt;
    }
    // The new map is untried throughout, so the untried areas of the file need no call to set.
    RescueMap map(size >= 0 ? size : covered);
    for (const Area& a : areas)
        if (a.status != NonTried)
            map.set(a.pos, a.size, a.status);
    // An origin counts only whole: a map with part of one is of nothing known.
    if (writtenHere && originParts == 4)
        map.recorded = origin;
    // The extents are those of the file, not of the map built from it: one area from 1024 to 4096
    // in a volume of 8192 gives a map over 0 to 8192 but extents of 1024 and 4096. mismatch needs
    // the file's own.
    map.extentBegin = areas.empty() ? 0 : areas.front().pos;
    map.extentEnd = covered;
    map.statusPosition = statusPosition;
    map.writtenHere = writtenHere;
    return map;
}

} // namespace core
