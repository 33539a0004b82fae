// SPDX-License-Identifier: Apache-2.0
// gc's entry: argument check, header peek, image loading, size checks, size lines, page-locked
// staging, warm-up, the timed detect() and the write of GC.bmp, and the time line. Pixels are
// OpenCV's 8-bit BGR, rows packed.
#include "driver/driver.h"

#include "driver/clock.h"
#include "driver/image_header.h"
#include "runtime/CUDA_common.h"
#if !defined(GC_WITH_CUDA)
#include "runtime/host_parallel.h"
#endif

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// The fine window's edge and the searches' targets and tolerance.
constexpr size_t kWindowEdge = 5;
constexpr float kDimRough = 1.7f;
constexpr float kDimFine = 1.5f;
constexpr float kEps = 0.15f;

cv::Mat loadColourImage(const std::string& path)
{
    try {
        return cv::imread(path, 1);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw gc::resource_error("out of memory decoding the image: " + e.err);
        // Some damaged files make a decoder throw instead of returning an empty matrix.
        return cv::Mat();
    }
}

} // namespace

void FirstRun()
{
    static cudaEvent_t start;
    static cudaEvent_t stop;
    cudaSetDevice(0);
    checkCudaErrors(cudaGetLastError());
    checkCudaErrors(cudaEventCreate(&start));
    checkCudaErrors(cudaEventCreate(&stop));
#if !defined(GC_WITH_CUDA)
    // The host build's counterpart of creating the CUDA context: the scheduler's workers start
    // here, before the clock, rather than in the first loop of the run. Workers that cannot be
    // started now (no memory left for a stack or the scheduler's state) are tried again by the
    // run, which reports what it could not have.
    try {
        startHostThreads();
    } catch (const std::bad_alloc&) {
    } catch (const std::runtime_error&) {
    }
#endif
}

bool processImageCUDA(const uchar3* h_imageRGB, size_t height, size_t width, size_t kc2, float dim_rough,
                      float dim_fine, float eps, int& time, gc::Result* details)
{
    if (kc2 != size_t(gc::kMaskMargin)) throw std::invalid_argument("the fine window must be 5 pixels wide");
    gc::ImageView view;
    view.data = reinterpret_cast<const std::uint8_t*>(h_imageRGB);
    view.rows = static_cast<int>(height);
    view.cols = static_cast<int>(width);
    view.row_stride = 3 * width;
    gc::Options options;
    options.rough_dimension = dim_rough;
    options.fine_dimension = dim_fine;
    options.tolerance = eps;
    gc::Result result = gc::detect(view, options);

    // Output step, timed apart from the run.
    const int start2 = static_cast<int>(GetTickCount2());
    const bool written = writeMask("GC.bmp", result.mask.data(), result.mask_rows, result.mask_cols);
    time += static_cast<int>(GetTickCount2() - static_cast<unsigned int>(start2));
    if (details != nullptr) *details = std::move(result);
    return written;
}

namespace {

int refuseTooLarge(int64_t cols, int64_t rows)
{
    std::cerr << "gc: " << gc::too_large_message(rows, cols) << std::endl;
    return kExitImageTooLarge;
}

// The input, open from the check that it is a regular file to the end of its decoding.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// The name under which the decoder opens the file already checked: the descriptor's own, so that
// nothing put in the file's place since is read; the path itself where /proc is not mounted.
std::string nameOfOpenFile(int fd, const char* path)
{
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    return ::access(own.c_str(), R_OK) == 0 ? own : std::string(path);
}

int refuseUnreadable()
{
    std::cout << "(!) Error reading images \n" << std::endl;
    return kExitUnreadableImage;
}

// The staging buffer, page-locked, freed on every path.
struct HostFree {
    void operator()(uchar3* p) const { cudaFreeHost(p); }
};

} // namespace

int gcMain(int argc, char** argv)
{
    // gc reports its own failures; OpenCV's log lines would only repeat them on standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (argc != 2) {
        std::cout << "Wrong number of arguments!" << std::endl;
        return kExitWrongArguments;
    }
    // Only a regular file is an input: a FIFO, a socket, a device or a directory is unreadable at
    // once, before anything waits on it or reads it.
    const Descriptor input{openRegularFile(argv[1])};
    if (input.fd < 0) return refuseUnreadable();
    // A header that declares too many pixels is refused before the decoder allocates for them.
    int64_t declaredWidth = 0;
    int64_t declaredHeight = 0;
    if (peekImageSize(input.fd, declaredWidth, declaredHeight) && gc::image_too_large(declaredHeight, declaredWidth)) {
        return refuseTooLarge(declaredWidth, declaredHeight);
    }
    cv::Mat image = loadColourImage(nameOfOpenFile(input.fd, argv[1]));
    if (image.empty() || image.data == nullptr) return refuseUnreadable();
    if (gc::image_too_small(image.rows, image.cols)) {
        std::cerr << "gc: " << gc::too_small_message(image.rows, image.cols) << std::endl;
        return kExitImageTooSmall;
    }
    if (gc::image_too_large(image.rows, image.cols)) return refuseTooLarge(image.cols, image.rows);
    if (!image.isContinuous()) image = image.clone();

    std::cout << "Width of image: " << image.cols << std::endl;
    std::cout << "Height of image: " << image.rows << std::endl;
    std::cout << std::endl;

    uchar3* imageRGB = nullptr;
    prepareImagePointers1<uchar3>(image, &imageRGB);
    const unsigned int imageBytes = 3u * static_cast<unsigned int>(image.rows) * static_cast<unsigned int>(image.cols);
    uchar3* h_imageRGB = nullptr;
    const cudaError_t staged = cudaMallocHost(&h_imageRGB, imageBytes, 0);
    const std::unique_ptr<uchar3, HostFree> staging(h_imageRGB);
    if (staged == cudaErrorMemoryAllocation) throwOutOfMemory("the page-locked copy of the image", imageBytes);
    checkCudaErrors(staged);
    std::memcpy(h_imageRGB, imageRGB, imageBytes);

    FirstRun();

    int time = 0;
    const unsigned int startTick = GetTickCount();
    const bool written = processImageCUDA(h_imageRGB, static_cast<size_t>(image.rows), static_cast<size_t>(image.cols),
                                          kWindowEdge, kDimRough, kDimFine, kEps, time);
    const unsigned int endTick = GetTickCount();
    std::cout << "GC time (ms): " << ElapsedMilliseconds(startTick, endTick, time) << std::endl;

    image.release();
    if (!written) {
        std::cerr << "gc: could not write GC.bmp in the working directory" << std::endl;
        return kExitOutputNotWritten;
    }
    return kExitSuccess;
}
