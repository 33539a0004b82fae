// SPDX-License-Identifier: Apache-2.0
// Kernel launch convention shared by both builds. A kernel is written once as a per-element
// function `void k(int x, int y, args...)` of its thread's column x and row y, with its own bounds
// test. `launchKernel<k>(grid, block, args...)` runs it over grid × block threads: a CUDA launch
// on the default stream in the CUDA build, a parallel host loop over the same (x, y) range in the
// host build. Nothing else in gc knows which of the two it is.
#pragma once

#include "runtime/runtime.h"

// Threads per block of every launch: 32 along columns, 8 along rows.
inline dim3 blockSize() { return dim3(32, 8, 1); }

// Blocks of a launch that covers rows × cols elements; one more than needed in a direction that
// is a multiple of the block, which the kernels' bounds tests absorb.
inline dim3 gridFor(int rows, int cols) { return dim3(unsigned(cols / 32 + 1), unsigned(rows / 8 + 1), 1); }

#if defined(__CUDACC__)
#define GC_HOST_DEVICE __host__ __device__
#define GC_CONSTANT_ARRAY __constant__
#define GC_HOST_KERNELS 0
#else
#define GC_HOST_DEVICE
#define GC_CONSTANT_ARRAY inline
// Kernels run on the host: host-only fused forms of some kernel sequences may stand in for them.
#define GC_HOST_KERNELS 1
#endif

// A store that several threads may make to one element, always of the same value (box marking,
// band growing): a plain store on the GPU; on the host a relaxed atomic store, the same
// instruction, which C++ would otherwise count as a data race.
template <typename T> GC_HOST_DEVICE inline void storeSameValue(T* element, T value)
{
#if defined(__CUDA_ARCH__)
    *element = value;
#else
    __atomic_store_n(element, value, __ATOMIC_RELAXED);
#endif
}

#if defined(__CUDACC__)

template <auto Kernel, typename... Args>
__global__ void kernelEntry(Args... args)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    Kernel(x, y, args...);
}

template <auto Kernel, typename... Args>
void launchKernel(dim3 grid, dim3 block, Args... args)
{
    kernelEntry<Kernel, Args...><<<grid, block, 0, 0>>>(args...);
}

// The kernel over exactly rows × cols elements (x < cols, y < rows), launched as above.
template <auto Kernel, typename... Args>
void launchOver(int rows, int cols, Args... args)
{
    launchKernel<Kernel>(gridFor(rows, cols), blockSize(), args...);
}

#else

#include "runtime/host_parallel.h"

#include <algorithm>

// Rows of a launch go to the workers in chunks of at least this many threads: a chunk's work
// then outweighs the cost of handing it out, and a launch smaller than that runs on the calling
// thread.
constexpr long long kLaunchChunkThreads = 1 << 14;

// Whether this processor has AVX2 and fused multiply-add instructions (false on any other than x86).
bool hostHasAvx2Fma();

// Rows y0..y1 − 1 of a launch, generic and compiled for processors with AVX2 and FMA. The same
// per-element function is inlined into both; fmaf and fma round once either way, through the
// instruction in the second and through the C library in the first, so both give the same bits.
#define GC_HOST_LAUNCH_ROWS(name, attributes)                                                        \
    template <auto Kernel, typename... Args>                                                          \
    attributes void name(long long y0, long long y1, int width, Args... args)                         \
    {                                                                                                  \
        for (int y = int(y0); y < int(y1); ++y) {                                                     \
            for (int x = 0; x < width; ++x) Kernel(x, y, args...);                                     \
        }                                                                                              \
    }
GC_HOST_LAUNCH_ROWS(hostLaunchRows, )
#if defined(__x86_64__) || defined(__i386__)
GC_HOST_LAUNCH_ROWS(hostLaunchRowsAvx2Fma, __attribute__((target("avx2,fma"))))
#endif
#undef GC_HOST_LAUNCH_ROWS

// Rows y0..y1 − 1 of exactly `cols` elements each: the loop bound lets the compiler drop the
// kernel's bounds test and vectorise a branch-free body across x.
#define GC_HOST_LAUNCH_EXACT(name, attributes)                                                       \
    template <auto Kernel, typename... Args>                                                          \
    attributes void name(long long y0, long long y1, int cols, Args... args)                          \
    {                                                                                                  \
        for (int y = int(y0); y < int(y1); ++y) {                                                     \
            for (int x = 0; x < cols; ++x) Kernel(x, y, args...);                                      \
        }                                                                                              \
    }
GC_HOST_LAUNCH_EXACT(hostLaunchExact, )
#if defined(__x86_64__) || defined(__i386__)
GC_HOST_LAUNCH_EXACT(hostLaunchExactAvx2Fma, __attribute__((target("avx2,fma"))))
#endif
#undef GC_HOST_LAUNCH_EXACT

template <auto Kernel, typename... Args>
void launchKernel(dim3 grid, dim3 block, Args... args)
{
    const int width = int(grid.x * block.x);
    const int height = int(grid.y * block.y);
    const long long grain = std::max(1LL, kLaunchChunkThreads / std::max(1, width));
#if defined(__x86_64__) || defined(__i386__)
    if (hostHasAvx2Fma()) {
        parallelChunks(0, height, grain,
                       [&](long long y0, long long y1) { hostLaunchRowsAvx2Fma<Kernel>(y0, y1, width, args...); });
        return;
    }
#endif
    parallelChunks(0, height, grain, [&](long long y0, long long y1) { hostLaunchRows<Kernel>(y0, y1, width, args...); });
}

// The kernel over exactly rows × cols elements (x < cols, y < rows): on the host, rows in
// parallel chunks as launchKernel hands them out, each row's x running to cols exactly.
template <auto Kernel, typename... Args>
void launchOver(int rows, int cols, Args... args)
{
    const long long grain = std::max(1LL, kLaunchChunkThreads / std::max(1, cols));
#if defined(__x86_64__) || defined(__i386__)
    if (hostHasAvx2Fma()) {
        parallelChunks(0, rows, grain,
                       [&](long long y0, long long y1) { hostLaunchExactAvx2Fma<Kernel>(y0, y1, cols, args...); });
        return;
    }
#endif
    parallelChunks(0, rows, grain, [&](long long y0, long long y1) { hostLaunchExact<Kernel>(y0, y1, cols, args...); });
}

#endif
