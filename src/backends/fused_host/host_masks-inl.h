// SPDX-License-Identifier: Apache-2.0
// Masks and box counts: one search measurement in one pass (the threshold of the rough strengths
// and the occupied boxes of edge 8 and 4, 8-row strip by strip), the counts of the fine search
// from the levels, and the final mask from the levels. Grids are row-major; mask bytes are 0 for
// a contour pixel and 255 elsewhere.

#ifndef GC_HOST_MASKS_SHARED
#define GC_HOST_MASKS_SHARED

#include "backends/fused_host/host_vector-inl.h"

namespace {

constexpr size_t kMaskBlock = size_t(1) << 16; // levels turned into mask bytes at a time

// 255 in every byte whose bit is clear in the index: the mask bytes of 8 threshold comparisons.
struct MaskBytes {
    uint64_t table[256];
    MaskBytes()
    {
        for (int bits = 0; bits < 256; ++bits) {
            uint64_t word = 0;
            for (int lane = 0; lane < 8; ++lane)
                if (bits & (1 << lane)) word |= uint64_t(0xFF) << (8 * lane);
            table[bits] = word;
        }
    }
};
const MaskBytes kMaskBytes;

// Box occupancy of one 8-row strip: flags for the two 4-row halves of the 2·boxCols boxes of edge
// 4, the first half then the second.
void clearStrip(std::vector<unsigned char>& occupied) { std::fill(occupied.begin(), occupied.end(), 0); }

// Marks the edge-4 boxes of mask row `rowInStrip` (0..7) that hold a contour pixel.
void markStrip(std::vector<unsigned char>& occupied, int boxCols, const unsigned char* maskRow, int rowInStrip)
{
    unsigned char* occ = occupied.data() + size_t(rowInStrip / 4) * 2 * boxCols;
    for (int c = 0; c < 2 * boxCols; ++c) {
        uint32_t word;
        std::memcpy(&word, maskRow + 4 * c, sizeof word);
        occ[c] |= word != 0xFFFFFFFFu;
    }
}

// Adds the strip's occupied boxes of edge 8 and 4.
void countStrip(const std::vector<unsigned char>& occupied, int boxCols, long long& count8, long long& count4)
{
    const unsigned char* top = occupied.data();
    const unsigned char* bottom = top + 2 * boxCols;
    for (int c = 0; c < 2 * boxCols; ++c) count4 += top[c] + bottom[c];
    for (int c = 0; c < boxCols; ++c) count8 += (top[2 * c] | top[2 * c + 1] | bottom[2 * c] | bottom[2 * c + 1]) != 0;
}

} // namespace

bool countsAtThreshold(const FineLevels& levels, float t, int counts[2])
{
    const long long all8 = static_cast<long long>(levels.boxRows) * levels.boxCols;
    if (std::isnan(t)) {
        // Nothing is below NaN: every box holds a contour.
        counts[0] = static_cast<int>(all8);
        counts[1] = static_cast<int>(4 * all8);
        return true;
    }
    const auto at = std::find(levels.thresholds.begin(), levels.thresholds.end(), t);
    const int index = static_cast<int>(at - levels.thresholds.begin());
    if (at == levels.thresholds.end() || index >= kMaxFineThresholds) return false;
    long long count8 = 0;
    long long count4 = 0;
    for (int l = index + 1; l <= kMaxFineThresholds; ++l) {
        count8 += levels.boxes8[l];
        count4 += levels.boxes4[l];
    }
    counts[0] = static_cast<int>(count8);
    counts[1] = static_cast<int>(count4);
    return true;
}

#endif // GC_HOST_MASKS_SHARED

// The per-target part, once for each target hwy/foreach_target.h compiles.
#if defined(GC_HOST_MASKS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GC_HOST_MASKS_INL_H_
#undef GC_HOST_MASKS_INL_H_
#else
#define GC_HOST_MASKS_INL_H_
#endif

#include "backends/fused_host/host_vector-inl.h"

