// SPDX-License-Identifier: Apache-2.0
// Colour-position embedding. Source pixels are uchar3 (blue, green, red), row-major; each embedded
// pixel is a float3 (x = opponent colour + weight·row, y = opponent colour + weight·column,
// z = grey axis) of the inverted colour. The rotation runs in double precision with the fused
// multiply-adds written out, and is rounded to float once at the end.
#pragma once

#include "runtime/launch.h"

#include <math.h>

constexpr double invSqrt6 = 0.40824829046;
constexpr double invSqrt2 = 0.70710678118;
constexpr double invSqrt3 = 0.57735026919;

// Reduced embedding: thread (x, y) averages the inverted 3 × 3 block at source rows 3y..3y+2 and
// columns 3x..3x+2 (row length imageCols) and writes averImage[y·cols + x] with position weight
// 60. Bounds x < cols, y < rows. Block sums in float (exact), means truncated to int.
GC_HOST_DEVICE inline void averaging(int x, int y, const uchar3* image, float3* averImage, int rows, int cols,
                                     int imageCols)
{
    if (x >= cols || y >= rows) return;
    float sumB = 0.0f;
    float sumG = 0.0f;
    float sumR = 0.0f;
    for (int i = 3 * y; i < 3 * y + 3; ++i) {
        for (int j = 3 * x; j < 3 * x + 3; ++j) {
            const uchar3 p = image[i * imageCols + j];
            sumB = (sumB + 255) - p.x;
            sumG = (sumG + 255) - p.y;
            sumR = (sumR + 255) - p.z;
        }
    }
    const int ab = int(sumB / 9.0f);
    const int ag = int(sumG / 9.0f);
    const int ar = int(sumR / 9.0f);

    double t = ag * invSqrt6;
    t = fma(double(-2 * ab), invSqrt6, t);
    t = fma(double(ar), invSqrt6, t);
    const float ex = float(double(60 * y) + t);

    const double d = ag * invSqrt2 - ar * invSqrt2;
    const float ey = float(double(60 * x) + d);

    double s = ag * invSqrt3;
    s = fma(double(ab), invSqrt3, s);
    s = fma(double(ar), invSqrt3, s);
    averImage[y * cols + x] = float3{ex, ey, float(s)};
}

// Full-resolution embedding of source pixel p at column x, row y, position weight 20. The blue
// product comes first in x here.
GC_HOST_DEVICE inline float3 embedFullPixel(uchar3 p, int x, int y)
{
    const int ab = 255 - p.x;
    const int ag = 255 - p.y;
    const int ar = 255 - p.z;

    double t = double(-2 * ab) * invSqrt6;
    t = fma(double(ag), invSqrt6, t);
    t = fma(double(ar), invSqrt6, t);
    const float ex = float(double(20 * y) + t);

    const double d = ag * invSqrt2 - ar * invSqrt2;
    const float ey = float(double(20 * x) + d);

    double s = ag * invSqrt3;
    s = fma(double(ab), invSqrt3, s);
    s = fma(double(ar), invSqrt3, s);
    return float3{ex, ey, float(s)};
}

// Full-resolution embedding: thread (x, y) embeds image[y·cols + x] into fullImage[y·cols + x].
// Bounds x < cols, y < rows.
GC_HOST_DEVICE inline void imageProcessing1(int x, int y, const uchar3* image, float3* fullImage, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    fullImage[y * cols + x] = embedFullPixel(image[y * cols + x], x, y);
}
