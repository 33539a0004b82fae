// Fused AVX2/FMA forms of the fine preparation and of one search measurement. Every float
// operation is the one the per-element kernels do, lane by lane: _mm256_fmadd_ps where they call
// fmaf, separately rounded products, sums and quotients elsewhere, in the same order.
#include "kernels/host_fast.h"

#include "gpu/radix_key.h"

#include "kernels/embedding.h"
#include "kernels/metric.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <vector>

#define GC_AVX2 __attribute__((target("avx2,fma")))

bool hostFastPathsAvailable() { return hostHasAvx2Fma(); }

const char* hostFastTargetName() { return "avx2"; }

namespace {

constexpr int kWindow = 5;
constexpr int kHalf = kWindow / 2;
constexpr int kPlanes = 3;   // x, y, z of the embedding, one plane each
constexpr int kPadding = 16; // floats after each ring row, so that 8-wide loads past the end stay inside
constexpr size_t kMaskBlock = size_t(1) << 16; // levels turned into mask bytes by one task

// Which reduced rows the band row in `band` was made from, and whether it has any band pixel.
struct BandRows {
    int lo = -1;
    int hi = -1;
    bool any = false;
};

// The band of image row y: 1 at every column that the 9 × 9 block of some rough contour pixel
// covers (reduced pixels 2..mCols − 3 by 2..mRows − 3 only). Returns whether there is any. Rows
// that draw on the same reduced rows share one band row, which is then kept as it is.
// The block of reduced pixel m spans image columns 3m − 3..3m + 5, that is reduced columns
// m − 1..m + 1 whole; so column x is in the band when one of reduced columns x/3 − 1..x/3 + 1
// contours in one of the rows. `contour` holds mCols + 32 bytes.
GC_AVX2 bool bandRow(int y, const unsigned char* roughMask, int mRows, int mCols, unsigned char* band, int bandLength,
                     unsigned char* contour, BandRows& made)
{
    const int myLo = std::max(2, y >= 5 ? (y - 3) / 3 : 0);
    const int myHi = std::min(mRows - 3, (y + 3) / 3);
    if (myLo == made.lo && myHi == made.hi) return made.any;
    std::memset(band, 0, size_t(bandLength));
    made = BandRows{myLo, myHi, false};
    if (myLo > myHi || mCols < 5) return false;

    // contour[m + 1] = 1 where reduced column m (2..mCols − 3) contours in rows myLo..myHi.
    std::memset(contour, 0, size_t(mCols) + 32);
    const __m256i none = _mm256_set1_epi8(-1);
    const __m256i one = _mm256_set1_epi8(1);
    int m = 2;
    for (; m + 32 <= mCols - 2; m += 32) {
        __m256i all = none;
        for (int my = myLo; my <= myHi; ++my)
            all = _mm256_and_si256(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(roughMask + size_t(my) * mCols + m)));
        const __m256i flags = _mm256_andnot_si256(_mm256_cmpeq_epi8(all, none), one);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(contour + m + 1), flags);
    }
    for (; m <= mCols - 3; ++m) {
        unsigned char all = 255;
        for (int my = myLo; my <= myHi; ++my) all &= roughMask[size_t(my) * mCols + m];
        contour[m + 1] = all != 255;
    }

    // band[x] = contour[x/3] | contour[x/3 + 1] | contour[x/3 + 2], three columns per reduced
    // column: 16 reduced columns at a time make 48 band bytes.
    const __m128i spread0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i spread1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i spread2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    __m128i any = _mm_setzero_si128();
    const int reduced = std::min(mCols, bandLength / 3);
    int r = 0;
    for (; r + 16 <= reduced && 3 * r + 48 <= bandLength; r += 16) {
        const __m128i dilated = _mm_or_si128(
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(contour + r)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(contour + r + 1))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(contour + r + 2)));
        any = _mm_or_si128(any, dilated);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(band + 3 * r), _mm_shuffle_epi8(dilated, spread0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(band + 3 * r + 16), _mm_shuffle_epi8(dilated, spread1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(band + 3 * r + 32), _mm_shuffle_epi8(dilated, spread2));
    }
    bool found = _mm_testz_si128(any, any) == 0;
    for (; r < reduced; ++r) {
        const unsigned char dilated = contour[r] | contour[r + 1] | contour[r + 2];
        found = found || dilated != 0;
        for (int x = 3 * r; x < std::min(3 * r + 3, bandLength); ++x) band[x] = dilated;
    }
    made.any = found;
    return found;
}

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

