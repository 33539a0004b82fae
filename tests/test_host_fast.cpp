// SPDX-License-Identifier: Apache-2.0
// The host build's fused fast paths against the per-element kernels they stand in for, bit for
// bit, on real photos and on synthetic edge cases: once for every vector target this processor
// has, each chosen in turn as Highway's test utilities allow.
#include "gc/gc.hpp"
#include "runtime/device_algorithms.h"
#include "runtime/host_parallel.h"
#include "runtime/launch.h"
#include "kernels/embedding.h"
#include "kernels/fine_metric.h"
#include "backends/fused_host/host_fast.h"
#include "kernels/masks.h"
#include "kernels/metric.h"
#include "numerics/numerics.h"
#include "pipeline/pipeline.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// Integer division plus one over-covers the area: 64 columns give 3 blocks of 32, that is 96
// threads, and 16 rows give 3 blocks of 8. Some threads therefore always fall outside the image,
// which is why the launches also pass the true rows and cols.
dim3 grid(int rows, int cols) { return dim3(unsigned(cols / 32 + 1), unsigned(rows / 8 + 1)); }
const dim3 kBlock(32, 8);

// Compares bit patterns, not values: a NaN matches a NaN with the same bits, which == would
// reject, and -0.0 differs from 0.0, which == would accept. The sizes are compared first because
// memcmp reads a.size() elements from both vectors.
template <typename T> bool sameBytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The same seed gives the same pixels, so a failure can be repeated. The upper bound of a uniform
// fill is exclusive, so 256 yields bytes from 0 to 255.
Bgr noiseImage(int rows, int cols, unsigned seed)
{
    Bgr image{cv::Mat(rows, cols, CV_8UC3)};
    cv::RNG rng(seed);
    rng.fill(image.mat, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Test images: real photos where installed, and small synthetic ones of awkward sizes.
std::vector<Bgr> images()
{
    std::vector<Bgr> all;
    for (const char* name : {"fruits.jpg", "baboon.jpg", "smarties.png"}) {
        const std::string path = std::string("/usr/share/doc/opencv-doc/examples/data/") + name;
        // A photo that is not installed is left out without failing the test; the synthetic images
        // below are added either way.
        if (std::filesystem::exists(path)) all.push_back(Bgr{cv::imread(path, cv::IMREAD_COLOR)});
    }
    // A fine result is 5 pixels smaller in both directions, so 6x6 is the smallest image that
    // still has one, a single pixel with no whole 8x8 box. Most other sizes leave remainders when
    // divided by 3, 8 or 32.
    const int sizes[][2] = {{6, 6}, {7, 13}, {13, 7}, {20, 33}, {21, 37}, {31, 70}, {64, 65}, {97, 61}, {40, 101}};
    unsigned seed = 1;
    for (const auto& s : sizes) {
        all.push_back(noiseImage(s[0], s[1], seed++));
        all.push_back(squareImage(s[0], s[1]));
        all.push_back(uniformImage(s[0], s[1], cv::Scalar(0, 0, 0)));
        all.push_back(uniformImage(s[0], s[1], cv::Scalar(255, 255, 255)));
    }
    all.push_back(stripesImage(90, 123));
    return all;
}

// threshold, then calculatingInt, calculating1 and the counts at edges 8 and 4, as the search
// measures a mask.
std::vector<unsigned char> measureReference(const std::vector<float>& metric, const float* sorted, int rank, int rows,
                                            int cols, int counts[2])
{
    // The filler 9 marks pixels the kernel does not write, so they show up when the mask is
    // compared.
    std::vector<unsigned char> mask(metric.size(), 9);
    launchKernel<threshold>(grid(rows, cols), kBlock, metric.data(), sorted, mask.data(), rows, cols, rank);
    for (int half = 0; half < 2; ++half) {
        // The shift comes after the division, so both box sizes cover the same area: 23 rows give
        // 2 boxes of edge 8, then 4 of edge 4, both spanning 16 rows. Dividing 23 by 4 directly
        // would give 5 and count an extra row of boxes.
        const int bRows = (rows / 8) << half, bCols = (cols / 8) << half;
        std::vector<int> boxes(size_t(bRows) * bCols, 3);
        // Has to run before calculating1, because the boxes still hold the filler 3 and the count
        // below looks for the value 1 in what the two kernels leave behind.
        launchKernel<calculatingInt>(grid(bRows, bCols), kBlock, boxes.data(), bRows, bCols);
        launchKernel<calculating1>(grid(rows, cols), kBlock, static_cast<const unsigned char*>(mask.data()),
                                   boxes.data(), cols, bRows, bCols, 8 >> half);
        counts[half] = int(deviceCount(boxes.data(), boxes.size(), 1));
    }
    return mask;
}

// Takes the reduced size in rows and cols, while the source width is that of the full image. The
// kernel receives this width in pixels and no byte step, so the image rows must follow each other
// without padding.
std::vector<float3> averagingReference(const Bgr& image, int rows, int cols)
{
    std::vector<float3> out(size_t(rows) * cols);
    launchKernel<averaging>(grid(rows, cols), kBlock, image.pixels(), out.data(), rows, cols, image.mat.cols);
    return out;
}

// Runs the fine stage as separate kernels. The first two launches preset region and fine, the next
// two fill the embedded image and carry the rough mask over to region, and fineContours reads
// both, so it must come last. The image needs at least 6 rows and columns, or the size of fine
// would not be positive.
std::vector<float> fineReference(const Bgr& image, const std::vector<unsigned char>& rough, int mRows, int mCols)
{
    const int rows = image.mat.rows, cols = image.mat.cols;
    std::vector<int> region(size_t(rows) * cols, 7);
    std::vector<float3> full(size_t(rows + 5) * (cols + 5));
    std::vector<float> fine(size_t(rows - 5) * (cols - 5), -1.0f);
    launchKernel<calculatingInt>(grid(rows, cols), kBlock, region.data(), rows, cols);
    launchKernel<calculatingFloat>(grid(rows - 5, cols - 5), kBlock, fine.data(), rows - 5, cols - 5);
    launchKernel<imageProcessing1>(grid(rows, cols), kBlock, image.pixels(), full.data(), rows, cols);
    // The launch runs over the reduced mask, but region has the size of the full image, so the
    // kernel also needs the full width cols to address it.
    launchKernel<imageProcessing2>(grid(mRows, mCols), kBlock, rough.data(), region.data(), mRows, mCols, cols);
    launchKernel<fineContours>(grid(rows, cols), kBlock, fine.data(), static_cast<const int*>(region.data()),
                               static_cast<const float3*>(full.data()), rows, cols, 5);
    return fine;
}

} // namespace

// Each test of HostFast runs with the dispatch restricted to one vector target.
class HostFast : public hwy::TestWithParamTarget {
protected:
    void SetUp() override
    {
        // The base class restricts Highway to the target under test, so it must run before the
        // dispatch is queried below.
        hwy::TestWithParamTarget::SetUp();
        // The dispatch runs the target asked for: Highway's name for it, AVX3 being AVX-512.
        std::string name = hwy::TargetName(GetParam());
        // The lambda takes unsigned char because tolower is undefined for negative values other
        // than EOF.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Only the first four characters are replaced, so a suffix survives: AVX3_ZEN4 becomes
        // avx3_zen4 and then avx512_zen4.
        if (name.compare(0, 4, "avx3") == 0) name.replace(0, 4, "avx512");
        // Without this check a test could compare the plain kernels with themselves and pass. A
        // fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(hostFastPathsAvailable());
        ASSERT_EQ(gc::kernel_target(), name);
    }
};
// None on a processor without a vector unit with fused multiply-adds.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostFast);
INSTANTIATE_TEST_SUITE_P(Targets, HostFast, testing::ValuesIn(hostVectorTargets()), hwy::TestParamTargetName);

#if HWY_ARCH_X86
TEST(HostVectorTargets, PlainKernelsWithoutAFusedTarget)
{
    // Restricted to the targets without fused multiply-adds that Highway always builds as its
    // fallback, the run takes the plain per-element kernels.
    hwy::SetSupportedTargetsForTest(HWY_SCALAR | HWY_EMU128);
    EXPECT_FALSE(hostFastPathsAvailable());
    EXPECT_STREQ(gc::kernel_target(), "generic");
    // Zero lifts the restriction, which would otherwise stay in force for later tests in this
    // process. The checks above are EXPECT and not ASSERT, so this line is reached even when they
    // fail.
    hwy::SetSupportedTargetsForTest(0);
    EXPECT_EQ(hostFastPathsAvailable(), !hostVectorTargets().empty());
}
#endif

TEST_P(HostFast, RoughStrengthEqualsTheKernels)
{
    for (const Bgr& image : images()) {
        const int rows = image.mat.rows / 3, cols = image.mat.cols / 3;
        std::vector<float> fast(size_t(rows) * cols, -1.0f);
        // The output starts at -1 while the reference is zeroed before its kernel runs, so the
        // fused path must itself write the zeros at elements that the metric kernel leaves alone.
        hostRoughStrength(image.pixels(), rows, cols, image.mat.step[0], fast.data());
        const std::vector<float3> embedded = averagingReference(image, rows, cols);
        std::vector<float> reference(fast.size(), -1.0f);
        deviceFill(reference.data(), reference.size(), 0.0f);
        launchKernel<calculate_derive_metric_optimized>(grid(rows, cols), kBlock, reference.data(), embedded.data(),
                                                        rows, cols);
        EXPECT_TRUE(sameBytes(fast, reference)) << image.mat.cols << "x" << image.mat.rows;
    }
}

TEST_P(HostFast, FineStrengthEqualsTheKernels)
{
    uploadFineWindows();
    std::mt19937 random(7);
    for (const Bgr& image : images()) {
        const int mRows = image.mat.rows / 3, mCols = image.mat.cols / 3;
        // Rough masks: none, all, a random third and a scattered few of the reduced pixels contour.
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<unsigned char> rough(size_t(mRows) * mCols, kind == 1 ? 0 : 255);
            if (kind >= 2)
                for (unsigned char& m : rough) m = random() % (kind == 2 ? 3 : 40) == 0 ? 0 : 255;
            const int rows = image.mat.rows - 5, cols = image.mat.cols - 5;
            const std::vector<float> reference = fineReference(image, rough, mRows, mCols);
            std::vector<float> sorted = reference;
            deviceSortAscending(sorted.data(), sorted.size());
            // Thresholds below, at and above the zeros outside the band, and NaN where the
            // strengths have it (the uniform images).
            const std::vector<int> ranks = {0, int(sorted.size() / 4), int(sorted.size() / 2),
                                            int(sorted.size() * 3 / 4), int(sorted.size()) - 1};
            // Thresholds may repeat: for a 6x6 image the result has one element and all five ranks
            // are 0, and a uniform image gives equal strengths at many ranks.
            std::vector<float> values;
            for (const int rank : ranks) values.push_back(sorted[size_t(rank)]);
            FineLevels levels;
            levels.thresholds = levelThresholds(values);
            std::vector<unsigned char> levelBytes(reference.size(), 99);
            // FineLevels only points at the bytes, so levelBytes must outlive it and keep its
            // size.
            levels.levels = levelBytes.data();
            levels.boxRows = rows / 8;
            levels.boxCols = cols / 8;
            FineBand band;
            std::vector<float> kept(reference.size(), -1.0f);
            // One call yields the strengths, the band they belong to and the level bytes for all
            // the thresholds together. The checks below then answer each rank from those bytes,
            // without computing strengths again.
            hostFineStrength(image.pixels(), image.mat.step[0], image.mat.rows, image.mat.cols, rough.data(), mRows, mCols,
                             constMat1, constMat2, constMat3, levels, band, kept.data());
            std::vector<float> fast(reference.size(), -1.0f);
            // The kept strengths can be read only together with the band filled in by the same
            // call. As fast starts at -1, the expansion must also write the zeros outside the
            // band.
            expandKeptStrengths(kept.data(), band, fast.data());
            EXPECT_TRUE(sameBytes(fast, reference)) << image.mat.cols << "x" << image.mat.rows << " mask kind " << kind;
            for (const int rank : ranks) {
                int counts[2];
                const std::vector<unsigned char> expected =
                    measureReference(reference, sorted.data(), rank, rows, cols, counts);
                int fromLevels[2] = {-1, -1};
                EXPECT_TRUE(countsAtThreshold(levels, sorted[size_t(rank)], fromLevels));
                EXPECT_EQ(fromLevels[0], counts[0]) << image.mat.cols << "x" << image.mat.rows << " rank " << rank;
                EXPECT_EQ(fromLevels[1], counts[1]) << image.mat.cols << "x" << image.mat.rows << " rank " << rank;
                // levelsToMask turns the level bytes into a mask in place, so each rank works on
                // its own copy. Copying FineLevels copies just the pointer; without redirecting
                // it, the first rank would destroy the levels needed by the next.
                std::vector<unsigned char> mask = levelBytes;
                FineLevels masked = levels;
                masked.levels = mask.data();
                levelsToMask(masked, sorted[size_t(rank)]);
                EXPECT_TRUE(sameBytes(mask, expected))
                    << image.mat.cols << "x" << image.mat.rows << " mask kind " << kind << " rank " << rank;
            }
            int unused[2];
            // A threshold that was not among the prepared ones must be refused, not answered with
            // counts for a neighbouring level.
            EXPECT_FALSE(countsAtThreshold(levels, -12345.0f, unused));
        }
    }
}

