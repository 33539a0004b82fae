// SPDX-License-Identifier: Apache-2.0
// Guo and Hall's parallel thinning (thinning.h): the rule as two tables, and the passes over a
// framed map.
#include "numerics/thinning.h"

#include <algorithm>
#include <array>

namespace {

// The thinning rule as two 512-entry tables indexed by a 3 × 3 neighbourhood (bit 3·(dy+1) +
// (dx+1) for the neighbour at (dy, dx)): whether the first or the second pass removes the centre.
// The neighbours x1..x8 run anticlockwise from the right; a centre may go when exactly one
// crossing from outside to boundary meets it going round, and both counts of adjacent pairs
// (x1 or x2, x3 or x4, ...; x2 or x3, ...) lie in 2..3; the first pass keeps it when
// (x2 or x3 or not x8) and x1, the second when (x6 or x7 or not x4) and x5.
struct ThinningTables {
    std::array<bool, 512> first{};
    std::array<bool, 512> second{};

    ThinningTables()
    {
        constexpr int position[9][2] = {{0, 0}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}};
        for (int code = 0; code < 512; ++code) {
            if (!((code >> 4) & 1)) continue;
            bool x[10] = {};
            for (int i = 1; i <= 8; ++i)
                x[i] = (code >> (3 * (position[i][0] + 1) + position[i][1] + 1)) & 1;
            x[9] = x[1];
            int crossings = 0, n1 = 0, n2 = 0;
            for (int i = 1; i <= 4; ++i) {
                if (!x[2 * i - 1] && (x[2 * i] || x[2 * i + 1])) ++crossings;
                if (x[2 * i - 1] || x[2 * i]) ++n1;
                if (x[2 * i] || x[2 * i + 1]) ++n2;
            }
            const int least = std::min(n1, n2);
            if (crossings != 1 || least < 2 || least > 3) continue;
            first[code] = !((x[2] || x[3] || !x[8]) && x[1]);
            second[code] = !((x[6] || x[7] || !x[4]) && x[5]);
        }
    }
};

const ThinningTables& thinningTables()
{
    static const ThinningTables tables;
    return tables;
}

} // namespace

bool Thinner::thin(std::uint8_t* flat, std::int64_t width, std::size_t framed, const std::vector<std::int64_t>& pixels)
{
    const ThinningTables& tables = thinningTables();
    const std::int64_t shifts[9] = {-width - 1, -width, -width + 1, -1, 0, 1, width - 1, width, width + 1};
    if (queued.size() != framed) queued.assign(framed, 0);
    earlier.clear();
    last.clear();
    bool removedAny = false;
    for (int round = 1;; ++round) {
        const std::array<bool, 512>& table = round % 2 ? tables.first : tables.second;
        if (round > 2) {
            check.clear();
            for (const std::vector<std::int64_t>* removed : {&earlier, &last})
                for (const std::int64_t here : *removed)
                    for (const std::int64_t shift : shifts) {
                        const std::int64_t near = here + shift;
                        if (flat[near] && !queued[std::size_t(near)]) {
                            queued[std::size_t(near)] = 1;
                            check.push_back(near);
                        }
                    }
            for (const std::int64_t here : check) queued[std::size_t(here)] = 0; // all 0 between passes
        }
        gone.clear();
        for (const std::int64_t here : round > 2 ? check : pixels) {
            if (!flat[here]) continue;
            if (flat[here - 1] && flat[here + 1] && flat[here - width] && flat[here + width]) continue;
            int code = 0;
            for (int bit = 0; bit < 9; ++bit) code |= int(flat[here + shifts[bit]]) << bit;
            if (table[code]) gone.push_back(here);
        }
        for (const std::int64_t here : gone) flat[here] = 0;
        if (gone.empty() && last.empty() && round > 1) break;
        removedAny = removedAny || !gone.empty();
        std::swap(earlier, last);
        std::swap(last, gone);
    }
    return removedAny;
}

FramedMap::FramedMap(const std::uint8_t* map, int rows, int cols, std::uint8_t on)
    : rows_(rows), cols_(cols), width_(std::int64_t(cols) + 2),
      flat_(std::size_t((std::int64_t(rows) + 2) * (std::int64_t(cols) + 2)), 0)
{
    std::uint8_t* flat = flat_.data();
    const std::int64_t width = width_;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = map + std::int64_t(y) * cols;
        std::uint8_t* framedRow = flat + (std::int64_t(y) + 1) * width + 1;
        for (int x = 0; x < cols; ++x) framedRow[x] = std::uint8_t(row[x] == on);
    }
}

bool FramedMap::thin()
{
    std::vector<std::int64_t> pixels;
    for (std::int64_t y = 0; y < rows_; ++y)
        for (std::int64_t x = 0; x < cols_; ++x) {
            const std::int64_t here = (y + 1) * width_ + x + 1;
            if (flat_[std::size_t(here)]) pixels.push_back(here);
        }
    return thinner_.thin(flat_.data(), width_, flat_.size(), pixels);
}

bool FramedMap::thinBeside(const std::vector<std::uint32_t>& gone)
{
    // Only a pixel beside a removed one can have become one the first pass takes, and only one
    // beside those one the second takes (the passes after look beside what the two before took):
    // the pixels within 2 of a removed one, in row-major order, once each.
    std::vector<std::int64_t> pixels;
    for (const std::uint32_t i : gone) {
        const std::int64_t y = std::int64_t(i) / cols_, x = std::int64_t(i) % cols_;
        for (std::int64_t ny = std::max<std::int64_t>(y - 2, 0); ny <= std::min<std::int64_t>(y + 2, rows_ - 1); ++ny)
            for (std::int64_t nx = std::max<std::int64_t>(x - 2, 0); nx <= std::min<std::int64_t>(x + 2, cols_ - 1); ++nx) {
                const std::int64_t here = (ny + 1) * width_ + nx + 1;
                if (flat_[std::size_t(here)]) pixels.push_back(here);
            }
    }
    std::sort(pixels.begin(), pixels.end());
    pixels.erase(std::unique(pixels.begin(), pixels.end()), pixels.end());
    return !pixels.empty() && thinner_.thin(flat_.data(), width_, flat_.size(), pixels);
}

void FramedMap::write(std::uint8_t* map, std::uint8_t on, std::uint8_t off) const
{
    // Locals, not members, in the loop: its stores could alias them.
    const std::int64_t rows = rows_, cols = cols_, width = width_;
    const std::uint8_t* flat = flat_.data();
    const std::uint8_t mask = std::uint8_t(on ^ off);
    for (std::int64_t y = 0; y < rows; ++y) {
        std::uint8_t* row = map + y * cols;
        const std::uint8_t* framedRow = flat + (y + 1) * width + 1;
        for (std::int64_t x = 0; x < cols; ++x) row[x] = std::uint8_t(off ^ (mask & std::uint8_t(-framedRow[x])));
    }
}

bool thinBoundary(std::uint8_t* map, int rows, int cols)
{
    if (rows <= 0 || cols <= 0) return false;
    for (std::int64_t i = 0; i < std::int64_t(rows) * cols; ++i) map[i] = map[i] != 0;
    FramedMap framed(map, rows, cols, 1);
    const bool removed = framed.thin();
    framed.write(map, 1, 0);
    return removed;
}
