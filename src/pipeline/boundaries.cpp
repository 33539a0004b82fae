// SPDX-License-Identifier: Apache-2.0
// gc::boundaries: validate → the probability → suppression across the boundary → hysteresis →
// Boundaries. The accurate model's probability is the boundary network's (boundary_network.h); the
// fast one's comes from colour planes → reductions to ½, ¼ and ⅛ → blur and gradient features at
// each scale → their weighted sum → blur.
// The pixels are the caller's blue-green-red rows, read in place; every plane is row-major float.
// The steps run as the per-element kernel launches (the CUDA build; the host's reference) or as the
// host's row-wise forms, one pass over the pixel rows that keeps a few rows of each step and
// stores only the result.
#include "pipeline/boundaries.h"
#include "pipeline/scales.h"

#include "pipeline/boundary_network.h"

#include "runtime/CUDA_common.h"
#include "runtime/cancel.h"
#include "pipeline/backend.h"
#include "runtime/device_buffer.h"
#include "runtime/host_memory.h"
#include "runtime/launch.h"
#include "kernels/boundary.h"
#include "kernels/boundary_suppression.h"
#include "pipeline/pipeline.h"
#include "numerics/thinning.h"
#include "numerics/tracing.h"
#if !defined(GC_WITH_CUDA)
#include "backends/fused_host/boundary_host.h"
#include "backends/fused_host/suppression_host.h"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One scale's planes: lightness and the two colour differences, a scratch plane for the blurs,
// and the two gradient features.
struct Scale {
    int rows = 0;
    int cols = 0;
    DeviceBuffer<float> light, redGreen, yellowBlue, scratch, lightFeature, colourFeature;
};

// A scale's colour planes; the scratch plane and the features come when its features are made.
Scale allocateScale(DeviceAllocator& allocator, int rows, int cols)
{
    Scale s;
    s.rows = rows;
    s.cols = cols;
    const size_t n = size_t(rows) * size_t(cols);
    s.light = GC_ALLOCATE(allocator, float, n, "the boundary lightness plane");
    s.redGreen = GC_ALLOCATE(allocator, float, n, "the boundary red-green plane");
    s.yellowBlue = GC_ALLOCATE(allocator, float, n, "the boundary yellow-blue plane");
    return s;
}

// Which form runs the steps: the per-element kernel launches (the CUDA build, and the reference on
// the host), or the host's row-wise forms (boundary_host.h), which give the same bits.
enum class Form { launches, hostRows };

Form chooseForm(bool genericKernels)
{
#if defined(GC_WITH_CUDA)
    (void)genericKernels;
    return Form::launches;
#else
    return genericKernels ? Form::launches : Form::hostRows;
#endif
}

#if defined(GC_WITH_CUDA)
// The host forms do not exist in the CUDA build; these are never called there.
void hostBoundaryProbability(const uint8_t*, size_t, int, int, float*, uint8_t*, const BoundaryMarks&) {}
void hostBoundaryMarks(const float*, int, int, uint8_t*, const BoundaryMarks&) {}
void hostSuppressionMarks(const float*, int, int, uint8_t*, const BoundaryMarks&) {}
#endif

// Blurs `plane` in place by the binomial σ 1, through `scratch`.
void blur(float* plane, float* scratch, int rows, int cols)
{
    launchOver<boundaryBlurRow>(rows, cols, static_cast<const float*>(plane), scratch, rows,
                                  cols);
    launchOver<boundaryBlurColumn>(rows, cols, static_cast<const float*>(scratch), plane,
                                     rows, cols);
}

// The half-size planes of `from` into `to`.
void reduce(const Scale& from, Scale& to)
{
    const float* src[3] = {from.light.get(), from.redGreen.get(), from.yellowBlue.get()};
    float* dst[3] = {to.light.get(), to.redGreen.get(), to.yellowBlue.get()};
    for (int c = 0; c < 3; ++c)
        launchOver<boundaryReduce>(to.rows, to.cols, src[c], from.rows, from.cols, dst[c],
                                     to.rows, to.cols);
}

