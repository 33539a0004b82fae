// What the run needs to know of the build it runs in, asked in one place: which backend runs its
// steps, how many threads a call may use, and what to call the kernels' target.
#pragma once

// Bounds the OpenMP parallelism of the calling thread to `threads` (0: leave it) while it lives.
// OpenMP keeps this setting per thread, so other threads' calls are not touched.
class ThreadLimit {
public:
    explicit ThreadLimit(int threads);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    int previous_ = 0;
};

// The form of the kernels a run takes on this processor: "cuda", or the host's vector target, or
// "generic" for the plain per-element loops.
const char* kernelTargetName(bool genericKernels);
