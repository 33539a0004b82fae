// SPDX-License-Identifier: Apache-2.0
// The row loops of boundary_host.cpp, included there once per processor target inside a namespace
// of its own. Interiors call the per-element kernels' inline bodies with the clamps resolved per
// row; borders call the kernels.

// boundaryLn1p, boundarySigmoid and boundaryScore operation for operation, their branches as
// selects of values computed on both sides, so that a loop over them vectorises.
__attribute__((always_inline)) inline float lnOnePlus(float x)
{
    const float v = 1.0f + x;
    const uint32_t bits = __builtin_bit_cast(uint32_t, v);
    const int e0 = int((bits >> 23) & 0xffu) - 127;
    const float m0 = __builtin_bit_cast(float, (bits & 0x7fffffu) | 0x3f800000u);
    const bool over = m0 > 1.41421356f;
    const float halved = m0 * 0.5f;
    const float m = over ? halved : m0;
    const int e = over ? e0 + 1 : e0;
    const float z = (m - 1.0f) / (m + 1.0f);
    const float z2 = z * z;
    float s = 1.0f / 9.0f;
    s = fmaf(s, z2, 1.0f / 7.0f);
    s = fmaf(s, z2, 1.0f / 5.0f);
    s = fmaf(s, z2, 1.0f / 3.0f);
    s = fmaf(s, z2, 1.0f);
    return fmaf(float(e), 0.693147181f, 2.0f * z * s);
}

__attribute__((always_inline)) inline float logistic(float z)
{
    const float high = z > 30.0f ? 30.0f : z;
    const float c = z < -30.0f ? -30.0f : high;
    const float t = -c * 1.44269504f;
    const int k0 = int(t);
    const int k = k0 - int(float(k0) > t);
    const float f = (t - float(k)) * 0.693147181f;
    float p = 1.0f / 5040.0f;
    p = fmaf(p, f, 1.0f / 720.0f);
    p = fmaf(p, f, 1.0f / 120.0f);
    p = fmaf(p, f, 1.0f / 24.0f);
    p = fmaf(p, f, 1.0f / 6.0f);
    p = fmaf(p, f, 0.5f);
    p = fmaf(p, f, 1.0f);
    p = fmaf(p, f, 1.0f);
    const float e = p * __builtin_bit_cast(float, uint32_t(k + 127) << 23);
    return 1.0f / (1.0f + e);
}

__attribute__((always_inline)) inline float score(const float f[kBoundaryFeatures])
{
    const float* w = kBoundaryWeights;
    float t0 = w[1];
    float t1 = w[2];
    float t2 = w[3];
    float t3 = w[4];
    float t4 = w[5];
    float t5 = w[6];
    float t6 = w[7];
    float t7 = w[8];
    t0 = fmaf(w[9], f[0], t0);
    t0 = fmaf(w[10], f[1], t0);
    t0 = fmaf(w[11], f[2], t0);
    t0 = fmaf(w[12], f[3], t0);
    t0 = fmaf(w[13], f[4], t0);
    t0 = fmaf(w[14], f[5], t0);
    t0 = fmaf(w[15], f[6], t0);
    t0 = fmaf(w[16], f[7], t0);
    t1 = fmaf(w[17], f[1], t1);
    t1 = fmaf(w[18], f[2], t1);
    t1 = fmaf(w[19], f[3], t1);
    t1 = fmaf(w[20], f[4], t1);
    t1 = fmaf(w[21], f[5], t1);
    t1 = fmaf(w[22], f[6], t1);
    t1 = fmaf(w[23], f[7], t1);
    t2 = fmaf(w[24], f[2], t2);
    t2 = fmaf(w[25], f[3], t2);
    t2 = fmaf(w[26], f[4], t2);
    t2 = fmaf(w[27], f[5], t2);
    t2 = fmaf(w[28], f[6], t2);
    t2 = fmaf(w[29], f[7], t2);
    t3 = fmaf(w[30], f[3], t3);
    t3 = fmaf(w[31], f[4], t3);
    t3 = fmaf(w[32], f[5], t3);
    t3 = fmaf(w[33], f[6], t3);
    t3 = fmaf(w[34], f[7], t3);
    t4 = fmaf(w[35], f[4], t4);
    t4 = fmaf(w[36], f[5], t4);
    t4 = fmaf(w[37], f[6], t4);
    t4 = fmaf(w[38], f[7], t4);
    t5 = fmaf(w[39], f[5], t5);
    t5 = fmaf(w[40], f[6], t5);
    t5 = fmaf(w[41], f[7], t5);
    t6 = fmaf(w[42], f[6], t6);
    t6 = fmaf(w[43], f[7], t6);
    t7 = fmaf(w[44], f[7], t7);
    float z = w[0];
    z = fmaf(t0, f[0], z);
    z = fmaf(t1, f[1], z);
    z = fmaf(t2, f[2], z);
    z = fmaf(t3, f[3], z);
    z = fmaf(t4, f[4], z);
    z = fmaf(t5, f[5], z);
    z = fmaf(t6, f[6], z);
    z = fmaf(t7, f[7], z);
    return z;
}

