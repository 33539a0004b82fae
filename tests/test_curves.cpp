// SPDX-License-Identifier: Apache-2.0
// The tracing of thin contours into curves on small drawn maps, the sub-pixel peak, Douglas and
// Peucker's simplification, and gc::curves against its inputs, options and thread counts.
#include "numerics/tracing.h"

#include "gc/gc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A contour map from rows of text: '#' a contour pixel (0), anything else 255.
struct Drawn {
    int rows = 0, cols = 0;
    std::vector<std::uint8_t> contours;
    std::vector<float> probability;
};

Drawn draw(const std::vector<std::string>& lines)
{
    Drawn d;
    d.rows = int(lines.size());
    d.cols = int(lines[0].size());
    for (const std::string& line : lines)
        for (char c : line) {
            d.contours.push_back(c == '#' ? 0 : 255);
            d.probability.push_back(c == '#' ? 0.9f : 0.1f);
        }
    return d;
}

// A horizontal line of 15 pixels crossed at its middle by a vertical one `up` pixels above it and
// `down` below.
std::vector<std::string> plus(int up, int down)
{
    std::vector<std::string> lines;
    for (int k = 0; k < up; ++k) lines.push_back(".......#.......");
    lines.push_back("###############");
    for (int k = 0; k < down; ++k) lines.push_back(".......#.......");
    return lines;
}

gc::Curves trace(Drawn d, float simplify = 0.0f)
{
    gc::Curves out;
    traceCurves(d.contours.data(), d.probability.data(), d.rows, d.cols, simplify, out);
    return out;
}

std::vector<int> sortedDegrees(const gc::Curves& c)
{
    std::vector<int> degrees(c.node_degree.begin(), c.node_degree.end());
    std::sort(degrees.begin(), degrees.end());
    return degrees;
}

} // namespace

TEST(Tracing, GraphsOfDrawnContours)
{
    struct Case {
        const char* name;
        std::vector<std::string> map;
        int curves, closed;
        std::vector<int> degrees; // of the nodes, ascending
        int points;
    };
    const Case cases[] = {
        {"empty", {"......", "......"}, 0, 0, {}, 0},
        {"line", {"........", ".######.", "........"}, 1, 0, {1, 1}, 6},
        {"staircase", {"##......", ".##.....", "..##....", "...##..."}, 1, 0, {1, 1}, 8},
        {"diagonal", {"#.....", ".#....", "..#...", "...#.."}, 1, 0, {1, 1}, 4},
        {"outline", {".......", ".#####.", ".#...#.", ".#...#.", ".#####.", "......."}, 1, 1, {}, 14},
        // Arms of 7 pixels: shorter ones from a junction are taken for thinning's spurs.
        {"crossing", plus(7, 7), 4, 0, {1, 1, 1, 1, 4}, 4 * 8},
        {"tee", plus(0, 7), 3, 0, {1, 1, 1, 3}, 3 * 8},
        {"lone pixel", {"...", ".#.", "..."}, 1, 0, {2}, 1},
    };
    for (const Case& c : cases) {
        const gc::Curves found = trace(draw(c.map));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(found.closed.size()), c.curves);
        EXPECT_EQ(int(std::count(found.closed.begin(), found.closed.end(), 1)), c.closed);
        EXPECT_EQ(sortedDegrees(found), c.degrees);
        EXPECT_EQ(int(found.points.size() / 2), c.points);
        ASSERT_EQ(found.offsets.size(), found.closed.size() + 1);
        EXPECT_EQ(found.offsets.back(), std::int64_t(found.points.size() / 2));
        ASSERT_EQ(found.ends.size(), 2 * found.closed.size());
        for (size_t i = 0; i < found.closed.size(); ++i) {
            if (found.closed[i]) {
                EXPECT_EQ(found.ends[2 * i], -1);
                continue;
            }
            // An open curve starts and ends at its nodes' positions.
            const float* first = &found.points[2 * size_t(found.offsets[i])];
            const float* last = &found.points[2 * size_t(found.offsets[i + 1] - 1)];
            EXPECT_EQ(first[0], found.nodes[2 * size_t(found.ends[2 * i])]);
            EXPECT_EQ(last[1], found.nodes[2 * size_t(found.ends[2 * i + 1]) + 1]);
            EXPECT_EQ(found.mean_probability[i], 0.9f);
        }
    }
}

