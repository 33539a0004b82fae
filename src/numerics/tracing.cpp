// SPDX-License-Identifier: Apache-2.0
// The tracing of thin contours into curves: marks in the contours' own bytes (on a contour, the
// neighbour count, visited, part of a node), the nodes in row-major order, the curves from each
// node's pixels in turn, then the loops left; each pixel's point moved across the traced line to
// the image's step there, or to the probability's peak. Planes are row-major, rows × cols, no
// padding.
#include "numerics/tracing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The marks of a contour pixel, in its byte once the tracing has begun (0 off the contours).
constexpr std::uint8_t kOn = 0x80;      // on a contour
constexpr std::uint8_t kVisited = 0x40; // a curve passes through it (pixels of two neighbours)
constexpr std::uint8_t kNode = 0x20;    // belongs to a node
constexpr std::uint8_t kDegree = 0x0F;  // its neighbour count

// The eight directions, east first, then clockwise (y grows downwards); the odd ones diagonal.
constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

struct Grid {
    std::uint8_t* c;
    const float* p;
    int rows, cols;
    const gc::ImageView* image; // the photo the probability is of, or null
    bool refine;                // false: every point at its pixel's centre (the graph alone)

    std::size_t at(int x, int y) const { return std::size_t(y) * std::size_t(cols) + std::size_t(x); }
    bool on(int x, int y) const { return x >= 0 && y >= 0 && x < cols && y < rows && (c[at(x, y)] & kOn) != 0; }
    // Whether the pixel in direction d of (x, y), both on a contour, is its neighbour.
    bool linked(int x, int y, int d) const
    {
        const int nx = x + kDx[d], ny = y + kDy[d];
        if (!on(nx, ny)) return false;
        return (d & 1) == 0 || (!on(nx, y) && !on(x, ny));
    }
    int degree(std::size_t i) const { return c[i] & kDegree; }

    // The four pixel centres around (x, y), the point held inside the image, and its place
    // between them: bilinear sampling's corners and weights.
    struct Corners {
        int x0, y0, x1, y1;
        float fx, fy;
    };
    Corners corners(float x, float y) const
    {
        x = std::min(std::max(x, 0.0f), float(cols - 1));
        y = std::min(std::max(y, 0.0f), float(rows - 1));
        const int x0 = std::min(int(x), cols > 1 ? cols - 2 : 0), y0 = std::min(int(y), rows > 1 ? rows - 2 : 0);
        return {x0, y0, cols > 1 ? x0 + 1 : x0, rows > 1 ? y0 + 1 : y0, x - float(x0), y - float(y0)};
    }
    static float mix(float a, float b, float c, float d, float fx, float fy)
    {
        const float top = (1.0f - fx) * a + fx * b;
        const float bottom = (1.0f - fx) * c + fx * d;
        return (1.0f - fy) * top + fy * bottom;
    }
    // The probability at (x, y), bilinear between pixel centres.
    float sample(float x, float y) const
    {
        const Corners k = corners(x, y);
        return mix(p[at(k.x0, k.y0)], p[at(k.x1, k.y0)], p[at(k.x0, k.y1)], p[at(k.x1, k.y1)], k.fx, k.fy);
    }
    // The image's first three channels (or its one) at (x, y), bilinear between pixel centres;
    // returns the channel count.
    int colour(float x, float y, float out[3]) const
    {
        const Corners k = corners(x, y);
        const int channels = image->channels == 1 ? 1 : 3;
        const std::size_t step = std::size_t(image->channels);
        const std::uint8_t* r0 = image->data + std::size_t(k.y0) * image->row_stride;
        const std::uint8_t* r1 = image->data + std::size_t(k.y1) * image->row_stride;
        const std::uint8_t *a = r0 + std::size_t(k.x0) * step, *b = r0 + std::size_t(k.x1) * step;
        const std::uint8_t *c0 = r1 + std::size_t(k.x0) * step, *d = r1 + std::size_t(k.x1) * step;
        for (int ch = 0; ch < channels; ++ch)
            out[ch] = mix(float(a[ch]), float(b[ch]), float(c0[ch]), float(d[ch]), k.fx, k.fy);
        return channels;
    }
};

struct Pixel {
    int x, y;
};

// The image's step across the contour at (px, py) along the unit normal (nx, ny): the centroid,
// in pixels along the normal, of the image's change over a pixel (the length of the colour
// difference of the image sampled half a pixel ahead and half a pixel behind), taken every half
// pixel from 1 pixel behind to 1 ahead, over the part of it above half its largest. False where
// the largest change is under kStepFloor levels: no step to find there.
constexpr int kStepSamples = 5;
constexpr float kStepSpacing = 0.5f;
constexpr float kStepFloor = 12.0f;

