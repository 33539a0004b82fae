// SPDX-License-Identifier: Apache-2.0
// Per-element kernels of the boundary network (gc::boundaries with the "accurate" model): a stem
// convolution to half size, four stages of residual blocks at ½, ¼, ⅛ and 1/16, a side output per
// stage, their fusion at ½ and the probability at full size. Every level's plane is channel-major
// float: channel c's row y starts at c·rows·cols + y·cols. The pixels are rows of blue-green-red
// bytes, row_stride bytes apart. Each sum is a chain of fused multiply-adds from its bias in the
// order written here, every other operation rounded on its own: the host's row forms follow the
// same order, so every form gives the same bits.
#pragma once

#include "runtime/launch.h"
#include "kernels/boundary.h"
#include "kernels/boundary_network_weights.h"

#include <math.h>
#include <stdint.h>

constexpr int kNetworkMaxChannels = 64;
constexpr int kNetworkStemTaps = 4 * 4 * 3; // 4 × 4 pixels, 3 channels
// The network sees the photo with a margin of this many pixels on every side, mirrored from the
// photo (networkReflect), so that its edge looks like more of the photo and not like a boundary;
// a multiple of 16, so every stage's grid lies on the photo's. Its levels are those of the
// photo with the margin: networkHalf(rows + 2·kNetworkMargin), and so on.
constexpr int kNetworkMargin = 16;

// Where each layer's weights start in kNetworkWeights, in the order the export writes them:
// the stem (weights [co][ky][kx][blue, green, red], biases), then each stage: the transition
// from the stage before ([co][ci], biases; not in the first), each block's depthwise 3 × 3
// ([c][ky][kx], biases) and pointwise ([co][ci], biases) weights, the side output ([c], bias);
// last the fusion of the side outputs ([stage], bias).
struct NetworkBlockWeights {
    const float* depthwise;
    const float* depthwiseBias;
    const float* pointwise;
    const float* pointwiseBias;
};

struct NetworkStageWeights {
    int channels = 0;
    int inChannels = 0; // the stage before's channels (the transition's inputs); 0 for the first
    const float* transition = nullptr;
    const float* transitionBias = nullptr;
    NetworkBlockWeights blocks[8];
    int blockCount = 0;
    const float* side = nullptr;
    const float* sideBias = nullptr;
};

struct NetworkWeights {
    const float* stem;
    const float* stemBias;
    NetworkStageWeights stages[kNetworkStages];
    const float* fuse;
    const float* fuseBias;
};

constexpr bool networkChannelsFit()
{
    for (int s = 0; s < kNetworkStages; ++s)
        if (kNetworkChannels[s] > kNetworkMaxChannels || kNetworkChannels[s] % 4 != 0 || kNetworkBlocks[s] > 8) return false;
    return true;
}
static_assert(networkChannelsFit(), "at most 64 channels a stage, a multiple of 4, and 8 blocks");

// The layout above over the weights at `w` (a copy of kNetworkWeights where the kernels run).
inline NetworkWeights networkWeights(const float* w)
{
    NetworkWeights n{};
    const int c0 = kNetworkChannels[0];
    n.stem = w;
    w += c0 * kNetworkStemTaps;
    n.stemBias = w;
    w += c0;
    for (int s = 0; s < kNetworkStages; ++s) {
        NetworkStageWeights& st = n.stages[s];
        const int c = kNetworkChannels[s];
        st.channels = c;
        if (s > 0) {
            st.inChannels = kNetworkChannels[s - 1];
            st.transition = w;
            w += c * st.inChannels;
            st.transitionBias = w;
            w += c;
        }
        st.blockCount = kNetworkBlocks[s];
        for (int b = 0; b < st.blockCount; ++b) {
            st.blocks[b].depthwise = w;
            w += 9 * c;
            st.blocks[b].depthwiseBias = w;
            w += c;
            st.blocks[b].pointwise = w;
            w += c * c;
            st.blocks[b].pointwiseBias = w;
            w += c;
        }
        st.side = w;
        w += c;
        st.sideBias = w;
        w += 1;
    }
    n.fuse = w;
    w += kNetworkStages;
    n.fuseBias = w;
    return n;
}

// The weight count of that layout, which the export's count must equal.
constexpr int networkWeightCount()
{
    int n = kNetworkChannels[0] * (kNetworkStemTaps + 1);
    for (int s = 0; s < kNetworkStages; ++s) {
        const int c = kNetworkChannels[s];
        if (s > 0) n += c * (kNetworkChannels[s - 1] + 1);
        n += kNetworkBlocks[s] * (9 * c + c + c * c + c) + c + 1;
    }
    return n + kNetworkStages + 1;
}
static_assert(networkWeightCount() == kNetworkWeightCount, "the weights' layout");

// A level's size from the one above it: ⌈n / 2⌉ (the half-size planes of the photo, then each
// stage's from the one before).
GC_HOST_DEVICE constexpr int networkHalf(int n) { return (n + 1) / 2; }

// The photo's index (of n) that index i of the margined line shows: mirrored about the first and
// the last index, again and again where the margin is wider than the photo (period 2(n − 1)).
GC_HOST_DEVICE inline int networkReflect(int i, int n)
{
    if (n == 1) return 0;
    const int period = 2 * (n - 1);
    int m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - m;
}

