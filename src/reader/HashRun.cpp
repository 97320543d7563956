/*
 * Hashes byte ranges with libcrypto. runHash cuts its range into chunks that workers read ahead
 * through Hash::readOne; its take step passes them in order to a DigestTeam, which advances the
 * contexts of one Digests object, and hands the buffers back to the Buffers pool. takeFingerprint
 * and SaveDigest use Digests directly on the calling thread. A Digests object takes its updates
 * first and finish once, at the end.
 */
#include "reader/HashRun.h"

#include "core/BlockMath.h"
#include "platform/VolumeFile.h"
#include "reader/engine/Threads.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace reader {

namespace {

constexpr auto Alignment = static_cast<std::int64_t>(VolumeHandle::SpanAlignment);

using engine::Buffer;

// Any kind but Md5 and Sha1 gets SHA-256, and Digests::finish chooses its output the same way; a
// new kind needs a case in both.
const EVP_MD* digestOf(std::uint8_t kind)
{
    switch (kind) {
    case protocol::Md5:
        return EVP_md5();
    case protocol::Sha1:
        return EVP_sha1();
    default:
        return EVP_sha256();
    }
}

// Buffers for chunks, used again once hashed: a chunk read ahead holds one until the pass has
// hashed it. Never more are made than the workers and the chunks ahead of the pass can hold.
class Buffers {
public:
    explicit Buffers(std::size_t capacity)
        : capacity(capacity)
    {
    }
    // Gives a used buffer if one is free, still holding the last chunk's bytes, else a new one.
    // The result may be null, which readOne reports as ENOMEM.
    Buffer take()
    {
        {
            std::lock_guard lock(mutex);
            if (!free.empty()) {
                Buffer buffer = std::move(free.back());
                free.pop_back();
                return buffer;
            }
        }
        // Allocated after the lock is released, so that a slow allocation does not hold up the
        // others.
        return engine::alignedBuffer(capacity);
    }
    void give(Buffer buffer)
    {
        std::lock_guard lock(mutex);
        free.push_back(std::move(buffer));
    }
    const std::size_t capacity;

private:
    std::mutex mutex;
    std::vector<Buffer> free;
};

// What a worker made of one chunk: its own bytes, in a buffer from `bytes` on, the fill put in
// over what could not be read; or a hole of a sparse file, all zeros, not read.
struct ChunkResult {
    // Null for a hole and after a failed allocation; `hole` tells the two apart.
    Buffer buffer{nullptr, &std::free};
    const std::uint8_t* bytes = nullptr;
    std::vector<Piece> own;
    bool hole = false;
    // With a buffer, the reason for the unreadable pieces, and the pass goes on; without one, it
    // ends the pass.
    int error = 0;
    bool directRefused = false;
};

// What the workers share. runHash fills it in before the pass starts and the workers leave it as
// it is, but for the buffer pool, which has its own lock.
struct Hash {
    std::shared_ptr<const VolumeHandle> volume;
    engine::ChunkPlan plan;
    std::int64_t size = -1; // the volume's, when known
    engine::Holes holes;
    // Never empty, as readOne takes an offset modulo its size. With three bytes of fill and a
    // range from 100, byte 1000 gets fill[900 % 3], the first.
    std::vector<std::uint8_t> fill;
    std::unique_ptr<Buffers> buffers;