bool imageStep(const Grid& g, float px, float py, float nx, float ny, float& s)
{
    float colours[kStepSamples + 2][3];
    int channels = 1;
    for (int k = 0; k < kStepSamples + 2; ++k) {
        const float t = kStepSpacing * float(k - (kStepSamples + 1) / 2);
        channels = g.colour(px + t * nx, py + t * ny, colours[k]);
    }
    float change[kStepSamples];
    float largest = 0.0f;
    for (int j = 0; j < kStepSamples; ++j) {
        float sum = 0.0f;
        for (int k = 0; k < channels; ++k) {
            const float d = colours[j + 2][k] - colours[j][k];
            sum = sum + d * d;
        }
        change[j] = std::sqrt(sum);
        largest = std::max(largest, change[j]);
    }
    if (!(largest >= kStepFloor)) return false;
    const float half = 0.5f * largest;
    float weights = 0.0f, moments = 0.0f;
    for (int j = 0; j < kStepSamples; ++j) {
        const float w = change[j] - half;
        if (!(w > 0.0f)) continue;
        weights = weights + w;
        moments = moments + kStepSpacing * float(j - kStepSamples / 2) * w;
    }
    s = moments / weights; // the largest sample's weight is half the largest, > 0
    return true;
}

// The point of chain[i]: the pixel moved along the normal of the chain there (from the pixels two
// before and two after it, or the chain's ends), by 1 pixel at most, to the image's step there
// when the image is given and has one (imageStep), or else to the top of the parabola through the
// probability one pixel behind, at and one pixel ahead of it, when the three make a peak.
void refined(const Grid& g, const std::vector<Pixel>& chain, std::size_t i, bool loop, float& px, float& py)
{
    const std::size_t n = chain.size();
    const Pixel& c = chain[i];
    px = float(c.x);
    py = float(c.y);
    if (!g.refine) return;
    Pixel before, after;
    if (loop) {
        before = chain[(i + n - 2) % n]; // a loop has three pixels or more
        after = chain[(i + 2) % n];
    } else {
        before = chain[i >= 2 ? i - 2 : 0];
        after = chain[std::min(i + 2, n - 1)];
    }
    const float tx = float(after.x - before.x), ty = float(after.y - before.y);
    const float norm = std::sqrt(tx * tx + ty * ty);
    if (!(norm > 0.0f)) return;
    const float nx = -ty / norm, ny = tx / norm;
    float s = 0.0f;
    if (g.image == nullptr || !imageStep(g, px, py, nx, ny, s)) {
        const float centre = g.p[g.at(c.x, c.y)];
        const float behind = g.sample(px - nx, py - ny);
        const float ahead = g.sample(px + nx, py + ny);
        const float curvature = behind - 2.0f * centre + ahead;
        if (!(curvature < 0.0f)) return;
        s = 0.5f * (behind - ahead) / curvature;
    }
    s = std::min(std::max(s, -1.0f), 1.0f);
    px = px + s * nx;
    py = py + s * ny;
}

// Squared distance from (x, y) to the segment a–b.
double segmentDistance2(double x, double y, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0.0 ? ((x - ax) * dx + (y - ay) * dy) / length2 : 0.0;
    t = std::min(std::max(t, 0.0), 1.0);
    const double ex = ax + t * dx - x, ey = ay + t * dy - y;
    return ex * ex + ey * ey;
}

// Marks in `keep` the points of xy (taken modulo count) between first and last (last > first) that
// Douglas and Peucker keep.
void keepBetween(const float* xy, std::int64_t count, std::int64_t first, std::int64_t last, double tolerance2,
                 std::vector<std::uint8_t>& keep)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> stack{{first, last}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (b - a < 2) continue;
        const float* pa = xy + 2 * (a % count);
        const float* pb = xy + 2 * (b % count);
        double farthest = -1.0;
        std::int64_t at = a;
        for (std::int64_t k = a + 1; k < b; ++k) {
            const float* q = xy + 2 * (k % count);
            const double d = segmentDistance2(q[0], q[1], pa[0], pa[1], pb[0], pb[1]);
            if (d > farthest) {
                farthest = d;
                at = k;
            }
        }
        if (farthest > tolerance2) {
            keep[size_t(at % count)] = 1;
            stack.push_back({at, b});
            stack.push_back({a, at});
        }
    }
}

