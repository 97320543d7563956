#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace volume {

// The places a user jumped from and to in one volume, for Back and Forward as a browser has
// them: a jump remembers where it left and forgets what Forward had; Back returns to the place
// left, and Forward undoes a Back. Paging is not a jump and is not remembered. Plain data;
// the session keeps one.
class JumpHistory {
public:
    // How many places Back can go to; older ones are forgotten.
    static constexpr std::size_t Limit = 200;

    // A jump from block `from` to block `to`; none from a block to itself.
    void jumped(std::int64_t from, std::int64_t to);
    // Where Back goes from `current`, which Forward then returns to; none when Back has nowhere.
    std::optional<std::int64_t> back(std::int64_t current);
    std::optional<std::int64_t> forward(std::int64_t current);
    // Where Back or Forward would go.
    std::optional<std::int64_t> backTarget() const;
    std::optional<std::int64_t> forwardTarget() const;

private:
    std::deque<std::int64_t> behind; // newest last
    std::deque<std::int64_t> ahead;  // newest last
};

} // namespace volume