// The rotation of four inverted colours (ab, ag, ar as doubles) plus the position terms, rounded
// to float: embedFullPixel's operations when greenFirst is false, averaging's when it is true.
struct Embedded4 {
    __m128 x, y, z;
};

GC_AVX2 inline Embedded4 embed4(__m256d ab, __m256d ag, __m256d ar, __m256d rowTerm, __m256d colTerm, bool greenFirst)
{
    const __m256d s6 = _mm256_set1_pd(invSqrt6);
    const __m256d s2 = _mm256_set1_pd(invSqrt2);
    const __m256d s3 = _mm256_set1_pd(invSqrt3);
    // (−2·ab)·s6 is exactly ab·(−2·s6): one product, rounded as the kernels round theirs.
    const __m256d minus2s6 = _mm256_set1_pd(-2.0 * invSqrt6);
    __m256d t;
    if (greenFirst) {
        t = _mm256_mul_pd(ag, s6);
        t = _mm256_fmadd_pd(ab, minus2s6, t);
    } else {
        t = _mm256_mul_pd(ab, minus2s6);
        t = _mm256_fmadd_pd(ag, s6, t);
    }
    t = _mm256_fmadd_pd(ar, s6, t);
    const __m256d d = _mm256_sub_pd(_mm256_mul_pd(ag, s2), _mm256_mul_pd(ar, s2));
    __m256d g = _mm256_mul_pd(ag, s3);
    g = _mm256_fmadd_pd(ab, s3, g);
    g = _mm256_fmadd_pd(ar, s3, g);
    return Embedded4{_mm256_cvtpd_ps(_mm256_add_pd(rowTerm, t)), _mm256_cvtpd_ps(_mm256_add_pd(colTerm, d)),
                     _mm256_cvtpd_ps(g)};
}

// 255 − v as doubles for the channel bytes v that `channel` picks out of `bytes` into the low
// byte of each 64-bit lane: under the bits of 2^52 they read exactly 2^52 + v, and
// (2^52 + 255) − (2^52 + v) is exactly 255 − v.
GC_AVX2 inline __m256d invertedChannel(__m256i bytes, __m256i channel)
{
    const __m256i twoTo52 = _mm256_set1_epi64x(0x4330000000000000LL);
    const __m256d full = _mm256_set1_pd(4503599627370496.0 + 255.0);
    return _mm256_sub_pd(full, _mm256_castsi256_pd(_mm256_or_si256(_mm256_shuffle_epi8(bytes, channel), twoTo52)));
}

// Embeds columns x0..x1 − 1 of image row y into three planes, four pixels at a time (which may
// write up to three columns past x1); the last few pixels of the row, whose 16-byte load would
// pass its end, one at a time.
GC_AVX2 void embedColumns(const uchar3* image, int cols, int y, int x0, int x1, float* px, float* py, float* pz)
{
    const unsigned char* row = reinterpret_cast<const unsigned char*>(image + size_t(y) * cols);
    // Each channel byte of the four pixels into the low byte of a 64-bit lane: pixels 0 and 1 from
    // the lower copy of the bytes, 2 and 3 from the upper one.
    const __m256i blue = _mm256_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1, 6, -1, -1, -1,
                                          -1, -1, -1, -1, 9, -1, -1, -1, -1, -1, -1, -1);
    const __m256i green = _mm256_setr_epi8(1, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1, -1, -1, -1, -1, -1, 7, -1, -1, -1,
                                           -1, -1, -1, -1, 10, -1, -1, -1, -1, -1, -1, -1);
    const __m256i red = _mm256_setr_epi8(2, -1, -1, -1, -1, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1, 8, -1, -1, -1,
                                         -1, -1, -1, -1, 11, -1, -1, -1, -1, -1, -1, -1);
    const __m256d rowTerm = _mm256_set1_pd(double(20 * y));
    // 20·x for the four columns; whole numbers, so adding 80 per step is exact.
    __m256d colTerm = _mm256_setr_pd(20.0 * x0, 20.0 * x0 + 20.0, 20.0 * x0 + 40.0, 20.0 * x0 + 60.0);
    const __m256d step = _mm256_set1_pd(80.0);
    int x = x0;
    for (; x < x1 && x + 6 <= cols; x += 4) {
        const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * x)));
        const __m256d ab = invertedChannel(bytes, blue);
        const __m256d ag = invertedChannel(bytes, green);
        const __m256d ar = invertedChannel(bytes, red);
        const Embedded4 e = embed4(ab, ag, ar, rowTerm, colTerm, false);
        _mm_storeu_ps(px + x, e.x);
        _mm_storeu_ps(py + x, e.y);
        _mm_storeu_ps(pz + x, e.z);
        colTerm = _mm256_add_pd(colTerm, step);
    }
    for (; x < x1; ++x) {
        const float3 e = embedFullPixel(image[size_t(y) * cols + x], x, y);
        px[x] = e.x;
        py[x] = e.y;
        pz[x] = e.z;
    }
}

