// SPDX-License-Identifier: Apache-2.0
// The boundary scorer's pixel work: matching, suppression, and the thinning of numerics/thinning.h
// (see boundary_score.h). Maps are row-major without row padding; the thinning and the matching
// read a map through a copy framed
// by max(1, floor(radius)) empty pixels on every side, so that a pixel's neighbours within the radius
// lie at fixed offsets from it.
#include "score/boundary_score.h"

#include "numerics/thinning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace score {
namespace {

// One annotator's part of the matching: the pairs (predicted pixel, true pixel) within reach,
// the greedy matching and the flow network that completes it. Reused across annotators and maps.
struct Matcher {
    // The pairs: predicted pixel (index among the map's predicted pixels) and true pixel (an id
    // in order of discovery), grouped by predicted pixel, each pixel's nearest first.
    std::vector<std::int32_t> pairRow, pairColumn;
    std::vector<std::int64_t> columnPosition;  // id -> position in the framed image
    std::vector<std::int32_t> columnAt;        // framed position -> id, or -1
    // Predicted pixels with pairs, in order, and where their pairs begin (one more entry).
    std::vector<std::int32_t> rowPixel;
    std::vector<std::int64_t> rowBegin;
    // Greedy matching.
    std::vector<std::int32_t> rowMatch, columnMatch, columnRound;
    std::vector<std::int64_t> rowNext;
    // Augmenting paths: each row's pairs in raster order of the true pixels, the current
    // matching both ways, the connected parts, and per phase the levels, each row's
    // place in its pairs and the nodes known to lead nowhere.
    struct Node {
        std::int32_t mate;   // the node matched to it, or -1
        std::int32_t level;  // -1 outside the phase's levels, kDead once it leads nowhere
    };
    static constexpr std::int32_t kDead = -2;
    std::vector<std::int32_t> part, freeRows, queue, path;
    std::vector<Node> rowNode, columnNode;
    std::vector<std::int64_t> rowPlace;

