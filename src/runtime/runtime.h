// SPDX-License-Identifier: Apache-2.0
// The GPU runtime as the rest of gc sees it: the real CUDA runtime in the CUDA build, and in the
// host build a small stand-in over host memory with the same names (device memory is plain heap
// memory, copies are memcpy, events and synchronisations are no-ops, the last error is per thread).
#pragma once

#include <cstddef>

#if defined(GC_WITH_CUDA)

#include <cuda_runtime.h>

#else

#include <cstring>

struct uchar3 { unsigned char x, y, z; };
struct float3 { float x, y, z; };

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidDevice = 101,
};
using cudaError = cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

struct HostEvent;
using cudaEvent_t = HostEvent*;
using cudaStream_t = void*;

cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

cudaError_t cudaMalloc(void** devPtr, size_t size);
template <class T> cudaError_t cudaMalloc(T** devPtr, size_t size)
{
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);

cudaError_t cudaHostAlloc(void** hostPtr, size_t size, unsigned int flags);
template <class T> cudaError_t cudaMallocHost(T** hostPtr, size_t size, unsigned int flags)
{
    return cudaHostAlloc(reinterpret_cast<void**>(hostPtr), size, flags);
}
cudaError_t cudaFreeHost(void* hostPtr);

// Remembers a failure as the thread's last error and returns it.
cudaError_t gcRecordError(cudaError_t error);

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// height rows of width bytes, rows dpitch and spitch bytes apart.
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind);

// Constant memory is an ordinary array in this build; the symbol is the array itself.
template <class T>
cudaError_t cudaMemcpyToSymbol(T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice)
{
    if (offset + count > sizeof(T) || kind != cudaMemcpyHostToDevice) return gcRecordError(cudaErrorInvalidValue);
    std::memcpy(reinterpret_cast<char*>(&symbol) + offset, src, count);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaDeviceSynchronize();

// Host build only: device allocations made and not yet released, for tests of buffer lifetimes.
long gcLiveDeviceAllocations();

#endif
