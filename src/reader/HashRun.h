#pragma once

#include "core/RescueMap.h"
#include "protocol/Hash.h"
#include "reader/SearchRun.h"
#include "reader/VolumeHandle.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace reader {

// Where a hash has got to, for a progress display on another thread.
using HashProgress = engine::Progress;

// Hashes [request.first, request.end) of `volume` with the digests asked for (OpenSSL's
// libcrypto), in one pass. Plain C++: it runs on whatever thread calls it.
//
// A few workers read chunks ahead while the pass hashes them in order; with more than one
// digest asked for, each digest works through a chunk on a thread of its own, so that all of
// them take about as long as the slowest alone. A sparse file's holes are hashed as the zeros
// they read as, without reading them. Sectors that cannot be read are hashed as the fill and
// told through `unreadable`. The range stops where the volume ends. Stops soon after `cancel`
// becomes true. `progress` may be null.
protocol::HashOutcome runHash(std::shared_ptr<const VolumeHandle> volume, const protocol::HashRequest& request,
                              const std::atomic<bool>& cancel, HashProgress* progress, const UnreadableCallback& unreadable);

// Has libcrypto find the digests a hash uses, and read what it reads at its start: done
// before the reader is locked down.
void prepareDigests();

// The digests of `size` bytes at `bytes`, for the algorithms asked for: for what is small.
class Digests {
public:
    explicit Digests(std::uint8_t algorithms);
    ~Digests();
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;
    bool ok() const { return good; }
    // Goes on with `size` more bytes, with the digest at `index` (0 to count() - 1).
    void update(int index, const std::uint8_t* bytes, std::size_t size);
    void update(const std::uint8_t* bytes, std::size_t size);
    int count() const { return static_cast<int>(contexts.size()); }
    // Ends the digests into `outcome` (its md5, sha1 and sha256).
    void finish(protocol::HashOutcome& outcome);

private:
    std::vector<void*> contexts; // EVP_MD_CTX, one for each digest asked for
    std::vector<std::uint8_t> kinds;
    bool good = true;
};

// What tells the volume from others (protocol::FingerprintTaken): the SHA-256 of its first MiB
// and its last, the GPT's disk GUID, an MBR's disk signature. Reads 2 MiB and a few sectors.
struct Fingerprint {
    std::vector<std::uint8_t> edges;
    std::vector<std::uint8_t> gptGuid;
    bool hasMbrSignature = false;
    std::uint32_t mbrSignature = 0;
};
Fingerprint takeFingerprint(const VolumeHandle& volume);

// The SHA-256 of the range a save saves, taken from the bytes it reads as they come, so that the
// image's digest is the source's and not a read of the image afterwards. Only a range read in
// order from its first byte to its last gives one: bytes hashed as the fill (a sector that
// failed on its own) and read after all, or bytes that come out of order (a rescue that skips
// ahead, a save that goes on from a map), leave it without. Sectors that stay bad are hashed
// as the fill, repeated from the range's first byte, as the save writes them.
class SaveDigest {
public:
    SaveDigest(std::int64_t from, std::int64_t to, std::vector<std::uint8_t> fill);
    void saved(std::int64_t pos, const std::uint8_t* bytes, std::size_t size);
    void marked(const core::RescueMap::Area& area);
    // The digest, once the whole range has come in order; else empty.
    std::vector<std::uint8_t> digest();

private:
    Digests digests{protocol::Sha256};
    std::int64_t from;
    std::int64_t to;
    std::int64_t cursor;
    std::vector<std::uint8_t> fill;
    bool broken = false;
};

} // namespace reader
