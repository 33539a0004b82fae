// SPDX-License-Identifier: Apache-2.0
// Per-element kernels called directly on small host buffers, and the launcher over awkward sizes.
#include "runtime/launch.h"
#include "kernels/embedding.h"
#include "kernels/fine_metric.h"
#include "kernels/masks.h"
#include "kernels/metric.h"
#include "numerics/numerics.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Image = std::vector<uchar3>;

Image uniformImage(int rows, int cols, uchar3 colour) { return Image(size_t(rows) * cols, colour); }

// Fills the 3 x 3 source pixels that averaging reduces to the one cell (blockRow, blockCol). Block
// (1, 2), for example, covers rows 3 to 5 and columns 6 to 8. There is no bounds check, so the
// whole block must lie inside the image.
void paintBlock(Image& image, int cols, int blockRow, int blockCol, uchar3 colour)
{
    for (int i = 3 * blockRow; i < 3 * blockRow + 3; ++i)
        for (int j = 3 * blockCol; j < 3 * blockCol + 3; ++j) image[size_t(i) * cols + j] = colour;
}

// Calls averaging once for each reduced cell, with no launcher involved. The integer divisions
// drop a remainder of one or two source rows or columns, and a cell that averaging did not write
// would still hold -1.
std::vector<float3> averageAll(const Image& image, int rows, int cols)
{
    const int mRows = rows / 3;
    const int mCols = cols / 3;
    std::vector<float3> out(size_t(mRows) * mCols, float3{-1.0f, -1.0f, -1.0f});
    for (int y = 0; y < mRows; ++y)
        for (int x = 0; x < mCols; ++x) averaging(x, y, image.data(), out.data(), mRows, mCols, cols);
    return out;
}

// Here rows and cols are the reduced sizes, and emb must hold rows * cols vectors. The cells start
// at 0, so one the kernel leaves alone reads 0, which the border and single-line checks depend on.
std::vector<float> roughMetric(const std::vector<float3>& emb, int rows, int cols)
{
    std::vector<float> metric(emb.size(), 0.0f);
    // The block counts are rounded up by adding one, so the launch always reaches past the grid: 8
    // columns still get 32 threads, and 32 columns get 64. The kernel itself has to skip the
    // positions outside.
    launchKernel<calculate_derive_metric_optimized>(dim3(unsigned(cols / 32 + 1), unsigned(rows / 8 + 1)), dim3(32, 8),
                                                    metric.data(), emb.data(), rows, cols);
    return metric;
}

constexpr uchar3 kWhite{255, 255, 255};
constexpr uchar3 kBlack{0, 0, 0};

// Compares representations rather than values: 0.0f and -0.0f differ here, while two NaNs with the
// same bits are equal.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

TEST(Embedding, WhiteGivesPurePositionTerms)
{
    const Image image = uniformImage(9, 12, kWhite);
    const std::vector<float3> reduced = averageAll(image, 9, 12);
    // Row 2, column 3 of the 3 x 4 reduced grid. White contributes nothing, so x is 60 * 2 = 120
    // from the row and y is 60 * 3 = 180 from the column. In the full-size image below the step is
    // 20 a pixel: row 5 gives 100 and column 7 gives 140.
    const float3 r = reduced[2 * 4 + 3];
    EXPECT_EQ(r.x, 120.0f);
    EXPECT_EQ(r.y, 180.0f);
    EXPECT_EQ(r.z, 0.0f);

    std::vector<float3> fullImage(image.size());
    imageProcessing1(7, 5, image.data(), fullImage.data(), 9, 12);
    const float3 full = fullImage[5 * 12 + 7];
    EXPECT_EQ(full.x, 100.0f);
    EXPECT_EQ(full.y, 140.0f);
    EXPECT_EQ(full.z, 0.0f);
}

