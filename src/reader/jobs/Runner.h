#pragma once

#include "protocol/Job.h"
#include "protocol/Messages.h"
#include "reader/VolumeHandle.h"
#include "reader/engine/Jobs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The reader's side of each kind of long job: how its start becomes work for the engine. A kind
// is one file of this folder (its traits are in protocol/jobs/) and a line in
// protocol/jobs/Kinds.h; the server knows none of them by name.
namespace reader::jobs {

// Jobs of a kind whose threads may be alive at once: a cancelled job on a stuck disk holds its
// threads and buffers until its reads return, and cancelling and starting again must not pile
// them up.
constexpr int MostAliveOfAKind = 2;

// What a job has to work with, and where its answers go.
struct Context {
    std::shared_ptr<const VolumeHandle> volume;
    std::shared_ptr<const VolumeHandle> peer; // the other side of a comparison, when given
    std::function<void(std::vector<std::uint8_t>)> send; // a frame, in its stream
    std::function<void()> flush;                         // waits until all queued is sent
};

// A job's answers on their way: what it could not read, and its items.
template <class K> class Output {
public:
    Output(const Context& context, std::uint64_t id)
        : context(context)
        , id(id)
    {
    }
    void unreadable(std::int64_t first, std::int64_t last, int error, protocol::Side side = protocol::Side::Left) const
    {
        context.send(protocol::encode(protocol::JobUnreadable{id, side, first, last, error}));
    }
    void items(const typename K::Items& items)
    {
        sentItems = true;
        context.send(protocol::encodeItems<K>(id, items));
    }
    bool hasSentItems() const { return sentItems; }

private:
    const Context& context;
    const std::uint64_t id;
    bool sentItems = false;
};

// One kind as the reader runs it.
struct Runner {
    protocol::JobKind kind = 0;
    engine::Jobs::Kind rules;
    bool tellsProgress = true; // its progress is told five times a second while it runs
    // The work for a start frame of this kind, and the result that refuses it (when the kind is
    // at its limit); nothing when the frame does not decode.
    struct Prepared {
        engine::Jobs::Body body;
        std::vector<std::uint8_t> refused;
    };
    std::function<std::optional<Prepared>(const protocol::wire::Frame& start, const Context& context)> prepare;
};

// A runner for kind K whose work is `run(params, context, job, output)`, giving its result:
// the result goes after everything else the job sent.
template <class K, class Run> Runner runner(engine::Jobs::Kind rules, bool tellsProgress, Run run)
{
    Runner made;
    made.kind = K::kind;
    made.rules = rules;
    made.tellsProgress = tellsProgress;
    made.prepare = [run](const protocol::wire::Frame& frame, const Context& context) -> std::optional<Runner::Prepared> {
        const std::optional<protocol::JobHead> head = protocol::jobHead(frame);
        std::optional<typename K::Params> params = protocol::decodeStart<K>(frame);
        if (!head || !params)
            return std::nullopt;
        Runner::Prepared prepared;
        prepared.refused = protocol::encodeResult<K>(head->id, K::failed(EBUSY, *params));
        prepared.body = [run, params = std::move(*params), context](engine::Job& job) {
            Output<K> output(context, job.id);
            const typename K::Result result = run(params, context, job, output);
            if (output.hasSentItems())
                context.flush(); // its items, which go in the background stream, first
            return protocol::encodeResult<K>(job.id, result);
        };
        return prepared;
    };
    return made;
}

// Each kind's runner, defined in its own file.
template <class K> Runner runnerOf();

// The runners of every kind there is.
const std::vector<Runner>& allRunners();

} // namespace reader::jobs
