#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

// What is known of each byte of a volume while its blocks are saved to a file: the map that
// rescue tools keep beside the copy, in the mapfile format GNU ddrescue documents, so that the
// standard tools read it (ddrescuelog) and a save can go on where it stopped, also from a map
// those tools wrote.
//
//   '?' not tried yet            '*' failed in a large read, not trimmed yet
//   '/' trimmed, not scraped yet '-' a sector that failed on its own (bad)
//   '+' read and saved
class RescueMap {
public:
    enum Status : char { NonTried = '?', NonTrimmed = '*', NonScraped = '/', Bad = '-', Finished = '+' };
    // What a map is a map of, kept in its header comments (which the standard tools skip): the
    // volume it was read from, that volume's size and sector size, and the bytes [from, to) of
    // it that the file beside the map holds from its first byte on. A save goes on from a map
    // only when this is the same, for the file's bytes mean nothing otherwise.
    struct Origin {
        std::string source;          // the volume's path; control characters and '\\' escaped
        std::int64_t sourceSize = -1;
        std::int64_t from = 0;
        std::int64_t to = 0;
        int sectorSize = 0;
        bool operator==(const Origin&) const = default;
    };
    static std::string escapeSource(const std::string& path);
    struct Area {
        std::int64_t pos = 0;
        std::int64_t size = 0;
        Status status = NonTried;
        std::int64_t end() const { return pos + size; }
    };

    // A map of `size` bytes not tried yet.
    explicit RescueMap(std::int64_t size = 0);

    // Sets [pos, pos + size) to `status`; areas of the same status that touch are one.
    void set(std::int64_t pos, std::int64_t size, Status status);
    // The areas, in order, covering [0, size()) without gaps.
    const std::vector<Area>& areas() const { return list; }
    std::int64_t size() const { return domain; }
    // Bytes with `status` inside [from, to).
    std::int64_t bytesWith(Status status, std::int64_t from, std::int64_t to) const;
    // The areas inside [from, to) that are not finished, cut to it.
    std::vector<Area> pending(std::int64_t from, std::int64_t to) const;

    // The map as a mapfile: comment lines (the origin among them, when it has one), the status
    // line, then one line per area. `position` and `pass` go into the status line; `finished`
    // marks the copy as done.
    std::string format(std::int64_t position, bool finished, int pass) const;
    // Reads a mapfile; nothing (and `error` says why) when it is not one, or when it covers
    // bytes past `size` (-1: any). Areas outside what it covers are not tried.
    static std::optional<RescueMap> parse(const std::string& text, std::int64_t size, std::string& error);

    const std::optional<Origin>& origin() const { return recorded; }
    void setOrigin(const Origin& origin) { recorded = origin; }
    // Why this map, as read, is no map of a save of `wanted`; empty when it is. A map without an
    // origin (another tool wrote it) fits when the bytes it covers are the range's; one an
    // earlier version of this program wrote, when its status line holds the range's start and
    // it knows nothing outside the range.
    std::string mismatch(const Origin& wanted) const;

private:
    std::int64_t domain = 0;
    std::vector<Area> list;
    std::optional<Origin> recorded;
    // As read from a file: the bytes its areas cover, its status line's position, and whether
    // this program wrote it.
    std::int64_t extentBegin = 0;
    std::int64_t extentEnd = 0;
    std::int64_t statusPosition = -1;
    bool writtenHere = false;
};

} // namespace core