    // Reads chunk k on a worker's thread. The read covers an aligned span that may be wider than
    // the chunk, so the result points at the chunk's own bytes within the buffer.
    ChunkResult readOne(std::int64_t k) const
    {
        ChunkResult result;
        const std::int64_t lo = plan.lo;
        const auto [ownStart, ownEnd] = plan.range(k);
        // Tested before a buffer is taken, so a hole costs neither a buffer nor a read.
        if (holes.over(ownStart, ownEnd)) {
            result.hole = true;
            result.own = engine::holePieces(ownStart, ownEnd, size);
            return result;
        }
        result.buffer = buffers->take();
        if (!result.buffer) {
            result.error = ENOMEM;
            return result;
        }
        const AlignedSpan span = alignedSpan(*volume, ownStart, ownEnd, size);
        // Held to the buffer's capacity, so the read cannot run past its end.
        const std::int64_t readEnd = std::min(span.end, span.start + static_cast<std::int64_t>(buffers->capacity));
        ChunkRead read = readChunk(*volume, span.start, readEnd, result.buffer.get());
        result.error = read.error;
        result.directRefused = read.directRefused;
        // Pieces outside the chunk's own range are dropped, so they are neither filled nor counted
        // here.
        result.own = clip(read.pieces, ownStart, ownEnd);
        std::uint8_t* at = result.buffer.get();
        // If the span starts at 4096 and the chunk at 5000, its bytes begin 904 into the buffer.
        result.bytes = at + (ownStart - span.start);
        // What could not be read is hashed as the fill, repeated from the range's first byte.
        for (const Piece& piece : result.own)
            if (piece.kind == Piece::Unreadable)
                for (std::int64_t i = piece.offset; i < piece.end(); ++i)
                    at[i - span.start] = fill[static_cast<std::size_t>((i - lo) % static_cast<std::int64_t>(fill.size()))];
        return result;
    }
};

// Threads that each take one digest through the same bytes at once: the caller's thread does
// the first, the reader's threads one each of the others.
class DigestTeam {
public:
    explicit DigestTeam(Digests& digests)
        : digests(digests)
    {
        // Starts at 1, since digest 0 belongs to the caller's thread.
        for (int i = 1; i < digests.count(); ++i) {
            {
                // Counted before the thread is asked for, so that `members` covers a helper from
                // its first moment; taken back below if no thread came.
                std::lock_guard lock(mutex);
                ++members;
            }
            if (!engine::Threads::shared().run([this, i] { work(i); })) {
                std::lock_guard lock(mutex);
                --members;
                alone.push_back(i); // no thread to be had: the caller's thread does it too
            }
        }
    }
    // Waits until the last helper has left its loop, because the helpers use this object's
    // members.
    ~DigestTeam()
    {
        std::unique_lock lock(mutex);
        ending = true;
        start.notify_all();
        left.wait(lock, [this] { return members == 0; });
    }
    // Takes every digest through `bytes` and returns when all are done, so the caller may reuse
    // the memory at once. With three digests and two helpers, `pending` goes from 2 to 0 while the
    // caller hashes the first.
    void update(const std::uint8_t* bytes, std::size_t length)
    {
        int helpers = 0;
        {
            std::lock_guard lock(mutex);
            helpers = members;
            if (helpers > 0) {
                data = bytes;
                size = length;
                pending = helpers;
                ++round;
            }
        }
        if (helpers > 0)
            start.notify_all();
        digests.update(0, bytes, length);
        for (const int i : alone)
            digests.update(i, bytes, length);
        if (helpers == 0)
            return;
        std::unique_lock lock(mutex);
        // Without this wait the next round could replace `data` while a helper is still reading
        // it.
        done.wait(lock, [this] { return pending == 0; });
    }

private:
    // A helper's loop: wait for a round it has not seen, hash it, report, and wait again.
    void work(int index)
    {
        // Starts where `round` starts, so a helper whose thread gets going after the first update
        // still finds that round new.
        std::uint64_t seen = 0;
        for (;;) {
            const std::uint8_t* bytes = nullptr;
            std::size_t length = 0;
            {
                std::unique_lock lock(mutex);
                start.wait(lock, [&] { return ending || round != seen; });
                // Leaves only with no round outstanding; one already published is hashed first.
                if (ending && round == seen) {
                    // Notified with the lock held: the destructor cannot get past its wait, and
                    // `left` cannot go away, before the notifying is over.
                    if (--members == 0)
                        left.notify_all();
                    return;
                }
                seen = round;
                bytes = data;
                length = size;
            }
            // Hashed outside the lock, so the digests run side by side. `data` stays valid, as
            // update waits for this helper.
            digests.update(index, bytes, length);
            bool last = false;
            {
                std::lock_guard lock(mutex);
                last = --pending == 0;
            }
            // `done` still exists here, because the helper counts in `members` until its loop
            // ends.
            if (last)
                done.notify_one();
        }
    }

