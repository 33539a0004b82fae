// SPDX-License-Identifier: Apache-2.0
// Host build only: row-wise forms of the boundary map's steps (src/kernels/boundary.h). Each row's
// interior runs as a branch-free loop over the same inline bodies as the per-element kernels, which
// the compiler vectorises; the clamped borders run the kernels themselves. Hence the same bits as
// the per-element kernels for every input and thread count. Compiled twice, for the baseline
// processor and for AVX2 (the best one this processor runs is chosen at each call).
#pragma once

#include "kernels/boundary.h"

// Which compiled form the calls run: the best this processor has, or the baseline (for tests).
enum class BoundaryHostForm { best, baseline };
void setBoundaryHostForm(BoundaryHostForm form);
// The vector instructions the calls run on: "avx2" or "baseline".
const char* boundaryHostFormName();

// The full scale's two features (boundaryColour, boundaryBlurRow, boundaryBlurColumn,
// boundaryGradient) and the half scale's colour planes (boundaryReduce) straight from the pixels,
// a few rows at a time: the full scale's colour planes are never stored whole.
void hostBoundaryFullScale(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* halfLight,
                           float* halfRedGreen, float* halfYellowBlue, int halfRows, int halfCols, float* lightFeature,
                           float* colourFeature);
// boundaryReduce over the rows × cols reduced plane.
void hostBoundaryReduce(const float* src, int srcRows, int srcCols, float* dst, int rows, int cols);
// boundaryBlurRow from plane into scratch, then boundaryBlurColumn back into plane.
void hostBoundaryBlur(float* plane, float* scratch, int rows, int cols);
// boundaryGradient.
void hostBoundaryGradient(const float* light, const float* redGreen, const float* yellowBlue, float* lightFeature,
                          float* colourFeature, int rows, int cols);
// boundaryBlurRow from src into scratch, then boundaryBlurColumn into dst.
void hostBoundaryBlurInto(const float* src, float* scratch, float* dst, int rows, int cols);
// boundaryProbability; `probability` may be the full scale's lightness or colour feature.
void hostBoundaryProbability(const BoundaryScales& scales, float* probability, int rows, int cols);
// boundaryProbabilityGradient into gx and gy, then boundarySuppress into ridge.
void hostBoundarySuppress(const float* p, float* gx, float* gy, float* ridge, int rows, int cols);
