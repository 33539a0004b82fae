// SPDX-License-Identifier: Apache-2.0
// What the run needs to know of the build it runs in, asked in one place: which backend runs its
// steps, how many threads a call may use, and what to call the kernels' target.
#pragma once

#include <memory>

class HostThreads;

// Bounds the parallel loops of the calling thread while it lives: to `threads` (0: every processor
// this process may run on), at most those processors, and to the calling thread alone for an
// image of fewer than kParallelPixels pixels (512 × 512). Such an image takes a millisecond or
// two on one core; a second core saves at most half of that on an idle machine, and on a busy one
// a worker that is descheduled while it holds part of a loop can cost more than the whole run.
// From 640 × 480 on, the second core saves more than it risks. Other threads' calls and the
// process are not touched. Nothing in the CUDA build.
constexpr long long kParallelPixels = 1 << 18;

class ThreadLimit {
public:
    ThreadLimit(int threads, long long pixels);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    std::unique_ptr<HostThreads> scope_;
};

// The form of the kernels a run takes on this processor: "cuda", or the host's vector target, or
// "generic" for the plain per-element loops.
const char* kernelTargetName(bool genericKernels);