TEST(Embedding, BlackResiduesDifferByOperationOrder)
{
    const Image image = uniformImage(3, 3, kBlack);
    float3 reduced;
    averaging(0, 0, image.data(), &reduced, 1, 1, 3);
    float3 full;
    imageProcessing1(0, 0, image.data(), &full, 3, 3);
    // 441.67 is 255 * sqrt(3), the full length of inverted black. The position terms are 0 at the
    // origin, so x holds only the rounding residue of the colour terms. The exact comparisons
    // therefore pin the order of the floating-point operations in each kernel, and regrouping them
    // can change these values.
    EXPECT_EQ(reduced.z, 441.6729431152344f);
    EXPECT_EQ(full.z, 441.6729431152344f);
    EXPECT_EQ(reduced.x, 8.43769499e-15f);
    EXPECT_EQ(full.x, -5.77315973e-15f);
    // Equal green and red: the unfused difference leaves exactly 0 in column 0.
    EXPECT_EQ(reduced.y, 0.0f);
    EXPECT_EQ(full.y, 0.0f);
}

// Only blue differs from 255, so z comes from the inverted blue mean alone. With the centre pixel
// at 1 the raw mean is 1/9, which rounds up to 1 and inverts to 254. With all nine at 0 it stays
// 255.
TEST(Embedding, BlockMeanRoundsUpBeforeInversion)
{
    Image image = uniformImage(3, 3, uchar3{0, 255, 255});
    image[4].x = 1; // inverted blue sum 2294: 254, not 255
    float3 reduced;
    averaging(0, 0, image.data(), &reduced, 1, 1, 3);
    EXPECT_EQ(reduced.z, float(254 * invSqrt3));
    image[4].x = 0;
    averaging(0, 0, image.data(), &reduced, 1, 1, 3);
    EXPECT_EQ(reduced.z, float(255 * invSqrt3));
}

