// processImageCUDA: sizes, device buffers, the five phases (embedding and metric, sort, rough
// search, fine preparation, fine search) and the output step. Every image-like buffer is
// row-major with no gap between rows; each kernel gets its row length explicitly.
#include "pipeline/pipeline.h"

#include "driver/clock.h"
#include "gpu/CUDA_common.h"
#include "gpu/device_algorithms.h"
#include "gpu/launch.h"
#include "kernels/embedding.h"
#include "kernels/fine_metric.h"
#if GC_HOST_KERNELS
#include "kernels/host_fast.h"
#endif
#include "kernels/masks.h"
#include "kernels/metric.h"
#include "numerics/numerics.h"
#include "pipeline/search.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <memory>

typedef unsigned char uchar;

PipelineSizes derivedSizes(size_t height, size_t width, size_t kc2)
{
    PipelineSizes s;
    s.N = 8;
    s.imgSize = height * width;
    s.mHeight = height / 3;
    s.mWidth = width / 3;
    s.mSize = s.mHeight * s.mWidth;
    s.tHeight = s.mHeight / s.N;
    s.tWidth = s.mWidth / s.N;
    s.mSize2 = (height - kc2) * (width - kc2);
    s.pWidth = (width - kc2) / s.N;
    s.pHeight = (height - kc2) / s.N;
    return s;
}

float dimensionFromCounts(int count8, int count4)
{
    const int N = 8;
    const std::vector<float> y = {static_cast<float>(std::log(static_cast<double>(count8))),
                                  static_cast<float>(std::log(static_cast<double>(count4)))};
    const std::vector<float> x = {static_cast<float>(std::log(1.0 / N)), static_cast<float>(std::log(1.0 / (N / 2)))};
    return NormalEquations2d(y, x)[0];
}

