// SPDX-License-Identifier: Apache-2.0
// Per-element kernels of the boundary map (gc::boundaries): colour planes, 2 × 2 reduction,
// binomial blurs, gradient features, the fitted probability, and suppression across the boundary.
// Every grid is a row-major float plane of rows × cols, row length cols; the pixels are rows of
// blue-green-red bytes, row_stride bytes apart. Single precision throughout, each operation
// rounded on its own; ln and exp are written out from basic operations, so both builds agree.
#pragma once

#include "runtime/launch.h"
#include "kernels/boundary_model.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// The small bodies below that the host's row loops call inside their vector loops: always
// inlined, so that those loops stay vector loops whatever the compiler's inlining budget.
#if defined(__CUDACC__)
#define GC_BOUNDARY_INLINE __forceinline__
#else
#define GC_BOUNDARY_INLINE inline __attribute__((always_inline))
#endif

// The float's bits, and the float of given bits.
GC_HOST_DEVICE GC_BOUNDARY_INLINE uint32_t boundaryBits(float v)
{
#if defined(__CUDA_ARCH__)
    return __float_as_uint(v);
#else
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    return u;
#endif
}
GC_HOST_DEVICE GC_BOUNDARY_INLINE float boundaryFloat(uint32_t u)
{
#if defined(__CUDA_ARCH__)
    return __uint_as_float(u);
#else
    float v;
    memcpy(&v, &u, sizeof v);
    return v;
#endif
}

// ln(1 + x) for x ≥ 0 (finite): exponent and mantissa of 1 + x (mantissa in [√½, √2)), then
// ln m = 2·atanh((m − 1)/(m + 1)) by its series to the ninth power (Horner's scheme in fused
// multiply-adds); error about 1e-7. Branch-free (selects of values made on both sides), so that the
// host's row loops over it vectorise.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float boundaryLn1p(float x)
{
    const float v = 1.0f + x;
    const uint32_t bits = boundaryBits(v);
    const int e0 = int((bits >> 23) & 0xffu) - 127;
    const float m0 = boundaryFloat((bits & 0x7fffffu) | 0x3f800000u);
    const bool over = m0 > 1.41421356f;
    const float halved = m0 * 0.5f;
    const float m = over ? halved : m0;
    const int e = over ? e0 + 1 : e0;
    const float z = (m - 1.0f) / (m + 1.0f);
    const float z2 = z * z;
    float s = 1.0f / 9.0f;
    s = fmaf(s, z2, 1.0f / 7.0f);
    s = fmaf(s, z2, 1.0f / 5.0f);
    s = fmaf(s, z2, 1.0f / 3.0f);
    s = fmaf(s, z2, 1.0f);
    return fmaf(float(e), 0.693147181f, 2.0f * z * s);
}

// 1 / (1 + e^−z): e^−z as 2^k · 2^f (k an integer, f in [0, 1)) with 2^f by its Taylor
// polynomial to the seventh power (Estrin's scheme in fused multiply-adds: pairs of terms, then
// pairs of pairs, so that few operations wait on each other); z is clamped to ±30, where the
// result is 0 or 1 to float precision anyway. Branch-free, as boundaryLn1p.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float boundarySigmoid(float z)
{
    const float high = z > 30.0f ? 30.0f : z;
    const float c = z < -30.0f ? -30.0f : high;
    const float t = -c * 1.44269504f;
    const int k0 = int(t);
    const int k = k0 - int(float(k0) > t);
    const float f = (t - float(k)) * 0.693147181f;
    const float f2 = f * f;
    const float f4 = f2 * f2;
    const float q01 = f + 1.0f;
    const float q23 = fmaf(f, 1.0f / 6.0f, 0.5f);
    const float q45 = fmaf(f, 1.0f / 120.0f, 1.0f / 24.0f);
    const float q67 = fmaf(f, 1.0f / 5040.0f, 1.0f / 720.0f);
    const float p = fmaf(fmaf(q67, f2, q45), f4, fmaf(q23, f2, q01));
    const float e = p * boundaryFloat(uint32_t(k + 127) << 23);
    return 1.0f / (1.0f + e);
}

