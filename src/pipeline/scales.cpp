// SPDX-License-Identifier: Apache-2.0
// The boundary probability at several sizes: each size's image resampled from the photo, its
// probability made by the network (in either build), resampled back and averaged. The resampling
// runs on the host in both builds, row by row, over packed planes.
#include "pipeline/scales.h"

#include "kernels/resampling.h"
#include "pipeline/boundaries.h"
#include "runtime/cancel.h"

#include <cmath>
#include <cstdint>
#include <sstream>

namespace {

// Rounds to the nearest pixel, halves away from zero, and never returns less than 1: 321 at 0.5 is
// 160.5 and gives 161, while 1 at 0.25 rounds to 0 and gives 1.
int scaledSide(int side, float scale)
{
    const long long n = std::llround(double(side) * double(scale));
    return int(n < 1 ? 1 : n);
}

} // namespace

bool usesScales(const std::vector<float>& scales)
{
    return !(scales.empty() || (scales.size() == 1 && scales[0] == 1.0f));
}

void validateScales(const std::vector<float>& scales, gc::BoundaryModel model)
{
    // Empty and {1} return before the model is looked at, so they pass with either model.
    if (!usesScales(scales)) return;
    if (model != gc::BoundaryModel::accurate)
        throw gc::invalid_options("scales are for the accurate model: the fast model's gradients are taken at four "
                                  "scales already");
    if (int(scales.size()) > kMaximumScales) {
        std::ostringstream m;
        m << "at most " << kMaximumScales << " scales, got " << scales.size();
        throw gc::invalid_options(m.str());
    }
    // The range test is negated so that NaN, for which both comparisons are false, is rejected
    // too.
    for (const float s : scales)
        if (!(s >= kMinimumScale && s <= kMaximumScale)) {
            std::ostringstream m;
            m << "a scale must be in [" << kMinimumScale << ", " << kMaximumScale << "], got " << s;
            throw gc::invalid_options(m.str());
        }
}

// `scales` must not be empty, or the final division is 0 / 0 for every pixel.
std::vector<float> multiScaleProbability(const gc::ImageView& image, const std::vector<float>& scales, int threads)
{
    const int rows = image.rows, cols = image.cols;
    const std::size_t n = std::size_t(rows) * std::size_t(cols);
    std::vector<float> sum(n, 0.0f);
    for (const float s : scales) {
        throwIfCancelled();
        // At its own size the image goes to the network as it is, and the result adds up pixel for
        // pixel.
        if (s == 1.0f) {
            const std::vector<float> p = networkProbabilityOnly(image, threads);
            for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] + p[i];
            continue;
        }
        // Each side is rounded on its own, so the aspect ratio can shift slightly.
        const int r = scaledSide(rows, s), c = scaledSide(cols, s);
        // This depends on the image's size, which validateScales does not get, so a scale that is
        // too small throws only when its turn comes, after the earlier ones have run.
        if (gc::image_too_small(r, c)) {
            std::ostringstream m;
            m << "the scale " << s << " makes the " << cols << " x " << rows << " image " << c << " x " << r
              << ", smaller than " << gc::kMinimumSide << " x " << gc::kMinimumSide;
            throw gc::image_too_small_error(m.str());
        }
        std::vector<std::uint8_t> resized(std::size_t(r) * std::size_t(c) * 3);
        for (int y = 0; y < r; ++y)
            for (int x = 0; x < c; ++x)
                resampleBgr(x, y, image.data, image.row_stride, rows, cols, resized.data(), r, c);
        // The view borrows `resized`, which must outlive the network call.
        const gc::ImageView view{resized.data(), r, c, std::size_t(c) * 3, 3};
        const std::vector<float> p = networkProbabilityOnly(view, threads);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) resampleAdd(x, y, p.data(), r, c, sum.data(), rows, cols);
    }
    // A repeated scale counts each time: {1, 1, 0.5} gives the image's own size two thirds of the
    // weight.
    const float count = float(scales.size());
    for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] / count;
    return sum;
}
