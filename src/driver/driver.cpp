// gc's entry: argument check, image loading, size lines, page-locked staging, warm-up, the timed
// pipeline run and the time line. Pixels are OpenCV's 8-bit BGR, rows packed.
#include "driver/driver.h"

#include "driver/clock.h"
#include "driver/image_header.h"
#include "gpu/CUDA_common.h"
#include "pipeline/pipeline.h"

#include <cstdint>
#include <cstring>
#include <iostream>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// The fine window's edge and the searches' targets and tolerance.
constexpr size_t kWindowEdge = 5;
constexpr float kDimRough = 1.7f;
constexpr float kDimFine = 1.5f;
constexpr float kEps = 0.15f;

cv::Mat loadColourImage(const char* path)
{
    try {
        return cv::imread(path, 1);
    } catch (const cv::Exception&) {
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
}

bool imageTooSmall(int rows, int cols) { return rows <= int(kWindowEdge) || cols <= int(kWindowEdge); }

bool imageTooLarge(int64_t rows, int64_t cols)
{
    // The staging size is a 32-bit byte count and every grid is indexed with 32-bit ints.
    return rows > 0 && cols > 0 && (rows >= (int64_t(1) << 32) || cols >= (int64_t(1) << 32) ||
                                    3 * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) >= (uint64_t(1) << 32));
}

namespace {

int refuseTooLarge(int64_t cols, int64_t rows)
{
    std::cerr << "gc: image of " << cols << " x " << rows
              << " pixels is too large: at most 1431655765 pixels are supported" << std::endl;
    return kExitImageTooLarge;
}

} // namespace

int gcMain(int argc, char** argv)
{
    // gc reports its own failures; OpenCV's log lines would only repeat them on standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (argc != 2) {
        std::cout << "Wrong number of arguments!" << std::endl;
        return kExitWrongArguments;
    }
    // A header that declares too many pixels is refused before the decoder allocates for them.
    int64_t declaredWidth = 0;
    int64_t declaredHeight = 0;
    if (peekImageSize(argv[1], declaredWidth, declaredHeight) && imageTooLarge(declaredHeight, declaredWidth)) {
        return refuseTooLarge(declaredWidth, declaredHeight);
    }
    cv::Mat image = loadColourImage(argv[1]);
    if (image.empty() || image.data == nullptr) {
        std::cout << "(!) Error reading images \n" << std::endl;
        return kExitUnreadableImage;
    }
    if (imageTooSmall(image.rows, image.cols)) {
        std::cerr << "gc: image of " << image.cols << " x " << image.rows
                  << " pixels is too small: width and height must be at least " << kWindowEdge + 1 << " pixels"
                  << std::endl;
        return kExitImageTooSmall;
    }
    if (imageTooLarge(image.rows, image.cols)) return refuseTooLarge(image.cols, image.rows);
    if (!image.isContinuous()) image = image.clone();

    std::cout << "Width of image: " << image.cols << std::endl;
    std::cout << "Height of image: " << image.rows << std::endl;
    std::cout << std::endl;

    uchar3* imageRGB = nullptr;
    prepareImagePointers1<uchar3>(image, &imageRGB);
    const unsigned int imageBytes = 3u * static_cast<unsigned int>(image.rows) * static_cast<unsigned int>(image.cols);
    uchar3* h_imageRGB = nullptr;
    checkCudaErrors(cudaMallocHost(&h_imageRGB, imageBytes, 0));
    std::memcpy(h_imageRGB, imageRGB, imageBytes);

    FirstRun();

    int time = 0;
    const unsigned int startTick = GetTickCount();
    const bool written = processImageCUDA(h_imageRGB, static_cast<size_t>(image.rows), static_cast<size_t>(image.cols),
                                          kWindowEdge, kDimRough, kDimFine, kEps, time);
    const unsigned int endTick = GetTickCount();
    std::cout << "GC time (ms): " << ElapsedMilliseconds(startTick, endTick, time) << std::endl;

    cudaFreeHost(h_imageRGB);
    image.release();
    if (!written) {
        std::cerr << "gc: could not write GC.bmp in the working directory" << std::endl;
        return kExitOutputNotWritten;
    }
    return kExitSuccess;
}