TEST_P(HostFast, MeasurementEqualsTheKernels)
{
    std::mt19937 random(11);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first two sizes have no complete 8x8 box, 8x8 has exactly one, and 23x40 leaves 7 rows
    // outside the boxes.
    const int sizes[][2] = {{1, 1}, {7, 9}, {8, 8}, {16, 17}, {23, 40}, {64, 64}, {100, 131}, {475, 635}};
    for (const auto& size : sizes) {
        const int rows = size[0], cols = size[1];
        const int boxRows = rows / 8, boxCols = cols / 8;
        std::vector<float> metric(size_t(rows) * cols);
        for (float& v : metric) {
            const unsigned r = random() % 100;
            // About 3 in 100 values are NaN and 28 in 100 are exactly 4 (r from 3 to 29, and r =
            // 40); the rest are tenths from 3.0 to 9.9. The larger sizes thus have many values
            // equal to the threshold, and their last rank is normally NaN, which sorts after the
            // numbers.
            v = r < 3 ? nan : (r < 30 ? 4.0f : float(r) / 10.0f);
        }
        std::vector<float> sorted = metric;
        deviceSortAscending(sorted.data(), sorted.size());
        for (int rank : {0, int(sorted.size() / 2), int(sorted.size() * 3 / 4), int(sorted.size()) - 1}) {
            std::vector<unsigned char> fastMask(metric.size(), 9), mask(metric.size(), 9);
            int fast[2];
            // The fused path takes the threshold value itself and makes the mask and both counts
            // in one call, where the reference looks the value up by rank and launches separate
            // kernels.
            hostThresholdAndCount(metric.data(), sorted[size_t(rank)], fastMask.data(), rows, cols, boxRows, boxCols, fast);

            int counts[2];
            mask = measureReference(metric, sorted.data(), rank, rows, cols, counts);
            EXPECT_TRUE(sameBytes(fastMask, mask)) << rows << "x" << cols << " rank " << rank;
            EXPECT_EQ(fast[0], counts[0]) << rows << "x" << cols << " rank " << rank;
            EXPECT_EQ(fast[1], counts[1]) << rows << "x" << cols << " rank " << rank;
        }
    }
}