// Blur along rows of rows y0..y1 − 1.
inline void blurRows(const float* src, float* dst, int y0, int y1, int rows, int cols)
{
    for (int y = y0; y < y1; ++y) {
        const float* r = src + size_t(y) * size_t(cols);
        float* out = dst + size_t(y) * size_t(cols);
        const int inner = cols - 2;
        for (int x = 0; x < cols && x < 2; ++x) boundaryBlurRow(x, y, src, dst, rows, cols);
        for (int x = 2; x < inner; ++x) out[x] = boundaryBinomial(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2]);
        for (int x = inner > 2 ? inner : 2; x < cols; ++x) boundaryBlurRow(x, y, src, dst, rows, cols);
    }
}

// Blur along columns of rows y0..y1 − 1: the clamped rows are chosen once per row.
inline void blurColumns(const float* src, float* dst, int y0, int y1, int rows, int cols)
{
    const size_t w = size_t(cols);
    for (int y = y0; y < y1; ++y) {
        const int a = y >= 2 ? y - 2 : 0, b = y >= 1 ? y - 1 : 0;
        const int c = y + 1 < rows ? y + 1 : rows - 1, d = y + 2 < rows ? y + 2 : rows - 1;
        const float* ra = src + size_t(a) * w;
        const float* rb = src + size_t(b) * w;
        const float* ry = src + size_t(y) * w;
        const float* rc = src + size_t(c) * w;
        const float* rd = src + size_t(d) * w;
        float* out = dst + size_t(y) * w;
        for (int x = 0; x < cols; ++x) out[x] = boundaryBinomial(ra[x], rb[x], ry[x], rc[x], rd[x]);
    }
}

inline void reduceRows(const float* src, int srcRows, int srcCols, float* dst, int y0, int y1, int rows, int cols)
{
    for (int y = y0; y < y1; ++y) {
        const int sy0 = 2 * y, sy1 = sy0 + 1 < srcRows ? sy0 + 1 : sy0;
        const float* r0 = src + size_t(sy0) * size_t(srcCols);
        const float* r1 = src + size_t(sy1) * size_t(srcCols);
        float* out = dst + size_t(y) * size_t(cols);
        for (int x = 0; x < cols - 1; ++x)
            out[x] = ((r0[2 * x] + r0[2 * x + 1]) + (r1[2 * x] + r1[2 * x + 1])) * 0.25f;
        boundaryReduce(cols - 1, y, src, srcRows, srcCols, dst, rows, cols);
    }
}

inline void gradientInterior(const float* __restrict l, const float* __restrict lu, const float* __restrict ld,
                             const float* __restrict a, const float* __restrict au, const float* __restrict ad,
                             const float* __restrict b, const float* __restrict bu, const float* __restrict bd,
                             float* __restrict lf, float* __restrict cf, int cols)
{
    for (int x = 1; x < cols - 1; ++x) {
        const float lx = (l[x + 1] - l[x - 1]) * 0.5f;
        const float ly = (ld[x] - lu[x]) * 0.5f;
        const float ax = (a[x + 1] - a[x - 1]) * 0.5f;
        const float ay = (ad[x] - au[x]) * 0.5f;
        const float bx = (b[x + 1] - b[x - 1]) * 0.5f;
        const float by = (bd[x] - bu[x]) * 0.5f;
        const float ml = sqrtf(fmaf(lx, lx, ly * ly));
        const float mc = sqrtf(fmaf(ax, ax, ay * ay) + fmaf(bx, bx, by * by));
        lf[x] = lnOnePlus(ml * 0.25f);
        cf[x] = lnOnePlus(mc * 0.25f);
    }
}

