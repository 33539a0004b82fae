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

// The blurred probability straight from the pixels, as the kernels make it (colour, the four
// scales' blurs and gradient features, boundaryProbability, the blur), and each pixel's mark
// (boundaryProbabilityGradient, boundarySuppress and boundaryMark), in one pass over the rows per
// chunk: every scale's rows are kept only while a later step needs them, and only the results are
// stored whole.
void hostBoundaryProbability(const uint8_t* pixels, size_t rowStride, int rows, int cols, float* probability,
                             uint8_t* marks, const BoundaryMarks& m);

// The marks of every pixel of a whole probability plane, as hostBoundaryProbability makes them
// (boundaryProbabilityGradient, boundarySuppress and boundaryMark), a few rows of the ridge
// tensor at a time.
void hostBoundaryMarks(const float* probability, int rows, int cols, uint8_t* marks, const BoundaryMarks& m);