TEST(HostLoops, ChunksCoverTheRangeOnceAndHoldAtLeastHalfTheGrain)
{
    // Loops whose chunks restart some work (a ring of rows, a strip's boxes) count on a floor.
    struct Case {
        long long begin, end, grain;
    };
    // The cases include lengths just above and below the grain, a negative start and an empty
    // range. For 0..9 with grain 4, cutting off fours would leave a last chunk of 1, below the
    // floor of 2 checked here.
    const Case cases[] = {{0, 135, 4}, {0, 375, 4}, {5, 1000, 6}, {0, 7, 4}, {0, 9, 4}, {0, 3, 4},
                          {0, 230400, 65536}, {-10, 10, 1}, {0, 2, 1}, {3, 3, 4}};
    for (const int threads : {0, 1, 2}) {
        const HostThreads scope(threads);
        for (const Case& c : cases) {
            std::mutex lock;
            std::vector<std::pair<long long, long long>> calls;
            parallelChunks(c.begin, c.end, c.grain, [&](long long lo, long long hi) {
                // Chunks may run on several threads at once, so appending needs the lock, and they
                // may finish in any order, so the calls are sorted by start before the check.
                const std::lock_guard<std::mutex> hold(lock);
                calls.emplace_back(lo, hi);
            });
            std::sort(calls.begin(), calls.end());
            const std::string label = std::to_string(c.begin) + ".." + std::to_string(c.end) + " grain " +
                                      std::to_string(c.grain) + ", threads " + std::to_string(threads);
            long long next = c.begin;
            for (const auto& [lo, hi] : calls) {
                // Each chunk must start where the previous one ended: a gap makes lo larger than
                // next, an overlap makes it smaller.
                EXPECT_EQ(lo, next) << label;
                EXPECT_GE(hi - lo, std::min((c.grain + 1) / 2, c.end - c.begin)) << label;
                next = hi;
            }
            EXPECT_EQ(next, std::max(c.begin, c.end)) << label;
            // A range no longer than the grain, or a single thread, must not be split. At most one
            // call is asked for, not exactly one, since the empty range may make none.
            if (c.end - c.begin <= c.grain || threads == 1) EXPECT_LE(calls.size(), 1u) << label;
        }
    }
}