// The scale's two gradient features of its planes blurred by σ 1 (the planes are blurred in place).
void features(DeviceAllocator& allocator, Scale& s)
{
    const size_t n = size_t(s.rows) * size_t(s.cols);
    s.scratch = GC_ALLOCATE(allocator, float, n, "the boundary scratch plane");
    s.lightFeature = GC_ALLOCATE(allocator, float, n, "the boundary lightness feature");
    s.colourFeature = GC_ALLOCATE(allocator, float, n, "the boundary colour feature");
    blur(s.light.get(), s.scratch.get(), s.rows, s.cols);
    blur(s.redGreen.get(), s.scratch.get(), s.rows, s.cols);
    blur(s.yellowBlue.get(), s.scratch.get(), s.rows, s.cols);
    launchOver<boundaryGradient>(s.rows, s.cols, static_cast<const float*>(s.light.get()),
                                   static_cast<const float*>(s.redGreen.get()),
                                   static_cast<const float*>(s.yellowBlue.get()), s.lightFeature.get(),
                                   s.colourFeature.get(), s.rows, s.cols);
}

// The four scales of `image` with their features.
struct Scales {
    Scale full, half, quarter, eighth;
    BoundaryScales view() const
    {
        return BoundaryScales{full.lightFeature.get(),    full.colourFeature.get(),
                              half.lightFeature.get(),    half.colourFeature.get(),
                              half.rows,                  half.cols,
                              quarter.lightFeature.get(), quarter.colourFeature.get(),
                              quarter.rows,               quarter.cols,
                              eighth.lightFeature.get(),  eighth.colourFeature.get(),
                              eighth.rows,                eighth.cols};
    }
};

// Through the kernel launches: the colour planes, their reductions, then every scale's features.
Scales scaleFeatures(DeviceAllocator& allocator, const gc::ImageView& image, DeviceBuffer<uint8_t>& staged)
{
    const int rows = image.rows, cols = image.cols;
    Scales s;
    s.half = allocateScale(allocator, (rows + 1) / 2, (cols + 1) / 2);
    s.quarter = allocateScale(allocator, (s.half.rows + 1) / 2, (s.half.cols + 1) / 2);
    s.eighth = allocateScale(allocator, (s.quarter.rows + 1) / 2, (s.quarter.cols + 1) / 2);

    const size_t rowBytes = 3 * size_t(cols);
#if defined(GC_WITH_CUDA)
    staged = GC_ALLOCATE(allocator, uint8_t, rowBytes * size_t(rows), "the boundary pixels");
    checkCudaErrors(cudaMemcpy2D(staged.get(), rowBytes, image.data, image.row_stride, rowBytes, size_t(rows),
                                 cudaMemcpyHostToDevice));
    const uint8_t* pixels = staged.get();
    const size_t stride = rowBytes;
#else
    (void)staged;
    (void)rowBytes;
    const uint8_t* pixels = image.data;
    const size_t stride = image.row_stride;
#endif
    s.full = allocateScale(allocator, rows, cols);
    launchOver<boundaryColour>(rows, cols, pixels, stride, rows, cols, s.full.light.get(), s.full.redGreen.get(),
                               s.full.yellowBlue.get());
    reduce(s.full, s.half);
    reduce(s.half, s.quarter);
    reduce(s.quarter, s.eighth);

    // The coarse scales' features, keeping only those, then the full scale's.
    for (Scale* coarse : {&s.eighth, &s.quarter, &s.half}) {
        features(allocator, *coarse);
        coarse->light.release();
        coarse->redGreen.release();
        coarse->yellowBlue.release();
        coarse->scratch.release();
    }
    features(allocator, s.full);
    return s;
}

// Marks of the pixels before hysteresis: ridge pixels at or above the threshold, those at or above
// half of it, and the rest (what the contours show off contour).
constexpr uint8_t kStrong = 2;
constexpr uint8_t kWeak = 1;
constexpr uint8_t kOffRidge = 255;

BoundaryMarks marksFor(float threshold)
{
    return BoundaryMarks{kStrong, kWeak, kOffRidge, threshold, threshold * 0.5f};
}

