// SPDX-License-Identifier: Apache-2.0
// Fused vector forms of the rough strengths, the fine preparation and the search measurements,
// written once on Highway and compiled for every vector target whose MulAdd is one fused
// multiply-add (AVX-512, AVX2 with FMA, NEON on AArch64, SVE, SVE2); the best one the processor
// has is chosen at run time. Every float operation is the one the per-element kernels do, lane by
// lane: MulAdd where they call fmaf or fma, separately rounded products, sums and quotients
// elsewhere, in the same order. Grids are row-major; images are uchar3 (blue, green, red).
// Each phase is in its own file (host_rough_strength-inl.h, host_fine_strength-inl.h,
// host_masks-inl.h; the ranks need no vectors, host_ranks.cpp): this one compiles them for
// every target, hwy/foreach_target.h including it once per target, and dispatches to the best.

#ifndef GC_HOST_FAST_SHARED
#define GC_HOST_FAST_SHARED
// Without FMA, MulAdd is a product and a sum, each rounded: those targets are not built, and
// processors that have nothing better run the plain per-element kernels.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4)
#endif // GC_HOST_FAST_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/fused_host/host_fast.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include "backends/fused_host/host_fine_strength-inl.h"
#include "backends/fused_host/host_masks-inl.h"
#include "backends/fused_host/host_rough_strength-inl.h"

HWY_BEFORE_NAMESPACE();
namespace hostfast {
namespace HWY_NAMESPACE {

// The target this code was compiled for, where its MulAdd is fused; 0 for the others.
int64_t VectorTarget() { return HWY_NATIVE_FMA ? HWY_TARGET : 0; }

} // namespace HWY_NAMESPACE
} // namespace hostfast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace hostfast {
HWY_EXPORT(VectorTarget);
HWY_EXPORT(RoughStrength);
HWY_EXPORT(FineStrength);
HWY_EXPORT(LevelsToMask);
HWY_EXPORT(ThresholdAndCount);
} // namespace hostfast

namespace {

// The target the dispatched calls run on, when it has fused multiply-adds; else 0.
int64_t dispatchedVectorTarget() { return HWY_DYNAMIC_DISPATCH(hostfast::VectorTarget)(); }

} // namespace

bool hostFastPathsAvailable() { return dispatchedVectorTarget() != 0; }

const char* hostFastTargetName()
{
    switch (dispatchedVectorTarget()) {
    case HWY_AVX3: return "avx512";
    case HWY_AVX3_DL: return "avx512_dl";
    case HWY_AVX2: return "avx2";
    case HWY_NEON: return "neon";
    case HWY_SVE: return "sve";
    case HWY_SVE2: return "sve2";
    case HWY_SVE_256: return "sve_256";
    case HWY_SVE2_128: return "sve2_128";
    case 0: return "none";
    default: return "vector";
    }
}

std::vector<int64_t> hostVectorTargets()
{
    std::vector<int64_t> targets;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        if (dispatchedVectorTarget() == target) targets.push_back(target);
    }
    hwy::SetSupportedTargetsForTest(0);
    return targets;
}

void hostRoughStrength(const uchar3* image, int rows, int cols, size_t imageRowBytes, float* metric)
{
    HWY_DYNAMIC_DISPATCH(hostfast::RoughStrength)(image, rows, cols, imageRowBytes, metric);
}

void hostFineStrength(const uchar3* image, size_t imageRowBytes, int rows, int cols, const unsigned char* roughMask,
                      int mRows, int mCols,
                      const float* w1, const float* w2, const float* w3, FineLevels& levels, FineBand& kept,
                      float* keptStrengths)
{
    HWY_DYNAMIC_DISPATCH(hostfast::FineStrength)
    (image, imageRowBytes, rows, cols, roughMask, mRows, mCols, w1, w2, w3, levels, kept, keptStrengths);
}

void hostThresholdAndCount(const float* metric, float t, unsigned char* mask, int rows, int cols, int boxRows,
                           int boxCols, int counts[2])
{
    HWY_DYNAMIC_DISPATCH(hostfast::ThresholdAndCount)(metric, t, mask, rows, cols, boxRows, boxCols, counts);
}

void levelsToMask(const FineLevels& levels, float t)
{
    // Contour where the level is above the threshold's index; everywhere for NaN.
    const std::vector<float>& thresholds = levels.thresholds;
    int index = -1;
    if (!std::isnan(t)) index = static_cast<int>(std::find(thresholds.begin(), thresholds.end(), t) - thresholds.begin());
    HWY_DYNAMIC_DISPATCH(hostfast::LevelsToMask)(levels.levels, size_t(levels.rows) * size_t(levels.cols), index);
}

#endif // HWY_ONCE
