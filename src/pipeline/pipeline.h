// The contour pipeline: processImageCUDA runs the rough stage, its threshold search, the fine stage
// and its search on one staged image (row-major uchar3, blue-green-red) and writes the fine mask,
// (height − kc2) × (width − kc2) bytes, 0 = contour and 255 = background, to "GC.bmp".
#pragma once

#include "gpu/runtime.h"

#include <array>
#include <cstddef>
#include <vector>

// Threads per block of every launch: 32 along columns, 8 along rows.
inline dim3 blockSize() { return dim3(32, 8, 1); }

// Blocks of a launch that covers rows × cols elements; one more than needed in a direction that
// is a multiple of the block, which the kernels' bounds tests absorb.
inline dim3 gridFor(int rows, int cols) { return dim3(unsigned(cols / 32 + 1), unsigned(rows / 8 + 1), 1); }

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

PipelineSizes derivedSizes(size_t height, size_t width, size_t kc2);

// One measurement of a threshold search: the rank and the occupied boxes at edges 8 and 4.
using Measurement = std::array<int, 3>;

// Phases of a run, in order, as timed in PipelineReport::milliseconds.
enum Phase { kEmbeddingAndMetric, kSort, kRoughSearch, kFinePreparation, kFineSearch, kOutput, kPhaseCount };

// What the two searches measured and how long each phase took, for diagnostics, tests and the
// benchmark. A phase's time runs from the end of the one before it, so the set-up between phases
// (allocations, the upload, the weight matrices) is counted with the phase that follows.
struct PipelineReport {
    std::vector<Measurement> rough;
    std::vector<Measurement> fine;
    double milliseconds[kPhaseCount] = {};
};

// Runs the whole detector. Adds the milliseconds spent reading the mask back and writing
// "GC.bmp" to `time`. Returns false when "GC.bmp" could not be written; runtime failures end the
// process through check.
bool processImageCUDA(const uchar3* h_imageRGB, size_t height, size_t width, size_t kc2, float dim_rough,
                      float dim_fine, float eps, int& time, PipelineReport* report = nullptr);

#if !defined(GC_WITH_CUDA)
// Host build only, for tests: how many measurements of the fine search one fine preparation
// answers before the search makes it again (3 unless set; 1 to 4).
void gcSetFineStepsPrepared(int steps);
#endif

// Writes a packed rows × cols 8-bit mask as a single-channel BMP; false when the file could not
// be written.
bool writeMask(const char* path, const unsigned char* mask, int rows, int cols);
