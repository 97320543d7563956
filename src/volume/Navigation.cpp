/*
 * Turns a paging step into the block to go to or the reason there is none, from its arguments
 * alone; First, Last and Previous are settled inside the switch, Next after it.
 */
#include "volume/Navigation.h"

#include "core/BlockMath.h"

namespace volume {

Move step(Step step, std::optional<std::int64_t> from, std::int64_t size)
{
    using O = Move::Outcome;
    switch (step) {
    case Step::First:
        return {O::Go, 0};
    case Step::Last:
        if (size < 0)
            return {O::NoEnd, 0};
        if (size == 0)
            return {O::Empty, 0};
        return {O::Go, blockmath::lastBlock(size)};
    case Step::Previous:
        if (from && *from > 0)
            return {O::Go, *from - 1};
        return {O::AtFirst, 0};
    case Step::Next:
        break;
    }
    const std::int64_t here = from.value_or(-1); // before block 0 when nothing is on show
    if (size == 0)
        return {O::Empty, 0};
    // With 1000 bytes the last block is 1: from none leads to 0, from 1 to AtLast.
    const std::int64_t last = size > 0 ? blockmath::lastBlock(size) : blockmath::MaxBlockNumber;
    if (here >= last)
        return {O::AtLast, last};
    return {O::Go, here + 1};
}

} // namespace volume
