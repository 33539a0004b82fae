// SPDX-License-Identifier: Apache-2.0
// The boundary scorer's pixel work (python -m gcontour.score): the suppression of a soft boundary
// map along its normals, the thinning of a thresholded map to one-pixel lines, and the one-to-one
// matching of predicted and true boundary pixels within a radius. Maps are row-major, rows × cols,
// one value a pixel, no row padding; annotations are `annotators` such maps one after another.
#pragma once

#include "numerics/thinning.h"

#include <cstdint>
#include <vector>

namespace score {

// cntR, sumR, cntP, sumP of one thresholded map: the true pixels matched summed over the
// annotators, the true pixels summed over them, the predicted pixels matched in at least one
// annotation, the predicted pixels.
struct Counts {
    std::int64_t matchedTrue = 0;
    std::int64_t truePixels = 0;
    std::int64_t matchedPredicted = 0;
    std::int64_t predicted = 0;
};


// The offsets within `radius` pixels (Euclidean, dy² + dx² <= radius²), nearest first, equal
// distances in row-major order of (dy, dx); each as (dy, dx).
std::vector<std::pair<int, int>> matchingOffsets(double radius);

// For every threshold cuts[k], the counts of the map {levels >= cuts[k]}, thinned first when
// `thinning`, against the annotations (nonzero = boundary): out[k]. The matching of each annotator
// is a maximum-cardinality bipartite matching of predicted and true pixels at most `radius`
// apart, found as a nearest-first greedy matching (eight rounds of proposals) completed by
// Dinic's augmenting paths over the nodes and edges in index order, so that which predicted
// pixels take part, and with them cntP, is a fixed function of the input. Memory: about 14 bytes
// a pixel of the framed image (the map, the annotations' bits, the pixels near a true pixel, two
// scratch indices), and about 30 bytes for each pair of a predicted and a true pixel of one
// annotator within the radius: never a table of every predicted pixel against every offset.
void levelCounts(const double* levels, int rows, int cols, const double* cuts, int cutCount,
                 const std::uint8_t* annotations, int annotators, double radius, bool thinning, Counts* out);

// The soft map's non-maximum suppression along its normals: the orientation from the map
// smoothed by a triangle filter of radius 4 (symmetric borders), its second derivatives (central
// differences, one-sided at the borders) and atan(Oyy·sign(−Oxy) / (Oxx + 1e−5)) mod π; a pixel
// is set to 0 when 1.01 × its value is below the map bilinearly interpolated one pixel away on
// either side along the normal; then the 5 pixels nearest each border are scaled by their
// distance to it / 5. Double precision throughout; `out` may not alias `in`.
void suppressBoundary(const double* in, double* out, int rows, int cols);

} // namespace score
