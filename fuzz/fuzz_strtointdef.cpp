// The number conversions on any text: no undefined behaviour, and every number they give
// converts back to itself from its decimal text (the 64-bit one also stays in its range).
#include "platform/Conversions.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::int32_t a = platform::StrToIntDef(text, -1);
    const std::int32_t b = platform::StrToIntDef(text, 7);
    if (a != b && !(a == -1 && b == 7))
        std::abort(); // the default is only returned when the text does not convert
    if (platform::StrToIntDef(platform::IntToStr(a), 7) != a)
        std::abort();

    constexpr std::int64_t maximum = 18014398509481983; // the last block number
    const std::int64_t block = platform::StrToNonNegativeDef(text, maximum, -1);
    if (block < -1 || block > maximum)
        std::abort();
    if (block >= 0 && platform::StrToNonNegativeDef(platform::IntToStr(block), maximum, -2) != block)
        std::abort();
    return 0;
}
