// SPDX-License-Identifier: Apache-2.0
// Prints what both threshold searches measured on each image given: every rank with its box counts
// at edges 8 and 4, and the number of contour pixels in the mask.
//
//   gc_trace IMAGE...
#include "gc/gc.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>

namespace {

void printSearch(const char* name, const gc::Search& search)
{
    std::printf("  %s:", name);
    for (const gc::Measurement& m : search.trace) std::printf(" [%d, %d, %d]", m.rank, m.boxes8, m.boxes4);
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
        const gc::Result result = gc::detect(gc::ImageView{image.data, image.rows, image.cols, image.step[0]});
        std::printf("%s (%d x %d): rank, boxes of edge 8, boxes of edge 4\n", argv[i], image.cols, image.rows);
        printSearch("rough", result.rough);
        printSearch("fine", result.fine);
        long contours = 0;
        for (const std::uint8_t v : result.mask) contours += v != 255;
        std::printf("  contour pixels: %ld\n", contours);
    }
    return 0;
}
