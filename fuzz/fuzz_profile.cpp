// Profile files as people leave them: any bytes at all must read without a crash, and a value
// written into any text must read back.
#include "platform/ProfileFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string section = input.ConsumeRandomLengthString(16);
    const std::string key = input.ConsumeRandomLengthString(16);
    const std::string value = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::optional<std::string> before = platform::profileValue(text, section, key);
    if (before && before->size() > platform::MaxValueLength)
        std::abort();

    const std::optional<std::string> updated = platform::profileWithValue(text, section, key, value);
    if (!updated)
        return 0;
    // A plain value (letters and digits) reads back exactly as written.
    const bool plain = !value.empty() && value.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
    if (plain) {
        const std::optional<std::string> after = platform::profileValue(*updated, section, key);
        if (!after || *after != value)
            std::abort();
    }
    return 0;
}
