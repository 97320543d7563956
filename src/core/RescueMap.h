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

    // The map as a mapfile: comment lines, the status line, then one line per area.
    // `position` and `pass` go into the status line; `finished` marks the copy as done.
    std::string format(std::int64_t position, bool finished, int pass) const;
    // Reads a mapfile; nothing (and `error` says why) when it is not one, or when it covers
    // other bytes than [0, size) (`size` -1: any). Areas past what it covers are not tried.
    static std::optional<RescueMap> parse(const std::string& text, std::int64_t size, std::string& error);

private:
    std::int64_t domain = 0;
    std::vector<Area> list;
};

} // namespace core
