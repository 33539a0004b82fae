// SPDX-License-Identifier: Apache-2.0
// Line fit and weight matrices against exact values.
#include "numerics/numerics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

// Checks a straight-line fit and a generator of seven weight matrices, comparing results by
// equality or bit for bit, without a tolerance. The fit takes ordinates first, then abscissas, and
// returns slope, then intercept. For the matrices, generate fills seven buffers with a prior value
// and runs genericMatr over them; the results are held against tabulated integers, outer products
// of one-dimensional weights, or a run begun from another prior. The last test drives the row and
// column passes directly.
TEST(LineFit, ExactCases)
{
    struct Case {
        std::vector<float> y, x;
        float slope, intercept; // NaN: expect NaN
        bool checkIntercept;
    };
    const float nan = std::nanf("");
    // Equal abscissas or a single point leave the slope undefined, hence NaN, while empty input
    // gives zeros. The logarithmic row rises by ln 4 over ln 2, so its slope is 2; its intercept,
    // about 8.76, is not checked.
    const Case cases[] = {
        {{2, 6}, {1, 3}, 2.0f, 0.0f, true},
        {{1, 3}, {0, 1}, 2.0f, 1.0f, true},
        {{1, 3, 99}, {0, 1}, 2.0f, 1.0f, true}, // extra ordinates are ignored
        {{1, 5}, {2, 2}, nan, nan, true},
        {{1, 5}, {0, 0}, nan, nan, true},
        {{4}, {3}, nan, nan, true},
        {{}, {}, 0.0f, 0.0f, true},
        {{float(std::log(100.0)), float(std::log(400.0))}, {float(std::log(1.0 / 8)), float(std::log(1.0 / 4))}, 2.0f, 0.0f,
         false},
    };
    for (const Case& c : cases) {
        const std::vector<float> theta = NormalEquations2d(c.y, c.x);
        ASSERT_EQ(theta.size(), 2u);
        // NaN compares unequal even to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.slope)) EXPECT_TRUE(std::isnan(theta[0]));
        else EXPECT_EQ(theta[0], c.slope);
        if (!c.checkIntercept) continue;
        if (std::isnan(c.intercept)) EXPECT_TRUE(std::isnan(theta[1]));
        else EXPECT_EQ(theta[1], c.intercept);
    }
    // Both counts zero: two ordinates of -infinity give a NaN slope.
    const float inf = INFINITY;
    EXPECT_TRUE(std::isnan(NormalEquations2d({-inf, -inf}, {float(std::log(1.0 / 8)), float(std::log(1.0 / 4))})[0]));
}

namespace {

struct Matrices {
    // 25 floats hold the largest edge tested, 5 × 5; smaller edges use only the first kc2 × kc2,
    // packed row by row.
    float m[7][25];
};

Matrices generate(int kc2, float prior)
{
    Matrices r;
    for (auto& mat : r.m)
        for (float& v : mat) v = prior;
    genericMatr(r.m[0], r.m[1], r.m[2], r.m[3], r.m[4], r.m[5], r.m[6], kc2);
    return r;
}

// The outer product of two weight sequences, each given in units of 1/denominator.
std::vector<float> outer(const std::vector<int>& rows, int rowDen, const std::vector<int>& cols, int colDen)
{
    // Row-major, like the matrices. The denominators passed are 2, 4 and 8, so each product is
    // exact in float: 2/4 × 2/4 is exactly 0.25.
    std::vector<float> out;
    for (int r : rows)
        for (int c : cols) out.push_back(float(r) / rowDen * (float(c) / colDen));
    return out;
}

void expectMatrix(const float* got, const std::vector<float>& want)
{
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "element " << k;
}

} // namespace

