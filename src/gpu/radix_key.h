// Float keys in the order of a radix sort over all 32 bits: negative floats reversed below all
// positive ones, so -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN as unsigned integers.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t radixKey(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float fromRadixKey(uint32_t key)
{
    const uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
