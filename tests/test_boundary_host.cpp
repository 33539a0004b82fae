// SPDX-License-Identifier: Apache-2.0
// The host build's row-wise forms of the boundary map against the per-element kernel launches,
// bit for bit (probability, suppressed ridge, contours), for both models: on real photos and on
// small images of every side from the smallest (6) to 14 and around the vector widths, at one and
// two threads, for each compiled form this processor runs (the gradient model's and the ridge's
// AVX2 and baseline forms; the network's every vector target with fused multiply-adds).
#include "gc/gc.hpp"
#include "backends/fused_host/boundary_host.h"
#include "backends/fused_host/host_fast.h"
#include "pipeline/boundaries.h"

#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    cv::Mat image;
};

gc::ImageView viewOf(const cv::Mat& m) { return gc::ImageView{m.data, m.rows, m.cols, m.step[0]}; }

template <typename T> bool sameBytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Photos as they are, one enlarged past the size where a call takes a second thread, a tall
// narrow one, and a crop whose rows start at an odd offset inside a wider image.
std::vector<Case> photos()
{
    std::vector<Case> all;
    for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png"}) {
        const std::string path = std::string("/usr/share/doc/opencv-doc/examples/data/") + name;
        if (!std::filesystem::exists(path)) continue;
        const cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
        all.push_back({name, m});
        if (all.size() == 1) {
            cv::Mat large;
            cv::resize(m, large, cv::Size(901, 703), 0, 0, cv::INTER_CUBIC);
            all.push_back({std::string(name) + " at 901 x 703", large});
            all.push_back({std::string(name) + " crop", m(cv::Rect(3, 5, 477, 301))});
            // Tall and narrow: many chunks per thread, some starting deep inside the image.
            cv::Mat tall;
            cv::resize(m, tall, cv::Size(97, 2901), 0, 0, cv::INTER_LINEAR);
            all.push_back({std::string(name) + " at 97 x 2901", tall});
        }
    }
    return all;
}

// Noise, a checkerboard of full contrast and a flat image, of the sides that put the borders and
// the vector tails in every position.
std::vector<Case> smallImages()
{
    std::vector<int> sides = {6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::vector<std::pair<int, int>> shapes;
    for (int r : sides)
        for (int c : sides) shapes.push_back({r, c});
    for (int n : {15, 16, 17, 23, 31, 33, 41, 65}) {
        shapes.push_back({6, n});
        shapes.push_back({n, 7});
        shapes.push_back({n, n + 2});
    }
    std::vector<Case> all;
    cv::RNG rng(11);
    for (const auto& [rows, cols] : shapes) {
        cv::Mat noise(rows, cols, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::Mat board(rows, cols, CV_8UC3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                board.at<cv::Vec3b>(y, x) = ((x / 2 + y) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 30, 0);
        const std::string size = std::to_string(rows) + " x " + std::to_string(cols);
        all.push_back({"noise " + size, noise});
        all.push_back({"board " + size, board});
        all.push_back({"flat " + size, cv::Mat(rows, cols, CV_8UC3, cv::Scalar(40, 90, 200))});
    }
    return all;
}

void expectSameAsLaunches(const std::vector<Case>& cases, gc::BoundaryModel model, const std::string& target = "")
{
    for (const BoundaryHostForm form : {BoundaryHostForm::best, BoundaryHostForm::baseline}) {
        setBoundaryHostForm(form);
        for (const Case& c : cases) {
            for (const int threads : {1, 2}) {
                gc::BoundaryOptions options;
                options.model = model;
                options.threads = threads;
                options.threshold = 0.3f;
                std::vector<float> ridge, wantRidge;
                const gc::Boundaries got = boundariesWith(viewOf(c.image), options, &ridge);
                const gc::Boundaries want = boundariesWith(viewOf(c.image), options, &wantRidge, true);
                const std::string where = c.name + ", " + boundaryHostFormName() + target + ", threads " +
                                          std::to_string(threads);
                EXPECT_TRUE(sameBytes(got.probability, want.probability)) << where;
                EXPECT_TRUE(sameBytes(ridge, wantRidge)) << where;
                EXPECT_TRUE(sameBytes(got.contours, want.contours)) << where;
            }
        }
    }
    setBoundaryHostForm(BoundaryHostForm::best);
}

// The network's row form on each vector target this processor runs.
void expectNetworkSameAsLaunches(const std::vector<Case>& cases)
{
    const std::vector<int64_t> targets = hostVectorTargets();
    ASSERT_FALSE(targets.empty() && hostFastPathsAvailable());
    for (const int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        expectSameAsLaunches(cases, gc::BoundaryModel::accurate, std::string(", network on ") + hwy::TargetName(target));
    }
    hwy::SetSupportedTargetsForTest(0);
}

} // namespace

TEST(BoundaryHost, PhotosMatchTheLaunches) { expectSameAsLaunches(photos(), gc::BoundaryModel::fast); }

TEST(BoundaryHost, SmallAndOddSizesMatchTheLaunches) { expectSameAsLaunches(smallImages(), gc::BoundaryModel::fast); }

TEST(BoundaryHost, NetworkPhotosMatchTheLaunches) { expectNetworkSameAsLaunches(photos()); }

TEST(BoundaryHost, NetworkSmallAndOddSizesMatchTheLaunches) { expectNetworkSameAsLaunches(smallImages()); }

// Wide images, made in strips of 64 columns (of the photo; of the photo with its margin, for the
// network) with their halos, so that strips meet at every phase of the scales' grids, a strip
// ends at the image's last columns, some are narrower than their halo, and a strip's rows run in
// several chunks (300 rows): the same bits as the launches, which never cut an image.
TEST(BoundaryHost, WideImagesInStripsMatchTheLaunches)
{
    std::vector<Case> cases;
    cv::RNG rng(5);
    for (const auto& [rows, cols] : {std::pair{6, 300}, std::pair{37, 517}, std::pair{300, 211}}) {
        cv::Mat noise(rows, cols, CV_8UC3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cases.push_back({"noise " + std::to_string(rows) + " x " + std::to_string(cols), noise});
    }
    for (const Case& c : photos())
        if (c.name == "fruits.jpg") {
            cv::Mat wide;
            cv::resize(c.image, wide, cv::Size(1003, 61), 0, 0, cv::INTER_AREA);
            cases.push_back({c.name + " at 1003 x 61", wide});
        }
    setBoundaryStripColumns(64);
    expectSameAsLaunches(cases, gc::BoundaryModel::fast);
    expectNetworkSameAsLaunches(cases);
    setBoundaryStripColumns(0);
}
