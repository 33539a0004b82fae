// SPDX-License-Identifier: Apache-2.0
// The row-wise host forms of the boundary map's steps: boundary_rows-inl.h compiled for the
// baseline processor and for AVX2, rows handed out in parallel chunks, one stream of rows a thread.
// A wide image is cut into column strips, each made as an image of its own with a halo of columns
// on either side that its own columns need, so that what a thread keeps follows the strip's width,
// not the image's.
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
std::atomic<int> chosenStripColumns{0};

// Columns a strip of the probability's pass makes beyond its own on either side: the reach of its
// steps across columns is 40 (the eighth scale's features, blurred and sampled, then the
// probability's blur and the ridge's neighbourhood) on the right, less on the left; a multiple of
// 8, so that every strip starts on the grid of the eighth scale.
constexpr int kStreamHalo = 64;
// The same for the marks of a whole probability plane (the ridge reaches 2 columns).
constexpr int kMarksHalo = 8;


bool avx2()
{
#if defined(GC_BOUNDARY_AVX2)
    return chosenForm.load() == BoundaryHostForm::best && hostHasAvx2Fma();
#else
    return false;
#endif
}

// The rows of every strip, one after the other, in parallel chunks of kChunkRows rows at least (a
// chunk may run over several strips of a wide image with few rows): run(strip, y0, y1) for each
// strip's part of a chunk, on the thread's stream, set up for the strip first where it was set up
// for another. Each thread keeps its stream, so that a chunk that starts where the thread's last
// one ended makes no row again.
template <class Stream, class SetUp, class Run>
void runStrips(int rows, const std::vector<ColumnStrip>& strips, const SetUp& setUp, const Run& run)
{
    struct Held {
        Stream stream;
        long long strip = -1;
    };
    PerThread<Held> streams;
    const long long total = (long long)rows * (long long)strips.size();
    parallelChunks(0, total, boundary_baseline::kChunkRows, [&](long long lo, long long hi) {
        Held& held = streams.local();
        for (long long at = lo; at < hi;) {
            const long long k = at / rows, y0 = at % rows, y1 = std::min<long long>(rows, y0 + (hi - at));
            if (held.strip != k) {
                setUp(held.stream, strips[size_t(k)]);
                held.strip = k;
            }
            run(held.stream, int(y0), int(y1));
            at += y1 - y0;
        }
    });
}

// The probability and marks of every row through one form's streams.
template <class Stream>
void runStreams(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* probability, uint8_t* marks,
                const BoundaryMarks& m)
{
    runStrips<Stream>(
        rows, columnStrips(cols, boundaryStripColumns(), kStreamHalo),
        [&](Stream& s, const ColumnStrip& strip) {
            s.setUp(pixels, rowStride, rows, cols, probability, marks, m, strip);
        },
        [&](Stream& s, int y0, int y1) { s.run(y0, y1); });
}

template <class Marks>
void runMarks(const float* probability, int rows, int cols, uint8_t* marks, const BoundaryMarks& m)
{
    runStrips<Marks>(
        rows, columnStrips(cols, boundaryStripColumns(), kMarksHalo),
        [&](Marks& s, const ColumnStrip& strip) { s.setUp(probability, rows, cols, strip); },
        [&](Marks& s, int y0, int y1) { s.run(y0, y1, marks, m); });
}

} // namespace

void setBoundaryHostForm(BoundaryHostForm form) { chosenForm.store(form); }

void setBoundaryStripColumns(int columns) { chosenStripColumns.store(columns); }

std::vector<ColumnStrip> columnStrips(int cols, int width, int halo)
{
    if (cols <= width) return {ColumnStrip{0, cols, 0, cols}};
    std::vector<ColumnStrip> strips;
    for (int own = 0; own < cols; own += width) {
        const int end = cols - own > width ? own + width : cols;
        strips.push_back(ColumnStrip{std::max(0, own - halo), std::min(cols, end + halo), own, end});
    }
    return strips;
}

int boundaryStripColumns()
{
    const int chosen = chosenStripColumns.load();
    return chosen > 0 ? chosen : kBoundaryStripColumns;
}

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
