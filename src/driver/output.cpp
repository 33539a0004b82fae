// SPDX-License-Identifier: Apache-2.0
// Writes the fine mask: a packed 8-bit single-channel matrix that borrows the caller's bytes,
// encoded as BMP by OpenCV in memory (the bytes cv::imwrite gives for a ".bmp" name), then put in
// place with one atomic replacement, so a failed write leaves any earlier file whole.
#include "driver/driver.h"

#include "driver/atomic_write.h"
#include "runtime/CUDA_common.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstddef>
#include <new>
#include <vector>

bool writeMask(const char* path, const unsigned char* mask, int rows, int cols)
{
    const cv::Mat mat_res_fine(rows, cols, 0, const_cast<unsigned char*>(mask), static_cast<size_t>(cols));
    std::vector<uchar> bmp;
    try {
        if (!cv::imencode(".bmp", mat_res_fine, bmp)) return false;
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        // Header, palette of 256 entries, rows padded to 4 bytes.
        throwOutOfMemory("the BMP encoding of the mask", 54 + 1024 + size_t(rows) * ((size_t(cols) + 3) / 4 * 4));
    }
    return writeFileAtomically(path, bmp.data(), bmp.size());
}