// A curve as traced: its pixels, its points (x, y pairs), its nodes (−1 for a loop).
struct Traced {
    std::vector<Pixel> pixels;
    std::vector<float> xy;
    std::int32_t from = -1, to = -1;
    bool closed = false;
    bool alive = true;
    bool pruned = false; // dropped as a spur or a small loop (its pixels are not the graph's)
    std::size_t count = 0; // its pixels (the graph alone keeps `pixels` only for curves this short or
                           // shorter that pruning may take: kSmallLoop)
};

// One curve's points, simplified, with its length over them and its statistics over its pixels,
// appended to `out`.
void finishCurve(const Grid& g, const Traced& curve, float simplify, gc::Curves& out)
{
    double sum = 0.0;
    float least = 1.0f;
    for (const Pixel& c : curve.pixels) {
        const float v = g.p[g.at(c.x, c.y)];
        sum += double(v);
        least = std::min(least, v);
    }
    const std::int64_t first = out.offsets.back();
    out.points.insert(out.points.end(), curve.xy.begin(), curve.xy.end());
    std::int64_t count = std::int64_t(curve.xy.size() / 2);
    if (simplify > 0.0f) {
        count = simplifyPolyline(out.points.data() + 2 * first, count, curve.closed, simplify);
        out.points.resize(size_t(2 * (first + count)));
    }
    const float* xy = out.points.data() + 2 * first;
    double length = 0.0;
    for (std::int64_t k = 1; k < count; ++k) {
        const double dx = double(xy[2 * k]) - double(xy[2 * k - 2]), dy = double(xy[2 * k + 1]) - double(xy[2 * k - 1]);
        length += std::sqrt(dx * dx + dy * dy);
    }
    if (curve.closed && count > 1) {
        const double dx = double(xy[0]) - double(xy[2 * count - 2]), dy = double(xy[1]) - double(xy[2 * count - 1]);
        length += std::sqrt(dx * dx + dy * dy);
    }
    out.offsets.push_back(first + count);
    out.closed.push_back(curve.closed ? 1 : 0);
    out.length.push_back(float(length));
    out.mean_probability.push_back(float(sum / double(curve.pixels.size())));
    out.least_probability.push_back(least);
}

void reverse(Traced& c)
{
    std::reverse(c.pixels.begin(), c.pixels.end());
    const size_t n = c.xy.size() / 2;
    for (size_t k = 0; k < n / 2; ++k) {
        std::swap(c.xy[2 * k], c.xy[2 * (n - 1 - k)]);
        std::swap(c.xy[2 * k + 1], c.xy[2 * (n - 1 - k) + 1]);
    }
    std::swap(c.from, c.to);
}

// What thinning leaves at corners and crossings, made the graph it outlines: two junctions joined
// by a curve of kShort pixels or fewer become one (a crossing thinned to two junctions side by
// side), at that curve's middle (see below for more than two); a curve of kShort pixels or fewer from a junction to an
// end goes (a corner's spur), and so does one of kSmallLoop pixels or fewer from a node back to it (a hole of a
// pixel or two in the thinned line); then at every node where exactly two curves meet, they are joined
// into one (closed when both are the same curve). nodes holds x, y pairs.
constexpr size_t kShort = 5;
constexpr size_t kSmallLoop = 8;

