// SPDX-License-Identifier: Apache-2.0
// Device-wide algorithms on raw device buffers, run by Thrust: its CUDA system in the CUDA build,
// its TBB and serial systems in the host build. Each returns when its work is done.
#pragma once

#include <cstddef>

void deviceFill(float* first, size_t count, float value);
void deviceCopy(const float* first, size_t count, float* result);
// Ascending, in the order of a radix sort over all 32 bits of the key: -NaN < -inf < ... < -0.0 <
// +0.0 < ... < +inf < +NaN.
void deviceSortAscending(float* keys, size_t count);
// Number of elements equal to value.
long long deviceCount(const int* first, size_t count, int value);
