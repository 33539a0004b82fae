// SPDX-License-Identifier: Apache-2.0
// The band and the fine strengths in one fused pass: the band each output row draws from the rough
// mask, the full-resolution embedding of the columns the band needs, a few rows at a time, the
// three 5 × 5 windows and the anisotropy, measured against a few thresholds at once as levels
// and per-box highest levels. Output grids are row-major, (rows − 5) × (cols − 5).

#ifndef GC_HOST_FINE_STRENGTH_SHARED
#define GC_HOST_FINE_STRENGTH_SHARED

#include "backends/fused_host/host_vector-inl.h"

namespace {

constexpr int kWindow = 5;
constexpr int kHalf = kWindow / 2;
constexpr int kPlanes = 3; // x, y, z of the embedding, one plane each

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

} // namespace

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

#endif // GC_HOST_FINE_STRENGTH_SHARED

// The per-target part, once for each target hwy/foreach_target.h compiles.
#if defined(GC_HOST_FINE_STRENGTH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GC_HOST_FINE_STRENGTH_INL_H_
#undef GC_HOST_FINE_STRENGTH_INL_H_
#else
#define GC_HOST_FINE_STRENGTH_INL_H_
#endif

#include "backends/fused_host/host_vector-inl.h"

HWY_BEFORE_NAMESPACE();
namespace hostfast {
namespace HWY_NAMESPACE {

#if HWY_NATIVE_FMA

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

    // Each thread's scratch, its ring of embedded rows above all, lasts across its chunks: a thread
    // works through its own part of the range front to back, so a chunk that starts where the
    // thread's last one ended finds its first rows already in the ring.
    struct Scratch {
        std::vector<float> ring;
        std::vector<unsigned char> band, contour;
        std::vector<uint64_t> needed;
        std::vector<float> rowStrengths;
        // The highest levels of the edge-4 boxes of the current 8-row strip, top half then bottom.
        std::vector<unsigned char> boxLevels;
        int ringRow[kWindow] = {-1, -1, -1, -1, -1}; // the embedded row each slot holds
    };
    PerThread<Scratch> scratches([&] {
        Scratch made;
        made.ring.assign(size_t(kPlanes) * kWindow * stride, 0.0f);
        made.band.assign(size_t(cols) + padding, 0);
        made.contour.resize(size_t(mCols) + padding);
        made.needed.resize(size_t(kept.groupWords));
        made.rowStrengths.resize(size_t(outCols) + padding);
        made.boxLevels.resize(4 * size_t(boxCols) + 1);
        return made;
    });

    // Chunks of whole 8-row strips, so that the boxes of a strip are counted by one thread. Chunks
    // balance images whose band lies mostly in one part; one whose first rows are not in its
    // thread's ring embeds them afresh, so it is at least four strips long: half the grain of eight.
    const int strips = (outRows + 7) / 8;
    parallelChunks(0, strips, std::max(8LL, rowGrain(outCols, kHeavyChunk) / 8), [&](long long s0, long long s1) {
        Scratch& scratch = scratches.local();
        std::vector<float>& ring = scratch.ring;
        std::vector<unsigned char>& band = scratch.band;
        std::vector<unsigned char>& contour = scratch.contour;
        std::vector<uint64_t>& needed = scratch.needed;
        std::vector<float>& rowStrengths = scratch.rowStrengths;
        std::vector<unsigned char>& boxLevels = scratch.boxLevels;
        int* const ringRow = scratch.ringRow;
        BandRows bandRows;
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

#else // !HWY_NATIVE_FMA

// Never called: hostFastPathsAvailable() is false where this target is the best one.
void FineStrength(const uchar3*, size_t, int, int, const unsigned char*, int, int, const float*, const float*, const float*,
                  FineLevels&, FineBand&, float*)
{
    HWY_ABORT("no fused vector target");
}

#endif // HWY_NATIVE_FMA

} // namespace HWY_NAMESPACE
} // namespace hostfast
HWY_AFTER_NAMESPACE();

#endif // GC_HOST_FINE_STRENGTH_INL_H_
