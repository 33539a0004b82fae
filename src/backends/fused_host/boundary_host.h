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

// The half scale's colour planes straight from the pixels (boundaryColour of two full rows, then
// boundaryReduce); the full scale's colour planes are never stored.
void hostBoundaryHalfScale(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* halfLight,
                           float* halfRedGreen, float* halfYellowBlue, int halfRows, int halfCols);
// boundaryReduce over the rows × cols reduced plane.
void hostBoundaryReduce(const float* src, int srcRows, int srcCols, float* dst, int rows, int cols);
// boundaryBlurRow from plane into scratch, then boundaryBlurColumn back into plane.
void hostBoundaryBlur(float* plane, float* scratch, int rows, int cols);
// boundaryGradient.
void hostBoundaryGradient(const float* light, const float* redGreen, const float* yellowBlue, float* lightFeature,
                          float* colourFeature, int rows, int cols);
// The blurred probability of the full scale straight from the pixels, bands of rows at a time:
// boundaryColour, the blurs and boundaryGradient of the full scale, boundaryProbability with the
// coarse scales' features of `scales` (its full-scale planes are not read), then the blur. Only
// the result is stored whole.
void hostBoundaryProbability(const uint8_t* pixels, size_t rowStride, int rows, int cols, const BoundaryScales& scales,
                             float* probability);
// boundaryProbabilityGradient and boundarySuppress of the blurred probability p, the gradients made
// a band of rows at a time, and each pixel's mark (boundaryMark).
void hostBoundaryRidges(const float* p, uint8_t* marks, const BoundaryMarks& m, int rows, int cols);
