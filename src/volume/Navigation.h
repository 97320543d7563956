#pragma once

#include <cstdint>
#include <optional>

namespace volume {

// Paging through a volume: where a step from the block the user is at leads, or why it leads
// nowhere. Plain arithmetic over block numbers; the session asks for the block.
enum class Step { First, Previous, Next, Last };

struct Move {
    enum class Outcome {
        Go,      // to `block`
        AtFirst, // nothing comes before block 0
        AtLast,  // `block` is the last block already
        Empty,   // the volume has no bytes
        NoEnd,   // it has no size (a FIFO, a character device): it has no last block
    };
    Outcome outcome = Outcome::Go;
    std::int64_t block = 0;
};

// `from`: the block on its way, else the block on show (also one that could not be read), or
// none before the first; `size`: the volume's bytes, -1 when it has no size. The last block
// is the one that holds the last byte, which may hold fewer than 512; without a size, paging
// goes on to the largest block number there is.
Move step(Step step, std::optional<std::int64_t> from, std::int64_t size);

} // namespace volume
