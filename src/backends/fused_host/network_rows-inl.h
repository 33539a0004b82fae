// SPDX-License-Identifier: Apache-2.0
// The boundary network's row form, included by network_host.cpp once per vector target
// (hwy/foreach_target.h). Each layer keeps a ring of its last rows: channel c of a row at
// c·stride, column x at 1 + x, zeros left of column 0 and right of the last column, so the 3 × 3
// taps need no tests. A row is made when the layer after asks for it, and asks for the rows it
// needs in turn, from the coarsest stage down to the pixels; every sum runs in the kernels' order
// (src/kernels/boundary_network.h), lane by lane over the columns, so the bits are theirs.

#if defined(GC_NETWORK_ROWS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef GC_NETWORK_ROWS_INL_H_
#undef GC_NETWORK_ROWS_INL_H_
#else
#define GC_NETWORK_ROWS_INL_H_
#endif

#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace hostnetwork {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Columns one step of a row loop makes: two vectors.
size_t Tile() { return 2 * hn::Lanes(DF()); }
size_t RoundUp(size_t n, size_t m) { return (n + m - 1) / m * m; }

HWY_INLINE VF Relu(DF d, VF v)
{
    const VF zero = hn::Zero(d);
    return hn::IfThenElse(hn::Gt(v, zero), v, zero);
}
// networkMax lane by lane.
HWY_INLINE VF Max2(VF m, VF v) { return hn::IfThenElse(hn::Gt(v, m), v, m); }

// Two vectors of sums stored at o (plus the two at `add` first, when given).
HWY_INLINE void StorePair(DF d, VF a0, VF a1, float* o, const float* add)
{
    const size_t n = hn::Lanes(d);
    if (add != nullptr) {
        a0 = hn::Add(hn::LoadU(d, add), a0);
        a1 = hn::Add(hn::LoadU(d, add + n), a1);
    }
    hn::StoreU(a0, d, o);
    hn::StoreU(a1, d, o + n);
}

// out[co] = bias[co] + Σ w[co·count + i] · in[i], for 4 output channels and 2 vectors of columns
// at once; in[i] holds a tile of columns of input i (2 vectors), out[co] points at column 0 of the
// tile of output co, which gets `add` (a tile of the same channel) added when given. (Named
// vectors, not arrays: scalable vectors have no size to make an array of.) Out of line, as is
// Pointwise8, so that a profile names the pointwise sums apart from the depthwise ones (a call a
// tile costs nothing measurable).
HWY_NOINLINE void Pointwise(const float* HWY_RESTRICT w, const float* HWY_RESTRICT bias, int outs, int count,
                          const float* HWY_RESTRICT in, size_t inStep, float* const* out, const float* const* add)
{
    const DF d;
    const size_t n = hn::Lanes(d);
    for (int co = 0; co < outs; co += 4) {
        VF a00 = hn::Set(d, bias[co]), a01 = a00;
        VF a10 = hn::Set(d, bias[co + 1]), a11 = a10;
        VF a20 = hn::Set(d, bias[co + 2]), a21 = a20;
        VF a30 = hn::Set(d, bias[co + 3]), a31 = a30;
        const float* w0 = w + size_t(co) * count;
        const float* w1 = w0 + count;
        const float* w2 = w1 + count;
        const float* w3 = w2 + count;
        for (int i = 0; i < count; ++i) {
            const VF v0 = hn::Load(d, in + size_t(i) * inStep);
            const VF v1 = hn::Load(d, in + size_t(i) * inStep + n);
            const VF s0 = hn::Set(d, w0[i]), s1 = hn::Set(d, w1[i]), s2 = hn::Set(d, w2[i]), s3 = hn::Set(d, w3[i]);
            a00 = hn::MulAdd(s0, v0, a00);
            a01 = hn::MulAdd(s0, v1, a01);
            a10 = hn::MulAdd(s1, v0, a10);
            a11 = hn::MulAdd(s1, v1, a11);
            a20 = hn::MulAdd(s2, v0, a20);
            a21 = hn::MulAdd(s2, v1, a21);
            a30 = hn::MulAdd(s3, v0, a30);
            a31 = hn::MulAdd(s3, v1, a31);
        }
        StorePair(d, a00, a01, out[co], add != nullptr ? add[co] : nullptr);
        StorePair(d, a10, a11, out[co + 1], add != nullptr ? add[co + 1] : nullptr);
        StorePair(d, a20, a21, out[co + 2], add != nullptr ? add[co + 2] : nullptr);
        StorePair(d, a30, a31, out[co + 3], add != nullptr ? add[co + 3] : nullptr);
    }
}