inline void gradientRows(const float* light, const float* redGreen, const float* yellowBlue, float* lightFeature,
                         float* colourFeature, int y0, int y1, int rows, int cols)
{
    const size_t w = size_t(cols);
    for (int y = y0; y < y1; ++y) {
        const size_t up = size_t(y > 0 ? y - 1 : 0) * w, row = size_t(y) * w;
        const size_t down = size_t(y + 1 < rows ? y + 1 : rows - 1) * w;
        const float* l = light + row;
        const float* a = redGreen + row;
        const float* b = yellowBlue + row;
        const float* lu = light + up;
        const float* ld = light + down;
        const float* au = redGreen + up;
        const float* ad = redGreen + down;
        const float* bu = yellowBlue + up;
        const float* bd = yellowBlue + down;
        float* lf = lightFeature + row;
        float* cf = colourFeature + row;
        boundaryGradient(0, y, light, redGreen, yellowBlue, lightFeature, colourFeature, rows, cols);
        gradientInterior(l, lu, ld, a, au, ad, b, bu, bd, lf, cf, cols);
        if (cols > 1)
            boundaryGradient(cols - 1, y, light, redGreen, yellowBlue, lightFeature, colourFeature, rows, cols);
    }
}

// A coarse row interpolated along the full row in its interior: columns factor·k + m (phase m)
// for k in 1..last, each from coarse columns k + offset[m] and the next with weight weight[m]
// (where boundaryUpsample samples them; one vector of the factor's phases for each k).
template <int Factor>
inline void interpolateInterior(const float* __restrict p, float* __restrict out, int last, const int* offset,
                                const float* weight)
{
    int o[Factor];
    float f[Factor];
    for (int m = 0; m < Factor; ++m) {
        o[m] = offset[m];
        f[m] = weight[m];
    }
    for (int k = 1; k <= last; ++k)
        for (int m = 0; m < Factor; ++m)
            out[Factor * k + m] = boundaryLerp(p[k + o[m]], p[k + o[m] + 1], f[m]);
}

// One coarse scale's horizontal interpolations, for the two coarse rows a full row samples: the
// `top` and `bottom` of boundaryValue along the full row, kept while consecutive rows share them.
struct CoarseRows {
    const float* light = nullptr;
    const float* colour = nullptr;
    int rows = 0, cols = 0, factor = 1;
    std::vector<int> x0, x1;
    std::vector<float> fx;
    int interiorLast = 0;                   // the interior's last k (interpolateInterior), 0: none
    int offset[8] = {};
    float weight[8] = {};
    int have[2] = {-1, -1};                 // coarse row held in slot 0 and 1
    std::vector<float> slot[2][2];          // [slot][light, colour]

    void setUp(const float* l, const float* c, int r, int cc, int f, int fullCols)
    {
        light = l;
        colour = c;
        rows = r;
        cols = cc;
        factor = f;
        x0.resize(size_t(fullCols));
        x1.resize(size_t(fullCols));
        fx.resize(size_t(fullCols));
        for (int x = 0; x < fullCols; ++x) {
            const BoundarySample s = boundaryUpsample(rows, cols, factor, x, 0);
            x0[size_t(x)] = int(s.i00);
            x1[size_t(x)] = int(s.i01);
            fx[size_t(x)] = s.fx;
        }
        for (auto& s : slot)
            for (auto& p : s) p.resize(size_t(fullCols));
        // The interior repeats the phases of k = 1 (the samples' arithmetic is exact there); kept
        // only where every column of it agrees with the table.
        const int last = std::min(cols - 2, (fullCols - f) / f);
        interiorLast = 0;
        if (last < 1 || f > 8) return;
        for (int m = 0; m < f; ++m) {
            offset[m] = x0[size_t(f + m)] - 1;
            weight[m] = fx[size_t(f + m)];
        }
        for (int k = 1; k <= last; ++k)
            for (int m = 0; m < f; ++m) {
                const size_t x = size_t(f * k + m);
                if (x0[x] != k + offset[m] || x1[x] != x0[x] + 1 || fx[x] != weight[m]) return;
            }
        interiorLast = last;
    }

