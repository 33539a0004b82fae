// SPDX-License-Identifier: Apache-2.0
// The rough strengths in one fused pass: averaging of 3 × 3 blocks, the reduced embedding made two
// rows at a time and never stored whole, and the anisotropy of its forward differences, as the
// per-element kernels give them. Image rows are uchar3 (blue, green, red); the strengths are a
// row-major rows × cols grid of the reduced image.

#ifndef GC_HOST_ROUGH_STRENGTH_SHARED
#define GC_HOST_ROUGH_STRENGTH_SHARED

#include "backends/fused_host/host_vector-inl.h"

namespace {

// int(s / 9.0f) for every block sum s of nine inverted channel values; the float sum of
// averaging is exact, so it equals the integer sum.
struct BlockMeans {
    int table[9 * 255 + 1];
    BlockMeans()
    {
        for (int sum = 0; sum <= 9 * 255; ++sum) table[sum] = int(float(sum) / 9.0f);
    }
};
const BlockMeans kBlockMeans;

} // namespace

#endif // GC_HOST_ROUGH_STRENGTH_SHARED

// The per-target part, once for each target hwy/foreach_target.h compiles.
#if defined(GC_HOST_ROUGH_STRENGTH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GC_HOST_ROUGH_STRENGTH_INL_H_
#undef GC_HOST_ROUGH_STRENGTH_INL_H_
#else
#define GC_HOST_ROUGH_STRENGTH_INL_H_
#endif

#include "backends/fused_host/host_vector-inl.h"

