// Fused vector forms of the rough strengths, the fine preparation and one search measurement,
// written once on Highway and compiled for every vector target whose MulAdd is one fused
// multiply-add (AVX-512, AVX2 with FMA, NEON on AArch64, SVE, SVE2); the best one the processor
// has is chosen at run time. Every float operation is the one the per-element kernels do, lane by
// lane: MulAdd where they call fmaf or fma, separately rounded products, sums and quotients
// elsewhere, in the same order. Grids are row-major; images are uchar3 (blue, green, red).
// hwy/foreach_target.h includes this file once per target: the shared parts are guarded.

#ifndef GC_HOST_FAST_SHARED
#define GC_HOST_FAST_SHARED

// Without FMA, MulAdd is a product and a sum, each rounded: those targets are not built, and
// processors that have nothing better run the plain per-element kernels.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4)

#include "kernels/host_fast.h"

#include "gpu/radix_key.h"

#include "kernels/embedding.h"
#include "kernels/metric.h"

#include "gpu/host_parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr int kWindow = 5;
constexpr int kHalf = kWindow / 2;
constexpr int kPlanes = 3; // x, y, z of the embedding, one plane each
constexpr size_t kMaskBlock = size_t(1) << 16; // levels turned into mask bytes at a time

// Rows of `cols` elements that a chunk of a parallel loop takes at least, so that it holds about
// `elements` elements: enough work to outweigh handing it to a worker, which on a small image
// leaves the whole loop to the calling thread.
long long rowGrain(int cols, long long elements) { return std::max(1LL, elements / std::max(1, cols)); }
// Elements a chunk holds at least: of the cheap loops (thresholds, levels, masks, histograms),
// and of the fine strengths, which take some 300 multiply-adds a pixel.
constexpr long long kLightChunk = 1 << 16;
constexpr long long kHeavyChunk = 1 << 13;

// Which reduced rows the band row in `band` was made from, and whether it has any band pixel.
struct BandRows {
    int lo = -1;
    int hi = -1;
    bool any = false;
};

// Bit g of `bits` (outCols / 8 rounded up of them) for each group of eight output columns
// 8g..8g + 7 whose centres (band columns + 2) are in the band; returns how many strengths the
// row keeps.
size_t bandGroups(const unsigned char* centreBand, int outCols, uint64_t* bits)
{
    size_t kept = 0;
    const int groups = (outCols + 7) / 8;
    std::memset(bits, 0, sizeof(uint64_t) * size_t((groups + 63) / 64));
    for (int g = 0; g < groups; ++g) {
        uint64_t inBand;
        std::memcpy(&inBand, centreBand + 8 * g, sizeof inBand);
        if (inBand == 0) continue;
        bits[g / 64] |= uint64_t(1) << (g % 64);
        kept += size_t(std::min(8, outCols - 8 * g));
    }
    return kept;
}

// Copies the kept groups of a row of strengths (outCols of them) one after the other to `out`.
void keepGroups(const float* strengths, const unsigned char* centreBand, int outCols, float* out)
{
    for (int k = 0; k < outCols; k += 8) {
        uint64_t inBand;
        std::memcpy(&inBand, centreBand + k, sizeof inBand);
        if (inBand == 0) continue;
        std::memcpy(out, strengths + k, sizeof(float) * size_t(std::min(8, outCols - k)));
        out += 8;
    }
}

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

// Where the levels of one output row go: one byte per strength, and the highest level of each of
// the row's first `boxes` edge-4 boxes, raised in `boxLevels`.
struct RowLevels {
    const float* thresholds;
    int count;
    unsigned char zeroLevel; // the level of a strength 0
    unsigned char* levels;
    unsigned char* boxLevels;
    int boxes;
};

// Raises the boxes of `lanes` (a multiple of 4) zero strengths from column k on to the level of 0.
void zeroBoxes(int k, int lanes, const RowLevels& m)
{
    for (int box = k / 4; box < std::min((k + lanes) / 4, m.boxes); ++box)
        m.boxLevels[box] = std::max(m.boxLevels[box], m.zeroLevel);
}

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

#endif // GC_HOST_FAST_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/host_fast.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace hostfast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The target this code was compiled for, where its MulAdd is fused; 0 for the others.
int64_t VectorTarget() { return HWY_NATIVE_FMA ? HWY_TARGET : 0; }

#if HWY_NATIVE_FMA

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DB = hn::Rebind<uint8_t, DF>;  // one byte per float lane
using DIH = hn::Half<DI>;
using DD = hn::Rebind<double, DIH>;  // one double per lane of half a float vector
using DFH = hn::Rebind<float, DD>;

// Floats after each ring row and bytes after each band row, so that loads of a vector past the
// end stay inside.
size_t Padding() { return hn::Lanes(DF()) + 16; }

// Whether any of the float lanes from `centreBand` on has its centre in the band.
HWY_INLINE bool AnyInBand(const uint8_t* centreBand)
{
    const DB db;
    return !hn::AllFalse(db, hn::Ne(hn::LoadU(db, centreBand), hn::Zero(db)));
}

