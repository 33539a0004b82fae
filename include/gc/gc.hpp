// SPDX-License-Identifier: Apache-2.0
// gc: contour maps of colour photos, as a library.
//
// detect() takes 8-bit blue-green-red pixels in the caller's memory (rows of 3·cols bytes, any
// row stride; grey and blue-green-red-alpha pixels too, see ImageView) and returns the contour mask: (rows − 5) × (cols − 5) bytes, row-major, 0 = contour,
// 255 = background. Two threshold searches pick the thresholds so that the mask's box-counting
// dimension comes close to a target; with the default options the mask is, bit for bit, the
// "GC.bmp" that the `gc` command writes for the same pixels, on every machine and in both builds.
//
// detect() is reentrant: it keeps no state between calls, writes no file and changes nothing
// process-wide, so several threads may call it at once and get what sequential calls give. Every
// failure is an exception (below); nothing leaks on any path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace gc {

// The mask is this many rows and columns smaller than the image (the fine window's edge).
inline constexpr int kMaskMargin = 5;
// Images need at least this many rows and columns.
inline constexpr int kMinimumSide = kMaskMargin + 1;
// At most this many pixels: 3 bytes a pixel stay below 2^32, so every size fits its 32-bit type.
inline constexpr std::int64_t kMaximumPixels = 1431655765;

// True when an image of rows × cols pixels is too small for detect(): a side of 5 or less.
inline bool image_too_small(std::int64_t rows, std::int64_t cols)
{
    return rows < kMinimumSide || cols < kMinimumSide;
}
// True when rows × cols (both positive) is over kMaximumPixels.
inline bool image_too_large(std::int64_t rows, std::int64_t cols)
{
    return rows > 0 && cols > 0 && (rows > kMaximumPixels || cols > kMaximumPixels || rows * cols > kMaximumPixels);
}

// A view of the caller's pixels: `rows` rows of `cols` pixels, each pixel `channels` bytes: blue,
// green, red (3, the default); grey (1), read as blue = green = red = grey; or blue, green, red,
// alpha (4), the alpha ignored. Row r starts at data + r·row_stride (row_stride ≥ channels·cols).
// Three-channel pixels are read in place, with no copy: a cv::Mat (CV_8UC3, a region too) or a
// NumPy (H, W, 3) uint8 array with unit pixel and channel strides; one- and four-channel pixels
// are first copied as blue-green-red, which gives the bits of that copy made by the caller. The
// pixels must stay valid and unchanged during the call. For a cv::Mat of any of the three types,
// gc/opencv.hpp makes the view from the matrix and checks its type.
struct ImageView {
    const std::uint8_t* data = nullptr;
    int rows = 0;
    int cols = 0;
    std::size_t row_stride = 0;
    int channels = 3; // 1, 3 or 4
};

// The searches' targets and tolerance, and the call's parallelism.
struct Options {
    float rough_dimension = 1.7f; // target dimension of the rough search, in (0, 2]
    float fine_dimension = 1.5f;  // target dimension of the fine search, in (0, 2]
    float tolerance = 0.15f;      // a search stops once within this of its target; > 0
    // Worker threads of this call, the calling thread included; 0: as many as the process may use.
    // Images under 2^19 pixels, and every call in a process forked from a threaded one, run on
    // the calling thread alone.
    int threads = 0;
    bool soft = false;            // also return the fine strengths (Result::strength)
    // This call's cancellation flag, or null. Once another thread sets it to true, the call stops
    // at its next chunk of work (within a few milliseconds of one thread's work) and throws
    // gc::cancelled, having freed everything it held. The flag is read, never written; it must
    // outlive the call.
    const std::atomic<bool>* cancel = nullptr;
};

// One measurement of a threshold search: the rank into the ascending rough strengths, the
// strength found there (the threshold), the occupied boxes of edge 8 and 4 of the mask at that
// threshold and the dimension fitted through the two counts.
struct Measurement {
    int rank = 0;
    float threshold = 0.0f;
    int boxes8 = 0;
    int boxes4 = 0;
    float dimension = 0.0f;
};

// A threshold search: where it settled (its last measurement) and every measurement, in order
// (one to six). `converged` tells whether the last dimension is within the tolerance.
struct Search {
    int rank = 0;
    float threshold = 0.0f;
    float dimension = 0.0f;
    bool converged = false;
    std::vector<Measurement> trace;
};

// Wall-clock milliseconds of the phases of one call, in order; `total` is the whole call.
struct Timings {
    double embedding_and_metric = 0.0; // rough strengths of the image reduced by 3 × 3
    double sort = 0.0;                 // ordering of the rough strengths (ranks)
    double rough_search = 0.0;
    double fine_preparation = 0.0;     // fine strengths in the band around the rough contours
    double fine_search = 0.0;
    double total = 0.0;
};

