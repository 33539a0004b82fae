// SPDX-License-Identifier: Apache-2.0
// The pipeline's pieces on the host: sizes and launch geometry, the threshold search driven by
// given box counts, the sort order, the clock, check, and buffer lifetimes of whole runs.
#include "driver/clock.h"
#include "runtime/CUDA_common.h"
#include "runtime/device_algorithms.h"
#include "runtime/launch.h"
#include "pipeline/pipeline.h"
#include "phases/search.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

TEST(Sizes, DerivedFrom640x480)
{
    const PipelineSizes s = derivedSizes(480, 640, 5);
    EXPECT_EQ(s.imgSize, 307200u);
    EXPECT_EQ(s.mHeight, 160u);
    EXPECT_EQ(s.mWidth, 213u);
    EXPECT_EQ(s.mSize, 34080u);
    EXPECT_EQ(s.tHeight, 20u);
    EXPECT_EQ(s.tWidth, 26u);
    EXPECT_EQ(s.mSize2, 301625u);
    EXPECT_EQ(s.pHeight, 59u);
    EXPECT_EQ(s.pWidth, 79u);
}

TEST(Sizes, LaunchGeometry)
{
    EXPECT_EQ(gridFor(480, 64).x, 3u); // one idle block across a multiple of 32
    EXPECT_EQ(gridFor(480, 64).y, 61u);
    EXPECT_EQ(gridFor(7, 31).x, 1u);
    EXPECT_EQ(gridFor(7, 31).y, 1u);
    EXPECT_EQ(gridFor(0, 0).x, 1u);
    EXPECT_EQ(blockSize().x, 32u);
    EXPECT_EQ(blockSize().y, 8u);
    EXPECT_EQ(blockSize().z, 1u);
}

namespace {

// Runs the search over mSize ranks with box counts given per rank (default for ranks not listed).
std::vector<int> ranksMeasured(size_t mSize, float target, const std::map<int, std::pair<int, int>>& counts,
                               std::pair<int, int> fallback, SearchResult* result = nullptr)
{
    std::vector<int> ranks;
    const SearchResult r = thresholdSearch(mSize, target, 0.15f, [&](int sr) {
        ranks.push_back(sr);
        const auto it = counts.find(sr);
        const std::pair<int, int> c = it == counts.end() ? fallback : it->second;
        return dimensionFromCounts(c.first, c.second);
    });
    if (result != nullptr) *result = r;
    return ranks;
}

} // namespace

TEST(Search, FollowsTheBisection)
{
    SearchResult r;
    // Dimension 2 > 1.7: the lower bound moves up to the first rank.
    EXPECT_EQ(ranksMeasured(34080, 1.7f, {}, {100, 400}, &r).at(1), 29819);
    EXPECT_EQ(r.count, 5);
    // ~1.585 is within 0.15 of 1.7: one measurement.
    EXPECT_EQ(ranksMeasured(34080, 1.7f, {}, {100, 300}, &r), std::vector<int>{25560});
    EXPECT_EQ(r.count, 0);
    // At or below the target the upper bound moves down.
    EXPECT_EQ(ranksMeasured(34080, 1.7f, {{25560, {100, 100}}}, {100, 300}, &r), (std::vector<int>{25560, 12780}));
    EXPECT_EQ(r.begin, 0);
    EXPECT_EQ(r.end, 25560);
    // Never within tolerance: exactly six measurements.
    const std::vector<int> never = ranksMeasured(34080, 1.7f, {}, {100, 100}, &r);
    EXPECT_EQ(never.size(), 6u);
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(never.back(), r.sr);
    // Both counts 0: NaN ends the search at once.
    EXPECT_EQ(ranksMeasured(34080, 1.7f, {}, {0, 0}, &r).size(), 1u);
    EXPECT_TRUE(std::isnan(r.temp));
    // Small sizes start at 0.75 × mSize truncated.
    EXPECT_EQ(ranksMeasured(10, 1.7f, {}, {0, 0}).front(), 7);
}

TEST(Search, RanksAheadAreTheRanksEveryWayOfTurningMeasures)
{
    // Dimensions above or below the target by the bits of `turns`: every way the search can go.
    for (const size_t mSize : {size_t(10), size_t(34080), size_t(2667000)}) {
        const int first = thresholdSearchFirstRank(mSize);
        for (int steps = 1; steps <= 6; ++steps) {
            const std::vector<int> ahead = thresholdSearchRanksAhead(0, int(mSize - 1), first, steps);
            EXPECT_EQ(ahead.size(), size_t((1 << steps) - 1));
            std::set<int> reached;
            for (int turns = 0; turns < 64; ++turns) {
                std::vector<SearchResult> states;
                thresholdSearch(mSize, 1.7f, 0.15f, [&](const SearchResult& s) {
                    states.push_back(s);
                    return (turns >> (states.size() - 1) & 1) != 0 ? 2.0f : 1.0f;
                });
                ASSERT_EQ(states.size(), 6u);
                for (int m = 0; m < steps; ++m) reached.insert(states[size_t(m)].sr);
                // From any state, the ranks measured next are among those ahead of it.
                for (size_t m = 0; m < states.size(); ++m) {
                    const SearchResult& s = states[m];
                    const std::vector<int> next = thresholdSearchRanksAhead(s.begin, s.end, s.sr, steps);
                    for (size_t later = m; later < std::min(states.size(), m + size_t(steps)); ++later)
                        EXPECT_NE(std::find(next.begin(), next.end(), states[later].sr), next.end());
                }
            }
            EXPECT_EQ(reached, std::set<int>(ahead.begin(), ahead.end())) << mSize << " steps " << steps;
        }
    }
}

