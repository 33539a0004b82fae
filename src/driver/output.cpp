// Writes the fine mask through OpenCV: a packed 8-bit single-channel matrix that borrows the
// caller's bytes, encoded as BMP because of the file name's extension.
#include "driver/driver.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

bool writeMask(const char* path, const unsigned char* mask, int rows, int cols)
{
    const cv::Mat mat_res_fine(rows, cols, 0, const_cast<unsigned char*>(mask), static_cast<size_t>(cols));
    try {
        return cv::imwrite(path, mat_res_fine);
    } catch (const cv::Exception&) {
        // OpenCV throws instead of returning false for some unwritable targets.
        return false;
    }
}