HWY_BEFORE_NAMESPACE();
namespace hostfast {
namespace HWY_NAMESPACE {

#if HWY_NATIVE_FMA

// mask = threshold of one row of `cols` strengths at t: 255 below t, 0 otherwise (ties, NaN).
void ThresholdRow(const float* in, float t, uint8_t* out, int cols)
{
    const DF df;
    const int n = int(hn::Lanes(df));
    const auto tv = hn::Set(df, t);
    int x = 0;
    for (; x + n <= cols; x += n) {
        // One bit per lane, eight lanes a byte; StoreMaskBits may write eight bytes.
        uint8_t bits[HWY_MAX(8, (hn::MaxLanes(df) + 7) / 8)];
        hn::StoreMaskBits(df, hn::Lt(hn::LoadU(df, in + x), tv), bits);
        for (int b = 0; b < n; b += 8)
            std::memcpy(out + x + b, &kMaskBytes.table[bits[b / 8]], size_t(std::min(8, n - b)));
    }
    for (; x < cols; ++x) out[x] = in[x] < t ? 255 : 0;
}

void ThresholdAndCount(const float* metric, float t, unsigned char* mask, int rows, int cols, int boxRows,
                       int boxCols, int* counts)
{
    const int strips = (rows + 7) / 8;
    long long count8 = 0;
    long long count4 = 0;
    parallelChunks(0, strips, std::max(1LL, rowGrain(cols, kLightChunk) / 8), [&](long long s0, long long s1) {
        std::vector<unsigned char> occupied(4 * size_t(boxCols) + 1);
        long long chunk8 = 0;
        long long chunk4 = 0;
        for (int s = int(s0); s < int(s1); ++s) {
            const bool boxed = s < boxRows;
            if (boxed) clearStrip(occupied);
            for (int y = 8 * s; y < std::min(rows, 8 * s + 8); ++y) {
                ThresholdRow(metric + size_t(y) * cols, t, mask + size_t(y) * cols, cols);
                if (boxed) markStrip(occupied, boxCols, mask + size_t(y) * cols, y - 8 * s);
            }
            if (boxed) countStrip(occupied, boxCols, chunk8, chunk4);
        }
        __atomic_fetch_add(&count8, chunk8, __ATOMIC_RELAXED);
        __atomic_fetch_add(&count4, chunk4, __ATOMIC_RELAXED);
    });
    counts[0] = static_cast<int>(count8);
    counts[1] = static_cast<int>(count4);
}

// Mask bytes in place of the levels at[0..length): 0 (contour) where the level is above `index`.
void LevelsToMaskBytes(uint8_t* at, size_t length, int index)
{
    // Levels are at most kMaxFineThresholds, so they compare the same as signed bytes.
    const hn::ScalableTag<int8_t> d8;
    const size_t n = hn::Lanes(d8);
    const auto above = hn::Set(d8, static_cast<int8_t>(index));
    int8_t* bytes = reinterpret_cast<int8_t*>(at);
    size_t i = 0;
    for (; i + n <= length; i += n) {
        const auto contour = hn::Gt(hn::LoadU(d8, bytes + i), above);
        hn::StoreU(hn::VecFromMask(d8, hn::Not(contour)), d8, bytes + i);
    }
    for (; i < length; ++i) at[i] = at[i] > index ? 0 : 255;
}

void LevelsToMask(uint8_t* levels, size_t size, int index)
{
    const long long blocks = static_cast<long long>((size + kMaskBlock - 1) / kMaskBlock);
    parallelChunks(0, blocks, 4, [&](long long b0, long long b1) {
        for (long long b = b0; b < b1; ++b) {
            const size_t first = size_t(b) * kMaskBlock;
            LevelsToMaskBytes(levels + first, std::min(kMaskBlock, size - first), index);
        }
    });
}

#else // !HWY_NATIVE_FMA

// Never called: hostFastPathsAvailable() is false where this target is the best one.
void LevelsToMask(uint8_t*, size_t, int) { HWY_ABORT("no fused vector target"); }
void ThresholdAndCount(const float*, float, unsigned char*, int, int, int, int, int*)
{
    HWY_ABORT("no fused vector target");
}

#endif // HWY_NATIVE_FMA

} // namespace HWY_NAMESPACE
} // namespace hostfast
HWY_AFTER_NAMESPACE();

#endif // GC_HOST_MASKS_INL_H_
