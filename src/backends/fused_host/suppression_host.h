// SPDX-License-Identifier: Apache-2.0
// Host build only: the accurate model's suppression (src/kernels/boundary_suppression.h) over tiles
// of the probability plane (row-major float, rows × cols), each tile smoothing only the rows and
// columns its pixels read, so the memory beside the result is a few tiles whatever the shape; the
// same bits as the per-element kernels for every input and thread count.
#pragma once

#include "kernels/boundary.h"
#include "kernels/boundary_suppression.h"

// Each pixel's mark (boundaryMark of what suppressionKept keeps) from the whole probability plane.
void hostSuppressionMarks(const float* probability, int rows, int cols, uint8_t* marks, const BoundaryMarks& m);

// The tiles' size, for tests that make an image span several: rows and columns of a tile.
void setSuppressionTile(int rows, int cols);