// Colour planes: thread (x, y) inside rows × cols reads the pixel's blue, green and red bytes,
// takes each through the lightness table (0 to 100) and stores lightness, red − green and
// yellow − blue in the three planes.
GC_HOST_DEVICE inline void boundaryColour(int x, int y, const uint8_t* pixels, size_t rowStride, int rows, int cols,
                                          float* light, float* redGreen, float* yellowBlue)
{
    if (x >= cols || y >= rows) return;
    const uint8_t* p = pixels + size_t(y) * rowStride + 3 * size_t(x);
    const float b = kBoundaryLightness[p[0]];
    const float g = kBoundaryLightness[p[1]];
    const float r = kBoundaryLightness[p[2]];
    const size_t i = size_t(y) * size_t(cols) + size_t(x);
    light[i] = fmaf(0.0722f, b, fmaf(0.2126f, r, 0.7152f * g));
    redGreen[i] = r - g;
    yellowBlue[i] = 0.5f * (r + g) - b;
}

// 2 × 2 reduction: thread (x, y) inside rows × cols (the reduced plane, ⌈srcRows / 2⌉ ×
// ⌈srcCols / 2⌉) stores the mean of source pixels (2x, 2y) to (2x + 1, 2y + 1), the last row and
// column repeated where the source has an odd side.
GC_HOST_DEVICE inline void boundaryReduce(int x, int y, const float* src, int srcRows, int srcCols, float* dst,
                                          int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const int x0 = 2 * x, y0 = 2 * y;
    const int x1 = x0 + 1 < srcCols ? x0 + 1 : x0;
    const int y1 = y0 + 1 < srcRows ? y0 + 1 : y0;
    const float* r0 = src + size_t(y0) * size_t(srcCols);
    const float* r1 = src + size_t(y1) * size_t(srcCols);
    dst[size_t(y) * size_t(cols) + size_t(x)] = ((r0[x0] + r0[x1]) + (r1[x0] + r1[x1])) * 0.25f;
}

// The binomial weights 1 4 6 4 1 / 16 (a Gaussian of σ 1) around v[0], edges repeated:
// 6·v0 + (4·(v−1 + v1) + (v−2 + v2)) in fused multiply-adds, then / 16.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float boundaryBinomial(float m2, float m1, float v, float p1, float p2)
{
    return fmaf(6.0f, v, fmaf(4.0f, m1 + p1, m2 + p2)) * 0.0625f;
}

// Blur along rows: thread (x, y) inside rows × cols stores at dst the binomial blur of src's row y
// around column x, the first and last column repeated beyond the edges.
GC_HOST_DEVICE inline void boundaryBlurRow(int x, int y, const float* src, float* dst, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const float* r = src + size_t(y) * size_t(cols);
    const int a = x >= 2 ? x - 2 : 0, b = x >= 1 ? x - 1 : 0;
    const int c = x + 1 < cols ? x + 1 : cols - 1, d = x + 2 < cols ? x + 2 : cols - 1;
    dst[size_t(y) * size_t(cols) + size_t(x)] = boundaryBinomial(r[a], r[b], r[x], r[c], r[d]);
}

// Blur along columns, as boundaryBlurRow.
GC_HOST_DEVICE inline void boundaryBlurColumn(int x, int y, const float* src, float* dst, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t w = size_t(cols);
    const int a = y >= 2 ? y - 2 : 0, b = y >= 1 ? y - 1 : 0;
    const int c = y + 1 < rows ? y + 1 : rows - 1, d = y + 2 < rows ? y + 2 : rows - 1;
    dst[size_t(y) * w + size_t(x)] = boundaryBinomial(src[size_t(a) * w + size_t(x)], src[size_t(b) * w + size_t(x)],
                                                      src[size_t(y) * w + size_t(x)], src[size_t(c) * w + size_t(x)],
                                                      src[size_t(d) * w + size_t(x)]);
}

// Central difference at column x of a row (or row y of a column), edges repeated: (v1 − v−1) / 2.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float boundaryDifference(const float* plane, size_t step, int at, int count)
{
    const int lo = at > 0 ? at - 1 : 0;
    const int hi = at + 1 < count ? at + 1 : count - 1;
    return (plane[size_t(hi) * step] - plane[size_t(lo) * step]) * 0.5f;
}

// Gradient features: thread (x, y) inside rows × cols stores ln(1 + m / 4) of the lightness
// gradient's magnitude m in lightFeature and of the colour (red − green, yellow − blue)
// gradient's magnitude in colourFeature; central differences, edges repeated.
GC_HOST_DEVICE inline void boundaryGradient(int x, int y, const float* light, const float* redGreen,
                                            const float* yellowBlue, float* lightFeature, float* colourFeature,
                                            int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t w = size_t(cols);
    const size_t i = size_t(y) * w + size_t(x);
    const size_t row = size_t(y) * w, column = size_t(x);
    const float lx = boundaryDifference(light + row, 1, x, cols);
    const float ly = boundaryDifference(light + column, w, y, rows);
    const float ax = boundaryDifference(redGreen + row, 1, x, cols);
    const float ay = boundaryDifference(redGreen + column, w, y, rows);
    const float bx = boundaryDifference(yellowBlue + row, 1, x, cols);
    const float by = boundaryDifference(yellowBlue + column, w, y, rows);
    const float ml = sqrtf(fmaf(lx, lx, ly * ly));
    const float mc = sqrtf(fmaf(ax, ax, ay * ay) + fmaf(bx, bx, by * by));
    lightFeature[i] = boundaryLn1p(ml * 0.25f);
    colourFeature[i] = boundaryLn1p(mc * 0.25f);
}

