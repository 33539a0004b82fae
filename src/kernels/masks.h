// SPDX-License-Identifier: Apache-2.0
// Mask, box-count and fill kernels. Contour masks are row-major uchar (0 = contour, 255 =
// background; readers take every value but 255 as contour); box grids and the region mask are
// row-major int (1 = marked). Integer work only, apart from threshold's one float comparison.
#pragma once

#include "runtime/launch.h"

// mask[y·cols + x] = 255 where metric < sorted[rank], else 0 (ties and NaN are contour).
// Bounds x < cols, y < rows.
GC_HOST_DEVICE inline void threshold(int x, int y, const float* metric, const float* sorted, unsigned char* mask,
                                     int rows, int cols, int rank)
{
    if (x >= cols || y >= rows) return;
    const float t = sorted[rank];
    const float v = metric[y * cols + x];
    mask[y * cols + x] = v < t ? 255 : 0;
}

// Marks the box of edge boxSize that holds contour pixel (x, y). Bounds x < boxSize·boxCols,
// y < boxSize·boxRows: mask pixels beyond the last whole box are ignored. boxes must be zeroed.
GC_HOST_DEVICE inline void calculating1(int x, int y, const unsigned char* mask, int* boxes, int maskCols, int boxRows,
                                        int boxCols, int boxSize)
{
    if (x >= boxSize * boxCols || y >= boxSize * boxRows) return;
    if (mask[y * maskCols + x] == 255) return;
    storeSameValue(&boxes[(y / boxSize) * boxCols + x / boxSize], 1);
}

// Grows reduced contour pixel (x, y), 2 <= x <= cols − 3 and 2 <= y <= rows − 3, into the 9 × 9
// block of region rows 3y − 3..3y + 5 and columns 3x − 3..3x + 5 (row length fullCols).
GC_HOST_DEVICE inline void imageProcessing2(int x, int y, const unsigned char* mask, int* region, int rows, int cols,
                                            int fullCols)
{
    if (x <= 1 || x >= cols - 2 || y <= 1 || y >= rows - 2) return;
    if (mask[y * cols + x] == 255) return;
    for (int i = 3 * y - 3; i <= 3 * y + 5; ++i) {
        for (int j = 3 * x - 3; j <= 3 * x + 5; ++j) storeSameValue(&region[i * fullCols + j], 1);
    }
}

// Zero fills, x < cols, y < rows.
GC_HOST_DEVICE inline void calculatingInt(int x, int y, int* grid, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    grid[y * cols + x] = 0;
}

GC_HOST_DEVICE inline void calculatingFloat(int x, int y, float* grid, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    grid[y * cols + x] = 0.0f;
}
