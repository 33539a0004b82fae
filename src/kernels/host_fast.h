// Host build only: fused, vectorised forms of the kernel sequences that dominate a run, for
// processors with AVX2 and FMA. Each gives, bit for bit, what the per-element kernels give for the
// same inputs (tests hold them to that); the pipeline uses them where hostFastPathsAvailable().
// Grids are row-major with the row lengths named below.
#pragma once

#include "gpu/runtime.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

bool hostFastPathsAvailable();

// The rough strengths, rows × cols reduced pixels of an image with row length imageCols: what
// averaging, a zero fill and calculate_derive_metric_optimized leave in metric. The reduced
// embedding is made two rows at a time and never stored whole.
void hostRoughStrength(const uchar3* image, int rows, int cols, int imageCols, float* metric);

// The first measurement of a search, made while its strengths are written: the mask at
// `threshold` and the occupied boxes of edge 8 (boxRows × boxCols) and 4, as
// hostThresholdAndCount gives them.
struct FirstMeasurement {
    float threshold;
    unsigned char* mask;
    int boxRows;
    int boxCols;
    int counts[2];
};

// Where hostFineStrength keeps the fine strengths: only the groups of eight output columns
// 8g..8g + 7 that have a centre in the band, row by row and in column order, row r's from float
// rowStart[r] on (a row's last group may be narrower). Bit g % 64 of word
// groups[r·groupWords + g / 64] tells whether row r keeps group g. Every strength not kept is 0.
struct FineBand {
    int rows = 0;
    int cols = 0;
    int groupWords = 0;
    std::vector<size_t> rowStart;   // rows + 1 entries
    std::vector<uint64_t> groups;   // rows × groupWords
};

// The fine preparation for a 5 × 5 window: the strengths that zero-filling the region and the
// fine strength, imageProcessing1, imageProcessing2 on the rough mask and fineContours leave in
// the (rows − 5) × (cols − 5) grid, kept in fineMetric (at most that many floats) as `kept`
// says. The embedding is made a few rows at a time and never stored whole; the band is derived
// from the rough mask (mRows × mCols) row by row. w1, w2, w3 are the three 25-float windows.
// With `first`, also makes that measurement on the strengths.
void hostFineStrength(const uchar3* image, int rows, int cols, const unsigned char* roughMask, int mRows, int mCols,
                      const float* w1, const float* w2, const float* w3, float* fineMetric, FineBand& kept,
                      FirstMeasurement* first = nullptr);

// hostThresholdAndCount on fine strengths kept as `kept` says; the mask is kept.rows × kept.cols.
void hostThresholdAndCountKept(const float* strengths, const FineBand& kept, float t, unsigned char* mask, int boxRows,
                               int boxCols, int counts[2]);

// The whole kept.rows × kept.cols grid of fine strengths, zeros included.
void expandKeptStrengths(const float* strengths, const FineBand& kept, float* dense);

// One measurement of the threshold search in one pass: mask = threshold(metric) at the value t
// over rows × cols, and the numbers of occupied boxes of edge 8 (boxRows × boxCols of them,
// counts[0]) and edge 4 (2·boxRows × 2·boxCols, counts[1]), as calculating1 and the counts give.
void hostThresholdAndCount(const float* metric, float t, unsigned char* mask, int rows, int cols, int boxRows,
                           int boxCols, int counts[2]);

// Values at ranks of `count` floats in ascending radix order (what the sorted array would hold
// there), without sorting them: a histogram of the upper 16 bits of every key, made once, and
// for each rank asked, one pass that finds the lower 16 bits among the keys of its bin. The
// values must stay in place while ranks are asked.
struct RankHistogram {
    const float* values;
    size_t count;
    std::vector<size_t> binStart;                // 65537 entries: keys before each upper-16-bit bin
    std::vector<std::pair<size_t, float>> known; // ranks already found
};

RankHistogram makeRankHistogram(const float* values, size_t count);
float valueAtRank(RankHistogram& ranks, size_t rank);
