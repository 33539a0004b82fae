// SPDX-License-Identifier: Apache-2.0
// The row-wise host forms of the boundary map's steps: boundary_rows-inl.h compiled for the
// baseline processor and for AVX2, rows handed out in parallel chunks as the launches hand them.
// This file is built with -O3 and without errno from sqrtf, so that the interiors vectorise; neither
// changes a result.
#include "backends/fused_host/boundary_host.h"

#include "runtime/host_parallel.h"
#include "runtime/launch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace boundary_baseline {
#include "backends/fused_host/boundary_rows-inl.h"
}

#if defined(__x86_64__) || defined(__i386__)
#define GC_BOUNDARY_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace boundary_avx2 {
#include "backends/fused_host/boundary_rows-inl.h"
}
#pragma GCC pop_options
#endif

namespace {

std::atomic<BoundaryHostForm> chosenForm{BoundaryHostForm::best};

bool avx2()
{
#if defined(GC_BOUNDARY_AVX2)
    return chosenForm.load() == BoundaryHostForm::best && hostHasAvx2Fma();
#else
    return false;
#endif
}

long long grainFor(int cols) { return std::max(1LL, kLaunchChunkThreads / std::max(1, cols)); }

// Rows 0..rows − 1 in parallel chunks, each through the form this processor runs best.
#if defined(GC_BOUNDARY_AVX2)
#define GC_BOUNDARY_RUN(rows, cols, function, ...)                                                   \
    do {                                                                                               \
        const bool wide = avx2();                                                                     \
        parallelChunks(0, (rows), grainFor(cols), [&](long long y0, long long y1) {                  \
            if (wide)                                                                                  \
                boundary_avx2::function(__VA_ARGS__);                                                 \
            else                                                                                       \
                boundary_baseline::function(__VA_ARGS__);                                             \
        });                                                                                            \
    } while (0)
#else
#define GC_BOUNDARY_RUN(rows, cols, function, ...)                                                   \
    parallelChunks(0, (rows), grainFor(cols),                                                          \
                   [&](long long y0, long long y1) { boundary_baseline::function(__VA_ARGS__); })
#endif

} // namespace

void setBoundaryHostForm(BoundaryHostForm form) { chosenForm.store(form); }

const char* boundaryHostFormName() { return avx2() ? "avx2" : "baseline"; }

// Chunks of kChunkRows rows at least; each thread keeps its stream, so that a chunk that starts
// where the thread's last one ended makes no row again.
void hostBoundaryProbability(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* probability,
                             uint8_t* marks, const BoundaryMarks& m)
{
    const long long grain = boundary_baseline::kChunkRows;
#if defined(GC_BOUNDARY_AVX2)
    if (avx2()) {
        PerThread<boundary_avx2::ProbabilityStream> streams([&] {
            boundary_avx2::ProbabilityStream s;
            s.setUp(pixels, rowStride, rows, cols, probability, marks, m);
            return s;
        });
        parallelChunks(0, rows, grain, [&](long long y0, long long y1) { streams.local().run(int(y0), int(y1)); });
        return;
    }
#endif
    PerThread<boundary_baseline::ProbabilityStream> streams([&] {
        boundary_baseline::ProbabilityStream s;
        s.setUp(pixels, rowStride, rows, cols, probability, marks, m);
        return s;
    });
    parallelChunks(0, rows, grain, [&](long long y0, long long y1) { streams.local().run(int(y0), int(y1)); });
}
