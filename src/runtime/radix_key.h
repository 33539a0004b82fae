// SPDX-License-Identifier: Apache-2.0
// Float keys in the order of a radix sort over all 32 bits: negative floats reversed below all
// positive ones, so -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN as unsigned integers.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t radixKey(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // All bits flipped for a negative float, the sign bit alone otherwise; without a branch, which
    // a mix of signs would mispredict.
    const uint32_t flip = static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) | 0x80000000u;
    return bits ^ flip;
}

inline float fromRadixKey(uint32_t key)
{
    const uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