    // Matches one annotator (bit `bit` of `bits`); marks the predicted pixels matched in `matched`
    // and returns how many pairs the matching has.
    std::int64_t match(const std::vector<std::int32_t>& candidateRow, const std::vector<std::int64_t>& candidatePosition,
                       std::int64_t truePixels, std::vector<std::uint8_t>& matched);

private:
    std::int64_t greedy();
    std::int64_t augment(std::int64_t greedyPairs, std::vector<std::uint8_t>& matched);
    std::int64_t solvePart(const std::int32_t* starts, std::size_t count);
    bool findPath(std::int32_t start, std::int32_t sinkLevel);
};

std::int64_t Matcher::match(const std::vector<std::int32_t>& candidateRow,
                            const std::vector<std::int64_t>& candidatePosition, std::int64_t truePixels,
                            std::vector<std::uint8_t>& matched)
{
    pairRow.clear();
    pairColumn.clear();
    columnPosition.clear();
    pairRow.reserve(candidateRow.size());
    pairColumn.reserve(candidateRow.size());
    for (std::size_t i = 0; i < candidateRow.size(); ++i) {
        const std::int64_t position = candidatePosition[i];
        std::int32_t& id = columnAt[std::size_t(position)];
        if (id < 0) {
            id = std::int32_t(columnPosition.size());
            columnPosition.push_back(position);
        }
        pairRow.push_back(candidateRow[i]);
        pairColumn.push_back(id);
    }
    for (const std::int64_t position : columnPosition) columnAt[std::size_t(position)] = -1;
    if (pairRow.empty()) return 0;

    rowPixel.clear();
    rowBegin.clear();
    for (std::size_t i = 0; i < pairRow.size(); ++i) {
        if (i == 0 || pairRow[i] != pairRow[i - 1]) {
            rowPixel.push_back(pairRow[i]);
            rowBegin.push_back(std::int64_t(i));
        }
    }
    rowBegin.push_back(std::int64_t(pairRow.size()));
    // Pairs now name their predicted pixel by its place among those with pairs.
    for (std::size_t r = 0; r + 1 < rowBegin.size(); ++r)
        for (std::int64_t i = rowBegin[r]; i < rowBegin[r + 1]; ++i) pairRow[std::size_t(i)] = std::int32_t(r);

    const std::int64_t pairs = greedy();
    const std::int64_t rows = std::int64_t(rowPixel.size());
    bool freeRow = false;
    for (std::int64_t r = 0; r < rows && !freeRow; ++r) freeRow = rowMatch[std::size_t(r)] < 0;
    if (!freeRow || pairs >= truePixels) {
        for (std::int64_t r = 0; r < rows; ++r)
            if (rowMatch[std::size_t(r)] >= 0) matched[std::size_t(rowPixel[std::size_t(r)])] = 1;
        return pairs;
    }
    return augment(pairs, matched);
}

// Rounds of proposals: every free predicted pixel proposes to its nearest true pixel that was
// free when the round began; a true pixel takes the first pixel (in raster order) proposing.
std::int64_t Matcher::greedy()
{
    const std::size_t rows = rowPixel.size(), columns = columnPosition.size();
    rowMatch.assign(rows, -1);
    rowNext.assign(rowBegin.begin(), rowBegin.end() - 1);
    columnMatch.assign(columns, -1);
    columnRound.assign(columns, -1);
    std::int64_t pairs = 0;
    for (int round = 0; round < 8; ++round) {
        bool proposed = false;
        for (std::size_t r = 0; r < rows; ++r) {
            if (rowMatch[r] >= 0) continue;
            std::int64_t& next = rowNext[r];
            const std::int64_t end = rowBegin[r + 1];
            // True pixels taken in an earlier round stay taken.
            while (next < end && columnMatch[std::size_t(pairColumn[std::size_t(next)])] >= 0
                   && columnRound[std::size_t(pairColumn[std::size_t(next)])] != round)
                ++next;
            if (next == end) continue;
            proposed = true;
            const std::size_t c = std::size_t(pairColumn[std::size_t(next)]);
            if (columnRound[c] == round) continue;  // taken in this round by an earlier pixel
            rowMatch[r] = std::int32_t(c);
            columnMatch[c] = std::int32_t(r);
            columnRound[c] = round;
            ++pairs;
        }
        if (!proposed) break;
    }
    return pairs;
}

// Completes the greedy matching with augmenting paths, as Dinic's method finds them in the
// residual network of the matching: source -> free predicted pixels (rows) in raster order; a row
// -> each true pixel (column) of its pairs that is not matched to it, in raster order of the
// columns; a matched column -> its row; a free column -> sink. Each phase takes the levels by
// breadth-first search from the source and then, row after free row, augments along the first
// shortest path a depth-first search finds, each node resuming at the edge it stopped at. A
// column has one edge out in that network (to its row, or to the sink), so it is followed
// directly; the edges of the network are not stored.
std::int64_t Matcher::augment(std::int64_t greedyPairs, std::vector<std::uint8_t>& matched)
{
    const std::int32_t rows = std::int32_t(rowPixel.size()), columns = std::int32_t(columnPosition.size());
    rowNode.resize(std::size_t(rows));
    for (std::int32_t r = 0; r < rows; ++r) rowNode[std::size_t(r)] = Node{rowMatch[std::size_t(r)], -1};
    columnNode.resize(std::size_t(columns));
    for (std::int32_t c = 0; c < columns; ++c) columnNode[std::size_t(c)] = Node{columnMatch[std::size_t(c)], -1};

    // An augmenting path never leaves the connected part of the graph it starts in, and the
    // phases in one part depend on that part alone (its shortest path is its own, and a phase
    // whose paths are longer leaves it as it is), so each part is solved on its own, its free
    // rows in their order: the same paths, without searching, phase after phase, the parts that
    // have none left. Rows are nodes 0..R-1 of the parts, columns R..R+C-1.
    part.resize(std::size_t(rows) + std::size_t(columns));
    for (std::size_t n = 0; n < part.size(); ++n) part[n] = std::int32_t(n);
    const auto find = [this](std::int32_t n) {
        while (part[std::size_t(n)] != n) {
            part[std::size_t(n)] = part[std::size_t(part[std::size_t(n)])];
            n = part[std::size_t(n)];
        }
        return n;
    };
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int64_t e = rowBegin[std::size_t(r)]; e < rowBegin[std::size_t(r) + 1]; ++e) {
            const std::int32_t a = find(r), b = find(rows + pairColumn[std::size_t(e)]);
            if (a != b) part[std::size_t(std::max(a, b))] = std::min(a, b);
        }
    }
    std::vector<std::uint8_t> endsFree(part.size(), 0);
    for (std::int32_t c = 0; c < columns; ++c)
        if (columnNode[std::size_t(c)].mate < 0) endsFree[std::size_t(find(rows + c))] = 1;
    std::vector<std::pair<std::int32_t, std::int32_t>> starts;  // (part, free row) in row order
    for (std::int32_t r = 0; r < rows; ++r)
        if (rowNode[std::size_t(r)].mate < 0 && endsFree[std::size_t(find(r))]) starts.emplace_back(find(r), r);
    std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The rows of those parts take their columns in raster order.
    std::vector<std::uint8_t> open(part.size(), 0);
    for (const auto& start : starts) open[std::size_t(start.first)] = 1;
    for (std::int32_t r = 0; r < rows; ++r) {
        if (!open[std::size_t(find(r))]) continue;
        std::sort(pairColumn.begin() + rowBegin[std::size_t(r)], pairColumn.begin() + rowBegin[std::size_t(r) + 1],
                  [this](std::int32_t a, std::int32_t b) {
                      return columnPosition[std::size_t(a)] < columnPosition[std::size_t(b)];
                  });
    }

    rowPlace.resize(std::size_t(rows));
    queue.resize(std::size_t(rows) + std::size_t(columns));
    std::int64_t pairs = greedyPairs;
    for (std::size_t i = 0; i < starts.size();) {
        std::size_t j = i;
        freeRows.clear();
        while (j < starts.size() && starts[j].first == starts[i].first) freeRows.push_back(starts[j++].second);
        i = j;
        pairs += solvePart(freeRows.data(), freeRows.size());
    }
    for (std::int32_t r = 0; r < rows; ++r)
        if (rowNode[std::size_t(r)].mate >= 0) matched[std::size_t(rowPixel[std::size_t(r)])] = 1;
    return pairs;
}