// Embeds the columns of image row y that the kept groups of the output rows drawing on it read:
// group g of output row r reads columns 8g..8g + 11 of image rows r..r + 4. `needed` has
// kept.groupWords words.
void embedKeptColumns(const uchar3* image, int cols, int y, const FineBand& kept, uint64_t* needed, float* px,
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
        if (x0 < x1) embedColumns(image, cols, y, x0, x1, px, py, pz);
        g = end;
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

// The metric anisotropy of eight pairs of vectors a, b, lane by lane, as metricAnisotropy.
GC_AVX2 inline __m256 anisotropy8(__m256 ax, __m256 ay, __m256 az, __m256 bx, __m256 by, __m256 bz)
{
    const __m256 g11 = _mm256_fmadd_ps(az, az, _mm256_fmadd_ps(ax, ax, _mm256_mul_ps(ay, ay)));
    const __m256 g12 = _mm256_fmadd_ps(bz, az, _mm256_fmadd_ps(bx, ax, _mm256_mul_ps(by, ay)));
    const __m256 g22 = _mm256_fmadd_ps(bz, bz, _mm256_fmadd_ps(bx, bx, _mm256_mul_ps(by, by)));
    const __m256 det = _mm256_sub_ps(_mm256_mul_ps(g22, g11), _mm256_mul_ps(g12, g12));
    const __m256 tr = _mm256_add_ps(g22, g11);
    return _mm256_div_ps(_mm256_mul_ps(tr, tr), det);
}

// The three 5 × 5 windows with every weight already broadcast to eight lanes: weight w of window
// m is at [3·w + m].
struct Windows {
    __m256 weights[3 * kWindow * kWindow];
};

GC_AVX2 Windows broadcastWindows(const float* w1, const float* w2, const float* w3)
{
    Windows windows;
    for (int w = 0; w < kWindow * kWindow; ++w) {
        windows.weights[3 * w] = _mm256_set1_ps(w1[w]);
        windows.weights[3 * w + 1] = _mm256_set1_ps(w2[w]);
        windows.weights[3 * w + 2] = _mm256_set1_ps(w3[w]);
    }
    return windows;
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
    float* strengths; // room for the row's strengths, outCols rounded up to 8
};

// The levels of eight zero strengths at column k.
inline void zeroLevelGroup(int k, int outCols, const RowLevels& m)
{
    std::memset(m.levels + k, m.zeroLevel, size_t(std::min(8, outCols - k)));
    const int box = k / 4;
    if (box < m.boxes) m.boxLevels[box] = std::max(m.boxLevels[box], m.zeroLevel);
    if (box + 1 < m.boxes) m.boxLevels[box + 1] = std::max(m.boxLevels[box + 1], m.zeroLevel);
}

// The levels of eight strengths at column k: for each threshold, lanes not below it count one.
GC_AVX2 inline void levelGroup(__m256 strengths, int k, int outCols, const RowLevels& m)
{
    __m256i level = _mm256_setzero_si256();
    for (int i = 0; i < m.count; ++i) {
        const __m256 notBelow = _mm256_cmp_ps(strengths, _mm256_broadcast_ss(m.thresholds + i), _CMP_NLT_UQ);
        level = _mm256_sub_epi32(level, _mm256_castps_si256(notBelow));
    }
    // The low byte of each lane, lanes 0-3 then 4-7.
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(level, lowBytes);
    const uint64_t bytes = uint64_t(uint32_t(_mm256_extract_epi32(packed, 0))) |
                           uint64_t(uint32_t(_mm256_extract_epi32(packed, 4))) << 32;
    std::memcpy(m.levels + k, &bytes, size_t(std::min(8, outCols - k)));
    // The highest level of lanes 0-3 and of lanes 4-7: the boxes k / 4 and k / 4 + 1.
    __m256i top = _mm256_max_epi32(level, _mm256_shuffle_epi32(level, _MM_SHUFFLE(1, 0, 3, 2)));
    top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
    const int box = k / 4;
    if (box < m.boxes)
        m.boxLevels[box] = std::max<unsigned char>(m.boxLevels[box], uint8_t(_mm256_extract_epi32(top, 0)));
    if (box + 1 < m.boxes)
        m.boxLevels[box + 1] = std::max<unsigned char>(m.boxLevels[box + 1], uint8_t(_mm256_extract_epi32(top, 4)));
}

// The fine strengths of one output row: centre k + 2 for k < outCols, 0 where the band is not.
// Only the groups of eight columns with a band centre are stored, one after the other from `out`.
// Window row i of the embedding starts at rows[i] with its x, y and z planes planeStride floats
// apart. With kSkipZeros the first row of w1 and the first column of w3, which are zero, are left
// out: the embedding is finite and no sum is ever -0, so fma(0, p, s) == s. `out` may be null, and
// then nothing is stored. With `levels`, also the levels of the row.
template <bool kSkipZeros>
GC_AVX2 void fineRow(const float* const* rows, ptrdiff_t planeStride, const unsigned char* centreBand, int outCols,
                     const Windows& windows, float* out, const RowLevels* levels)
{
    const ptrdiff_t planeBytes = planeStride * ptrdiff_t(sizeof(float));
    for (int k = 0; k < outCols; k += 8) {
        uint64_t inBand;
        std::memcpy(&inBand, centreBand + k, sizeof inBand);
        if (inBand != 0) {
            __m256 s1x = _mm256_setzero_ps(), s1y = _mm256_setzero_ps(), s1z = _mm256_setzero_ps();
            __m256 s2x = _mm256_setzero_ps(), s2y = _mm256_setzero_ps(), s2z = _mm256_setzero_ps();
            __m256 s3x = _mm256_setzero_ps(), s3y = _mm256_setzero_ps(), s3z = _mm256_setzero_ps();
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
                    const __m256 px = _mm256_loadu_ps(reinterpret_cast<const float*>(at));
                    const __m256 py = _mm256_loadu_ps(reinterpret_cast<const float*>(at + y));
                    const __m256 pz = _mm256_loadu_ps(reinterpret_cast<const float*>(at + 2 * y));
                    if (!kSkipZeros || i != 0) {
                        const __m256 a1 = windows.weights[3 * w];
                        s1x = _mm256_fmadd_ps(a1, px, s1x);
                        s1y = _mm256_fmadd_ps(a1, py, s1y);
                        s1z = _mm256_fmadd_ps(a1, pz, s1z);
                    }
                    const __m256 a2 = windows.weights[3 * w + 1];
                    s2x = _mm256_fmadd_ps(a2, px, s2x);
                    s2y = _mm256_fmadd_ps(a2, py, s2y);
                    s2z = _mm256_fmadd_ps(a2, pz, s2z);
                    if (!kSkipZeros || j != 0) {
                        const __m256 a3 = windows.weights[3 * w + 2];
                        s3x = _mm256_fmadd_ps(a3, px, s3x);
                        s3y = _mm256_fmadd_ps(a3, py, s3y);
                        s3z = _mm256_fmadd_ps(a3, pz, s3z);
                    }
                }
            }
            const __m256 kf = _mm256_set1_ps(float(kWindow));
            const __m256 ax = _mm256_mul_ps(kf, _mm256_sub_ps(s3x, s2x));
            const __m256 ay = _mm256_mul_ps(kf, _mm256_sub_ps(s3y, s2y));
            const __m256 az = _mm256_mul_ps(kf, _mm256_sub_ps(s3z, s2z));
            const __m256 bx = _mm256_mul_ps(kf, _mm256_sub_ps(s1x, s2x));
            const __m256 by = _mm256_mul_ps(kf, _mm256_sub_ps(s1y, s2y));
            const __m256 bz = _mm256_mul_ps(kf, _mm256_sub_ps(s1z, s2z));
            const __m256 value = anisotropy8(ax, ay, az, bx, by, bz);
            const __m256i lanes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(inBand)));
            const __m256 result =
                _mm256_and_ps(value, _mm256_castsi256_ps(_mm256_cmpgt_epi32(lanes, _mm256_setzero_si256())));
            if (out == nullptr) {
            } else if (k + 8 <= outCols) {
                _mm256_storeu_ps(out, result);
                out += 8;
            } else {
                alignas(32) float values[8];
                _mm256_store_ps(values, result);
                std::memcpy(out, values, sizeof(float) * size_t(outCols - k));
            }
            if (levels != nullptr) _mm256_storeu_ps(levels->strengths + k, result);
        }
    }
    if (levels == nullptr) return;
    // The levels of the row, apart from the multiply-adds above so as not to crowd them.
    for (int k = 0; k < outCols; k += 8) {
        uint64_t inBand;
        std::memcpy(&inBand, centreBand + k, sizeof inBand);
        if (inBand != 0) {
            levelGroup(_mm256_loadu_ps(levels->strengths + k), k, outCols, *levels);
        } else {
            zeroLevelGroup(k, outCols, *levels);
        }
    }
}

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