    int find(int cy) const { return have[0] == cy ? 0 : (have[1] == cy ? 1 : -1); }

    // Coarse row cy interpolated along the full row into slot k.
    void load(int k, int cy)
    {
        have[k] = cy;
        const float* planes[2] = {light + size_t(cy) * size_t(cols), colour + size_t(cy) * size_t(cols)};
        const int n = int(fx.size());
        for (int c = 0; c < 2; ++c) {
            const float* p = planes[c];
            float* out = slot[k][c].data();
            const auto byTable = [&](int from, int to) {
                for (int x = from; x < to; ++x)
                    out[x] = boundaryLerp(p[x0[size_t(x)]], p[x1[size_t(x)]], fx[size_t(x)]);
            };
            if (interiorLast == 0) {
                byTable(0, n);
                continue;
            }
            byTable(0, factor);
            if (factor == 2) interpolateInterior<2>(p, out, interiorLast, offset, weight);
            if (factor == 4) interpolateInterior<4>(p, out, interiorLast, offset, weight);
            if (factor == 8) interpolateInterior<8>(p, out, interiorLast, offset, weight);
            byTable(factor * (interiorLast + 1), n);
        }
    }

    // The slots holding coarse rows ty (above) and by (below), loaded where not held.
    void pair(int ty, int by, int& t, int& b)
    {
        t = find(ty);
        b = find(by);
        if (t < 0) {
            t = b == 0 ? 1 : 0;
            load(t, ty);
        }
        if (b < 0) {
            b = 1 - t;
            load(b, by);
        }
    }
};

// One full row's probabilities from its own features and the coarse rows above (t) and below (b) it.
inline void probabilityInterior(const float* __restrict l1, const float* __restrict c1, const float* __restrict t2l,
                                const float* __restrict b2l, const float* __restrict t2c, const float* __restrict b2c,
                                float fy2, const float* __restrict t4l, const float* __restrict b4l,
                                const float* __restrict t4c, const float* __restrict b4c, float fy4,
                                const float* __restrict t8l, const float* __restrict b8l, const float* __restrict t8c,
                                const float* __restrict b8c, float fy8, float* __restrict out, int cols)
{
    for (int x = 0; x < cols; ++x) {
        float f[kBoundaryFeatures];
        f[0] = l1[x];
        f[1] = c1[x];
        f[2] = boundaryLerp(t2l[x], b2l[x], fy2);
        f[3] = boundaryLerp(t2c[x], b2c[x], fy2);
        f[4] = boundaryLerp(t4l[x], b4l[x], fy4);
        f[5] = boundaryLerp(t4c[x], b4c[x], fy4);
        f[6] = boundaryLerp(t8l[x], b8l[x], fy8);
        f[7] = boundaryLerp(t8c[x], b8c[x], fy8);
        out[x] = logistic(score(f));
    }
}

// boundaryGradient at column x of one row, from the rows above (u) and below (d), clamped
// already, and the row's columns clamped here.
inline void gradientAt(int x, const float* l, const float* lu, const float* ld, const float* a, const float* au,
                       const float* ad, const float* b, const float* bu, const float* bd, float* lf, float* cf,
                       int cols)
{
    const float lx = boundaryDifference(l, 1, x, cols);
    const float ly = (ld[x] - lu[x]) * 0.5f;
    const float ax = boundaryDifference(a, 1, x, cols);
    const float ay = (ad[x] - au[x]) * 0.5f;
    const float bx = boundaryDifference(b, 1, x, cols);
    const float by = (bd[x] - bu[x]) * 0.5f;
    const float ml = sqrtf(fmaf(lx, lx, ly * ly));
    const float mc = sqrtf(fmaf(ax, ax, ay * ay) + fmaf(bx, bx, by * by));
    lf[x] = boundaryLn1p(ml * 0.25f);
    cf[x] = boundaryLn1p(mc * 0.25f);
}