TEST(Embedding, LastRowsAndColumnsOfTheSourceAreIgnored)
{
    const int rows = 8, cols = 11; // reduced 2 × 3; rows 6-7 and columns 9-10 unused
    Image image = uniformImage(rows, cols, uchar3{10, 200, 90});
    const std::vector<float3> before = averageAll(image, rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (i >= 6 || j >= 9) image[size_t(i) * cols + j] = kBlack;
    const std::vector<float3> after = averageAll(image, rows, cols);
    for (size_t k = 0; k < before.size(); ++k) {
        EXPECT_TRUE(sameBits(before[k].x, after[k].x) && sameBits(before[k].y, after[k].y) &&
                    sameBits(before[k].z, after[k].z));
    }
}

TEST(RoughMetric, UniformRegionsScoreFourOrANeighbour)
{
    // The floats directly next to 4, so a uniform region may be off by one rounding step and no
    // more.
    const float below = std::nextafter(4.0f, 0.0f);
    const float above = std::nextafter(4.0f, 5.0f);
    const uchar3 colours[] = {kWhite, kBlack, {255, 0, 0}, {0, 255, 0}, {12, 200, 77}, {128, 128, 128}};
    for (const uchar3 colour : colours) {
        const int rows = 30, cols = 24;
        const std::vector<float3> reduced = averageAll(uniformImage(rows, cols, colour), rows, cols);
        const std::vector<float> metric = roughMetric(reduced, rows / 3, cols / 3);
        for (int y = 0; y < rows / 3; ++y) {
            for (int x = 0; x < cols / 3; ++x) {
                const float v = metric[size_t(y) * (cols / 3) + x];
                // The metric takes differences to the right and lower neighbours, which the last
                // column and row do not have.
                if (y == rows / 3 - 1 || x == cols / 3 - 1) {
                    EXPECT_EQ(v, 0.0f);
                } else {
                    EXPECT_TRUE(v == 4.0f || v == below || v == above) << v << " at " << x << "," << y;
                }
            }
        }
    }
    // White is exactly 4 everywhere.
    const std::vector<float> white = roughMetric(averageAll(uniformImage(12, 12, kWhite), 12, 12), 4, 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(white[size_t(y) * 4 + x], 4.0f);
}

TEST(RoughMetric, ColourEdgesScoreHigh)
{
    struct Case {
        int px, py;          // reduced position of the white block
        uchar3 right, below; // its neighbours' colours
        float expected;
    };
    // The expected values equal (a + b)^2 / (ab - c^2), where a and b are the squared lengths of
    // the right and lower differences and c is their dot product. A white step gives 60^2 = 3600,
    // and a step to black adds 3 * 255^2, giving 198675. One black neighbour makes 202275^2 /
    // (198675 * 3600) = 57.2056. With two, c is 195075 and the result is 111.384.
    const Case cases[] = {
        {0, 0, kBlack, kWhite, 57.205616f},
        {3, 2, kBlack, kWhite, 57.205616f},
        {1, 4, kWhite, kBlack, 57.205616f},
        {2, 1, kBlack, kBlack, 111.384125f},
    };
    for (const Case& c : cases) {
        const int rows = 18, cols = 18;
        Image image = uniformImage(rows, cols, kWhite);
        // paintBlock takes the row first, while the cases give the column first. The right
        // neighbour is therefore (py, px + 1) and the lower one (py + 1, px), and both must stay
        // inside the 6 x 6 reduced grid.
        paintBlock(image, cols, c.py, c.px + 1, c.right);
        paintBlock(image, cols, c.py + 1, c.px, c.below);
        const std::vector<float> metric = roughMetric(averageAll(image, rows, cols), rows / 3, cols / 3);
        EXPECT_EQ(metric[size_t(c.py) * (cols / 3) + c.px], c.expected) << c.px << "," << c.py;
    }
}

TEST(RoughMetric, DegenerateVectors)
{
    // Equal vectors span no area, so a positive number is divided by 0. Two zero vectors give 0 /
    // 0, hence NaN.
    EXPECT_EQ(metricAnisotropy(float3{1, 2, 3}, float3{1, 2, 3}), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(metricAnisotropy(float3{0, 0, 0}, float3{0, 0, 0})));
    // One row or one column: nothing to difference, nothing written.
    const std::vector<float3> line(5, float3{1, 2, 3});
    EXPECT_EQ(roughMetric(line, 1, 5), std::vector<float>(5, 0.0f));
    EXPECT_EQ(roughMetric(line, 5, 1), std::vector<float>(5, 0.0f));
}

TEST(Threshold, TiesAndNaNAreContour)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> sorted = {0.0f, 3.0f, 4.0f, 9.0f};
    const std::vector<float> metric = {4.0f, std::nextafter(4.0f, 0.0f), nan, 5.0f, 0.0f, -1.0f};
    std::vector<unsigned char> mask(metric.size(), 7);
    // The last argument selects sorted[2], which is 4. A cell becomes 255 only if its metric is
    // below that, so the tie at 4 gives 0, and so does NaN, for which the comparison is false. The
    // initial 7 would expose a cell that was never written.
    for (int x = 0; x < 6; ++x) threshold(x, 0, metric.data(), sorted.data(), mask.data(), 1, 6, 2);
    EXPECT_EQ(mask, (std::vector<unsigned char>{0, 255, 0, 0, 255, 255}));
}

TEST(BoxCount, MarksOccupiedBoxesOnly)
{
    const int rows = 20, cols = 19; // two 8-boxes down, two across; the strip beyond is ignored
    // Runs calculating1 on every pixel, including the strips outside the whole boxes, so the
    // kernel must reject those itself. The box counts derive from whole 8-boxes at both edges: 2 x
    // 2 boxes at edge 8 and 4 x 4 at edge 4.
    auto count = [&](const std::vector<unsigned char>& mask, int boxSize) {
        const int bRows = (rows / 8) * (8 / boxSize), bCols = (cols / 8) * (8 / boxSize);
        std::vector<int> boxes(size_t(bRows) * bCols, 0);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) calculating1(x, y, mask.data(), boxes.data(), cols, bRows, bCols, boxSize);
        int marked = 0;
        for (int b : boxes) marked += b;
        return marked;
    };
    std::vector<unsigned char> mask(size_t(rows) * cols, 255);
    EXPECT_EQ(count(mask, 8), 0);
    EXPECT_EQ(count(mask, 4), 0);
    mask[size_t(17) * cols + 3] = 0;  // below the last whole box row
    mask[size_t(2) * cols + 18] = 17; // right of the last whole box column, not 255
    EXPECT_EQ(count(mask, 8), 0);
    EXPECT_EQ(count(mask, 4), 0);
    // This pixel and the next one share a box at both edges, and the sum still counts it once, so
    // a box holds a flag and not a pixel count. The third pixel, with value 1, marks a box of its
    // own, since anything but 255 counts as occupied.
    mask[size_t(9) * cols + 5] = 0; // box (0, 1) at edge 8, (1, 2) at edge 4
    mask[size_t(10) * cols + 6] = 0;
    mask[size_t(3) * cols + 12] = 1;
    EXPECT_EQ(count(mask, 8), 2);
    EXPECT_EQ(count(mask, 4), 2);
    std::fill(mask.begin(), mask.end(), 0);
    EXPECT_EQ(count(mask, 8), 4);
    EXPECT_EQ(count(mask, 4), 16);
}