TEST(Search, DistanceEqualToEpsStops)
{
    int measured = 0;
    const SearchResult r = thresholdSearch(1000, 1.5f, 0.25f, [&](int) {
        ++measured;
        return 1.75f;
    });
    EXPECT_EQ(measured, 1);
    EXPECT_EQ(r.count, 0);
}

TEST(Sort, RadixOrderOfSpecialValues)
{
    auto bits = [](uint32_t u) {
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    // In the expected ascending order.
    const std::vector<float> ordered = {bits(0xFFC00000u), bits(0xFF800001u), -inf, -3.5f, -denormal, -0.0f,
                                        0.0f,               denormal,          1.0f, 4.0f,  inf,       bits(0x7F800001u),
                                        bits(0x7FC00000u)};
    std::vector<float> keys;
    for (int rep = 0; rep < 40; ++rep)
        for (size_t k = 0; k < ordered.size(); ++k) keys.push_back(ordered[(k * 5 + rep) % ordered.size()]);
    deviceSortAscending(keys.data(), keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        const float want = ordered[k / 40];
        ASSERT_EQ(std::memcmp(&keys[k], &want, sizeof want), 0) << "position " << k;
    }
}

TEST(Clock, DifferenceAcrossTheWrap)
{
    EXPECT_EQ(ElapsedMilliseconds(0xFFFFFF00u, 0x00000100u, 0), 0x200u);
    EXPECT_EQ(ElapsedMilliseconds(0xFFFFFFF0u, 0x00000010u, 7), 0x19u);
    EXPECT_EQ(ElapsedMilliseconds(100u, 250u, 50), 100u);
    const unsigned int a = GetTickCount();
    const unsigned int b = GetTickCount2();
    EXPECT_LT(b - a, 10000u);
}

TEST(Check, SilentOnSuccess)
{
    testing::internal::CaptureStderr();
    check(cudaSuccess, "cudaGetLastError()", "here.cpp", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Check, ThrowsTheTwoLineReport)
{
    try {
        check(cudaErrorMemoryAllocation, "cudaMalloc(&p, 4)", "src/x.cpp", 42);
        FAIL() << "no exception";
    } catch (const gc::resource_error& e) {
        EXPECT_STREQ(e.what(), "CUDA error at: src/x.cpp:42\nout of memory cudaMalloc(&p, 4)");
    }
    EXPECT_NO_THROW(check(cudaSuccess, "cudaFree(p)", "src/x.cpp", 43));
}

TEST(Pipeline, EveryAllocationFailureNamesItsCallAndLeaksNothing)
{
    // Fail each device allocation of a run in turn, on both backends: each failure names its
    // allocation as written, and the run leaves no buffer behind. The first is the image's.
    const Bgr image = stripesImage(48, 64);
    const gc::ImageView view{image.mat.data, image.mat.rows, image.mat.cols, image.mat.step[0]};
    for (const bool generic : {true, false}) {
        int failures = 0;
        for (int after = 0;; ++after) {
            RunKnobs knobs;
            knobs.genericKernels = generic;
            knobs.failAllocationAfter = after;
            const long before = gcLiveDeviceAllocations();
            try {
                detectWith(view, gc::Options{}, knobs);
                break; // the run made fewer allocations than `after`
            } catch (const gc::resource_error& e) {
                ++failures;
                EXPECT_EQ(std::string(e.what()).rfind("out of memory allocating ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find(" bytes: cudaMalloc("), std::string::npos) << e.what();
                if (generic && after == 0)
                    EXPECT_NE(std::string(e.what()).find("cudaMalloc(&d_imageRGB, sizeof(uchar3) * imgSize)"),
                              std::string::npos);
            }
            EXPECT_EQ(gcLiveDeviceAllocations(), before) << "after " << after;
        }
        EXPECT_GE(failures, generic ? 13 : 2);
    }
}

TEST(Pipeline, ReleasesEveryDeviceBuffer)
{
    for (const Bgr& image : {stripesImage(48, 64), squareImage(100, 130), stripesImage(6, 6), stripesImage(23, 200)}) {
        for (const bool generic : {true, false}) {
            const long before = gcLiveDeviceAllocations();
            RunKnobs knobs;
            knobs.genericKernels = generic;
            const gc::Result r = detectWith(
                gc::ImageView{image.mat.data, image.mat.rows, image.mat.cols, image.mat.step[0]}, gc::Options{}, knobs);
            EXPECT_EQ(gcLiveDeviceAllocations(), before);
            EXPECT_FALSE(r.rough.trace.empty());
            EXPECT_FALSE(r.fine.trace.empty());
            EXPECT_LE(r.rough.trace.size(), 6u);
            EXPECT_LE(r.fine.trace.size(), 6u);
        }
    }
}