// boundaryColour along one row of pixels.
inline void colourRow(const uint8_t* __restrict pixels, float* __restrict light, float* __restrict redGreen,
                      float* __restrict yellowBlue, int cols)
{
    for (int x = 0; x < cols; ++x) {
        const float b = kBoundaryLightness[pixels[3 * x]];
        const float g = kBoundaryLightness[pixels[3 * x + 1]];
        const float r = kBoundaryLightness[pixels[3 * x + 2]];
        light[x] = fmaf(0.0722f, b, fmaf(0.2126f, r, 0.7152f * g));
        redGreen[x] = r - g;
        yellowBlue[x] = 0.5f * (r + g) - b;
    }
}

// Rows of one band kept by row index: `planes` planes of `capacity` rows from row `first` on.
struct BandRows {
    int first = 0;
    int cols = 0;
    int capacity = 0;
    std::vector<float> data;
    void setUp(int planes, int rows, int c)
    {
        cols = c;
        capacity = rows;
        data.resize(size_t(planes) * size_t(rows) * size_t(c));
    }
    float* row(int plane, int y)
    {
        return data.data() + (size_t(plane) * size_t(capacity) + size_t(y - first)) * size_t(cols);
    }
};

// The half scale's colour planes, rows h0..h1 − 1, straight from the pixels (boundaryColour of
// two full rows, then boundaryReduce).
inline void halfScaleRows(const uint8_t* pixels, size_t stride, int rows, int cols, float* const half[3], int halfCols,
                          int h0, int h1)
{
    BandRows colour;
    colour.setUp(3, 2, cols);
    for (int h = h0; h < h1; ++h) {
        const int r0 = 2 * h, r1 = r0 + 1 < rows ? r0 + 1 : r0;
        colour.first = r0;
        for (int r = r0; r <= r0 + 1; ++r) {
            const int source = r == r0 ? r0 : r1;
            colourRow(pixels + size_t(source) * stride, colour.row(0, r), colour.row(1, r), colour.row(2, r), cols);
        }
        for (int p = 0; p < 3; ++p) {
            const float* s0 = colour.row(p, r0);
            const float* s1 = colour.row(p, r0 + 1);
            float* out = half[p] + size_t(h) * size_t(halfCols);
            for (int x = 0; x < halfCols - 1; ++x)
                out[x] = ((s0[2 * x] + s0[2 * x + 1]) + (s1[2 * x] + s1[2 * x + 1])) * 0.25f;
            const int x0 = 2 * (halfCols - 1), x1 = x0 + 1 < cols ? x0 + 1 : x0;
            out[halfCols - 1] = ((s0[x0] + s0[x1]) + (s1[x0] + s1[x1])) * 0.25f;
        }
    }
}

// Rows a chunk of the full-scale passes holds at least: each chunk makes the rows around it again.
constexpr int kChunkRows = 64;

// The last `size` rows made of one or more planes, each kept at its row index modulo `size`:
// the stages of a pass hand rows on through these, so that a pass over a chunk of rows makes each
// row once and keeps only a few of them, close to the processor.
struct RowRing {
    int size = 0;
    int cols = 0;
    std::vector<float> data;
    void setUp(int planes, int rows, int c)
    {
        size = rows;
        cols = c;
        data.resize(size_t(planes) * size_t(rows) * size_t(c));
    }
    float* row(int plane, int y)
    {
        return data.data() + (size_t(plane) * size_t(size) + size_t(y % size)) * size_t(cols);
    }
};

// Rows of a chunk, made once each, in order, on demand: the next row to make and the last one any
// later stage will ask for.
struct RowStage {
    int next = 0, end = 0;
    // Makes rows up to `y` (at most the last one) with make(row).
    template <typename Make> void upTo(int y, Make&& make)
    {
        const int last = y < end - 1 ? y : end - 1;
        while (next <= last) make(next++);
    }
};

// The rows in flight in the full-scale pass.
struct FullRings {
    std::vector<float> colour, lightFeature, colourFeature, raw;
    RowRing rowBlurred, blurred, rawRowBlurred;
};

