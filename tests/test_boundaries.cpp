// SPDX-License-Identifier: Apache-2.0
// gc::boundaries, both models: what a person would draw on flat and simple images, probabilities
// in [0, 1], the same bits for every thread count, the threshold's effect, the documented errors,
// the written-out ln and exp of the kernels against the C library's, and the network's upsampling
// samples against their definition.
#include "gc/gc.hpp"
#include "kernels/boundary.h"
#include "kernels/boundary_network.h"
#include "numerics/thinning.h"
#include "numerics/tracing.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

namespace {

const std::string kPhotos = "/usr/share/doc/opencv-doc/examples/data/";

gc::ImageView viewOf(const cv::Mat& m) { return gc::ImageView{m.data, m.rows, m.cols, m.step[0]}; }

long contourPixels(const gc::Boundaries& b)
{
    long n = 0;
    for (const std::uint8_t v : b.contours) n += v == 0;
    return n;
}

cv::Mat photo()
{
    if (std::filesystem::exists(kPhotos + "baboon.jpg")) return cv::imread(kPhotos + "baboon.jpg", cv::IMREAD_COLOR);
    cv::Mat m(512, 512, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(9, 9), 0);
    return m;
}

} // namespace

const gc::BoundaryModel kModels[] = {gc::BoundaryModel::accurate, gc::BoundaryModel::fast};

const char* nameOf(gc::BoundaryModel m) { return m == gc::BoundaryModel::fast ? "fast" : "accurate"; }

gc::Boundaries boundariesOf(const cv::Mat& image, gc::BoundaryModel model, float threshold = NAN)
{
    gc::BoundaryOptions o;
    o.model = model;
    o.threshold = threshold;
    return gc::boundaries(viewOf(image), o);
}

TEST(Boundaries, FlatImagesHaveNoContour)
{
    for (const gc::BoundaryModel model : kModels) {
        for (const cv::Scalar colour : {cv::Scalar(0, 0, 0), cv::Scalar(128, 128, 128), cv::Scalar(255, 255, 255),
                                        cv::Scalar(30, 200, 90), cv::Scalar(12, 10, 14)}) {
            for (const auto& [rows, cols] : {std::pair{6, 6}, std::pair{7, 40}, std::pair{61, 33}, std::pair{130, 97}}) {
                const cv::Mat image(rows, cols, CV_8UC3, colour);
                const gc::Boundaries b = boundariesOf(image, model);
                const std::string where = std::string(nameOf(model)) + ", " + std::to_string(rows) + " x " +
                                          std::to_string(cols) + ", colour " + std::to_string(colour[0]);
                ASSERT_EQ(b.rows, rows);
                ASSERT_EQ(b.cols, cols);
                ASSERT_EQ(b.probability.size(), size_t(rows) * cols);
                EXPECT_EQ(contourPixels(b), 0) << where;
                if (model == gc::BoundaryModel::fast) {
                    // Threshold 0 keeps every ridge pixel: a flat image has none.
                    EXPECT_EQ(contourPixels(boundariesOf(image, model, 0.0f)), 0) << where;
                    for (const float p : b.probability) EXPECT_EQ(p, b.probability[0]);
                } else {
                    // The network sees the photo's edge; not as a boundary: nothing reaches half the
                    // threshold, where a contour could continue.
                    for (const float p : b.probability) ASSERT_LT(p, 0.5f * b.threshold) << where;
                }
            }
        }
    }
}