// The band of image row y: 1 at every column that the 9 × 9 block of some rough contour pixel
// covers (reduced pixels 2..mCols − 3 by 2..mRows − 3 only). Returns whether there is any. Rows
// that draw on the same reduced rows share one band row, which is then kept as it is.
// The block of reduced pixel m spans image columns 3m − 3..3m + 5, that is reduced columns
// m − 1..m + 1 whole; so column x is in the band when one of reduced columns x/3 − 1..x/3 + 1
// contours in one of the rows. `contour` holds mCols + Padding() bytes.
bool BandRow(int y, const uint8_t* roughMask, int mRows, int mCols, uint8_t* band, int bandLength, uint8_t* contour,
             BandRows& made)
{
    const int myLo = std::max(2, y >= 5 ? (y - 3) / 3 : 0);
    const int myHi = std::min(mRows - 3, (y + 3) / 3);
    if (myLo == made.lo && myHi == made.hi) return made.any;
    std::memset(band, 0, size_t(bandLength));
    made = BandRows{myLo, myHi, false};
    if (myLo > myHi || mCols < 5) return false;

    // contour[m + 1] = 1 where reduced column m (2..mCols − 3) contours in rows myLo..myHi.
    const hn::ScalableTag<uint8_t> d8;
    const int n8 = int(hn::Lanes(d8));
    std::memset(contour, 0, size_t(mCols) + Padding());
    const auto none = hn::Set(d8, 255);
    const auto one = hn::Set(d8, 1);
    int m = 2;
    for (; m + n8 <= mCols - 2; m += n8) {
        auto all = none;
        for (int my = myLo; my <= myHi; ++my) all = hn::And(all, hn::LoadU(d8, roughMask + size_t(my) * mCols + m));
        hn::StoreU(hn::IfThenZeroElse(hn::Eq(all, none), one), d8, contour + m + 1);
    }
    for (; m <= mCols - 3; ++m) {
        unsigned char all = 255;
        for (int my = myLo; my <= myHi; ++my) all &= roughMask[size_t(my) * mCols + m];
        contour[m + 1] = all != 255;
    }

    // band[x] = contour[x/3] | contour[x/3 + 1] | contour[x/3 + 2]: each dilated reduced column
    // written three times over.
    auto any = hn::Zero(d8);
    const int reduced = std::min(mCols, bandLength / 3);
    int r = 0;
    for (; r + n8 <= reduced && 3 * (r + n8) <= bandLength; r += n8) {
        const auto dilated = hn::Or(hn::Or(hn::LoadU(d8, contour + r), hn::LoadU(d8, contour + r + 1)),
                                    hn::LoadU(d8, contour + r + 2));
        any = hn::Or(any, dilated);
        hn::StoreInterleaved3(dilated, dilated, dilated, d8, band + 3 * r);
    }
    bool found = !hn::AllFalse(d8, hn::Ne(any, hn::Zero(d8)));
    for (; r < reduced; ++r) {
        const unsigned char dilated = contour[r] | contour[r + 1] | contour[r + 2];
        found = found || dilated != 0;
        for (int x = 3 * r; x < std::min(3 * r + 3, bandLength); ++x) band[x] = dilated;
    }
    made.any = found;
    return found;
}

// The rotation of inverted colours (ab, ag, ar as doubles) plus the position terms, rounded to
// float and stored at px, py, pz: embedFullPixel's operations when greenFirst is false,
// averaging's when it is true.
template <class V>
HWY_INLINE void EmbedStore(V ab, V ag, V ar, V rowTerm, V colTerm, bool greenFirst, float* px, float* py, float* pz)
{
    const DD dd;
    const DFH dfh;
    const auto s6 = hn::Set(dd, invSqrt6);
    const auto s2 = hn::Set(dd, invSqrt2);
    const auto s3 = hn::Set(dd, invSqrt3);
    // (−2·ab)·s6 is exactly ab·(−2·s6): one product, rounded as the kernels round theirs.
    const auto minus2s6 = hn::Set(dd, -2.0 * invSqrt6);
    V t;
    if (greenFirst) {
        t = hn::Mul(ag, s6);
        t = hn::MulAdd(ab, minus2s6, t);
    } else {
        t = hn::Mul(ab, minus2s6);
        t = hn::MulAdd(ag, s6, t);
    }
    t = hn::MulAdd(ar, s6, t);
    const auto d = hn::Sub(hn::Mul(ag, s2), hn::Mul(ar, s2));
    auto g = hn::Mul(ag, s3);
    g = hn::MulAdd(ab, s3, g);
    g = hn::MulAdd(ar, s3, g);
    hn::StoreU(hn::DemoteTo(dfh, hn::Add(rowTerm, t)), dfh, px);
    hn::StoreU(hn::DemoteTo(dfh, hn::Add(colTerm, d)), dfh, py);
    hn::StoreU(hn::DemoteTo(dfh, g), dfh, pz);
}