TEST(Band, ContourPixelGrowsInto9x9Block)
{
    const int rows = 8, cols = 9, fullCols = 3 * cols;
    for (int py = 0; py < rows; ++py) {
        for (int px = 0; px < cols; ++px) {
            std::vector<unsigned char> mask(size_t(rows) * cols, 255);
            mask[size_t(py) * cols + px] = 0;
            std::vector<int> region(size_t(3 * rows) * fullCols, 0);
            launchKernel<imageProcessing2>(dim3(1, 2), dim3(32, 8), static_cast<const unsigned char*>(mask.data()),
                                           region.data(), rows, cols, fullCols);
            // A contour cell within two cells of the border sets nothing at all, rather than a
            // clipped block. On this 8 x 9 grid only columns 2 to 6 and rows 2 to 5 grow.
            const bool grows = px >= 2 && px <= cols - 3 && py >= 2 && py <= rows - 3;
            int set = 0;
            for (int i = 0; i < 3 * rows; ++i) {
                for (int j = 0; j < fullCols; ++j) {
                    const int v = region[size_t(i) * fullCols + j];
                    set += v;
                    // The block is the cell's own 3 x 3 pixels plus three more on each side. Cell
                    // (2, 2) sets rows and columns 3 to 11.
                    const bool inside = i >= 3 * py - 3 && i <= 3 * py + 5 && j >= 3 * px - 3 && j <= 3 * px + 5;
                    if (v != 0) EXPECT_TRUE(grows && inside);
                }
            }
            EXPECT_EQ(set, grows ? 81 : 0) << px << "," << py;
        }
    }
}

TEST(Launcher, CoversExactlyTheBoundsAtAwkwardSizes)
{
    const int sizes[] = {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 64, 65};
    for (int rows : sizes) {
        for (int cols : sizes) {
            // The 16 extra elements keep their 5 unless a kernel writes past the end of the grid.
            // With 0 rows or columns a block is still launched, and then nothing at all may
            // change.
            std::vector<int> grid(size_t(rows) * cols + 16, 5);
            launchKernel<calculatingInt>(dim3(unsigned(cols / 32 + 1), unsigned(rows / 8 + 1)), dim3(32, 8), grid.data(),
                                         rows, cols);
            for (size_t k = 0; k < grid.size(); ++k) EXPECT_EQ(grid[k], k < size_t(rows) * cols ? 0 : 5);
            std::vector<float> fgrid(size_t(rows) * cols + 16, 5.0f);
            launchKernel<calculatingFloat>(dim3(unsigned(cols / 32 + 1), unsigned(rows / 8 + 1)), dim3(32, 8),
                                           fgrid.data(), rows, cols);
            for (size_t k = 0; k < fgrid.size(); ++k) EXPECT_EQ(fgrid[k], k < size_t(rows) * cols ? 0.0f : 5.0f);
        }
    }
}

