// SPDX-License-Identifier: Apache-2.0
// Derivative weight matrices: two-tap averaging passes over kc2 × kc2 row-major floats. A pass
// forms each half-sum in double and stores it as float; the last element of a row or column is
// halved in float. Passes may run in place: positions are visited in ascending order, so each
// element meets a neighbour that is not yet overwritten.
#include "numerics/numerics.h"

void weightRowPass(const float* src, float* dst, int kc2)
{
    for (int i1 = 0; i1 < kc2; ++i1) {
        for (int j1 = 0; j1 < kc2 - 1; ++j1) {
            dst[i1 * kc2 + j1] = static_cast<float>(0.5 * double(src[i1 * kc2 + j1]) + 0.5 * double(src[i1 * kc2 + j1 + 1]));
        }
        dst[i1 * kc2 + kc2 - 1] = 0.5f * src[i1 * kc2 + kc2 - 1];
    }
}

void weightColumnPass(const float* src, float* dst, int kc2)
{
    for (int i1 = 0; i1 < kc2; ++i1) {
        for (int j1 = 0; j1 < kc2 - 1; ++j1) {
            dst[j1 * kc2 + i1] = static_cast<float>(0.5 * double(src[j1 * kc2 + i1]) + 0.5 * double(src[(j1 + 1) * kc2 + i1]));
        }
        dst[(kc2 - 1) * kc2 + i1] = 0.5f * src[(kc2 - 1) * kc2 + i1];
    }
}

void genericMatr(float* new_mat, float* fmat0, float* fmat1, float* fmat2, float* fmat3, float* fmat4, float* fmat5,
                 int kc2)
{
    const int size = kc2 * kc2;
    float* const all[] = {new_mat, fmat0, fmat1, fmat2, fmat3, fmat4, fmat5};
    for (float* m : all) {
        for (int k = 0; k < size; ++k) m[k] = 0.0f;
    }
    if (kc2 < 1) return;
    new_mat[(kc2 - 1) * kc2 + kc2 - 1] = 1.0f;
    for (int k1 = 1; k1 <= kc2 - 3; ++k1) weightRowPass(new_mat, new_mat, kc2);
    for (int k1 = 1; k1 <= kc2 - 3; ++k1) weightColumnPass(new_mat, new_mat, kc2);
    for (float* m : {fmat0, fmat1, fmat2, fmat3, fmat4, fmat5}) {
        for (int k = 0; k < size; ++k) m[k] = new_mat[k];
    }
    weightColumnPass(fmat4, fmat4, kc2);
    weightColumnPass(fmat4, fmat4, kc2);
    weightRowPass(fmat4, fmat3, kc2);
    weightRowPass(fmat3, fmat2, kc2);
    weightRowPass(fmat0, fmat0, kc2);
    weightColumnPass(fmat0, fmat5, kc2);
    weightRowPass(fmat0, fmat0, kc2);
    weightRowPass(fmat5, fmat1, kc2);
}