void cleanUp(std::vector<Traced>& curves, std::vector<float>& nodes)
{
    const size_t nodeCount = nodes.size() / 2;
    std::vector<std::int32_t> degree(nodeCount, 0);
    for (const Traced& c : curves)
        if (c.alive && !c.closed) {
            degree[size_t(c.from)] += 1;
            degree[size_t(c.to)] += 1;
        }
    // Junctions joined by short curves, merged (each to the lowest node of its group).
    std::vector<std::int32_t> root(nodeCount);
    for (size_t k = 0; k < nodeCount; ++k) root[k] = std::int32_t(k);
    const auto find = [&](std::int32_t k) {
        while (root[size_t(k)] != k) k = root[size_t(k)] = root[size_t(root[size_t(k)])];
        return k;
    };
    bool merged = false;
    for (Traced& c : curves) {
        if (!c.alive || c.closed || c.from == c.to || c.count > kShort) continue;
        if (degree[size_t(c.from)] < 3 || degree[size_t(c.to)] < 3) continue;
        const std::int32_t a = find(c.from), b = find(c.to);
        c.alive = false;
        c.pruned = a == b; // a second short way between junctions already joined: a small hole
        degree[size_t(c.from)] -= 1;
        degree[size_t(c.to)] -= 1;
        if (a != b) root[size_t(std::max(a, b))] = std::min(a, b);
        merged = true;
    }
    if (merged) {
        std::vector<double> sx(nodeCount, 0.0), sy(nodeCount, 0.0), count(nodeCount, 0.0);
        for (size_t k = 0; k < nodeCount; ++k) {
            const size_t r = size_t(find(std::int32_t(k)));
            sx[r] += double(nodes[2 * k]);
            sy[r] += double(nodes[2 * k + 1]);
            count[r] += 1.0;
        }
        for (size_t k = 0; k < nodeCount; ++k)
            if (count[k] > 1.0) {
                nodes[2 * k] = float(sx[k] / count[k]);
                nodes[2 * k + 1] = float(sy[k] / count[k]);
            }
        // Two junctions merged over one short curve: the merged one at that curve's middle (the
        // crossing that thinning split). Else at the mean of its junctions, which can fall into a
        // hole between them: then it moves towards the nearest pixel of the short curves it
        // merged, to 1 pixel from it.
        std::vector<const Traced*> link(nodeCount, nullptr);
        for (const Traced& c : curves)
            if (!c.alive && !c.pruned && !c.closed && c.from >= 0 && c.from != c.to) link[size_t(find(c.from))] = &c;
        for (size_t k = 0; k < nodeCount; ++k)
            if (count[k] == 2.0 && link[k] != nullptr) {
                const std::vector<Pixel>& p = link[k]->pixels;
                const Pixel& a = p[(p.size() - 1) / 2];
                const Pixel& b = p[p.size() / 2];
                nodes[2 * k] = 0.5f * float(a.x + b.x);
                nodes[2 * k + 1] = 0.5f * float(a.y + b.y);
            }
        std::vector<double> nearest(nodeCount, -1.0), nearX(nodeCount, 0.0), nearY(nodeCount, 0.0);
        for (const Traced& c : curves) {
            if (c.alive || c.closed || c.from < 0 || c.from == c.to) continue;
            const size_t r = size_t(find(c.from));
            if (count[r] <= 1.0) continue;
            for (const Pixel& p : c.pixels) {
                const double dx = double(p.x) - double(nodes[2 * r]), dy = double(p.y) - double(nodes[2 * r + 1]);
                const double d2 = dx * dx + dy * dy;
                if (nearest[r] < 0.0 || d2 < nearest[r]) {
                    nearest[r] = d2;
                    nearX[r] = double(p.x);
                    nearY[r] = double(p.y);
                }
            }
        }
        for (size_t k = 0; k < nodeCount; ++k)
            if (nearest[k] > 1.0) {
                const double d = std::sqrt(nearest[k]);
                nodes[2 * k] = float(nearX[k] + (double(nodes[2 * k]) - nearX[k]) / d);
                nodes[2 * k + 1] = float(nearY[k] + (double(nodes[2 * k + 1]) - nearY[k]) / d);
            }
        for (size_t k = 0; k < nodeCount; ++k) {
            const size_t r = size_t(find(std::int32_t(k)));
            if (r != k) degree[r] += degree[k], degree[k] = 0;
        }
        for (Traced& c : curves) {
            if (!c.alive || c.closed) continue;
            c.from = find(c.from);
            c.to = find(c.to);
            // A curve keeps its point at the junction it ran to and goes on to the merged one,
            // so that it still covers the pixels between them.
            const float* to = &nodes[2 * size_t(c.to)];
            const float* from = &nodes[2 * size_t(c.from)];
            if (c.xy.empty()) continue; // the graph alone
            if (count[size_t(c.to)] > 1.0 && (c.xy[c.xy.size() - 2] != to[0] || c.xy.back() != to[1]))
                c.xy.insert(c.xy.end(), to, to + 2);
            if (count[size_t(c.from)] > 1.0 && (c.xy[0] != from[0] || c.xy[1] != from[1]))
                c.xy.insert(c.xy.begin(), from, from + 2);
        }
    }
    // Spurs, then joins, twice: a join can leave a short loop back to a node or a new spur.
    for (int round = 0; round < 2; ++round) {
    std::fill(degree.begin(), degree.end(), 0);
    for (const Traced& c : curves)
        if (c.alive && !c.closed) {
            degree[size_t(c.from)] += 1;
            degree[size_t(c.to)] += 1;
        }
    for (Traced& c : curves) {
        if (!c.alive || c.closed || c.count == 1) continue;
        if (c.from == c.to && c.count <= kSmallLoop) {
            // A few pixels that leave a node and come back to it.
            c.alive = false;
            c.pruned = true;
            degree[size_t(c.from)] -= 2;
            continue;
        }
        if (c.from == c.to || c.count > kShort) continue;
        const std::int32_t da = degree[size_t(c.from)], db = degree[size_t(c.to)];
        if (!((da == 1 && db >= 3) || (db == 1 && da >= 3))) continue;
        c.alive = false;
        c.pruned = true;
        degree[size_t(c.from)] -= 1;
        degree[size_t(c.to)] -= 1;
    }
    // Curves through nodes of two ends, joined: each node's ends, then the pairs.
    std::vector<std::vector<std::pair<size_t, int>>> at(nodeCount);
    for (size_t i = 0; i < curves.size(); ++i) {
        const Traced& c = curves[i];
        if (!c.alive || c.closed || c.count == 1) continue; // a lone pixel stays a node's
        at[size_t(c.from)].push_back({i, 0});
        at[size_t(c.to)].push_back({i, 1});
    }
    for (size_t v = 0; v < nodeCount; ++v) {
        if (at[v].size() != 2) continue;
        const size_t a = at[v][0].first, b = at[v][1].first;
        if (a == b) {
            // A loop through a node of its own: closed at the node.
            Traced& c = curves[a];
            c.closed = true;
            c.from = c.to = -1;
            if (!c.xy.empty()) c.xy.resize(c.xy.size() - 2);
            at[v].clear();
            continue;
        }
        Traced& A = curves[a];
        Traced& B = curves[b];
        if (at[v][0].second == 0) reverse(A); // A ends at v
        if (at[v][1].second == 1) reverse(B); // B starts at v
        A.pixels.insert(A.pixels.end(), B.pixels.begin(), B.pixels.end());
        A.count += B.count;
        if (!B.xy.empty()) A.xy.insert(A.xy.end(), B.xy.begin() + 2, B.xy.end());
        A.to = B.to;
        B.alive = false;
        std::vector<Pixel>().swap(B.pixels);
        std::vector<float>().swap(B.xy);
        at[v].clear();
        // A's far end is its start now; B's far end is A's end.
        for (auto& e : at[size_t(A.from)])
            if (e.first == a) e.second = 0;
        for (auto& e : at[size_t(A.to)])
            if (e.first == b) e = {a, 1};
        if (A.from == A.to && at[size_t(A.from)].size() == 2) {
            A.closed = true;
            at[size_t(A.from)].clear();
            A.from = A.to = -1;
            if (!A.xy.empty()) A.xy.resize(A.xy.size() - 2);
        }
    }
    }
}

} // namespace