namespace {

// Scores one source pixel with the whole image in the band. The output is smaller than the image
// by 5 each way and starts at source pixel (2, 2), so x must lie in 2 to cols - 4 and y in 2 to
// rows - 4. In a 7 x 7 image, pixel (3, 3) lands in output cell (1, 1). The tests call
// uploadFineWindows before this.
float fineAt(const std::vector<float3>& image, int rows, int cols, int x, int y)
{
    std::vector<int> region(size_t(rows) * cols, 1);
    std::vector<float> out(size_t(rows - 5) * (cols - 5), 0.0f);
    fineContours(x, y, out.data(), region.data(), image.data(), rows, cols, 5);
    return out[size_t(y - 2) * (cols - 5) + (x - 2)];
}

} // namespace

TEST(FineMetric, UniformWindowScoresFour)
{
    uploadFineWindows();
    const int offsets[][2] = {{0, 0}, {100, 7}, {2000, 3000}, {5997, 3997}};
    for (const auto& o : offsets) {
        const int rows = 7, cols = 7;
        std::vector<float3> image(size_t(rows) * cols);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                image[size_t(i) * cols + j] = float3{20.0f * (i + o[0]), 20.0f * (j + o[1]), 123.25f};
        EXPECT_NEAR(fineAt(image, rows, cols, 3, 3), 4.0f, 1e-4f) << o[0] << "," << o[1];
    }
}

TEST(FineMetric, StepAcrossColumns)
{
    uploadFineWindows();
    const int rows = 56, cols = 56;
    std::vector<float3> image(size_t(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) image[size_t(i) * cols + j] = float3{20.0f * i, 20.0f * j + (j >= 50 ? 100.0f : 0.0f), 0.0f};
    // The second component jumps by 100 from column 50 on, so the window at this pixel sees a
    // stronger change across columns than across rows, which lifts the score above 4.
    EXPECT_NEAR(fineAt(image, rows, cols, 50, 50), 10.3866f, 1e-4f);
}

TEST(FineMetric, WritesOnlyBandCellsInsideTheGrid)
{
    uploadFineWindows();
    const int rows = 12, cols = 14;
    std::vector<float3> image(size_t(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) image[size_t(i) * cols + j] = float3{20.0f * i, 20.0f * j, 0.0f};
    std::vector<int> region(size_t(rows) * cols, 1);
    // Only positive region values belong to the band: 0 and -3 are skipped, while 2 is scored just
    // like 1.
    region[size_t(5) * cols + 6] = 0;
    region[size_t(6) * cols + 6] = -3;
    region[size_t(4) * cols + 4] = 2;
    std::vector<float> out(size_t(rows - 5) * (cols - 5), 0.0f);
    launchKernel<fineContours>(dim3(1, 2), dim3(32, 8), out.data(), static_cast<const int*>(region.data()),
                               static_cast<const float3*>(image.data()), rows, cols, 5);
    for (int y = 0; y < rows - 5; ++y) {
        for (int x = 0; x < cols - 5; ++x) {
            const float v = out[size_t(y) * (cols - 5) + x];
            // Output cells are shifted by 2 from the source, so the skipped pixels at rows 5 and 6
            // of column 6 appear at y 3 and 4 of x 4.
            const bool outside = (x == 4 && (y == 3 || y == 4));
            if (outside) EXPECT_EQ(v, 0.0f);
            else EXPECT_NEAR(v, 4.0f, 1e-5f) << x << "," << y;
        }
    }
}