// max(m, v) as the kernels take it: v where it is greater, else m (so the order of a maximum's
// operands, and which zero it keeps, is fixed).
GC_HOST_DEVICE GC_BOUNDARY_INLINE float networkMax(float m, float v) { return v > m ? v : m; }
GC_HOST_DEVICE GC_BOUNDARY_INLINE float networkRelu(float v) { return v > 0.0f ? v : 0.0f; }

// One sample of a bilinear upsampling by `factor` (a power of two) of a line of n values onto
// destination index d, as PyTorch's align_corners=False: source (d + ½)/factor − ½, clamped at
// 0, between indices i0 and i1 (i1 = i0 at the end) with weights w0 and w1. In integers, so exact.
struct NetworkSample {
    int i0, i1;
    float w0, w1;
};
GC_HOST_DEVICE inline NetworkSample networkSample(int d, int factor, int n)
{
    const int num = 2 * d + 1 - factor; // source · 2·factor
    NetworkSample s;
    if (num <= 0) {
        s.i0 = 0;
        s.w1 = 0.0f;
    } else {
        s.i0 = num / (2 * factor);
        s.w1 = float(num % (2 * factor)) / float(2 * factor);
    }
    if (s.i0 > n - 1) s.i0 = n - 1;
    s.i1 = s.i0 + 1 < n ? s.i0 + 1 : s.i0;
    s.w0 = 1.0f - s.w1;
    return s;
}

// The bilinear sample at (sy, sx) of a plane with `cols` columns: rows first, then between them.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float networkBilinear(const float* plane, int cols, const NetworkSample& sy,
                                                        const NetworkSample& sx)
{
    const float* r0 = plane + size_t(sy.i0) * size_t(cols);
    const float* r1 = plane + size_t(sy.i1) * size_t(cols);
    const float top = sx.w0 * r0[sx.i0] + sx.w1 * r0[sx.i1];
    const float bottom = sx.w0 * r1[sx.i0] + sx.w1 * r1[sx.i1];
    return sy.w0 * top + sy.w1 * bottom;
}

// Stem: thread (x, y) inside rows × cols (the half-size level, ⌈H / 2⌉ × ⌈W / 2⌉) stores every
// channel of its pixel: the 4 × 4 pixels from (2x − 1, 2y − 1) of the photo with its margin (0
// outside that), blue, green, red each, weighted from the bias in the order [ky][kx][channel], then
// max(·, 0).
GC_HOST_DEVICE inline void networkStem(int x, int y, const uint8_t* pixels, size_t rowStride, int imageRows,
                                       int imageCols, const float* stem, const float* stemBias, int channels,
                                       float* out, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const int marginedRows = imageRows + 2 * kNetworkMargin, marginedCols = imageCols + 2 * kNetworkMargin;
    float v[kNetworkStemTaps];
    for (int ky = 0; ky < 4; ++ky)
        for (int kx = 0; kx < 4; ++kx) {
            const int iy = 2 * y - 1 + ky, ix = 2 * x - 1 + kx;
            const bool inside = iy >= 0 && iy < marginedRows && ix >= 0 && ix < marginedCols;
            const uint8_t* p = pixels + (inside ? size_t(networkReflect(iy - kNetworkMargin, imageRows)) * rowStride +
                                                      3 * size_t(networkReflect(ix - kNetworkMargin, imageCols))
                                                : 0);
            for (int c = 0; c < 3; ++c) v[(ky * 4 + kx) * 3 + c] = inside ? float(p[c]) : 0.0f;
        }
    const size_t plane = size_t(rows) * size_t(cols);
    const size_t at = size_t(y) * size_t(cols) + size_t(x);
    for (int co = 0; co < channels; ++co) {
        const float* wc = stem + co * kNetworkStemTaps;
        float acc = stemBias[co];
        for (int t = 0; t < kNetworkStemTaps; ++t) acc = fmaf(wc[t], v[t], acc);
        out[size_t(co) * plane + at] = networkRelu(acc);
    }
}

// A residual block of `channels` channels: thread (x, y) inside rows × cols reads the 3 × 3
// neighbourhood of every channel of `in` (0 outside the plane) and stores
// in + pointwise(max(depthwise(in), 0)) for every channel.
GC_HOST_DEVICE inline void networkBlock(int x, int y, NetworkBlockWeights w, int channels, const float* in, float* out,
                                        int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t plane = size_t(rows) * size_t(cols);
    float d[kNetworkMaxChannels];
    for (int c = 0; c < channels; ++c) {
        const float* p = in + size_t(c) * plane;
        float acc = w.depthwiseBias[c];
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
                const int iy = y - 1 + ky, ix = x - 1 + kx;
                const bool inside = iy >= 0 && iy < rows && ix >= 0 && ix < cols;
                const float v = inside ? p[size_t(iy) * size_t(cols) + size_t(ix)] : 0.0f;
                acc = fmaf(w.depthwise[c * 9 + ky * 3 + kx], v, acc);
            }
        d[c] = networkRelu(acc);
    }
    const size_t at = size_t(y) * size_t(cols) + size_t(x);
    for (int co = 0; co < channels; ++co) {
        float acc = w.pointwiseBias[co];
        for (int ci = 0; ci < channels; ++ci) acc = fmaf(w.pointwise[co * channels + ci], d[ci], acc);
        out[size_t(co) * plane + at] = in[size_t(co) * plane + at] + acc;
    }
}