std::int64_t simplifyPolyline(float* xy, std::int64_t count, bool closed, float tolerance)
{
    if (count < 3) return count;
    const double tolerance2 = double(tolerance) * double(tolerance);
    std::vector<std::uint8_t> keep(size_t(count), 0);
    keep[0] = 1;
    if (closed) {
        // Split at the point farthest from the first: two open halves, the second back to the first.
        double farthest = -1.0;
        std::int64_t at = 1;
        for (std::int64_t k = 1; k < count; ++k) {
            const double dx = double(xy[2 * k]) - double(xy[0]), dy = double(xy[2 * k + 1]) - double(xy[1]);
            const double d = dx * dx + dy * dy;
            if (d > farthest) {
                farthest = d;
                at = k;
            }
        }
        keep[size_t(at)] = 1;
        keepBetween(xy, count, 0, at, tolerance2, keep);
        keepBetween(xy, count, at, count, tolerance2, keep);
    } else {
        keep[size_t(count - 1)] = 1;
        keepBetween(xy, count, 0, count - 1, tolerance2, keep);
    }
    std::int64_t kept = 0;
    for (std::int64_t k = 0; k < count; ++k)
        if (keep[size_t(k)]) {
            xy[2 * kept] = xy[2 * k];
            xy[2 * kept + 1] = xy[2 * k + 1];
            ++kept;
        }
    return kept;
}

