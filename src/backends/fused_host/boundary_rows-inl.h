// SPDX-License-Identifier: Apache-2.0
// The row loops of boundary_host.cpp, included there once per processor target inside a namespace
// of its own. Interiors call the per-element kernels' inline bodies with the clamps resolved per
// row; borders call the kernels.

// boundaryScore operation for operation, written out so that the loops over it vectorise.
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
    z = fmaf(t7, f[7], z);
    z = fmaf(t6, f[6], z);
    z = fmaf(t5, f[5], z);
    z = fmaf(t4, f[4], z);
    z = fmaf(t3, f[3], z);
    z = fmaf(t2, f[2], z);
    z = fmaf(t1, f[1], z);
    z = fmaf(t0, f[0], z);
    return z;
}

// boundaryBlurRow along one row of cols values.
inline void blurRow(const float* __restrict r, float* __restrict out, int cols)
{
    const int inner = cols - 2;
    for (int x = 0; x < cols && x < 2; ++x) boundaryBlurRow(x, 0, r, out, 1, cols);
    for (int x = 2; x < inner; ++x) out[x] = boundaryBinomial(r[x - 2], r[x - 1], r[x], r[x + 1], r[x + 2]);
    for (int x = inner > 2 ? inner : 2; x < cols; ++x) boundaryBlurRow(x, 0, r, out, 1, cols);
}

// boundaryBlurColumn of the row between rows a, b (above) and c, d (below), clamped already.
inline void blurColumn(const float* __restrict a, const float* __restrict b, const float* __restrict y,
                       const float* __restrict c, const float* __restrict d, float* __restrict out, int cols)
{
    for (int x = 0; x < cols; ++x) out[x] = boundaryBinomial(a[x], b[x], y[x], c[x], d[x]);
}