// Embeds the inverted colours ab, ag, ar (a vector of int32 each) of the pixels from column x on,
// one half vector of doubles at a time; `col` holds 20·x for the columns of the first half, and
// the same for the pixels after these is returned.
template <class VI, class VD>
HWY_INLINE VD EmbedInverted(VI ab, VI ag, VI ar, VD rowTerm, VD col, int x, float* px, float* py, float* pz)
{
    const DIH dih;
    const DD dd;
    const int h = int(hn::Lanes(dd));
    // 20·x are whole numbers, so every sum of them is exact.
    const auto step = hn::Set(dd, 20.0 * h);
    EmbedStore(hn::PromoteTo(dd, hn::LowerHalf(dih, ab)), hn::PromoteTo(dd, hn::LowerHalf(dih, ag)),
               hn::PromoteTo(dd, hn::LowerHalf(dih, ar)), rowTerm, col, false, px + x, py + x, pz + x);
    col = hn::Add(col, step);
    EmbedStore(hn::PromoteTo(dd, hn::UpperHalf(dih, ab)), hn::PromoteTo(dd, hn::UpperHalf(dih, ag)),
               hn::PromoteTo(dd, hn::UpperHalf(dih, ar)), rowTerm, col, false, px + x + h, py + x + h, pz + x + h);
    return hn::Add(col, step);
}

// 255 − v as doubles for the channel bytes v that `pick` takes from the copy of 16 image bytes in
// every 128-bit block of `bytes` into the low byte of each 64-bit lane (the other bytes 0): under
// the bits of 2^52 they read exactly 2^52 + v, and (2^52 + 255) − (2^52 + v) is exactly 255 − v.
template <class V8>
HWY_INLINE hn::Vec<DD> InvertedChannel(V8 bytes, V8 pick)
{
    const DD dd;
    const hn::RebindToUnsigned<DD> du;
    const auto twoTo52 = hn::Set(du, uint64_t(0x4330000000000000ull));
    const auto v = hn::Or(hn::BitCast(du, hn::TableLookupBytesOr0(bytes, pick)), twoTo52);
    return hn::Sub(hn::Set(dd, 4503599627370496.0 + 255.0), hn::BitCast(dd, v));
}

// Embeds columns x0..x1 − 1 of image row y into three planes (which may write past x1, never past
// the row), the last few pixels of the row one at a time. Where a vector of doubles holds four
// pixels (AVX2), one 16-byte load feeds it: each 128-bit block picks its pixels' channel bytes
// from its own copy of the bytes. Elsewhere the channels are split by LoadInterleaved3: for twice
// as many pixels as a float vector holds while they lie before x1, then a float vector of pixels
// at a time. The runs of columns the fine stage asks for are whole groups of eight, so that
// little is embedded that is not read.
void EmbedColumns(const uchar3* image, size_t rowBytes, int cols, int y, int x0, int x1, float* px, float* py,
                  float* pz)
{
    const DD dd;
    const int h = int(hn::Lanes(dd));
    const uint8_t* row = reinterpret_cast<const uint8_t*>(image) + size_t(y) * rowBytes;
    const auto rowTerm = hn::Set(dd, double(20 * y));
    // 20·x for the columns of a vector of doubles; whole numbers, so every sum is exact.
    auto col = hn::Add(hn::Set(dd, 20.0 * x0), hn::Mul(hn::Iota(dd, 0.0), hn::Set(dd, 20.0)));
    int x = x0;
    if (h == 4) {
        const hn::RebindToUnsigned<DD> du;
        const hn::Repartition<uint8_t, DD> d8;
        // Byte 3p + c of the 16 for lane p and channel c, 0 in the lane's other bytes.
        const auto lane3 = hn::Add(hn::Add(hn::Iota(du, 0), hn::Iota(du, 0)), hn::Iota(du, 0));
        const auto others = hn::Set(du, uint64_t(0x8080808080808000ull));
        const auto pickB = hn::BitCast(d8, hn::Or(lane3, others));
        const auto pickG = hn::BitCast(d8, hn::Or(hn::Add(lane3, hn::Set(du, 1)), others));
        const auto pickR = hn::BitCast(d8, hn::Or(hn::Add(lane3, hn::Set(du, 2)), others));
        const auto step = hn::Set(dd, 20.0 * h);
        for (; x < x1 && x + 6 <= cols; x += h) {
            const auto bytes = hn::LoadDup128(d8, row + 3 * x);
            EmbedStore(InvertedChannel(bytes, pickB), InvertedChannel(bytes, pickG), InvertedChannel(bytes, pickR),
                       rowTerm, col, false, px + x, py + x, pz + x);
            col = hn::Add(col, step);
        }
    } else {
        const hn::ScalableTag<int16_t> d16;
        const hn::Half<decltype(d16)> d16h;
        const hn::Rebind<uint8_t, decltype(d16)> d8;
        const DI di;
        const DB db;
        const int n = int(hn::Lanes(d16));
        const int half = int(hn::Lanes(di));
        const auto full = hn::Set(d16, 255);
        for (; x + n <= x1; x += n) {
            hn::Vec<decltype(d8)> b, g, r;
            hn::LoadInterleaved3(d8, row + 3 * x, b, g, r);
            const auto ab = hn::Sub(full, hn::PromoteTo(d16, b));
            const auto ag = hn::Sub(full, hn::PromoteTo(d16, g));
            const auto ar = hn::Sub(full, hn::PromoteTo(d16, r));
            col = EmbedInverted(hn::PromoteTo(di, hn::LowerHalf(d16h, ab)), hn::PromoteTo(di, hn::LowerHalf(d16h, ag)),
                                hn::PromoteTo(di, hn::LowerHalf(d16h, ar)), rowTerm, col, x, px, py, pz);
            col = EmbedInverted(hn::PromoteTo(di, hn::UpperHalf(d16h, ab)), hn::PromoteTo(di, hn::UpperHalf(d16h, ag)),
                                hn::PromoteTo(di, hn::UpperHalf(d16h, ar)), rowTerm, col, x + half, px, py, pz);
        }
        const auto full32 = hn::Set(di, 255);
        for (; x < x1 && x + half <= cols; x += half) {
            hn::Vec<DB> b, g, r;
            hn::LoadInterleaved3(db, row + 3 * x, b, g, r);
            col = EmbedInverted(hn::Sub(full32, hn::PromoteTo(di, b)), hn::Sub(full32, hn::PromoteTo(di, g)),
                                hn::Sub(full32, hn::PromoteTo(di, r)), rowTerm, col, x, px, py, pz);
        }
    }
    for (; x < x1; ++x) {
        const float3 e = embedFullPixel(reinterpret_cast<const uchar3*>(row)[x], x, y);
        px[x] = e.x;
        py[x] = e.y;
        pz[x] = e.z;
    }
}