namespace {

constexpr int kPruneRounds = 4;

// The graph of g's contours, cleaned up: its curves (alive or not) and the positions of its nodes,
// with out's point fields as scratch.
void traceGraph(const Grid& g, gc::Curves& out, std::vector<Traced>& traced, std::vector<float>& nodes)
{
    std::uint8_t* contours = g.c;
    const int rows = g.rows, cols = g.cols;
    const std::size_t n = std::size_t(rows) * std::size_t(cols);
    out.points.clear();
    out.offsets.assign(1, 0);
    out.closed.clear();
    out.ends.clear();
    out.nodes.clear();
    out.node_degree.clear();
    out.length.clear();
    out.mean_probability.clear();
    out.least_probability.clear();

    // The contour pixels in row-major order (an image has fewer than 2^32 pixels), then their
    // neighbour counts; the passes below visit these, not the plane.
    std::vector<std::uint32_t> on;
    for (std::size_t i = 0; i < n; ++i) {
        // Eight bytes at a time while none is 0 (most of the plane): all become 0.
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, contours + i, 8);
            if (((word - kOnes) & ~word & kHighs) != 0) break;
            std::memset(contours + i, 0, 8);
            i += 8;
        }
        if (i == n) break;
        if (contours[i] == 0) {
            contours[i] = kOn;
            on.push_back(std::uint32_t(i));
        } else {
            contours[i] = 0;
        }
    }
    // A pixel's neighbour count from which of its eight neighbours are on a contour (bit d for
    // direction d): a side neighbour counts, a corner one when neither side pixel beside it is on.
    static const std::array<std::uint8_t, 256> kDegrees = [] {
        std::array<std::uint8_t, 256> t{};
        for (int m = 0; m < 256; ++m) {
            int degree = 0;
            for (int d = 0; d < 8; ++d) {
                const bool here = (m >> d) & 1, before = (m >> ((d + 7) % 8)) & 1, after = (m >> ((d + 1) % 8)) & 1;
                degree += here && ((d & 1) == 0 || (!before && !after));
            }
            t[std::size_t(m)] = std::uint8_t(degree);
        }
        return t;
    }();
    const std::ptrdiff_t offsets[8] = {1, cols + 1, cols, cols - 1, -1, -cols - 1, -cols, -cols + 1};
    for (const std::uint32_t i : on) {
        const int x = int(i % std::uint32_t(cols)), y = int(i / std::uint32_t(cols));
        int mask = 0;
        if (x > 0 && y > 0 && x + 1 < cols && y + 1 < rows) {
            for (int d = 0; d < 8; ++d) mask |= int((contours[std::ptrdiff_t(i) + offsets[d]] & kOn) != 0) << d;
        } else {
            for (int d = 0; d < 8; ++d) mask |= int(g.on(x + kDx[d], y + kDy[d])) << d;
        }
        contours[i] = std::uint8_t(contours[i] | kDegrees[std::size_t(mask)]);
    }

    // Nodes in row-major order of their first pixel; a junction's pixels (8-connected pixels of
    // three or more neighbours) found by a flood, then put in row-major order.
    std::vector<std::size_t> nodePixels;    // every node's pixels, node by node
    std::vector<std::size_t> nodeStart{0};  // where each node's pixels start in nodePixels
    std::vector<std::size_t> stack;
    for (const std::size_t i : on) {
        const std::uint8_t c = contours[i];
        if ((c & kNode) || (c & kDegree) == 2) continue;
        const std::size_t begin = nodePixels.size();
        contours[i] |= kNode;
        nodePixels.push_back(i);
        if ((c & kDegree) >= 3) {
            stack.push_back(i);
            while (!stack.empty()) {
                const std::size_t j = stack.back();
                stack.pop_back();
                const int x = int(j % std::size_t(cols)), y = int(j / std::size_t(cols));
                for (int d = 0; d < 8; ++d) {
                    const int nx = x + kDx[d], ny = y + kDy[d];
                    if (!g.on(nx, ny)) continue;
                    const std::size_t k = g.at(nx, ny);
                    if ((contours[k] & kNode) || g.degree(k) < 3) continue;
                    contours[k] |= kNode;
                    nodePixels.push_back(k);
                    stack.push_back(k);
                }
            }
            std::sort(nodePixels.begin() + std::ptrdiff_t(begin), nodePixels.end());
        }
        double sx = 0.0, sy = 0.0;
        for (std::size_t k = begin; k < nodePixels.size(); ++k) {
            sx += double(nodePixels[k] % std::size_t(cols));
            sy += double(nodePixels[k] / std::size_t(cols));
        }
        const double count = double(nodePixels.size() - begin);
        out.nodes.push_back(float(sx / count));
        out.nodes.push_back(float(sy / count));
        out.node_degree.push_back(0);
        nodeStart.push_back(nodePixels.size());
    }
    const std::int32_t nodeCount = std::int32_t(out.node_degree.size());
    // Each node pixel's node, looked up by pixel index.
    std::vector<std::pair<std::size_t, std::int32_t>> nodeOf;
    nodeOf.reserve(nodePixels.size());
    for (std::int32_t k = 0; k < nodeCount; ++k)
        for (std::size_t j = nodeStart[size_t(k)]; j < nodeStart[size_t(k) + 1]; ++j) nodeOf.push_back({nodePixels[j], k});
    std::sort(nodeOf.begin(), nodeOf.end());
    const auto nodeAt = [&](std::size_t i) {
        return std::lower_bound(nodeOf.begin(), nodeOf.end(), std::make_pair(i, std::int32_t(-1)))->second;
    };

    std::vector<Pixel> chain;
    // The curve of `chain`, its ends at nodes `from` and `to`. A junction's point is the
    // junction's; an end's is its pixel's, refined.
    const auto emit = [&](std::int32_t from, std::int32_t to) {
        traced.emplace_back();
        Traced& curve = traced.back();
        curve.count = chain.size();
        if (g.refine || chain.size() <= kSmallLoop) curve.pixels = chain;
        curve.from = from;
        curve.to = to;
        const std::size_t last = chain.size() - 1;
        for (std::size_t i = 0; i <= last; ++i) {
            const std::int32_t node = i == 0 ? from : (i == last ? to : -1);
            float px, py;
            if (node >= 0 && g.degree(g.at(chain[i].x, chain[i].y)) >= 3) {
                px = out.nodes[2 * size_t(node)];
                py = out.nodes[2 * size_t(node) + 1];
            } else {
                refined(g, chain, i, false, px, py);
                if (node >= 0) {
                    out.nodes[2 * size_t(node)] = px;
                    out.nodes[2 * size_t(node) + 1] = py;
                }
            }
            if (!g.refine) continue; // the graph alone: no points
            curve.xy.push_back(px);
            curve.xy.push_back(py);
        }
    };

    for (std::int32_t k = 0; k < nodeCount; ++k) {
        const std::size_t begin = nodeStart[size_t(k)], end = nodeStart[size_t(k) + 1];
        if (end - begin == 1 && g.degree(nodePixels[begin]) == 0) {
            const std::size_t i = nodePixels[begin];
            chain.assign(1, Pixel{int(i % std::size_t(cols)), int(i / std::size_t(cols))});
            emit(k, k);
            continue;
        }
        for (std::size_t j = begin; j < end; ++j) {
            const std::size_t i = nodePixels[j];
            const int x = int(i % std::size_t(cols)), y = int(i / std::size_t(cols));
            for (int d = 0; d < 8; ++d) {
                if (!g.linked(x, y, d)) continue;
                const int qx = x + kDx[d], qy = y + kDy[d];
                const std::size_t q = g.at(qx, qy);
                if (contours[q] & kNode) {
                    // Two node pixels side by side: one curve of two points, once.
                    const std::int32_t m = nodeAt(q);
                    if (m == k || q < i) continue;
                    chain.assign({Pixel{x, y}, Pixel{qx, qy}});
                    emit(k, m);
                    continue;
                }
                if (contours[q] & kVisited) continue;
                chain.assign({Pixel{x, y}, Pixel{qx, qy}});
                contours[q] |= kVisited;
                Pixel prev{x, y}, cur{qx, qy};
                bool reached = false;
                while (!reached) {
                    bool moved = false;
                    for (int e = 0; e < 8 && !moved; ++e) {
                        if (!g.linked(cur.x, cur.y, e)) continue;
                        const Pixel next{cur.x + kDx[e], cur.y + kDy[e]};
                        if (next.x == prev.x && next.y == prev.y) continue;
                        const std::size_t t = g.at(next.x, next.y);
                        if (!(contours[t] & kNode) && (contours[t] & kVisited)) continue;
                        chain.push_back(next);
                        prev = cur;
                        cur = next;
                        moved = true;
                        if (contours[t] & kNode) reached = true;
                        else contours[t] |= kVisited;
                    }
                    if (!moved) break; // cannot happen on a pixel of two neighbours; kept as a guard
                }
                const Pixel& tail = chain.back();
                const std::size_t t = g.at(tail.x, tail.y);
                if (!(contours[t] & kNode)) continue;
                const std::int32_t m = nodeAt(t);
                // A pixel or two that leave a junction and come straight back to it belong to it:
                // no curve (and pruning removes them).
                if (m == k && chain.size() <= 4) {
                    traced.emplace_back();
                    traced.back().pixels = chain;
                    traced.back().count = chain.size();
                    traced.back().alive = false;
                    traced.back().pruned = true;
                    continue;
                }
                emit(k, m);
            }
        }
    }

    // Loops: pixels of two neighbours that no curve from a node reached.
    for (const std::size_t i : on) {
        const std::uint8_t c = contours[i];
        if (c & (kVisited | kNode)) continue;
        const Pixel start{int(i % std::size_t(cols)), int(i / std::size_t(cols))};
        chain.assign(1, start);
        contours[i] |= kVisited;
        Pixel prev{-2, -2}, cur = start;
        for (;;) {
            bool moved = false, closedUp = false;
            for (int e = 0; e < 8 && !moved; ++e) {
                if (!g.linked(cur.x, cur.y, e)) continue;
                const Pixel next{cur.x + kDx[e], cur.y + kDy[e]};
                if (next.x == prev.x && next.y == prev.y) continue;
                if (next.x == start.x && next.y == start.y) {
                    if (chain.size() > 2) closedUp = moved = true;
                    continue;
                }
                const std::size_t t = g.at(next.x, next.y);
                if (contours[t] & kVisited) continue;
                contours[t] |= kVisited;
                chain.push_back(next);
                prev = cur;
                cur = next;
                moved = true;
            }
            if (closedUp || !moved) break;
        }
        traced.emplace_back();
        Traced& curve = traced.back();
        curve.count = chain.size();
        if (g.refine || chain.size() <= kSmallLoop) curve.pixels = chain;
        curve.closed = true;
        for (std::size_t k = 0; g.refine && k < chain.size(); ++k) {
            float px, py;
            refined(g, chain, k, true, px, py);
            curve.xy.push_back(px);
            curve.xy.push_back(py);
        }
    }

    nodes.swap(out.nodes);
    out.node_degree.clear();
    cleanUp(traced, nodes);
}

} // namespace