// The phases of one part, given its free rows in order; returns the number of paths augmented.
std::int64_t Matcher::solvePart(const std::int32_t* starts, std::size_t count)
{
    const std::int32_t rows = std::int32_t(rowPixel.size());
    Node* const rowAt = rowNode.data();
    Node* const columnAt = columnNode.data();
    std::int64_t found = 0;
    while (true) {
        // Levels by breadth-first search: the free rows 1, then one more a step; the search stops
        // at the first free column taken from the queue, whose level + 1 is the sink's. The
        // levels are the distances from the source wherever they are below the sink's.
        std::size_t end = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t r = starts[i];
            if (rowAt[r].mate >= 0) continue;
            rowAt[r].level = 1;
            queue[end++] = r;
        }
        std::int32_t sinkLevel = -1;
        for (std::size_t start = 0; start < end && sinkLevel < 0; ++start) {
            const std::int32_t node = queue[start];
            if (node < rows) {
                const std::int32_t next = rowAt[node].level + 1;
                for (std::int64_t e = rowBegin[std::size_t(node)]; e < rowBegin[std::size_t(node) + 1]; ++e) {
                    Node& column = columnAt[pairColumn[std::size_t(e)]];
                    if (column.level < 0 && column.mate != node) {
                        column.level = next;
                        queue[end++] = rows + pairColumn[std::size_t(e)];
                    }
                }
            } else {
                const Node& column = columnAt[node - rows];
                if (column.mate < 0) {
                    sinkLevel = column.level + 1;
                } else if (rowAt[column.mate].level < 0) {
                    rowAt[column.mate].level = column.level + 1;
                    queue[end++] = column.mate;
                }
            }
        }
        if (sinkLevel > 0) {
            for (std::size_t q = 0; q < end; ++q)
                if (queue[q] < rows) rowPlace[std::size_t(queue[q])] = rowBegin[std::size_t(queue[q])];
            for (std::size_t i = 0; i < count; ++i) {
                const std::int32_t r = starts[i];
                if (rowAt[r].mate < 0 && rowAt[r].level == 1 && findPath(r, sinkLevel)) ++found;
            }
        }
        for (std::size_t q = 0; q < end; ++q) {
            const std::int32_t node = queue[q];
            (node < rows ? rowAt[node] : columnAt[node - rows]).level = -1;
        }
        if (sinkLevel < 0) return found;
    }
}