#if HWY_TARGET <= HWY_AVX3 && HWY_ARCH_X86
// Pointwise for 8 output channels at a time (outs a multiple of 8): 16 sums in flight, for the
// 32 vector registers of AVX-512, where two fused multiply-add pipes of 4 cycles keep 8 busy and
// the broadcasts of the weights take fewer loads a sum. Each sum in the same order: the same bits.
HWY_NOINLINE void Pointwise8(const float* HWY_RESTRICT w, const float* HWY_RESTRICT bias, int outs, int count,
                             const float* HWY_RESTRICT in, size_t inStep, float* const* out, const float* const* add)
{
    const DF d;
    const size_t n = hn::Lanes(d);
    const size_t c = size_t(count);
    for (int co = 0; co < outs; co += 8) {
        VF a[8][2]; // AVX-512's vectors have a size: an array of them is fine here
        for (int k = 0; k < 8; ++k) a[k][0] = a[k][1] = hn::Set(d, bias[co + k]);
        const float* w0 = w + size_t(co) * c;
        for (size_t i = 0; i < c; ++i) {
            const VF v0 = hn::Load(d, in + i * inStep);
            const VF v1 = hn::Load(d, in + i * inStep + n);
            for (size_t k = 0; k < 8; ++k) {
                const VF s = hn::Set(d, w0[k * c + i]);
                a[k][0] = hn::MulAdd(s, v0, a[k][0]);
                a[k][1] = hn::MulAdd(s, v1, a[k][1]);
            }
        }
        for (int k = 0; k < 8; ++k)
            StorePair(d, a[k][0], a[k][1], out[co + k], add != nullptr ? add[co + k] : nullptr);
    }
}
#endif

// The pointwise sums with the widest form the target's registers hold.
HWY_INLINE void PointwiseRows(const float* HWY_RESTRICT w, const float* HWY_RESTRICT bias, int outs, int count,
                              const float* HWY_RESTRICT in, size_t inStep, float* const* out, const float* const* add)
{
#if HWY_TARGET <= HWY_AVX3 && HWY_ARCH_X86
    if (outs % 8 == 0) {
        Pointwise8(w, bias, outs, count, in, inStep, out, add);
        return;
    }
#endif
    Pointwise(w, bias, outs, count, in, inStep, out, add);
}

// One layer's rows: the stem (stage 0, from the pixels), a stage's transition (from the stage
// before's last block) or a residual block.
struct Layer {
    enum Kind { stem, transition, block } kind = stem;
    int stage = 0, index = 0;        // the block's index in its stage
    int rows = 0, cols = 0, channels = 0;
    size_t stride = 0;               // floats from one channel's row to the next
    bool last = false;               // the stage's last layer: makes its side output too
    int next = -1;                   // the next row to make; -1: none made in this chunk
    int first = -1;                  // the first row made in this chunk
    static constexpr int kRing = 4;
    hwy::AlignedFreeUniquePtr<float[]> ring;
    float* slot(int y) { return ring.get() + size_t(y % kRing) * size_t(channels) * stride; }
};

// Columns of the photo with its margin that a strip makes beyond its own on either side, so that
// its own columns of every side output are those of the whole: what is left of a strip's edge
// columns (taken for zeros beyond it) after the stem (2 columns of its level at the right, 1 at the
// left), each block (1), each transition (half, rounded up, and 1 more at the right), measured in
// columns of the photo with its margin at the level it reaches, and 16 more; a multiple of 16, so
// that every strip starts on the grid of the coarsest stage.
constexpr int NetworkStripHalo()
{
    int left = 1 + kNetworkBlocks[0], right = 2 + kNetworkBlocks[0], reach = 0;
    for (int s = 0; s < kNetworkStages; ++s) {
        if (s > 0) {
            left = (left + 1) / 2 + kNetworkBlocks[s];
            right = (right + 2) / 2 + kNetworkBlocks[s];
        }
        const int widest = (left > right ? left : right) << (s + 1);
        reach = widest > reach ? widest : reach;
    }
    return (reach + 15) / 16 * 16 + 16;
}

// The rows of one thread: every layer's ring, the scratch of a tile, and the chunk's own rows of
// each side output, for the columns of one strip of the photo with its margin (the whole width, or
// a strip with its halo, taken as if it were the photo's; only its own columns are stored).
struct NetworkStream {
    const uint8_t* pixels = nullptr;
    size_t rowStride = 0;
    int imageRows = 0, imageCols = 0;
    NetworkWeights w{};
    NetworkSides sides{};
    ColumnStrip strip;
    int builtWidth = -1;                         // the strip width the layers are made for
    std::vector<Layer> layers;
    int lastOfStage[kNetworkStages] = {};
    int ownFrom[kNetworkStages] = {}, ownTo[kNetworkStages] = {};
    hwy::AlignedFreeUniquePtr<float[]> zeros;    // a row of zeros of the widest layer
    hwy::AlignedFreeUniquePtr<float[]> scratch;  // a block's depthwise row, or a tile pooled
    hwy::AlignedFreeUniquePtr<float[]> phases;   // the stem's pixel rows split by column parity
    hwy::AlignedFreeUniquePtr<float[]> sideRow;  // a side output row before it is cut to length
    std::vector<size_t> columnBytes;             // each column of the margined row: its pixel's offset
    size_t pairFrom = 0, pairTo = 0;             // the pairs of columns unpacked as vectors
    size_t phaseLength = 0;

