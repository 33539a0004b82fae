// SPDX-License-Identifier: Apache-2.0
// Per-element kernels of the accurate model's suppression across the boundary: the probability
// smoothed by a triangle of radius 4 (along the rows, then the columns; edges mirrored), the
// normal at each pixel from the smoothed plane's second derivatives, and each pixel kept only where
// it is not below the probability interpolated one pixel ahead and one behind along that normal,
// faded over the 5 pixels next to the image's edge. Row-major float planes of rows × cols (rows and
// cols 6 or more). Single precision, each operation rounded on its own (+, −, ×, ÷ and the square
// root only), so both builds agree.
#pragma once

#include "runtime/launch.h"

#include <stdint.h>

#if defined(__CUDACC__)
#define GC_SUPPRESSION_INLINE __forceinline__
#else
#define GC_SUPPRESSION_INLINE inline __attribute__((always_inline))
#endif

// Radius of the triangle; rows and columns the suppression reads beyond a pixel of the smoothed
// plane (its second derivatives: 2), and of the probability (1 for the interpolation, whose second
// sample may sit one further with weight 0).
constexpr int kSuppressionRadius = 4;
constexpr int kSuppressionReach = 2;
// A pixel stays when 1.01 times its probability is not below either neighbour's: nearly equal
// pixels across a flat ridge both stay.
constexpr float kSuppressionSlack = 1.01f;
// The fade at the image's edge, in pixels.
constexpr int kSuppressionFade = 5;

// The index of a line of n that i (−n ≤ i < 2n) reads, mirrored about the line's ends with the
// end sample repeated (… 1 0 | 0 1 2 … n−1 | n−1 n−2 …); on lines shorter than the triangle's
// reach, held within the line after that one reflection.
GC_HOST_DEVICE GC_SUPPRESSION_INLINE int suppressionMirror(int i, int n)
{
    const int m = i < 0 ? -i - 1 : (i >= n ? 2 * n - 1 - i : i);
    return m < 0 ? 0 : (m >= n ? n - 1 : m);
}

// The triangle 1 2 3 4 5 4 3 2 1 over nine samples in order, summed from the first, divided by 25.
GC_HOST_DEVICE GC_SUPPRESSION_INLINE float suppressionTriangle(float a0, float a1, float a2, float a3, float a4,
                                                               float a5, float a6, float a7, float a8)
{
    float s = a0;
    s = s + 2.0f * a1;
    s = s + 3.0f * a2;
    s = s + 4.0f * a3;
    s = s + 5.0f * a4;
    s = s + 4.0f * a5;
    s = s + 3.0f * a6;
    s = s + 2.0f * a7;
    s = s + a8;
    return s / 25.0f;
}

// Along the rows: thread (x, y) inside rows × cols stores in `along` the triangle over p's row y,
// columns x − 4 … x + 4 mirrored.
GC_HOST_DEVICE inline void suppressionSmoothRow(int x, int y, const float* p, float* along, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const float* r = p + size_t(y) * size_t(cols);
    float a[9];
    for (int k = 0; k < 9; ++k) a[k] = r[suppressionMirror(x + k - kSuppressionRadius, cols)];
    along[size_t(y) * size_t(cols) + size_t(x)] =
        suppressionTriangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}

// Along the columns: thread (x, y) stores in `smooth` the triangle over `along`'s column x, rows
// y − 4 … y + 4 mirrored.
GC_HOST_DEVICE inline void suppressionSmoothColumn(int x, int y, const float* along, float* smooth, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t w = size_t(cols);
    float a[9];
    for (int k = 0; k < 9; ++k) a[k] = along[size_t(suppressionMirror(y + k - kSuppressionRadius, rows)) * w + size_t(x)];
    smooth[size_t(y) * w + size_t(x)] = suppressionTriangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}

// The derivative of a line at index i of n from its samples before (m), at (c) and after (q):
// the central difference halved inside, the one-sided difference at either end.
GC_HOST_DEVICE GC_SUPPRESSION_INLINE float suppressionSlope(float m, float c, float q, int i, int n)
{
    const float inside = (q - m) * 0.5f;
    return i == 0 ? q - c : (i == n - 1 ? c - m : inside);
}

// The unit normal (nx, ny) from the smoothed plane's second derivatives at a pixel, xx = ∂²/∂x²,
// xy = ∂²/∂x∂y, yy = ∂²/∂y²: the direction (xx + 10⁻⁵, yy · sign(−xy)), normalised, with the sign of
// xy = 0 taken as that of a tiny negative xy (so that a boundary along a row, whose xy is exactly
// 0, gets the normal across it); along the row where both are 0.
struct SuppressionNormal {
    float x, y;
};

GC_HOST_DEVICE GC_SUPPRESSION_INLINE SuppressionNormal suppressionNormal(float xx, float xy, float yy)
{
    const float a = xx + 1e-5f;
    const float b = xy > 0.0f ? -yy : yy;
    const float r = sqrtf(a * a + b * b);
    const bool flat = !(r > 0.0f);
    const float d = flat ? 1.0f : r;
    return SuppressionNormal{flat ? 1.0f : a / d, flat ? 0.0f : b / d};
}

// Bilinear interpolation of the four samples around (fx, fy) from their fractions: v00 at the
// lower column and row, v10 one column on, v01 one row on, v11 both; summed in that order.
GC_HOST_DEVICE GC_SUPPRESSION_INLINE float suppressionBilinear(float v00, float v10, float v01, float v11, float dx,
                                                               float dy)
{
    const float ex = 1.0f - dx, ey = 1.0f - dy;
    return ((v00 * ex * ey + v10 * dx * ey) + v01 * ex * dy) + v11 * dx * dy;
}

