// SPDX-License-Identifier: Apache-2.0
// The tracing of thin contours into curves (gc::Curves): a graph of polylines between nodes (ends
// and junctions) and closed loops, each point moved to the probability's peak across the contour.
// Works on row-major planes of rows × cols, no row padding: the contours as bytes (0 on a contour
// pixel), the probability as floats. Serial host code: the same bits wherever it runs.
#pragma once

#include "gc/gc.hpp"

#include <cstdint>
#include <vector>

// Traces `contours` (rows × cols, 0 on contour pixels, one pixel wide; rewritten with the
// tracing's marks) with `probability` (rows × cols) into out's points, offsets, closed, ends,
// nodes, node_degree, length, mean_probability and least_probability, then simplifies each curve
// with Douglas and Peucker's tolerance `simplify` (pixels; 0 keeps every point).
//
// Two contour pixels are neighbours when they share a side, or a corner with neither of the two
// pixels that share a side with both on a contour (so a staircase is a line, not a chain of
// triangles). A pixel with other than two neighbours is a node pixel; node pixels with three or
// more neighbours that touch (8-connected) make one junction, at the mean of their centres.
//
// `image`, when not null, is the picture the probability is of (rows × cols, 1, 3 or 4 channels,
// the first three used): a point then moves to the image's own step across the contour where it
// has one (a change of 12 levels or more over a pixel), and to the probability's peak elsewhere.
void traceCurves(std::uint8_t* contours, const float* probability, int rows, int cols, float simplify,
                 gc::Curves& out, const gc::ImageView* image = nullptr);

// Douglas and Peucker's simplification of the polyline `xy` (count points, x and y pairs, closed
// when `closed`: the last point joins the first) in place: keeps the first point (and the last of
// an open polyline) and the fewest others, chosen in a fixed order, so that every dropped point
// lies within `tolerance` of the segment that replaces it. Returns the count kept.
std::int64_t simplifyPolyline(float* xy, std::int64_t count, bool closed, float tolerance);

// Removes from `contours` (rows × cols, 0 on contour pixels, one pixel wide) what the tracing
// leaves out of its graph: the pixels of spurs (5 pixels or fewer from a junction to an end) and
// of small loops (8 pixels or fewer from a node back to it), set to `off`; junction pixels stay.
// Tracing the result gives the same graph, and each of its pixels lies on or beside a curve.
// Returns the pixels removed (indices into the plane).
std::vector<std::uint32_t> pruneContours(std::uint8_t* contours, int rows, int cols, std::uint8_t off);