HWY_BEFORE_NAMESPACE();
namespace hostfast {
namespace HWY_NAMESPACE {

#if HWY_NATIVE_FMA

// One reduced row y of averaging, as three planes. columnSums holds 9·cols + Padding() and means
// 3·(cols + Padding()) values; the planes cols + Padding() floats each.
void ReducedRow(const uchar3* image, int y, int cols, size_t rowBytes, uint16_t* columnSums, int* means, float* px,
                float* py, float* pz)
{
    // Sum the three source rows channel by channel.
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int n16 = int(hn::Lanes(d16));
    const int bytes = 9 * cols;
    const uint8_t* r0 = reinterpret_cast<const uint8_t*>(image) + size_t(3 * y) * rowBytes;
    const uint8_t* r1 = r0 + rowBytes;
    const uint8_t* r2 = r1 + rowBytes;
    int b = 0;
    for (; b + n16 <= bytes; b += n16) {
        const auto a = hn::PromoteTo(d16, hn::LoadU(d8, r0 + b));
        const auto c = hn::PromoteTo(d16, hn::LoadU(d8, r1 + b));
        const auto d = hn::PromoteTo(d16, hn::LoadU(d8, r2 + b));
        hn::StoreU(hn::Add(hn::Add(a, c), d), d16, columnSums + b);
    }
    for (; b < bytes; ++b) columnSums[b] = uint16_t(r0[b] + r1[b] + r2[b]);
    // Then the three columns of each block, and the mean of the inverted values.
    const size_t planeLength = size_t(cols) + Padding();
    int* mb = means;
    int* mg = mb + planeLength;
    int* mr = mg + planeLength;
    for (int x = 0; x < cols; ++x) {
        const uint16_t* block = columnSums + 9 * size_t(x);
        mb[x] = kBlockMeans.table[9 * 255 - (block[0] + block[3] + block[6])];
        mg[x] = kBlockMeans.table[9 * 255 - (block[1] + block[4] + block[7])];
        mr[x] = kBlockMeans.table[9 * 255 - (block[2] + block[5] + block[8])];
    }
    const DIH dih;
    const DD dd;
    const int h = int(hn::Lanes(dd));
    const auto rowTerm = hn::Set(dd, double(60 * y));
    // 60·x, whole numbers, so every sum is exact.
    const auto steps = hn::Mul(hn::Iota(dd, 0.0), hn::Set(dd, 60.0));
    for (int x0 = 0; x0 < cols; x0 += h) {
        EmbedStore(hn::PromoteTo(dd, hn::LoadU(dih, mb + x0)), hn::PromoteTo(dd, hn::LoadU(dih, mg + x0)),
                   hn::PromoteTo(dd, hn::LoadU(dih, mr + x0)), rowTerm, hn::Add(hn::Set(dd, 60.0 * x0), steps), true,
                   px + x0, py + x0, pz + x0);
    }
}

// Rough strengths of one row from its embedded row p and the row below, d (three planes each):
// the anisotropy of the forward differences times 3 for x < cols − 1, and 0 in the last column.
void RoughRow(const float* const* p, const float* const* d, int cols, float* out)
{
    const DF df;
    const int n = int(hn::Lanes(df));
    const auto three = hn::Set(df, 3.0f);
    // (to − from) · 3, lane by lane.
    auto difference = [&](const float* to, const float* from) {
        return hn::Mul(hn::Sub(hn::LoadU(df, to), hn::LoadU(df, from)), three);
    };
    int x = 0;
    for (; x + n <= cols - 1; x += n) {
        hn::StoreU(Anisotropy(difference(p[0] + x + 1, p[0] + x), difference(p[1] + x + 1, p[1] + x),
                              difference(p[2] + x + 1, p[2] + x), difference(d[0] + x, p[0] + x),
                              difference(d[1] + x, p[1] + x), difference(d[2] + x, p[2] + x)),
                   df, out + x);
    }
    for (; x < cols - 1; ++x) {
        const float3 a{(p[0][x + 1] - p[0][x]) * 3.0f, (p[1][x + 1] - p[1][x]) * 3.0f, (p[2][x + 1] - p[2][x]) * 3.0f};
        const float3 b{(d[0][x] - p[0][x]) * 3.0f, (d[1][x] - p[1][x]) * 3.0f, (d[2][x] - p[2][x]) * 3.0f};
        out[x] = metricAnisotropy(a, b);
    }
    if (cols > 0) out[cols - 1] = 0.0f;
}

void RoughStrength(const uchar3* image, int rows, int cols, size_t rowBytes, float* metric)
{
    if (rows <= 0 || cols <= 0) return;
    const size_t planeLength = size_t(cols) + Padding();
    // Each reduced row is nine image bytes a column and a few dozen float operations.
    parallelChunks(0, rows, rowGrain(cols, kHeavyChunk), [&](long long y0, long long y1) {
        std::vector<uint16_t> columnSums(9 * size_t(cols) + Padding());
        std::vector<int> means(3 * planeLength, 0);
        std::vector<float> ring(2 * 3 * planeLength, 0.0f); // two embedded rows, three planes each
        int ringRow[2] = {-1, -1};
        auto embedded = [&](int y) {
            float* planes = ring.data() + size_t(y % 2) * 3 * planeLength;
            if (ringRow[y % 2] != y) {
                ReducedRow(image, y, cols, rowBytes, columnSums.data(), means.data(), planes, planes + planeLength,
                           planes + 2 * planeLength);
                ringRow[y % 2] = y;
            }
            return planes;
        };
        for (int y = int(y0); y < int(y1); ++y) {
            float* out = metric + size_t(y) * cols;
            if (y == rows - 1) {
                std::memset(out, 0, sizeof(float) * size_t(cols));
                continue;
            }
            const float* row = embedded(y); // rows y and y + 1 live in different slots
            const float* below = embedded(y + 1);
            const float* p[3] = {row, row + planeLength, row + 2 * planeLength};
            const float* d[3] = {below, below + planeLength, below + 2 * planeLength};
            RoughRow(p, d, cols, out);
        }
    });
}

#else // !HWY_NATIVE_FMA

// Never called: hostFastPathsAvailable() is false where this target is the best one.
void RoughStrength(const uchar3*, int, int, size_t, float*) { HWY_ABORT("no fused vector target"); }

#endif // HWY_NATIVE_FMA

} // namespace HWY_NAMESPACE
} // namespace hostfast
HWY_AFTER_NAMESPACE();

#endif // GC_HOST_ROUGH_STRENGTH_INL_H_