// The depth-first search from one free row in the level graph: a row tries its columns from
// where it stopped, a column leads to its row or, free at the level below the sink's, to the
// sink; a node found to lead nowhere is not entered again in the phase. On reaching the sink the
// path's columns take the rows before them. Returns whether it augmented.
bool Matcher::findPath(std::int32_t start, std::int32_t sinkLevel)
{
    Node* const rowAt = rowNode.data();
    Node* const columnAt = columnNode.data();
    path.clear();
    path.push_back(start);
    while (!path.empty()) {
        const std::int32_t r = path.back();
        const std::int32_t next = rowAt[r].level + 1;
        std::int64_t& place = rowPlace[std::size_t(r)];
        const std::int64_t end = rowBegin[std::size_t(r) + 1];
        bool descended = false;
        for (; place < end; ++place) {
            Node& column = columnAt[pairColumn[std::size_t(place)]];
            if (column.level != next || column.mate == r) continue;
            if (column.mate < 0) {
                if (next + 1 == sinkLevel) {
                    // Augment: each column on the path takes the row before it.
                    std::int32_t c = pairColumn[std::size_t(place)];
                    for (std::size_t k = path.size(); k-- > 0;) {
                        const std::int32_t row = path[k];
                        const std::int32_t previous = rowAt[row].mate;
                        rowAt[row].mate = c;
                        columnAt[c].mate = row;
                        c = previous;
                    }
                    return true;
                }
                column.level = kDead;
                continue;
            }
            if (rowAt[column.mate].level != next + 1 || next + 1 >= sinkLevel) {
                column.level = kDead;
                continue;
            }
            path.push_back(column.mate);
            descended = true;
            break;
        }
        if (descended) continue;
        // The row leads nowhere: so does the column that led to it; its parent tries its next.
        rowAt[r].level = kDead;
        path.pop_back();
        if (!path.empty()) {
            std::int64_t& parentPlace = rowPlace[std::size_t(path.back())];
            columnAt[pairColumn[std::size_t(parentPlace)]].level = kDead;
            ++parentPlace;
        }
    }
    return false;
}

// Index into [0, n) of i reflected at the borders, the border pixel repeated (…, 1, 0, 0, 1, …).
int reflect(int i, int n)
{
    const int period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - 1 - i;
}

// The derivative along a line of n values at stride `step`: central differences inside, one-sided
// at both ends, 0 for a single value.
void derivative(const double* in, double* out, int n, std::int64_t step, int lines, std::int64_t lineStep)
{
    for (int l = 0; l < lines; ++l) {
        const double* a = in + l * lineStep;
        double* d = out + l * lineStep;
        if (n == 1) {
            d[0] = 0.0;
            continue;
        }
        d[0] = a[step] - a[0];
        for (int i = 1; i < n - 1; ++i) d[i * step] = (a[(i + 1) * step] - a[(i - 1) * step]) / 2.0;
        d[(n - 1) * step] = a[(n - 1) * step] - a[(n - 2) * step];
    }
}

} // namespace

std::vector<std::pair<int, int>> matchingOffsets(double radius)
{
    const int reach = int(std::floor(radius));
    std::vector<std::pair<int, int>> offsets;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx)
            if (double(dy * dy + dx * dx) <= radius * radius) offsets.emplace_back(dy, dx);
    std::stable_sort(offsets.begin(), offsets.end(), [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
        return a.first * a.first + a.second * a.second < b.first * b.first + b.second * b.second;
    });
    return offsets;
}