    // Every stage's columns of a strip `width` columns wide (of the photo with its margin).
    static int stripCols(int width, int stage)
    {
        int c = width;
        for (int st = 0; st <= stage; ++st) c = networkHalf(c);
        return c;
    }

    void setUp(const uint8_t* px, size_t stride, int rows, int cols, const NetworkWeights& weights,
               const NetworkSides& s, const ColumnStrip& st)
    {
        pixels = px;
        rowStride = stride;
        imageRows = rows;
        imageCols = cols;
        w = weights;
        sides = s;
        strip = st;
        const int width = st.to - st.from;
        columnBytes.resize(size_t(width));
        for (size_t ix = 0; ix < columnBytes.size(); ++ix)
            columnBytes[ix] = 3 * size_t(networkReflect(st.from + int(ix) - kNetworkMargin, cols));
        // The pairs of columns (2j − 1, 2j) that are both the photo's own, side by side in memory
        // (not mirrored): j from pairFrom to pairTo.
        const int own0 = std::max(0, kNetworkMargin - st.from), own1 = std::min(width, kNetworkMargin - st.from + cols);
        pairFrom = size_t(std::max(1, own0 / 2 + 1));
        pairTo = own1 >= 1 ? size_t((own1 - 1) / 2 + 1) : 0;
        if (pairTo < pairFrom) pairTo = pairFrom;
        if (width != builtWidth) build(rows, width, weights);
    }

    // The layers' rings and the scratch for a strip `width` columns wide, rows as the photo's.
    void build(int rows, int width, const NetworkWeights& weights)
    {
        builtWidth = width;
        layers.clear();
        const size_t tile = Tile();
        size_t widest = 0;
        for (int st = 0; st < kNetworkStages; ++st) {
            const int r = sides.rows[st], c = stripCols(width, st);
            // Room for a tile's pair loads (the transition reads 2 columns a column) and margins.
            const size_t stride = 1 + 2 * RoundUp(size_t(networkHalf(c)), tile) + tile;
            const int count = weights.stages[st].blockCount + 1;
            for (int k = 0; k < count; ++k) {
                Layer l;
                l.kind = k == 0 ? (st == 0 ? Layer::stem : Layer::transition) : Layer::block;
                l.stage = st;
                l.index = k - 1;
                l.rows = r;
                l.cols = c;
                l.channels = weights.stages[st].channels;
                l.stride = stride;
                l.last = k == count - 1;
                l.ring = hwy::AllocateAligned<float>(Layer::kRing * size_t(l.channels) * stride);
                std::fill(l.ring.get(), l.ring.get() + Layer::kRing * size_t(l.channels) * stride, 0.0f);
                widest = std::max(widest, size_t(l.channels) * stride);
                layers.push_back(std::move(l));
            }
            lastOfStage[st] = int(layers.size()) - 1;
        }
        zeros = hwy::AllocateAligned<float>(widest);
        std::fill(zeros.get(), zeros.get() + widest, 0.0f);
        size_t widestRow = 0;
        for (const Layer& l : layers)
            widestRow = std::max(widestRow, size_t(l.channels) * RoundUp(size_t(l.cols), tile));
        scratch = hwy::AllocateAligned<float>(std::max(widestRow, size_t(kNetworkMaxChannels) * tile));
        phaseLength = RoundUp(size_t(layers[0].cols), tile) + tile;
        phases = hwy::AllocateAligned<float>(4 * 3 * 2 * phaseLength);
        sideRow = hwy::AllocateAligned<float>(layers[0].stride);
        (void)rows;
    }

    // Row y of layer k, made (with what it needs) if it is not yet; a row of zeros outside the
    // layer.
    const float* row(int k, int y)
    {
        Layer& l = layers[size_t(k)];
        if (y < 0 || y >= l.rows) return zeros.get();
        if (l.next < 0) l.next = l.first = y;
        while (l.next <= y) make(k, l.next++);
        if (y < l.first || y < l.next - Layer::kRing)
            throw std::logic_error("boundary network rows: a row read that its ring does not hold");
        return layers[size_t(k)].slot(y);
    }

