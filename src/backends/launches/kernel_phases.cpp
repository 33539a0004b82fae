// SPDX-License-Identifier: Apache-2.0
// The run's steps as launch sequences of the per-element kernels: what the CUDA build runs, and
// the host build on processors without a fused form. Every image-like buffer is row-major with
// no gap between rows; each kernel gets its row length explicitly. Each phase ends by waiting for
// the device and surfacing any failure of its unchecked calls and launches.
#include "phases/phases.h"

#include "runtime/CUDA_common.h"
#include "runtime/device_algorithms.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"
#include "kernels/embedding.h"
#include "kernels/fine_metric.h"
#include "kernels/masks.h"
#include "kernels/metric.h"
#include "numerics/numerics.h"

#include <mutex>

// Runs one image through a coarse and then a fine contour search on the device, holding the
// buffers that link the steps. The constructor uploads the pixels, roughStrengths computes
// strengths at a third of the size, and orderRoughStrengths sorts a copy of them. That sorted copy
// is the threshold table for both searches. Masks pass forward the same way: the one left by the
// last measureRough call feeds prepareFine, and the one left by the last measureFine call is what
// finish copies out. The phases must therefore run in that order, with endRoughSearch between the
// two searches.
typedef unsigned char uchar;

// Every division drops its remainder. With height 480, width 640 and kc2 10, the reduced plane is
// 160 x 213, its edge-8 boxes are 20 x 26, mSize2 is 470 * 630 = 296100 and the fine boxes are 58
// x 78. The subtractions are unsigned, so height and width must be at least kc2 or the sizes wrap
// to huge values.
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

void ensureFineWindows()
{
    // The windows never change, so every run shares one upload, made by whichever run comes first.
    static std::once_flag once;
    // Runs that arrive together block here until the first one has finished the upload. If an
    // exception leaves the lambda, the flag stays unset and the next caller tries again.
    std::call_once(once, [] {
        const int kc2 = int(kFineWindow);
        float new_mat[kFineWindow * kFineWindow];
        float fmat[6][kFineWindow * kFineWindow];
        // Of the seven arrays passed, only fmat[1], fmat[2] and fmat[3] go to the device; the rest
        // are host scratch that ends with the lambda.
        genericMatr(new_mat, fmat[0], fmat[1], fmat[2], fmat[3], fmat[4], fmat[5], kc2);
        const size_t bytes = sizeof(float) * kFineWindow * kFineWindow;
        checkCudaErrors(cudaMemcpyToSymbol(constMat1, fmat[1], bytes, 0, cudaMemcpyHostToDevice));
        checkCudaErrors(cudaMemcpyToSymbol(constMat2, fmat[2], bytes, 0, cudaMemcpyHostToDevice));
        checkCudaErrors(cudaMemcpyToSymbol(constMat3, fmat[3], bytes, 0, cudaMemcpyHostToDevice));
    });
}

