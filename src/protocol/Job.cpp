/*
 * Turns the typed parts of a job (its parameters, its items and its result) into frames and back.
 * The encoders go through framed and the decoders through unframed, so both sides share one
 * layout: the id, the kind, then the fields that the kind's traits describe. jobHead reads only
 * the first two, and decodeAnswer uses it to pick the kind whose decoder gets the whole frame. The
 * list of kinds is expanded by macro wherever something is needed per kind: the check of the
 * numbers, the lookup, the instantiations and the size limits.
 */
#include "protocol/Job.h"

#include "protocol/JobAnswer.h"

#include "protocol/Describe.h"
#include "protocol/Messages.h"
#include "protocol/jobs/Kinds.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace protocol {

using describe::Reader;
using describe::Writer;
using wire::Frame;

namespace {

// The bytes before a typed part: the job's id and its kind.
constexpr std::uint32_t Head = 9;

// Each kind's number is its own, and not 0.
constexpr bool kindsApart()
{
#define MORVANE_KIND(K) K::kind,
    constexpr JobKind kinds[] = {MORVANE_JOB_KINDS(MORVANE_KIND)};
#undef MORVANE_KIND
    // Compares each number with those before it, so a list of 1, 2, 1 fails at i = 2, j = 0. Zero
    // is refused because JobHead and unframed start from it: a kind that was never read can then
    // match no real one.
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (kinds[i] == 0)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (kinds[i] == kinds[j])
                return false;
    }
    return true;
}
static_assert(kindsApart(), "each kind of job has a number of its own");

// The list expands to one test per kind, so a kind added to the list is known here without another
// edit.
bool knownKind(JobKind kind)
{
#define MORVANE_KNOWN(K)                                                                                               \
    if (kind == K::kind)                                                                                               \
        return true;
    MORVANE_JOB_KINDS(MORVANE_KNOWN)
#undef MORVANE_KNOWN
    return false;
}

template <class F> std::vector<std::uint8_t> framed(Type type, std::uint64_t id, JobKind kind, F fields)
{
    // The id and kind go first and take 8 + 1 bytes, which is what Head counts and what jobHead
    // and unframed read back. Changing their order or width means changing all of these.
    Writer w;
    w.number(id);
    w.number(kind);
    fields(w);
    return w.out.frame(static_cast<std::uint16_t>(type));
}

