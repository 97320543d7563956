#pragma once

#include "core/BlockMath.h"

#include <cstddef>
#include <cstdint>
#include <limits>

// Bounds the protocol's descriptions hold values to, beside those of each message.
namespace protocol::limits {

constexpr std::int64_t MaxBlock = blockmath::MaxBlockNumber;
constexpr std::size_t MaxPattern = 64 * 1024;
constexpr std::size_t MaxName = 4096;
constexpr int MaxErrno = 4095;
constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;
constexpr std::int64_t Largest = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t Far = std::uint64_t(1) << 62; // beyond any block a file system has

} // namespace protocol::limits