namespace {

// One reduced row y of averaging, as three planes. columnSums holds 9·cols + 32 and means
// 3·(cols + 4) values; the planes cols + 4 floats each.
GC_AVX2 void reducedRow(const uchar3* image, int y, int cols, int imageCols, uint16_t* columnSums, int* means, float* px,
                        float* py, float* pz)
{
    // Sum the three source rows channel by channel, 16 bytes at a time.
    const int bytes = 9 * cols;
    const unsigned char* r0 = reinterpret_cast<const unsigned char*>(image + size_t(3 * y) * imageCols);
    const unsigned char* r1 = r0 + 3 * size_t(imageCols);
    const unsigned char* r2 = r1 + 3 * size_t(imageCols);
    int b = 0;
    for (; b + 16 <= bytes; b += 16) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + b)));
        const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + b)));
        const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + b)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(columnSums + b), _mm256_add_epi16(_mm256_add_epi16(a, c), d));
    }
    for (; b < bytes; ++b) columnSums[b] = uint16_t(r0[b] + r1[b] + r2[b]);
    // Then the three columns of each block, and the mean of the inverted values.
    int* mb = means;
    int* mg = mb + cols + 4;
    int* mr = mg + cols + 4;
    for (int x = 0; x < cols; ++x) {
        const uint16_t* block = columnSums + 9 * size_t(x);
        mb[x] = kBlockMeans.table[9 * 255 - (block[0] + block[3] + block[6])];
        mg[x] = kBlockMeans.table[9 * 255 - (block[1] + block[4] + block[7])];
        mr[x] = kBlockMeans.table[9 * 255 - (block[2] + block[5] + block[8])];
    }
    for (int x0 = 0; x0 < cols; x0 += 4) {
        const __m256d ab = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mb + x0)));
        const __m256d ag = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mg + x0)));
        const __m256d ar = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mr + x0)));
        const __m256d colTerm =
            _mm256_cvtepi32_pd(_mm_mullo_epi32(_mm_setr_epi32(x0, x0 + 1, x0 + 2, x0 + 3), _mm_set1_epi32(60)));
        const Embedded4 e = embed4(ab, ag, ar, _mm256_set1_pd(double(60 * y)), colTerm, true);
        _mm_storeu_ps(px + x0, e.x);
        _mm_storeu_ps(py + x0, e.y);
        _mm_storeu_ps(pz + x0, e.z);
    }
}

