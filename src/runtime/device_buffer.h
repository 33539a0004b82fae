// SPDX-License-Identifier: Apache-2.0
// Owned device buffers: a DeviceBuffer holds one device allocation from the moment it is made
// and releases it when it goes out of scope or is released early, so every path frees it. The
// allocator names the allocation as written at its call site when it fails (and its size, where
// device memory is host memory), and can be told to fail on purpose, so that tests walk every
// failure path.
#pragma once

#include "runtime/CUDA_common.h"

#include <cstddef>
#include <utility>

template <typename T> class DeviceBuffer {
public:
    DeviceBuffer() = default;
    explicit DeviceBuffer(T* p) : p_(p) {}
    DeviceBuffer(DeviceBuffer&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept
    {
        if (this != &other) {
            release();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer() { release(); }

    T* get() const { return p_; }
    // Frees the buffer now; waits for the device first, as cudaFree does.
    void release()
    {
        if (p_ != nullptr) cudaFree(p_);
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// Device allocations of one run. failAfter ≥ 0 lets that many allocations succeed and fails the
// next one as if the device were out of memory (tests only).
struct DeviceAllocator {
    int failAfter = -1;

    template <typename T>
    DeviceBuffer<T> allocate(size_t count, const char* call, const char* file, int line)
    {
        T* p = nullptr;
        cudaError_t err = cudaSuccess;
        if (failAfter == 0) {
            err = cudaErrorMemoryAllocation;
        } else {
            if (failAfter > 0) --failAfter;
            err = cudaMalloc(reinterpret_cast<void**>(&p), sizeof(T) * count);
        }
        DeviceBuffer<T> buffer(p);
#if !defined(GC_WITH_CUDA)
        // Device memory is host memory here: running out of it is running out of memory.
        if (err == cudaErrorMemoryAllocation) throwOutOfMemory(call, sizeof(T) * count);
#endif
        check(err, call, file, line);
        return buffer;
    }
};

// Allocates `count` elements of T, naming the allocation by `call` should it fail.
#define GC_ALLOCATE(allocator, T, count, call) (allocator).template allocate<T>((count), (call), __FILE__, __LINE__)