TEST(HostSort, LargeArraysInRadixOrder)
{
    // Large enough for the radix sort; the keys include every special value.
    std::mt19937 random(3);
    std::vector<float> keys(200000);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), 4.0f};
    for (size_t k = 0; k < keys.size(); ++k) {
        const unsigned r = random();
        // The cast to int comes before the subtraction, because an unsigned 0 - 1000 would wrap to
        // a huge number. As 5 and 8 share no factor, the multiples of 5 still reach all eight
        // specials.
        keys[k] = r % 5 == 0 ? specials[r % 8] : std::ldexp(float(int(r % 2001) - 1000), int(r % 40) - 20);
    }
    std::vector<uint32_t> expected;
    for (float f : keys) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        // Maps float bits to unsigned integers in the same order: negatives are inverted, others
        // get the top bit set. -1.0 (BF800000) becomes 407FFFFF and 1.0 (3F800000) becomes
        // BF800000. -0.0 lands just below 0.0, and NaNs go to the two ends by sign, so std::sort
        // has a strict order that NaN floats would not give it.
        expected.push_back((b & 0x80000000u) ? ~b : (b | 0x80000000u));
    }
    std::sort(expected.begin(), expected.end());
    deviceSortAscending(keys.data(), keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        uint32_t b;
        std::memcpy(&b, &keys[k], 4);
        // The mapping is one to one, so equal keys mean equal bits. ASSERT stops at the first
        // mismatch instead of reporting thousands.
        ASSERT_EQ((b & 0x80000000u) ? ~b : (b | 0x80000000u), expected[k]) << "position " << k;
    }
}