// Blurred probability of full rows y0..y1 − 1, written to `probability`, as a stream of rows: each
// pixel row's colour, blurred along the row (rows y0 − 5 to y1 + 4); blurred along the columns
// (y0 − 3 to y1 + 2); the features and raw probability (with the coarse scales' features sampled
// from `coarse`), blurred along the row (y0 − 2 to y1 + 1); the blur along the columns of the
// output row. Rows beyond the image are its first or last; nothing full-size but the result is
// stored.
inline void probabilityStream(const uint8_t* pixels, size_t stride, int rows, int cols, CoarseRows coarse[3],
                              float* probability, int y0, int y1, FullRings& buf)
{
    const auto clampRow = [rows](int y) { return y < 0 ? 0 : (y >= rows ? rows - 1 : y); };
    const auto lo = [](int y) { return y > 0 ? y : 0; };
    RowStage colourStage{lo(y0 - 5), rows}, blurStage{lo(y0 - 3), rows}, rawStage{lo(y0 - 2), rows};
    float* const colour[3] = {buf.colour.data(), buf.colour.data() + cols, buf.colour.data() + 2 * size_t(cols)};
    const auto makeColour = [&](int r) {
        colourRow(pixels + size_t(r) * stride, colour[0], colour[1], colour[2], cols);
        for (int p = 0; p < 3; ++p) blurRows(colour[p], buf.rowBlurred.row(p, r), 0, 1, 1, cols);
    };
    const auto makeBlurred = [&](int j) {
        colourStage.upTo(j + 2, makeColour);
        for (int p = 0; p < 3; ++p) {
            const float* pa = buf.rowBlurred.row(p, clampRow(j - 2));
            const float* pb = buf.rowBlurred.row(p, clampRow(j - 1));
            const float* py = buf.rowBlurred.row(p, j);
            const float* pc = buf.rowBlurred.row(p, clampRow(j + 1));
            const float* pd = buf.rowBlurred.row(p, clampRow(j + 2));
            float* out = buf.blurred.row(p, j);
            for (int x = 0; x < cols; ++x) out[x] = boundaryBinomial(pa[x], pb[x], py[x], pc[x], pd[x]);
        }
    };
    const auto makeRaw = [&](int y) {
        blurStage.upTo(y + 1, makeBlurred);
        const int up = clampRow(y - 1), down = clampRow(y + 1);
        const float *l = buf.blurred.row(0, y), *lu = buf.blurred.row(0, up), *ld = buf.blurred.row(0, down);
        const float *ca = buf.blurred.row(1, y), *au = buf.blurred.row(1, up), *ad = buf.blurred.row(1, down);
        const float *cb = buf.blurred.row(2, y), *bu = buf.blurred.row(2, up), *bd = buf.blurred.row(2, down);
        float* lf = buf.lightFeature.data();
        float* cf = buf.colourFeature.data();
        gradientAt(0, l, lu, ld, ca, au, ad, cb, bu, bd, lf, cf, cols);
        gradientInterior(l, lu, ld, ca, au, ad, cb, bu, bd, lf, cf, cols);
        if (cols > 1) gradientAt(cols - 1, l, lu, ld, ca, au, ad, cb, bu, bd, lf, cf, cols);
        const float* top[3][2];
        const float* bottom[3][2];
        float fy[3];
        for (int k = 0; k < 3; ++k) {
            CoarseRows& c = coarse[k];
            const BoundarySample sample = boundaryUpsample(c.rows, c.cols, c.factor, 0, y);
            int t = 0, u = 0;
            c.pair(int(sample.i00 / size_t(c.cols)), int(sample.i10 / size_t(c.cols)), t, u);
            top[k][0] = c.slot[t][0].data();
            top[k][1] = c.slot[t][1].data();
            bottom[k][0] = c.slot[u][0].data();
            bottom[k][1] = c.slot[u][1].data();
            fy[k] = sample.fy;
        }
        probabilityInterior(lf, cf, top[0][0], bottom[0][0], top[0][1], bottom[0][1], fy[0], top[1][0], bottom[1][0],
                            top[1][1], bottom[1][1], fy[1], top[2][0], bottom[2][0], top[2][1], bottom[2][1], fy[2],
                            buf.raw.data(), cols);
        blurRows(buf.raw.data(), buf.rawRowBlurred.row(0, y), 0, 1, 1, cols);
    };
    for (int y = y0; y < y1; ++y) {
        rawStage.upTo(y + 2, makeRaw);
        const float* pa = buf.rawRowBlurred.row(0, clampRow(y - 2));
        const float* pb = buf.rawRowBlurred.row(0, clampRow(y - 1));
        const float* py = buf.rawRowBlurred.row(0, y);
        const float* pc = buf.rawRowBlurred.row(0, clampRow(y + 1));
        const float* pd = buf.rawRowBlurred.row(0, clampRow(y + 2));
        float* out = probability + size_t(y) * size_t(cols);
        for (int x = 0; x < cols; ++x) out[x] = boundaryBinomial(pa[x], pb[x], py[x], pc[x], pd[x]);
    }
}