// Where a bilinear sample at (u, v) of a rows × cols plane reads, clamped to the plane.
struct BoundarySample {
    size_t i00, i01, i10, i11; // (x0, y0), (x1, y0), (x0, y1), (x1, y1)
    float fx, fy;
};

GC_HOST_DEVICE inline BoundarySample boundarySample(int rows, int cols, float u, float v)
{
    u = u < 0.0f ? 0.0f : (u > float(cols - 1) ? float(cols - 1) : u);
    v = v < 0.0f ? 0.0f : (v > float(rows - 1) ? float(rows - 1) : v);
    const int x0 = int(u), y0 = int(v);
    const int x1 = x0 + 1 < cols ? x0 + 1 : x0, y1 = y0 + 1 < rows ? y0 + 1 : y0;
    const size_t r0 = size_t(y0) * size_t(cols), r1 = size_t(y1) * size_t(cols);
    return BoundarySample{r0 + size_t(x0), r0 + size_t(x1), r1 + size_t(x0), r1 + size_t(x1), u - float(x0),
                          v - float(y0)};
}

// The plane's value at a sample: along x, then along y, each a + f·(b − a) in one fused
// multiply-add; equal neighbours give their value exactly.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float boundaryLerp(float a, float b, float f) { return fmaf(f, b - a, a); }

GC_HOST_DEVICE inline float boundaryValue(const float* plane, const BoundarySample& s)
{
    const float top = boundaryLerp(plane[s.i00], plane[s.i01], s.fx);
    const float bottom = boundaryLerp(plane[s.i10], plane[s.i11], s.fx);
    return boundaryLerp(top, bottom, s.fy);
}

// The plane's value at (u, v), bilinear, clamped to the plane.
GC_HOST_DEVICE inline float boundaryAt(const float* plane, int rows, int cols, float u, float v)
{
    return boundaryValue(plane, boundarySample(rows, cols, u, v));
}

// Where full-size index d samples a line of n values reduced by `factor` (2, 4 or 8): the full
// pixel's centre maps to (d + ½) / factor − ½ = (2d + 1 − factor) / (2·factor), clamped to
// [0, n − 1]; its whole part i0 and its fraction f (a multiple of 1 / (2·factor), exact in a float)
// from integers, so exact at every size. Where that source is a float that holds it exactly (every
// index below 2^23), these are the bits of boundarySample at it.
struct BoundaryAxis {
    int i0, i1;
    float f;
};

GC_HOST_DEVICE inline BoundaryAxis boundaryUpsampleAxis(int n, int factor, int d)
{
    const long long twice = 2LL * d + 1 - factor; // the source · 2·factor
    const int denominator = 2 * factor;
    BoundaryAxis a{0, 0, 0.0f};
    if (twice > 0) {
        a.i0 = int(twice / denominator);
        a.f = float(int(twice % denominator)) / float(denominator);
    }
    if (a.i0 >= n - 1) {
        a.i0 = n - 1;
        a.f = 0.0f;
    }
    a.i1 = a.i0 + 1 < n ? a.i0 + 1 : a.i0;
    return a;
}

// Where full-size pixel (x, y) samples a plane reduced by `factor` (2, 4 or 8) to rows × cols
// (boundaryUpsampleAxis along each side).
GC_HOST_DEVICE inline BoundarySample boundaryUpsample(int rows, int cols, int factor, int x, int y)
{
    const BoundaryAxis u = boundaryUpsampleAxis(cols, factor, x);
    const BoundaryAxis v = boundaryUpsampleAxis(rows, factor, y);
    const size_t r0 = size_t(v.i0) * size_t(cols), r1 = size_t(v.i1) * size_t(cols);
    return BoundarySample{r0 + size_t(u.i0), r0 + size_t(u.i1), r1 + size_t(u.i0), r1 + size_t(u.i1), u.f, v.f};
}

