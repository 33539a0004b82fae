// SPDX-License-Identifier: Apache-2.0
// Uses the installed library on a made-up image: a dark disc on a light background. Prints the
// mask's size and contour count, and fails unless the disc is outlined.
#include <gc/gc.hpp>

#include <cstdio>
#include <vector>

int main()
{
    const int rows = 120, cols = 160;
    std::vector<std::uint8_t> pixels(size_t(rows) * cols * 3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool inside = (x - 80) * (x - 80) + (y - 60) * (y - 60) < 35 * 35;
            for (int c = 0; c < 3; ++c) pixels[(size_t(y) * cols + x) * 3 + c] = inside ? 40 : 220;
        }
    const gc::Result r = gc::detect(gc::ImageView{pixels.data(), rows, cols, size_t(cols) * 3});
    long contours = 0;
    for (const std::uint8_t v : r.mask) contours += v == 0;
    std::printf("gc %s (%s): mask %d x %d, %ld contour pixels\n", gc::version(), gc::kernel_target(), r.mask_cols,
                r.mask_rows, contours);
    try {
        gc::detect(gc::ImageView{pixels.data(), 5, cols, size_t(cols) * 3});
        return 1;
    } catch (const std::invalid_argument& e) {
        std::printf("refused: %s\n", e.what());
    }
    return contours > 0 && r.mask_rows == rows - 5 && r.mask_cols == cols - 5 ? 0 : 1;
}
