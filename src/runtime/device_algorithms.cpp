// SPDX-License-Identifier: Apache-2.0
// Thrust behind the device algorithms gc needs. Compiled by nvcc in the CUDA build and by the host
// compiler otherwise, on Thrust's TBB system where the call may use several threads and its serial
// system where it may not. This file leaves the runtime alone: in the host build the CUDA
// toolkit's headers, which Thrust may pull in, would clash with the stand-in.
#include "runtime/device_algorithms.h"
#include "runtime/radix_key.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if !defined(__CUDACC__)
#include "runtime/host_parallel.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#endif

#include <thrust/copy.h>
#include <thrust/count.h>
#include <thrust/device_ptr.h>
#include <thrust/fill.h>
#include <thrust/sort.h>
#if !defined(__CUDACC__)
#include <thrust/system/cpp/execution_policy.h>
#include <thrust/system/tbb/execution_policy.h>
#endif

namespace {

#if !defined(__CUDACC__)
struct RadixKeyLess {
    bool operator()(float a, float b) const { return radixKey(a) < radixKey(b); }
};

// Least-significant-digit radix sort of the keys, kBits a pass, each pass a stable parallel
// scatter: the keys are cut into as many contiguous shares as the call may use threads, and each
// share's keys are written after those of the shares before it, whichever thread takes it. The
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
    const long long shares = HostThreads::current();
    std::vector<size_t> histogram(size_t(shares) * kDigits);
    int current = 0; // the buffer that holds the keys; the floats themselves before the first pass
    bool converted = false;
    auto shareBegin = [&](long long t) { return count * size_t(t) / size_t(shares); };

    for (int shift = 0; shift < 32; shift += kBits) {
        const AliasedWord* in = buffers[current];
        AliasedWord* out = buffers[1 - current];
        const bool first = !converted;
        auto keyAt = [&](size_t i) {
            if (!first) return uint32_t(in[i]);
            float value;
            std::memcpy(&value, const_cast<const AliasedWord*>(in) + i, sizeof value);
            return radixKey(value);
        };
        parallelChunks(0, shares, 1, [&](long long t0, long long t1) {
            for (long long t = t0; t < t1; ++t) {
                size_t* mine = histogram.data() + size_t(t) * kDigits;
                std::fill(mine, mine + kDigits, size_t(0));
                for (size_t i = shareBegin(t); i < shareBegin(t + 1); ++i) ++mine[(keyAt(i) >> shift) & (kDigits - 1)];
            }
        });
        bool skip = false;
        size_t offset = 0;
        for (size_t d = 0; d < kDigits; ++d) {
            size_t inDigit = 0;
            for (long long u = 0; u < shares; ++u) inDigit += histogram[size_t(u) * kDigits + d];
            if (inDigit == count && !first) skip = true;
            for (long long u = 0; u < shares; ++u) {
                const size_t c = histogram[size_t(u) * kDigits + d];
                histogram[size_t(u) * kDigits + d] = offset;
                offset += c;
            }
        }
        if (!skip) {
            parallelChunks(0, shares, 1, [&](long long t0, long long t1) {
                for (long long t = t0; t < t1; ++t) {
                    size_t* mine = histogram.data() + size_t(t) * kDigits;
                    for (size_t i = shareBegin(t); i < shareBegin(t + 1); ++i) {
                        const uint32_t key = keyAt(i);
                        out[mine[(key >> shift) & (kDigits - 1)]++] = key;
                    }
                }
            });
            current = 1 - current;
        }
        converted = true;
    }

    const AliasedWord* keys = buffers[current];
    parallelChunks(0, static_cast<long long>(count), 1 << 16, [&](long long i0, long long i1) {
        for (long long i = i0; i < i1; ++i) values[size_t(i)] = fromRadixKey(keys[size_t(i)]);
    });
}

// f(policy) with Thrust's TBB policy, in the call's arena, where the call may use several threads
// and the range is long enough to share; with its serial policy otherwise.
template <class F> void onHost(size_t count, const F& f)
{
    if (count >= (size_t(1) << 16) && HostThreads::current() > 1) {
        HostThreads::execute([&] { f(thrust::tbb::par); });
    } else {
        f(thrust::cpp::par);
    }
}
#endif

} // namespace

#if defined(__CUDACC__)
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
    // Thrust's CUDA sort of float keys is a radix sort.
    const thrust::device_ptr<float> begin = thrust::device_pointer_cast(keys);
    thrust::sort(begin, begin + count);
}

long long deviceCount(const int* first, size_t count, int value)
{
    const thrust::device_ptr<const int> begin = thrust::device_pointer_cast(first);
    return static_cast<long long>(thrust::count(begin, begin + count, value));
}
#else
void deviceFill(float* first, size_t count, float value)
{
    onHost(count, [&](const auto& policy) { thrust::fill(policy, first, first + count, value); });
}

void deviceCopy(const float* first, size_t count, float* result)
{
    onHost(count, [&](const auto& policy) { thrust::copy(policy, first, first + count, result); });
}

void deviceSortAscending(float* keys, size_t count)
{
    // Thrust's host systems sort by comparison, which leaves NaNs wherever they land; small arrays
    // compare radix keys, large ones are radix sorted.
    if (count < (size_t(1) << 15)) {
        thrust::sort(thrust::cpp::par, keys, keys + count, RadixKeyLess());
    } else {
        radixSortKeys(keys, count);
    }
}

long long deviceCount(const int* first, size_t count, int value)
{
    long long n = 0;
    onHost(count, [&](const auto& policy) { n = static_cast<long long>(thrust::count(policy, first, first + count, value)); });
    return n;
}
#endif
