// SPDX-License-Identifier: Apache-2.0
// gc::detect: validate → sizes → rough strengths → ranks → rough search → fine preparation →
// fine search → Result. The pixels are the caller's blue-green-red rows, read in place.
#include "pipeline/pipeline.h"

#include "runtime/CUDA_common.h"
#include "runtime/cancel.h"
#include "pipeline/backend.h"
#include "numerics/numerics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#ifndef GC_VERSION
#define GC_VERSION "0.0.0"
#endif

float dimensionFromCounts(int count8, int count4)
{
    const int N = 8;
    const std::vector<float> y = {static_cast<float>(std::log(static_cast<double>(count8))),
                                  static_cast<float>(std::log(static_cast<double>(count4)))};
    const std::vector<float> x = {static_cast<float>(std::log(1.0 / N)), static_cast<float>(std::log(1.0 / (N / 2)))};
    return NormalEquations2d(y, x)[0];
}

namespace gc {

std::string too_small_message(std::int64_t rows, std::int64_t cols)
{
    std::ostringstream m;
    m << "image of " << cols << " x " << rows << " pixels is too small: width and height must be at least "
      << kMinimumSide << " pixels";
    return m.str();
}

std::string too_large_message(std::int64_t rows, std::int64_t cols)
{
    std::ostringstream m;
    m << "image of " << cols << " x " << rows << " pixels is too large: at most " << kMaximumPixels
      << " pixels are supported";
    return m.str();
}

const char* version() { return GC_VERSION; }

const char* kernel_target() { return kernelTargetName(false); }

Result detect(const ImageView& image, const Options& options) { return detectWith(image, options, RunKnobs{}); }

} // namespace gc

namespace {

// The value as the caller gave it: the shortest text that reads back as the same float ("1e-45",
// "2.0000002"), where six significant digits could print a refused value as an accepted one.
std::string exactly(float value)
{
    if (std::isnan(value)) return "nan";
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return std::string(text, end.ptr);
}

void checkTarget(const char* name, float value)
{
    if (!(value > 0.0f && value <= 2.0f)) {
        std::ostringstream m;
        m << name << " must be in (0, 2], got " << exactly(value);
        throw gc::invalid_options(m.str());
    }
}

// Wall-clock phase times.
struct PhaseClock {
    std::chrono::steady_clock::time_point first = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last = first;
    // Milliseconds since the end of the phase before.
    double lap()
    {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        return ms;
    }
    double total() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
    }
};

// One threshold search over ranks 0..mSize − 1 of the rough strengths towards `target`;
// `measure(s)` gives the threshold and the box counts at rank s.sr.
template <typename Measure>
gc::Search search(size_t mSize, float target, float eps, Measure&& measure)
{
    gc::Search result;
    const SearchResult s = thresholdSearch(mSize, target, eps, [&](const SearchResult& at) {
        const BoxCounts counts = measure(at);
        gc::Measurement m;
        m.rank = at.sr;
        m.threshold = counts.threshold;
        m.boxes8 = counts.boxes8;
        m.boxes4 = counts.boxes4;
        m.dimension = dimensionFromCounts(counts.boxes8, counts.boxes4);
        result.trace.push_back(m);
        return m.dimension;
    });
    result.rank = s.sr;
    result.threshold = result.trace.back().threshold;
    result.dimension = s.temp;
    result.converged = !(std::fabs(s.temp - target) > eps) && !std::isnan(s.temp);
    return result;
}

// Runs one step of the run. Memory that runs out in it (a working buffer of the step, on any of
// its threads: the loops hand a worker's exception to the caller) is a gc::resource_error naming
// the step and the image; so is a worker thread that could not be started.
template <typename Step>
auto step(const char* name, const gc::ImageView& image, Step&& run) -> decltype(run())
{
    const auto where = [&] {
        std::ostringstream m;
        m << name << " of a " << image.cols << " x " << image.rows << " image";
        return m.str();
    };
    throwIfCancelled();
    try {
        return run();
    } catch (const std::bad_alloc&) {
        throw gc::resource_error("out of memory in " + where());
    } catch (const gc::resource_error&) {
        throw;
    } catch (const std::runtime_error& e) {
        // The thread library's report of a thread it could not create.
        if (std::strstr(e.what(), "pthread_create") == nullptr) throw;
        throw gc::resource_error("could not start a worker thread in " + where() + ": " + e.what());
    }
}

} // namespace

void validateImage(const gc::ImageView& image)
{
    // No pixels at all (an empty cv::Mat, as cv::imread gives for a file it cannot read) is told
    // apart from a small image: the data pointer is checked before any size.
    if (image.data == nullptr)
        throw gc::invalid_image("image data is null: no pixels were given (an empty cv::Mat, as cv::imread "
                                "returns for a file it cannot read?)");
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
        std::ostringstream m;
        m << "channels must be 1 (grey), 3 (blue, green, red) or 4 (blue, green, red, alpha), got "
          << image.channels;
        throw gc::invalid_image(m.str());
    }
    if (image.rows < 0 || image.cols < 0) {
        std::ostringstream m;
        m << "image size must not be negative, got " << image.cols << " x " << image.rows << " pixels";
        throw gc::invalid_image(m.str());
    }
    if (gc::image_too_small(image.rows, image.cols))
        throw gc::image_too_small_error(gc::too_small_message(image.rows, image.cols));
    if (gc::image_too_large(image.rows, image.cols))
        throw gc::image_too_large_error(gc::too_large_message(image.rows, image.cols));
    const std::size_t rowBytes = static_cast<std::size_t>(image.channels) * static_cast<std::size_t>(image.cols);
    if (image.row_stride < rowBytes) {
        std::ostringstream m;
        m << "row_stride must be at least " << image.channels << " * cols = " << rowBytes << " bytes, got "
          << image.row_stride;
        throw gc::invalid_image(m.str());
    }
}