// A light square on grey: its outline, one pixel wide, and nothing else (but at the corners);
// with the network down to a contrast of 40 of 255.
TEST(Boundaries, LightSquareOnGreyGivesItsOutline)
{
    const int rows = 60, cols = 80, top = 15, left = 20, side = 30;
    struct Case {
        gc::BoundaryModel model;
        int grey, light;
    };
    const Case cases[] = {{gc::BoundaryModel::fast, 110, 200},    {gc::BoundaryModel::accurate, 110, 200},
                          {gc::BoundaryModel::accurate, 128, 168}, {gc::BoundaryModel::accurate, 128, 188},
                          {gc::BoundaryModel::accurate, 128, 208}, {gc::BoundaryModel::accurate, 60, 100}};
    for (const Case& c : cases) {
        cv::Mat image(rows, cols, CV_8UC3, cv::Scalar::all(c.grey));
        image(cv::Rect(left, top, side, side)).setTo(cv::Scalar::all(c.light));
        const gc::Boundaries b = boundariesOf(image, c.model);
        const std::string where = std::string(nameOf(c.model)) + ", " + std::to_string(c.grey) + " -> " +
                                  std::to_string(c.light);
        const auto on = [&](int y, int x) { return b.contours[size_t(y) * cols + x] == 0; };
        // Every contour pixel is within two pixels of the square's edge, or within four of a corner
        // (where the network's corners come out rounded, or with a short spur along the diagonal
        // at low contrast); none further out or further in.
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                if (!on(y, x)) continue;
                const bool nearOutside = x >= left - 3 && x <= left + side + 2 && y >= top - 3 && y <= top + side + 2;
                const bool deepInside = x >= left + 2 && x <= left + side - 3 && y >= top + 2 && y <= top + side - 3;
                const int cornerX = std::min(std::abs(x - left), std::abs(x - (left + side - 1)));
                const int cornerY = std::min(std::abs(y - top), std::abs(y - (top + side - 1)));
                const bool nearCorner = cornerX <= 4 && cornerY <= 4;
                EXPECT_TRUE((nearOutside && !deepInside) || nearCorner) << where << ": contour pixel at " << x << ", " << y;
            }
        }
        // Away from the corners, each side is crossed by exactly one contour pixel.
        for (int y = top + 4; y < top + side - 4; ++y) {
            int leftCount = 0, rightCount = 0;
            for (int x = 0; x < cols / 2; ++x) leftCount += on(y, x);
            for (int x = cols / 2; x < cols; ++x) rightCount += on(y, x);
            EXPECT_EQ(leftCount, 1) << where << ", row " << y;
            EXPECT_EQ(rightCount, 1) << where << ", row " << y;
        }
        for (int x = left + 4; x < left + side - 4; ++x) {
            int upper = 0, lower = 0;
            for (int y = 0; y < rows / 2; ++y) upper += on(y, x);
            for (int y = rows / 2; y < rows; ++y) lower += on(y, x);
            EXPECT_EQ(upper, 1) << where << ", column " << x;
            EXPECT_EQ(lower, 1) << where << ", column " << x;
        }
    }
}

