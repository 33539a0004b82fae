// SPDX-License-Identifier: Apache-2.0
// gc with OpenCV's matrices: the view of a cv::Mat, its type checked, and detect() and boundaries()
// that take one. Header-only, so the library itself still needs no OpenCV: include this header
// (after or instead of gc/gc.hpp) where the caller has OpenCV.
//
//   cv::Mat photo = cv::imread("photo.png", cv::IMREAD_UNCHANGED); // grey, BGR or BGRA
//   gc::Result r = gc::detect(photo);
#pragma once

#include "gc.hpp"

#include <opencv2/core/check.hpp>
#include <opencv2/core/mat.hpp>

#include <string>

namespace gc {

// The view of an 8-bit matrix of one (grey), three (blue, green, red) or four (blue, green, red,
// alpha) channels, a region of a larger matrix too (the view borrows the matrix's rows). Any other
// type, and a matrix of more than two dimensions, is invalid_image naming it. An empty matrix
// gives a view with null data, which detect() and boundaries() refuse as invalid_image.
inline ImageView view(const cv::Mat& image)
{
    const int depth = image.depth();
    const int channels = image.channels();
    if (image.dims > 2 || depth != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
        const std::string type = (image.dims > 2 ? std::to_string(image.dims) + "-dimensional " : std::string()) +
                                 cv::typeToString(image.type());
        throw invalid_image("a cv::Mat of type " + type +
                            ": the image must be 2-dimensional CV_8UC1 (grey), CV_8UC3 (BGR) or CV_8UC4 (BGRA)");
    }
    ImageView v;
    v.data = image.data;
    v.rows = image.rows;
    v.cols = image.cols;
    v.row_stride = image.step[0];
    v.channels = channels;
    return v;
}

// detect() and boundaries() of a matrix, through view().
inline Result detect(const cv::Mat& image, const Options& options = {}) { return detect(view(image), options); }
inline Boundaries boundaries(const cv::Mat& image, const BoundaryOptions& options = {})
{
    return boundaries(view(image), options);
}

} // namespace gc
