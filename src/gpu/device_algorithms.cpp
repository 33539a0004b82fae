// Thrust behind the device algorithms gc needs. Compiled by nvcc in the CUDA build and by the host
// compiler with Thrust's OpenMP system otherwise. This file leaves the runtime alone: in the host
// build the CUDA toolkit's headers, which Thrust may pull in, would clash with the stand-in.
#include "gpu/device_algorithms.h"
#include "gpu/radix_key.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if !defined(__CUDACC__)
#include <omp.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>
#endif

#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/device_ptr.h>
#include <thrust/fill.h>
#include <thrust/sort.h>

namespace {

#if !defined(__CUDACC__)
struct RadixKeyLess {
    bool operator()(float a, float b) const { return radixKey(a) < radixKey(b); }
};

// Least-significant-digit radix sort of the keys, kBits a pass, each pass a stable parallel
// scatter: every thread takes a contiguous share and writes it after the shares before it. The
// first pass reads the floats and scatters their keys; a pass whose digit is the same for every
// key is skipped; the last converts the keys back into the caller's array.
using AliasedWord = uint32_t __attribute__((may_alias));

void radixSortKeys(float* values, size_t count)
{
    constexpr int kBits = 16;
    constexpr size_t kDigits = size_t(1) << kBits;
    // Scattering to 2^kBits places at once misses the TLB at every store with 4 KiB pages.
    const size_t hugePage = size_t(2) << 20;
    const size_t bytes = (count * sizeof(uint32_t) + hugePage - 1) / hugePage * hugePage;
    std::unique_ptr<uint32_t, void (*)(void*)> scratch(static_cast<uint32_t*>(std::aligned_alloc(hugePage, bytes)),
                                                        std::free);
    if (!scratch) throw std::bad_alloc();
    madvise(scratch.get(), bytes, MADV_HUGEPAGE);
    AliasedWord* buffers[2] = {reinterpret_cast<AliasedWord*>(values), scratch.get()};
    const int threads = omp_get_max_threads();
    std::vector<size_t> histogram(size_t(threads) * kDigits);
    int current = 0; // the buffer that holds the keys; the floats themselves before the first pass
    bool converted = false;

    for (int shift = 0; shift < 32; shift += kBits) {
        bool skip = false;
        const AliasedWord* in = buffers[current];
        AliasedWord* out = buffers[1 - current];
        const bool first = !converted;
#pragma omp parallel num_threads(threads)
        {
            const int t = omp_get_thread_num();
            const int n = omp_get_num_threads();
            const size_t begin = count * size_t(t) / size_t(n);
            const size_t end = count * size_t(t + 1) / size_t(n);
            size_t* mine = histogram.data() + size_t(t) * kDigits;
            std::fill(mine, mine + kDigits, size_t(0));
            auto keyAt = [&](size_t i) {
                if (!first) return uint32_t(in[i]);
                float value;
                std::memcpy(&value, const_cast<const AliasedWord*>(in) + i, sizeof value);
                return radixKey(value);
            };
            for (size_t i = begin; i < end; ++i) ++mine[(keyAt(i) >> shift) & (kDigits - 1)];
#pragma omp barrier
#pragma omp single
            {
                size_t offset = 0;
                for (size_t d = 0; d < kDigits; ++d) {
                    size_t inDigit = 0;
                    for (int u = 0; u < n; ++u) inDigit += histogram[size_t(u) * kDigits + d];
                    if (inDigit == count && !first) skip = true;
                    for (int u = 0; u < n; ++u) {
                        const size_t c = histogram[size_t(u) * kDigits + d];
                        histogram[size_t(u) * kDigits + d] = offset;
                        offset += c;
                    }
                }
            }
            if (!skip) {
                for (size_t i = begin; i < end; ++i) {
                    const uint32_t key = keyAt(i);
                    out[mine[(key >> shift) & (kDigits - 1)]++] = key;
                }
            }
        }
        converted = true;
        if (!skip) current = 1 - current;
    }

    const AliasedWord* keys = buffers[current];
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < static_cast<long long>(count); ++i) values[size_t(i)] = fromRadixKey(keys[size_t(i)]);
}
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
    // Thrust's host systems sort by comparison, which leaves NaNs wherever they land; small arrays
    // compare radix keys, large ones are radix sorted.
    if (count < (size_t(1) << 15)) {
        thrust::sort(begin, begin + count, RadixKeyLess());
    } else {
        radixSortKeys(keys, count);
    }
#endif
}

long long deviceCount(const int* first, size_t count, int value)
{
    const thrust::device_ptr<const int> begin = thrust::device_pointer_cast(first);
    return static_cast<long long>(thrust::count(begin, begin + count, value));
}
