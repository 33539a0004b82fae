// SPDX-License-Identifier: Apache-2.0
// Whole runs of gc on synthetic images whose contours can be reasoned about, and on real photos.
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Runs gc on `image` in a scratch directory and returns GC.bmp, checking what every run must give:
// status 0, a mask 5 pixels smaller in both directions, only the values 0 and 255.
cv::Mat contoursOf(const cv::Mat& image)
{
    ScratchDir dir;
    cv::imwrite(dir.file("in.png"), image);
    const RunResult r = runGc({dir.file("in.png")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const cv::Mat mask = cv::imread(dir.file("GC.bmp"), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(mask.size(), cv::Size(image.cols - 5, image.rows - 5));
    EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
    return mask;
}

// Distance from mask pixel (r, k), which stands for image pixel (r + 2, k + 2), to the outline of
// the image rectangle `box`.
int distanceToOutline(int r, int k, const cv::Rect& box)
{
    const int y = r + 2, x = k + 2;
    const int dx = x < box.x ? box.x - x : (x >= box.x + box.width ? x - (box.x + box.width - 1) : 0);
    const int dy = y < box.y ? box.y - y : (y >= box.y + box.height ? y - (box.y + box.height - 1) : 0);
    if (dx > 0 || dy > 0) return std::max(dx, dy);
    return std::min(std::min(x - box.x, box.x + box.width - 1 - x), std::min(y - box.y, box.y + box.height - 1 - y));
}

} // namespace

TEST(EndToEnd, WhiteImageIsOneBand)
{
    // Every strength is the minimum, so every threshold marks the whole band, which reaches from
    // the first to the last reduced block but two.
    const cv::Mat mask = contoursOf(uniformImage(120, 160, cv::Scalar(255, 255, 255)).mat);
    EXPECT_EQ(cv::countNonZero(mask.row(0)), mask.cols);
    EXPECT_EQ(cv::countNonZero(mask.col(0)), mask.rows);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(1, 1, 150, 110))), 0);
}

TEST(EndToEnd, DarkSquareIsOutlined)
{
    const cv::Rect square(60, 40, 40, 40);
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar(255, 255, 255));
    image(square).setTo(cv::Scalar(30, 30, 30));
    const cv::Mat mask = contoursOf(image);
    int contour = 0;
    int nearEdge[4] = {0, 0, 0, 0}; // top, bottom, left, right
    for (int r = 0; r < mask.rows; ++r) {
        for (int k = 0; k < mask.cols; ++k) {
            if (mask.at<unsigned char>(r, k) != 0) continue;
            ++contour;
            EXPECT_LE(distanceToOutline(r, k, square), 10) << r << "," << k;
            const int y = r + 2, x = k + 2;
            nearEdge[0] += std::abs(y - square.y) <= 2;
            nearEdge[1] += std::abs(y - (square.y + square.height - 1)) <= 2;
            nearEdge[2] += std::abs(x - square.x) <= 2;
            nearEdge[3] += std::abs(x - (square.x + square.width - 1)) <= 2;
        }
    }
    EXPECT_GT(contour, 4 * square.width);
    for (int side : nearEdge) EXPECT_GT(side, square.width / 2);
}

TEST(EndToEnd, StripeEdgesAreContours)
{
    const Bgr stripes = stripesImage(120, 160);
    const cv::Mat mask = contoursOf(stripes.mat);
    // Each colour change lies between image columns 8j − 1 and 8j; look a few rows into the image.
    for (int edge = 16; edge < 150; edge += 8) {
        const cv::Mat around = mask(cv::Rect(edge - 2 - 2, 10, 4, 100));
        EXPECT_GT(cv::countNonZero(around == 0), 0) << "edge at column " << edge;
    }
}

TEST(EndToEnd, ShortImageWithoutRoughBoxesStillFindsTheShape)
{
    // 20 rows: the rough box grid is empty and the rough search stops after its first rank.
    const cv::Rect bar(50, 5, 40, 10);
    cv::Mat image(20, 160, CV_8UC3, cv::Scalar(255, 255, 255));
    image(bar).setTo(cv::Scalar(0, 0, 0));
    const cv::Mat mask = contoursOf(image);
    int contour = 0;
    for (int r = 0; r < mask.rows; ++r)
        for (int k = 0; k < mask.cols; ++k)
            if (mask.at<unsigned char>(r, k) == 0) {
                ++contour;
                EXPECT_LE(distanceToOutline(r, k, bar), 10) << r << "," << k;
            }
    EXPECT_GT(contour, 0);
}

TEST(EndToEnd, RealPhotos)
{
    // These hashes guard against change: they were taken from runs whose outputs were looked at
    // and match the independently found results, but they do not prove correctness themselves.
    const std::string photos = "/usr/share/doc/opencv-doc/examples/data/";
    const struct {
        const char* name;
        unsigned long long hash;
    } cases[] = {
        {"fruits.jpg", 6838437740867212662ull},
        {"messi5.jpg", 2876022014488166673ull},
        {"smarties.png", 16402799657423430017ull},
    };
    for (const auto& c : cases) {
        if (!fs::exists(photos + c.name)) GTEST_SKIP() << "opencv-doc is not installed";
        SCOPED_TRACE(c.name);
        const cv::Mat mask = contoursOf(cv::imread(photos + c.name, cv::IMREAD_COLOR));
        EXPECT_EQ(pixelHash(mask), c.hash) << c.name;
    }
}
