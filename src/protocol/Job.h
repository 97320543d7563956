#pragma once

#include "protocol/Wire.h"

#include <cstdint>
#include <optional>
#include <vector>

// Every long job of the reader (a search, a hash, a comparison, the disk map's content pass, …)
// speaks one family of messages, keyed by the job's id (the window's; unique for a reader):
//
//   JobStart     window -> reader   its kind, and the kind's parameters
//   JobCancel    window -> reader
//   JobProgress  reader -> window   the bytes gone through, the offset reached
//   JobUnreadable                   a run of blocks it could not read, on which side
//   JobItems                        what it has found so far, in order (the kind's items)
//   JobResult                       its end, once, after everything else it sends
//
// What a kind's parameters, items and result are is described once, in its traits
// (protocol/jobs/), and each kind is listed in protocol/jobs/Kinds.h. The fixed messages of
// the family (cancel, progress, unreadable) are in Messages.h.
namespace protocol {

// A kind's number on the wire (its traits' `kind`).
using JobKind = std::uint8_t;

// No items: a job whose whole answer is its result.
struct NoItems {};

// The head of a JobStart, JobItems or JobResult frame.
struct JobHead {
    std::uint64_t id = 0;
    JobKind kind = 0;
};
// Nothing when the frame is of none of those types, too short, or names a kind there is not.
std::optional<JobHead> jobHead(const wire::Frame& frame);

// The typed parts, for kind K (a traits struct of protocol/jobs/): decode gives nothing when
// the frame is of another type or kind, cut short, has bytes left over or a value out of range.
template <class K> std::vector<std::uint8_t> encodeStart(std::uint64_t id, const typename K::Params& params);
template <class K> std::optional<typename K::Params> decodeStart(const wire::Frame& frame);
template <class K> std::vector<std::uint8_t> encodeItems(std::uint64_t id, const typename K::Items& items);
template <class K> std::optional<typename K::Items> decodeItems(const wire::Frame& frame);
template <class K> std::vector<std::uint8_t> encodeResult(std::uint64_t id, const typename K::Result& result);
template <class K> std::optional<typename K::Result> decodeResult(const wire::Frame& frame);

// The largest payload of each typed message, over every kind.
std::uint32_t maxJobStart();
std::uint32_t maxJobItems();
std::uint32_t maxJobResult();

} // namespace protocol