    Digests& digests;
    std::vector<int> alone; // digests no thread could be had for
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable done;
    std::condition_variable left;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint64_t round = 0;
    // Helpers that have not finished the current round.
    int pending = 0;
    int members = 0; // helpers whose loop has not ended
    bool ending = false;
};

} // namespace

// Makes a context for each algorithm and finishes it over no bytes; the result is thrown away.
void prepareDigests()
{
    Digests digests(protocol::AllHashes);
    protocol::HashOutcome unused;
    digests.finish(unused);
}

// The order is fixed, whatever the bits: Md5 with Sha256 gives index 0 and index 1. A digest that
// cannot be started is left out and clears `good`, so count() can be lower than the number asked
// for.
Digests::Digests(std::uint8_t algorithms)
{
    for (const std::uint8_t kind : {protocol::Md5, protocol::Sha1, protocol::Sha256}) {
        if (!(algorithms & kind))
            continue;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (!context || EVP_DigestInit_ex(context, digestOf(kind), nullptr) != 1) {
            // Freeing null does nothing, so this serves both failures.
            EVP_MD_CTX_free(context);
            good = false;
            continue;
        }
        contexts.push_back(context);
        kinds.push_back(kind);
    }
}

Digests::~Digests()
{
    for (void* context : contexts)
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

void Digests::update(int index, const std::uint8_t* bytes, std::size_t size)
{
    // An empty update is skipped. A failure stays in `good`, and callers learn of it through ok().
    if (size > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(contexts[static_cast<std::size_t>(index)]), bytes, size) != 1)
        good = false;
}

void Digests::update(const std::uint8_t* bytes, std::size_t size)
{
    for (int i = 0; i < count(); ++i)
        update(i, bytes, size);
}

// Writes only the vectors of the digests held; one that fails leaves its vector as it was. The
// contexts are spent afterwards and take no more bytes.
void Digests::finish(protocol::HashOutcome& outcome)
{
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(contexts[i]), digest, &length) != 1) {
            good = false;
            continue;
        }
        std::vector<std::uint8_t>& into = kinds[i] == protocol::Md5    ? outcome.md5
                                          : kinds[i] == protocol::Sha1 ? outcome.sha1
                                                                       : outcome.sha256;
        into.assign(digest, digest + length);
    }
}