// boundaryReduce of the row between source rows s0 and s1 (the same row at an odd last one) of
// srcCols columns into cols columns.
inline void reduceRow(const float* __restrict s0, const float* __restrict s1, int srcCols, float* __restrict out,
                      int cols)
{
    for (int x = 0; x < cols - 1; ++x) out[x] = ((s0[2 * x] + s0[2 * x + 1]) + (s1[2 * x] + s1[2 * x + 1])) * 0.25f;
    const int x0 = 2 * (cols - 1), x1 = x0 + 1 < srcCols ? x0 + 1 : x0;
    out[cols - 1] = ((s0[x0] + s0[x1]) + (s1[x0] + s1[x1])) * 0.25f;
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
        lf[x] = boundaryLn1p(ml * 0.25f);
        cf[x] = boundaryLn1p(mc * 0.25f);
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
    int rows = 0, cols = 0, factor = 1;
    std::vector<int> x0, x1;
    std::vector<float> fx;
    int interiorLast = 0;                   // the interior's last k (interpolateInterior), 0: none
    int offset[8] = {};
    float weight[8] = {};
    int have[2] = {-1, -1};                 // coarse row held in slot 0 and 1
    std::vector<float> slot[2][2];          // [slot][light, colour]

    void setUp(int r, int cc, int f, int fullCols)
    {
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

    // Coarse row cy, whose features rowOf(0 or 1, cy) gives, interpolated along the full row into
    // slot k.
    template <class RowOf> void load(int k, int cy, const RowOf& rowOf)
    {
        have[k] = cy;
        const float* planes[2] = {rowOf(0, cy), rowOf(1, cy)};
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
    template <class RowOf> void pair(int ty, int by, int& t, int& b, const RowOf& rowOf)
    {
        t = find(ty);
        b = find(by);
        if (t < 0) {
            t = b == 0 ? 1 : 0;
            load(t, ty, rowOf);
        }
        if (b < 0) {
            b = 1 - t;
            load(b, by, rowOf);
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
        out[x] = boundarySigmoid(score(f));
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

// The marks of one row from what boundarySuppress keeps of its interior (kept) and of its ends.
inline void markRow(const float* __restrict kept, const float* const pr[3], const float* const hr[3][3],
                    const BoundaryMarks mk, uint8_t* __restrict m, int cols)
{
    for (int x = 1; x < cols - 1; ++x) m[x] = boundaryMark(kept[x], mk);
    m[0] = boundaryMark(ridgeAt(0, pr, hr, cols) ? pr[1][0] : 0.0f, mk);
    if (cols > 1) m[cols - 1] = boundaryMark(ridgeAt(cols - 1, pr, hr, cols) ? pr[1][cols - 1] : 0.0f, mk);
}

// The marks of rows y0..y1 − 1 of a whole probability plane (boundaryProbabilityGradient,
// boundarySuppress and boundaryMark, as the stream makes them), over the columns of one strip of
// it (the whole width, or a strip with the halo its own columns need, which it reads as if it
// were the plane): each row's tensor sums along the row in a ring of three rows, made once per
// chunk.
struct MarksFromPlane {
    const float* p = nullptr;
    size_t stride = 0;              // the plane's row length
    int rows = 0, cols = 0;         // the strip's
    ColumnStrip strip;
    std::vector<float> tensor;  // 3 slots × xx, xy, yy × cols
    std::vector<float> scratch; // tensorRow's five rows
    std::vector<float> kept;
    std::vector<uint8_t> markRowOf; // a strip's row of marks before its own columns are stored
    int held[3] = {-1, -1, -1};

    void setUp(const float* probability, int r, int planeCols, const ColumnStrip& s)
    {
        strip = s;
        p = probability + s.from;
        stride = size_t(planeCols);
        rows = r;
        cols = s.to - s.from;
        tensor.assign(9 * size_t(cols), 0.0f);
        scratch.assign(5 * size_t(cols), 0.0f);
        kept.assign(size_t(cols), 0.0f);
        markRowOf.assign(size_t(cols), 0);
        held[0] = held[1] = held[2] = -1;
    }
    int clampRow(int y) const { return y < 0 ? 0 : (y >= rows ? rows - 1 : y); }
    const float* pRow(int y) const { return p + size_t(clampRow(y)) * stride; }
    float* slot(int t, int k) { return tensor.data() + (size_t(t % 3) * 3 + size_t(k)) * size_t(cols); }
    // The tensor's sums of row t (clamped already), made where its slot holds another row.
    void tensorFor(int t)
    {
        if (held[t % 3] == t) return;
        tensorRow(pRow(t), pRow(t - 1), pRow(t + 1), slot(t, 0), slot(t, 1), slot(t, 2), scratch.data(), cols);
        held[t % 3] = t;
    }
    void run(int y0, int y1, uint8_t* marks, const BoundaryMarks& mk)
    {
        for (int y = y0; y < y1; ++y) {
            const int u = clampRow(y - 1), d = clampRow(y + 1);
            tensorFor(u);
            tensorFor(y);
            tensorFor(d);
            const float* pr[3] = {pRow(u), pRow(y), pRow(d)};
            const float* hr[3][3] = {{slot(u, 0), slot(u, 1), slot(u, 2)},
                                     {slot(y, 0), slot(y, 1), slot(y, 2)},
                                     {slot(d, 0), slot(d, 1), slot(d, 2)}};
            ridgeInterior(pr[0], pr[1], pr[2], hr[0][0], hr[0][1], hr[0][2], hr[1][0], hr[1][1], hr[1][2], hr[2][0],
                          hr[2][1], hr[2][2], kept.data(), cols);
            uint8_t* row = marks + size_t(y) * stride;
            if (strip.whole(int(stride))) {
                markRow(kept.data(), pr, hr, mk, row, cols);
                continue;
            }
            markRow(kept.data(), pr, hr, mk, markRowOf.data(), cols);
            std::copy(markRowOf.data() + (strip.ownFrom - strip.from), markRowOf.data() + (strip.ownTo - strip.from),
                      row + strip.ownFrom);
        }
    }
};

// Rows a chunk of the full-scale passes holds at least: each chunk makes the rows around it again,
// unless its thread's last chunk ended where it starts.
constexpr int kChunkRows = 256;

// The last `size` rows made of one or more planes, each kept at its row index modulo `size`:
// the stages of a pass hand rows on through these, so that a pass makes each row once and keeps
// only a few of them, close to the processor. Rows are written in order; reading one that is not
// held (not made yet, or already passed over) is a fault of the code, and throws.
struct RowRing {
    int size = 0;
    int cols = 0;
    int oldest = 0, newest = -1;
    std::vector<float> data;
    void setUp(int planes, int rows, int c)
    {
        size = rows;
        cols = c;
        data.resize(size_t(planes) * size_t(rows) * size_t(c));
    }
    void restart() { newest = -1; }
    float* write(int plane, int y)
    {
        if (newest < 0) oldest = y;
        newest = y > newest ? y : newest;
        return slot(plane, y);
    }
    const float* read(int plane, int y)
    {
        if (y > newest || y < oldest || y <= newest - size)
            throw std::logic_error("boundary rows: a row read that its ring does not hold");
        return slot(plane, y);
    }

private:
    float* slot(int plane, int y)
    {
        return data.data() + (size_t(plane) * size_t(size) + size_t(y % size)) * size_t(cols);
    }
};

// Rows made once each, in order, on demand: the next row to make and the end of the plane.
struct RowStage {
    int next = 0, end = 0;
    // Makes rows up to `y` (at most the last one) with make(row).
    template <typename Make> void upTo(int y, Make&& make)
    {
        const int last = y < end - 1 ? y : end - 1;
        while (next <= last) make(next++);
    }
};

constexpr int kScales = 4; // the full scale, ½, ¼ and ⅛

// One scale of the stream: its colour rows blurred along the row, then along the columns, and (the
// coarse scales) their gradient features.
struct ScaleRows {
    int rows = 0, cols = 0;
    int made = 0;                   // colour rows made so far, from the chunk's first one
    RowRing rowBlurred;             // lightness, red − green, yellow − blue
    RowRing blurred;                // the same, blurred along the columns too
    RowRing features;               // lightness and colour features (coarse scales)
    std::vector<float> colour[2];   // colour rows by parity: an even one waits for the odd one below
    RowStage blurStage, featureStage;
};

// The full scale's features and the model's probability, the coarse scales' features all made
// from the same pass over the pixels, a row at a time. Reading pixel row r makes its colour; each
// scale's colour row is made as soon as the two finer rows it reduces are (so every scale's colour
// runs ahead of its blurs, by as many rows as the coarser scales need); each scale's rows blurred
// along the row wait in a ring sized for that lead. The later stages are made on demand, from the
// output row back: the probability's blur along the columns asks for raw probabilities, those for
// the full scale's blurred rows and the coarse scales' features, and so on down to the pixels.
// A pass continues where it ended when its thread's next chunk starts there. A pass covers the
// columns of one strip of the image: the whole width, or (a wide image) a strip with the halo its
// own columns need, which it takes as if it were the image; it stores only its own columns.
struct ProbabilityStream {
    const uint8_t* pixels = nullptr;
    size_t stride = 0;
    int rows = 0, cols = 0;         // the strip's
    int imageCols = 0;              // the result's row length
    ColumnStrip strip;
    bool whole = true;              // the strip is the image: rows are made in the result
    ScaleRows scale[kScales];
    CoarseRows coarse[kScales];     // [1..3]: the coarse scales' rows interpolated along the full row
    std::vector<float> lightFeature, colourFeature, raw;
    RowRing rawRowBlurred;
    RowStage rawStage;
    int nextPixelRow = 0;
    // The probability's rows: the chunk's own (from `owned` to `end`, the rows this thread has
    // written since its pass started) in the result, the others it needs in `aside`; then the
    // ridge: the tensor's sums along the row, the marks.
    float* probability = nullptr;
    uint8_t* marks = nullptr;
    BoundaryMarks markValues{};
    int owned = 0, end = 0;
    RowRing aside, tensor;
    RowStage probabilityStage, tensorStage;
    std::vector<float> scratch, keptRow;
    std::vector<uint8_t> markRowOf; // a strip's row of marks before its own columns are stored
    int ended = -1;                 // the row after the last chunk's last one

    void setUp(const uint8_t* p, size_t s, int r, int imageC, float* out, uint8_t* m, const BoundaryMarks& mk,
               const ColumnStrip& st)
    {
        strip = st;
        imageCols = imageC;
        whole = st.whole(imageC);
        ended = -1;
        pixels = p + 3 * size_t(st.from);
        stride = s;
        probability = out;
        marks = m;
        markValues = mk;
        rows = r;
        const int c = st.to - st.from;
        cols = c;
        // Rows blurred along the row kept per scale: its blurs' five rows plus the lead of the
        // coarser scales' colour over them (about 40 full rows, fewer at each coarser scale).
        const int leads[kScales] = {64, 40, 24, 16};
        for (int k = 0; k < kScales; ++k) {
            ScaleRows& sc = scale[k];
            sc.rows = k == 0 ? r : (scale[k - 1].rows + 1) / 2;
            sc.cols = k == 0 ? c : (scale[k - 1].cols + 1) / 2;
            sc.rowBlurred.setUp(3, leads[k], sc.cols);
            sc.blurred.setUp(3, 3, sc.cols);
            if (k > 0) {
                sc.features.setUp(2, 3, sc.cols);
                coarse[k].setUp(sc.rows, sc.cols, 1 << k, c);
            }
            for (auto& row : sc.colour) row.resize(3 * size_t(sc.cols));
        }
        const size_t w = size_t(c);
        lightFeature.resize(w);
        colourFeature.resize(w);
        raw.resize(w);
        rawRowBlurred.setUp(1, 5, c);
        aside.setUp(1, 4, c);
        tensor.setUp(3, 3, c);
        scratch.resize(5 * w);
        keptRow.resize(w);
        markRowOf.resize(w);
    }

    // Starts the pass for output rows from y0: every stage at the first row it will be asked for,
    // the pixels 48 rows before (a multiple of 8, so that each scale's colour rows start even).
    void start(int y0)
    {
        const auto lo = [](int y) { return y > 0 ? y : 0; };
        const int first = y0 - 48 > 0 ? (y0 - 48) / 8 * 8 : 0;
        nextPixelRow = first;
        owned = y0;
        tensorStage = RowStage{lo(y0 - 1), rows};
        probabilityStage = RowStage{lo(y0 - 2), rows};
        rawStage = RowStage{lo(y0 - 4), rows};
        rawRowBlurred.restart();
        aside.restart();
        tensor.restart();
        for (int k = 0; k < kScales; ++k) {
            ScaleRows& sc = scale[k];
            sc.made = first >> k;
            sc.rowBlurred.restart();
            sc.blurred.restart();
            sc.features.restart();
            if (k == 0) {
                sc.blurStage = RowStage{lo(y0 - 5), sc.rows};
                continue;
            }
            const BoundarySample s = boundaryUpsample(sc.rows, sc.cols, 1 << k, 0, lo(y0 - 4));
            const int top = int(s.i00 / size_t(sc.cols));
            sc.featureStage = RowStage{top, sc.rows};
            sc.blurStage = RowStage{lo(top - 1), sc.rows};
            coarse[k].have[0] = coarse[k].have[1] = -1;
        }
    }

    // The three planes of scale k's colour row r, in the buffer of its parity.
    void colourPlanes(int k, int r, float* planes[3])
    {
        float* row = scale[k].colour[r % 2].data();
        const size_t w = size_t(scale[k].cols);
        for (int p = 0; p < 3; ++p) planes[p] = row + size_t(p) * w;
    }

    // Colour row r of scale k, made in its buffer: blurred along the row, and reduced with the row
    // above it into the next scale's row when r is odd or the scale's last.
    void colourMade(int k, int r)
    {
        ScaleRows& sc = scale[k];
        float* c[3];
        colourPlanes(k, r, c);
        for (int p = 0; p < 3; ++p) blurRow(c[p], sc.rowBlurred.write(p, r), sc.cols);
        sc.made = r + 1;
        if (k + 1 == kScales || (r % 2 == 0 && r + 1 < sc.rows)) return;
        float* above[3];
        colourPlanes(k, r - r % 2, above);
        float* out[3];
        colourPlanes(k + 1, r / 2, out);
        for (int p = 0; p < 3; ++p) reduceRow(above[p], c[p], sc.cols, out[p], scale[k + 1].cols);
        colourMade(k + 1, r / 2);
    }

    // Reads pixel rows until scale k's colour row r is made.
    void colourUpTo(int k, int r)
    {
        while (scale[k].made <= r) {
            float* c[3];
            colourPlanes(0, nextPixelRow, c);
            colourRow(pixels + size_t(nextPixelRow) * stride, c[0], c[1], c[2], cols);
            colourMade(0, nextPixelRow++);
        }
    }

    // Row j of scale k blurred along the columns.
    void blurred(int k, int j)
    {
        ScaleRows& sc = scale[k];
        const auto clampRow = [&](int y) { return y < 0 ? 0 : (y >= sc.rows ? sc.rows - 1 : y); };
        colourUpTo(k, clampRow(j + 2));
        for (int p = 0; p < 3; ++p)
            blurColumn(sc.rowBlurred.read(p, clampRow(j - 2)), sc.rowBlurred.read(p, clampRow(j - 1)),
                       sc.rowBlurred.read(p, j), sc.rowBlurred.read(p, clampRow(j + 1)),
                       sc.rowBlurred.read(p, clampRow(j + 2)), sc.blurred.write(p, j), sc.cols);
    }

    // Scale k's gradient features of row y into lf and cf.
    void gradient(int k, int y, float* lf, float* cf)
    {
        ScaleRows& sc = scale[k];
        sc.blurStage.upTo(y + 1, [&](int j) { blurred(k, j); });
        const int up = y > 0 ? y - 1 : 0, down = y + 1 < sc.rows ? y + 1 : sc.rows - 1;
        RowRing& b = sc.blurred;
        const float *l = b.read(0, y), *lu = b.read(0, up), *ld = b.read(0, down);
        const float *ca = b.read(1, y), *au = b.read(1, up), *ad = b.read(1, down);
        const float *cb = b.read(2, y), *bu = b.read(2, up), *bd = b.read(2, down);
        const int n = sc.cols;
        gradientAt(0, l, lu, ld, ca, au, ad, cb, bu, bd, lf, cf, n);
        gradientInterior(l, lu, ld, ca, au, ad, cb, bu, bd, lf, cf, n);
        if (n > 1) gradientAt(n - 1, l, lu, ld, ca, au, ad, cb, bu, bd, lf, cf, n);
    }

    // The raw probability of full row y, blurred along the row.
    void rawRow(int y)
    {
        float* lf = lightFeature.data();
        float* cf = colourFeature.data();
        gradient(0, y, lf, cf);
        const float* top[kScales][2];
        const float* bottom[kScales][2];
        float fy[kScales];
        for (int k = 1; k < kScales; ++k) {
            ScaleRows& sc = scale[k];
            CoarseRows& c = coarse[k];
            const BoundarySample sample = boundaryUpsample(c.rows, c.cols, c.factor, 0, y);
            const int ty = int(sample.i00 / size_t(c.cols)), by = int(sample.i10 / size_t(c.cols));
            sc.featureStage.upTo(by, [&](int r) { gradient(k, r, sc.features.write(0, r), sc.features.write(1, r)); });
            int t = 0, u = 0;
            c.pair(ty, by, t, u, [&](int plane, int r) { return sc.features.read(plane, r); });
            top[k][0] = c.slot[t][0].data();
            top[k][1] = c.slot[t][1].data();
            bottom[k][0] = c.slot[u][0].data();
            bottom[k][1] = c.slot[u][1].data();
            fy[k] = sample.fy;
        }
        probabilityInterior(lf, cf, top[1][0], bottom[1][0], top[1][1], bottom[1][1], fy[1], top[2][0], bottom[2][0],
                            top[2][1], bottom[2][1], fy[2], top[3][0], bottom[3][0], top[3][1], bottom[3][1], fy[3],
                            raw.data(), cols);
        blurRow(raw.data(), rawRowBlurred.write(0, y), cols);
    }

    int clampRow(int y) const { return y < 0 ? 0 : (y >= rows ? rows - 1 : y); }

    // Where row y of the probability is: in the result when this thread writes it there (its own
    // rows, when the strip is the image), else aside.
    bool ownRow(int y) const { return y >= owned && y < end; }
    float* resultRow(int y) const { return probability + size_t(y) * size_t(imageCols); }
    const float* probabilityRow(int y) { return whole && ownRow(y) ? resultRow(y) : aside.read(0, y); }

    // A row of the strip's probability (or marks), its own columns stored in the result's row.
    template <typename T> void storeOwn(const T* row, T* result) const
    {
        std::copy(row + (strip.ownFrom - strip.from), row + (strip.ownTo - strip.from), result + strip.ownFrom);
    }

    // Probability row y: the raw rows around it blurred along the columns.
    void probabilityMade(int y)
    {
        rawStage.upTo(y + 2, [&](int r) { rawRow(r); });
        float* out = whole && ownRow(y) ? resultRow(y) : aside.write(0, y);
        blurColumn(rawRowBlurred.read(0, clampRow(y - 2)), rawRowBlurred.read(0, clampRow(y - 1)),
                   rawRowBlurred.read(0, y), rawRowBlurred.read(0, clampRow(y + 1)),
                   rawRowBlurred.read(0, clampRow(y + 2)), out, cols);
        if (!whole && ownRow(y)) storeOwn<float>(out, resultRow(y));
    }

    // The ridge tensor's sums along row t (boundaryProbabilityGradient's products).
    void tensorMade(int t)
    {
        probabilityStage.upTo(t + 1, [&](int y) { probabilityMade(y); });
        tensorRow(probabilityRow(t), probabilityRow(clampRow(t - 1)), probabilityRow(clampRow(t + 1)),
                  tensor.write(0, t), tensor.write(1, t), tensor.write(2, t), scratch.data(), cols);
    }

    // The marks of row y (boundaryMark of what boundarySuppress keeps).
    void marksMade(int y)
    {
        tensorStage.upTo(y + 1, [&](int t) { tensorMade(t); });
        const int u = clampRow(y - 1), d = clampRow(y + 1);
        const float* pr[3] = {probabilityRow(u), probabilityRow(y), probabilityRow(d)};
        const float* hr[3][3] = {{tensor.read(0, u), tensor.read(1, u), tensor.read(2, u)},
                                 {tensor.read(0, y), tensor.read(1, y), tensor.read(2, y)},
                                 {tensor.read(0, d), tensor.read(1, d), tensor.read(2, d)}};
        float* kept = keptRow.data();
        ridgeInterior(pr[0], pr[1], pr[2], hr[0][0], hr[0][1], hr[0][2], hr[1][0], hr[1][1], hr[1][2], hr[2][0],
                      hr[2][1], hr[2][2], kept, cols);
        uint8_t* result = marks + size_t(y) * size_t(imageCols);
        markRow(kept, pr, hr, markValues, whole ? result : markRowOf.data(), cols);
        if (!whole) storeOwn<uint8_t>(markRowOf.data(), result);
    }

    // The probability and the marks of full rows y0..y1 − 1. A chunk that continues the last one
    // first moves the rows that one made aside for its own ridges, now its own, into the result.
    void run(int y0, int y1)
    {
        if (y0 != ended) {
            start(y0);
            end = y1;
        } else {
            end = y1;
            for (int y = y0; y < probabilityStage.next && y < y1; ++y) {
                const float* row = aside.read(0, y);
                if (whole)
                    std::copy(row, row + cols, resultRow(y));
                else
                    storeOwn(row, resultRow(y));
            }
        }
        for (int y = y0; y < y1; ++y) marksMade(y);
        ended = y1;
    }
};
