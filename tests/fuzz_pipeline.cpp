// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the fuzzer's bytes become a small BGR image (each side 6 to 96 pixels) built
// from flat areas, steps, noise and extreme colours, and the whole pipeline runs on it in-process.
// Every run must write a GC.bmp of the right size holding only 0 and 255 and release every device
// buffer it allocated.
#include "runtime/runtime.h"
#include "driver/driver.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Hands out the fuzzer's input one byte at a time and zeros once it is used up, so even an empty
// input builds a complete image. It only borrows the buffer, so it must not outlive the fuzzer
// call that made it.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

cv::Vec3b colour(Bytes& in)
{
    // One kind in four gives a corner of the colour cube, each channel 0 or 255. An exhausted
    // input reads as kind 0 with three zero bits, which is black.
    const uint8_t kind = in.next() % 4;
    if (kind == 0) return cv::Vec3b(in.next() & 1 ? 255 : 0, in.next() & 1 ? 255 : 0, in.next() & 1 ? 255 : 0);
    return cv::Vec3b(in.next(), in.next(), in.next());
}

cv::Mat imageFrom(Bytes& in)
{
    // The remainder is 0 to 90, so a side is 6 to 96: byte 200 leaves 18 and gives 24.
    const int cols = 6 + in.next() % 91;
    const int rows = 6 + in.next() % 91;
    cv::Mat image(rows, cols, CV_8UC3, cv::Scalar::all(0));
    image.setTo(colour(in));
    // At most 16 operations. One that begins on the last bytes still finishes, on zeros.
    for (int op = 0; op < 16 && !in.empty(); ++op) {
        const int x = in.next() % cols, y = in.next() % rows;
        const int w = 1 + in.next() % cols, h = 1 + in.next() % rows;
        // Clipped to the image but never empty, since x and y lie inside it and w and h are at
        // least 1: with 10 columns, x = 8 and w = 5 leave a width of 2.
        const cv::Rect area = cv::Rect(x, y, w, h) & cv::Rect(0, 0, cols, rows);
        switch (in.next() % 4) {
        case 0: // flat area
            image(area).setTo(colour(in));
            break;
        case 1: // noise, from the bytes themselves
            for (int r = area.y; r < area.y + area.height; ++r)
                for (int c = area.x; c < area.x + area.width; ++c) image.at<cv::Vec3b>(r, c) = cv::Vec3b(in.next(), in.next(), in.next());
            break;
        case 2: { // vertical step across the area
            const cv::Vec3b left = colour(in), right = colour(in);
            // An area one pixel wide has half-width 0, so it takes the right colour throughout.
            for (int r = area.y; r < area.y + area.height; ++r)
                for (int c = area.x; c < area.x + area.width; ++c)
                    image.at<cv::Vec3b>(r, c) = c < area.x + area.width / 2 ? left : right;
            break;
        }
        default: { // horizontal step
            const cv::Vec3b top = colour(in), bottom = colour(in);
            for (int r = area.y; r < area.y + area.height; ++r)
                for (int c = area.x; c < area.x + area.width; ++c)
                    image.at<cv::Vec3b>(r, c) = r < area.y + area.height / 2 ? top : bottom;
            break;
        }
        }
    }
    return image;
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_pipeline: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    char dir[] = "/tmp/gc-fuzz-XXXXXX";
    // GC.bmp is written and read by relative name, so this directory must be current before the
    // first input runs.
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) fail("no scratch directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes in(data, size);
    const cv::Mat image = imageFrom(in);
    // Without this, a run that wrote nothing could pass on the previous input's file.
    std::remove("GC.bmp");
    const long before = gcLiveDeviceAllocations();
    int time = 0;
    // No row stride is passed: the cast relies on the matrix, freshly allocated by imageFrom,
    // having its rows packed at 3 × cols bytes.
    if (!processImageCUDA(reinterpret_cast<const uchar3*>(image.data), size_t(image.rows), size_t(image.cols), 5, 1.7f,
                          1.5f, 0.15f, time))
        fail("GC.bmp not written");
    if (gcLiveDeviceAllocations() != before) fail("device buffers left allocated");
    const cv::Mat mask = cv::imread("GC.bmp", cv::IMREAD_UNCHANGED);
    if (mask.empty() || mask.type() != CV_8UC1) fail("GC.bmp unreadable or not 8-bit grey");
    // The mask loses 5 pixels a side, so the smallest image, 6 × 6, gives a single pixel.
    if (mask.rows != image.rows - 5 || mask.cols != image.cols - 5) fail("GC.bmp of the wrong size");
    if (cv::countNonZero((mask != 0) & (mask != 255)) != 0) fail("GC.bmp holds values other than 0 and 255");
    return 0;
}