    // Zeros right of the last column of every channel of a row just made.
    static void clearMargin(const Layer& l, float* out)
    {
        for (int c = 0; c < l.channels; ++c) {
            float* r = out + size_t(c) * l.stride;
            std::fill(r + 1 + l.cols, r + l.stride, 0.0f);
        }
    }

    void make(int k, int y)
    {
        Layer& l = layers[size_t(k)];
        float* out = l.slot(y);
        switch (l.kind) {
        case Layer::stem: stemRow(l, y, out); break;
        case Layer::transition: transitionRow(k, y, out); break;
        case Layer::block: blockRow(k, y, out); break;
        }
        clearMargin(l, out);
        if (l.last && y >= ownFrom[l.stage] && y < ownTo[l.stage]) sideOutput(l, y, out);
    }

    // The stem's row y: pixel rows 2y − 1 .. 2y + 2, each channel split into the pixels at odd
    // columns 2j − 1 and even ones 2j (column j of the half-size row takes j and j + 1 of both).
    void stemRow(const Layer& l, int y, float* out)
    {
        const DF d;
        const size_t n = hn::Lanes(d), tile = Tile();
        const size_t len = phaseLength;
        const int marginedRows = imageRows + 2 * kNetworkMargin;
        for (int ky = 0; ky < 4; ++ky) {
            const int iy = 2 * y - 1 + ky;
            float* ph = phases.get() + size_t(ky) * 6 * len;
            std::fill(ph, ph + 6 * len, 0.0f);
            if (iy < 0 || iy >= marginedRows) continue;
            const uint8_t* p = pixels + size_t(networkReflect(iy - kNetworkMargin, imageRows)) * rowStride;
            const size_t vectorTo = pairFrom + (pairTo - pairFrom) / n * n;
            const auto unpack = [&](size_t ix) {
                const size_t j = (ix + 1) / 2; // odd ix = 2j − 1, even ix = 2j
                const size_t parity = ix & 1;  // 1: the odd array
                const uint8_t* q = p + columnBytes[ix];
                for (int c = 0; c < 3; ++c) ph[(size_t(c) * 2 + parity) * len + j] = float(q[c]);
            };
            for (size_t ix = 0; ix < std::min(columnBytes.size(), 2 * pairFrom - 1); ++ix) unpack(ix);
            // A pair's 6 bytes B G R B G R as three 16-bit lanes (little-endian): (B | G << 8) and
            // (R | B << 8) and (G | R << 8), deinterleaved n pairs at a time, split into bytes.
            const hn::Rebind<uint16_t, DF> d16;
            const hn::Rebind<uint32_t, DF> d32;
            const hn::RebindToSigned<DF> di;
            const auto lowByte = [&](hn::Vec<decltype(d16)> v) {
                return hn::ConvertTo(d, hn::BitCast(di, hn::PromoteTo(d32, hn::And(v, hn::Set(d16, uint16_t(0xFF))))));
            };
            const auto highByte = [&](hn::Vec<decltype(d16)> v) {
                return hn::ConvertTo(d, hn::BitCast(di, hn::PromoteTo(d32, hn::ShiftRight<8>(v))));
            };
            for (size_t j = pairFrom; j < vectorTo; j += n) {
                hn::Vec<decltype(d16)> x0, x1, x2;
                hn::LoadInterleaved3(d16, reinterpret_cast<const uint16_t*>(p + columnBytes[2 * j - 1]), x0, x1, x2);
                hn::StoreU(lowByte(x0), d, ph + 1 * len + j);  // blue, odd
                hn::StoreU(highByte(x0), d, ph + 3 * len + j); // green, odd
                hn::StoreU(lowByte(x1), d, ph + 5 * len + j);  // red, odd
                hn::StoreU(highByte(x1), d, ph + 0 * len + j); // blue, even
                hn::StoreU(lowByte(x2), d, ph + 2 * len + j);  // green, even
                hn::StoreU(highByte(x2), d, ph + 4 * len + j); // red, even
            }
            for (size_t ix = std::max(size_t(0), 2 * vectorTo - 1); ix < columnBytes.size(); ++ix) unpack(ix);
        }
        const NetworkWeights& nw = w;
        // Tap (ky, kx) of channel c for the tile at column x: kx 0: odd[x], 1: even[x], 2: odd[x + 1],
        // 3: even[x + 1] of the phases of pixel row 2y − 1 + ky.
        const auto tapAt = [&](int ky, int kx, int c, size_t x) {
            return phases.get() + size_t(ky) * 6 * len + (size_t(c) * 2 + size_t(kx % 2 == 0)) * len + x + size_t(kx / 2);
        };
#if HWY_TARGET <= HWY_AVX3 && HWY_ARCH_X86
        // 8 output channels at a time where they divide (16 sums in flight, as in Pointwise8);
        // each sum in the same order as below.
        if (l.channels % 8 == 0) {
            for (size_t x = 0; x < size_t(l.cols); x += tile) {
                for (int co = 0; co < l.channels; co += 8) {
                    VF a[8][2];
                    for (int k = 0; k < 8; ++k) a[k][0] = a[k][1] = hn::Set(d, nw.stemBias[co + k]);
                    const float* w0 = nw.stem + size_t(co) * kNetworkStemTaps;
                    for (int ky = 0; ky < 4; ++ky)
                        for (int kx = 0; kx < 4; ++kx)
                            for (int c = 0; c < 3; ++c) {
                                const float* src = tapAt(ky, kx, c, x);
                                const VF v0 = hn::LoadU(d, src), v1 = hn::LoadU(d, src + n);
                                const int t = (ky * 4 + kx) * 3 + c;
                                for (int k = 0; k < 8; ++k) {
                                    const VF sk = hn::Set(d, w0[size_t(k) * kNetworkStemTaps + t]);
                                    a[k][0] = hn::MulAdd(sk, v0, a[k][0]);
                                    a[k][1] = hn::MulAdd(sk, v1, a[k][1]);
                                }
                            }
                    float* o = out + size_t(co) * l.stride + 1 + x;
                    for (int k = 0; k < 8; ++k)
                        StorePair(d, Relu(d, a[k][0]), Relu(d, a[k][1]), o + size_t(k) * l.stride, nullptr);
                }
            }
            return;
        }
#endif
        for (size_t x = 0; x < size_t(l.cols); x += tile) {
            for (int co = 0; co < l.channels; co += 4) {
                VF a00 = hn::Set(d, nw.stemBias[co]), a01 = a00;
                VF a10 = hn::Set(d, nw.stemBias[co + 1]), a11 = a10;
                VF a20 = hn::Set(d, nw.stemBias[co + 2]), a21 = a20;
                VF a30 = hn::Set(d, nw.stemBias[co + 3]), a31 = a30;
                const float* w0 = nw.stem + size_t(co) * kNetworkStemTaps;
                const float* w1 = w0 + kNetworkStemTaps;
                const float* w2 = w1 + kNetworkStemTaps;
                const float* w3 = w2 + kNetworkStemTaps;
                for (int ky = 0; ky < 4; ++ky)
                    for (int kx = 0; kx < 4; ++kx)
                        for (int c = 0; c < 3; ++c) {
                            const float* src = tapAt(ky, kx, c, x);
                            const VF v0 = hn::LoadU(d, src), v1 = hn::LoadU(d, src + n);
                            const int t = (ky * 4 + kx) * 3 + c;
                            const VF s0 = hn::Set(d, w0[t]), s1 = hn::Set(d, w1[t]);
                            const VF s2 = hn::Set(d, w2[t]), s3 = hn::Set(d, w3[t]);
                            a00 = hn::MulAdd(s0, v0, a00);
                            a01 = hn::MulAdd(s0, v1, a01);
                            a10 = hn::MulAdd(s1, v0, a10);
                            a11 = hn::MulAdd(s1, v1, a11);
                            a20 = hn::MulAdd(s2, v0, a20);
                            a21 = hn::MulAdd(s2, v1, a21);
                            a30 = hn::MulAdd(s3, v0, a30);
                            a31 = hn::MulAdd(s3, v1, a31);
                        }
                float* o = out + size_t(co) * l.stride + 1 + x;
                StorePair(d, Relu(d, a00), Relu(d, a01), o, nullptr);
                StorePair(d, Relu(d, a10), Relu(d, a11), o + l.stride, nullptr);
                StorePair(d, Relu(d, a20), Relu(d, a21), o + 2 * l.stride, nullptr);
                StorePair(d, Relu(d, a30), Relu(d, a31), o + 3 * l.stride, nullptr);
            }
        }
    }