// Rough strengths of one row from its embedded row p and the row below, d (three planes each):
// the anisotropy of the forward differences times 3 for x < cols − 1, and 0 in the last column.
// (to − from) · 3 for eight lanes.
GC_AVX2 inline __m256 difference(const float* to, const float* from)
{
    return _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(to), _mm256_loadu_ps(from)), _mm256_set1_ps(3.0f));
}

GC_AVX2 void roughRow(const float* const* p, const float* const* d, int cols, float* out)
{
    int x = 0;
    for (; x + 8 <= cols - 1; x += 8) {
        const __m256 ax = difference(p[0] + x + 1, p[0] + x);
        const __m256 ay = difference(p[1] + x + 1, p[1] + x);
        const __m256 az = difference(p[2] + x + 1, p[2] + x);
        const __m256 bx = difference(d[0] + x, p[0] + x);
        const __m256 by = difference(d[1] + x, p[1] + x);
        const __m256 bz = difference(d[2] + x, p[2] + x);
        _mm256_storeu_ps(out + x, anisotropy8(ax, ay, az, bx, by, bz));
    }
    for (; x < cols - 1; ++x) {
        const float3 a{(p[0][x + 1] - p[0][x]) * 3.0f, (p[1][x + 1] - p[1][x]) * 3.0f, (p[2][x + 1] - p[2][x]) * 3.0f};
        const float3 b{(d[0][x] - p[0][x]) * 3.0f, (d[1][x] - p[1][x]) * 3.0f, (d[2][x] - p[2][x]) * 3.0f};
        out[x] = metricAnisotropy(a, b);
    }
    if (cols > 0) out[cols - 1] = 0.0f;
}

} // namespace