TEST(Tracing, ThinningLeftoversAreTheGraphTheyOutline)
{
    // A crossing thinned to two junctions a pixel apart is one junction of four curves; a spur of
    // two pixels off a corner goes, and the outline closes.
    std::vector<std::string> split(16, std::string(16, '.'));
    for (int k = 0; k < 16; ++k) {
        split[size_t(k < 8 ? k : 8)][7] = '#';  // down to row 7, then on at column 8
        split[size_t(k < 8 ? 7 : 8)][size_t(k)] = '#';
        split[size_t(k)][size_t(k < 8 ? 7 : 8)] = '#';
    }
    const gc::Curves crossing = trace(draw(split));
    EXPECT_EQ(sortedDegrees(crossing), (std::vector<int>{1, 1, 1, 1, 4}));
    const gc::Curves spur = trace(draw({"#........", ".#.......", "..######.", "..#....#.", "..#....#.",
                                        "..######."}));
    EXPECT_EQ(spur.closed, (std::vector<std::uint8_t>{1}));
    EXPECT_TRUE(spur.nodes.empty());
}

TEST(Tracing, PruningTakesWhatTheGraphLeavesOut)
{
    // Off an outline: a corner's spur (two pixels), a one-pixel hole in a side (two ways round it)
    // and a longer line that stays. Pruning takes the spur and one way round the hole, and nothing
    // else; the graph traced again is the same.
    const std::vector<std::string> map = {
        "#...........",
        ".#..........",
        "..######....",
        "..#....#....",
        "..#....#....",
        "..#...#.#...",
        "..#....#....",
        "..#....#....",
        "..######....",
        ".......#....",
        ".......#....",
        ".......#....",
        ".......#....",
        ".......#....",
    };
    Drawn d = draw(map);
    const gc::Curves before = trace(d);
    std::vector<std::uint8_t> pruned = d.contours;
    pruneContours(pruned.data(), d.rows, d.cols, 255);
    std::vector<int> gone;
    for (size_t i = 0; i < pruned.size(); ++i) {
        if (pruned[i] != d.contours[i]) gone.push_back(int(i));
        EXPECT_TRUE(pruned[i] == d.contours[i] || pruned[i] == 255) << i;
    }
    const int cols = d.cols;
    EXPECT_EQ(gone, (std::vector<int>{0, cols + 1, 5 * cols + 6}));
    Drawn again = d;
    again.contours = pruned;
    const gc::Curves after = trace(again);
    EXPECT_EQ(sortedDegrees(before), sortedDegrees(after));
    EXPECT_EQ(before.closed, after.closed);
    EXPECT_EQ(sortedDegrees(after), (std::vector<int>{1, 3}));
    // Again: nothing more to take.
    std::vector<std::uint8_t> twice = pruned;
    pruneContours(twice.data(), d.rows, d.cols, 255);
    EXPECT_EQ(twice, pruned);
}

// A vertical ridge of 12 × 20 whose peak is at x = 10.3 (a parabola), and a column of contour
// pixels at x = 10 along it.
struct Ridge {
    static constexpr int rows = 12, cols = 20;
    std::vector<float> p = std::vector<float>(size_t(rows * cols));
    std::vector<std::uint8_t> contours = std::vector<std::uint8_t>(size_t(rows * cols), 255);
    Ridge()
    {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const float d = float(x) - 10.3f;
                p[size_t(y * cols + x)] = std::max(0.0f, 1.0f - 0.1f * d * d);
                if (x == 10 && y >= 2 && y < 10) contours[size_t(y * cols + x)] = 0;
            }
    }
};

