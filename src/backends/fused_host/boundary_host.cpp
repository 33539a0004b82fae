// SPDX-License-Identifier: Apache-2.0
// The row-wise host forms of the boundary map's steps: boundary_rows-inl.h compiled for the
// baseline processor and for AVX2, rows handed out in parallel chunks, one stream of rows a thread.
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

// The probability and marks of every row through one form's streams, in parallel chunks of
// kChunkRows rows at least; each thread keeps its stream, so that a chunk that starts where the
// thread's last one ended makes no row again.
template <class Stream>
void runStreams(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* probability, uint8_t* marks,
                const BoundaryMarks& m)
{
    PerThread<Stream> streams([&] {
        Stream s;
        s.setUp(pixels, rowStride, rows, cols, probability, marks, m);
        return s;
    });
    parallelChunks(0, rows, boundary_baseline::kChunkRows,
                   [&](long long y0, long long y1) { streams.local().run(int(y0), int(y1)); });
}

template <class Marks>
void runMarks(const float* probability, int rows, int cols, uint8_t* marks, const BoundaryMarks& m)
{
    PerThread<Marks> streams([&] {
        Marks s;
        s.setUp(probability, rows, cols);
        return s;
    });
    parallelChunks(0, rows, boundary_baseline::kChunkRows,
                   [&](long long y0, long long y1) { streams.local().run(int(y0), int(y1), marks, m); });
}

} // namespace

void setBoundaryHostForm(BoundaryHostForm form) { chosenForm.store(form); }

const char* boundaryHostFormName() { return avx2() ? "avx2" : "baseline"; }

void hostBoundaryProbability(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* probability,
                             uint8_t* marks, const BoundaryMarks& m)
{
#if defined(GC_BOUNDARY_AVX2)
    if (avx2())
        return runStreams<boundary_avx2::ProbabilityStream>(pixels, rowStride, rows, cols, probability, marks, m);
#endif
    runStreams<boundary_baseline::ProbabilityStream>(pixels, rowStride, rows, cols, probability, marks, m);
}

void hostBoundaryMarks(const float* probability, int rows, int cols, uint8_t* marks, const BoundaryMarks& m)
{
#if defined(GC_BOUNDARY_AVX2)
    if (avx2()) return runMarks<boundary_avx2::MarksFromPlane>(probability, rows, cols, marks, m);
#endif
    runMarks<boundary_baseline::MarksFromPlane>(probability, rows, cols, marks, m);
}