inline void probabilityFromPixelsRows(const uint8_t* pixels, size_t stride, int rows, int cols,
                                      const BoundaryScales& scales, float* probability, int y0, int y1)
{
    CoarseRows coarse[3];
    coarse[0].setUp(scales.light2, scales.colour2, scales.rows2, scales.cols2, 2, cols);
    coarse[1].setUp(scales.light4, scales.colour4, scales.rows4, scales.cols4, 4, cols);
    coarse[2].setUp(scales.light8, scales.colour8, scales.rows8, scales.cols8, 8, cols);
    FullRings buf;
    const size_t w = size_t(cols);
    buf.colour.resize(3 * w);
    buf.lightFeature.resize(w);
    buf.colourFeature.resize(w);
    buf.raw.resize(w);
    buf.rowBlurred.setUp(3, 5, cols);
    buf.blurred.setUp(3, 3, cols);
    buf.rawRowBlurred.setUp(1, 5, cols);
    probabilityStream(pixels, stride, rows, cols, coarse, probability, y0, y1, buf);
}

// boundarySuppress at column x of row y from the rows of p and of the tensor's sums along the row
// above (index 0), at (1) and below (2), clamped already; the columns clamped here.
inline bool ridgeAt(int x, const float* const pr[3], const float* const hr[3][3], int cols)
{
    const int l = x > 0 ? x - 1 : 0, r = x + 1 < cols ? x + 1 : cols - 1;
    BoundaryTensor t[3];
    for (int k = 0; k < 3; ++k) t[k] = BoundaryTensor{hr[k][0][x], hr[k][1][x], hr[k][2][x]};
    const float n[3][3] = {{pr[0][l], pr[0][x], pr[0][r]}, {pr[1][l], pr[1][x], pr[1][r]}, {pr[2][l], pr[2][x], pr[2][r]}};
    return boundaryOnRidge(boundaryTensorSum(t[0], t[1], t[2]), n);
}

// boundarySuppress over columns 1..cols − 2 of a row, as ridgeAt: p where it stays on the ridge,
// else 0, into out (p is positive there: it is above a neighbour, never negative).
inline void ridgeInterior(const float* __restrict pa, const float* __restrict pb, const float* __restrict pc,
                          const float* __restrict axx, const float* __restrict axy, const float* __restrict ayy,
                          const float* __restrict bxx, const float* __restrict bxy, const float* __restrict byy,
                          const float* __restrict cxx, const float* __restrict cxy, const float* __restrict cyy,
                          float* __restrict out, int cols)
{
    for (int x = 1; x < cols - 1; ++x) {
        const BoundaryTensor j = boundaryTensorSum(BoundaryTensor{axx[x], axy[x], ayy[x]},
                                                   BoundaryTensor{bxx[x], bxy[x], byy[x]},
                                                   BoundaryTensor{cxx[x], cxy[x], cyy[x]});
        const float n[3][3] = {{pa[x - 1], pa[x], pa[x + 1]}, {pb[x - 1], pb[x], pb[x + 1]}, {pc[x - 1], pc[x], pc[x + 1]}};
        out[x] = boundaryOnRidge(j, n) ? pb[x] : 0.0f;
    }
}

