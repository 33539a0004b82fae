// Thrust behind the device algorithms gc needs. Compiled by nvcc in the CUDA build and by the host
// compiler with Thrust's OpenMP system otherwise. This file leaves the runtime alone: in the host
// build the CUDA toolkit's headers, which Thrust may pull in, would clash with the stand-in.
#include "gpu/device_algorithms.h"

#include <cstdint>
#include <cstring>

#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/device_ptr.h>
#include <thrust/fill.h>
#include <thrust/sort.h>

namespace {

#if !defined(__CUDACC__)
// The radix order as an unsigned key: negative floats reversed below all positive ones.
inline uint32_t radixKey(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

struct RadixKeyLess {
    bool operator()(float a, float b) const { return radixKey(a) < radixKey(b); }
};
#endif

} // namespace

void deviceFill(float* first, size_t count, float value)
{
    const thrust::device_ptr<float> begin = thrust::device_pointer_cast(first);
    thrust::fill(begin, begin + count, value);
}

void deviceCopy(const float* first, size_t count, float* result)
{
    const thrust::device_ptr<const float> begin = thrust::device_pointer_cast(first);
    thrust::copy(begin, begin + count, thrust::device_pointer_cast(result));
}

void deviceSortAscending(float* keys, size_t count)
{
    const thrust::device_ptr<float> begin = thrust::device_pointer_cast(keys);
#if defined(__CUDACC__)
    // Thrust's CUDA sort of float keys is a radix sort.
    thrust::sort(begin, begin + count);
#else
    // Thrust's host systems sort by comparison, which leaves NaNs wherever they land.
    thrust::sort(begin, begin + count, RadixKeyLess());
#endif
}

long long deviceCount(const int* first, size_t count, int value)
{
    const thrust::device_ptr<const int> begin = thrust::device_pointer_cast(first);
    return static_cast<long long>(thrust::count(begin, begin + count, value));
}
