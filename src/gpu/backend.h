// What the run needs to know of the build it runs in, asked in one place: which backend runs its
// steps, how many threads a call may use, and what to call the kernels' target.
#pragma once

// Bounds the OpenMP parallelism of the calling thread while it lives: to `threads` (0: as the
// process is set up), at most the processors this process may run on, and to one thread for an
// image of fewer than kParallelPixels pixels, whose work is smaller than the cost of waking a
// team. OpenMP keeps this setting per thread, so other threads' calls are not touched.
constexpr long long kParallelPixels = 1 << 16;

class ThreadLimit {
public:
    ThreadLimit(int threads, long long pixels);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    int previous_ = 0;
};

// The form of the kernels a run takes on this processor: "cuda", or the host's vector target, or
// "generic" for the plain per-element loops.
const char* kernelTargetName(bool genericKernels);
