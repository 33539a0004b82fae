// SPDX-License-Identifier: Apache-2.0
// The accurate model's suppression on the host: tiles of the probability plane in parallel, each
// smoothing along the rows and then the columns just the band its pixels read (the tile with 2
// rows and columns more on each side, and 4 rows more for the column pass), then keeping, tile
// pixel by tile pixel, what the per-element kernels keep.
#include "backends/fused_host/suppression_host.h"

#include "runtime/host_parallel.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

std::atomic<int> tileRows{64};
std::atomic<int> tileCols{1024};

// One tile's bands: the row-smoothed plane over rows [ay0, ay1) and the smoothed one over rows
// [sy0, sy1), both over columns [x0, x1).
struct Bands {
    std::vector<float> along, smooth;
};

void tile(const float* p, int rows, int cols, int ty0, int ty1, int tx0, int tx1, Bands& b, uint8_t* marks,
          const BoundaryMarks& m)
{
    const int x0 = std::max(0, tx0 - kSuppressionReach), x1 = std::min(cols, tx1 + kSuppressionReach);
    const int sy0 = std::max(0, ty0 - kSuppressionReach), sy1 = std::min(rows, ty1 + kSuppressionReach);
    const int ay0 = std::max(0, sy0 - kSuppressionRadius), ay1 = std::min(rows, sy1 + kSuppressionRadius);
    const size_t w = size_t(x1 - x0);
    b.along.resize(size_t(ay1 - ay0) * w);
    b.smooth.resize(size_t(sy1 - sy0) * w);
    // Along the rows: the columns whose triangle reaches past the row's ends mirror their samples,
    // the others (a loop the compiler vectorises) read them straight.
    const int inner0 = std::min(x1, std::max(x0, kSuppressionRadius));
    const int inner1 = std::max(inner0, std::min(x1, cols - kSuppressionRadius));
    for (int y = ay0; y < ay1; ++y) {
        const float* r = p + size_t(y) * size_t(cols);
        float* out = b.along.data() + size_t(y - ay0) * w - x0;
        auto mirrored = [&](int x) {
            float a[9];
            for (int k = 0; k < 9; ++k) a[k] = r[suppressionMirror(x + k - kSuppressionRadius, cols)];
            out[x] = suppressionTriangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        };
        for (int x = x0; x < inner0; ++x) mirrored(x);
        for (int x = inner0; x < inner1; ++x)
            out[x] = suppressionTriangle(r[x - 4], r[x - 3], r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2], r[x + 3],
                                         r[x + 4]);
        for (int x = inner1; x < x1; ++x) mirrored(x);
    }
    for (int y = sy0; y < sy1; ++y) {
        const float* in[9];
        for (int k = 0; k < 9; ++k)
            in[k] = b.along.data() + size_t(suppressionMirror(y + k - kSuppressionRadius, rows) - ay0) * w;
        float* out = b.smooth.data() + size_t(y - sy0) * w;
        for (size_t i = 0; i < w; ++i)
            out[i] = suppressionTriangle(in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i], in[6][i],
                                         in[7][i], in[8][i]);
    }
    const float* smooth = b.smooth.data();
    auto at = [&](int cx, int cy) { return smooth[size_t(cy - sy0) * w + size_t(cx - x0)]; };
    // What the suppression keeps is the probability or less, so a pixel under the low threshold
    // is off whatever it keeps: only the others are suppressed.
    for (int y = ty0; y < ty1; ++y) {
        uint8_t* row = marks + size_t(y) * size_t(cols);
        const float* py = p + size_t(y) * size_t(cols);
        for (int x = tx0; x < tx1; ++x)
            row[x] = py[x] < m.low ? m.off
                                   : boundaryMark(suppressionKept(p, suppressionCurvature(at, x, y, rows, cols), x, y,
                                                                  rows, cols),
                                                  m);
    }
}

} // namespace

void setSuppressionTile(int rows, int cols)
{
    tileRows.store(std::max(1, rows));
    tileCols.store(std::max(1, cols));
}

void hostSuppressionMarks(const float* probability, int rows, int cols, uint8_t* marks, const BoundaryMarks& m)
{
    const int th = tileRows.load(), tw = tileCols.load();
    const long long across = (cols + tw - 1) / tw;
    const long long tiles = ((rows + th - 1) / th) * across;
    PerThread<Bands> bands;
    parallelChunks(0, tiles, 1, [&](long long t0, long long t1) {
        Bands& b = bands.local();
        for (long long t = t0; t < t1; ++t) {
            const int ty = int(t / across), tx = int(t % across);
            const int y0 = ty * th, x0 = tx * tw;
            tile(probability, rows, cols, y0, std::min(rows, y0 + th), x0, std::min(cols, x0 + tw), b, marks, m);
        }
    });
}