    // A block's row y from rows y − 1, y, y + 1 of the layer before: each channel's depthwise
    // 3 × 3 and max(·, 0) along the whole row into the scratch (its 9 weights held in registers),
    // then the pointwise sums added to row y a tile at a time.
    void blockRow(int k, int y, float* out)
    {
        const Layer& l = layers[size_t(k)];
        const NetworkBlockWeights& bw = w.stages[l.stage].blocks[l.index];
        const float* up = row(k - 1, y - 1);
        const float* at = row(k - 1, y);
        const float* down = row(k - 1, y + 1);
        const DF d;
        const size_t n = hn::Lanes(d), tile = Tile();
        const int channels = l.channels;
        const size_t width = RoundUp(size_t(l.cols), tile);
        for (int c = 0; c < channels; ++c) {
            const float* taps = bw.depthwise + c * 9;
            const VF t0 = hn::Set(d, taps[0]), t1 = hn::Set(d, taps[1]), t2 = hn::Set(d, taps[2]);
            const VF t3 = hn::Set(d, taps[3]), t4 = hn::Set(d, taps[4]), t5 = hn::Set(d, taps[5]);
            const VF t6 = hn::Set(d, taps[6]), t7 = hn::Set(d, taps[7]), t8 = hn::Set(d, taps[8]);
            const VF bias = hn::Set(d, bw.depthwiseBias[c]);
            const float* u = up + size_t(c) * l.stride;   // column x − 1 at u + x
            const float* a = at + size_t(c) * l.stride;
            const float* b = down + size_t(c) * l.stride;
            float* o = scratch.get() + size_t(c) * width;
            for (size_t x = 0; x < width; x += n) {
                VF acc = hn::MulAdd(t0, hn::LoadU(d, u + x), bias);
                acc = hn::MulAdd(t1, hn::LoadU(d, u + x + 1), acc);
                acc = hn::MulAdd(t2, hn::LoadU(d, u + x + 2), acc);
                acc = hn::MulAdd(t3, hn::LoadU(d, a + x), acc);
                acc = hn::MulAdd(t4, hn::LoadU(d, a + x + 1), acc);
                acc = hn::MulAdd(t5, hn::LoadU(d, a + x + 2), acc);
                acc = hn::MulAdd(t6, hn::LoadU(d, b + x), acc);
                acc = hn::MulAdd(t7, hn::LoadU(d, b + x + 1), acc);
                acc = hn::MulAdd(t8, hn::LoadU(d, b + x + 2), acc);
                hn::Store(Relu(d, acc), d, o + x);
            }
        }
        float* outs[kNetworkMaxChannels];
        const float* adds[kNetworkMaxChannels];
        for (size_t x = 0; x < size_t(l.cols); x += tile) {
            for (int c = 0; c < channels; ++c) {
                outs[c] = out + size_t(c) * l.stride + 1 + x;
                adds[c] = at + size_t(c) * l.stride + 1 + x;
            }
            PointwiseRows(bw.pointwise, bw.pointwiseBias, channels, channels, scratch.get() + x, width, outs, adds);
        }
    }

