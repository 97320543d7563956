#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the bytes at one place of a volume mean read as numbers, times, a GUID and characters:
// the inspector's values. Plain C++.
namespace inspector {

// The longest value read: a GUID, 16 bytes.
constexpr int MaxBytes = 16;

struct Value {
    std::string name;  // "Int32 (LE)", "Unix time (32-bit)", "GUID" ...
    std::string text;  // the value, or why there is none
    bool known = true; // false when the text says why there is no value
};

// The bytes from the place on: the first `count` of `bytes` exist (fewer than MaxBytes near
// the end of the volume). `missing`, when not empty, says why the rest are not there ("block
// 41 cannot be read: ..."); it stands in for the values that need them.
std::vector<Value> inspect(const std::uint8_t* bytes, int count, const std::string& missing = {});

// 16 bytes as a GUID in the mixed byte order of the GPT and Windows
// ("0FC63DAF-8483-4772-8E79-3D69D8477DE4").
std::string guid(const std::uint8_t* bytes);
// One character in UTF-8.
std::string utf8Of(char32_t code);

} // namespace inspector