void traceCurves(std::uint8_t* contours, const float* probability, int rows, int cols, float simplify,
                 gc::Curves& out, const gc::ImageView* image)
{
    const Grid g{contours, probability, rows, cols, image, true};
    std::vector<Traced> traced;
    std::vector<float> nodes;
    traceGraph(g, out, traced, nodes);
    // The nodes that still hold a curve numbered in order, then the curves.
    std::vector<std::int32_t> number(nodes.size() / 2, -1);
    for (const Traced& c : traced)
        if (c.alive && !c.closed) number[size_t(c.from)] = number[size_t(c.to)] = 0;
    for (size_t k = 0; k < number.size(); ++k)
        if (number[k] == 0) {
            number[k] = std::int32_t(out.node_degree.size());
            out.nodes.push_back(nodes[2 * k]);
            out.nodes.push_back(nodes[2 * k + 1]);
            out.node_degree.push_back(0);
        }
    for (const Traced& c : traced) {
        if (!c.alive) continue;
        const std::int32_t from = c.closed ? -1 : number[size_t(c.from)], to = c.closed ? -1 : number[size_t(c.to)];
        out.ends.push_back(from);
        out.ends.push_back(to);
        if (!c.closed) {
            out.node_degree[size_t(from)] += 1;
            out.node_degree[size_t(to)] += 1;
        }
        finishCurve(g, c, simplify, out);
    }
}

std::vector<std::uint32_t> pruneContours(std::uint8_t* contours, int rows, int cols, std::uint8_t off)
{
    std::vector<std::uint32_t> gone;
    // A removal can change the neighbours of the pixels beside it and leave a new spur: again
    // while a round removes something, a few rounds at most.
    const std::size_t n = std::size_t(rows) * std::size_t(cols);
    std::vector<std::uint8_t> marks;
    gc::Curves scratch;
    std::vector<Traced> traced;
    std::vector<float> nodes;
    for (int round = 0; round < kPruneRounds; ++round) {
        marks.assign(contours, contours + n);
        const Grid g{marks.data(), nullptr, rows, cols, nullptr, false};
        traced.clear();
        nodes.clear();
        traceGraph(g, scratch, traced, nodes);
        bool removed = false;
        for (const Traced& c : traced) {
            if (!c.pruned) continue;
            for (const Pixel& p : c.pixels) {
                const std::size_t i = g.at(p.x, p.y);
                if (g.degree(i) >= 3 || contours[i] == off) continue;
                contours[i] = off;
                gone.push_back(std::uint32_t(i));
                removed = true;
            }
        }
        if (!removed) break;
    }
    return gone;
}