template <class T, class F> std::optional<T> unframed(const Frame& frame, Type type, JobKind kind, std::uint32_t cap, F fields)
{
    // The cap covers the typed part alone, so Head is added to it: with a cap of 100, a payload of
    // 109 bytes passes and one of 110 is refused before anything is parsed.
    if (frame.type != static_cast<std::uint16_t>(type) || frame.payload.size() > cap + Head)
        return std::nullopt;
    Reader r(frame);
    std::uint64_t id = 0;
    JobKind told = 0;
    r.number(id);
    r.number(told);
    // A frame of the right type but another kind fails here. The fields are still gone through
    // afterwards, and the verdict comes from whole() at the end, so value must not be used before
    // that.
    r.check([&] { return told == kind; });
    T value{};
    fields(r, value);
    if (!r.whole())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<JobHead> jobHead(const Frame& frame)
{
    const auto type = static_cast<Type>(frame.type);
    if ((type != Type::JobStart && type != Type::JobItems && type != Type::JobResult) || frame.payload.size() < Head)
        return std::nullopt;
    // The decoder is given the head's bytes alone, so whether the typed part is sound is not
    // judged here; decodeStart and the other decoders do that.
    wire::Decoder in(frame.payload.data(), Head);
    JobHead head;
    head.id = in.u64();
    head.kind = in.u8();
    if (!knownKind(head.kind))
        return std::nullopt;
    return head;
}

template <class K> std::vector<std::uint8_t> encodeStart(std::uint64_t id, const typename K::Params& params)
{
    return framed(Type::JobStart, id, K::kind, [&](Writer& w) { K::params(w, params); });
}

template <class K> std::optional<typename K::Params> decodeStart(const Frame& frame)
{
    return unframed<typename K::Params>(frame, Type::JobStart, K::kind, K::paramsCap,
                                        [](Reader& r, typename K::Params& p) { K::params(r, p); });
}

template <class K> std::vector<std::uint8_t> encodeItems(std::uint64_t id, const typename K::Items& items)
{
    return framed(Type::JobItems, id, K::kind, [&](Writer& w) {
        // A kind with NoItems needs no items function, since the call is dropped at compile time.
        // Its frame would hold the head alone, and decodeItems refuses such a frame.
        if constexpr (!std::is_same_v<typename K::Items, NoItems>)
            K::items(w, items);
    });
}

template <class K> std::optional<typename K::Items> decodeItems(const Frame& frame)
{
    if constexpr (std::is_same_v<typename K::Items, NoItems>)
        return std::nullopt; // a kind without items sends none
    else
        return unframed<typename K::Items>(frame, Type::JobItems, K::kind, K::itemsCap,
                                           [](Reader& r, typename K::Items& i) { K::items(r, i); });
}

template <class K> std::vector<std::uint8_t> encodeResult(std::uint64_t id, const typename K::Result& result)
{
    return framed(Type::JobResult, id, K::kind, [&](Writer& w) { K::result(w, result); });
}

template <class K> std::optional<typename K::Result> decodeResult(const Frame& frame)
{
    return unframed<typename K::Result>(frame, Type::JobResult, K::kind, K::resultCap,
                                        [](Reader& r, typename K::Result& o) { K::result(r, o); });
}

// The template bodies are in this source file, so other files can link to them only for the kinds
// instantiated here. A kind left out of the list would compile at the caller and fail at link
// time.
#define MORVANE_INSTANTIATE(K)                                                                                         \
    template std::vector<std::uint8_t> encodeStart<K>(std::uint64_t, const K::Params&);                                \
    template std::optional<K::Params> decodeStart<K>(const Frame&);                                                    \
    template std::vector<std::uint8_t> encodeItems<K>(std::uint64_t, const K::Items&);                                 \
    template std::optional<K::Items> decodeItems<K>(const Frame&);                                                     \
    template std::vector<std::uint8_t> encodeResult<K>(std::uint64_t, const K::Result&);                               \
    template std::optional<K::Result> decodeResult<K>(const Frame&);
MORVANE_JOB_KINDS(MORVANE_INSTANTIATE)
#undef MORVANE_INSTANTIATE

std::optional<JobAnswer> decodeAnswer(const Frame& frame)
{
    const std::optional<JobHead> head = jobHead(frame);
    // jobHead also accepts a JobStart, which is a request and not an answer, so it is turned away
    // here.
    if (!head || static_cast<Type>(frame.type) == Type::JobStart)
        return std::nullopt;
    const bool items = static_cast<Type>(frame.type) == Type::JobItems;
// Expands to one branch per kind. Once the kind matches, a failed decode returns nothing at once,
// since no other kind could take the frame. The monostate at the end of JobAnswer is never what
// comes back.
#define MORVANE_ANSWER(K)                                                                                              \
    if (head->kind == K::kind) {                                                                                       \
        if (items) {                                                                                                   \
            if (auto decoded = decodeItems<K>(frame))                                                                  \
                return JobAnswer(ItemsOf<K>{head->id, std::move(*decoded)});                                          \
        } else if (auto decoded = decodeResult<K>(frame)) {                                                            \
            return JobAnswer(ResultOf<K>{head->id, std::move(*decoded)});                                             \
        }                                                                                                              \
        return std::nullopt;                                                                                           \
    }
    MORVANE_JOB_KINDS(MORVANE_ANSWER)
#undef MORVANE_ANSWER
    return std::nullopt;
}

namespace {

// The largest of each typed part over every kind.
struct Caps {
    std::uint32_t start = 0;
    std::uint32_t items = 0;
    std::uint32_t result = 0;
};
constexpr Caps largest()
{
    // Starts from 0 and rises with each kind. std::max deduces a single type from both arguments,
    // so the caps in the traits have to be std::uint32_t.
    Caps most;
#define MORVANE_MOST(K)                                                                                                \
    most.start = std::max(most.start, K::paramsCap);                                                                   \
    most.items = std::max(most.items, K::itemsCap);                                                                    \
    most.result = std::max(most.result, K::resultCap);
    MORVANE_JOB_KINDS(MORVANE_MOST)
#undef MORVANE_MOST
    return most;
}

} // namespace

// The caps leave out the id and kind, so Head is added back: if the largest paramsCap were 100,
// this would give 109, the same limit unframed applies for that kind. maxPayload hands these three
// out.
std::uint32_t maxJobStart() { return largest().start + Head; }
std::uint32_t maxJobItems() { return largest().items + Head; }
std::uint32_t maxJobResult() { return largest().result + Head; }

} // namespace protocol
