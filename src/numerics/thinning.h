// SPDX-License-Identifier: Apache-2.0
// Thinning of boundary maps to lines one pixel wide: Guo and Hall's parallel thinning, two passes
// over 3 × 3 neighbourhoods that alternate, each removing its pixels at once, until neither removes
// one. For both boundary models' contours and for the scorer. Maps are row-major bytes,
// rows × cols, no row padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Thins maps framed by at least one empty pixel on every side (0 off, 1 on), in place, given
// their boundary pixels (indices into the framed map). A pixel that a pass kept can only go in a
// later pass of the same kind once a pixel of its neighbourhood has gone, so after the first two
// passes each pass looks only at the neighbours of the pixels the two passes before it removed.
// Keeps its buffers from map to map. Returns whether any pixel was removed.
class Thinner {
public:
    bool thin(std::uint8_t* flat, std::int64_t width, std::size_t framed, const std::vector<std::int64_t>& pixels);

private:
    std::vector<std::uint8_t> queued; // 1 for a pixel in `check` while it is made, else 0
    std::vector<std::int64_t> check, earlier, last, gone;
};

// Thins the boundary pixels of `map` (nonzero = boundary; rewritten as 0 and 1) to one-pixel
// lines in place. Returns whether any pixel was removed.
bool thinBoundary(std::uint8_t* map, int rows, int cols);

// A map (rows × cols, row-major, no padding; pixels equal to `on` are boundary) held framed, to
// thin, to thin again after pixels go, and to write back.
class FramedMap {
public:
    FramedMap(const std::uint8_t* map, int rows, int cols, std::uint8_t on);
    bool thin(); // the whole map; whether any pixel went
    // For a map that was thin before the pixels `gone` (indices into it) went: the whole map's
    // thinning, looking only beside them.
    bool thinBeside(const std::vector<std::uint32_t>& gone);
    void write(std::uint8_t* map, std::uint8_t on, std::uint8_t off) const;

private:
    std::int64_t rows_, cols_, width_;
    std::vector<std::uint8_t> flat_;
    Thinner thinner_;
};
