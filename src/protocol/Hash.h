#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace protocol {

// The digests a hash may compute, any of them in one pass.
enum HashAlgorithm : std::uint8_t { Md5 = 1, Sha1 = 2, Sha256 = 4 };
constexpr std::uint8_t AllHashes = Md5 | Sha1 | Sha256;

// Hashing the bytes [first, end) of a volume.
struct HashRequest {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::uint8_t algorithms = Sha256;
    // Hashed in place of bytes that cannot be read, repeated from `first` on, as a save of the
    // same range writes it.
    std::vector<std::uint8_t> fill{0};
    // Also what an image records of itself (an E01's own hashes and its chunks' checksums),
    // to verify it against.
    bool verifyStored = false;
    std::size_t chunkSize = 2 << 20;
};

// What an image records of the disk it holds: the digests taken when it was made (empty when
// it has none of that kind).
struct StoredHashes {
    std::vector<std::uint8_t> md5;
    std::vector<std::uint8_t> sha1;
};

struct HashOutcome {
    // The digests asked for, of the bytes hashed; empty for those not asked for, and all empty
    // when the hash did not run to the end of its range.
    std::vector<std::uint8_t> md5;
    std::vector<std::uint8_t> sha1;
    std::vector<std::uint8_t> sha256;
    std::int64_t hashedBytes = 0;      // from `first`: fewer than asked when the volume ends first
    std::int64_t unreadableBlocks = 0; // 512-byte blocks hashed as the fill
    std::int64_t checksumBlocks = 0;   // of them, those whose image checksum failed (EBADMSG)
    bool cancelled = false;
    bool directRefused = false;
    int error = 0; // it could not run: the system error number (ENOMEM: no buffers)
    // With verifyStored, an image's own record (none but an E01 has one).
    StoredHashes stored;
};

} // namespace protocol
