// SPDX-License-Identifier: Apache-2.0
// Host build only: row-wise forms of the boundary map's steps (src/kernels/boundary.h). Each row's
// interior runs as a branch-free loop over the same inline bodies as the per-element kernels, which
// the compiler vectorises; the clamped borders run the kernels themselves. Hence the same bits as
// the per-element kernels for every input and thread count. Compiled twice, for the baseline
// processor and for AVX2 (the best one this processor runs is chosen at each call).
#pragma once

#include "kernels/boundary.h"

#include <vector>

// Which compiled form the calls run: the best this processor has, or the baseline (for tests).
enum class BoundaryHostForm { best, baseline };
void setBoundaryHostForm(BoundaryHostForm form);
// The vector instructions the calls run on: "avx2" or "baseline".
const char* boundaryHostFormName();

// The row forms of both models make an image wider than this many columns (of the photo; of the
// photo with its margin, for the network) in strips of as many columns each, so that what each
// thread keeps of a row follows the strip, not the image; the same bits either way.
constexpr int kBoundaryStripColumns = 8192;
// The strips' width the calls use: kBoundaryStripColumns, or (for tests) `columns`, a multiple of
// 16; 0 restores the default.
void setBoundaryStripColumns(int columns);
int boundaryStripColumns();

// The columns of one strip of an image: those its pass makes, from `from` to `to` (its own, and
// the halo on either side where the image has columns), and its own, ownFrom to ownTo, the only
// ones it stores.
struct ColumnStrip {
    int from = 0, to = 0, ownFrom = 0, ownTo = 0;
    bool whole(int cols) const { return from == 0 && to == cols; }
};

// An image's column strips: the whole width where it is at most `width` columns, else strips
// owning `width` columns each (the last one the rest), each with `halo` more on either side where
// the image has them. A multiple of 8 (16) as width and halo puts every strip on the grid of the
// eighth scale (the network's coarsest stage).
std::vector<ColumnStrip> columnStrips(int cols, int width, int halo);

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