TEST(Tracing, PointsSitAtTheProbabilitysPeak)
{
    // The parabola through three samples of a parabola finds its peak exactly, and the column
    // moves there.
    Ridge r;
    gc::Curves out;
    traceCurves(r.contours.data(), r.p.data(), r.rows, r.cols, 0.0f, out);
    ASSERT_EQ(out.closed.size(), 1u);
    for (size_t k = 0; k < out.points.size() / 2; ++k) EXPECT_NEAR(out.points[2 * k], 10.3f, 1e-5f) << k;
}

TEST(Tracing, PointsMoveToTheImagesStep)
{
    // The same ridge, and an image whose step (40 to 200, each pixel the mean over its area) lies
    // at x = 10.6: the points go to the step, in every channel layout; a step too weak to find
    // leaves them at the probability's peak.
    const Ridge r;
    const int rows = r.rows, cols = r.cols;
    for (const int high : {200, 46}) {
        for (const int channels : {1, 3, 4}) {
            std::vector<std::uint8_t> pixels(size_t(rows * cols * channels));
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const float right = std::min(std::max(float(x) + 0.5f - 10.6f, 0.0f), 1.0f);
                    const auto v = std::uint8_t(std::lround(40.0f + float(high - 40) * right));
                    for (int c = 0; c < channels; ++c) pixels[size_t((y * cols + x) * channels + c)] = v;
                }
            const gc::ImageView image{pixels.data(), rows, cols, size_t(cols * channels), channels};
            std::vector<std::uint8_t> marks = r.contours;
            gc::Curves out;
            traceCurves(marks.data(), r.p.data(), rows, cols, 0.0f, out, &image);
            ASSERT_EQ(out.closed.size(), 1u);
            // Only 6 levels a channel in the weak case (a change under 12 even over three channels).
            const float expected = high == 200 ? 10.6f : 10.3f;
            const float within = high == 200 ? 0.1f : 1e-5f;
            for (size_t k = 0; k < out.points.size() / 2; ++k)
                EXPECT_NEAR(out.points[2 * k], expected, within) << high << " " << channels << " " << k;
        }
    }
}

TEST(Tracing, SimplificationKeepsEveryPointWithinTheTolerance)
{
    std::vector<float> xy;
    for (int k = 0; k <= 40; ++k) xy.insert(xy.end(), {float(k), 0.3f * std::sin(0.4f * float(k)) + (k > 20 ? float(k - 20) : 0.0f)});
    for (const float tolerance : {0.1f, 0.5f, 2.0f}) {
        std::vector<float> kept = xy;
        const std::int64_t n = simplifyPolyline(kept.data(), 41, false, tolerance);
        ASSERT_GE(n, 2);
        EXPECT_EQ(kept[0], xy[0]);
        EXPECT_EQ(kept[2 * size_t(n - 1)], xy[80]);
        // Every point lies within the tolerance of the kept segment over it (x increases).
        size_t segment = 0;
        for (int k = 0; k <= 40; ++k) {
            while (segment + 2 < size_t(n) && kept[2 * (segment + 1)] < float(k)) ++segment;
            const double ax = kept[2 * segment], ay = kept[2 * segment + 1];
            const double dx = kept[2 * segment + 2] - ax, dy = kept[2 * segment + 3] - ay;
            const double px = xy[2 * size_t(k)] - ax, py = xy[2 * size_t(k) + 1] - ay;
            const double t = std::min(std::max((px * dx + py * dy) / (dx * dx + dy * dy), 0.0), 1.0);
            EXPECT_LE(std::hypot(px - t * dx, py - t * dy), double(tolerance) + 1e-6) << tolerance << " " << k;
        }
    }
    std::vector<float> line = {0, 0, 1, 1, 2, 2, 3, 3};
    EXPECT_EQ(simplifyPolyline(line.data(), 4, false, 0.01f), 2);
}

