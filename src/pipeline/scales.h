// SPDX-License-Identifier: Apache-2.0
// The accurate model's probability at several sizes of the image, averaged (BoundaryOptions::scales).
#pragma once

#include "gc/gc.hpp"

#include <vector>

// Whether `scales` asks for more than the image at its own size (empty, or exactly {1}: no).
bool usesScales(const std::vector<float>& scales);

// Throws gc::invalid_options for scales that are not finite numbers in [kMinimumScale,
// kMaximumScale], more than kMaximumScales of them, or a model other than the accurate one.
void validateScales(const std::vector<float>& scales, gc::BoundaryModel model);

inline constexpr float kMinimumScale = 0.25f;
inline constexpr float kMaximumScale = 2.0f;
inline constexpr int kMaximumScales = 8;
// The default threshold of the probability averaged over several sizes: the ODS threshold of
// {0.5, 1, 2} on every fourth train photo (bench/multiscale_bench.py --split train --every 4),
// lower than the single size's, as averaging lowers the peaks where the sizes disagree.
inline constexpr float kScalesThreshold = 0.68f;

// The network's probability of `image` (blue, green, red, 3 bytes a pixel, packed rows) resized by
// each scale in turn (bilinear; the image's own size for 1), each brought back to rows × cols
// (bilinear), summed in the scales' order and divided by their count. Throws
// gc::image_too_small_error naming the scale where one makes the image smaller than the library
// takes.
std::vector<float> multiScaleProbability(const gc::ImageView& image, const std::vector<float>& scales, int threads);