void hostRoughStrength(const uchar3* image, int rows, int cols, int imageCols, float* metric)
{
    if (rows <= 0 || cols <= 0) return;
    const size_t planeLength = size_t(cols) + 16;
#pragma omp parallel
    {
        std::vector<uint16_t> columnSums(9 * size_t(cols) + 32);
        std::vector<int> means(3 * (size_t(cols) + 4), 0);
        std::vector<float> ring(2 * 3 * planeLength, 0.0f); // two embedded rows, three planes each
        int ringRow[2] = {-1, -1};
        auto embedded = [&](int y) {
            float* planes = ring.data() + size_t(y % 2) * 3 * planeLength;
            if (ringRow[y % 2] != y) {
                reducedRow(image, y, cols, imageCols, columnSums.data(), means.data(), planes, planes + planeLength,
                           planes + 2 * planeLength);
                ringRow[y % 2] = y;
            }
            return planes;
        };
#pragma omp for schedule(static)
        for (int y = 0; y < rows; ++y) {
            float* out = metric + size_t(y) * cols;
            if (y == rows - 1) {
                std::memset(out, 0, sizeof(float) * size_t(cols));
                continue;
            }
            const float* row = embedded(y); // rows y and y + 1 live in different slots
            const float* below = embedded(y + 1);
            const float* p[3] = {row, row + planeLength, row + 2 * planeLength};
            const float* d[3] = {below, below + planeLength, below + 2 * planeLength};
            roughRow(p, d, cols, out);
        }
    }
}


namespace {

// mask = threshold of one row of `cols` strengths at t: 255 below t, 0 otherwise (ties, NaN).
GC_AVX2 void thresholdRow(const float* in, float t, unsigned char* out, int cols)
{
    const __m256 tv = _mm256_set1_ps(t);
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        const int below = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(in + x), tv, _CMP_LT_OQ));
        std::memcpy(out + x, &kMaskBytes.table[below], 8);
    }
    for (; x < cols; ++x) out[x] = in[x] < t ? 255 : 0;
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

void hostThresholdAndCount(const float* metric, float t, unsigned char* mask, int rows, int cols, int boxRows,
                           int boxCols, int counts[2])
{
    const int strips = (rows + 7) / 8;
    long long count8 = 0;
    long long count4 = 0;
#pragma omp parallel reduction(+ : count8, count4)
    {
        std::vector<unsigned char> occupied(4 * size_t(boxCols) + 1);
#pragma omp for schedule(static)
        for (int s = 0; s < strips; ++s) {
            const bool boxed = s < boxRows;
            if (boxed) clearStrip(occupied);
            for (int y = 8 * s; y < std::min(rows, 8 * s + 8); ++y) {
                thresholdRow(metric + size_t(y) * cols, t, mask + size_t(y) * cols, cols);
                if (boxed) markStrip(occupied, boxCols, mask + size_t(y) * cols, y - 8 * s);
            }
            if (boxed) countStrip(occupied, boxCols, count8, count4);
        }
    }
    counts[0] = static_cast<int>(count8);
    counts[1] = static_cast<int>(count4);
}

