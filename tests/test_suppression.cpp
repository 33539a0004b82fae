// SPDX-License-Identifier: Apache-2.0
// The accurate model's suppression across the boundary: the host's tiles against the per-element
// kernel launches, bit for bit, on probability planes of awkward sizes cut into tiles of several
// sizes at one and two threads; and what it keeps of simple planes (a soft straight line at
// several angles keeps one pixel across it, or two side by side, and nothing of weight beside it).
#include "backends/fused_host/suppression_host.h"
#include "pipeline/backend.h"
#include "pipeline/boundaries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

struct Plane {
    std::string name;
    int rows, cols;
    std::vector<float> p;
};

// Noise, soft blobs whose ridges run every way, a two-pixel plateau (ties), and zeros.
std::vector<Plane> planes()
{
    std::vector<std::pair<int, int>> shapes = {{6, 6}, {6, 7}, {7, 6}, {9, 13}, {14, 11}, {17, 33}, {31, 65}, {97, 301}, {130, 70}};
    std::vector<Plane> all;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (const auto& [rows, cols] : shapes) {
        const size_t n = size_t(rows) * size_t(cols);
        const std::string size = " " + std::to_string(rows) + " x " + std::to_string(cols);
        Plane noise{"noise" + size, rows, cols, std::vector<float>(n)};
        for (float& v : noise.p) v = u(rng);
        Plane blobs{"blobs" + size, rows, cols, std::vector<float>(n)};
        Plane plateau{"plateau" + size, rows, cols, std::vector<float>(n, 0.1f)};
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double r = std::hypot(x - cols * 0.4, y - rows * 0.6);
                blobs.p[size_t(y) * cols + x] = float(0.5 + 0.5 * std::sin(r * 0.7) * std::exp(-r * 0.01));
                if (x == cols / 2 || x == cols / 2 + 1) plateau.p[size_t(y) * cols + x] = 0.8f;
            }
        all.push_back(noise);
        all.push_back(blobs);
        all.push_back(plateau);
        all.push_back({"zeros" + size, rows, cols, std::vector<float>(n, 0.0f)});
    }
    return all;
}

uint8_t markOf(float kept, const BoundaryMarks& m) { return boundaryMark(kept, m); }

} // namespace

TEST(Suppression, TilesMatchTheLaunches)
{
    const BoundaryMarks marks{2, 1, 255, 0.3f, 0.15f};
    for (const Plane& c : planes()) {
        const std::vector<float> kept = probabilityRidge(c.p.data(), c.rows, c.cols, true);
        std::vector<uint8_t> want(kept.size());
        for (size_t i = 0; i < kept.size(); ++i) want[i] = markOf(kept[i], marks);
        for (const auto& [th, tw] : std::vector<std::pair<int, int>>{{64, 1024}, {7, 13}, {1, 1}, {3, 200}}) {
            setSuppressionTile(th, tw);
            for (const int threads : {1, 2}) {
                const ThreadLimit limit(threads, 1 << 30);
                std::vector<uint8_t> got(kept.size(), 7);
                hostSuppressionMarks(c.p.data(), c.rows, c.cols, got.data(), marks);
                EXPECT_EQ(got, want) << c.name << ", tiles " << th << " x " << tw << ", threads " << threads;
            }
        }
    }
    setSuppressionTile(64, 1024);
}

TEST(Suppression, KeepsOnePixelAcrossASoftLine)
{
    const int rows = 64, cols = 64;
    for (const double degrees : {0.0, 20.0, 45.0, 70.0, 90.0, 135.0}) {
        const double a = degrees * M_PI / 180.0, nx = -std::sin(a), ny = std::cos(a);
        std::vector<float> p(size_t(rows) * cols);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double d = (x - 31.7) * nx + (y - 32.2) * ny;
                p[size_t(y) * cols + x] = float(0.9 * std::exp(-d * d / 4.0));
            }
        const std::vector<float> kept = probabilityRidge(p.data(), rows, cols, true);
        // Inside the fade, every row (or column, for lines nearer the rows) crosses the line at
        // one pixel, or at two side by side where the line passes between them.
        const bool steep = std::abs(ny) < std::abs(nx);
        for (int i = 8; i < 56; ++i) {
            int count = 0, first = -1, last = -1;
            for (int j = 0; j < 64; ++j)
                if (kept[steep ? size_t(i) * cols + j : size_t(j) * cols + i] > 0.5f) {
                    ++count;
                    last = j;
                    if (first < 0) first = j;
                }
            EXPECT_TRUE(count >= 1 && last - first + 1 == count && count <= 2) << degrees << " degrees, line " << i;
        }
        // Nothing of weight kept away from the line.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double d = (x - 31.7) * nx + (y - 32.2) * ny;
                if (std::abs(d) > 2.0) EXPECT_LT(kept[size_t(y) * cols + x], 0.05f) << degrees << " at " << x << ", " << y;
            }
    }
}