TEST(Curves, SameBitsForEveryThreadCountAndFromTheProbability)
{
    // A dark disk on a light ground, large enough for the threaded paths.
    const int rows = 800, cols = 900;
    std::vector<std::uint8_t> pixels(size_t(rows) * size_t(cols) * 3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const float d = std::hypot(float(x) - 450.3f, float(y) - 390.6f) - 300.0f;
            const float v = std::min(std::max(0.5f + d, 0.0f), 1.0f) * 200.0f + 30.0f;
            for (int c = 0; c < 3; ++c) pixels[(size_t(y) * size_t(cols) + size_t(x)) * 3 + size_t(c)] = std::uint8_t(v);
        }
    const gc::ImageView view{pixels.data(), rows, cols, size_t(cols) * 3, 3};
    for (const gc::BoundaryModel model : {gc::BoundaryModel::accurate, gc::BoundaryModel::fast}) {
        gc::CurveOptions one;
        one.model = model;
        one.threads = 1;
        gc::CurveOptions many = one;
        many.threads = 4;
        const gc::Curves a = gc::curves(view, one), b = gc::curves(view, many);
        ASSERT_FALSE(a.closed.empty());
        EXPECT_EQ(a.points, b.points);
        EXPECT_EQ(a.ends, b.ends);
        EXPECT_EQ(a.mean_probability, b.mean_probability);
        gc::BoundaryOptions boundaryOptions;
        boundaryOptions.model = model;
        const gc::Boundaries found = gc::boundaries(view, boundaryOptions);
        const gc::Curves c = gc::curves_from_probability(found.probability.data(), rows, cols, size_t(cols), view, one);
        EXPECT_EQ(a.points, c.points);
        EXPECT_EQ(a.offsets, c.offsets);
        EXPECT_EQ(a.threshold, c.threshold);
        // Without the image, the same curves, their points at the probability's peaks instead.
        const gc::Curves d = gc::curves_from_probability(found.probability.data(), rows, cols, size_t(cols), one);
        EXPECT_EQ(a.offsets, d.offsets);
        EXPECT_EQ(a.ends, d.ends);
        EXPECT_NE(a.points, d.points);
    }
}

TEST(Curves, RefusesBadArguments)
{
    std::vector<float> p(16, 0.0f);
    gc::CurveOptions bad;
    bad.simplify = -1.0f;
    EXPECT_THROW(gc::curves_from_probability(p.data(), 4, 4, 4, bad), gc::invalid_options);
    bad.simplify = std::nanf("");
    EXPECT_THROW(gc::curves_from_probability(p.data(), 4, 4, 4, bad), gc::invalid_options);
    gc::CurveOptions threshold;
    threshold.threshold = 2.0f;
    EXPECT_THROW(gc::curves_from_probability(p.data(), 4, 4, 4, threshold), gc::invalid_options);
    EXPECT_THROW(gc::curves_from_probability(nullptr, 4, 4, 4), gc::invalid_image);
    EXPECT_THROW(gc::curves_from_probability(p.data(), 1, 16, 16), gc::invalid_image);
    EXPECT_THROW(gc::curves_from_probability(p.data(), 4, 4, 3), gc::invalid_image);
    const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0);
    const gc::ImageView wrongSize{pixels.data(), 4, 3, 12, 3}, shortRows{pixels.data(), 4, 4, 11, 3},
        twoChannels{pixels.data(), 4, 4, 8, 2}, none{nullptr, 4, 4, 12, 3};
    for (const gc::ImageView& image : {wrongSize, shortRows, twoChannels, none})
        EXPECT_THROW(gc::curves_from_probability(p.data(), 4, 4, 4, image), gc::invalid_image);
    const gc::Curves flat = gc::curves_from_probability(p.data(), 4, 4, 4);
    EXPECT_TRUE(flat.closed.empty());
    EXPECT_EQ(flat.offsets, (std::vector<std::int64_t>{0}));
}