std::vector<float> levelThresholds(std::vector<float> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), values.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

void hostFineStrength(const uchar3* image, int rows, int cols, const unsigned char* roughMask, int mRows, int mCols,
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

    // Which groups each row keeps, and so where its strengths start.
#pragma omp parallel
    {
        std::vector<unsigned char> band(size_t(cols) + kPadding, 0);
        std::vector<unsigned char> contour(size_t(mCols) + 32);
        BandRows bandRows;
        int madeFrom = -1; // the last row whose groups were found from the band row in `band`
#pragma omp for schedule(static)
        for (int r = 0; r < outRows; ++r) {
            const BandRows before = bandRows;
            if (!bandRow(r + kHalf, roughMask, mRows, mCols, band.data(), cols, contour.data(), bandRows)) continue;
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
    }
    for (int r = 0; r < outRows; ++r) kept.rowStart[size_t(r) + 1] += kept.rowStart[size_t(r)];

    const int stride = cols + kPadding;
    bool skipZeros = true;
    for (int m = 0; m < kWindow; ++m) skipZeros = skipZeros && w1[m] == 0.0f && w3[m * kWindow] == 0.0f;
    const Windows windows = broadcastWindows(w1, w2, w3);
    const int thresholdCount = static_cast<int>(std::min<size_t>(levels.thresholds.size(), kMaxFineThresholds));
    const float* const thresholds = levels.thresholds.data();
    unsigned char zeroLevel = 0; // the level of a strength 0
    for (int i = 0; i < thresholdCount; ++i) zeroLevel += !(0.0f < thresholds[i]);
    const int boxRows = levels.boxRows;
    const int boxCols = levels.boxCols;

#pragma omp parallel
    {
        std::vector<float> ring(size_t(kPlanes) * kWindow * stride, 0.0f);
        std::vector<unsigned char> band(size_t(cols) + kPadding, 0);
        std::vector<unsigned char> contour(size_t(mCols) + 32);
        std::vector<uint64_t> needed(size_t(kept.groupWords));
        std::vector<float> rowStrengths(size_t(outCols) + 8);
        int ringRow[kWindow] = {-1, -1, -1, -1, -1};
        BandRows bandRows;
        // The highest levels of the edge-4 boxes of the current 8-row strip, top half then bottom.
        std::vector<unsigned char> boxLevels(4 * size_t(boxCols) + 1);
        long long boxes8[kMaxFineThresholds + 1] = {};
        long long boxes4[kMaxFineThresholds + 1] = {};
        // Slot s holds one embedded row as three planes x, y, z, `stride` floats apart.
        auto plane = [&](int p, int slot) { return ring.data() + (size_t(slot) * kPlanes + p) * stride; };

        // The strengths of output row r, whose band row is in `band`.
        auto strengthRow = [&](int r, float* out, const RowLevels* rowLevels) {
            const float* windowRows[kWindow];
            for (int i = 0; i < kWindow; ++i) {
                const int slot = (r + i) % kWindow;
                if (ringRow[slot] != r + i) {
                    embedKeptColumns(image, cols, r + i, kept, needed.data(), plane(0, slot), plane(1, slot),
                                     plane(2, slot));
                    ringRow[slot] = r + i;
                }
                windowRows[i] = plane(0, slot);
            }
            if (skipZeros) {
                fineRow<true>(windowRows, stride, band.data() + kHalf, outCols, windows, out, rowLevels);
            } else {
                fineRow<false>(windowRows, stride, band.data() + kHalf, outCols, windows, out, rowLevels);
            }
        };

        // Chunks of rows balance images whose band lies mostly in one part; each chunk starts its
        // ring of embedded rows afresh. A chunk is whole 8-row strips, so that the boxes of a
        // strip are counted by one thread.
#pragma omp for schedule(dynamic, 64)
        for (int r = 0; r < outRows; ++r) {
            const bool boxed = r / 8 < boxRows;
            if (boxed && r % 8 == 0) std::fill(boxLevels.begin(), boxLevels.end(), 0);
            unsigned char* rowBoxes = boxLevels.data() + size_t(r % 8 / 4) * 2 * boxCols;
            const RowLevels rowLevels{thresholds, thresholdCount, zeroLevel, levels.levels + size_t(r) * outCols,
                                      rowBoxes, boxed ? 2 * boxCols : 0, rowStrengths.data()};
            if (kept.rowStart[size_t(r) + 1] != kept.rowStart[size_t(r)]) {
                bandRow(r + kHalf, roughMask, mRows, mCols, band.data(), cols, contour.data(), bandRows);
                strengthRow(r, keptStrengths != nullptr ? keptStrengths + kept.rowStart[size_t(r)] : nullptr,
                            &rowLevels);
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
#pragma omp critical
        for (int l = 0; l <= kMaxFineThresholds; ++l) {
            levels.boxes8[l] += boxes8[l];
            levels.boxes4[l] += boxes4[l];
        }
    }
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

namespace {

// Mask bytes in place of the levels at[0..length): 0 (contour) where the level is above `index`.
GC_AVX2 void levelsToMaskBytes(unsigned char* at, size_t length, int index)
{
    size_t i = 0;
    const __m256i above = _mm256_set1_epi8(static_cast<char>(index));
    for (; i + 32 <= length; i += 32) {
        const __m256i level = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i));
        const __m256i contour = _mm256_cmpgt_epi8(level, above);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + i), _mm256_xor_si256(contour, _mm256_set1_epi8(-1)));
    }
    for (; i < length; ++i) at[i] = at[i] > index ? 0 : 255;
}

} // namespace