// What a pixel's value v keeps at (x, y) of rows × cols after the fade at the edge: multiplied by
// i / s for each of its distances i to the four edges under s = min(5, cols / 2, rows / 2) (left,
// right, top, bottom, in that order; a factor of 1 elsewhere, which changes nothing).
GC_HOST_DEVICE GC_SUPPRESSION_INLINE float suppressionFade(float v, int x, int y, int rows, int cols)
{
    int s = kSuppressionFade;
    s = s > cols / 2 ? cols / 2 : s;
    s = s > rows / 2 ? rows / 2 : s;
    const float fs = float(s);
    const int right = cols - 1 - x, bottom = rows - 1 - y;
    const float l = x < s ? float(x) / fs : 1.0f;
    const float r = right < s ? float(right) / fs : 1.0f;
    const float t = y < s ? float(y) / fs : 1.0f;
    const float b = bottom < s ? float(bottom) / fs : 1.0f;
    return (((v * l) * r) * t) * b;
}

// The probability interpolated at (fx, fy), both clamped to [0, side − 1.001] first.
GC_HOST_DEVICE GC_SUPPRESSION_INLINE float suppressionSample(const float* p, float fx, float fy, int rows, int cols)
{
    const float xmax = float(cols) - 1.001f, ymax = float(rows) - 1.001f;
    fx = fx < 0.0f ? 0.0f : (fx > xmax ? xmax : fx);
    fy = fy < 0.0f ? 0.0f : (fy > ymax ? ymax : fy);
    const int x0 = int(fx), y0 = int(fy);
    const float dx = fx - float(x0), dy = fy - float(y0);
    const size_t w = size_t(cols);
    const float* r0 = p + size_t(y0) * w;
    const float* r1 = r0 + w;
    return suppressionBilinear(r0[x0], r0[x0 + 1], r1[x0], r1[x0 + 1], dx, dy);
}

// Whether v (> 0) at (x, y) stays against the two samples along the normal: 1.01 · v not below
// either.
GC_HOST_DEVICE GC_SUPPRESSION_INLINE bool suppressionKeeps(float v, float ahead, float behind)
{
    const float slack = v * kSuppressionSlack;
    return !(slack < ahead) & !(slack < behind);
}

// The second derivatives at (x, y) of the smoothed plane (rows × cols), whose sample at (cx, cy)
// is at(cx, cy): the slopes along the row and the column of its slopes, each by suppressionSlope.
// It reads the smoothed plane within 2 rows and columns of (x, y).
struct SuppressionCurvature {
    float xx, xy, yy;
};

template <class At>
GC_HOST_DEVICE inline SuppressionCurvature suppressionCurvature(const At& at, int x, int y, int rows, int cols)
{
    // ∂/∂x and ∂/∂y of the smoothed plane at (cx, cy).
    auto gx = [&](int cx, int cy) {
        return suppressionSlope(at(cx > 0 ? cx - 1 : cx, cy), at(cx, cy), at(cx < cols - 1 ? cx + 1 : cx, cy), cx, cols);
    };
    auto gy = [&](int cx, int cy) {
        return suppressionSlope(at(cx, cy > 0 ? cy - 1 : cy), at(cx, cy), at(cx, cy < rows - 1 ? cy + 1 : cy), cy, rows);
    };
    const int xl = x > 0 ? x - 1 : x, xr = x < cols - 1 ? x + 1 : x;
    const int yu = y > 0 ? y - 1 : y, yd = y < rows - 1 ? y + 1 : y;
    return SuppressionCurvature{suppressionSlope(gx(xl, y), gx(x, y), gx(xr, y), x, cols),
                                suppressionSlope(gy(xl, y), gy(x, y), gy(xr, y), x, cols),
                                suppressionSlope(gy(x, yu), gy(x, y), gy(x, yd), y, rows)};
}

// What the probability p (the whole plane) keeps at (x, y) given the smoothed plane's curvature
// there: p itself, faded at the edge, where it stays along the normal (suppressionNormal); 0 where
// it does not, or where p is 0.
GC_HOST_DEVICE inline float suppressionKept(const float* p, const SuppressionCurvature& c, int x, int y, int rows,
                                            int cols)
{
    const float v = p[size_t(y) * size_t(cols) + size_t(x)];
    const SuppressionNormal n = suppressionNormal(c.xx, c.xy, c.yy);
    const float ahead = suppressionSample(p, float(x) + n.x, float(y) + n.y, rows, cols);
    const float behind = suppressionSample(p, float(x) - n.x, float(y) - n.y, rows, cols);
    const bool stays = v > 0.0f && suppressionKeeps(v, ahead, behind);
    return stays ? suppressionFade(v, x, y, rows, cols) : 0.0f;
}

// The suppression: thread (x, y) inside rows × cols stores in `kept` what p keeps there
// (suppressionKept), from the smoothed plane `smooth` (suppressionSmoothColumn).
GC_HOST_DEVICE inline void suppressionKeep(int x, int y, const float* p, const float* smooth, float* kept, int rows,
                                           int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t w = size_t(cols);
    auto at = [&](int cx, int cy) { return smooth[size_t(cy) * w + size_t(cx)]; };
    kept[size_t(y) * w + size_t(x)] = suppressionKept(p, suppressionCurvature(at, x, y, rows, cols), x, y, rows, cols);
}
