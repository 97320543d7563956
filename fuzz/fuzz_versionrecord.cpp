// The version-record reader on any bytes: it must never read outside them.
#include "platform/VersionRecord.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so that the sanitizer sees every read past the end.
    const std::vector<unsigned char> bytes(data, data + size);
    platform::findVersionRecord(bytes.data(), bytes.size());
    return 0;
}
