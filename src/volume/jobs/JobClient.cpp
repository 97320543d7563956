/*
 * Keeps the table of jobs under way and routes what the reader tells to the right one by id. A job
 * enters `running` in start() and leaves it in cancel() or ended(); a cancelled one whose
 * unreadable blocks are mapped waits in `windingDown` until its result comes. The calls that
 * change these tables check the thread first, and answers for ids in neither are dropped.
 */
#include "volume/jobs/JobClient.h"

#include "volume/ReaderClient.h"
#include "volume/jobs/OwnThread.h"

#include <cerrno>

namespace volume {

namespace proto = protocol;

namespace {

// Whether an answer's result says direct reads were refused on the way.
bool refusedDirect(const proto::JobAnswer& answer)
{
    return std::visit(
        [](const auto& a) {
            if constexpr (requires { a.result.directRefused; })
                return static_cast<bool>(a.result.directRefused);
            else
                return false;
        },
        answer);
}

// An answer without an id gives 0, which finds no job because start() counts from 1.
std::uint64_t idOf(const proto::JobAnswer& answer)
{
    return std::visit(
        [](const auto& a) -> std::uint64_t {
            if constexpr (requires { a.id; })
                return a.id;
            else
                return 0;
        },
        answer);
}

bool isResult(const proto::JobAnswer& answer)
{
    return std::visit([](const auto& a) { return requires { a.result; }; }, answer);
}

} // namespace

JobClient::JobClient(QObject* parent)
    : QObject(parent)
{
}

void JobClient::attach(ReaderClient* client)
{
    onOwnThread(this, "JobClient::attach");
    // The old reader's wires go first, so nothing it still tells reaches this client, and
    // attaching the same reader twice does not double its signals.
    for (const QMetaObject::Connection& wire : wires)
        disconnect(wire);
    wires.clear();
    reader = client;
    if (!client)
        return;
    wires.push_back(connect(client, &ReaderClient::jobProgress, this, &JobClient::progressed));
    wires.push_back(connect(client, &ReaderClient::jobUnreadable, this, &JobClient::unreadableTold));
    wires.push_back(connect(client, &ReaderClient::jobAnswer, this,
                            [this](std::shared_ptr<const proto::JobAnswer> answer) { answered(*answer); }));
}

bool JobClient::ready() const { return !reader.isNull(); }

std::uint64_t JobClient::start(JobSlot& slot, const std::function<std::vector<std::uint8_t>(std::uint64_t id)>& start)
{
    onOwnThread(this, "JobClient::start");
    if (!reader)
        return 0;
    // Counted up and not set back by attach(), so a late answer to an old job cannot match a newer
    // one.
    const std::uint64_t id = ++lastId;
    running[id] = &slot;
    reader->send(start(id));
    emit busyChanged();
    return id;
}

void JobClient::cancel(std::uint64_t id)
{
    onOwnThread(this, "JobClient::cancel");
    const auto found = running.find(id);
    if (found == running.end())
        return;
    // Until the result comes, blocks the job reports unreadable still go into the map under this
    // name.
    if (found->second->mapAs)
        windingDown[id] = *found->second->mapAs;
    running.erase(found);
    if (reader)
        reader->send(proto::encode(proto::JobCancel{id}));
    emit busyChanged();
}

void JobClient::cancelAll()
{
    onOwnThread(this, "JobClient::cancelAll");
    while (!running.empty()) {
        JobSlot* slot = running.begin()->second;
        const std::uint64_t id = running.begin()->first;
        // dropped() comes before cancel(): a JobHandle forgets its id there and does not cancel
        // the same job again later.
        slot->dropped();
        cancel(id);
    }
}

void JobClient::ended(std::uint64_t id)
{
    onOwnThread(this, "JobClient::ended");
    if (running.erase(id) != 0)
        emit busyChanged();
}

void JobClient::readerGone(int error)
{
    onOwnThread(this, "JobClient::readerGone");
    attach(nullptr);
    // No result will come to clear these entries now. The loop that follows relies on gone()
    // leading to ended(), as in JobHandle, which erases the first entry; without that it would not
    // end.
    windingDown.clear();
    // Each ends, in the order they began; one that starts another meanwhile finds no reader.
    while (!running.empty())
        running.begin()->second->gone(error);
}

void JobClient::progressed(const proto::JobProgress& progress)
{
    const auto found = running.find(progress.id);
    if (found == running.end())
        return;
    found->second->now.done = progress.done;
    found->second->now.position = progress.position;
}

void JobClient::unreadableTold(const proto::JobUnreadable& blocks)
{
    const auto found = running.find(blocks.id);
    if (found == running.end()) {
        if (const auto cancelled = windingDown.find(blocks.id); cancelled != windingDown.end())
            emit unreadableFound(blocks.first, blocks.last, blocks.error, cancelled->second);
        return;
    }
    JobSlot* slot = found->second;
    if (slot->mapAs)
        emit unreadableFound(blocks.first, blocks.last, blocks.error, *slot->mapAs);
    slot->unreadable(blocks);
}

void JobClient::answered(const proto::JobAnswer& answer)
{
    const auto found = running.find(idOf(answer));
    if (found == running.end()) {
        if (isResult(answer))
            windingDown.erase(idOf(answer));
        return;
    }
    if (isResult(answer) && refusedDirect(answer))
        emit directRefused();
    // The entry is not erased here: on a result the JobHandle calls ended() itself, and on items
    // the job runs on.
    found->second->answered(answer);
}

} // namespace volume
