// SPDX-License-Identifier: Apache-2.0
// The steps one run of the detector needs from a backend, in the order the run takes them: the
// interface between the run (src/pipeline/) and its backends (src/backends/), below both so that
// includes run one way. Two backends implement it: the per-element kernel launches
// (backends/launches/; the CUDA build, and hosts without a vector form) and the fused host forms
// (backends/fused_host/). The run itself (pipeline/detect.cpp) does not know which one it drives.
#pragma once

#include "runtime/runtime.h"
#include "phases/search.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Sizes of one run, all derived from the image's rows (height) and columns (width).
struct PipelineSizes {
    int N;            // first box edge; the second is N / 2
    size_t imgSize;   // height × width
    size_t mHeight;   // reduced rows, height / 3
    size_t mWidth;    // reduced columns, width / 3
    size_t mSize;     // reduced pixels: rough strengths, rank range of both searches
    size_t tHeight;   // rough box grid at edge N
    size_t tWidth;
    size_t mSize2;    // fine strength and fine mask elements
    size_t pHeight;   // fine box grid at edge N
    size_t pWidth;
};

// The fine stage's window edge; the mask is this much smaller than the image each way.
constexpr size_t kFineWindow = 5;

PipelineSizes derivedSizes(size_t height, size_t width, size_t kc2);

// Switches the tests use; a run of the library takes the defaults.
struct RunKnobs {
    bool genericKernels = false;    // run the per-element kernels even where a fused form exists
    int fineStepsPrepared = 3;      // fused fine search: measurements one fine preparation answers (1 to 4)
    int failAllocationAfter = -1;   // fail the device allocation after this many (−1: never)
};

// One run's input, the caller's pixels (rows of cols blue-green-red pixels, row r starting
// rowBytes bytes after row r − 1) and their sizes, and where its output goes: the fine mask
// (mSize2 bytes) and, when wanted, the fine strengths (mSize2 floats, or null).
struct RunInput {
    const uchar3* pixels;
    size_t rowBytes;
    int rows;
    int cols;
    PipelineSizes sizes;
    unsigned char* mask;
    float* strength;
};

// One measurement: the threshold the mask was cut at and its occupied boxes of edge 8 and 4.
struct BoxCounts {
    float threshold;
    int boxes8;
    int boxes4;
};

class Phases {
public:
    virtual ~Phases() = default;
    // Embedding and metric: the rough strengths of the image reduced by 3 × 3.
    virtual void roughStrengths() = 0;
    // Sort: orders the rough strengths so that the searches' thresholds, the strengths at given
    // ranks of the ascending order, can be had; `firstRanks` are the ranks the searches are
    // likely to ask for first.
    virtual void orderRoughStrengths(const std::vector<int>& firstRanks) = 0;
    // Rough search: the rough mask at the threshold of rank `rank`, and its box counts.
    virtual BoxCounts measureRough(int rank) = 0;
    // Ends the rough search; its final mask stays for the fine stage.
    virtual void endRoughSearch() = 0;
    // Fine preparation: the fine strengths in the band around the rough contours.
    virtual void prepareFine() = 0;
    // Fine search: the fine mask at the threshold of rank s.sr (s as the search stands), and its
    // box counts.
    virtual BoxCounts measureFine(const SearchResult& s) = 0;
    // Ends the fine search: the mask of its last measurement into the run's mask, and the fine
    // strengths into the run's strengths when it asks for them.
    virtual void finish() = 0;
};

// Puts the fine stage's three 5 × 5 weight windows into constMat1..3, once per process.
void ensureFineWindows();

// The backend for this run (src/pipeline/backend.cpp chooses it).
std::unique_ptr<Phases> makePhases(const RunInput& input, const RunKnobs& knobs);

// The per-element kernel launches, available in every build.
std::unique_ptr<Phases> makeKernelPhases(const RunInput& input, const RunKnobs& knobs);