struct Result {
    int rows = 0;      // the image's rows
    int cols = 0;      // the image's columns
    int mask_rows = 0; // rows − 5
    int mask_cols = 0; // cols − 5
    // mask_rows × mask_cols bytes, row-major, 0 = contour, 255 = background. Mask pixel (r, k)
    // belongs to image pixel (r + 2, k + 2).
    std::vector<std::uint8_t> mask;
    // Only with Options::soft: mask_rows × mask_cols fine strengths (4 and up; 0 where the fine
    // stage computes none, outside the band). mask is 0 exactly where strength ≥ fine.threshold.
    std::vector<float> strength;
    Search rough; // over the rough strengths of the reduced image
    Search fine;  // over the fine strengths; its thresholds come from the rough strengths too
    Timings timings;
};

// Base of the errors detect() throws for bad arguments.
class invalid_argument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// The view is unusable: null data (checked first, whatever the size: an empty cv::Mat is this, not
// image_too_small_error), channels other than 1, 3 or 4, a negative size, a row stride under
// channels·cols.
class invalid_image : public invalid_argument {
public:
    using invalid_argument::invalid_argument;
};
// A side of 5 pixels or less.
class image_too_small_error : public invalid_image {
public:
    using invalid_image::invalid_image;
};
// More than kMaximumPixels pixels.
class image_too_large_error : public invalid_image {
public:
    using invalid_image::invalid_image;
};
// An option out of range or NaN.
class invalid_options : public invalid_argument {
public:
    using invalid_argument::invalid_argument;
};
// Memory or a device could not be had, or a runtime call failed; what() names the call.
class resource_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The call's cancellation flag (Options::cancel) was set: it stopped part-way and returns nothing.
class cancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Finds the contours of `image`. Throws image_too_small_error, image_too_large_error,
// invalid_image or invalid_options (all gc::invalid_argument, a std::invalid_argument) with a
// message naming the problem and the value, before any work; resource_error (a
// std::runtime_error) when memory runs out or a runtime call fails; cancelled (a
// std::runtime_error) once Options::cancel is set; std::bad_alloc may also reach the caller from a
// host allocation.
Result detect(const ImageView& image, const Options& options = {});

// The boundary map's two models; both give a probability and thin contours made the same way from it.
enum class BoundaryModel {
    // A small convolutional network (41,577 weights, built into the library) trained on the
    // train photos of BSDS500, with grey, dark, low-contrast and noisy versions of them, and on
    // synthetic pictures with exact boundaries (steps, colours, graphics, drawings, canvases):
    // the better map, at 7 to 10 times detect()'s time.
    accurate = 0,
    // A logistic model of the lightness and colour gradients at four scales: two to three times
    // detect()'s time.
    fast = 1,
};

// The boundary map's options: the model, the contours' threshold and the call's parallelism.
struct BoundaryOptions {
    BoundaryModel model = BoundaryModel::accurate;
    // Hysteresis threshold of the thin contours on the probability, in [0, 1]: ridge pixels at or
    // above it start a contour, which follows 8-connected ridge pixels at or above half of it.
    // NaN (the default): the model's calibrated default, boundary_threshold(model).
    float threshold = std::numeric_limits<float>::quiet_NaN();
    int threads = 0; // as Options::threads; the bits never depend on it
    const std::atomic<bool>* cancel = nullptr; // as Options::cancel
    // The accurate model only: the probability made at each of these sizes of the image (1 its own,
    // 0.5 half, 2 double; each in [0.25, 2], at most 8), resampled bilinearly there and back, and
    // averaged, in their order: {0.5, 1, 2} outlines photos better (docs/boundaries.md) at about
    // five times the network's work. Empty or {1} (the default): the image at its own size alone.
    // With several sizes the threshold's default is 0.68 (calibrated for {0.5, 1, 2}), not the
    // model's. The resampling runs on the host in both builds.
    std::vector<float> scales;
};

// The boundary map of an image and its thin contours, both rows × cols, row-major.
struct Boundaries {
    int rows = 0;
    int cols = 0;
    BoundaryModel model = BoundaryModel::accurate; // the model that made them
    float threshold = 0.0f; // the threshold the contours were made with
    // The probability, in [0, 1], that a boundary passes through each pixel: the network's output
    // (accurate), or a logistic model of the gradients smoothed by a Gaussian of σ 1 (fast).
    std::vector<float> probability;
    // One pixel wide contours: 0 on the ridges of the probability (suppression across the
    // boundary) kept by hysteresis at `threshold`, thinned, without the spurs (5 pixels or fewer
    // from a junction to an end) and small loops (8 or fewer) thinning leaves; 255 elsewhere,
    // like the mask.
    std::vector<std::uint8_t> contours;
};

// The calibrated default threshold of boundaries() with `model`, chosen on a training set of photos.
float boundary_threshold(BoundaryModel model = BoundaryModel::accurate);