// Embeds the columns of image row y that the kept groups of the output rows drawing on it read:
// group g of output row r reads columns 8g..8g + 11 of image rows r..r + 4. `needed` has
// kept.groupWords words.
void EmbedKeptColumns(const uchar3* image, size_t rowBytes, int cols, int y, const FineBand& kept, uint64_t* needed, float* px,
                      float* py, float* pz)
{
    const int words = kept.groupWords;
    std::fill(needed, needed + words, 0);
    for (int r = std::max(0, y - (kWindow - 1)); r <= std::min(kept.rows - 1, y); ++r) {
        const uint64_t* bits = kept.groups.data() + size_t(r) * words;
        for (int w = 0; w < words; ++w) needed[w] |= bits[w];
    }
    // Columns 8g + 8..8g + 11 lie in group g + 1.
    uint64_t carry = 0;
    for (int w = 0; w < words; ++w) {
        const uint64_t bits = needed[w];
        needed[w] = bits | bits << 1 | carry;
        carry = bits >> 63;
    }
    const int groups = words * 64;
    for (int g = 0; g < groups;) {
        if ((needed[g / 64] >> (g % 64) & 1) == 0) {
            ++g;
            continue;
        }
        int end = g + 1;
        while (end < groups && (needed[end / 64] >> (end % 64) & 1) != 0) ++end;
        const int x0 = std::min(cols, 8 * g);
        const int x1 = std::min(cols, 8 * end);
        if (x0 < x1) EmbedColumns(image, rowBytes, cols, y, x0, x1, px, py, pz);
        g = end;
    }
}

// The metric anisotropy of pairs of vectors a, b, lane by lane, as metricAnisotropy.
template <class V>
HWY_INLINE V Anisotropy(V ax, V ay, V az, V bx, V by, V bz)
{
    const V g11 = hn::MulAdd(az, az, hn::MulAdd(ax, ax, hn::Mul(ay, ay)));
    const V g12 = hn::MulAdd(bz, az, hn::MulAdd(bx, ax, hn::Mul(by, ay)));
    const V g22 = hn::MulAdd(bz, bz, hn::MulAdd(bx, bx, hn::Mul(by, by)));
    const V det = hn::Sub(hn::Mul(g22, g11), hn::Mul(g12, g12));
    const V tr = hn::Add(g22, g11);
    return hn::Div(hn::Mul(tr, tr), det);
}

// The fine strengths of one output row into strengths[0..outCols) and a little past it: centre
// k + 2, 0 where the band is not. Window row i of the embedding starts at rows[i] with its x, y
// and z planes planeStride floats apart; `weights` holds each weight of the three windows
// broadcast to a vector, weight w of window m at vector 3·w + m. With kSkipZeros the first row of
// w1 and the first column of w3, which are zero, are left out: the embedding is finite and no
// sum is ever -0, so fma(0, p, s) == s.
template <bool kSkipZeros>
void FineRow(const float* const* rows, ptrdiff_t planeStride, const uint8_t* centreBand, int outCols,
             const float* HWY_RESTRICT weights, float* HWY_RESTRICT strengths)
{
    const DF df;
    const DI di;
    const DB db;
    const int n = int(hn::Lanes(df));
    const ptrdiff_t planeBytes = planeStride * ptrdiff_t(sizeof(float));
    for (int k = 0; k < outCols; k += n) {
        const auto band = hn::LoadU(db, centreBand + k);
        if (hn::AllFalse(db, hn::Ne(band, hn::Zero(db)))) {
            hn::StoreU(hn::Zero(df), df, strengths + k);
            continue;
        }
        auto s1x = hn::Zero(df), s1y = hn::Zero(df), s1z = hn::Zero(df);
        auto s2x = hn::Zero(df), s2y = hn::Zero(df), s2z = hn::Zero(df);
        auto s3x = hn::Zero(df), s3y = hn::Zero(df), s3z = hn::Zero(df);
        ptrdiff_t y = planeBytes;
        // GCC 12 otherwise keeps fifteen plane pointers alive across the loop and spills them;
        // the empty asm makes it address each load from one row pointer and the plane stride.
        asm("" : "+r"(y));
#pragma GCC unroll 5
        for (int i = 0; i < kWindow; ++i) {
            const char* row = reinterpret_cast<const char*>(rows[i] + k);
            asm("" : "+r"(row));
#pragma GCC unroll 5
            for (int j = 0; j < kWindow; ++j) {
                const int w = i * kWindow + j;
                const char* at = row + sizeof(float) * j;
                const auto px = hn::LoadU(df, reinterpret_cast<const float*>(at));
                const auto py = hn::LoadU(df, reinterpret_cast<const float*>(at + y));
                const auto pz = hn::LoadU(df, reinterpret_cast<const float*>(at + 2 * y));
                if (!kSkipZeros || i != 0) {
                    const auto a1 = hn::Load(df, weights + size_t(3 * w) * n);
                    s1x = hn::MulAdd(a1, px, s1x);
                    s1y = hn::MulAdd(a1, py, s1y);
                    s1z = hn::MulAdd(a1, pz, s1z);
                }
                const auto a2 = hn::Load(df, weights + size_t(3 * w + 1) * n);
                s2x = hn::MulAdd(a2, px, s2x);
                s2y = hn::MulAdd(a2, py, s2y);
                s2z = hn::MulAdd(a2, pz, s2z);
                if (!kSkipZeros || j != 0) {
                    const auto a3 = hn::Load(df, weights + size_t(3 * w + 2) * n);
                    s3x = hn::MulAdd(a3, px, s3x);
                    s3y = hn::MulAdd(a3, py, s3y);
                    s3z = hn::MulAdd(a3, pz, s3z);
                }
            }
        }
        const auto kf = hn::Set(df, float(kWindow));
        const auto value =
            Anisotropy(hn::Mul(kf, hn::Sub(s3x, s2x)), hn::Mul(kf, hn::Sub(s3y, s2y)), hn::Mul(kf, hn::Sub(s3z, s2z)),
                       hn::Mul(kf, hn::Sub(s1x, s2x)), hn::Mul(kf, hn::Sub(s1y, s2y)), hn::Mul(kf, hn::Sub(s1z, s2z)));
        const auto centred = hn::RebindMask(df, hn::Gt(hn::PromoteTo(di, band), hn::Zero(di)));
        hn::StoreU(hn::IfThenElseZero(centred, value), df, strengths + k);
    }
}

