// SPDX-License-Identifier: Apache-2.0
// The run behind gc::boundaries, and its features for fitting the model (bench/fit_boundaries.py
// reads them through the Python binding). The public contract is include/gc/gc.hpp.
#pragma once

#include "gc/gc.hpp"

#include <cstdint>
#include <vector>

// The model's features of every pixel of `image`: kBoundaryFeatures planes of rows × cols floats,
// one after the other, in the order of src/kernels/boundary.h. Throws as gc::boundaries does.
std::vector<float> boundaryFeatureStack(const gc::ImageView& image, int threads);

// gc::boundaries, also handing out the suppressed probability (0 off the ridges; what the marks
// before hysteresis are made from) when `ridge` is
// not null; with genericKernels, through the per-element kernel launches even where the host's
// row-wise forms exist (the same bits; for tests).
gc::Boundaries boundariesWith(const gc::ImageView& image, const gc::BoundaryOptions& options, std::vector<float>* ridge,
                              bool genericKernels = false);

// The accurate model's probability of every pixel of `image` alone (rows × cols, host memory),
// without its contours: for benchmarks of the network against other runtimes.
std::vector<float> networkProbabilityOnly(const gc::ImageView& image, int threads);

// The ridge of a given probability map (rows × cols, host memory): what suppression across the
// boundary keeps of each pixel's probability, else 0, as gc::boundaries suppresses its own: the
// accurate model's suppression (rows and cols 2 or more), or the fast one's (for calibrating a
// model from its probability alone).
std::vector<float> probabilityRidge(const float* probability, int rows, int cols, bool accurate);

// The contours boundaries() makes from its own probability, made from a given one (rows × cols,
// host memory, rows and cols 2 or more) with options.model's suppression, hysteresis at
// options.threshold (NaN: the model's default, handed out in `threshold`) and, for the accurate
// model, thinning; 0 on contour pixels, 255 elsewhere. Throws invalid_options for bad options.
std::vector<std::uint8_t> contoursOfProbability(const float* probability, int rows, int cols,
                                                const gc::BoundaryOptions& options, float& threshold);