// The features of one full-size pixel, in the model's order: lightness and colour at σ 1 (full
// size), σ 2 (half), σ 4 (quarter) and σ 8 (eighth).
struct BoundaryScales {
    const float* light1;
    const float* colour1;
    const float* light2;
    const float* colour2;
    int rows2, cols2;
    const float* light4;
    const float* colour4;
    int rows4, cols4;
    const float* light8;
    const float* colour8;
    int rows8, cols8;
};

GC_HOST_DEVICE inline void boundaryFeatureVector(const BoundaryScales& s, int x, int y, int cols,
                                                 float f[kBoundaryFeatures])
{
    const size_t i = size_t(y) * size_t(cols) + size_t(x);
    f[0] = s.light1[i];
    f[1] = s.colour1[i];
    const BoundarySample half = boundaryUpsample(s.rows2, s.cols2, 2, x, y);
    f[2] = boundaryValue(s.light2, half);
    f[3] = boundaryValue(s.colour2, half);
    const BoundarySample quarter = boundaryUpsample(s.rows4, s.cols4, 4, x, y);
    f[4] = boundaryValue(s.light4, quarter);
    f[5] = boundaryValue(s.colour4, quarter);
    const BoundarySample eighth = boundaryUpsample(s.rows8, s.cols8, 8, x, y);
    f[6] = boundaryValue(s.light8, eighth);
    f[7] = boundaryValue(s.colour8, eighth);
}

// Where the weight of product f_i·f_j (i ≤ j) sits: after the bias and the eight linear weights,
// the products in order, i outer.
GC_HOST_DEVICE constexpr int boundaryProductWeight(int i, int j)
{
    return 1 + kBoundaryFeatures + i * kBoundaryFeatures - i * (i - 1) / 2 + (j - i);
}

// The model's score w_0 + Σ_i w_i·f_i + Σ_{i≤j} w_ij·f_i·f_j, in fused multiply-adds as
// w_0 + Σ_i f_i·(w_i + Σ_{j≥i} w_ij·f_j): each inner sum from w_i over j upwards, then the outer
// one from w_0 over i downwards (the shortest inner sums first, so that the chain of dependent
// operations stays short).
GC_HOST_DEVICE inline float boundaryScore(const float f[kBoundaryFeatures])
{
    float t[kBoundaryFeatures];
    for (int i = 0; i < kBoundaryFeatures; ++i) {
        t[i] = kBoundaryWeights[1 + i];
        for (int j = i; j < kBoundaryFeatures; ++j)
            t[i] = fmaf(kBoundaryWeights[boundaryProductWeight(i, j)], f[j], t[i]);
    }
    float z = kBoundaryWeights[0];
    for (int i = kBoundaryFeatures - 1; i >= 0; --i) z = fmaf(t[i], f[i], z);
    return z;
}

// Probability: thread (x, y) inside rows × cols stores the model's probability of its features.
GC_HOST_DEVICE inline void boundaryProbability(int x, int y, BoundaryScales scales, float* probability, int rows,
                                               int cols)
{
    if (x >= cols || y >= rows) return;
    float f[kBoundaryFeatures];
    boundaryFeatureVector(scales, x, y, cols, f);
    probability[size_t(y) * size_t(cols) + size_t(x)] = boundarySigmoid(boundaryScore(f));
}

// Features for fitting: thread (x, y) inside rows × cols stores its features at
// features[k·rows·cols + y·cols + x], k in the model's order.
GC_HOST_DEVICE inline void boundaryFeatures(int x, int y, BoundaryScales scales, float* features, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    float f[kBoundaryFeatures];
    boundaryFeatureVector(scales, x, y, cols, f);
    const size_t plane = size_t(rows) * size_t(cols);
    for (int k = 0; k < kBoundaryFeatures; ++k) features[size_t(k) * plane + size_t(y) * size_t(cols) + size_t(x)] = f[k];
}

// Gradient of the probability: thread (x, y) inside rows × cols stores p's central differences
// along the row (gx) and the column (gy), edges repeated.
GC_HOST_DEVICE inline void boundaryProbabilityGradient(int x, int y, const float* p, float* gx, float* gy, int rows,
                                                       int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t w = size_t(cols);
    gx[size_t(y) * w + size_t(x)] = boundaryDifference(p + size_t(y) * w, 1, x, cols);
    gy[size_t(y) * w + size_t(x)] = boundaryDifference(p + size_t(x), w, y, rows);
}

// The structure tensor's three products of p's gradient (gx, gy) at one pixel.
struct BoundaryTensor {
    float xx, xy, yy;
};

GC_HOST_DEVICE GC_BOUNDARY_INLINE BoundaryTensor boundaryProducts(float gx, float gy)
{
    return BoundaryTensor{gx * gx, gx * gy, gy * gy};
}