// Hysteresis over the marks: every strong pixel, and every weak one 8-connected to it through
// strong or weak pixels, becomes 0 in `contours`; the weak pixels left become 255. A serial flood
// from each strong pixel in turn; the set it marks does not depend on the order.
void hysteresis(int rows, int cols, std::vector<uint8_t>& contours)
{
    uint8_t* const c = contours.data();
    const size_t n = contours.size();
    const size_t w = size_t(cols);
    std::vector<size_t> stack;
    for (const uint8_t* found = static_cast<const uint8_t*>(memchr(c, kStrong, n)); found != nullptr;
         found = static_cast<const uint8_t*>(memchr(found, kStrong, n - size_t(found - c)))) {
        const size_t start = size_t(found - c);
        c[start] = 0;
        stack.push_back(start);
        while (!stack.empty()) {
            const size_t i = stack.back();
            stack.pop_back();
            const int y = int(i / w), x = int(i % w);
            const int y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < rows ? y + 1 : rows - 1;
            const int x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < cols ? x + 1 : cols - 1;
            for (int ny = y0; ny <= y1; ++ny)
                for (int nx = x0; nx <= x1; ++nx) {
                    const size_t j = size_t(ny) * w + size_t(nx);
                    if (c[j] == kWeak || c[j] == kStrong) {
                        c[j] = 0;
                        stack.push_back(j);
                    }
                }
        }
    }
    for (size_t i = 0; i < n; ++i) c[i] = c[i] == kWeak ? kOffRidge : c[i];
}

// The contours (0 on contour) thinned to lines one pixel wide (numerics/thinning.h; outside the
// image counts as off the contour), without the spurs and small loops thinning leaves
// (numerics/tracing.h), so that the curves traced from them cover every pixel.
void thin(std::vector<uint8_t>& contours, int rows, int cols)
{
    {
        FramedMap framed(contours.data(), rows, cols, 0);
        framed.thin();
        framed.write(contours.data(), 0, kOffRidge);
    }
    // A spur's going can leave the pixel it left from a corner that thinning takes, and that can
    // leave a spur: pruning and thinning in turn until a thinning takes nothing (a few rounds at
    // most). The framed map is made again each time rather than kept, so that it and the pruning's
    // planes are not held at once.
    for (int round = 0; round < 4; ++round) {
        const std::vector<std::uint32_t> gone = pruneContours(contours.data(), rows, cols, kOffRidge);
        if (gone.empty()) return;
        FramedMap framed(contours.data(), rows, cols, 0);
        if (!framed.thinBeside(gone)) return;
        framed.write(contours.data(), 0, kOffRidge);
    }
}

// Each pixel's mark in result.contours from a suppressed plane `keptPlane` of n values (where the
// kernels run): boundaryMark of what the suppression kept.
void markKept(const float* keptPlane, size_t n, const BoundaryMarks& marks, gc::Boundaries& result)
{
#if defined(GC_WITH_CUDA)
    std::vector<float> held(n);
    checkCudaErrors(cudaMemcpy(held.data(), keptPlane, n * sizeof(float), cudaMemcpyDeviceToHost));
    const float* kept = held.data();
#else
    const float* kept = keptPlane;
#endif
    for (size_t i = 0; i < n; ++i) result.contours[i] = boundaryMark(kept[i], marks);
}

// The ridge marks of `result` from `probability` (where the kernels run, rows × cols) through the
// per-element kernel launches; gx and gy are planes of that size for its gradient.
void launchedMarks(DeviceAllocator& allocator, const float* probability, float* gx, float* gy, int rows, int cols,
                   const BoundaryMarks& marks, gc::Boundaries& result)
{
    const size_t n = size_t(rows) * size_t(cols);
    launchOver<boundaryProbabilityGradient>(rows, cols, probability, gx, gy, rows, cols);
    DeviceBuffer<float> ridgePlane = GC_ALLOCATE(allocator, float, n, "the boundary ridges");
    launchOver<boundarySuppress>(rows, cols, probability, static_cast<const float*>(gx), static_cast<const float*>(gy),
                                 ridgePlane.get(), rows, cols);
    markKept(ridgePlane.get(), n, marks, result);
}

// The probability and the ridge marks of `result` through the per-element kernel launches, from
// the features of the four scales.
void launchedRidges(DeviceAllocator& allocator, Scales& s, const BoundaryMarks& marks, gc::Boundaries& result)
{
    const int rows = s.full.rows, cols = s.full.cols;
    const size_t n = size_t(rows) * size_t(cols);
    s.full.light.release();
    s.full.redGreen.release();
    s.full.yellowBlue.release();
#if defined(GC_WITH_CUDA)
    DeviceBuffer<float> probabilityPlane = GC_ALLOCATE(allocator, float, n, "the boundary probability");
    float* probability = probabilityPlane.get();
#else
    float* probability = result.probability.data();
#endif
    launchOver<boundaryProbability>(rows, cols, s.view(), probability, rows, cols);
    blur(probability, s.full.scratch.get(), rows, cols);
    s.full.scratch.release();
#if defined(GC_WITH_CUDA)
    checkCudaErrors(cudaMemcpy(result.probability.data(), probability, n * sizeof(float), cudaMemcpyDeviceToHost));
#endif
    // The probability's gradient in the freed feature planes.
    launchedMarks(allocator, probability, s.full.lightFeature.get(), s.full.colourFeature.get(), rows, cols, marks,
                  result);
}

