// SPDX-License-Identifier: Apache-2.0
// Host build only: fused, vectorised forms of the kernel sequences that dominate a run, for
// processors with a vector unit that has fused multiply-adds (AVX-512, AVX2 with FMA, NEON on
// AArch64, SVE), the best one chosen at run time. Each gives, bit for bit, what the per-element
// kernels give for the same inputs (tests hold every target to that); the pipeline uses them
// where hostFastPathsAvailable(). Grids are row-major with the row lengths named below.
#pragma once

#include "runtime/runtime.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

bool hostFastPathsAvailable();
// The vector target the fused forms run on, in lower case ("avx512", "avx2", "neon", "sve", …),
// where they run.
const char* hostFastTargetName();
// Every vector target this processor can run the fused forms on, as Highway's target bits, for
// tests that run once per target under hwy::SetSupportedTargetsForTest. Not to be called while
// a run is going on: it switches targets to find them.
std::vector<int64_t> hostVectorTargets();

// The rough strengths, rows × cols reduced pixels of an image whose rows start imageRowBytes bytes
// apart (at least 3 bytes a pixel; rows may have gaps between them): what
// averaging, a zero fill and calculate_derive_metric_optimized leave in metric. The reduced
// embedding is made two rows at a time and never stored whole.
void hostRoughStrength(const uchar3* image, int rows, int cols, size_t imageRowBytes, float* metric);

// Which groups of eight output columns 8g..8g + 7 of the fine grid have a centre in the band: bit
// g % 64 of word groups[r·groupWords + g / 64] for row r. The strengths of the other groups are 0.
// Where strengths are kept, row r's kept groups follow one another in column order from float
// rowStart[r] on (a row's last group may be narrower).
struct FineBand {
    int rows = 0;
    int cols = 0;
    int groupWords = 0;
    std::vector<size_t> rowStart;   // rows + 1 entries
    std::vector<uint64_t> groups;   // rows × groupWords
};

// The fine strengths measured against a few thresholds at once. The level of a strength v is how
// many of `thresholds` (ascending, distinct, none NaN) v is not below: its pixel is a contour at
// thresholds[i] exactly when its level is above i. The boxes of edge 8 (boxRows × boxCols of
// them) and 4 (twice as many each way) are counted by the highest level of their pixels.
constexpr int kMaxFineThresholds = 15;
struct FineLevels {
    std::vector<float> thresholds;
    unsigned char* levels = nullptr; // rows × cols
    int rows = 0;
    int cols = 0;
    int boxRows = 0;
    int boxCols = 0;
    long long boxes8[kMaxFineThresholds + 1] = {};
    long long boxes4[kMaxFineThresholds + 1] = {};
};

// The ascending distinct values, NaN left out, that FineLevels takes as thresholds.
std::vector<float> levelThresholds(std::vector<float> values);

// The fine preparation for a 5 × 5 window, from the image (rows × cols pixels, rows starting
// imageRowBytes bytes apart) and the rough mask (mRows × mCols):
// the strengths that zero-filling the region and the fine strength, imageProcessing1,
// imageProcessing2 and fineContours leave in the (rows − 5) × (cols − 5) grid, measured as
// `levels` asks (its thresholds, levels, boxRows and boxCols set; the rest is filled in). `kept`
// gets the band's groups.
// w1, w2, w3 are the three 25-float windows. The embedding is made a few rows at a time and
// never stored whole; the strengths are not stored unless `keptStrengths` is given, and then
// only as `kept` says.
void hostFineStrength(const uchar3* image, size_t imageRowBytes, int rows, int cols, const unsigned char* roughMask,
                      int mRows, int mCols,
                      const float* w1, const float* w2, const float* w3, FineLevels& levels, FineBand& kept,
                      float* keptStrengths = nullptr);

// A measurement of the search from the levels: at threshold t, NaN or one of the thresholds, the
// numbers of occupied boxes of edge 8 and 4 as hostThresholdAndCount counts them. False for any
// other t.
bool countsAtThreshold(const FineLevels& levels, float t, int counts[2]);

// Rewrites the levels in place as the mask at threshold t (NaN or one of the thresholds).
void levelsToMask(const FineLevels& levels, float t);

// The whole band.rows × band.cols grid of fine strengths, zeros included, from those kept.
void expandKeptStrengths(const float* strengths, const FineBand& band, float* dense);

// One measurement of the threshold search in one pass: mask = threshold(metric) at the value t
// over rows × cols, and the numbers of occupied boxes of edge 8 (boxRows × boxCols of them,
// counts[0]) and edge 4 (2·boxRows × 2·boxCols, counts[1]), as calculating1 and the counts give.
void hostThresholdAndCount(const float* metric, float t, unsigned char* mask, int rows, int cols, int boxRows,
                           int boxCols, int counts[2]);

// Values at ranks of `count` (< 2^32) floats in ascending radix order (what the sorted array
// would hold there), without sorting them: a histogram of the upper 16 bits of every key, made
// once; then, for the ranks asked together, one pass that counts the third byte of the keys in
// their bins and one that counts the last byte. The values must stay in place while ranks are
// asked.
struct RankHistogram {
    const float* values;
    size_t count;
    std::vector<uint32_t> binStart;              // 65537 entries: keys before each upper-16-bit bin
    std::vector<std::pair<size_t, float>> known; // ranks already found
};

RankHistogram makeRankHistogram(const float* values, size_t count);
float valueAtRank(RankHistogram& ranks, size_t rank);
// Finds the values at all these ranks with two passes shared by all of them, for valueAtRank to
// answer from then on.
void findRanks(RankHistogram& ranks, const std::vector<size_t>& wanted);