void levelsToMask(const FineLevels& levels, float t)
{
    // Contour where the level is above the threshold's index; everywhere for NaN.
    const std::vector<float>& thresholds = levels.thresholds;
    int index = -1;
    if (!std::isnan(t)) index = static_cast<int>(std::find(thresholds.begin(), thresholds.end(), t) - thresholds.begin());
    const size_t size = size_t(levels.rows) * size_t(levels.cols);
    const long long blocks = static_cast<long long>((size + kMaskBlock - 1) / kMaskBlock);
#pragma omp parallel for schedule(static)
    for (long long b = 0; b < blocks; ++b) {
        const size_t first = size_t(b) * kMaskBlock;
        levelsToMaskBytes(levels.levels + first, std::min(kMaskBlock, size - first), index);
    }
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

namespace {

constexpr size_t kBins = size_t(1) << 16;

// binStart[b]: how many keys of values have upper 16 bits below b, for b = 0..2^16. Counted per
// thread into one block (fresh memory costs its first touch, so it is kept small), then summed.
void upperBinStarts(const float* values, size_t count, std::vector<uint32_t>& binStart)
{
    const int threads = omp_get_max_threads();
    std::vector<uint32_t> counts(size_t(threads) * kBins, 0);
#pragma omp parallel num_threads(threads)
    {
        uint32_t* mine = counts.data() + size_t(omp_get_thread_num()) * kBins;
#pragma omp for schedule(static)
        for (long long i = 0; i < static_cast<long long>(count); ++i) ++mine[radixKey(values[i]) >> 16];
    }
    binStart.assign(kBins + 1, 0);
    for (size_t b = 0; b < kBins; ++b) {
        uint32_t inBin = 0;
        for (int t = 0; t < threads; ++t) inBin += counts[size_t(t) * kBins + b];
        binStart[b + 1] = binStart[b] + inBin;
    }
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
#pragma omp parallel
    {
        // Four copies, taken in turn: where most keys fall on a few counts (strengths cluster),
        // each increment would otherwise wait for the one before.
        std::vector<uint32_t> mine(4 * size, 0);
#pragma omp for schedule(static) nowait
        for (long long i = 0; i < static_cast<long long>(count); ++i) {
            const uint32_t key = radixKey(values[i]);
            size_t slot = binSlot[key >> 16];
            if (byteSlot != nullptr) slot = byteSlot[256 * slot + (key >> 8 & 0xFFu)];
            ++mine[size * size_t(i & 3) + 256 * slot + (key >> shift & 0xFFu)];
        }
#pragma omp critical
        for (size_t b = 0; b < 4 * size; ++b) merged[b % size] += mine[b];
    }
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