namespace {

// Records `stop`, waits for it and the device, then surfaces any failure of the phase's
// unchecked calls and launches.
void endPhase(cudaEvent_t stop)
{
    cudaEventRecord(stop, 0);
    cudaEventSynchronize(stop);
    cudaDeviceSynchronize();
    // This has to follow the waits, because a kernel that fails while running is reported only
    // once the device has caught up. The call also clears the stored error, so the next phase
    // doesn't report it again.
    checkCudaErrors(cudaGetLastError());
}

// Owns one CUDA event for the lifetime of the object. Copying is deleted because two owners would
// destroy the same handle.
struct Event {
    cudaEvent_t e = nullptr;
    Event(const char* call, const char* file, int line) { check(cudaEventCreate(&e), call, file, line); }
    ~Event()
    {
        if (e != nullptr) cudaEventDestroy(e);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

class KernelPhases final : public Phases {
public:
    // The pixels are copied to the device here and their pointer is not kept. The mask and
    // strength pointers are kept and written only in finish, so the caller's memory must stay
    // valid until then.
    KernelPhases(const RunInput& input, const RunKnobs& knobs)
        : s_(input.sizes), mask_(input.mask), strength_(input.strength), memory_{knobs.failAllocationAfter}, deviceSelected_(selectDevice()),
          start_("cudaEventCreate(&start)", __FILE__, __LINE__), stop_("cudaEventCreate(&stop)", __FILE__, __LINE__)
    {
        iHeight_ = input.rows;
        iWidth_ = input.cols;
        // The same subtraction as in derivedSizes: fineRows_ * fineCols_ has to equal s_.mSize2,
        // since the fine buffers are allocated by one and the launches are sized by the other.
        fineRows_ = iHeight_ - int(kFineWindow);
        fineCols_ = iWidth_ - int(kFineWindow);
        iMHeight_ = static_cast<int>(s_.mHeight);
        iMWidth_ = static_cast<int>(s_.mWidth);
        const size_t imgSize = s_.imgSize;
        const size_t mSize = s_.mSize;
        const size_t tWidth = s_.tWidth;
        const size_t tHeight = s_.tHeight;
        d_imageRGB_ = GC_ALLOCATE(memory_, uchar3, imgSize, "cudaMalloc(&d_imageRGB, sizeof(uchar3) * imgSize)");
        d_averImage_ = GC_ALLOCATE(memory_, float3, mSize, "cudaMalloc(&d_averImage, sizeof(float3) * mSize)");
        devContMatr_ = GC_ALLOCATE(memory_, float, mSize, "cudaMalloc((void**)&devContMatr, sizeof(float) * mSize)");
        devContMatr2_ =
            GC_ALLOCATE(memory_, float, mSize, "cudaMalloc((void**)&devContMatr2, sizeof(float) * mSize)");
        d_out_ = GC_ALLOCATE(memory_, uchar, mSize, "cudaMalloc((void**)&d_out, sizeof(uchar) * mSize)");
        d_temp1_ = GC_ALLOCATE(memory_, int, tWidth * tHeight,
                               "cudaMalloc((void**)&d_temp1, sizeof(int) * tWidth * tHeight)");
        // Halving the box edge doubles the boxes both ways, hence four times the count: 20 x 26 =
        // 520 boxes of edge 8 become 40 x 52 = 2080 of edge 4.
        d_temp2_ = GC_ALLOCATE(memory_, int, 4 * tWidth * tHeight,
                               "cudaMalloc((void**)&d_temp2, sizeof(int) * 4 * tWidth * tHeight)");
        uchar3* const d_imageRGB = d_imageRGB_.get();
        const uchar3* const h_imageRGB = input.pixels;
        const size_t rowBytes = sizeof(uchar3) * size_t(iWidth_);
        // A row of 640 pixels packs into 1920 bytes. If the caller's rows are 2048 bytes apart,
        // the 2D copy skips the last 128 bytes of each.
        if (input.rowBytes == rowBytes) {
            checkCudaErrors(cudaMemcpy(d_imageRGB, h_imageRGB, sizeof(uchar3) * imgSize, cudaMemcpyHostToDevice));
        } else {
            // The kernels read packed rows: a view with gaps between its rows is packed on the way.
            checkCudaErrors(cudaMemcpy2D(d_imageRGB, rowBytes, h_imageRGB, input.rowBytes, rowBytes, size_t(iHeight_),
                                         cudaMemcpyHostToDevice));
        }
    }

    void roughStrengths() override
    {
        cudaEventRecord(start_.e, 0);
        launchKernel<averaging>(gridFor(iMHeight_, iMWidth_), blockSize(), static_cast<const uchar3*>(d_imageRGB_.get()),
                                d_averImage_.get(), iMHeight_, iMWidth_, iWidth_);
        // Gives every element a defined value first, so one the next kernel might leave unwritten
        // counts as 0 in the sort over all mSize elements.
        deviceFill(devContMatr_.get(), s_.mSize, 0.0f);
        launchKernel<calculate_derive_metric_optimized>(gridFor(iMHeight_, iMWidth_), blockSize(), devContMatr_.get(),
                                                        static_cast<const float3*>(d_averImage_.get()), iMHeight_,
                                                        iMWidth_);
        cudaDeviceSynchronize();
        endPhase(stop_.e);
    }

    // Sorts a copy because measureRough still needs the strengths at their pixel positions. The
    // argument is ignored: after a full sort, any rank can be read directly.
    void orderRoughStrengths(const std::vector<int>&) override
    {
        cudaEventRecord(start_.e, 0);
        deviceCopy(devContMatr_.get(), s_.mSize, devContMatr2_.get());
        deviceSortAscending(devContMatr2_.get(), s_.mSize);
        endPhase(stop_.e);
        cudaEventRecord(start_.e, 0); // the rough search's phase starts here
    }

    // The sorted rough strength at `rank`, read back from the device.
    float thresholdAt(int rank)
    {
        float t = 0.0f;
        // The rank is a zero-based index into ascending order, so it must lie in 0 to mSize - 1;
        // with 34080 strengths, rank 34079 is the largest.
        checkCudaErrors(cudaMemcpy(&t, devContMatr2_.get() + rank, sizeof(float), cudaMemcpyDeviceToHost));
        return t;
    }

    // Each call overwrites d_out_, so the last rank measured decides the mask that the fine stage
    // starts from.
    BoxCounts measureRough(int rank) override
    {
        return measure(devContMatr_.get(), d_out_.get(), iMHeight_, iMWidth_, d_temp1_.get(), d_temp2_.get(),
                       static_cast<int>(s_.tHeight), static_cast<int>(s_.tWidth), rank);
    }

    // Frees what only the rough search used before prepareFine allocates its larger planes. The
    // image, d_out_ and the sorted strengths stay, as later phases read them.
    void endRoughSearch() override
    {
        endPhase(stop_.e);
        d_temp1_.release();
        d_temp2_.release();
        d_averImage_.release();
        devContMatr_.release();
    }

    // Can run only once per object, since it releases the uploaded image and the rough mask as
    // soon as they have been used.
    void prepareFine() override
    {
        ensureFineWindows();
        const size_t imgSize = s_.imgSize;
        const size_t mSize2 = s_.mSize2;
        const size_t width = size_t(iWidth_);
        const size_t height = size_t(iHeight_);
        const size_t kc2 = kFineWindow;
        DeviceBuffer<float3> d_fullImage = GC_ALLOCATE(memory_, float3, (width + kc2) * (height + kc2),
                                                       "cudaMalloc(&d_fullImage, sizeof(float3) * (width + kc2) * (height + kc2))");
        DeviceBuffer<int> tempFineContours =
            GC_ALLOCATE(memory_, int, imgSize, "cudaMalloc((void**)&tempFineContours, sizeof(int) * imgSize)");
        devFineContours_ =
            GC_ALLOCATE(memory_, float, mSize2, "cudaMalloc((void**)&devFineContours, sizeof(float) * mSize2)");

        // Each release waits for the device, so the buffers read by the launch just before it are
        // no longer in use.
        cudaEventRecord(start_.e, 0);
        launchKernel<calculatingInt>(gridFor(iHeight_, iWidth_), blockSize(), tempFineContours.get(), iHeight_, iWidth_);
        launchKernel<calculatingFloat>(gridFor(fineRows_, fineCols_), blockSize(), devFineContours_.get(), fineRows_,
                                       fineCols_);
        launchKernel<imageProcessing1>(gridFor(iHeight_, iWidth_), blockSize(),
                                       static_cast<const uchar3*>(d_imageRGB_.get()), d_fullImage.get(), iHeight_,
                                       iWidth_);
        d_imageRGB_.release();
        launchKernel<imageProcessing2>(gridFor(iMHeight_, iMWidth_), blockSize(), static_cast<const uchar*>(d_out_.get()),
                                       tempFineContours.get(), iMHeight_, iMWidth_, iWidth_);
        d_out_.release();
        launchKernel<fineContours>(gridFor(iHeight_, iWidth_), blockSize(), devFineContours_.get(),
                                   static_cast<const int*>(tempFineContours.get()),
                                   static_cast<const float3*>(d_fullImage.get()), iHeight_, iWidth_, int(kc2));
        cudaEventRecord(stop_.e, 0);
        cudaEventSynchronize(stop_.e);
        // Both temporaries go before the fine mask and box buffers are allocated, so the two
        // groups never occupy device memory together.
        tempFineContours.release();
        d_fullImage.release();
        checkCudaErrors(cudaGetLastError());

        const size_t pWidth = s_.pWidth;
        const size_t pHeight = s_.pHeight;
        finalFineContours_ =
            GC_ALLOCATE(memory_, uchar, mSize2, "cudaMalloc((void**)&finalFineContours, sizeof(uchar) * mSize2)");
        d_temp3_ = GC_ALLOCATE(memory_, int, pWidth * pHeight,
                               "cudaMalloc((void**)&d_temp3, sizeof(int) * pWidth * pHeight)");
        d_temp4_ = GC_ALLOCATE(memory_, int, 4 * pWidth * pHeight,
                               "cudaMalloc((void**)&d_temp4, sizeof(int) * 4 * pWidth * pHeight)");
        cudaEventRecord(start_.e, 0); // the fine search's phase starts here
    }

    // The rank s.sr indexes the sorted rough strengths, not the fine ones, so it is bounded by
    // mSize although the plane being thresholded has mSize2 elements.
    BoxCounts measureFine(const SearchResult& s) override
    {
        return measure(devFineContours_.get(), finalFineContours_.get(), fineRows_, fineCols_, d_temp3_.get(),
                       d_temp4_.get(), static_cast<int>(s_.pHeight), static_cast<int>(s_.pWidth), s.sr);
    }

    void finish() override
    {
        // The last measurements must be complete and free of errors before their results are
        // copied into the caller's memory.
        endPhase(stop_.e);
        uchar* const contMatrResFine = mask_;
        const uchar* const finalFineContours = finalFineContours_.get();
        const float* const devFineContours = devFineContours_.get();
        const size_t mSize2 = s_.mSize2;
        checkCudaErrors(cudaMemcpy(contMatrResFine, finalFineContours, mSize2 * sizeof(uchar), cudaMemcpyDeviceToHost));
        // A null pointer means that the caller wants no strengths. Otherwise it must have room for
        // mSize2 floats, in packed rows of fineCols_.
        if (strength_ != nullptr)
            checkCudaErrors(cudaMemcpy(strength_, devFineContours, mSize2 * sizeof(float), cudaMemcpyDeviceToHost));
    }

private:
    // Returns a value only so that it can initialise a member, which lets it run before the events
    // are created.
    static bool selectDevice()
    {
        cudaSetDevice(0);
        checkCudaErrors(cudaGetLastError());
        return true;
    }

    // Thresholds `metric` at rank sr into `mask`, marks the occupied boxes at edges 8 and 4 and
    // counts them.
    BoxCounts measure(const float* metric, uchar* mask, int rows, int cols, int* boxes, int* boxesHalf, int boxRows,
                      int boxCols, int sr)
    {
        const int N = s_.N;
        const float* sorted = devContMatr2_.get();
        launchKernel<threshold>(gridFor(rows, cols), blockSize(), metric, sorted, mask, rows, cols, sr);
        cudaDeviceSynchronize();

        BoxCounts counts{};
        // The box buffers are reused for every rank tried, so this launch goes over them before
        // calculating1 marks the boxes for the new mask.
        launchKernel<calculatingInt>(gridFor(boxRows, boxCols), blockSize(), boxes, boxRows, boxCols);
        cudaDeviceSynchronize();
        launchKernel<calculating1>(gridFor(rows, cols), blockSize(), static_cast<const uchar*>(mask), boxes, cols,
                                   boxRows, boxCols, N);
        cudaDeviceSynchronize();
        counts.boxes8 = static_cast<int>(deviceCount(boxes, size_t(boxRows) * size_t(boxCols), 1));

        // Doubling the edge-8 grid, rather than dividing the plane by 4, keeps both grids over the
        // same area. For 213 columns, 26 boxes of 8 and 52 boxes of 4 both span 208, though a 53rd
        // box of 4 would fit.
        const int rows2 = 2 * boxRows;
        const int cols2 = 2 * boxCols;
        launchKernel<calculatingInt>(gridFor(rows2, cols2), blockSize(), boxesHalf, rows2, cols2);
        cudaDeviceSynchronize();
        launchKernel<calculating1>(gridFor(rows, cols), blockSize(), static_cast<const uchar*>(mask), boxesHalf, cols,
                                   rows2, cols2, N / 2);
        cudaDeviceSynchronize();
        counts.boxes4 = static_cast<int>(deviceCount(boxesHalf, size_t(rows2) * size_t(cols2), 1));
        counts.threshold = thresholdAt(sr);
        return counts;
    }

    PipelineSizes s_;
    uchar* mask_;
    float* strength_;
    DeviceAllocator memory_;
    // Members are initialised in declaration order, so this must stay ahead of start_ and stop_:
    // device 0 is then selected before any event or buffer is created on it.
    bool deviceSelected_;
    Event start_;
    Event stop_;
    int iHeight_, iWidth_, fineRows_, fineCols_, iMHeight_, iMWidth_;
    DeviceBuffer<uchar3> d_imageRGB_;
    DeviceBuffer<float3> d_averImage_;
    DeviceBuffer<float> devContMatr_;
    // The sorted rough strengths. No phase releases them, because measure reads its threshold here
    // in the fine search too.
    DeviceBuffer<float> devContMatr2_;
    DeviceBuffer<uchar> d_out_;
    DeviceBuffer<int> d_temp1_;
    DeviceBuffer<int> d_temp2_;
    DeviceBuffer<float> devFineContours_;
    DeviceBuffer<uchar> finalFineContours_;
    DeviceBuffer<int> d_temp3_;
    DeviceBuffer<int> d_temp4_;
};

} // namespace

// The constructor already allocates the rough buffers and uploads the image, so the costs and
// failures of those steps fall in this call.
std::unique_ptr<Phases> makeKernelPhases(const RunInput& input, const RunKnobs& knobs)
{
    return std::unique_ptr<Phases>(new KernelPhases(input, knobs));
}