namespace {

// The buffers one search works on: a strength map, its mask and the two box grids.
struct SearchBuffers {
    const float* metric;
    const float* sorted;
    uchar* mask;
    int rows;
    int cols;
    int* boxes;      // edge N, boxRows × boxCols
    int* boxesHalf;  // edge N / 2, 2·boxRows × 2·boxCols
    int boxRows;
    int boxCols;
#if GC_HOST_KERNELS
    RankHistogram* ranks = nullptr; // the thresholds, in place of `sorted`, when set
#endif
};

#if GC_HOST_KERNELS
// Below this many rough strengths sorting them is cheaper than the rank histograms.
constexpr size_t kRankHistogramMinimum = size_t(1) << 15;
#endif

int countMarkedBoxes(const int* boxes, size_t count)
{
    return static_cast<int>(deviceCount(boxes, count, 1));
}

// Thresholds at rank sr, marks the occupied boxes at edges N and N / 2, counts them into res and
// returns the dimension fitted through the two counts.
float measureDimension(const SearchBuffers& b, int sr, int N, int* res)
{
#if GC_HOST_KERNELS
    if (N == 8 && hostFastPathsAvailable()) {
        const float t = b.ranks != nullptr ? valueAtRank(*b.ranks, size_t(sr)) : b.sorted[sr];
        hostThresholdAndCount(b.metric, t, b.mask, b.rows, b.cols, b.boxRows, b.boxCols, res);
        return dimensionFromCounts(res[0], res[1]);
    }
#endif
    launchKernel<threshold>(gridFor(b.rows, b.cols), blockSize(), b.metric, b.sorted, b.mask, b.rows, b.cols, sr);
    cudaDeviceSynchronize();

    launchKernel<calculatingInt>(gridFor(b.boxRows, b.boxCols), blockSize(), b.boxes, b.boxRows, b.boxCols);
    cudaDeviceSynchronize();
    launchKernel<calculating1>(gridFor(b.rows, b.cols), blockSize(), static_cast<const uchar*>(b.mask), b.boxes, b.cols,
                               b.boxRows, b.boxCols, N);
    cudaDeviceSynchronize();
    res[0] = countMarkedBoxes(b.boxes, size_t(b.boxRows) * size_t(b.boxCols));

    const int rows2 = 2 * b.boxRows;
    const int cols2 = 2 * b.boxCols;
    launchKernel<calculatingInt>(gridFor(rows2, cols2), blockSize(), b.boxesHalf, rows2, cols2);
    cudaDeviceSynchronize();
    launchKernel<calculating1>(gridFor(b.rows, b.cols), blockSize(), static_cast<const uchar*>(b.mask), b.boxesHalf,
                               b.cols, rows2, cols2, N / 2);
    cudaDeviceSynchronize();
    res[1] = countMarkedBoxes(b.boxesHalf, size_t(rows2) * size_t(cols2));

    return dimensionFromCounts(res[0], res[1]);
}

SearchResult runSearch(const SearchBuffers& b, size_t mSize, float target, float eps, int N, int* res,
                       std::vector<Measurement>* trace)
{
    return thresholdSearch(mSize, target, eps, [&](int sr) {
        const float temp = measureDimension(b, sr, N, res);
        if (trace != nullptr) trace->push_back(Measurement{sr, res[0], res[1]});
        return temp;
    });
}

#if GC_HOST_KERNELS
// How many measurements of the fine search one fused fine preparation answers. Four steps make
// 15 thresholds, as many as the levels take.
constexpr int kMaxFineStepsPrepared = 4;
static_assert((1 << kMaxFineStepsPrepared) - 1 <= kMaxFineThresholds, "levels for every prepared threshold");
int fineStepsPrepared = 3;
#endif

// Wall-clock phase times for the report, when one is asked for.
struct PhaseClock {
    PipelineReport* report;
    std::chrono::steady_clock::time_point last;
};

// Ends `phase`: its time runs from the end of the phase before.
void lap(PhaseClock& clock, Phase phase)
{
    if (clock.report == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    clock.report->milliseconds[phase] = std::chrono::duration<double, std::milli>(now - clock.last).count();
    clock.last = now;
}

// Closes a phase: wait for its end, then surface any failure of its unchecked calls and launches.
void endPhase(cudaEvent_t stop)
{
    cudaEventRecord(stop, 0);
    cudaEventSynchronize(stop);
    cudaDeviceSynchronize();
    checkCudaErrors(cudaGetLastError());
}

} // namespace

bool processImageCUDA(const uchar3* h_imageRGB, size_t height, size_t width, size_t kc2, float dim_rough,
                      float dim_fine, float eps, int& time, PipelineReport* report)
{
    PhaseClock phaseClock{report, std::chrono::steady_clock::now()};
    const PipelineSizes sizes = derivedSizes(height, width, kc2);
    const int N = sizes.N;
    int res[2] = {0, 0};
    const size_t imgSize = sizes.imgSize;
    const size_t mHeight = sizes.mHeight;
    const size_t mWidth = sizes.mWidth;
    const size_t mSize = sizes.mSize;
    const size_t tHeight = sizes.tHeight;
    const size_t tWidth = sizes.tWidth;

    // Sizes as the kernels take them: cut to 32 bits, fine sizes as differences of the cut values.
    const int iHeight = static_cast<int>(height);
    const int iWidth = static_cast<int>(width);
    const int iKc2 = static_cast<int>(kc2);
    const int fineRows = iHeight - iKc2;
    const int fineCols = iWidth - iKc2;
    const int iMHeight = static_cast<int>(mHeight);
    const int iMWidth = static_cast<int>(mWidth);

    cudaSetDevice(0);
    checkCudaErrors(cudaGetLastError());
    cudaEvent_t start;
    cudaEvent_t stop;
    checkCudaErrors(cudaEventCreate(&start));
    checkCudaErrors(cudaEventCreate(&stop));

    uchar3* d_imageRGB = nullptr;
    float3* d_averImage = nullptr;
    float* devContMatr = nullptr;
    float* devContMatr2 = nullptr;
    uchar* d_out = nullptr;
    int* d_temp1 = nullptr;
    int* d_temp2 = nullptr;
    checkCudaErrors(cudaMalloc(&d_imageRGB, sizeof(uchar3) * imgSize));
    checkCudaErrors(cudaMalloc(&d_averImage, sizeof(float3) * mSize));
    checkCudaErrors(cudaMalloc((void**)&devContMatr, sizeof(float) * mSize));
    checkCudaErrors(cudaMalloc((void**)&devContMatr2, sizeof(float) * mSize));
    checkCudaErrors(cudaMalloc((void**)&d_out, sizeof(uchar) * mSize));
    checkCudaErrors(cudaMalloc((void**)&d_temp1, sizeof(int) * tWidth * tHeight));
    checkCudaErrors(cudaMalloc((void**)&d_temp2, sizeof(int) * 4 * tWidth * tHeight));

#if GC_HOST_KERNELS
    // Device memory is host memory here: the kernels read the staged pixels in place, and the
    // upload would only copy them.
    const uchar3* const pixels = h_imageRGB;
#else
    checkCudaErrors(cudaMemcpy(d_imageRGB, h_imageRGB, sizeof(uchar3) * imgSize, cudaMemcpyHostToDevice));
    const uchar3* const pixels = d_imageRGB;
#endif

    // Embedding and metric.
    cudaEventRecord(start, 0);
#if GC_HOST_KERNELS
    if (hostFastPathsAvailable()) {
        // One fused pass; the reduced embedding is never stored whole.
        hostRoughStrength(pixels, iMHeight, iMWidth, iWidth, devContMatr);
    } else
#endif
    {
        launchKernel<averaging>(gridFor(iMHeight, iMWidth), blockSize(), pixels, d_averImage, iMHeight, iMWidth, iWidth);
        deviceFill(devContMatr, mSize, 0.0f);
        launchKernel<calculate_derive_metric_optimized>(gridFor(iMHeight, iMWidth), blockSize(), devContMatr,
                                                        static_cast<const float3*>(d_averImage), iMHeight, iMWidth);
    }
    cudaDeviceSynchronize();
    endPhase(stop);
    lap(phaseClock, kEmbeddingAndMetric);

    // Sort.
    cudaEventRecord(start, 0);
#if GC_HOST_KERNELS
    std::unique_ptr<RankHistogram> ranks;
    if (hostFastPathsAvailable() && mSize >= kRankHistogramMinimum) {
        // The searches ask for a few ranks of the order only: they are found from histograms of
        // the strengths, in place, instead of sorting a copy of them all. The strengths then stay
        // until the fine search is over.
        ranks.reset(new RankHistogram(makeRankHistogram(devContMatr, mSize)));
        // The ranks both searches measure first, found together.
        const int first = thresholdSearchFirstRank(mSize);
        const std::vector<int> ahead =
            thresholdSearchRanksAhead(0, static_cast<int>(mSize - 1), first, fineStepsPrepared);
        findRanks(*ranks, std::vector<size_t>(ahead.begin(), ahead.end()));
    } else
#endif
    {
        deviceCopy(devContMatr, mSize, devContMatr2);
        deviceSortAscending(devContMatr2, mSize);
    }
    endPhase(stop);
    lap(phaseClock, kSort);

    // Rough search.
    cudaEventRecord(start, 0);
    SearchBuffers rough{devContMatr, devContMatr2, d_out, iMHeight, iMWidth, d_temp1, d_temp2,
                        static_cast<int>(tHeight), static_cast<int>(tWidth)};
#if GC_HOST_KERNELS
    rough.ranks = ranks.get();
#endif
    runSearch(rough, mSize, dim_rough, eps, N, res, report != nullptr ? &report->rough : nullptr);
    endPhase(stop);
    lap(phaseClock, kRoughSearch);

    cudaFree(d_temp1);
    cudaFree(d_temp2);
    cudaFree(d_averImage);
#if GC_HOST_KERNELS
    if (ranks == nullptr)
#endif
    {
        cudaFree(devContMatr);
        devContMatr = nullptr;
    }

    // Weight matrices into constant memory.
    const int fineSize = iKc2 * iKc2;
    float* new_mat = new float[fineSize];
    float* fmat0 = new float[fineSize];
    float* fmat1 = new float[fineSize];
    float* fmat2 = new float[fineSize];
    float* fmat3 = new float[fineSize];
    float* fmat4 = new float[fineSize];
    float* fmat5 = new float[fineSize];
    genericMatr(new_mat, fmat0, fmat1, fmat2, fmat3, fmat4, fmat5, iKc2);
    cudaMemcpyToSymbol(constMat1, fmat1, sizeof(float) * fineSize, 0, cudaMemcpyHostToDevice);
    cudaMemcpyToSymbol(constMat2, fmat2, sizeof(float) * fineSize, 0, cudaMemcpyHostToDevice);
    cudaMemcpyToSymbol(constMat3, fmat3, sizeof(float) * fineSize, 0, cudaMemcpyHostToDevice);
    delete[] new_mat;
    delete[] fmat0;
    delete[] fmat1;
    delete[] fmat2;
    delete[] fmat3;
    delete[] fmat4;
    delete[] fmat5;

    const size_t mSize2 = sizes.mSize2;
    const size_t pWidth = sizes.pWidth;
    const size_t pHeight = sizes.pHeight;

    float3* d_fullImage = nullptr;
    int* tempFineContours = nullptr;
    float* devFineContours = nullptr;
    checkCudaErrors(cudaMalloc(&d_fullImage, sizeof(float3) * (width + kc2) * (height + kc2)));
    checkCudaErrors(cudaMalloc((void**)&tempFineContours, sizeof(int) * imgSize));
    checkCudaErrors(cudaMalloc((void**)&devFineContours, sizeof(float) * mSize2));

    uchar* finalFineContours = nullptr;
    int* d_temp3 = nullptr;
    int* d_temp4 = nullptr;
    bool fineSearchBuffersAllocated = false;
    auto allocateFineSearchBuffers = [&]() {
        fineSearchBuffersAllocated = true;
        checkCudaErrors(cudaMalloc((void**)&finalFineContours, sizeof(uchar) * mSize2));
        checkCudaErrors(cudaMalloc((void**)&d_temp3, sizeof(int) * pWidth * pHeight));
        checkCudaErrors(cudaMalloc((void**)&d_temp4, sizeof(int) * 4 * pWidth * pHeight));
    };
#if GC_HOST_KERNELS
    const bool fusedFine = iKc2 == 5 && N == 8 && hostFastPathsAvailable();
    // The fused fine preparation measures the strengths against every threshold the fine search
    // can ask for in its next few measurements, writing their levels where the fine mask goes; it
    // stores no strengths. It runs again from the image should the search go further.
    FineLevels fineLevels;
    FineBand fineBand;
    auto prepareFine = [&](const SearchResult& s) {
        const int steps = std::max(1, std::min(fineStepsPrepared, 6 - s.count));
        const std::vector<int> ahead = thresholdSearchRanksAhead(s.begin, s.end, s.sr, steps);
        std::vector<float> values;
        if (ranks != nullptr) findRanks(*ranks, std::vector<size_t>(ahead.begin(), ahead.end()));
        for (const int rank : ahead)
            values.push_back(ranks != nullptr ? valueAtRank(*ranks, size_t(rank)) : devContMatr2[rank]);
        fineLevels.thresholds = levelThresholds(values);
        fineLevels.levels = finalFineContours;
        fineLevels.boxRows = static_cast<int>(pHeight);
        fineLevels.boxCols = static_cast<int>(pWidth);
        hostFineStrength(pixels, iHeight, iWidth, d_out, iMHeight, iMWidth, constMat1, constMat2, constMat3,
                         fineLevels, fineBand);
    };
    if (fusedFine) allocateFineSearchBuffers();
#endif

    // Fine preparation. Each release waits for the device, so the buffers read by the launch just
    // before it are no longer in use.
    cudaEventRecord(start, 0);
#if GC_HOST_KERNELS
    if (fusedFine) {
        // One fused pass from the image and the rough mask; the embedding, the region mask and the
        // strengths are never stored whole. The rough mask stays while the search may need it.
        prepareFine(SearchResult{0, static_cast<int>(mSize - 1), thresholdSearchFirstRank(mSize), 0, 0.0f});
        cudaFree(d_imageRGB);
    } else
#endif
    {
        launchKernel<calculatingInt>(gridFor(iHeight, iWidth), blockSize(), tempFineContours, iHeight, iWidth);
        launchKernel<calculatingFloat>(gridFor(fineRows, fineCols), blockSize(), devFineContours, fineRows, fineCols);
        launchKernel<imageProcessing1>(gridFor(iHeight, iWidth), blockSize(), pixels,
                                       d_fullImage, iHeight, iWidth);
        cudaFree(d_imageRGB);
        launchKernel<imageProcessing2>(gridFor(iMHeight, iMWidth), blockSize(), static_cast<const uchar*>(d_out),
                                       tempFineContours, iMHeight, iMWidth, iWidth);
        cudaFree(d_out);
        d_out = nullptr;
        launchKernel<fineContours>(gridFor(iHeight, iWidth), blockSize(), devFineContours,
                                   static_cast<const int*>(tempFineContours), static_cast<const float3*>(d_fullImage),
                                   iHeight, iWidth, iKc2);
    }
    cudaEventRecord(stop, 0);
    cudaEventSynchronize(stop);
    cudaFree(tempFineContours);
    cudaFree(d_fullImage);
    checkCudaErrors(cudaGetLastError());
    lap(phaseClock, kFinePreparation);

    if (!fineSearchBuffersAllocated) allocateFineSearchBuffers();

    // Fine search: the fine strengths cut at ranks of the sorted rough strengths.
    cudaEventRecord(start, 0);
    std::vector<Measurement>* const fineTrace = report != nullptr ? &report->fine : nullptr;
#if GC_HOST_KERNELS
    if (fusedFine) {
        // Each measurement from the levels; the mask is written once, at the search's last.
        float last = 0.0f;
        thresholdSearch(mSize, dim_fine, eps, [&](const SearchResult& s) {
            const float t = ranks != nullptr ? valueAtRank(*ranks, size_t(s.sr)) : devContMatr2[s.sr];
            if (!countsAtThreshold(fineLevels, t, res)) {
                prepareFine(s);
                // t is now among the thresholds prepared for.
                countsAtThreshold(fineLevels, t, res);
            }
            last = t;
            if (fineTrace != nullptr) fineTrace->push_back(Measurement{s.sr, res[0], res[1]});
            return dimensionFromCounts(res[0], res[1]);
        });
        levelsToMask(fineLevels, last);
        cudaFree(d_out);
        d_out = nullptr;
    } else
#endif
    {
        SearchBuffers fine{devFineContours, devContMatr2, finalFineContours, fineRows, fineCols, d_temp3, d_temp4,
                           static_cast<int>(pHeight), static_cast<int>(pWidth)};
#if GC_HOST_KERNELS
        fine.ranks = ranks.get();
#endif
        runSearch(fine, mSize, dim_fine, eps, N, res, fineTrace);
    }
    endPhase(stop);
    lap(phaseClock, kFineSearch);

    // Output step, timed apart from the run.
    const int start2 = static_cast<int>(GetTickCount2());
#if GC_HOST_KERNELS
    const uchar* const contMatrResFine = finalFineContours; // already in host memory
#else
    std::unique_ptr<uchar[]> contMatrResFineOwner(new uchar[mSize2]);
    uchar* contMatrResFine = contMatrResFineOwner.get();
    checkCudaErrors(cudaMemcpy(contMatrResFine, finalFineContours, mSize2 * sizeof(uchar), cudaMemcpyDeviceToHost));
#endif
    const bool written = writeMask("GC.bmp", contMatrResFine, fineRows, fineCols);
    time += static_cast<int>(GetTickCount2() - static_cast<unsigned int>(start2));
    lap(phaseClock, kOutput);

    cudaFree(devFineContours);
    cudaFree(finalFineContours);
    cudaFree(d_temp3);
    cudaFree(d_temp4);
    cudaFree(devContMatr2);
    cudaFree(devContMatr);
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    return written;
}

#if GC_HOST_KERNELS
void gcSetFineStepsPrepared(int steps) { fineStepsPrepared = std::min(std::max(1, steps), kMaxFineStepsPrepared); }
#endif