void levelCounts(const double* levels, int rows, int cols, const double* cuts, int cutCount,
                 const std::uint8_t* annotations, int annotators, double radius, bool thinning, Counts* out)
{
    if (rows <= 0 || cols <= 0 || annotators <= 0 || !(radius > 0) || !std::isfinite(radius))
        throw std::invalid_argument("levelCounts: a map, at least one annotation and a positive radius");
    const std::vector<std::pair<int, int>> offsetPairs = matchingOffsets(radius);
    // One frame for the thinning (one empty pixel around the map) and the matching (`reach`).
    const int margin = std::max(1, int(std::floor(radius)));
    const std::int64_t width = std::int64_t(cols) + 2 * std::int64_t(margin);
    const std::int64_t framed = (std::int64_t(rows) + 2 * std::int64_t(margin)) * width;
    std::vector<std::int64_t> offsets;
    for (const auto& [dy, dx] : offsetPairs) offsets.push_back(std::int64_t(dy) * width + dx);
    const std::int64_t pixels = std::int64_t(rows) * cols;

    // Each group of up to 32 annotators as bits of one framed map; the true pixels of each.
    const int groups = (annotators + 31) / 32;
    std::vector<std::uint32_t> bits(std::size_t(groups) * std::size_t(framed), 0);
    std::vector<std::int64_t> truePixels(std::size_t(annotators), 0);
    std::int64_t allTrue = 0;
    for (int a = 0; a < annotators; ++a) {
        std::uint32_t* groupBits = bits.data() + std::size_t(a / 32) * std::size_t(framed);
        const std::uint32_t bit = std::uint32_t(1) << (a % 32);
        const std::uint8_t* annotation = annotations + std::size_t(a) * std::size_t(pixels);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                if (!annotation[std::int64_t(y) * cols + x]) continue;
                groupBits[std::size_t((std::int64_t(y) + margin) * width + x + margin)] |= bit;
                ++truePixels[std::size_t(a)];
            }
        }
        allTrue += truePixels[std::size_t(a)];
    }

    // Whether any true pixel of the group lies within the radius of each position: predicted
    // pixels elsewhere have no pairs.
    std::vector<std::uint8_t> nearTrue(std::size_t(groups) * std::size_t(framed), 0);
    for (int g = 0; g < groups; ++g) {
        const std::uint32_t* groupBits = bits.data() + std::size_t(g) * std::size_t(framed);
        std::uint8_t* near = nearTrue.data() + std::size_t(g) * std::size_t(framed);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const std::int64_t here = (std::int64_t(y) + margin) * width + x + margin;
                if (!groupBits[std::size_t(here)]) continue;
                for (const std::int64_t offset : offsets) near[std::size_t(here - offset)] = 1;
            }
        }
    }

    Matcher matcher;
    Thinner thinner;
    matcher.columnAt.assign(std::size_t(framed), -1);
    std::vector<std::uint8_t> flat(std::size_t(framed), 0);
    std::vector<std::int64_t> kept, predicted;
    // Per annotator of a group, its pairs: predicted pixel and the true pixel's position.
    std::vector<std::vector<std::int32_t>> candidateRow(32);
    std::vector<std::vector<std::int64_t>> candidatePosition(32);
    std::vector<std::uint8_t> matched;
    for (int k = 0; k < cutCount; ++k) {
        // The map {levels >= cut} in the frame, and its pixels in raster order.
        const double cut = cuts[k];
        kept.clear();
        for (int y = 0; y < rows; ++y) {
            const double* line = levels + std::int64_t(y) * cols;
            std::uint8_t* out = flat.data() + (std::int64_t(y) + margin) * width + margin;
            const std::int64_t start = (std::int64_t(y) + margin) * width + margin;
            for (int x = 0; x < cols; ++x) {
                out[x] = line[x] >= cut ? 1 : 0;
                if (out[x]) kept.push_back(start + x);
            }
        }
        if (thinning) thinner.thin(flat.data(), width, flat.size(), kept);
        predicted.clear();
        for (const std::int64_t here : kept)
            if (flat[std::size_t(here)]) predicted.push_back(here);
        Counts& counts = out[k];
        counts = Counts{0, allTrue, 0, std::int64_t(predicted.size())};
        if (predicted.empty() || allTrue == 0) continue;
        matched.assign(predicted.size(), 0);
        for (int g = 0; g < groups; ++g) {
            const std::uint32_t* groupBits = bits.data() + std::size_t(g) * std::size_t(framed);
            const std::uint8_t* near = nearTrue.data() + std::size_t(g) * std::size_t(framed);
            // Every predicted pixel's positions within reach that hold a true pixel of the group,
            // pixel by pixel, each pixel's nearest first, sorted by annotator.
            const int members = std::min(annotators - g * 32, 32);
            for (int a = 0; a < members; ++a) {
                candidateRow[std::size_t(a)].clear();
                candidatePosition[std::size_t(a)].clear();
            }
            for (std::size_t i = 0; i < predicted.size(); ++i) {
                if (!near[std::size_t(predicted[i])]) continue;
                for (const std::int64_t offset : offsets) {
                    const std::int64_t position = predicted[i] + offset;
                    for (std::uint32_t found = groupBits[std::size_t(position)]; found; found &= found - 1) {
                        const int a = __builtin_ctz(found);
                        candidateRow[std::size_t(a)].push_back(std::int32_t(i));
                        candidatePosition[std::size_t(a)].push_back(position);
                    }
                }
            }
            for (int a = 0; a < members; ++a)
                counts.matchedTrue += matcher.match(candidateRow[std::size_t(a)], candidatePosition[std::size_t(a)],
                                                    truePixels[std::size_t(g * 32 + a)], matched);
        }
        for (const std::uint8_t m : matched) counts.matchedPredicted += m;
    }
}

