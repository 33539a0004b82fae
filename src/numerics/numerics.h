// SPDX-License-Identifier: Apache-2.0
// Host numerics: the least-squares line fit behind the box-counting dimension, and the generator
// of the derivative weight matrices (row-major kc2 × kc2 floats).
#pragma once

#include <vector>

// Fits y = theta[0]·x + theta[1] to the first x.size() points by the normal equations, every
// operation rounded to float on its own. Returns {slope, intercept}.
std::vector<float> NormalEquations2d(const std::vector<float>& y, const std::vector<float>& x);

// Fills seven kc2 × kc2 matrices by spreading a unit impulse with two-tap averaging passes; fmat2 is
// the centred binomial window, fmat1 and fmat3 the same moved half a pixel down and right.
void genericMatr(float* new_mat, float* fmat0, float* fmat1, float* fmat2, float* fmat3, float* fmat4, float* fmat5,
                 int kc2);

// One two-tap averaging pass along the rows (each element with its right-hand neighbour) or down
// the columns (with the one below); the position past the edge counts as 0. src and dst may be
// the same matrix.
void weightRowPass(const float* src, float* dst, int kc2);
void weightColumnPass(const float* src, float* dst, int kc2);