// Digests come out only of a pass that reached the range's or the volume's end. Unreadable sectors
// do not make it fail: they are counted and hashed as the fill.
protocol::HashOutcome runHash(std::shared_ptr<const VolumeHandle> volume, const protocol::HashRequest& request,
                              const std::atomic<bool>& cancel, HashProgress* progress, const UnreadableCallback& unreadable)
{
    protocol::HashOutcome outcome;
    Digests digests(request.algorithms & protocol::AllHashes);
    if (!digests.ok() || digests.count() == 0) {
        // EINVAL when no known algorithm was asked for, ENOSYS when libcrypto would not start one.
        outcome.error = digests.ok() ? EINVAL : ENOSYS;
        return outcome;
    }
    auto hash = std::make_shared<Hash>();
    hash->volume = std::move(volume);
    const std::int64_t lo = std::max<std::int64_t>(request.first, 0);
    // An end before the start makes the range empty, not negative.
    const std::int64_t hi = std::max(lo, request.end);
    std::int64_t size = 0;
    hash->size = hash->volume->size(size) ? size : -1;
    hash->fill = request.fill.empty() ? std::vector<std::uint8_t>{0} : request.fill;
    // At least 64 KiB, then rounded down to the alignment: with an alignment of 4096, a request
    // for 100000 gives 98304.
    const std::int64_t chunkSize = std::max<std::int64_t>(static_cast<std::int64_t>(request.chunkSize), 64 << 10) / Alignment * Alignment;
    hash->plan = engine::ChunkPlan::of(lo, hi, chunkSize);
    // An empty range is no error: it gives the digests of no bytes.
    if (lo >= hi) {
        digests.finish(outcome);
        return outcome;
    }
    if (progress)
        progress->position.store(lo, std::memory_order_relaxed);

    engine::readingThrough(*hash->volume);
    hash->holes = engine::Holes(*hash->volume, lo);
    const int workers = engine::passWorkers();
    hash->buffers = std::make_unique<Buffers>(engine::spanCapacity(chunkSize, hash->volume->sectorSize()));
    // What holes are hashed from, as they have no buffer; it relies on no chunk being longer than
    // chunkSize.
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(chunkSize), 0);
    // Each worker function holds its own reference to `hash`, so the volume and the buffers last
    // as long as the function does.
    const auto makeWorker = [hash]() -> std::function<ChunkResult(std::int64_t)> {
        return [hash](std::int64_t k) { return hash->readOne(k); };
    };

    // Turns false when the pass stops early, so that a digest of part of the range is never given
    // out.
    bool whole = true;
    {
        // The scope ends the team, and with it the helpers, before the digests are finished below.
        DigestTeam team(digests);
        // Hashes chunk k and returns the chunk to go on with; returning the number of chunks ends
        // the pass.
        const auto take = [&](std::int64_t k, ChunkResult&& result) -> std::int64_t {
            if (!result.hole && !result.buffer) {
                outcome.error = result.error;
                whole = false;
                return hash->plan.chunks;
            }
            outcome.directRefused = outcome.directRefused || result.directRefused;
            const auto [ownStart, ownEnd] = hash->plan.range(k);
            // Cut back to the first absent piece: a chunk from 0 whose bytes are absent from
            // 700000 on hashes 700000 bytes.
            std::int64_t dataEnd = ownEnd;
            bool ended = false;
            std::vector<Piece> told; // the pieces up to the volume's end
            for (const Piece& piece : result.own) {
                if (piece.kind == Piece::Absent) {
                    dataEnd = piece.offset;
                    ended = true;
                    break;
                }
                told.push_back(piece);
            }
            const std::int64_t bad = engine::tellUnreadable(told, result.error, unreadable);
            // Blocks with a failed checksum count here too, so checksumBlocks is a part of this
            // total.
            outcome.unreadableBlocks += bad;
            if (result.error == EBADMSG)
                outcome.checksumBlocks += bad;
            const auto length = static_cast<std::size_t>(std::max<std::int64_t>(0, dataEnd - ownStart));
            // Returns once all digests are through the bytes, which is why the buffer can be given
            // back right after.
            team.update(result.hole ? zeros.data() : result.bytes, length);
            if (result.buffer)
                hash->buffers->give(std::move(result.buffer));
            // Counts filled sectors and holes as well as bytes read.
            outcome.hashedBytes = dataEnd - lo;
            if (progress)
                progress->add(static_cast<std::int64_t>(length), dataEnd);
            return ended ? hash->plan.chunks : k + 1;
        };
        const engine::PassEnd end = engine::runPass<ChunkResult>(hash->plan.chunks, workers, 2 * workers, makeWorker, take, cancel);
        if (end == engine::PassEnd::Cancelled) {
            outcome.cancelled = true;
            whole = false;
        }
    }
    if (whole)
        digests.finish(outcome);
    // Asked after finish, which can fail too. EIO here means that libcrypto failed, not a read.
    if (!digests.ok() && whole)
        outcome.error = EIO;
    if (whole && request.verifyStored && hash->volume->image())
        outcome.stored = hash->volume->image()->storedHashes();
    return outcome;
}

