// The block-number conversion on any text: no undefined behaviour, and every number it gives
// converts back to itself from its decimal text.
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
    return 0;
}