TEST(Boundaries, ProbabilityIsInZeroOne)
{
    cv::Mat noisy(97, 61, CV_8UC3);
    cv::RNG rng(5);
    rng.fill(noisy, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat scene = photo();
    for (const cv::Mat& image : {scene, noisy}) {
        const gc::Boundaries b = gc::boundaries(viewOf(image));
        for (const float p : b.probability) ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        // A photo has contours; pure noise may have none (the network takes it for texture).
        if (image.data == scene.data) EXPECT_GT(contourPixels(b), 0);
        EXPECT_EQ(b.model, gc::BoundaryModel::accurate);
        EXPECT_EQ(b.threshold, gc::boundary_threshold());
        const gc::Boundaries fast = boundariesOf(image, gc::BoundaryModel::fast);
        for (const float p : fast.probability) ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        EXPECT_EQ(fast.threshold, gc::boundary_threshold(gc::BoundaryModel::fast));
        EXPECT_NE(gc::boundary_threshold(gc::BoundaryModel::fast), gc::boundary_threshold());
    }
}

TEST(Boundaries, ThreadCountsAndViewsGiveTheSameBits)
{
    cv::Mat large;
    cv::resize(photo(), large, cv::Size(1100, 700)); // over 2^19 pixels: the threads are used
    for (const gc::BoundaryModel model : kModels) {
        const gc::Boundaries one = [&] {
            gc::BoundaryOptions o;
            o.model = model;
            o.threads = 1;
            return gc::boundaries(viewOf(large), o);
        }();
        for (const int threads : {2, 0}) {
            gc::BoundaryOptions o;
            o.model = model;
            o.threads = threads;
            const gc::Boundaries b = gc::boundaries(viewOf(large), o);
            EXPECT_EQ(0, std::memcmp(b.probability.data(), one.probability.data(), one.probability.size() * sizeof(float)))
                << nameOf(model) << ", " << threads << " threads";
            EXPECT_EQ(b.contours, one.contours) << nameOf(model) << ", " << threads << " threads";
        }
        // A region of a wider image is read in place, through its row stride.
        cv::Mat wide(700, 1300, CV_8UC3, cv::Scalar(9, 9, 9));
        large.copyTo(wide(cv::Rect(100, 0, 1100, 700)));
        const gc::Boundaries region = boundariesOf(wide(cv::Rect(100, 0, 1100, 700)), model);
        EXPECT_EQ(region.contours, one.contours) << nameOf(model);
    }
}

// Both models' contours are one pixel wide: thinning them again removes nothing (the suppression
// alone leaves two pixels across diagonal staircases and straddled ridges, about a sixth of the
// fast model's pixels on a photo).
TEST(Boundaries, ContoursAreOnePixelWide)
{
    const cv::Mat image = photo();
    for (const gc::BoundaryModel model : kModels) {
        for (const float t : {NAN, 0.1f}) {
            const gc::Boundaries b = boundariesOf(image, model, t);
            std::vector<std::uint8_t> on(b.contours.size());
            for (size_t i = 0; i < on.size(); ++i) on[i] = b.contours[i] == 0;
            ASSERT_GT(contourPixels(b), 1000) << nameOf(model);
            EXPECT_FALSE(thinBoundary(on.data(), b.rows, b.cols)) << nameOf(model) << ", threshold " << t;
        }
    }
}

// Thinning again after pruning, beside the pixels pruning took, gives the whole map's thinning:
// on the photo's contours widened to three pixels and thinned, so that there are spurs to take.
TEST(Boundaries, ThinningBesideWhatPruningTookIsTheWholeMaps)
{
    const cv::Mat image = photo();
    const gc::Boundaries b = boundariesOf(image, gc::BoundaryModel::accurate, 0.3f);
    const int rows = b.rows, cols = b.cols;
    std::vector<std::uint8_t> wide(b.contours.size(), 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int ny = y + dy, nx = x + dx;
                    if (ny >= 0 && ny < rows && nx >= 0 && nx < cols && b.contours[size_t(ny) * cols + nx] == 0)
                        wide[size_t(y) * cols + x] = 1;
                }
    thinBoundary(wide.data(), rows, cols);
    std::vector<std::uint8_t> marks(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) marks[i] = wide[i] ? 0 : 255;
    const std::vector<std::uint32_t> gone = pruneContours(marks.data(), rows, cols, 255);
    ASSERT_GT(gone.size(), 20u);
    std::vector<std::uint8_t> whole(marks.size()), near(marks.size());
    for (size_t i = 0; i < marks.size(); ++i) whole[i] = marks[i] == 0;
    EXPECT_TRUE(thinBoundary(whole.data(), rows, cols));
    FramedMap framed(marks.data(), rows, cols, 0);
    EXPECT_TRUE(framed.thinBeside(gone));
    framed.write(near.data(), 1, 0);
    EXPECT_EQ(near, whole);
}

// A lower threshold keeps the contours of a higher one, with each a contour pixel within one pixel
// of it (the contours are thinned after hysteresis, so a wider set may thin to a neighbour).
TEST(Boundaries, LowerThresholdsKeepMoreContours)
{
    const cv::Mat image = photo();
    const int rows = image.rows, cols = image.cols;
    for (const gc::BoundaryModel model : {gc::BoundaryModel::fast, gc::BoundaryModel::accurate}) {
        std::vector<std::uint8_t> previous;
        for (const float t : {1.0f, 0.6f, 0.3f, 0.1f, 0.0f}) {
            gc::BoundaryOptions o;
            o.threshold = t;
            o.model = model;
            const gc::Boundaries b = gc::boundaries(viewOf(image), o);
            EXPECT_EQ(b.threshold, t);
            // Within a pixel, but for a spur at the higher threshold whose line meets another at
            // the lower one and goes with the spurs: within as far as a spur reaches.
            const auto near = [&](int x, int y, int reach) {
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dx = -reach; dx <= reach; ++dx) {
                        const int ny = y + dy, nx = x + dx;
                        if (ny >= 0 && ny < rows && nx >= 0 && nx < cols && b.contours[size_t(ny) * cols + nx] == 0)
                            return true;
                    }
                return false;
            };
            size_t kept = 0, away = 0;
            for (size_t i = 0; i < previous.size(); ++i) {
                if (previous[i] != 0) continue;
                const int y = int(i / cols), x = int(i % cols);
                ++kept;
                if (near(x, y, 1)) continue;
                ++away;
                ASSERT_TRUE(near(x, y, 6)) << nameOf(model) << ", threshold " << t << ", pixel " << x << ", " << y;
            }
            EXPECT_LE(double(away), 0.002 * double(kept)) << nameOf(model) << ", threshold " << t << ": " << away;
            previous = b.contours;
        }
    }
}

