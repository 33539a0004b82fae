// SPDX-License-Identifier: Apache-2.0
// Straight-line least squares in closed form, single precision, no fused operations; degenerate
// input gives IEEE infinities and NaN.
#include "numerics/numerics.h"

#include <cstddef>

// Forms the 2 × n matrix (XᵀX)⁻¹Xᵀ, then multiplies it by y; y needs at least x.size() elements,
// and empty x returns {0, 0}.
std::vector<float> NormalEquations2d(const std::vector<float>& y, const std::vector<float>& x)
{
    const size_t n = x.size();
    float sx = 0.0f;
    float sxx = 0.0f;
    for (size_t j = 0; j < n; ++j) {
        sx = x[j] + sx;
        const float sq = x[j] * x[j];
        sxx = sq + sxx;
    }
    const float nf = static_cast<float>(n);
    const float p1 = nf * sxx;
    const float p2 = sx * sx;
    // Determinant of {{sxx, sx}, {sx, n}}; equal x values make it zero, or nearly so after
    // rounding.
    const float d = 1.0f / (p1 - p2);
    const float xtxInv[2][2] = {{nf * d, (-sx) * d}, {(-sx) * d, sxx * d}};

    std::vector<float> xtxInvxt[2] = {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    for (int r = 0; r < 2; ++r) {
        for (size_t j = 0; j < n; ++j) {
            // The column of ones needs no multiplication, so its term is added directly.
            const float p = x[j] * xtxInv[r][0];
            xtxInvxt[r][j] = p + xtxInv[r][1];
        }
    }
    std::vector<float> theta(2, 0.0f);
    for (int r = 0; r < 2; ++r) {
        for (size_t j = 0; j < n; ++j) {
            // For x = {0, 1}, y = {1, 3}, the rows {−1, 1} and {1, 0} give slope 2, intercept 1.
            const float p = y[j] * xtxInvxt[r][j];
            theta[r] = theta[r] + p;
        }
    }
    return theta;
}
