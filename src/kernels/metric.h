// SPDX-License-Identifier: Apache-2.0
// Metric anisotropy and the rough strength kernel. The strength of a pixel is
// A(a, b) = (g11 + g22)² / (g11·g22 − g12²) for the Gram matrix of two difference vectors a, b of
// the embedding; grids are row-major float3 (embedding) and float (strength), single precision.
#pragma once

#include "runtime/launch.h"

#include <math.h>

// Dot products summed y, then x, then z, with fused multiply-adds; the determinant's two products
// are rounded separately. Degenerate vectors give IEEE infinities and NaN, unguarded.
GC_HOST_DEVICE inline float metricAnisotropy(float3 a, float3 b)
{
    const float g11 = fmaf(a.z, a.z, fmaf(a.x, a.x, a.y * a.y));
    const float g12 = fmaf(b.z, a.z, fmaf(b.x, a.x, b.y * a.y));
    const float g22 = fmaf(b.z, b.z, fmaf(b.x, b.x, b.y * b.y));
    const float p1 = g22 * g11;
    const float p2 = g12 * g12;
    const float det = p1 - p2;
    const float tr = g22 + g11;
    return (tr * tr) / det;
}

// Rough strength: thread (x, y) with x < cols − 1 and y < rows − 1 stores at metric[y·cols + x] the
// anisotropy of the forward differences towards the next column (a) and the next row (b), each
// difference times 3. The last row and column are not written.
GC_HOST_DEVICE inline void calculate_derive_metric_optimized(int x, int y, float* metric, const float3* averImage,
                                                             int rows, int cols)
{
    if (x >= cols - 1 || y >= rows - 1) return;
    const float3 p = averImage[y * cols + x];
    const float3 r = averImage[y * cols + x + 1];
    const float3 d = averImage[(y + 1) * cols + x];
    const float3 a{(r.x - p.x) * 3.0f, (r.y - p.y) * 3.0f, (r.z - p.z) * 3.0f};
    const float3 b{(d.x - p.x) * 3.0f, (d.y - p.y) * 3.0f, (d.z - p.z) * 3.0f};
    metric[y * cols + x] = metricAnisotropy(a, b);
}
