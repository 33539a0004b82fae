// SPDX-License-Identifier: Apache-2.0
// Fine strength kernel and its three 5 × 5 weight windows (row-major, [i][j] weights row offset i
// and column offset j). The embedding is row-major float3 of rows × cols; the strength grid is
// (rows − kc2) × (cols − kc2) floats. Window sums are chains of single-precision fused
// multiply-adds in window order.
#pragma once

#include "runtime/launch.h"
#include "kernels/metric.h"

#include <math.h>

#if defined(__CUDACC__)
// nvcc warns that the host instance of fineContours reads constant memory; the CUDA build only
// ever runs the device instance.
#pragma nv_diag_suppress 20091
#endif

// Constant memory in the CUDA build, plain arrays in the host build.
GC_CONSTANT_ARRAY float constMat1[25];
GC_CONSTANT_ARRAY float constMat2[25];
GC_CONSTANT_ARRAY float constMat3[25];

// Band pixel (x, y), kc2/2 <= x < cols − kc2/2 and likewise y, with region[y·cols + x] >= 1: the
// anisotropy of a = kc2·(S3 − S2) and b = kc2·(S1 − S2), where Sk is the window sum with constMatk,
// is stored at fineMetric[(y − half)·(cols − kc2) + (x − half)]. A centre without a cell in that
// grid (x or y past cols − kc2 + half) is skipped.
GC_HOST_DEVICE inline void fineContours(int x, int y, float* fineMetric, const int* region, const float3* fullImage,
                                        int rows, int cols, int kc2)
{
    const int half = kc2 / 2;
    if (x < half || x >= cols - half || y < half || y >= rows - half) return;
    if (region[y * cols + x] < 1) return;
    if (x - half >= cols - kc2 || y - half >= rows - kc2) return;

    float s1x = 0.0f, s1y = 0.0f, s1z = 0.0f;
    float s2x = 0.0f, s2y = 0.0f, s2z = 0.0f;
    float s3x = 0.0f, s3y = 0.0f, s3z = 0.0f;
    for (int i = 0; i < kc2; ++i) {
        for (int j = 0; j < kc2; ++j) {
            const float3 p = fullImage[(y - half + i) * cols + (x - half + j)];
            const float w1 = constMat1[i * kc2 + j];
            const float w2 = constMat2[i * kc2 + j];
            const float w3 = constMat3[i * kc2 + j];
            s1x = fmaf(w1, p.x, s1x);
            s1y = fmaf(w1, p.y, s1y);
            s1z = fmaf(w1, p.z, s1z);
            s2x = fmaf(w2, p.x, s2x);
            s2y = fmaf(w2, p.y, s2y);
            s2z = fmaf(w2, p.z, s2z);
            s3x = fmaf(w3, p.x, s3x);
            s3y = fmaf(w3, p.y, s3y);
            s3z = fmaf(w3, p.z, s3z);
        }
    }
    const float kf = float(kc2);
    const float3 a{kf * (s3x - s2x), kf * (s3y - s2y), kf * (s3z - s2z)};
    const float3 b{kf * (s1x - s2x), kf * (s1y - s2y), kf * (s1z - s2z)};
    fineMetric[(y - half) * (cols - kc2) + (x - half)] = metricAnisotropy(a, b);
}