// The tensor's products of one row's gradient of p summed 1 2 1 along the row (columns clamped),
// into xx, xy and yy; r is the row, up and down its clamped neighbours; g is scratch of 5 rows.
inline void tensorRow(const float* __restrict r, const float* __restrict up, const float* __restrict down,
                      float* __restrict xx, float* __restrict xy, float* __restrict yy, float* __restrict g, int cols)
{
    float* gx = g;
    float* gy = g + cols;
    float* pxx = g + 2 * size_t(cols);
    float* pxy = g + 3 * size_t(cols);
    float* pyy = g + 4 * size_t(cols);
    gx[0] = boundaryDifference(r, 1, 0, cols);
    for (int x = 1; x < cols - 1; ++x) gx[x] = (r[x + 1] - r[x - 1]) * 0.5f;
    gx[cols - 1] = boundaryDifference(r, 1, cols - 1, cols);
    for (int x = 0; x < cols; ++x) gy[x] = (down[x] - up[x]) * 0.5f;
    for (int x = 0; x < cols; ++x) {
        const BoundaryTensor t = boundaryProducts(gx[x], gy[x]);
        pxx[x] = t.xx;
        pxy[x] = t.xy;
        pyy[x] = t.yy;
    }
    const float* const products[3] = {pxx, pxy, pyy};
    float* const sums[3] = {xx, xy, yy};
    for (int k = 0; k < 3; ++k) {
        const float* t = products[k];
        float* out = sums[k];
        for (int x = 1; x < cols - 1; ++x) out[x] = (t[x - 1] + (t[x] + t[x])) + t[x + 1];
        for (int x : {0, cols - 1}) {
            const int l = x > 0 ? x - 1 : 0, rr = x + 1 < cols ? x + 1 : cols - 1;
            out[x] = (t[l] + (t[x] + t[x])) + t[rr];
        }
    }
}

// Marks of rows y0..y1 − 1 from the blurred probability p (boundaryMark of what boundarySuppress
// keeps). The tensor's sums along the row are made once for each row the chunk reads, and only the
// last three kept.
inline void ridgeRows(const float* p, uint8_t* marks, const BoundaryMarks& mk, int y0, int y1, int rows, int cols)
{
    const size_t w = size_t(cols);
    const auto clampRow = [rows](int y) { return y < 0 ? 0 : (y >= rows ? rows - 1 : y); };
    RowRing h;
    h.setUp(3, 3, cols);
    std::vector<float> scratch(5 * w), keptRow(w);
    RowStage tensors{clampRow(y0 - 1), rows};
    const auto makeTensor = [&](int y) {
        tensorRow(p + size_t(y) * w, p + size_t(clampRow(y - 1)) * w, p + size_t(clampRow(y + 1)) * w, h.row(0, y),
                  h.row(1, y), h.row(2, y), scratch.data(), cols);
    };
    for (int y = y0; y < y1; ++y) {
        tensors.upTo(y + 1, makeTensor);
        const int u = clampRow(y - 1), d = clampRow(y + 1);
        const float* pr[3] = {p + size_t(u) * w, p + size_t(y) * w, p + size_t(d) * w};
        const float* hr[3][3] = {{h.row(0, u), h.row(1, u), h.row(2, u)},
                                 {h.row(0, y), h.row(1, y), h.row(2, y)},
                                 {h.row(0, d), h.row(1, d), h.row(2, d)}};
        float* kept = keptRow.data();
        ridgeInterior(pr[0], pr[1], pr[2], hr[0][0], hr[0][1], hr[0][2], hr[1][0], hr[1][1], hr[1][2], hr[2][0],
                      hr[2][1], hr[2][2], kept, cols);
        uint8_t* m = marks + size_t(y) * w;
        for (int x = 1; x < cols - 1; ++x) m[x] = boundaryMark(kept[x], mk);
        m[0] = boundaryMark(ridgeAt(0, pr, hr, cols) ? pr[1][0] : 0.0f, mk);
        if (cols > 1) m[cols - 1] = boundaryMark(ridgeAt(cols - 1, pr, hr, cols) ? pr[1][cols - 1] : 0.0f, mk);
    }
}