// Each part stands alone: one that cannot be read or is not there stays empty, and an unknown size
// leaves them all so.
Fingerprint takeFingerprint(const VolumeHandle& volume)
{
    Fingerprint print;
    std::int64_t size = 0;
    if (!volume.size(size))
        return print;
    constexpr std::int64_t Edge = 1 << 20;
    std::vector<char> bytes(static_cast<std::size_t>(Edge));
    // True only for a full read; an error counts as 0 bytes. All reads share `bytes`, so each
    // overwrites the one before.
    auto readAt = [&](std::int64_t offset, std::size_t length) {
        return volume.readBytes(offset, bytes.data(), length).valueOr(0) == length;
    };
    Digests digest(protocol::Sha256);
    bool read = true;
    // On a volume under 2 MiB the two reads overlap: at 1.5 MiB the second starts at 512 KiB.
    // Under 1 MiB both take the whole volume, which is then hashed twice.
    for (const std::int64_t at : {std::int64_t{0}, std::max<std::int64_t>(0, size - Edge)}) {
        const auto length = static_cast<std::size_t>(std::min(Edge, size));
        read = read && readAt(at, length);
        if (read)
            digest.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), length);
    }
    if (read) {
        protocol::HashOutcome outcome;
        digest.finish(outcome);
        print.edges = outcome.sha256;
    }
    // Block 0: an MBR's signature, unless it only protects a GPT.
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (size >= 512 && readAt(0, 512) && b[510] == 0x55 && b[511] == 0xAA) {
        // The four partition entries start at 446 and are 16 bytes long, with the type in their
        // fifth byte: 450, 466, 482 and 498. One entry of type 0xEE is enough.
        bool protective = false;
        for (int i = 0; i < 4; ++i)
            protective = protective || b[446 + 16 * i + 4] == 0xEE;
        if (!protective) {
            print.hasMbrSignature = true;
            // Little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is made unsigned
            // before its shift, as from 0x80 up it would not fit an int.
            print.mbrSignature = static_cast<std::uint32_t>(b[440] | b[441] << 8 | b[442] << 16) | static_cast<std::uint32_t>(b[443]) << 24;
        }
    }
    // The GPT header in the sector after the first, for either sector size.
    for (const std::int64_t sector : {std::int64_t{512}, std::int64_t{4096}})
        if (size >= 2 * sector && readAt(sector, 512) && std::memcmp(bytes.data(), "EFI PART", 8) == 0) {
            // The disk GUID's 16 bytes, in the order they have on the disk.
            print.gptGuid.assign(b + 56, b + 72);
            break;
        }
    return print;
}

SaveDigest::SaveDigest(std::int64_t first, std::int64_t end, std::vector<std::uint8_t> pattern)
    : from(first)
    , to(end)
    , cursor(first)
    , fill(std::move(pattern))
{
    if (fill.empty())
        fill = {0};
}

// Only the part within the range counts: with a range from 1000, 300 bytes at 900 hash the last
// 200 and move the cursor to 1200.
void SaveDigest::saved(std::int64_t pos, const std::uint8_t* bytes, std::size_t size)
{
    const std::int64_t begin = std::max(pos, from);
    const std::int64_t end = std::min(pos + static_cast<std::int64_t>(size), to);
    if (broken || begin >= end)
        return;
    // A gap or a repeat cannot be mended in a running digest, so it is given up for good.
    if (begin != cursor) {
        broken = true;
        return;
    }
    digests.update(bytes + (begin - pos), static_cast<std::size_t>(end - begin));
    cursor = end;
}

// Takes a bad area only if it starts right at the cursor. Others are passed over without breaking
// the digest; a gap they leave shows at the next saved() or in digest().
void SaveDigest::marked(const core::RescueMap::Area& area)
{
    const std::int64_t begin = std::max(area.pos, from);
    const std::int64_t end = std::min(area.end(), to);
    if (broken || begin >= end || area.status != core::RescueMap::Bad || begin != cursor)
        return;
    // At most 1 MiB, filled again for each step, so a large bad area needs no memory of its own
    // size.
    std::vector<std::uint8_t> filled(static_cast<std::size_t>(std::min<std::int64_t>(end - begin, 1 << 20)));
    for (std::int64_t at = begin; at < end;) {
        const auto length = static_cast<std::size_t>(std::min<std::int64_t>(end - at, static_cast<std::int64_t>(filled.size())));
        // The phase counts from the range's start, not the block's: with three bytes of fill and
        // an area at `from`, the second 1 MiB block begins with fill[1].
        for (std::size_t i = 0; i < length; ++i)
            filled[i] = fill[static_cast<std::size_t>((at - from + static_cast<std::int64_t>(i)) % static_cast<std::int64_t>(fill.size()))];
        digests.update(filled.data(), length);
        at += static_cast<std::int64_t>(length);
    }
    cursor = end;
}

// Asking too early gives empty and does no harm; the digest itself is given once, and later calls
// give empty.
std::vector<std::uint8_t> SaveDigest::digest()
{
    if (broken || cursor != to || !digests.ok())
        return {};
    protocol::HashOutcome outcome;
    digests.finish(outcome);
    broken = true; // finished: there is no more to it
    return outcome.sha256;
}

} // namespace reader