TEST(WeightMatrices, Edge5BitForBit)
{
    const Matrices r = generate(5, 0.0f);
    // In units of 1/256, as the windows are usually tabulated.
    const int fmat1[25] = {0, 0, 0, 0, 0, 2, 8, 12, 8, 2, 6, 24, 36, 24, 6, 6, 24, 36, 24, 6, 2, 8, 12, 8, 2};
    const int fmat2[25] = {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1};
    const int fmat3[25] = {0, 2, 6, 6, 2, 0, 8, 24, 24, 8, 0, 12, 36, 36, 12, 0, 8, 24, 24, 8, 0, 2, 6, 6, 2};
    const int newMat[25] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 32, 16, 0, 0, 32, 64, 32, 0, 0, 16, 32, 16};
    const int fmat0[25] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 16, 24, 16, 4, 8, 32, 48, 32, 8, 4, 16, 24, 16, 4};
    const int fmat4[25] = {0, 0, 4, 8, 4, 0, 0, 16, 32, 16, 0, 0, 24, 48, 24, 0, 0, 16, 32, 16, 0, 0, 4, 8, 4};
    const int fmat5[25] = {0, 0, 0, 0, 0, 0, 4, 12, 12, 4, 0, 12, 36, 36, 12, 0, 12, 36, 36, 12, 0, 4, 12, 12, 4};
    // Must follow the argument order of genericMatr: newMat comes first, so fmat0 is matrix 1 and
    // fmat5 is matrix 6.
    const int* want[7] = {newMat, fmat0, fmat1, fmat2, fmat3, fmat4, fmat5};
    for (int m = 0; m < 7; ++m)
        for (int k = 0; k < 25; ++k) EXPECT_EQ(r.m[m][k], want[m][k] / 256.0f) << "matrix " << m << " element " << k;
}

TEST(WeightMatrices, Edges3And4)
{
    const Matrices r3 = generate(3, 0.0f);
    // Element 8 is row 2, column 2 of a 3 × 3 matrix, its last corner.
    EXPECT_EQ(r3.m[0][8], 1.0f);
    expectMatrix(r3.m[3], outer({1, 2, 1}, 4, {1, 2, 1}, 4));
    expectMatrix(r3.m[2], outer({0, 1, 1}, 2, {1, 2, 1}, 4));
    expectMatrix(r3.m[4], outer({1, 2, 1}, 4, {0, 1, 1}, 2));

    const Matrices r4 = generate(4, 0.0f);
    expectMatrix(r4.m[3], outer({1, 3, 3, 1}, 8, {1, 3, 3, 1}, 8));
    expectMatrix(r4.m[2], outer({0, 1, 2, 1}, 4, {1, 3, 3, 1}, 8));
    expectMatrix(r4.m[4], outer({1, 3, 3, 1}, 8, {0, 1, 2, 1}, 4));
}

TEST(WeightMatrices, PriorContentsDoNotMatter)
{
    for (int kc2 : {3, 4, 5}) {
        const Matrices clean = generate(kc2, 0.0f);
        const Matrices dirty = generate(kc2, 12345.678f);
        // NaN survives multiplication by zero, so it exposes a read of old contents that a finite
        // prior could hide.
        const Matrices nans = generate(kc2, std::nanf(""));
        for (int m = 0; m < 7; ++m) {
            // Only the kc2 × kc2 elements in use are compared; for edge 3 that is 9 of the 25.
            EXPECT_EQ(std::memcmp(clean.m[m], dirty.m[m], sizeof(float) * kc2 * kc2), 0);
            EXPECT_EQ(std::memcmp(clean.m[m], nans.m[m], sizeof(float) * kc2 * kc2), 0);
        }
    }
}

TEST(WeightMatrices, InPlacePassEqualsCopyPass)
{
    for (int kc2 : {3, 4, 5}) {
        float source[25];
        // Repeatable values from -1 to about 1.7, distinct within the matrix because 101 is prime,
        // so using a wrong element is likely to show.
        for (int k = 0; k < kc2 * kc2; ++k) source[k] = float((k * 7919) % 101) / 37.0f - 1.0f;
        for (auto pass : {weightRowPass, weightColumnPass}) {
            float copy[25];
            float inPlace[25];
            std::memcpy(inPlace, source, sizeof source);
            pass(source, copy, kc2);
            // Input and output are the same buffer here: a pass that overwrote a value it still
            // had to read would differ from the copy.
            pass(inPlace, inPlace, kc2);
            EXPECT_EQ(std::memcmp(copy, inPlace, sizeof(float) * kc2 * kc2), 0);
        }
    }
}
