// SPDX-License-Identifier: Apache-2.0
// gc::curves and gc::curves_from_probability: the thin contours (gc::boundaries, or made from the
// caller's probability) → their tracing into curves (numerics/tracing.h), on the host in both
// builds. Planes are row-major, rows × cols floats and bytes.
#include "pipeline/boundaries.h"
#include "pipeline/pipeline.h"

#include "numerics/tracing.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <sstream>
#include <vector>

namespace {

// Called before any contour work on both routes, so a bad tolerance is refused before time is
// spent on the image.
void validateSimplify(float simplify)
{
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    // Infinity would pass the first test and needs its own.
    if (!(simplify >= 0.0f) || std::isinf(simplify)) {
        std::ostringstream m;
        m << "simplify must be a tolerance of 0 pixels or more, got " << simplify;
        throw gc::invalid_options(m.str());
    }
}

// Carries over the settings that shape the contours; simplify stays behind because it goes
// straight to traceCurves.
gc::BoundaryOptions boundaryOptionsOf(const gc::CurveOptions& options)
{
    gc::BoundaryOptions b;
    b.model = options.model;
    b.threshold = options.threshold;
    b.threads = options.threads;
    b.cancel = options.cancel;
    return b;
}

// Memory that runs out while tracing is a gc::resource_error naming the map.
template <typename Run> void traced(int rows, int cols, Run&& run)
{
    // Only std::bad_alloc is translated; every other exception leaves run() unchanged.
    try {
        run();
    } catch (const std::bad_alloc&) {
        std::ostringstream m;
        m << "out of memory tracing the curves of a " << cols << " x " << rows << " boundary map";
        throw gc::resource_error(m.str());
    }
}

// curves_from_probability, with the image the probability is of or null.
gc::Curves tracedProbability(const float* probability, int rows, int cols, std::size_t row_stride,
                             const gc::ImageView* image, const gc::CurveOptions& options)
{
    using namespace gc;
    if (probability == nullptr) throw invalid_image("the probability is a null pointer");
    // row_stride counts floats, not bytes. The sizes are tested first, so a negative cols is
    // refused before the cast could turn it into a huge stride.
    if (rows < 2 || cols < 2 || row_stride < std::size_t(cols)) {
        std::ostringstream m;
        m << "the probability must have 2 rows and 2 columns or more and a row stride of cols floats or more, got "
          << rows << " x " << cols << " with a row stride of " << row_stride;
        throw invalid_image(m.str());
    }
    if (image_too_large(rows, cols)) throw image_too_large_error(too_large_message(rows, cols));
    validateSimplify(options.simplify);
    Curves out;
    out.rows = rows;
    out.cols = cols;
    out.model = options.model;
    traced(rows, cols, [&] {
        // Both factors are widened before the multiplication, so the product is not formed in int.
        const std::size_t n = std::size_t(rows) * std::size_t(cols);
        // Declared outside the branch because plane may point into it until traceCurves returns;
        // it stays empty when the rows have no gaps.
        std::vector<float> packed;
        const float* plane = probability;
        // Closes the gaps between rows, since the calls below take no stride. With cols 4 and
        // row_stride 6, row 2 column 1 is read at 13 and stored at 9.
        if (row_stride != std::size_t(cols)) {
            packed.resize(n);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) packed[std::size_t(r) * std::size_t(cols) + std::size_t(c)] =
                    probability[std::size_t(r) * row_stride + std::size_t(c)];
            plane = packed.data();
        }
        std::vector<std::uint8_t> contours = contoursOfProbability(plane, rows, cols, boundaryOptionsOf(options),
                                                                   out.threshold);
        traceCurves(contours.data(), plane, rows, cols, options.simplify, out, image);
    });
    return out;
}

} // namespace

namespace gc {

Curves curves(const ImageView& image, const CurveOptions& options)
{
    validateSimplify(options.simplify);
    // Kept outside traced(), so memory that runs out while finding the boundaries is not reported
    // as a tracing failure.
    Boundaries found = boundaries(image, boundaryOptionsOf(options));
    Curves out;
    out.rows = found.rows;
    out.cols = found.cols;
    out.model = found.model;
    out.threshold = found.threshold;
    // out.rows and out.cols must be set by now: they size the planes for the tracing and name the
    // map in its error.
    traced(out.rows, out.cols, [&] {
        traceCurves(found.contours.data(), found.probability.data(), out.rows, out.cols, options.simplify, out, &image);
    });
    return out;
}

Curves curves_from_probability(const float* probability, int rows, int cols, std::size_t row_stride,
                               const CurveOptions& options)
{
    // The null image tells the shared path that there are only probabilities to trace from.
    return tracedProbability(probability, rows, cols, row_stride, nullptr, options);
}

Curves curves_from_probability(const float* probability, int rows, int cols, std::size_t row_stride,
                               const ImageView& image, const CurveOptions& options)
{
    // The image is checked in full before the probability, whose own checks follow in
    // tracedProbability.
    if (image.data == nullptr) throw invalid_image("the image is a null pointer");
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
        std::ostringstream m;
        m << "the image must have 1, 3 or 4 channels, got " << image.channels;
        throw invalid_image(m.str());
    }
    // This stride is in bytes, unlike the probability's: 100 columns of 3 channels need at least
    // 300. The channel count was checked above, so the product uses 1, 3 or 4.
    if (image.rows != rows || image.cols != cols || image.row_stride < std::size_t(cols) * std::size_t(image.channels)) {
        std::ostringstream m;
        m << "the image must be the probability's " << rows << " x " << cols
          << " pixels with a row stride of cols times its channels bytes or more, got " << image.rows << " x "
          << image.cols << " with a row stride of " << image.row_stride;
        throw invalid_image(m.str());
    }
    return tracedProbability(probability, rows, cols, row_stride, &image, options);
}

} // namespace gc