// The levels of a vector of strengths at column k: for each threshold, lanes not below it count
// one.
void LevelVector(hn::Vec<DF> strengths, int k, int outCols, const RowLevels& m)
{
    const DF df;
    const DI di;
    const DB db;
    const int n = int(hn::Lanes(df));
    auto level = hn::Zero(di);
    for (int i = 0; i < m.count; ++i) {
        const auto notBelow = hn::Not(hn::Lt(strengths, hn::Set(df, m.thresholds[i])));
        level = hn::Sub(level, hn::VecFromMask(di, hn::RebindMask(di, notBelow)));
    }
    const auto bytes = hn::DemoteTo(db, level);
    if (k + n <= outCols) {
        hn::StoreU(bytes, db, m.levels + k);
    } else {
        HWY_ALIGN uint8_t last[hn::MaxLanes(db)];
        hn::Store(bytes, db, last);
        std::memcpy(m.levels + k, last, size_t(outCols - k));
    }
    if (k / 4 >= m.boxes) return;
    // The highest level of each four lanes, in all four of them: the boxes k/4 on.
    auto top = hn::Max(level, hn::Reverse2(di, level));
    top = hn::Max(top, hn::Reverse4(di, top));
    HWY_ALIGN int32_t tops[hn::MaxLanes(di)];
    hn::Store(top, di, tops);
    for (int lane = 0, box = k / 4; lane < n && box < m.boxes; lane += 4, ++box)
        m.boxLevels[box] = std::max(m.boxLevels[box], static_cast<unsigned char>(tops[lane]));
}

// The levels of a row of strengths, as `m` asks.
void RowLevelsOf(const float* strengths, const uint8_t* centreBand, int outCols, const RowLevels& m)
{
    const DF df;
    const DB db;
    const int n = int(hn::Lanes(df));
    const auto zero = hn::Set(db, m.zeroLevel);
    for (int k = 0; k < outCols; k += n) {
        if (AnyInBand(centreBand + k)) {
            LevelVector(hn::LoadU(df, strengths + k), k, outCols, m);
            continue;
        }
        if (k + n <= outCols) {
            hn::StoreU(zero, db, m.levels + k);
        } else {
            std::memset(m.levels + k, m.zeroLevel, size_t(outCols - k));
        }
        zeroBoxes(k, n, m);
    }
}

