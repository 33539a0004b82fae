// SPDX-License-Identifier: Apache-2.0
// Host build: the runtime calls gc makes, over host memory. Device and page-locked allocations are
// 256-byte aligned heap blocks, copies are memcpy, and since every kernel has finished when its
// launcher returns, events and synchronisations have nothing to wait for.
#include "runtime/launch.h"
#include "runtime/runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

struct HostEvent {};

namespace {

thread_local cudaError_t lastError = cudaSuccess;
std::atomic<long> liveDeviceAllocations{0};

constexpr size_t kAlignment = 256;
constexpr size_t kHugePage = size_t(2) << 20;

// Blocks from 1 MiB up are aligned to huge pages and offered to the kernel as such: the first
// touch of a fresh buffer then faults once per 2 MiB instead of once per 4 KiB, which on the
// virtual machines we measured costs several times more per byte than clearing a huge page.
void* alignedAllocate(size_t size)
{
    const size_t alignment = size >= kHugePage / 2 ? kHugePage : kAlignment;
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (rounded < size) return nullptr;
    void* block = std::aligned_alloc(alignment, rounded);
    if (block != nullptr && alignment == kHugePage) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

} // namespace

cudaError_t gcRecordError(cudaError_t error)
{
    if (error != cudaSuccess) lastError = error;
    return error;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : gcRecordError(cudaErrorInvalidDevice); }

cudaError_t cudaGetLastError()
{
    const cudaError_t error = lastError;
    lastError = cudaSuccess;
    return error;
}

const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    }
    return "unrecognized error code";
}

cudaError_t cudaMalloc(void** devPtr, size_t size)
{
    if (devPtr == nullptr) return gcRecordError(cudaErrorInvalidValue);
    *devPtr = nullptr;
    if (size == 0) return cudaSuccess;
    void* block = alignedAllocate(size);
    if (block == nullptr) return gcRecordError(cudaErrorMemoryAllocation);
    *devPtr = block;
    ++liveDeviceAllocations;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr)
{
    if (devPtr == nullptr) return cudaSuccess;
    std::free(devPtr);
    --liveDeviceAllocations;
    return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** hostPtr, size_t size, unsigned int flags)
{
    if (hostPtr == nullptr || flags != 0) return gcRecordError(cudaErrorInvalidValue);
    *hostPtr = alignedAllocate(size == 0 ? 1 : size);
    return *hostPtr == nullptr ? gcRecordError(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaFreeHost(void* hostPtr)
{
    std::free(hostPtr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind)
{
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice) return gcRecordError(cudaErrorInvalidValue);
    if (count == 0 || dst == src) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return gcRecordError(cudaErrorInvalidValue);
    std::memcpy(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind)
{
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice || width > dpitch || width > spitch)
        return gcRecordError(cudaErrorInvalidValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return gcRecordError(cudaErrorInvalidValue);
    for (size_t r = 0; r < height; ++r)
        std::memcpy(static_cast<char*>(dst) + r * dpitch, static_cast<const char*>(src) + r * spitch, width);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event)
{
    if (event == nullptr) return gcRecordError(cudaErrorInvalidValue);
    *event = new HostEvent;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t)
{
    return event == nullptr ? gcRecordError(cudaErrorInvalidValue) : cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    return event == nullptr ? gcRecordError(cudaErrorInvalidValue) : cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    delete event;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

bool hostHasAvx2Fma()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

long gcLiveDeviceAllocations() { return liveDeviceAllocations.load(); }

