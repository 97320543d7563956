#pragma once

#include "protocol/Job.h"
#include "protocol/JobAnswer.h"
#include "volume/jobs/JobClient.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace volume {

// A tool's hold on its jobs of kind K (a traits struct of protocol/jobs/): one at a time, a new
// one in place of the old. What the reader tells of it comes through the callbacks, on the
// window's thread; once its result has come (or the reader has stopped) it is over. Destroying
// the handle cancels its job.
template <class K> class JobHandle final : private JobSlot {
public:
    using Params = typename K::Params;
    using Items = typename K::Items;
    using Result = typename K::Result;

    // `mapAs`: the blocks it cannot read go into the volume's map of unreadable blocks so named.
    explicit JobHandle(JobClient& client, std::optional<UnreadableMap::Reader> mapAs = std::nullopt)
        : client(&client)
    {
        this->mapAs = mapAs;
    }
    ~JobHandle() override { cancel(); }
    JobHandle(const JobHandle&) = delete;
    JobHandle& operator=(const JobHandle&) = delete;

    // Cancels the job under way, if any, and starts one: its id, or 0 when the reader is not
    // ready (nothing is then told).
    std::uint64_t start(const Params& params)
    {
        cancel();
        asked = params;
        now = {};
        now.position = K::startsAt(params);
        clock.start();
        id = client ? client->start(*this, [&params](std::uint64_t given) { return protocol::encodeStart<K>(given, params); }) : 0;
        return id;
    }
    // Cancels the job under way: nothing more of it is told.
    void cancel()
    {
        if (id != 0 && client)
            client->cancel(std::exchange(id, 0));
        id = 0;
    }
    bool running() const { return id != 0; }
    std::uint64_t current() const { return id; }
    JobProgress progress() const
    {
        JobProgress told = now;
        told.elapsedMs = id != 0 ? clock.elapsed() : 0;
        return told;
    }

    std::function<void(const Items& items)> onItems;
    std::function<void(std::int64_t first, std::int64_t last, int error, protocol::Side side)> onUnreadable;
    std::function<void(const Result& result)> onResult;

private:
    void answered(const protocol::JobAnswer& answer) override
    {
        if (const auto* items = std::get_if<protocol::ItemsOf<K>>(&answer)) {
            if (onItems)
                onItems(items->items);
        } else if (const auto* result = std::get_if<protocol::ResultOf<K>>(&answer)) {
            finish(result->result);
        }
    }
    void unreadable(const protocol::JobUnreadable& blocks) override
    {
        if (onUnreadable)
            onUnreadable(blocks.first, blocks.last, blocks.error, blocks.side);
    }
    void gone(int error) override
    {
        Result result = K::failed(error, asked);
        if constexpr (requires { K::reached(result, std::int64_t{0}); })
            K::reached(result, now.position);
        finish(result);
    }
    void dropped() override { id = 0; }
    void finish(const Result& result)
    {
        if (client)
            client->ended(id);
        id = 0;
        if (onResult)
            onResult(result);
    }

    QPointer<JobClient> client; // gone with its session
    std::uint64_t id = 0;
    Params asked{};
};

} // namespace volume