// The ridge marks of `probability` (where the kernels run, rows × cols) into result.contours: on the
// host a few rows of the ridge at a time, else through the kernel launches.
void probabilityMarks(DeviceAllocator& allocator, const float* probability, int rows, int cols,
                      const BoundaryMarks& marks, Form form, gc::Boundaries& result)
{
    if (form == Form::hostRows) {
        hostBoundaryMarks(probability, rows, cols, result.contours.data(), marks);
        return;
    }
    const size_t n = size_t(rows) * size_t(cols);
    DeviceBuffer<float> gx = GC_ALLOCATE(allocator, float, n, "the boundary gradient");
    DeviceBuffer<float> gy = GC_ALLOCATE(allocator, float, n, "the boundary gradient");
    launchedMarks(allocator, probability, gx.get(), gy.get(), rows, cols, marks, result);
}

// What the accurate model's suppression keeps of `probability` (where the kernels run, rows × cols),
// through the per-element kernel launches: a plane there.
DeviceBuffer<float> launchedSuppression(DeviceAllocator& allocator, const float* probability, int rows, int cols)
{
    const size_t n = size_t(rows) * size_t(cols);
    DeviceBuffer<float> along = GC_ALLOCATE(allocator, float, n, "the boundary suppression's rows");
    launchOver<suppressionSmoothRow>(rows, cols, probability, along.get(), rows, cols);
    DeviceBuffer<float> smooth = GC_ALLOCATE(allocator, float, n, "the boundary suppression's smoothing");
    launchOver<suppressionSmoothColumn>(rows, cols, static_cast<const float*>(along.get()), smooth.get(), rows, cols);
    launchOver<suppressionKeep>(rows, cols, probability, static_cast<const float*>(smooth.get()), along.get(), rows,
                                cols);
    return along;
}

// The same, in host memory.
std::vector<float> suppressedOnHost(DeviceAllocator& allocator, const float* kernelProbability, int rows, int cols)
{
    const size_t n = size_t(rows) * size_t(cols);
    DeviceBuffer<float> kept = launchedSuppression(allocator, kernelProbability, rows, cols);
    std::vector<float> out(n);
    checkCudaErrors(cudaMemcpy(out.data(), kept.get(), n * sizeof(float), cudaMemcpyDeviceToHost));
    return out;
}

// The accurate model's marks of `probability` (where the kernels run, rows × cols) into
// result.contours, from what its suppression keeps: on the host tile by tile, else through the
// kernel launches.
void suppressedMarks(DeviceAllocator& allocator, const float* probability, int rows, int cols,
                     const BoundaryMarks& marks, Form form, gc::Boundaries& result)
{
    if (form == Form::hostRows) {
        hostSuppressionMarks(probability, rows, cols, result.contours.data(), marks);
        return;
    }
    const DeviceBuffer<float> kept = launchedSuppression(allocator, probability, rows, cols);
    markKept(kept.get(), size_t(rows) * size_t(cols), marks, result);
}

// The network's probability into `result`, and its marks after suppression.
void networkRidges(DeviceAllocator& allocator, const gc::ImageView& image, const BoundaryMarks& marks, Form form,
                   gc::Boundaries& result)
{
    const int rows = image.rows, cols = image.cols;
#if defined(GC_WITH_CUDA)
    const size_t n = size_t(rows) * size_t(cols);
    DeviceBuffer<float> probabilityPlane = GC_ALLOCATE(allocator, float, n, "the boundary probability");
    float* probability = probabilityPlane.get();
#else
    float* probability = result.probability.data();
#endif
    networkBoundaryProbability(image, probability, form != Form::hostRows);
#if defined(GC_WITH_CUDA)
    checkCudaErrors(cudaMemcpy(result.probability.data(), probability, n * sizeof(float), cudaMemcpyDeviceToHost));
#endif
    suppressedMarks(allocator, probability, rows, cols, marks, form, result);
}

// The ridge: each pixel's probability where its mark puts it on a ridge, 0 elsewhere.
std::vector<float> ridgeOf(const float* probability, const std::vector<uint8_t>& marks)
{
    std::vector<float> ridge(marks.size(), 0.0f);
    for (size_t i = 0; i < marks.size(); ++i)
        if (marks[i] != kOffRidge) ridge[i] = probability[i];
    return ridge;
}

