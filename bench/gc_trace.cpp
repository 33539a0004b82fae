// Prints what both threshold searches measured on each image given: every rank with its box counts
// at edges 8 and 4, and the number of contour pixels in the output. Writes GC.bmp like gc.
//
//   gc_trace IMAGE...
#include "pipeline/pipeline.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>

namespace {

void printSearch(const char* name, const std::vector<Measurement>& measurements)
{
    std::printf("  %s:", name);
    for (const Measurement& m : measurements) std::printf(" [%d, %d, %d]", m[0], m[1], m[2]);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const cv::Mat image = cv::imread(argv[i], cv::IMREAD_COLOR);
        if (image.empty() || image.rows <= 5 || image.cols <= 5) {
            std::printf("%s: not an image gc takes\n", argv[i]);
            continue;
        }
        PipelineReport report;
        int time = 0;
        processImageCUDA(reinterpret_cast<const uchar3*>(image.data), size_t(image.rows), size_t(image.cols), 5, 1.7f,
                         1.5f, 0.15f, time, &report);
        const cv::Mat mask = cv::imread("GC.bmp", cv::IMREAD_UNCHANGED);
        std::printf("%s (%d x %d): rank, boxes of edge 8, boxes of edge 4\n", argv[i], image.cols, image.rows);
        printSearch("rough", report.rough);
        printSearch("fine", report.fine);
        std::printf("  contour pixels: %d\n", mask.empty() ? -1 : int(mask.total()) - cv::countNonZero(mask));
    }
    return 0;
}
