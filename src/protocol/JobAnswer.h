#pragma once

#include "protocol/Job.h"
#include "protocol/jobs/Kinds.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace protocol {

// What the reader answers a job with, of any kind: its items so far or its result, decoded and
// checked by its kind's traits.
template <class K> struct ItemsOf {
    std::uint64_t id = 0;
    typename K::Items items;
};
template <class K> struct ResultOf {
    std::uint64_t id = 0;
    typename K::Result result;
};

#define MORVANE_ANSWERS(K) ItemsOf<K>, ResultOf<K>,
using JobAnswer = std::variant<MORVANE_JOB_KINDS(MORVANE_ANSWERS) std::monostate>;
#undef MORVANE_ANSWERS

// The JobItems or JobResult in `frame`: nothing when it is of another type, names a kind there
// is not, or does not decode as its kind's.
std::optional<JobAnswer> decodeAnswer(const wire::Frame& frame);

} // namespace protocol