TEST(HostRanks, RankHistogramAnswersAsTheSortedArray)
{
    std::mt19937 random(5);
    // The last two values are the floats directly below and above 4, so a rank search that does
    // not resolve the lowest bit returns the wrong neighbour.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), 4.0f, 3.99999976f, 4.00000048f};
    for (size_t count : {size_t(1), size_t(2), size_t(37), size_t(1000), size_t(300000)}) {
        std::vector<float> values(count);
        for (float& v : values) {
            const unsigned r = random();
            v = r % 3 == 0 ? specials[r % 10] : std::ldexp(float(int(r % 4001) - 2000), int(r % 50) - 25);
        }
        std::vector<float> sorted = values;
        deviceSortAscending(sorted.data(), sorted.size());
        // One rank at a time, and many found together.
        const size_t step = count > 2000 ? count / 97 : 1;
        std::vector<size_t> wanted;
        for (size_t rank = 0; rank < count; rank += step) wanted.push_back(rank);
        // For small counts the step is 1 and the last rank is already in the list, so findRanks is
        // also given a repeated rank. For 300000 the step is 3092 and stops at 299924, so the last
        // rank has to be added.
        wanted.push_back(count - 1);
        for (const bool together : {false, true}) {
            // A fresh histogram for each pass keeps ranks found together from helping the pass
            // that asks for them one at a time.
            RankHistogram ranks = makeRankHistogram(values.data(), values.size());
            if (together) findRanks(ranks, wanted);
            for (const size_t rank : wanted) {
                const float got = valueAtRank(ranks, rank);
                ASSERT_EQ(std::memcmp(&got, &sorted[rank], sizeof got), 0)
                    << "rank " << rank << " of " << count << (together ? ", found together" : "");
            }
        }
    }
}