// The boundary map and thin contours of `image`, beside detect()'s mask and independent of it; the
// same bits on every machine, in both builds and for every thread count. Throws as detect() does
// for the image; invalid_options for a threshold outside [0, 1] (NaN aside), negative threads or
// a model that is neither of the two or scales it does not take; image_too_small_error where a
// scale makes the image too small; cancelled once BoundaryOptions::cancel is set.
Boundaries boundaries(const ImageView& image, const BoundaryOptions& options = {});

// The curves' options: the boundary map's (model, threshold, threads) and the simplification.
struct CurveOptions {
    BoundaryModel model = BoundaryModel::accurate;
    float threshold = std::numeric_limits<float>::quiet_NaN(); // as BoundaryOptions::threshold
    int threads = 0;                                           // as Options::threads; the bits never depend on it
    // Douglas and Peucker's tolerance, in pixels, ≥ 0: points are dropped while no point of a
    // curve moves further than this from the polyline kept. 0 (the default) keeps every point.
    float simplify = 0.0f;
    const std::atomic<bool>* cancel = nullptr; // as Options::cancel (checked in the boundary map's run)
};

// The thin contours traced into curves: polylines between nodes (a curve's ends and the junctions
// where three or more meet), and closed loops that meet nothing. Positions are in pixels, (x, y),
// with the centre of the top-left pixel at (0, 0). Curve i has the points points[2·offsets[i] ..
// 2·offsets[i + 1]) as x, y pairs; an open curve starts at the node ends[2i] and ends at the node
// ends[2i + 1], whose positions are its first and last points (a loop through one junction starts
// and ends there); a closed curve (closed[i] = 1) has ends −1 and −1, and its last point joins its
// first, which is not repeated. Every other point is the pixel moved along the normal of the
// traced line, 1 pixel at most, to the boundary's centre across the contour there: where the image
// is known and changes there by 12 levels or more over a pixel, the centre of that step (the
// centroid of the image's change along the normal, sampled every half pixel within 1 pixel, over
// the part above half its largest); elsewhere the peak of the probability (the top of the parabola
// through the probability sampled bilinearly one pixel either side and at the pixel). Curves come in a fixed order: those from the nodes in the nodes' order (nodes
// are numbered by their first pixel in row-major order), then the loops by their first pixel.
struct Curves {
    int rows = 0; // the image's
    int cols = 0;
    BoundaryModel model = BoundaryModel::accurate;
    float threshold = 0.0f;                  // the contours' threshold
    std::vector<float> points;               // 2 per point: x, y
    std::vector<std::int64_t> offsets;       // curves + 1 indices into the points (offsets[0] = 0)
    std::vector<std::uint8_t> closed;        // one a curve: 1 for a closed loop
    std::vector<std::int32_t> ends;          // two a curve: its first and last node, −1 for a loop
    std::vector<float> nodes;                // 2 a node: x, y
    std::vector<std::int32_t> node_degree;   // one a node: the curve ends there (a loop through it counts twice)
    std::vector<float> length;               // one a curve: the polyline's length in pixels (a loop's closing segment included)
    std::vector<float> mean_probability;     // one a curve: the mean of the probability over its pixels
    std::vector<float> least_probability;    // one a curve: the least of the probability over its pixels
};

// The curves of `image`: gc::boundaries' thin contours (the same options) traced into curves.
// The tracing runs on the host in both builds, after the boundary map (which the CUDA build makes
// on the device) is in host memory; it is serial, so the bits never depend on the thread count.
// Throws what boundaries() throws, and invalid_options for a negative or NaN simplify.
Curves curves(const ImageView& image, const CurveOptions& options = {});

// The same from a probability the caller has (rows × cols floats in [0, 1], row r at probability +
// r·row_stride floats, row_stride ≥ cols; rows and cols 2 or more): its contours made as
// boundaries() makes options.model's from its own probability (suppression across the boundary,
// hysteresis at the threshold, thinning and pruning), then traced, its points at the probability's
// peaks (the image is not known). Throws invalid_image for a null pointer, a side
// under 2 or a short row stride, and invalid_options as curves() does.
Curves curves_from_probability(const float* probability, int rows, int cols, std::size_t row_stride,
                               const CurveOptions& options = {});
// The same, with the image the probability is of (rows × cols pixels as for boundaries()), so that
// points move to the image's steps as curves() moves them: given boundaries(image).probability and
// the image, it gives curves(image)'s bits. Throws invalid_image also for a null image, a channel
// count other than 1, 3 or 4, a size other than the probability's or a short row stride.
Curves curves_from_probability(const float* probability, int rows, int cols, std::size_t row_stride,
                               const ImageView& image, const CurveOptions& options = {});

// The messages detect() uses for the size limits, also printed by the `gc` command.
std::string too_small_message(std::int64_t rows, std::int64_t cols);
std::string too_large_message(std::int64_t rows, std::int64_t cols);

// The library's version, "MAJOR.MINOR.PATCH".
const char* version();
// Which form of the host kernels detect() runs on this processor ("avx2", "generic", "cuda", ...).
const char* kernel_target();

} // namespace gc