// The 2 × 2 maximum of one channel at (x, y) of the level below, a plane of inRows × inCols:
// pixels (2x, 2y), (2x + 1, 2y), (2x, 2y + 1), (2x + 1, 2y + 1) in that order, those outside the
// plane left out.
GC_HOST_DEVICE GC_BOUNDARY_INLINE float networkPool(const float* p, int x, int y, int inRows, int inCols)
{
    const int x0 = 2 * x, y0 = 2 * y;
    const int x1 = x0 + 1 < inCols ? x0 + 1 : x0;
    const int y1 = y0 + 1 < inRows ? y0 + 1 : y0;
    const float* r0 = p + size_t(y0) * size_t(inCols);
    const float* r1 = p + size_t(y1) * size_t(inCols);
    return networkMax(networkMax(networkMax(r0[x0], r0[x1]), r1[x0]), r1[x1]);
}

// Transition into stage st: thread (x, y) inside rows × cols (⌈inRows / 2⌉ × ⌈inCols / 2⌉) pools
// every channel of the stage before and stores their weighted sums, one per channel of st.
GC_HOST_DEVICE inline void networkTransition(int x, int y, NetworkStageWeights st, const float* in, int inRows,
                                             int inCols, float* out, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t inPlane = size_t(inRows) * size_t(inCols);
    float pooled[kNetworkMaxChannels];
    for (int c = 0; c < st.inChannels; ++c) pooled[c] = networkPool(in + size_t(c) * inPlane, x, y, inRows, inCols);
    const size_t plane = size_t(rows) * size_t(cols);
    const size_t at = size_t(y) * size_t(cols) + size_t(x);
    for (int co = 0; co < st.channels; ++co) {
        float acc = st.transitionBias[co];
        for (int ci = 0; ci < st.inChannels; ++ci) acc = fmaf(st.transition[co * st.inChannels + ci], pooled[ci], acc);
        out[size_t(co) * plane + at] = acc;
    }
}

// Side output of stage st: thread (x, y) inside rows × cols stores the weighted sum of the
// stage's channels there (a logit at the stage's scale).
GC_HOST_DEVICE inline void networkSide(int x, int y, NetworkStageWeights st, const float* in, float* side, int rows,
                                       int cols)
{
    if (x >= cols || y >= rows) return;
    const size_t plane = size_t(rows) * size_t(cols);
    const size_t at = size_t(y) * size_t(cols) + size_t(x);
    float acc = st.sideBias[0];
    for (int c = 0; c < st.channels; ++c) acc = fmaf(st.side[c], in[size_t(c) * plane + at], acc);
    side[at] = acc;
}

// The stages' side outputs: stage s's plane of rows[s] × cols[s] logits.
struct NetworkSides {
    float* plane[kNetworkStages];
    int rows[kNetworkStages];
    int cols[kNetworkStages];
};

// Fusion at half size: thread (x, y) inside the first stage's plane stores, in place of its side
// output there, the fused logit: the bias, then each stage's side output (the coarser ones
// upsampled bilinearly by 2, 4, 8) times its weight, in the stages' order.
GC_HOST_DEVICE inline void networkFuse(int x, int y, const float* fuse, const float* fuseBias, NetworkSides sides)
{
    const int rows = sides.rows[0], cols = sides.cols[0];
    if (x >= cols || y >= rows) return;
    const size_t at = size_t(y) * size_t(cols) + size_t(x);
    float acc = fmaf(fuse[0], sides.plane[0][at], fuseBias[0]);
    for (int s = 1; s < kNetworkStages; ++s) {
        const NetworkSample sy = networkSample(y, 1 << s, sides.rows[s]);
        const NetworkSample sx = networkSample(x, 1 << s, sides.cols[s]);
        acc = fmaf(fuse[s], networkBilinear(sides.plane[s], sides.cols[s], sy, sx), acc);
    }
    sides.plane[0][at] = acc;
}

// Probability: thread (x, y) inside rows × cols (the photo) stores the logistic of the fused
// logits (a plane of the margined photo's half size) upsampled bilinearly by 2 at the pixel's place
// inside the margin.
GC_HOST_DEVICE inline void networkProbability(int x, int y, const float* fused, float* probability, int rows, int cols)
{
    if (x >= cols || y >= rows) return;
    const int halfRows = networkHalf(rows + 2 * kNetworkMargin), halfCols = networkHalf(cols + 2 * kNetworkMargin);
    const float z = networkBilinear(fused, halfCols, networkSample(y + kNetworkMargin, 2, halfRows),
                                    networkSample(x + kNetworkMargin, 2, halfCols));
    probability[size_t(y) * size_t(cols) + size_t(x)] = boundarySigmoid(z);
}
