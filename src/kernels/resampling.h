// SPDX-License-Identifier: Apache-2.0
// Bilinear resampling of an image and of a probability plane to another size, for the boundary
// map at several sizes: one body a pixel of the output, row-major planes, the output pixel (x, y)
// taking the input at ((x + ½) · in / out − ½, (y + ½) · in / out − ½), clamped to the input's
// edge. Each step is rounded on its own (no fused multiply-add), so every build gives the same
// bits. Halving is the mean of 2 × 2 pixels, doubling spreads each pixel over 2 × 2.
#pragma once

#include "runtime/launch.h"

#include <cstddef>
#include <cstdint>

// The input position of output coordinate i along a side of `in` input and `out` output pixels:
// the lower input index, and the weight of the one after it.
GC_HOST_DEVICE inline void resampleTap(int i, int in, int out, int& lower, float& weight)
{
    const float ratio = float(in) / float(out);
    float p = (float(i) + 0.5f) * ratio - 0.5f;
    if (p < 0.0f) p = 0.0f;
    const float top = float(in - 1);
    if (p > top) p = top;
    lower = int(p);
    if (lower > in - 2) lower = in - 2 < 0 ? 0 : in - 2;
    weight = p - float(lower);
}

// The four input pixels of output pixel (x, y) and their weights.
struct ResampleTaps {
    int x0, x1, y0, y1;
    float wx, wy;
};

GC_HOST_DEVICE inline ResampleTaps resampleTaps(int x, int y, int inRows, int inCols, int outRows, int outCols)
{
    ResampleTaps t;
    resampleTap(x, inCols, outCols, t.x0, t.wx);
    resampleTap(y, inRows, outRows, t.y0, t.wy);
    t.x1 = inCols > 1 ? t.x0 + 1 : t.x0;
    t.y1 = inRows > 1 ? t.y0 + 1 : t.y0;
    return t;
}

// The bilinear mix of one value of rows r0 and r1 at columns i0 and i1 (element indices).
template <typename T>
GC_HOST_DEVICE inline float bilinear(const T* r0, const T* r1, std::size_t i0, std::size_t i1, float wx, float wy)
{
    const float a = float(r0[i0]) * (1.0f - wx) + float(r0[i1]) * wx;
    const float b = float(r1[i0]) * (1.0f - wx) + float(r1[i1]) * wx;
    return a * (1.0f - wy) + b * wy;
}

// One output pixel of a blue-green-red image (3 bytes a pixel; rows `inStride` bytes apart),
// rounded to the nearest level. Inputs of one row or column read that row or column alone.
GC_HOST_DEVICE inline void resampleBgr(int x, int y, const std::uint8_t* in, std::size_t inStride, int inRows, int inCols,
                                       std::uint8_t* out, int outRows, int outCols)
{
    if (x >= outCols || y >= outRows) return;
    const ResampleTaps t = resampleTaps(x, y, inRows, inCols, outRows, outCols);
    const std::uint8_t* r0 = in + std::size_t(t.y0) * inStride;
    const std::uint8_t* r1 = in + std::size_t(t.y1) * inStride;
    for (int c = 0; c < 3; ++c) {
        const float v = bilinear(r0, r1, std::size_t(3 * t.x0 + c), std::size_t(3 * t.x1 + c), t.wx, t.wy) + 0.5f;
        out[(std::size_t(y) * std::size_t(outCols) + std::size_t(x)) * 3 + std::size_t(c)] =
            std::uint8_t(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
    }
}

// One output pixel of a probability plane, added to `sum` (the planes of several sizes summed in
// their order).
GC_HOST_DEVICE inline void resampleAdd(int x, int y, const float* in, int inRows, int inCols, float* sum, int outRows,
                                       int outCols)
{
    if (x >= outCols || y >= outRows) return;
    const ResampleTaps t = resampleTaps(x, y, inRows, inCols, outRows, outCols);
    const float* r0 = in + std::size_t(t.y0) * std::size_t(inCols);
    const float* r1 = in + std::size_t(t.y1) * std::size_t(inCols);
    float& s = sum[std::size_t(y) * std::size_t(outCols) + std::size_t(x)];
    s = s + bilinear(r0, r1, std::size_t(t.x0), std::size_t(t.x1), t.wx, t.wy);
}