gc::ImageView blueGreenRed(const gc::ImageView& image, std::vector<std::uint8_t>& copy)
{
    if (image.channels == 3) return image;
    const std::size_t rows = std::size_t(image.rows), cols = std::size_t(image.cols);
    try {
        copy.resize(3 * rows * cols);
    } catch (const std::bad_alloc&) {
        throwOutOfMemory("the blue-green-red copy of the image", 3 * rows * cols);
    }
    const std::size_t in = std::size_t(image.channels);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* from = image.data + y * image.row_stride;
        std::uint8_t* to = copy.data() + y * 3 * cols;
        if (in == 1) {
            for (std::size_t x = 0; x < cols; ++x) to[3 * x] = to[3 * x + 1] = to[3 * x + 2] = from[x];
        } else {
            for (std::size_t x = 0; x < cols; ++x) {
                to[3 * x] = from[4 * x];
                to[3 * x + 1] = from[4 * x + 1];
                to[3 * x + 2] = from[4 * x + 2];
            }
        }
    }
    gc::ImageView packed;
    packed.data = copy.data();
    packed.rows = image.rows;
    packed.cols = image.cols;
    packed.row_stride = 3 * cols;
    return packed;
}

void validateArguments(const gc::ImageView& image, const gc::Options& options)
{
    validateImage(image);
    checkTarget("rough_dimension", options.rough_dimension);
    checkTarget("fine_dimension", options.fine_dimension);
    if (!(options.tolerance > 0.0f)) {
        std::ostringstream m;
        m << "tolerance must be positive, got " << exactly(options.tolerance);
        throw gc::invalid_options(m.str());
    }
    if (options.threads < 0) {
        std::ostringstream m;
        m << "threads must be 0 (all cores) or more, got " << options.threads;
        throw gc::invalid_options(m.str());
    }
}

gc::Result detectWith(const gc::ImageView& view, const gc::Options& options, const RunKnobs& knobs)
{
    validateArguments(view, options);
    std::vector<std::uint8_t> copy;
    const gc::ImageView image = blueGreenRed(view, copy);
    PhaseClock clock;
    const ThreadLimit threadLimit(options.threads, static_cast<long long>(image.rows) * image.cols);
    const CancelScope cancelScope(options.cancel);

    // Sizes. The pixels are read where they are, whatever the gaps between rows.
    const size_t height = size_t(image.rows);
    const size_t width = size_t(image.cols);
    const PipelineSizes sizes = derivedSizes(height, width, kFineWindow);

    gc::Result result;
    result.rows = image.rows;
    result.cols = image.cols;
    result.mask_rows = image.rows - gc::kMaskMargin;
    result.mask_cols = image.cols - gc::kMaskMargin;
    try {
        result.mask.resize(sizes.mSize2);
        if (options.soft) result.strength.resize(sizes.mSize2);
    } catch (const std::bad_alloc&) {
        throwOutOfMemory(options.soft ? "the mask and its strengths" : "the mask",
                         sizes.mSize2 * (options.soft ? 1 + sizeof(float) : 1));
    }
    const RunInput input{reinterpret_cast<const uchar3*>(image.data), image.row_stride, image.rows, image.cols, sizes,
                         result.mask.data(), options.soft ? result.strength.data() : nullptr};
    const std::unique_ptr<Phases> phases = step("the run's set-up", image, [&] { return makePhases(input, knobs); });
    const size_t mSize = sizes.mSize;

    step("the rough strengths", image, [&] { phases->roughStrengths(); });
    result.timings.embedding_and_metric = clock.lap();

    step("the ordering of the rough strengths", image,
         [&] { phases->orderRoughStrengths({thresholdSearchFirstRank(mSize)}); });
    result.timings.sort = clock.lap();

    step("the rough search", image, [&] {
        result.rough = search(mSize, options.rough_dimension, options.tolerance,
                              [&](const SearchResult& s) { return phases->measureRough(s.sr); });
        phases->endRoughSearch();
    });
    result.timings.rough_search = clock.lap();

    step("the fine preparation", image, [&] { phases->prepareFine(); });
    result.timings.fine_preparation = clock.lap();

    step("the fine search", image, [&] {
        result.fine = search(mSize, options.fine_dimension, options.tolerance,
                             [&](const SearchResult& s) { return phases->measureFine(s); });
        phases->finish();
    });
    result.timings.fine_search = clock.lap();
    result.timings.total = clock.total();
    return result;
}
