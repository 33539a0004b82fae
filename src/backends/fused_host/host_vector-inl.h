// SPDX-License-Identifier: Apache-2.0
// What the fused host forms of every phase share: the includes, the chunk sizes of their parallel
// loops, and per vector target the lane types, the padding of row buffers, the embedding's
// rotation and the metric anisotropy. Included by the phase files, which src/backends/fused_host/host_fast.cpp
// compiles once per target.

#ifndef GC_HOST_VECTOR_SHARED
#define GC_HOST_VECTOR_SHARED

#include "runtime/host_parallel.h"
#include "kernels/embedding.h"
#include "backends/fused_host/host_fast.h"
#include "kernels/metric.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// Rows of `cols` elements that a chunk of a parallel loop takes at least, so that it holds about
// `elements` elements: enough work to outweigh handing it to a worker, which on a small image
// leaves the whole loop to the calling thread.
long long rowGrain(int cols, long long elements) { return std::max(1LL, elements / std::max(1, cols)); }
// Elements a chunk holds at least: of the cheap loops (thresholds, levels, masks, histograms),
// and of the fine strengths, which take some 300 multiply-adds a pixel.
constexpr long long kLightChunk = 1 << 16;
constexpr long long kHeavyChunk = 1 << 13;

} // namespace

#endif // GC_HOST_VECTOR_SHARED

// The per-target part, once for each target hwy/foreach_target.h compiles.
#if defined(GC_HOST_VECTOR_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GC_HOST_VECTOR_INL_H_
#undef GC_HOST_VECTOR_INL_H_
#else
#define GC_HOST_VECTOR_INL_H_
#endif

#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace hostfast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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

#endif // HWY_NATIVE_FMA

} // namespace HWY_NAMESPACE
} // namespace hostfast
HWY_AFTER_NAMESPACE();

#endif // GC_HOST_VECTOR_INL_H_