void validateOptions(const gc::BoundaryOptions& options)
{
    if (!std::isnan(options.threshold) && !(options.threshold >= 0.0f && options.threshold <= 1.0f)) {
        std::ostringstream m;
        m << "threshold must be in [0, 1], got " << options.threshold;
        throw gc::invalid_options(m.str());
    }
    if (options.model != gc::BoundaryModel::accurate && options.model != gc::BoundaryModel::fast) {
        std::ostringstream m;
        m << "model must be BoundaryModel::accurate or BoundaryModel::fast, got " << int(options.model);
        throw gc::invalid_options(m.str());
    }
    if (options.threads < 0) {
        std::ostringstream m;
        m << "threads must be 0 (all cores) or more, got " << options.threads;
        throw gc::invalid_options(m.str());
    }
    validateScales(options.scales, options.model);
}

// Memory that runs out anywhere in the run is a gc::resource_error naming the image.
template <typename Run> auto guarded(const gc::ImageView& image, Run&& run) -> decltype(run())
{
    try {
        return run();
    } catch (const std::bad_alloc&) {
        std::ostringstream m;
        m << "out of memory in the boundary map of a " << image.cols << " x " << image.rows << " image";
        throw gc::resource_error(m.str());
    }
}

} // namespace

namespace gc {

float boundary_threshold(BoundaryModel model)
{
    return model == BoundaryModel::fast ? kBoundaryThreshold : networkDefaultThreshold();
}

Boundaries boundaries(const ImageView& image, const BoundaryOptions& options)
{
    return boundariesWith(image, options, nullptr);
}

} // namespace gc

gc::Boundaries boundariesWith(const gc::ImageView& view, const gc::BoundaryOptions& options, std::vector<float>* ridgeOut,
                              bool genericKernels)
{
    using namespace gc;
    validateImage(view);
    validateOptions(options);
    if (usesScales(options.scales)) {
        // The probability averaged over the sizes, then the contours made from it as from a
        // caller's probability.
        return guarded(view, [&] {
            std::vector<std::uint8_t> copy;
            const ImageView image = blueGreenRed(view, copy);
            const ThreadLimit threadLimit(options.threads, static_cast<long long>(image.rows) * image.cols);
            const CancelScope cancelScope(options.cancel);
            Boundaries result;
            result.rows = image.rows;
            result.cols = image.cols;
            result.model = options.model;
            result.probability = multiScaleProbability(image, options.scales, options.threads);
            throwIfCancelled();
            BoundaryOptions averaged = options;
            if (std::isnan(averaged.threshold)) averaged.threshold = kScalesThreshold;
            result.contours = contoursOfProbability(result.probability.data(), image.rows, image.cols, averaged,
                                                    result.threshold);
            if (ridgeOut != nullptr) *ridgeOut = probabilityRidge(result.probability.data(), image.rows, image.cols, true);
            return result;
        });
    }
    return guarded(view, [&] {
        std::vector<std::uint8_t> copy;
        const ImageView image = blueGreenRed(view, copy);
        const ThreadLimit threadLimit(options.threads, static_cast<long long>(image.rows) * image.cols);
        const CancelScope cancelScope(options.cancel);
        const int rows = image.rows, cols = image.cols;
        const size_t n = size_t(rows) * size_t(cols);
        DeviceAllocator allocator;
        const Form form = chooseForm(genericKernels);

        Boundaries result;
        result.rows = rows;
        result.cols = cols;
        result.model = options.model;
        result.threshold = std::isnan(options.threshold) ? boundary_threshold(options.model) : options.threshold;
        // Probability, blurred by σ 1, then the ridges: where it stays after suppression along
        // the normal from its gradient, marked in the contours as strong, weak or off. On the host
        // both are made a few rows at a time, straight into the result. (The ridge itself, for
        // fitting, is every pixel marked at a threshold of 0.)
        const BoundaryMarks marks = marksFor(ridgeOut != nullptr ? 0.0f : result.threshold);
        resizeLarge(result.probability, n);
        resizeLarge(result.contours, n);
        if (options.model == BoundaryModel::accurate) {
            networkRidges(allocator, image, marks, form, result);
        } else if (form == Form::hostRows) {
            hostBoundaryProbability(image.data, image.row_stride, rows, cols, result.probability.data(),
                                    result.contours.data(), marks);
        } else {
            DeviceBuffer<uint8_t> staged;
            Scales s = scaleFeatures(allocator, image, staged);
            launchedRidges(allocator, s, marks, result);
        }
        if (ridgeOut != nullptr)
            *ridgeOut = options.model == BoundaryModel::accurate ? probabilityRidge(result.probability.data(), rows, cols, true)
                                                                 : ridgeOf(result.probability.data(), result.contours);
        throwIfCancelled();
        hysteresis(rows, cols, result.contours);
        throwIfCancelled();
        // Both models' suppression can keep two pixels across a ridge (the accurate model's where
        // a ridge straddles them, the fast model's on diagonal staircases): thinning leaves lines
        // one pixel wide.
        thin(result.contours, rows, cols);
        return result;
    });
}