TEST_P(HostFast, WholeRunsEqualThePlainKernels)
{
    // The same mask from the fused paths and from the plain per-element kernels, which run the
    // launch sequence of the CUDA build (sort included); the soft strengths too. The fused paths
    // run twice: as they are, and preparing the fine stage for one measurement at a time, so that
    // every further fine measurement prepares it again.
    std::vector<Bgr> inputs = images();
    const std::string building = "/usr/share/doc/opencv-doc/examples/data/building.jpg";
    if (std::filesystem::exists(building)) inputs.push_back(Bgr{cv::imread(building, cv::IMREAD_COLOR)});
    for (const Bgr& image : inputs) {
        const gc::ImageView view{image.mat.data, image.mat.rows, image.mat.cols, image.mat.step[0]};
        gc::Options soft;
        soft.soft = true;
        gc::Result outputs[3];
        for (int run = 0; run < 3; ++run) {
            RunKnobs knobs;
            // Run 0 is the reference that runs 1 and 2 are compared with.
            knobs.genericKernels = run == 0;
            knobs.fineStepsPrepared = run == 2 ? 1 : 3;
            outputs[run] = detectWith(view, soft, knobs);
        }
        for (int run = 1; run < 3; ++run) {
            const std::string what = std::to_string(image.mat.cols) + "x" + std::to_string(image.mat.rows) +
                                     (run == 2 ? ", one step prepared" : "");
            EXPECT_TRUE(outputs[run].mask == outputs[0].mask) << what;
            EXPECT_TRUE(sameBytes(outputs[run].strength, outputs[0].strength)) << what;
            // Equal masks alone could hide a search that took another path, so the rough rank and
            // the length of the fine trace must agree too.
            EXPECT_EQ(outputs[run].rough.rank, outputs[0].rough.rank) << what;
            EXPECT_EQ(outputs[run].fine.trace.size(), outputs[0].fine.trace.size()) << what;
        }
    }
}