void FineStrength(const uchar3* image, size_t rowBytes, int rows, int cols, const unsigned char* roughMask, int mRows,
                  int mCols,
                  const float* w1, const float* w2, const float* w3, FineLevels& levels, FineBand& kept,
                  float* keptStrengths)
{
    const int outRows = std::max(rows - kWindow, 0);
    const int outCols = std::max(cols - kWindow, 0);
    kept.rows = outRows;
    kept.cols = outCols;
    kept.groupWords = ((outCols + 7) / 8 + 63) / 64;
    kept.rowStart.assign(size_t(outRows) + 1, 0);
    kept.groups.assign(size_t(outRows) * size_t(kept.groupWords), 0);
    levels.rows = outRows;
    levels.cols = outCols;
    std::fill(std::begin(levels.boxes8), std::end(levels.boxes8), 0);
    std::fill(std::begin(levels.boxes4), std::end(levels.boxes4), 0);
    if (outRows == 0 || outCols == 0) return;
    const size_t padding = Padding();

    // Which groups each row keeps, and so where its strengths start.
    parallelChunks(0, outRows, rowGrain(cols, kLightChunk), [&](long long r0, long long r1) {
        std::vector<unsigned char> band(size_t(cols) + padding, 0);
        std::vector<unsigned char> contour(size_t(mCols) + padding);
        BandRows bandRows;
        int madeFrom = -1; // the last row whose groups were found from the band row in `band`
        for (int r = int(r0); r < int(r1); ++r) {
            const BandRows before = bandRows;
            if (!BandRow(r + kHalf, roughMask, mRows, mCols, band.data(), cols, contour.data(), bandRows)) continue;
            uint64_t* bits = kept.groups.data() + size_t(r) * kept.groupWords;
            if (madeFrom >= 0 && before.lo == bandRows.lo && before.hi == bandRows.hi) {
                // The same band row as the row before: the same groups.
                std::copy_n(kept.groups.data() + size_t(madeFrom) * kept.groupWords, kept.groupWords, bits);
                kept.rowStart[size_t(r) + 1] = kept.rowStart[size_t(madeFrom) + 1];
            } else {
                kept.rowStart[size_t(r) + 1] = bandGroups(band.data() + kHalf, outCols, bits);
            }
            madeFrom = r;
        }
    });
    for (int r = 0; r < outRows; ++r) kept.rowStart[size_t(r) + 1] += kept.rowStart[size_t(r)];

    const DF df;
    const size_t n = hn::Lanes(df);
    const int stride = cols + int(padding);
    bool skipZeros = true;
    for (int m = 0; m < kWindow; ++m) skipZeros = skipZeros && w1[m] == 0.0f && w3[m * kWindow] == 0.0f;
    const hwy::AlignedFreeUniquePtr<float[]> weights = hwy::AllocateAligned<float>(3 * kWindow * kWindow * n);
    for (int w = 0; w < kWindow * kWindow; ++w) {
        hn::Store(hn::Set(df, w1[w]), df, weights.get() + (3 * w) * n);
        hn::Store(hn::Set(df, w2[w]), df, weights.get() + (3 * w + 1) * n);
        hn::Store(hn::Set(df, w3[w]), df, weights.get() + (3 * w + 2) * n);
    }
    const int thresholdCount = static_cast<int>(std::min<size_t>(levels.thresholds.size(), kMaxFineThresholds));
    const float* const thresholds = levels.thresholds.data();
    unsigned char zeroLevel = 0; // the level of a strength 0
    for (int i = 0; i < thresholdCount; ++i) zeroLevel += !(0.0f < thresholds[i]);
    const int boxRows = levels.boxRows;
    const int boxCols = levels.boxCols;

    // Chunks of whole 8-row strips, so that the boxes of a strip are counted by one thread. Chunks
    // balance images whose band lies mostly in one part; each starts its ring of embedded rows
    // afresh, so it is at least four strips long.
    const int strips = (outRows + 7) / 8;
    parallelChunks(0, strips, std::max(4LL, rowGrain(outCols, kHeavyChunk) / 8), [&](long long s0, long long s1) {
        std::vector<float> ring(size_t(kPlanes) * kWindow * stride, 0.0f);
        std::vector<unsigned char> band(size_t(cols) + padding, 0);
        std::vector<unsigned char> contour(size_t(mCols) + padding);
        std::vector<uint64_t> needed(size_t(kept.groupWords));
        std::vector<float> rowStrengths(size_t(outCols) + padding);
        int ringRow[kWindow] = {-1, -1, -1, -1, -1};
        BandRows bandRows;
        // The highest levels of the edge-4 boxes of the current 8-row strip, top half then bottom.
        std::vector<unsigned char> boxLevels(4 * size_t(boxCols) + 1);
        long long boxes8[kMaxFineThresholds + 1] = {};
        long long boxes4[kMaxFineThresholds + 1] = {};
        // Slot s holds one embedded row as three planes x, y, z, `stride` floats apart.
        auto plane = [&](int p, int slot) { return ring.data() + (size_t(slot) * kPlanes + p) * stride; };

        // The strengths of output row r, whose band row is in `band`, into rowStrengths.
        auto strengthRow = [&](int r) {
            const float* windowRows[kWindow];
            for (int i = 0; i < kWindow; ++i) {
                const int slot = (r + i) % kWindow;
                if (ringRow[slot] != r + i) {
                    EmbedKeptColumns(image, rowBytes, cols, r + i, kept, needed.data(), plane(0, slot), plane(1, slot),
                                     plane(2, slot));
                    ringRow[slot] = r + i;
                }
                windowRows[i] = plane(0, slot);
            }
            if (skipZeros) {
                FineRow<true>(windowRows, stride, band.data() + kHalf, outCols, weights.get(), rowStrengths.data());
            } else {
                FineRow<false>(windowRows, stride, band.data() + kHalf, outCols, weights.get(), rowStrengths.data());
            }
        };

        for (int r = int(8 * s0); r < std::min(outRows, int(8 * s1)); ++r) {
            const bool boxed = r / 8 < boxRows;
            if (boxed && r % 8 == 0) std::fill(boxLevels.begin(), boxLevels.end(), 0);
            unsigned char* rowBoxes = boxLevels.data() + size_t(r % 8 / 4) * 2 * boxCols;
            const RowLevels rowLevels{thresholds, thresholdCount, zeroLevel, levels.levels + size_t(r) * outCols,
                                      rowBoxes, boxed ? 2 * boxCols : 0};
            if (kept.rowStart[size_t(r) + 1] != kept.rowStart[size_t(r)]) {
                BandRow(r + kHalf, roughMask, mRows, mCols, band.data(), cols, contour.data(), bandRows);
                strengthRow(r);
                if (keptStrengths != nullptr)
                    keepGroups(rowStrengths.data(), band.data() + kHalf, outCols,
                               keptStrengths + kept.rowStart[size_t(r)]);
                // The levels of the row, apart from the multiply-adds so as not to crowd them.
                RowLevelsOf(rowStrengths.data(), band.data() + kHalf, outCols, rowLevels);
            } else {
                std::memset(rowLevels.levels, zeroLevel, size_t(outCols));
                for (int b = 0; b < rowLevels.boxes; ++b) rowBoxes[b] = std::max(rowBoxes[b], zeroLevel);
            }
            if (!boxed || r % 8 != 7) continue;
            const unsigned char* top = boxLevels.data();
            const unsigned char* bottom = top + 2 * boxCols;
            for (int c = 0; c < 2 * boxCols; ++c) {
                ++boxes4[top[c]];
                ++boxes4[bottom[c]];
            }
            for (int c = 0; c < boxCols; ++c)
                ++boxes8[std::max(std::max(top[2 * c], top[2 * c + 1]), std::max(bottom[2 * c], bottom[2 * c + 1]))];
        }
        for (int l = 0; l <= kMaxFineThresholds; ++l) {
            __atomic_fetch_add(&levels.boxes8[l], boxes8[l], __ATOMIC_RELAXED);
            __atomic_fetch_add(&levels.boxes4[l], boxes4[l], __ATOMIC_RELAXED);
        }
    });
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

#else // !HWY_NATIVE_FMA

// Never called: hostFastPathsAvailable() is false where this target is the best one.
void RoughStrength(const uchar3*, int, int, size_t, float*) { HWY_ABORT("no fused vector target"); }
void FineStrength(const uchar3*, size_t, int, int, const unsigned char*, int, int, const float*, const float*, const float*,
                  FineLevels&, FineBand&, float*)
{
    HWY_ABORT("no fused vector target");
}
void LevelsToMask(uint8_t*, size_t, int) { HWY_ABORT("no fused vector target"); }
void ThresholdAndCount(const float*, float, unsigned char*, int, int, int, int, int*)
{
    HWY_ABORT("no fused vector target");
}

#endif // HWY_NATIVE_FMA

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

void expandKeptStrengths(const float* strengths, const FineBand& kept, float* dense)
{
    for (int r = 0; r < kept.rows; ++r) {
        const float* values = strengths + kept.rowStart[size_t(r)];
        const uint64_t* bits = kept.groups.data() + size_t(r) * kept.groupWords;
        float* out = dense + size_t(r) * kept.cols;
        for (int g = 0, k = 0; k < kept.cols; ++g, k += 8) {
            const int width = std::min(8, kept.cols - k);
            if ((bits[g / 64] >> (g % 64) & 1) != 0) {
                std::memcpy(out + k, values, sizeof(float) * size_t(width));
                values += 8;
            } else {
                std::fill(out + k, out + k + width, 0.0f);
            }
        }
    }
}

std::vector<float> levelThresholds(std::vector<float> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), values.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

namespace {

constexpr size_t kBins = size_t(1) << 16;

// binStart[b]: how many keys of values have upper 16 bits below b, for b = 0..2^16. Counted per
// thread (fresh memory costs its first touch, so there is one count table per thread that takes
// part, not per chunk), then summed.
void upperBinStarts(const float* values, size_t count, std::vector<uint32_t>& binStart)
{
    PerThread<std::vector<uint32_t>> counts([] { return std::vector<uint32_t>(kBins, 0); });
    parallelChunks(0, static_cast<long long>(count), kLightChunk, [&](long long i0, long long i1) {
        uint32_t* mine = counts.local().data();
        for (long long i = i0; i < i1; ++i) ++mine[radixKey(values[i]) >> 16];
    });
    binStart.assign(kBins + 1, 0);
    for (const std::vector<uint32_t>& mine : counts)
        for (size_t b = 0; b < kBins; ++b) binStart[b + 1] += mine[b];
    for (size_t b = 0; b < kBins; ++b) binStart[b + 1] += binStart[b];
}

// Counts of the keys of values by the upper 16 bits (`binSlot`, 2^16 entries) and, within the
// bins that have a slot, by the third byte (`byteSlot`, 256 entries per bin slot): the histogram
// of the byte at bit `shift` of the keys in each of `slots` slots, 256 counts each. Keys of no slot
// are counted in slot `slots`, which is dropped. Either table may map every entry to slot 0.
std::vector<size_t> slotHistograms(const float* values, size_t count, const uint8_t* binSlot, const uint8_t* byteSlot,
                                   size_t slots, int shift)
{
    const size_t size = 256 * (slots + 1);
    std::vector<size_t> merged(size, 0);
    // Four copies a thread, taken in turn: where most keys fall on a few counts (strengths
    // cluster), each increment would otherwise wait for the one before.
    PerThread<std::vector<uint32_t>> copies([size] { return std::vector<uint32_t>(4 * size, 0); });
    parallelChunks(0, static_cast<long long>(count), kLightChunk, [&](long long i0, long long i1) {
        std::vector<uint32_t>& mine = copies.local();
        for (long long i = i0; i < i1; ++i) {
            const uint32_t key = radixKey(values[i]);
            size_t slot = binSlot[key >> 16];
            if (byteSlot != nullptr) slot = byteSlot[256 * slot + (key >> 8 & 0xFFu)];
            ++mine[size * size_t(i & 3) + 256 * slot + (key >> shift & 0xFFu)];
        }
    });
    for (const std::vector<uint32_t>& mine : copies)
        for (size_t b = 0; b < 4 * size; ++b) merged[b % size] += mine[b];
    merged.resize(256 * slots);
    return merged;
}

} // namespace

RankHistogram makeRankHistogram(const float* values, size_t count)
{
    RankHistogram ranks{values, count, {}, {}};
    upperBinStarts(values, count, ranks.binStart);
    return ranks;
}

namespace {

size_t binOfRank(const RankHistogram& ranks, size_t rank)
{
    const std::vector<uint32_t>& start = ranks.binStart;
    return size_t(std::upper_bound(start.begin(), start.end(), uint32_t(rank)) - start.begin()) - 1;
}

bool isKnown(const RankHistogram& ranks, size_t rank)
{
    for (const auto& k : ranks.known)
        if (k.first == rank) return true;
    return false;
}

} // namespace

float valueAtRank(RankHistogram& ranks, size_t rank)
{
    findRanks(ranks, {rank});
    for (const auto& k : ranks.known)
        if (k.first == rank) return k.second;
    return fromRadixKey(~0u); // past the last rank: not asked for by the searches
}

void findRanks(RankHistogram& ranks, const std::vector<size_t>& wanted)
{
    // Each rank lies in a known upper-16-bit bin, at a known place among that bin's keys. Two more
    // passes over the values, each shared by every rank still to find, narrow that down a byte at
    // a time: the histogram of the third byte of the keys in each wanted bin, then that of the
    // last byte of the keys that also share a wanted third byte.
    struct Wanted {
        size_t rank;
        size_t within;   // how many keys with the bits found so far come before the rank
        uint32_t bin;
        uint32_t third = 0;
        size_t binSlot = 0;
        size_t byteSlot = 0;
    };
    std::vector<Wanted> todo;
    std::vector<uint32_t> bins;
    for (const size_t rank : wanted) {
        if (rank >= ranks.count || isKnown(ranks, rank)) continue;
        const size_t bin = binOfRank(ranks, rank);
        todo.push_back(Wanted{rank, rank - ranks.binStart[bin], uint32_t(bin)});
    }
    // Slots are bytes, one of them kept for "none"; the few ranks a search asks for fit easily.
    constexpr size_t kMaxSlots = 254;
    if (todo.size() > kMaxSlots) todo.resize(kMaxSlots);
    if (todo.empty()) return;

    std::vector<uint8_t> binSlot(kBins, 0);
    std::vector<uint32_t> slotBins;
    for (Wanted& w : todo) {
        const auto at = std::find(slotBins.begin(), slotBins.end(), w.bin);
        w.binSlot = size_t(at - slotBins.begin());
        if (at == slotBins.end()) slotBins.push_back(w.bin);
    }
    std::fill(binSlot.begin(), binSlot.end(), uint8_t(slotBins.size()));
    for (size_t slot = 0; slot < slotBins.size(); ++slot) binSlot[slotBins[slot]] = uint8_t(slot);
    const std::vector<size_t> thirdCounts = slotHistograms(ranks.values, ranks.count, binSlot.data(), nullptr,
                                                           slotBins.size(), 8);

    std::vector<std::pair<size_t, uint32_t>> slotThirds; // (bin slot, third byte)
    for (Wanted& w : todo) {
        const size_t* counts = thirdCounts.data() + 256 * w.binSlot;
        while (w.within >= counts[w.third]) w.within -= counts[w.third++];
        const auto key = std::make_pair(w.binSlot, w.third);
        const auto at = std::find(slotThirds.begin(), slotThirds.end(), key);
        w.byteSlot = size_t(at - slotThirds.begin());
        if (at == slotThirds.end()) slotThirds.push_back(key);
    }
    // byteSlot[256·binSlot + third]; the "none" bin slot's row maps to "none" too.
    std::vector<uint8_t> byteSlot(256 * (slotBins.size() + 1), uint8_t(slotThirds.size()));
    for (size_t slot = 0; slot < slotThirds.size(); ++slot)
        byteSlot[256 * slotThirds[slot].first + slotThirds[slot].second] = uint8_t(slot);
    const std::vector<size_t> lastCounts = slotHistograms(ranks.values, ranks.count, binSlot.data(), byteSlot.data(),
                                                          slotThirds.size(), 0);
    for (Wanted& w : todo) {
        const size_t* counts = lastCounts.data() + 256 * w.byteSlot;
        uint32_t last = 0;
        while (w.within >= counts[last]) w.within -= counts[last++];
        if (!isKnown(ranks, w.rank)) ranks.known.emplace_back(w.rank, fromRadixKey(w.bin << 16 | w.third << 8 | last));
    }
}

#endif // HWY_ONCE