    // A transition's row y: rows 2y and 2y + 1 of the stage before's last layer (2y again at its
    // end) pooled 2 × 2 into the scratch a tile at a time, then the pointwise sums.
    void transitionRow(int k, int y, float* out)
    {
        const Layer& l = layers[size_t(k)];
        Layer& prev = layers[size_t(k - 1)];
        const NetworkStageWeights& st = w.stages[l.stage];
        const float* top = row(k - 1, 2 * y);
        const float* bottom = 2 * y + 1 < prev.rows ? row(k - 1, 2 * y + 1) : top;
        // An odd last column pairs with itself: its value stands in the margin for the loads.
        float* const edges[2] = {const_cast<float*>(top), const_cast<float*>(bottom)};
        const bool odd = prev.cols % 2 == 1;
        if (odd)
            for (float* r : edges)
                for (int c = 0; c < prev.channels; ++c) r[size_t(c) * prev.stride + 1 + prev.cols] = r[size_t(c) * prev.stride + prev.cols];
        const DF d;
        const size_t n = hn::Lanes(d), tile = Tile();
        float* outs[kNetworkMaxChannels];
        for (size_t x = 0; x < size_t(l.cols); x += tile) {
            for (int c = 0; c < prev.channels; ++c) {
                for (size_t h = 0; h < 2; ++h) {
                    const size_t off = size_t(c) * prev.stride + 1 + 2 * (x + h * n);
                    VF e0, o0, e1, o1;
                    hn::LoadInterleaved2(d, top + off, e0, o0);
                    hn::LoadInterleaved2(d, bottom + off, e1, o1);
                    const VF m = Max2(Max2(Max2(e0, o0), e1), o1);
                    hn::Store(m, d, scratch.get() + size_t(c) * tile + h * n);
                }
            }
            for (int c = 0; c < l.channels; ++c) outs[c] = out + size_t(c) * l.stride + 1 + x;
            PointwiseRows(st.transition, st.transitionBias, l.channels, st.inChannels, scratch.get(), tile, outs, nullptr);
        }
        if (odd)
            for (float* r : edges)
                for (int c = 0; c < prev.channels; ++c) r[size_t(c) * prev.stride + 1 + prev.cols] = 0.0f;
    }