void suppressBoundary(const double* in, double* out, int rows, int cols)
{
    const std::size_t pixels = std::size_t(rows) * std::size_t(cols);
    if (rows <= 0 || cols <= 0) return;
    // Triangle filter of radius 4: weights 1, 2, 3, 4, 5, 4, 3, 2, 1 over 25, along the rows, then
    // the columns; the sums in integer weights, divided by 625 once.
    std::vector<double> across(pixels), smooth(pixels);
    for (int y = 0; y < rows; ++y) {
        const double* line = in + std::size_t(y) * std::size_t(cols);
        for (int x = 0; x < cols; ++x) {
            double sum = 0.0;
            for (int k = -4; k <= 4; ++k) sum += double(5 - std::abs(k)) * line[reflect(x + k, cols)];
            across[std::size_t(y) * std::size_t(cols) + std::size_t(x)] = sum;
        }
    }
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            double sum = 0.0;
            for (int k = -4; k <= 4; ++k)
                sum += double(5 - std::abs(k)) * across[std::size_t(reflect(y + k, rows)) * std::size_t(cols) + std::size_t(x)];
            smooth[std::size_t(y) * std::size_t(cols) + std::size_t(x)] = sum / 625.0;
        }
    }
    // First and second derivatives: x along a row, y down a column.
    std::vector<double> ox(pixels), oy(pixels), oxx(pixels), oxy(pixels), oyy(pixels);
    derivative(smooth.data(), ox.data(), cols, 1, rows, cols);
    derivative(smooth.data(), oy.data(), rows, cols, cols, 1);
    derivative(ox.data(), oxx.data(), cols, 1, rows, cols);
    derivative(oy.data(), oxy.data(), cols, 1, rows, cols);
    derivative(oy.data(), oyy.data(), rows, cols, cols, 1);

    const double pi = 3.14159265358979323846;
    const double right = double(cols) - 1.001, bottom = double(rows) - 1.001;
    // The map bilinearly interpolated at (x, y), clamped to the image.
    const auto at = [&](double x, double y) {
        x = x < 0.0 ? 0.0 : (x > right ? right : x);
        y = y < 0.0 ? 0.0 : (y > bottom ? bottom : y);
        const int x0 = int(x), y0 = int(y);
        const int x1 = std::min(x0 + 1, cols - 1), y1 = std::min(y0 + 1, rows - 1);
        const double dx0 = x - x0, dy0 = y - y0, dx1 = 1.0 - dx0, dy1 = 1.0 - dy0;
        const auto v = [&](int xx, int yy) { return in[std::size_t(yy) * std::size_t(cols) + std::size_t(xx)]; };
        return v(x0, y0) * dx1 * dy1 + v(x1, y0) * dx0 * dy1 + v(x0, y1) * dx1 * dy0 + v(x1, y1) * dx0 * dy0;
    };
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(cols) + std::size_t(x);
            out[i] = in[i];
            if (in[i] == 0.0) continue;
            const double sign = oxy[i] < 0.0 ? 1.0 : (oxy[i] > 0.0 ? -1.0 : 0.0);  // sign(-Oxy)
            double angle = std::atan(oyy[i] * sign / (oxx[i] + 1e-5));
            if (std::isnan(angle)) angle = 0.0;
            if (angle < 0.0) angle += pi;
            const double c = std::cos(angle), s = std::sin(angle);
            const double e = in[i] * 1.01;
            if (e < at(x - c, y - s) || e < at(x + c, y + s)) out[i] = 0.0;
        }
    }
    // The border ramp: the d-th pixel from a border (d = 0 ... 4) scaled by d / 5.
    const int band = std::min({5, cols / 2, rows / 2});
    for (int d = 0; d < band; ++d) {
        const double scale = double(d) / double(band);
        for (int y = 0; y < rows; ++y) {
            out[std::size_t(y) * std::size_t(cols) + std::size_t(d)] *= scale;
            out[std::size_t(y) * std::size_t(cols) + std::size_t(cols - 1 - d)] *= scale;
        }
        for (int x = 0; x < cols; ++x) {
            out[std::size_t(d) * std::size_t(cols) + std::size_t(x)] *= scale;
            out[std::size_t(rows - 1 - d) * std::size_t(cols) + std::size_t(x)] *= scale;
        }
    }
}

} // namespace score
