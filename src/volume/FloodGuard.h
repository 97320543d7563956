#pragma once

#include <cstdint>
#include <map>

namespace volume {

// What the window takes from one reader, so that no reader, however it writes, can starve the
// window's event loop or fill its log. Plain arithmetic over times in milliseconds, with no
// clock of its own.
//
// - Each turn of the event loop takes at most BytesPerTurn from its socket, dispatches at most
//   FramesPerTurn frames and reads at most ErrorBytesPerTurn of its standard error; the rest
//   waits for the next turn.
// - Lines of its standard error are kept at LinesPerSecond (bursts of LineBurst); the others are
//   counted and said as a count.
// - Small messages (those whose cap is at most SmallCap: progress, lines, marks) come at most
//   SmallBytesPerSecond of each type: an honest reader sends a few a second, a reader that sends
//   far more is not honest and is ended. Large messages (blocks being saved, indexes, maps) are
//   bounded by the turn alone.
// - A frame begun must be complete within PartialFrameMs (frames that keep coming whole, however
//   many, never are).
class FloodGuard {
public:
    static constexpr std::size_t BytesPerTurn = 16u << 20;
    static constexpr int FramesPerTurn = 256;
    static constexpr std::size_t ErrorBytesPerTurn = 64u << 10;
    static constexpr double LinesPerSecond = 50;
    static constexpr double LineBurst = 200;
    static constexpr std::uint32_t SmallCap = 64u << 10;
    static constexpr std::uint64_t SmallBytesPerSecond = 4u << 20;
    static constexpr std::int64_t PartialFrameMs = 10'000;

    // A frame of `type` with a payload of `bytes`, whose cap is `cap`, has come at `nowMs`: false
    // when its type has gone over its budget for this second.
    bool takeFrame(std::uint16_t type, std::uint32_t cap, std::size_t bytes, std::int64_t nowMs);

    // A line has come at `nowMs`: false when it is over the rate and dropped (and counted).
    bool takeLine(std::int64_t nowMs);
    // The lines dropped since the last call.
    std::uint64_t takeDropped();

    // A whole frame has been taken: the next one's time begins when it is seen partly in.
    void frameTaken() { partialSince = -1; }
    // Whether bytes of a frame not yet whole are in (`partial`) at `nowMs`: false once the same
    // frame has been partly in for longer than PartialFrameMs, no frame having been taken since.
    bool partialFrame(bool partial, std::int64_t nowMs);

private:
    struct Second {
        std::int64_t start = -1;
        std::uint64_t bytes = 0;
    };
    std::map<std::uint16_t, Second> seconds;
    double lineTokens = LineBurst;
    std::int64_t lineClock = -1;
    std::uint64_t dropped = 0;
    std::int64_t partialSince = -1;
};

} // namespace volume