    // The stage's side output of row y, from the row just made: the strip's own columns of it.
    void sideOutput(const Layer& l, int y, const float* out)
    {
        const NetworkStageWeights& st = w.stages[l.stage];
        const DF d;
        const size_t n = hn::Lanes(d);
        for (size_t x = 0; x < size_t(l.cols); x += n) {
            VF acc = hn::Set(d, st.sideBias[0]);
            for (int c = 0; c < l.channels; ++c)
                acc = hn::MulAdd(hn::Set(d, st.side[c]), hn::LoadU(d, out + size_t(c) * l.stride + 1 + x), acc);
            hn::Store(acc, d, sideRow.get() + x);
        }
        const int shift = l.stage + 1;
        const int from = strip.from >> shift, ownFrom = strip.ownFrom >> shift;
        const int ownTo = strip.ownTo == strip.to && strip.to == imageCols + 2 * kNetworkMargin
                              ? sides.cols[l.stage]
                              : strip.ownTo >> shift;
        std::copy(sideRow.get() + (ownFrom - from), sideRow.get() + (ownTo - from),
                  sides.plane[l.stage] + size_t(y) * size_t(sides.cols[l.stage]) + size_t(ownFrom));
    }

    // The side outputs of rows j0..j1 − 1 of the coarsest stage and of the rows they cover in
    // the finer ones (2, 4, 8 times as many), each layer's rings started afresh.
    // Stops after any coarse row once `cancel` is set, its rows then unfinished.
    void run(int j0, int j1, const std::atomic<bool>* cancel)
    {
        constexpr int coarsest = kNetworkStages - 1;
        for (Layer& l : layers) l.next = l.first = -1;
        for (int s = 0; s < kNetworkStages; ++s) {
            const int shift = coarsest - s;
            ownFrom[s] = std::min(j0 << shift, sides.rows[s]);
            ownTo[s] = j1 >= sides.rows[coarsest] ? sides.rows[s] : std::min(j1 << shift, sides.rows[s]);
        }
        for (int y = j0; y < j1; ++y) {
            if (cancelRequested(cancel)) return;
            row(lastOfStage[coarsest], y);
        }
        for (int s = 0; s < kNetworkStages; ++s) {
            if (ownTo[s] <= ownFrom[s]) continue;
            // The coarse rows' halo has made most of them already (and moved past them).
            const Layer& l = layers[size_t(lastOfStage[s])];
            if (l.next < ownTo[s]) row(lastOfStage[s], ownTo[s] - 1);
            if (l.first > ownFrom[s])
                throw std::logic_error("boundary network rows: a chunk started below its first row");
        }
    }
};

// The side outputs of every stage, in parallel chunks of the coarsest stage's rows of each strip
// of the photo with its margin (one strip unless it is wide), the strips' rows one after the
// other; about one chunk a thread where the image allows (each chunk makes the rows around it
// again), a chunk over several strips where they have few rows.
void NetworkSideOutputs(const uint8_t* pixels, size_t rowStride, int rows, int cols, const NetworkWeights& weights,
                        const NetworkSides& sides)
{
    struct Held {
        NetworkStream stream;
        long long strip = -1;
    };
    PerThread<Held> streams;
    const std::vector<ColumnStrip> strips =
        columnStrips(cols + 2 * kNetworkMargin, boundaryStripColumns(), NetworkStripHalo());
    const long long coarse = sides.rows[kNetworkStages - 1];
    const long long total = coarse * (long long)strips.size();
    const long long threads = std::max(1, HostThreads::current());
    const long long grain = std::max(8LL, (total + threads - 1) / threads);
    // A chunk is most of a thread's share: it reads the call's flag row by row, not only at its start.
    const std::atomic<bool>* cancel = CancelScope::flag();
    parallelChunks(0, total, grain, [&](long long lo, long long hi) {
        Held& held = streams.local();
        for (long long at = lo; at < hi && !cancelRequested(cancel);) {
            const long long k = at / coarse, j0 = at % coarse, j1 = std::min(coarse, j0 + (hi - at));
            if (held.strip != k) {
                held.stream.setUp(pixels, rowStride, rows, cols, weights, sides, strips[size_t(k)]);
                held.strip = k;
            }
            held.stream.run(int(j0), int(j1), cancel);
            at += j1 - j0;
        }
    });
}