TEST(Boundaries, BadInputsThrowAsDetectDoes)
{
    const cv::Mat image = squareImage(40, 50).mat;
    struct Case {
        const char* what;
        std::function<void(gc::ImageView&, gc::BoundaryOptions&)> change;
        const char* named;
    };
    const Case images[] = {
        {"null data", [](gc::ImageView& v, gc::BoundaryOptions&) { v.data = nullptr; }, "null"},
        {"5 rows", [](gc::ImageView& v, gc::BoundaryOptions&) { v.rows = 5; }, "50 x 5"},
        {"stride under 3 cols", [](gc::ImageView& v, gc::BoundaryOptions&) { v.row_stride = 149; }, "149"},
        {"negative rows", [](gc::ImageView& v, gc::BoundaryOptions&) { v.rows = -7; }, "-7"},
    };
    for (const Case& c : images) {
        gc::ImageView view = viewOf(image);
        gc::BoundaryOptions options;
        c.change(view, options);
        gc::Options detectOptions;
        std::string detectMessage, message;
        try {
            gc::detect(view, detectOptions);
        } catch (const gc::invalid_image& e) {
            detectMessage = e.what();
        }
        try {
            gc::boundaries(view, options);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const gc::invalid_image& e) {
            message = e.what();
        }
        EXPECT_EQ(message, detectMessage) << c.what;
        EXPECT_NE(message.find(c.named), std::string::npos) << c.what << ": " << message;
    }
    const Case options[] = {
        {"threshold below 0", [](gc::ImageView&, gc::BoundaryOptions& o) { o.threshold = -0.1f; }, "threshold"},
        {"threshold above 1", [](gc::ImageView&, gc::BoundaryOptions& o) { o.threshold = 1.5f; }, "1.5"},
        {"infinite threshold",
         [](gc::ImageView&, gc::BoundaryOptions& o) { o.threshold = std::numeric_limits<float>::infinity(); }, "inf"},
        {"negative threads", [](gc::ImageView&, gc::BoundaryOptions& o) { o.threads = -1; }, "-1"},
        {"unknown model", [](gc::ImageView&, gc::BoundaryOptions& o) { o.model = gc::BoundaryModel(7); }, "model"},
    };
    for (const Case& c : options) {
        gc::ImageView view = viewOf(image);
        gc::BoundaryOptions o;
        c.change(view, o);
        try {
            gc::boundaries(view, o);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const gc::invalid_options& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(BoundaryKernels, WrittenOutLnAndExpFollowTheCLibrary)
{
    for (const float x : {0.0f, 1e-6f, 0.01f, 0.25f, 0.4142f, 0.5f, 1.0f, 2.5f, 7.0f, 100.0f, 1e4f, 3e7f}) {
        const double want = std::log1p(double(x));
        EXPECT_NEAR(boundaryLn1p(x), want, 2e-7 * std::max(1.0, std::fabs(want)) + 1e-7) << x;
    }
    for (const float z : {-100.0f, -30.0f, -12.5f, -3.0f, -0.7f, 0.0f, 0.3f, 1.0f, 5.0f, 17.0f, 30.0f, 1e9f}) {
        const double want = 1.0 / (1.0 + std::exp(-double(std::fmax(-30.0f, std::fmin(30.0f, z)))));
        EXPECT_NEAR(boundarySigmoid(z), want, 3e-7 * want + 1e-12) << z;
    }
    EXPECT_EQ(boundarySigmoid(0.0f), 0.5f);
}

// The network's bilinear samples: source (d + ½)/f − ½ clamped to [0, n − 1], its two indices and
// weights, exactly.
TEST(BoundaryKernels, NetworkSamplesFollowTheirDefinition)
{
    for (const int factor : {2, 4, 8}) {
        for (const int n : {1, 2, 3, 7, 40}) {
            for (int d = 0; d < n * factor + 3; ++d) {
                const NetworkSample s = networkSample(d, factor, n);
                const double src = std::max(0.0, (d + 0.5) / factor - 0.5);
                const int i0 = std::min(int(std::floor(src)), n - 1);
                ASSERT_EQ(s.i0, i0) << factor << " " << n << " " << d;
                ASSERT_EQ(s.i1, std::min(i0 + 1, n - 1));
                ASSERT_EQ(double(s.w1), src - std::floor(src));
                ASSERT_EQ(s.w0 + s.w1, 1.0f);
            }
        }
    }
}

// The fast model's samples of its reduced scales: source (d + ½)/f − ½ clamped to [0, n − 1],
// exactly at every size (past 2^24, where a float no longer holds every index), and the bits of
// the same sum in floats wherever those are exact.
TEST(BoundaryKernels, ScaleSamplesAreExactAtEverySize)
{
    std::vector<int> indices;
    for (int d = 0; d < 300; ++d) indices.push_back(d);
    for (const int base : {1 << 22, (1 << 23) - 40, 1 << 24, (1 << 25) + 7, 1 << 30})
        for (int d = base - 20; d < base + 20; ++d) indices.push_back(d);
    for (const int factor : {2, 4, 8}) {
        for (const int n : {1, 2, 5, 37, (1 << 21) + 3, 1 << 28}) {
            for (const int d : indices) {
                const BoundaryAxis a = boundaryUpsampleAxis(n, factor, d);
                const double src = std::min(std::max(0.0, (d + 0.5) / factor - 0.5), double(n - 1));
                const std::string where = std::to_string(factor) + " " + std::to_string(n) + " " + std::to_string(d);
                ASSERT_EQ(a.i0, int(std::floor(src))) << where;
                ASSERT_EQ(a.i1, std::min(a.i0 + 1, n - 1)) << where;
                ASSERT_EQ(double(a.f), src - std::floor(src)) << where;
                if (d >= (1 << 23)) continue;
                const float inverse = 1.0f / float(factor);
                const BoundarySample f = boundarySample(n, n, (float(d) + 0.5f) * inverse - 0.5f, 0.0f);
                ASSERT_EQ(size_t(a.i0), f.i00) << where;
                ASSERT_EQ(size_t(a.i1), f.i01) << where;
                ASSERT_EQ(boundaryBits(a.f), boundaryBits(f.fx)) << where;
            }
        }
    }
}

// An image taller than 2^24 rows (narrow, so that it stays cheap): its last rows match those of a
// short image of the same content, stripes that repeat every 16 rows, whose rows line up with
// the tall one's on every scale's grid. The fast model, the one whose samples of its reduced
// scales are sums of fractions.
TEST(Boundaries, RowsPastTwoToTheTwentyFourthMatchAShortImage)
{
    const int cols = 6, tallRows = (1 << 24) + 84, shortRows = 260, compared = 100;
    static_assert((tallRows - shortRows) % 16 == 0, "the images' rows line up");
    cv::Mat period(16, cols, CV_8UC3);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < cols; ++x)
            period.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(y < 5 ? 230 : 20 + 9 * x), uchar(y * 13 + 7 * x),
                                                   uchar(y >= 9 && y < 12 ? 250 : 60));
    const auto image = [&](int rows) { return cv::repeat(period, (rows + 15) / 16, 1).rowRange(0, rows); };
    gc::BoundaryOptions o;
    o.model = gc::BoundaryModel::fast;
    o.threshold = 0.2f;
    const gc::Boundaries tall = gc::boundaries(viewOf(image(tallRows)), o);
    const gc::Boundaries small = gc::boundaries(viewOf(image(shortRows)), o);
    const size_t n = size_t(compared) * cols;
    const size_t tallFrom = (size_t(tallRows) - compared) * cols, shortFrom = (size_t(shortRows) - compared) * cols;
    EXPECT_EQ(std::memcmp(tall.probability.data() + tallFrom, small.probability.data() + shortFrom, n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(tall.contours.data() + tallFrom, small.contours.data() + shortFrom, n), 0);
    EXPECT_GT(std::count(small.contours.end() - long(n), small.contours.end(), 0), 0);
}