// The weights 1 2 1 over three tensors: (a + 2·b) + c for each product (2·b exact, as b + b).
GC_HOST_DEVICE GC_BOUNDARY_INLINE BoundaryTensor boundaryTensorSum(const BoundaryTensor& a, const BoundaryTensor& b,
                                                       const BoundaryTensor& c)
{
    return BoundaryTensor{(a.xx + (b.xx + b.xx)) + c.xx, (a.xy + (b.xy + b.xy)) + c.xy,
                          (a.yy + (b.yy + b.yy)) + c.yy};
}

// Whether p at the centre of its 3 × 3 neighbourhood stays on the ridge, given the tensor summed
// over it and p's values there (n[dy + 1][dx + 1], clamped already). The normal is the tensor's
// principal eigenvector, rounded to the nearest of the four directions to the eight neighbours
// from the doubled angle (c2, s2) = (jxx − jyy, 2·jxy) alone: along the row where |s2| ≤ c2 (the
// angle within 22.5° of the row; also where the tensor is zero), along the column where
// |s2| ≤ −c2, else the diagonal that s2's sign gives. The centre stays when it is above the
// neighbour ahead along the normal and not below the one behind. Comparing with neighbours
// themselves, not with samples between them, lets exactly one of two nearly equal pixels across a
// straight boundary win everywhere along it.
GC_HOST_DEVICE GC_BOUNDARY_INLINE bool boundaryOnRidge(const BoundaryTensor& j, const float n[3][3])
{
    const float c2 = j.xx - j.yy;
    const float s2 = 2.0f * j.xy;
    const float as2 = s2 < 0.0f ? -s2 : s2;
    const bool across = as2 > c2;    // off the row: the column or a diagonal
    const bool diagonal = as2 > -c2; // off the column
    const bool back = s2 < 0.0f;     // the diagonal from upper right to lower left
    const float aheadDiagonal = back ? n[2][0] : n[2][2];
    const float behindDiagonal = back ? n[0][2] : n[0][0];
    const float aheadAcross = diagonal ? aheadDiagonal : n[2][1];
    const float behindAcross = diagonal ? behindDiagonal : n[0][1];
    const float ahead = across ? aheadAcross : n[1][2];
    const float behind = across ? behindAcross : n[1][0];
    const float v = n[1][1];
    return (v > ahead) & (v >= behind);
}

// What hysteresis starts from: the marks of ridge pixels at or above the threshold (strong), of
// the others at or above the low threshold (weak), and of every other pixel (off).
struct BoundaryMarks {
    uint8_t strong, weak, off;
    float high, low;
};

// The mark of a pixel whose value after suppression is `kept` (0 off the ridge, else p > 0).
GC_HOST_DEVICE GC_BOUNDARY_INLINE uint8_t boundaryMark(float kept, const BoundaryMarks& m)
{
    const uint8_t onRidge = kept >= m.high ? m.strong : (kept >= m.low ? m.weak : m.off);
    return kept > 0.0f ? onRidge : m.off;
}

// Suppression across the boundary: thread (x, y) inside rows × cols keeps its value of the
// (blurred) probability p in `ridge` when boundaryOnRidge says so, else stores 0 (edges
// repeated). The tensor is the products of p's central differences gx, gy
// (boundaryProbabilityGradient) over the 3 × 3 neighbourhood, weighted 1 2 1 along each row
// (boundaryTensorSum), then the three rows' sums weighted 1 2 1 the same way.
GC_HOST_DEVICE inline void boundarySuppress(int x, int y, const float* p, const float* gxs, const float* gys,
                                            float* ridge, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t w = size_t(cols);
    BoundaryTensor rowSums[3];
    float n[3][3];
    for (int dy = -1; dy <= 1; ++dy) {
        const int ny = y + dy < 0 ? 0 : (y + dy >= rows ? rows - 1 : y + dy);
        BoundaryTensor t[3];
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx < 0 ? 0 : (x + dx >= cols ? cols - 1 : x + dx);
            const size_t i = size_t(ny) * w + size_t(nx);
            t[dx + 1] = boundaryProducts(gxs[i], gys[i]);
            n[dy + 1][dx + 1] = p[i];
        }
        rowSums[dy + 1] = boundaryTensorSum(t[0], t[1], t[2]);
    }
    const BoundaryTensor j = boundaryTensorSum(rowSums[0], rowSums[1], rowSums[2]);
    const float v = n[1][1];
    ridge[size_t(y) * w + size_t(x)] = boundaryOnRidge(j, n) ? v : 0.0f;
}