// boundarySigmoid lane by lane, operation for operation.
HWY_INLINE VF Sigmoid(DF d, VF z)
{
    const hn::RebindToSigned<DF> di;
    const VF high = hn::IfThenElse(hn::Gt(z, hn::Set(d, 30.0f)), hn::Set(d, 30.0f), z);
    const VF c = hn::IfThenElse(hn::Lt(z, hn::Set(d, -30.0f)), hn::Set(d, -30.0f), high);
    const VF t = hn::Mul(hn::Neg(c), hn::Set(d, 1.44269504f));
    const auto k0 = hn::ConvertTo(di, t);
    const auto below = hn::RebindMask(di, hn::Gt(hn::ConvertTo(d, k0), t));
    const auto k = hn::Sub(k0, hn::IfThenElseZero(below, hn::Set(di, 1)));
    const VF f = hn::Mul(hn::Sub(t, hn::ConvertTo(d, k)), hn::Set(d, 0.693147181f));
    const VF f2 = hn::Mul(f, f);
    const VF f4 = hn::Mul(f2, f2);
    const VF q01 = hn::Add(f, hn::Set(d, 1.0f));
    const VF q23 = hn::MulAdd(f, hn::Set(d, 1.0f / 6.0f), hn::Set(d, 0.5f));
    const VF q45 = hn::MulAdd(f, hn::Set(d, 1.0f / 120.0f), hn::Set(d, 1.0f / 24.0f));
    const VF q67 = hn::MulAdd(f, hn::Set(d, 1.0f / 5040.0f), hn::Set(d, 1.0f / 720.0f));
    const VF p = hn::MulAdd(hn::MulAdd(q67, f2, q45), f4, hn::MulAdd(q23, f2, q01));
    const VF e = hn::Mul(p, hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(k, hn::Set(di, 127)))));
    return hn::Div(hn::Set(d, 1.0f), hn::Add(hn::Set(d, 1.0f), e));
}

// networkProbability over every pixel, a strip of columns at a time (the strips' width, so that
// what a chunk keeps does not follow the photo's width): each row of the fused plane upsampled
// along the strip's columns once (as networkBilinear's top and bottom), then each photo row's
// strip from two of those, through the logistic a vector at a time.
void NetworkProbability(const float* fused, float* probability, int rows, int cols)
{
    const DF d;
    const size_t n = hn::Lanes(d);
    const int halfRows = networkHalf(rows + 2 * kNetworkMargin), halfCols = networkHalf(cols + 2 * kNetworkMargin);
    const size_t strip = std::min(RoundUp(size_t(cols), n), RoundUp(size_t(boundaryStripColumns()), n));
    const int threads = std::max(1, HostThreads::current());
    const long long grain = std::max(32, (rows + 4 * threads - 1) / (4 * threads));
    parallelChunks(0, rows, grain, [&](long long y0, long long y1) {
        hwy::AlignedFreeUniquePtr<float[]> across = hwy::AllocateAligned<float>(2 * strip);
        std::fill(across.get(), across.get() + 2 * strip, 0.0f);
        std::vector<NetworkSample> sx(strip);
        hwy::AlignedFreeUniquePtr<float[]> lastVector = hwy::AllocateAligned<float>(n);
        float* last = lastVector.get();
        for (size_t x0 = 0; x0 < size_t(cols); x0 += strip) {
            const size_t width = std::min(strip, size_t(cols) - x0);
            for (size_t x = 0; x < width; ++x) sx[x] = networkSample(int(x0 + x) + kNetworkMargin, 2, halfCols);
            int held[2] = {-1, -1};
            auto upsampled = [&](int i) -> const float* {
                for (int k = 0; k < 2; ++k)
                    if (held[k] == i) return across.get() + size_t(k) * strip;
                const int k = held[0] < held[1] ? 0 : 1;
                held[k] = i;
                float* out = across.get() + size_t(k) * strip;
                const float* r = fused + size_t(i) * size_t(halfCols);
                for (size_t x = 0; x < width; ++x) {
                    const NetworkSample& s = sx[x];
                    out[x] = s.w0 * r[s.i0] + s.w1 * r[s.i1];
                }
                return out;
            };
            for (int y = int(y0); y < int(y1); ++y) {
                const NetworkSample sy = networkSample(y + kNetworkMargin, 2, halfRows);
                const float* top = upsampled(sy.i0);
                const float* bottom = upsampled(sy.i1);
                const VF w0 = hn::Set(d, sy.w0), w1 = hn::Set(d, sy.w1);
                float* out = probability + size_t(y) * size_t(cols) + x0;
                for (size_t x = 0; x < width; x += n) {
                    const VF z = hn::Add(hn::Mul(w0, hn::Load(d, top + x)), hn::Mul(w1, hn::Load(d, bottom + x)));
                    if (x + n <= width) {
                        hn::StoreU(Sigmoid(d, z), d, out + x);
                    } else {
                        hn::Store(Sigmoid(d, z), d, last);
                        std::copy(last, last + (width - x), out + x);
                    }
                }
            }
        }
    });
}

#else // !HWY_NATIVE_FMA

// Never called: hostFastPathsAvailable() is false where this target is the best one.
void NetworkSideOutputs(const uint8_t*, size_t, int, int, const NetworkWeights&, const NetworkSides&)
{
    HWY_ABORT("no fused vector target");
}
void NetworkProbability(const float*, float*, int, int) { HWY_ABORT("no fused vector target"); }

#endif // HWY_NATIVE_FMA

} // namespace HWY_NAMESPACE
} // namespace hostnetwork
HWY_AFTER_NAMESPACE();

#endif // GC_NETWORK_ROWS_INL_H_