std::vector<float> boundaryFeatureStack(const gc::ImageView& view, int threads)
{
    validateImage(view);
    std::vector<std::uint8_t> copy;
    const gc::ImageView image = blueGreenRed(view, copy);
    const ThreadLimit threadLimit(threads, static_cast<long long>(image.rows) * image.cols);
    const size_t n = size_t(image.rows) * size_t(image.cols);
    DeviceAllocator allocator;
    DeviceBuffer<uint8_t> staged;
    Scales s = scaleFeatures(allocator, image, staged);
    DeviceBuffer<float> stack = GC_ALLOCATE(allocator, float, n * kBoundaryFeatures, "the boundary features");
    launchOver<boundaryFeatures>(image.rows, image.cols, s.view(), stack.get(), image.rows,
                                   image.cols);
    std::vector<float> out(n * kBoundaryFeatures);
    checkCudaErrors(cudaMemcpy(out.data(), stack.get(), out.size() * sizeof(float), cudaMemcpyDeviceToHost));
    return out;
}

std::vector<float> networkProbabilityOnly(const gc::ImageView& view, int threads)
{
    validateImage(view);
    std::vector<std::uint8_t> copy;
    const gc::ImageView image = blueGreenRed(view, copy);
    const ThreadLimit threadLimit(threads, static_cast<long long>(image.rows) * image.cols);
    const size_t n = size_t(image.rows) * size_t(image.cols);
    std::vector<float> out(n);
#if defined(GC_WITH_CUDA)
    DeviceAllocator allocator;
    DeviceBuffer<float> plane = GC_ALLOCATE(allocator, float, n, "the boundary probability");
    networkBoundaryProbability(image, plane.get(), true);
    checkCudaErrors(cudaMemcpy(out.data(), plane.get(), n * sizeof(float), cudaMemcpyDeviceToHost));
#else
    networkBoundaryProbability(image, out.data(), chooseForm(false) != Form::hostRows);
#endif
    return out;
}

std::vector<float> probabilityRidge(const float* probability, int rows, int cols, bool accurate)
{
    const size_t n = size_t(rows) * size_t(cols);
    gc::Boundaries held;
    held.contours.assign(n, 0);
    DeviceAllocator allocator;
#if defined(GC_WITH_CUDA)
    DeviceBuffer<float> plane = GC_ALLOCATE(allocator, float, n, "the boundary probability");
    checkCudaErrors(cudaMemcpy(plane.get(), probability, n * sizeof(float), cudaMemcpyHostToDevice));
    const float* kernelProbability = plane.get();
#else
    const float* kernelProbability = probability;
#endif
    if (accurate) return suppressedOnHost(allocator, kernelProbability, rows, cols);
    probabilityMarks(allocator, kernelProbability, rows, cols, marksFor(0.0f), chooseForm(false), held);
    return ridgeOf(probability, held.contours);
}

std::vector<std::uint8_t> contoursOfProbability(const float* probability, int rows, int cols,
                                                const gc::BoundaryOptions& options, float& threshold)
{
    validateOptions(options);
    threshold = std::isnan(options.threshold) ? gc::boundary_threshold(options.model) : options.threshold;
    const bool accurate = options.model == gc::BoundaryModel::accurate;
    const std::vector<float> ridge = probabilityRidge(probability, rows, cols, accurate);
    const BoundaryMarks marks = marksFor(threshold);
    std::vector<std::uint8_t> contours(ridge.size());
    for (size_t i = 0; i < ridge.size(); ++i) contours[i] = boundaryMark(ridge[i], marks);
    hysteresis(rows, cols, contours);
    thin(contours, rows, cols); // both models, as boundaries() does
    return contours;
}
